// The watchlist store: its five operations and their log lines, failed opens, the look-up buffer
// after writes of other sizes, and an analyzer-style read-only reader in another process that
// joins the environment while the replicator writes.
#include <gtest/gtest.h>

#include "replicator_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>

#include <cstring>
#include <string>
#include <vector>

using namespace ostravine::replicator;
using rep_test::LogCapture;
using rep_test::TempDir;

namespace {

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        rep_test::use_var_dir(dir_.path());
        ASSERT_EQ(quex_mkdir(db_dir_path.c_str(), 0755), 0);
        reset_descriptors();
    }
    void TearDown() override
    {
        option_debug = 0;
        db_close();
        release_value_buf();
    }
    std::string value() const { return value_buf ? std::string(value_buf) : std::string(); }

    TempDir dir_;
};

enum class Op { get, put, del_quiet, del_loud };

struct OpCase {
    const char* name;
    std::string stored_key;  // put before the operation when not empty
    std::string stored_value;
    Op op;
    std::string key;
    std::string value;     // for put
    bool result;
    std::string log;       // a line part that must be logged, "" for none at all
    std::string after;     // the value a look-up of `key` finds afterwards, "-" for absent
};

std::string xs(std::size_t n)
{
    return std::string(n, 'x');
}

TEST_F(Store, OperationsTable)
{
    option_debug = 8;
    const std::vector<OpCase> cases = {
        {"get empty key", "", "", Op::get, "", "", false, "", "-"},
        {"put empty key", "", "", Op::put, "", "v", false, "", "-"},
        {"delete empty key", "", "", Op::del_loud, "", "", false, "", "-"},
        {"get missing", "", "", Op::get, "AB123", "", false,
         "key='AB123' is not found in 'watchlist.bdb'", "-"},
        {"delete missing quietly", "", "", Op::del_quiet, "AB123", "", false, "", "-"},
        {"delete missing", "", "", Op::del_loud, "AB123", "", false,
         "key='AB123' is NOT in 'watchlist.bdb'", "-"},
        {"delete present", "AB123", "[\"wl\",\"d\"]", Op::del_loud, "AB123", "", true, "", "-"},
        {"put replaces", "AB123", "old", Op::put, "AB123", "new", true,
         "Successfully put 'AB123=new' into 'watchlist.bdb'", "new"},
        {"put of 1024 characters logs it whole", "", "", Op::put, "k", xs(1024), true,
         "Successfully put 'k=" + xs(1024) + "' into 'watchlist.bdb'", xs(1024)},
        {"put of 1025 characters is cut", "", "", Op::put, "k", xs(1025), true,
         "Successfully put 'k=" + xs(1024) + "...' into 'watchlist.bdb'", xs(1025)},
        {"get of 1023 characters shows them whole", "k", xs(1023), Op::get, "k", "", true,
         "FOUND 'k'='" + xs(1023) + "' (len=1024 bytes) in 'watchlist.bdb'", xs(1023)},
        {"get of 1024 characters is cut", "k", xs(1024), Op::get, "k", "", true,
         "FOUND 'k'='" + xs(1024) + "...' (len=1025 bytes) in 'watchlist.bdb'", xs(1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db_open());
        if (!c.stored_key.empty()) {
            ASSERT_TRUE(put_into_db(c.stored_key, c.stored_value));
        }
        bool result = false;
        {
            LogCapture log;
            switch (c.op) {
            case Op::get: result = get_from_db(c.key); break;
            case Op::put: result = put_into_db(c.key, c.value); break;
            case Op::del_quiet: result = del_from_db(c.key, true); break;
            case Op::del_loud: result = del_from_db(c.key, false); break;
            }
            EXPECT_EQ(result, c.result);
            if (c.log.empty()) {
                EXPECT_EQ(log.text(), "");
            } else {
                EXPECT_TRUE(log.has(c.log)) << log.text();
            }
        }
        if (!c.key.empty()) {
            if (c.after == "-") {
                EXPECT_FALSE(get_from_db(c.key));
            } else {
                ASSERT_TRUE(get_from_db(c.key));
                EXPECT_EQ(value(), c.after);
                EXPECT_EQ(value_len, c.after.size() + 1);  // stored with its NUL
            }
        }
        db_close();
        ASSERT_EQ(quex_rmdir(db_dir_path.c_str()), 0);
        ASSERT_EQ(quex_mkdir(db_dir_path.c_str(), 0755), 0);
    }
}

// A write points a descriptor at a long text; a later look-up of a record longer than the look-up
// buffer but not longer than that text must still grow the buffer (AddressSanitizer shows an
// overflow otherwise). The records are short enough to lie on the database's own pages, where
// Berkeley DB grows a buffer only when the descriptor's size is too small.
TEST_F(Store, LookupAfterLongerWriteGrowsTheBuffer)
{
    ASSERT_TRUE(db_open());
    const std::string medium(100, 'm');
    ASSERT_TRUE(put_into_db("small", "ab"));
    ASSERT_TRUE(put_into_db("medium", medium));
    ASSERT_TRUE(get_from_db("small"));  // the buffer now holds 3 bytes
    ASSERT_TRUE(put_into_db("long", std::string(200, 'l')));
    ASSERT_TRUE(get_from_db("medium"));
    EXPECT_EQ(value(), medium);
    ASSERT_TRUE(get_from_db("small"));
    EXPECT_EQ(value(), "ab");
    ASSERT_TRUE(get_from_db("medium"));
    EXPECT_EQ(value(), medium);
}

struct OpenCase {
    const char* name;
    std::function<void()> spoil;  // makes the open fail
    std::string error;
    bool env_left;                // handles that db_open leaves for db_close
    bool db_left;
};

TEST_F(Store, FailedOpenThenCloseLeavesNoHandles)
{
    const std::vector<OpenCase> cases = {
        {"no environment directory", [] { quex_rmdir(db_dir_path.c_str()); }, "db_env->open(): ",
         true, false},
        {"database file is not a database",
         [] { rep_test::write_file(db_dir_path + "/watchlist.bdb", std::string(8192, 'z')); },
         "Fail to open() 'watchlist.bdb': ", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        {
            LogCapture log;
            EXPECT_FALSE(db_open());
            EXPECT_TRUE(log.has(c.error)) << log.text();
        }
        EXPECT_EQ(db_env != nullptr, c.env_left);
        EXPECT_EQ(db_handle != nullptr, c.db_left);
        db_close();
        EXPECT_EQ(db_env, nullptr);
        EXPECT_EQ(db_handle, nullptr);
        EXPECT_FALSE(store_open());
        // A clean directory opens again.
        quex_rmdir(db_dir_path.c_str());
        ASSERT_EQ(quex_mkdir(db_dir_path.c_str(), 0755), 0);
        ASSERT_TRUE(db_open());
        db_close();
    }
}

// A settings file cut short while the environment is made (a full disk, a file size limit)
// must not keep every later open, ours and the analyzers', from joining the environment.
TEST_F(Store, SettingsFileCutShortNeverSpoilsLaterOpens)
{
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Writes past a few bytes fail in this process only.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        db_open();
        db_close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The environment's region files that the limited open began are the library's to mend;
    // what is looked at here is the settings file alone.
    if (DIR* dir = opendir(db_dir_path.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::strncmp(e->d_name, "__db.", 5) == 0)
                unlink((db_dir_path + "/" + e->d_name).c_str());
        closedir(dir);
    }

    LogCapture log;
    EXPECT_TRUE(db_open()) << log.text();
    EXPECT_TRUE(put_into_db("AB123", "x"));
}

// What an analyzer does: join the existing environment (flags 0), open the file read-only with
// the type stored in it, and look keys up with their NUL. Exit status 0 when every value found
// was whole and the last one is there; runs in a forked child.
int read_only_reader(const std::string& dir, int ready_fd, int done_fd)
{
    DB_ENV* env = nullptr;
    DB* db = nullptr;
    if (db_env_create(&env, 0) != 0 || env->open(env, dir.c_str(), 0, 0) != 0) return 10;
    if (db_create(&db, env, 0) != 0 ||
        db->open(db, nullptr, "watchlist.bdb", nullptr, DB_UNKNOWN, DB_RDONLY, 0) != 0)
        return 11;
    if (write(ready_fd, "r", 1) != 1) return 12;
    DBT key, data;
    std::memset(&key, 0, sizeof key);
    std::memset(&data, 0, sizeof data);
    data.flags = DB_DBT_REALLOC;
    char plate[] = "AB123";
    key.data = plate;
    key.size = sizeof plate;  // with the NUL
    int status = 0;
    long found = 0;
    for (bool last = false;; ) {
        char c;
        last = read(done_fd, &c, 1) == 0;  // the writer closed its end: one more look-up
        const int rc = db->get(db, nullptr, &key, &data, 0);
        if (rc == 0) {
            ++found;
            const char* v = static_cast<const char*>(data.data);
            int n = -1, m = -2;
            if (data.size == 0 || v[data.size - 1] != '\0' ||
                std::sscanf(v, "[\"wl-%d\",\"%d\"]", &n, &m) != 2 || n != m ||
                std::strlen(v) + 1 != data.size)
                status = 1;
            if (last && n != 1000) status = 2;
        } else if (rc != DB_NOTFOUND) {
            status = 3;
        } else if (last) {
            status = 4;
        }
        if (last) break;
    }
    std::free(data.data);
    db->close(db, 0);
    env->close(env, 0);
    return found > 0 ? status : 5;
}

TEST_F(Store, ReadOnlyReaderBesideTheWriter)
{
    ASSERT_TRUE(db_open());
    ASSERT_TRUE(put_into_db("AB123", "[\"wl-0\",\"0\"]"));
    db_sync();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        fcntl(done[0], F_SETFL, O_NONBLOCK);
        _exit(read_only_reader(db_dir_path, ready[1], done[0]));
    }
    close(ready[1]);
    close(done[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (int i = 1; i <= 1000; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(put_into_db("AB123", "[\"wl-" + n + "\",\"" + n + "\"]"));
        if (i % 3 == 0 && i != 1000) {
            ASSERT_TRUE(del_from_db("AB123", false));
        }
    }
    db_sync();
    close(done[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
}

}  // namespace
