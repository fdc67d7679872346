// The replicator thread: its schedule in ticks (first cycle, after success, failure and
// exceptions, without a service channel, the store's reopen period), the preparation of the store
// directory at thread start, stopping, refusals to start, and a face-tree lock held by another
// process. The replication cycle is a stand-in here that records the tick count of each call.
#include <gtest/gtest.h>

#include "replicator_support.h"
#include "watchlists_replicator.h"

#include <quex/frameprocessor.h>
#include <quex/threads.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace ostravine::replicator;
using rep_test::exists;
using rep_test::LogCapture;
using rep_test::TempDir;
using rep_test::wait_until;

namespace {

enum class Act { ok, fail, throw_runtime, throw_other };

// The stand-in cycle: what it returns or throws, and what it saw at each call.
struct StandIn {
    std::mutex mutex;
    std::condition_variable called;
    std::deque<Act> script;  // taken from the front; ok when empty
    std::vector<long> ticks;
    std::vector<bool> store_was_open;
    std::function<void(std::size_t)> on_call;  // runs on the replicator thread, call number

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        script.clear();
        ticks.clear();
        store_was_open.clear();
        on_call = nullptr;
    }
    std::size_t calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks.size();
    }
    bool wait_calls(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(30), [&] { return ticks.size() >= n; });
    }
};
StandIn standin;

}  // namespace

bool ostravine::replicator::replicate_db()
{
    Act act = Act::ok;
    std::size_t n = 0;
    std::function<void(std::size_t)> hook;
    {
        std::lock_guard<std::mutex> lock(standin.mutex);
        standin.ticks.push_back(ticks_elapsed.load());
        standin.store_was_open.push_back(store_open());
        n = standin.ticks.size();
        if (!standin.script.empty()) {
            act = standin.script.front();
            standin.script.pop_front();
        }
        hook = standin.on_call;
    }
    if (hook) hook(n);
    standin.called.notify_all();
    switch (act) {
    case Act::ok: return true;
    case Act::fail: return false;
    case Act::throw_runtime: throw std::runtime_error("stand-in failure");
    case Act::throw_other: throw 42;
    }
    return false;
}

namespace {

class Schedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin.reset();
        setenv("TORVANE_REPLICATOR_TICK_MS", "1", 1);
        rep_test::use_var_dir(dir_.path());
        option_debug = 8;
    }
    void TearDown() override
    {
        quex_watchlists_replicator_shutdown();
        option_debug = 0;
        quex_fault_no_service_channel(0);
        for (const char* name : {"TORVANE_REPLICATOR_TICK_MS", "TORVANE_REPLICATOR_FIRST_TICKS",
                                 "TORVANE_REPLICATOR_REOPEN_CYCLES"})
            unsetenv(name);
    }
    // Applies settings set after SetUp.
    void reload() { rep_test::use_var_dir(dir_.path()); }
    std::string bdb_file() const { return db_dir_path + "/watchlist.bdb"; }

    TempDir dir_;
    LogCapture log_;
};

TEST_F(Schedule, NextCycleFollowsTheResultOfTheLast)
{
    {
        std::lock_guard<std::mutex> lock(standin.mutex);
        standin.script = {Act::ok, Act::fail, Act::throw_runtime, Act::throw_other, Act::ok};
    }
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(standin.wait_calls(6));
    quex_watchlists_replicator_shutdown();
    std::lock_guard<std::mutex> lock(standin.mutex);
    // 10 ticks to the first; +30 after true, +120 after false or an exception.
    const std::vector<long> expected = {10, 40, 160, 280, 400, 430};
    EXPECT_EQ(std::vector<long>(standin.ticks.begin(), standin.ticks.begin() + 6), expected);
    for (bool open : standin.store_was_open) EXPECT_TRUE(open);
    EXPECT_TRUE(log_.has("exception caught from replicate(): stand-in failure"));
    EXPECT_TRUE(log_.has("unknown exception caught from replicate()"));
    EXPECT_TRUE(log_.has("Started Watchlists Replicator loop"));
    EXPECT_TRUE(log_.has("Stopped Watchlists Replicator loop"));
}

TEST_F(Schedule, StoreIsReopenedAfterEveryTwentiethCycle)
{
    // What the first cycle stores is still there after the reopen.
    standin.on_call = [](std::size_t n) {
        if (n == 1) put_into_db("AB123", "[\"wl\",\"d\"]");
        if (n == 21 && get_from_db("AB123")) put_into_db("seen-after-reopen", "1");
    };
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(standin.wait_calls(22));
    quex_watchlists_replicator_shutdown();
    EXPECT_EQ(log_.count("DB handle created"), 2u) << log_.text();
    ASSERT_TRUE(db_open());
    EXPECT_TRUE(get_from_db("seen-after-reopen"));
    db_close();
}

// A reopen after the 20th cycle that fails leaves both handles null; the next cycle start opens
// the store again. The database file is made a directory for as long as it must fail.
TEST_F(Schedule, FailedReopenIsRetriedAtTheNextCycleStart)
{
    const std::string file = bdb_file();
    bool closed_after_failed_reopen = false;
    standin.on_call = [&](std::size_t n) {
        if (n == 20) {
            db_sync();
            unlink(file.c_str());
            mkdir(file.c_str(), 0755);
        }
        if (n == 21) {
            closed_after_failed_reopen = db_env == nullptr && db_handle == nullptr;
            rmdir(file.c_str());
        }
    };
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(standin.wait_calls(22));
    quex_watchlists_replicator_shutdown();
    std::lock_guard<std::mutex> lock(standin.mutex);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_TRUE(standin.store_was_open[i]) << i;
    EXPECT_FALSE(standin.store_was_open[20]);
    EXPECT_TRUE(closed_after_failed_reopen);
    EXPECT_TRUE(standin.store_was_open[21]);
    // The reopen and the open at the 21st cycle's start failed.
    EXPECT_EQ(log_.count("Fail to open() 'watchlist.bdb': "), 2u) << log_.text();
}

// The preparation's failures leave the store directory as it was. Runs in a forked child, which
// drops root's rights where it has them, so that file modes bind it.
TEST_F(Schedule, FailedPreparationTouchesNothing)
{
    struct PrepCase {
        const char* name;
        std::function<void()> spoil;
        std::string error;
    };
    const std::vector<PrepCase> cases = {
        {"lock file cannot be opened", [] { mkdir(lock_file_path.c_str(), 0755); },
         "Could not open '" + lock_file_path + "'"},
        {"lock file cannot be opened for locking",
         [] {
             rep_test::write_file(lock_file_path, "");
             chmod(lock_file_path.c_str(), 0200);  // writable, so its creation succeeds
         },
         "interprocess exception caught: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quex_rmdir(db_dir_path.c_str());
        ASSERT_EQ(quex_mkdir(faces_dir_path.c_str(), 0755), 0);
        rep_test::write_file(db_dir_path + "/marker", "kept");
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (geteuid() == 0) {
                const uid_t nobody = 65534;
                for (const std::string& path : {dir_.path(), db_dir_path, faces_dir_path,
                                                 db_dir_path + "/marker"})
                    if (chown(path.c_str(), nobody, nobody) != 0) _exit(10);
                if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(11);
            }
            c.spoil();
            log_.clear();
            if (prepare_store_dir()) _exit(12);
            if (!log_.has(c.error)) {
                std::fprintf(stderr, "%s", log_.text().c_str());
                _exit(13);
            }
            _exit(exists(db_dir_path + "/marker") ? 0 : 14);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(Schedule, WithoutServiceChannelNoCycleRunsAndTheClientIsAskedAgain)
{
    quex_fault_no_service_channel(1);
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    // The first attempt at tick 10 found no channel.
    ASSERT_TRUE(wait_until([] { return ticks_elapsed.load() > 11; }));
    EXPECT_EQ(standin.calls(), 0u);
    EXPECT_TRUE(exists(bdb_file()));  // prepared and opened all the same
    quex_fault_no_service_channel(0);
    ASSERT_TRUE(standin.wait_calls(1));
    quex_watchlists_replicator_shutdown();
    const long first = standin.ticks[0];
    EXPECT_GT(first, 10);
    EXPECT_EQ((first - 10) % 120, 0) << first;
}

TEST_F(Schedule, PreparesAndOpensTheStoreAtThreadStart)
{
    // A fresh install: no "db" directory at all, and a first cycle that would come much later.
    setenv("TORVANE_REPLICATOR_FIRST_TICKS", "1000000", 1);
    reload();
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(wait_until([&] { return exists(bdb_file()); }));
    EXPECT_TRUE(exists(lock_file_path));
    quex_watchlists_replicator_shutdown();
    EXPECT_EQ(standin.calls(), 0u);
    EXPECT_FALSE(log_.has("Could not"));
}

TEST_F(Schedule, WipeLeavesOnlyTheLockFile)
{
    // Leftovers of a previous run, among them a store with a record and a link out of the tree.
    ASSERT_EQ(quex_mkdir((faces_dir_path + "/wl-1/person-1").c_str(), 0755), 0);
    rep_test::write_file(faces_dir_path + "/wl-1/person-1/1.png", "png");
    rep_test::write_file(miss_file_path, "alert\n");
    rep_test::write_file(lock_file_path, "");
    TempDir outside;
    rep_test::write_file(outside.path() + "/keep", "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (faces_dir_path + "/link").c_str()), 0);
    ASSERT_TRUE(db_open());
    ASSERT_TRUE(put_into_db("old-plate", "[\"wl-1\",\"\"]"));
    db_close();
    struct stat before;
    ASSERT_EQ(stat(lock_file_path.c_str(), &before), 0);

    standin.on_call = [](std::size_t) { put_into_db("old-plate-seen", get_from_db("old-plate") ? "1" : "0"); };
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(standin.wait_calls(1));
    quex_watchlists_replicator_shutdown();

    EXPECT_FALSE(exists(faces_dir_path + "/wl-1"));
    EXPECT_FALSE(exists(miss_file_path));
    EXPECT_FALSE(exists(faces_dir_path + "/link"));
    EXPECT_EQ(rep_test::read_file(outside.path() + "/keep"), "keep");
    struct stat after;
    ASSERT_EQ(stat(lock_file_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same lock file, never recreated
    ASSERT_TRUE(db_open());
    ASSERT_TRUE(get_from_db("old-plate-seen"));
    EXPECT_STREQ(value_buf, "0");
    db_close();
    release_value_buf();
}

TEST_F(Schedule, StopRightAfterStartRunsNoCycle)
{
    setenv("TORVANE_REPLICATOR_TICK_MS", "20", 1);
    reload();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(quex_watchlists_replicator_init(), 0);
        quex_watchlists_replicator_shutdown();
        EXPECT_EQ(replicator_thread, static_cast<pthread_t>(-1));
        EXPECT_EQ(quex_threads_running(), 0);
        EXPECT_EQ(value_buf, nullptr);
        EXPECT_FALSE(store_open());
    }
    EXPECT_EQ(standin.calls(), 0u);
}

TEST_F(Schedule, InitAfterShutdownStartsFromAnEmptyStore)
{
    standin.on_call = [](std::size_t) {
        put_into_db("seen", get_from_db("from-first-run") ? "yes" : "no");
        put_into_db("from-first-run", "1");
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::size_t before = standin.calls();
        ASSERT_EQ(quex_watchlists_replicator_init(), 0);
        ASSERT_TRUE(standin.wait_calls(before + 1));
        quex_watchlists_replicator_shutdown();
        EXPECT_EQ(value_buf, nullptr);
        ASSERT_TRUE(db_open());
        ASSERT_TRUE(get_from_db("seen"));
        EXPECT_STREQ(value_buf, "no");
        db_close();
        release_value_buf();
    }
}

struct RefusalCase {
    const char* name;
    std::string var_dir;
    std::string error;
};

TEST_F(Schedule, RefusesToStart)
{
    const std::vector<RefusalCase> cases = {
        {"empty variable-data directory", "", "needs an absolute variable-data directory"},
        {"relative variable-data directory", "var/quex",
         "needs an absolute variable-data directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        rep_test::use_var_dir(c.var_dir);
        EXPECT_EQ(quex_watchlists_replicator_init(), -1);
        EXPECT_TRUE(log_.has(c.error)) << log_.text();
        EXPECT_EQ(quex_threads_running(), 0);
        quex_watchlists_replicator_shutdown();
    }
    rep_test::use_var_dir(dir_.path());
    // A thread that cannot be started leaves nothing for shutdown to join.
    log_.clear();
    quex_threads_fail_next(1);
    EXPECT_EQ(quex_watchlists_replicator_init(), -1);
    EXPECT_TRUE(log_.has("Unable to start loop thread for Watchlists Replicator."));
    EXPECT_EQ(replicator_thread, static_cast<pthread_t>(-1));
    quex_watchlists_replicator_shutdown();
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(standin.wait_calls(1));
}

// Another process holds the face-tree lock: a forked child that locks the file, says so on a
// pipe, and holds the lock until its other pipe closes.
class LockHolder {
public:
    explicit LockHolder(const std::string& path)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) _exit(1);
            if (write(up[1], "l", 1) != 1) _exit(2);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        release_fd_ = down[1];
        char c;
        locked_ = read(up[0], &c, 1) == 1;
        close(up[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    void release()
    {
        if (release_fd_ < 0) return;
        close(release_fd_);
        release_fd_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(Schedule, ShutdownWhileAnotherProcessHoldsTheLock)
{
    ASSERT_EQ(quex_mkdir(faces_dir_path.c_str(), 0755), 0);
    rep_test::write_file(db_dir_path + "/marker", "kept");
    LockHolder holder(lock_file_path);
    ASSERT_TRUE(holder.locked());
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(wait_until([&] { return log_.has("Waiting for the face-tree lock"); }));
    quex_watchlists_replicator_shutdown();  // returns although the lock is never granted
    EXPECT_EQ(quex_threads_running(), 0);
    EXPECT_TRUE(exists(db_dir_path + "/marker"));  // the preparation gave up: nothing wiped
    EXPECT_FALSE(exists(bdb_file()));
    EXPECT_EQ(standin.calls(), 0u);
}

TEST_F(Schedule, PreparationGoesOnOnceTheLockIsReleased)
{
    ASSERT_EQ(quex_mkdir(faces_dir_path.c_str(), 0755), 0);
    rep_test::write_file(db_dir_path + "/marker", "old");
    LockHolder holder(lock_file_path);
    ASSERT_TRUE(holder.locked());
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(wait_until([&] { return log_.has("Waiting for the face-tree lock"); }));
    EXPECT_TRUE(exists(db_dir_path + "/marker"));  // nothing is wiped while the other holds it
    holder.release();
    ASSERT_TRUE(standin.wait_calls(1));
    EXPECT_FALSE(exists(db_dir_path + "/marker"));
    EXPECT_TRUE(standin.store_was_open[0]);
}

}  // namespace
