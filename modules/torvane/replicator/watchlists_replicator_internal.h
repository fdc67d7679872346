// Watchlists Replicator internals: the file-level state and the functions that its source files
// (thread and schedule, store, cycle, face tree) share. There is no replicator object.
// Ownership: the replicator owns everything declared here; nothing is handed to callers except
// `value_buf`, which a caller may read (not keep) until the next store operation.
// Threads: the replicator thread alone uses the store, the face tree, the REST client and the
// templates while it runs. The host thread that loads and unloads the module calls init and
// shutdown; the stop flag is the only state both sides touch while the thread runs, always
// atomically. Test builds of these sources call the functions directly from the test thread,
// with no replicator thread running.
#pragma once

#include <db.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include <quex/json.h>
#include <quex/log.h>

#include "OstravineApi.h"

typedef struct quex_rpc_client quex_rpc_client;

namespace ostravine {

// The store's database file inside the environment directory (exported with the analyzer texts).
OSTRAVINE_API extern const char* const kBDB_FILENAME;

namespace replicator {

// Every line this subsystem logs names this source file, whichever file of it logs.
extern const char* const k_log_file;

// ---- File-level state built once, when the library is loaded --------------------------------

// The host's variable-data directory as read at load, and the paths made from it.
extern std::string var_dir;
extern std::string db_dir_path;     // var_dir + "/db": the store's environment directory
extern std::string faces_dir_path;  // var_dir + "/db/faces": root of the face tree
extern std::string lock_file_path;  // faces_dir_path + "/lock"
extern std::string miss_file_path;  // faces_dir_path + "/miss"

// Schedule settings, in ticks of `tick_ms` milliseconds (defaults: 1000, 10, 30, 120, 20).
struct Schedule {
    long tick_ms;        // TORVANE_REPLICATOR_TICK_MS
    long first_ticks;    // TORVANE_REPLICATOR_FIRST_TICKS: thread start to first cycle
    long ok_ticks;       // TORVANE_REPLICATOR_OK_TICKS: after a cycle that returned true
    long fail_ticks;     // TORVANE_REPLICATOR_FAIL_TICKS: after a failure or without a client
    long reopen_cycles;  // TORVANE_REPLICATOR_REOPEN_CYCLES: store reopened after this many
};
extern Schedule schedule;

// Builds the paths from the host's variable-data directory and reads the settings. A static
// initializer runs it when the library is loaded; test builds run it again after they have set
// the host's directory and the settings.
void build_file_state();

// ---- Thread state -------------------------------------------------------------------------

extern pthread_t replicator_thread;  // (pthread_t)-1 while no thread runs
// 1 asks the thread to stop. Its address is the cancel flag of every REST call, so it stays a
// plain int; every access of ours goes through stop_requested() / set_stop().
extern int replicator_stop;
bool stop_requested();
void set_stop(int value);

extern quex_rpc_client* api_client;  // created by the thread, destroyed by shutdown

// Number of tick sleeps the thread has done since it started: the schedule is counted in ticks,
// and tests read this to check it without measuring time.
extern std::atomic<long> ticks_elapsed;

// The thread body.
void* watchlists_replicator_loop(void*);

// The thread's preparation step: makes `db_dir_path` a clean store directory holding only the
// face tree's root and its lock file, under the face-tree lock. False when it could not, or
// when a stop came while it waited for the lock.
bool prepare_store_dir();

// ---- The replication cycle ----------------------------------------------------------------

// One replication cycle: true when it completed and its writes succeeded.
bool replicate_db();

// Checks a reply's envelope ("code" integer, "error" text) for `request`: true for code 200 with
// an empty error, or for `accepted_code` (logged as a notice). `data` receives the reply's
// "data" member, borrowed from the reply (null when absent). `reply` may be null (false).
bool check_js(quex_json* reply, const char* request, int accepted_code, quex_json** data);

// Keys of the store's bookkeeping, and whether a key from the server would clash with them or
// with the miss-action keys ("__" + type name + "__").
extern const char* const k_updated_at_key;    // "__updated_at__"
extern const char* const k_prev_wl_json_key;  // "__prev_wl_json__"
extern const char* const k_prev_wl_ids_key;   // "__prev_wl_ids__"
bool is_bookkeeping_key(const std::string& key);
bool is_reserved_key(const std::string& key);

// ---- The face tree and the miss file --------------------------------------------------------

// The miss action of watchlist type 2 last seen since the preparation (none when not seen), and
// whether the miss file still has to be rewritten for it.
extern std::optional<std::string> last_miss_action;
extern bool miss_action_changed;
// Forgets both, so that the next cycle stores and writes the miss action again.
void forget_miss_action();

// "action = %1%\nname = %2%\ndescription = %3%\nthreshold = %4%\n" and "%s/%d.png".
extern boost::format facial_wl_info_fmt;
extern boost::format pic_path_fmt;

// `text` with carriage returns and line feeds turned into spaces, for one-line file values.
std::string one_line(const std::string& text);
// Whether a text from the server may name a directory of the face tree: not empty, not "." or
// "..", without "/", NUL or control characters, and not longer than the file system's names.
bool valid_path_part(const std::string& part);
// The same for a watchlist's directory in the tree's root, where "lock" and "miss" are taken.
bool valid_watchlist_dir(const std::string& id);

// The face-tree steps of a cycle; each runs under the face-tree lock held by its caller and
// returns false when something could not be written or removed. The arguments are read during
// the call only. del_persons returns the paths whose removal failed and may pass on a later
// try; a path refused as a face-tree path is dropped with an error line.
bool write_miss_file();
std::vector<std::string> del_persons(const std::vector<std::string>& paths);
bool add_facial_wl_info(const std::map<std::string, std::string>& info);
bool process_facial_entries(quex_json* entries);

// The face-tree lock: an exclusive fcntl lock over the whole of `lock_file_path`. Opening it
// (the constructor) throws boost::interprocess::interprocess_exception when the lock file
// cannot be opened; the destructor releases the lock when held and closes the descriptor.
// acquire() tries the lock every 100 ms until it is granted (true) or a stop is requested
// (false), so that waiting for another process never blocks shutdown; it throws when locking
// fails for another reason. Only the replicator thread takes it.
class FaceTreeLock {
public:
    FaceTreeLock();
    ~FaceTreeLock();
    FaceTreeLock(const FaceTreeLock&) = delete;
    FaceTreeLock& operator=(const FaceTreeLock&) = delete;
    bool acquire();

private:
    boost::interprocess::file_lock file_;
    bool held_ = false;
};

// Removes `relative` (a path below `base`, parts separated by "/") with everything in it,
// without following any symbolic link on the way or inside. A missing path is not an error.
// Returns false when something could not be removed.
bool remove_below(const std::string& base, const std::string& relative);

// ---- The watchlist store (Berkeley DB) ----------------------------------------------------

extern DB_ENV* db_env;   // null while closed
extern DB* db_handle;    // null while closed
// The record buffer of look-ups (system allocator, grown by Berkeley DB). After a successful
// get_from_db it holds the value with its NUL; `value_len` is its stored size, NUL included.
extern char* value_buf;
extern std::size_t value_len;

// Zeroes the record descriptors and points the look-up descriptor at `value_buf`.
void reset_descriptors();
// Releases `value_buf` (at the end of the thread).
void release_value_buf();

bool db_open();
void db_close();
bool store_open();  // both handles open
void db_sync();     // flushes the database; the result is ignored

// The key and value references are read during the call only.
bool get_from_db(const std::string& key);
bool put_into_db(const std::string& key, const std::string& value);
bool del_from_db(const std::string& key, bool quiet);

}  // namespace replicator
}  // namespace ostravine

// Log lines of the replicator: levels 0 debug, 2 notice, 3 warning, 4 error.
// A debug line of threshold n prints when the host's gate opens for n, the module "torvane" or
// this subsystem's source file name.
#define WLR_LOG(level, ...) \
    quex_log((level), ::ostravine::replicator::k_log_file, __LINE__, __func__, __VA_ARGS__)
#define WLR_ERROR(...) WLR_LOG(QUEX_LOG_ERROR, __VA_ARGS__)
#define WLR_WARNING(...) WLR_LOG(QUEX_LOG_WARNING, __VA_ARGS__)
#define WLR_NOTICE(...) WLR_LOG(QUEX_LOG_NOTICE, __VA_ARGS__)
#define WLR_DEBUG(n, ...)                                                              \
    do {                                                                               \
        if (quex_debug_enabled((n), "torvane", ::ostravine::replicator::k_log_file))   \
            WLR_LOG(QUEX_LOG_DEBUG, __VA_ARGS__);                                      \
    } while (0)
