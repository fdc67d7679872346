// Helpers of the replication-cycle tests: a store and face tree prepared as the replicator
// thread prepares them, pointed at a fake watchlist API, and views of both to compare with what
// a test expects.
// Threads: the test thread runs the cycles; no replicator thread runs while a Cycle test does.
#pragma once

#include "fixtures/fake_rest_server.h"
#include "replicator_support.h"

#include <quex/frameprocessor.h>
#include <quex/json.h>
#include <quex/rest.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

namespace rep_test {

using Contents = std::map<std::string, std::string>;
using Fake = quex_fixture::FakeRestServer;

// Every record of the open store, texts without their NUL.
inline Contents store_contents()
{
    Contents out;
    DBC* cursor = nullptr;
    if (ostravine::replicator::db_handle->cursor(ostravine::replicator::db_handle, nullptr, &cursor,
                                                 0) != 0)
        return out;
    DBT key{}, data{};
    while (cursor->get(cursor, &key, &data, DB_NEXT) == 0)
        out[std::string(static_cast<char*>(key.data), key.size - 1)] =
            std::string(static_cast<char*>(data.data), data.size - 1);
    cursor->close(cursor);
    return out;
}

inline void walk_tree(const std::string& root, const std::string& relative, Contents& out)
{
    DIR* dir = opendir((root + "/" + relative).c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (relative.empty() && name == "lock") continue;
        const std::string path = relative + name;
        const std::string full = root + "/" + path;
        struct stat st;
        lstat(full.c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            out[path] = "-> link";
        } else if (S_ISDIR(st.st_mode)) {
            out[path + "/"] = "";
            walk_tree(root, path + "/", out);
        } else {
            out[path] = read_file(full);
        }
    }
}

// Everything under the face tree's root but the lock file: directories end in "/".
inline Contents tree_contents()
{
    Contents out;
    walk_tree(ostravine::replicator::faces_dir_path, "", out);
    return out;
}

// The host's dump (flags 0) of a JSON text, as the cycle stores it.
inline std::string host_dump(const std::string& json)
{
    quex_json* value = quex_json_load_string(json.c_str(), nullptr);
    char* text = quex_json_dump_string_format(value, 0);
    std::string out = text ? text : "";
    quex_json_free(text);
    quex_json_unref(value);
    return out;
}

// The store's writes as the cycle makes them, seen through the open database handle's put
// method (Berkeley DB's handles are tables of methods): each write is counted by key, and a
// write of a key told to fail returns an I/O error instead of reaching the database.
// Ownership: installs itself on the handle open at construction and puts the library's method
// back when it goes, if that handle is still open. One at a time; the test thread only.
class StoreWrites {
public:
    StoreWrites() : db_(ostravine::replicator::db_handle), put_(db_->put), del_(db_->del)
    {
        active_ = this;
        db_->put = &StoreWrites::put;
        db_->del = &StoreWrites::del;
    }
    ~StoreWrites()
    {
        if (ostravine::replicator::db_handle == db_) {
            db_->put = put_;
            db_->del = del_;
        }
        active_ = nullptr;
    }
    StoreWrites(const StoreWrites&) = delete;
    StoreWrites& operator=(const StoreWrites&) = delete;

    // Writes of `key` so far, failed ones included.
    int count(const std::string& key) const
    {
        const auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    // Every key written so far with its number of writes.
    const std::map<std::string, int>& counts() const { return counts_; }
    void clear() { counts_.clear(); }
    // The next `times` writes of `key` fail.
    void fail(const std::string& key, int times = 1) { failing_[key] = times; }
    // The next `times` deletions of `key` fail (deletions are not counted as writes).
    void fail_delete(const std::string& key, int times = 1) { failing_deletes_[key] = times; }

private:
    static int put(DB* db, DB_TXN* txn, DBT* key, DBT* data, u_int32_t flags)
    {
        StoreWrites& self = *active_;
        const std::string name(static_cast<const char*>(key->data), key->size - 1);
        ++self.counts_[name];
        auto it = self.failing_.find(name);
        if (it != self.failing_.end() && it->second > 0) {
            --it->second;
            return EIO;
        }
        return self.put_(db, txn, key, data, flags);
    }
    static int del(DB* db, DB_TXN* txn, DBT* key, u_int32_t flags)
    {
        StoreWrites& self = *active_;
        const std::string name(static_cast<const char*>(key->data), key->size - 1);
        auto it = self.failing_deletes_.find(name);
        if (it != self.failing_deletes_.end() && it->second > 0) {
            --it->second;
            return EIO;
        }
        return self.del_(db, txn, key, flags);
    }

    static inline StoreWrites* active_ = nullptr;
    DB* db_;
    int (*put_)(DB*, DB_TXN*, DBT*, DBT*, u_int32_t);
    int (*del_)(DB*, DB_TXN*, DBT*, u_int32_t);
    std::map<std::string, int> counts_;
    std::map<std::string, int> failing_;
    std::map<std::string, int> failing_deletes_;
};

// The store's look-ups as the cycle makes them, counted by key through the open database
// handle's get method, like StoreWrites. One at a time; the test thread only.
class StoreReads {
public:
    StoreReads() : db_(ostravine::replicator::db_handle), get_(db_->get)
    {
        active_ = this;
        db_->get = &StoreReads::get;
    }
    ~StoreReads()
    {
        if (ostravine::replicator::db_handle == db_) db_->get = get_;
        active_ = nullptr;
    }
    StoreReads(const StoreReads&) = delete;
    StoreReads& operator=(const StoreReads&) = delete;

    int count(const std::string& key) const
    {
        const auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    static int get(DB* db, DB_TXN* txn, DBT* key, DBT* data, u_int32_t flags)
    {
        ++active_->counts_[std::string(static_cast<const char*>(key->data), key->size - 1)];
        return active_->get_(db, txn, key, data, flags);
    }

    static inline StoreReads* active_ = nullptr;
    DB* db_;
    int (*get_)(DB*, DB_TXN*, DBT*, DBT*, u_int32_t);
    std::map<std::string, int> counts_;
};

// A store and face tree prepared and opened as the thread does it, a REST client, and a fake
// watchlist API behind "api-watchlist".
class CycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        use_var_dir(dir_.path());
        quex_api_set_base_url("api-watchlist", server_.base_url().c_str());
        ostravine::replicator::set_stop(0);
        ostravine::replicator::reset_descriptors();
        ASSERT_TRUE(ostravine::replicator::prepare_store_dir());
        ASSERT_TRUE(ostravine::replicator::db_open());
        ostravine::replicator::api_client =
            quex_rpc_client_create("Nimbara_API_Service", quex_get_channel());
        ASSERT_NE(ostravine::replicator::api_client, nullptr);
        option_debug = 10;
    }
    void TearDown() override
    {
        option_debug = 0;
        ostravine::replicator::db_close();
        ostravine::replicator::release_value_buf();
        quex_rpc_client_destroy(&ostravine::replicator::api_client);
        quex_api_set_base_url("api-watchlist", nullptr);
    }
    // What a restart of the thread does to the store and the face tree.
    void restart()
    {
        ostravine::replicator::db_close();
        ASSERT_TRUE(ostravine::replicator::prepare_store_dir());
        ASSERT_TRUE(ostravine::replicator::db_open());
    }
    std::string stored(const std::string& key)
    {
        const Contents all = store_contents();
        const auto it = all.find(key);
        return it == all.end() ? "<absent>" : it->second;
    }

    TempDir dir_;
    Fake server_;
    LogCapture log_;
};

}  // namespace rep_test
