// The watchlist store: one Berkeley DB hash database, "watchlist.bdb", in the concurrent data
// store environment of `db_dir_path`. The replicator thread is its only writer and alone uses
// the handles, the descriptors and `value_buf`; analyzers join the same environment read-only.
// Every key and value is a text stored with its terminating NUL; the empty key is never used.
// Ownership: the handles and `value_buf` are the replicator's; `value_buf` is lent to callers
// until the next store operation.

#include "watchlists_replicator_internal.h"
#include <unistd.h>
#include <cstdio>
#include <string>

#include <quex/log.h>
#include <quex/memory.h>

#include <cstring>

namespace ostravine {

const char* const kBDB_FILENAME = "watchlist.bdb";

namespace replicator {

DB_ENV* db_env = nullptr;
DB* db_handle = nullptr;
char* value_buf = nullptr;
std::size_t value_len = 0;

namespace {

// Look-ups and writes use separate data descriptors. Berkeley DB grows a DB_DBT_REALLOC buffer
// only when the descriptor's size is smaller than the record, so the look-up descriptor's size
// must never exceed what `value_buf` holds: a write that pointed it at a longer text would let a
// later look-up copy past the buffer. After a look-up its size is that of the record just
// copied into the buffer, which the buffer holds; 0 forces the buffer to be grown.
DBT key_dbt;
DBT read_dbt;

void set_key(const std::string& key)
{
    std::memset(&key_dbt, 0, sizeof key_dbt);
    key_dbt.data = const_cast<char*>(key.c_str());
    key_dbt.size = static_cast<u_int32_t>(key.size() + 1);
}

const char* ellipsis(std::size_t n)
{
    return n > 1024 ? "..." : "";
}

}  // namespace

void reset_descriptors()
{
    std::memset(&key_dbt, 0, sizeof key_dbt);
    std::memset(&read_dbt, 0, sizeof read_dbt);
    read_dbt.flags = DB_DBT_REALLOC;
    read_dbt.data = value_buf;
}

void release_value_buf()
{
    quex_std_free(value_buf);
    value_buf = nullptr;
    value_len = 0;
    reset_descriptors();
}

namespace {

// Berkeley DB reads this file from the environment directory when it creates the environment;
// those that join it later share the cache it made. The library's default cache (256 KB)
// makes a first cycle of thousands of plates write pages out and read them back at every put,
// and makes an analyzer's look-ups read pages from the file. Set in the file rather than by a
// call, so that every handle, ours and the read-only analyzers', opens the environment as
// before.
const char kDbConfigName[] = "DB_CONFIG";
const char kDbConfig[] = "set_cachesize 0 67108864 1\n";

// Writes the settings file unless the directory already has one (a reopen keeps what the
// environment was made with). Without it the environment runs on the library's defaults. A
// file cut short would make every open of the environment fail, the analyzers' too, so it is
// written beside and only put in place whole; one that cannot be written is left out.
void write_db_config()
{
    const std::string path = db_dir_path + "/" + kDbConfigName;
    if (access(path.c_str(), F_OK) == 0) return;
    const std::string partial = path + ".partial";
    FILE* file = std::fopen(partial.c_str(), "w");
    if (!file) return;
    const bool written = std::fputs(kDbConfig, file) >= 0;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0)
        unlink(partial.c_str());
}

}  // namespace

bool db_open()
{
    write_db_config();
    int rc = db_env_create(&db_env, 0);
    if (rc != 0) {
        db_env = nullptr;
        WLR_ERROR("db_env_create(): %s\n", db_strerror(rc));
        return false;
    }
    rc = db_env->open(db_env, db_dir_path.c_str(), DB_CREATE | DB_INIT_CDB | DB_INIT_MPOOL, 0);
    if (rc != 0) {
        WLR_ERROR("db_env->open(): %s\n", db_strerror(rc));
        return false;
    }
    rc = db_create(&db_handle, db_env, 0);
    if (rc != 0) {
        db_handle = nullptr;
        WLR_ERROR("db_create(): %s\n", db_strerror(rc));
        return false;
    }
    WLR_DEBUG(8, "DB handle created: %p\n", static_cast<void*>(db_handle));
    rc = db_handle->open(db_handle, nullptr, kBDB_FILENAME, nullptr, DB_HASH, DB_CREATE, 0);
    if (rc != 0) {
        WLR_ERROR("Fail to open() '%s': %s\n", kBDB_FILENAME, db_strerror(rc));
        return false;
    }
    return true;
}

void db_close()
{
    if (db_handle) {
        db_handle->close(db_handle, 0);
        db_handle = nullptr;
    }
    if (db_env) {
        db_env->close(db_env, 0);
        db_env = nullptr;
    }
}

bool store_open()
{
    return db_env != nullptr && db_handle != nullptr;
}

void db_sync()
{
    if (db_handle) db_handle->sync(db_handle, 0);
}

bool get_from_db(const std::string& key)
{
    if (key.empty()) return false;
    set_key(key);
    const int rc = db_handle->get(db_handle, nullptr, &key_dbt, &read_dbt, 0);
    value_buf = static_cast<char*>(read_dbt.data);  // Berkeley DB may have moved it
    if (rc != 0 && rc != DB_NOTFOUND) read_dbt.size = 0;  // what the buffer holds is unknown
    if (rc == 0) {
        value_len = read_dbt.size;
        WLR_DEBUG(8, "FOUND '%s'='%.1024s%s' (len=%d bytes) in '%s'\n", key.c_str(), value_buf,
                  ellipsis(value_len), static_cast<int>(value_len), kBDB_FILENAME);
        return true;
    }
    if (rc == DB_NOTFOUND) {
        WLR_DEBUG(8, "key='%s' is not found in '%s'\n", key.c_str(), kBDB_FILENAME);
        return false;
    }
    WLR_ERROR("Fail to get() key='%s' from '%s': %s\n", key.c_str(), kBDB_FILENAME,
              db_strerror(rc));
    return false;
}

bool put_into_db(const std::string& key, const std::string& value)
{
    if (key.empty()) return false;
    set_key(key);
    DBT data;
    std::memset(&data, 0, sizeof data);
    data.data = const_cast<char*>(value.c_str());
    data.size = static_cast<u_int32_t>(value.size() + 1);
    const int rc = db_handle->put(db_handle, nullptr, &key_dbt, &data, 0);
    if (rc != 0) {
        WLR_ERROR("Fail to put() pair key='%s', val='%.1024s%s' into '%s': %s\n", key.c_str(),
                  value.c_str(), ellipsis(value.size()), kBDB_FILENAME, db_strerror(rc));
        return false;
    }
    WLR_DEBUG(8, "Successfully put '%s=%.1024s%s' into '%s'\n", key.c_str(), value.c_str(),
              ellipsis(value.size()), kBDB_FILENAME);
    return true;
}

bool del_from_db(const std::string& key, bool quiet)
{
    if (key.empty()) return false;
    set_key(key);
    const int found = db_handle->exists(db_handle, nullptr, &key_dbt, 0);
    if (found == DB_NOTFOUND) {
        if (!quiet) WLR_WARNING("key='%s' is NOT in '%s'\n", key.c_str(), kBDB_FILENAME);
        return false;
    }
    const int rc = db_handle->del(db_handle, nullptr, &key_dbt, 0);
    if (rc != 0) {
        WLR_WARNING("Fail to del() key='%s' in '%s': %s\n", key.c_str(), kBDB_FILENAME,
                    db_strerror(rc));
        return false;
    }
    return true;
}

}  // namespace replicator
}  // namespace ostravine
