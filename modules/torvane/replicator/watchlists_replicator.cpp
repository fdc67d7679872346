// Watchlists Replicator thread and schedule. init starts one thread, "WatchlistsReplicator",
// which prepares a clean store directory under the face-tree lock and opens the store at once,
// then runs a replication cycle after 10 ticks, and again 30 ticks after a cycle that succeeded
// or 120 ticks after one that failed (a tick is one second). It reopens the store after every
// 20th cycle and looks at its stop flag after every tick and every cycle.
// Ownership: the thread, the store and the REST client belong to the replicator; shutdown joins
// the thread before it destroys the client.
// Threads: init and shutdown run on the host thread that loads and unloads the module; the rest
// runs on the replicator thread. The stop flag is the only state both touch, atomically.

#include "watchlists_replicator.h"
#include "watchlists_replicator_internal.h"

#include <quex/dirs.h>
#include <quex/log.h>
#include <quex/frameprocessor.h>
#include <quex/rest.h>
#include <quex/threads.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <boost/interprocess/exceptions.hpp>

namespace ostravine::replicator {

pthread_t replicator_thread = static_cast<pthread_t>(-1);
alignas(std::atomic_ref<int>::required_alignment) int replicator_stop = 0;
quex_rpc_client* api_client = nullptr;
std::atomic<long> ticks_elapsed{0};

namespace {

void tick()
{
    const long ms = schedule.tick_ms;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
    ticks_elapsed.fetch_add(1);
}

// Removes everything under the store directory except the face-tree lock file, so that another
// process waiting on or holding that lock keeps its mutual exclusion.
void wipe_store_dir()
{
    DIR* dir = opendir(db_dir_path.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (name == "faces" && lstat(faces_dir_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* faces = opendir(faces_dir_path.c_str());
            if (!faces) continue;
            while (dirent* f = readdir(faces)) {
                const std::string entry = f->d_name;
                if (entry == "." || entry == ".." || entry == "lock") continue;
                remove_below(faces_dir_path, entry);
            }
            closedir(faces);
            continue;
        }
        remove_below(db_dir_path, name);
    }
    closedir(dir);
}

// Prepares the store directory until that has succeeded once, and opens the store while it is
// closed.
void prepare_and_open(bool& prepared)
{
    if (!prepared) prepared = prepare_store_dir();
    if (prepared && !store_open()) {
        if (!db_open()) db_close();
    }
}

}  // namespace

bool prepare_store_dir()
{
    // The lock file lives inside the face tree's root, which a fresh install lacks.
    if (quex_mkdir(faces_dir_path.c_str(), 0755) == -1)
        WLR_ERROR("Could not create directory '%s': %s\n", faces_dir_path.c_str(),
                  std::strerror(errno));
    FILE* stream = std::fopen(lock_file_path.c_str(), "wb");
    if (!stream) {
        WLR_ERROR("Could not open '%s'\n", lock_file_path.c_str());
        return false;
    }
    // Closed before the lock is taken: closing any descriptor of the file would drop this
    // process's fcntl lock on it.
    std::fclose(stream);
    try {
        FaceTreeLock lock;
        if (!lock.acquire()) return false;
        wipe_store_dir();
        // The store starts empty, so the miss action has to be stored and written again.
        forget_miss_action();
        return true;
    } catch (const boost::interprocess::interprocess_exception& e) {
        WLR_ERROR("interprocess exception caught: %s\n", e.what());
    } catch (...) {
        WLR_ERROR("unknown exception caught\n");
    }
    return false;
}

bool stop_requested()
{
    return std::atomic_ref<int>(replicator_stop).load() != 0;
}

void set_stop(int value)
{
    std::atomic_ref<int>(replicator_stop).store(value);
}

void* watchlists_replicator_loop(void*)
{
    reset_descriptors();
    WLR_DEBUG(4, "Started Watchlists Replicator loop\n");
    if (!stop_requested()) {
        long countdown = schedule.first_ticks;
        long cycles_done = 0;
        bool prepared = false;
        // At once, so that no analyzer joins the previous run's environment just before the
        // wipe; the first request still waits for its ticks.
        prepare_and_open(prepared);
        for (;;) {
            bool stopping = false;
            while (countdown > 0) {
                --countdown;
                tick();
                if (stop_requested()) {
                    stopping = true;
                    break;
                }
            }
            if (stopping) break;

            prepare_and_open(prepared);
            if (!api_client) {
                if (quex_channel* channel = quex_get_channel())
                    api_client = quex_rpc_client_create("Nimbara_API_Service", channel);
            }
            if (!api_client) {
                if (stop_requested()) break;
                countdown = schedule.fail_ticks - 1;
                tick();
                if (stop_requested()) break;
                continue;
            }

            try {
                const bool ok = replicate_db();
                countdown = ok ? schedule.ok_ticks : schedule.fail_ticks;
                WLR_DEBUG(10, "Replication status: %d\n", ok ? 1 : 0);
                WLR_DEBUG(10, "----------------------------------------------------\n");
            } catch (const std::runtime_error& e) {
                WLR_ERROR("exception caught from replicate(): %s\n", e.what());
                countdown = schedule.fail_ticks;
            } catch (...) {
                WLR_ERROR("unknown exception caught from replicate()\n");
                countdown = schedule.fail_ticks;
            }

            if (prepared && store_open()) {
                ++cycles_done;
                if (cycles_done % schedule.reopen_cycles == 0) {
                    db_close();
                    if (!db_open()) db_close();
                }
            }
            if (stop_requested()) break;
        }
    }
    WLR_DEBUG(4, "Stopped Watchlists Replicator loop\n");
    db_close();
    release_value_buf();
    return nullptr;
}

}  // namespace ostravine::replicator

using namespace ostravine::replicator;

int quex_watchlists_replicator_init()
{
    // An empty or relative directory would make the preparation wipe "/db" or a directory
    // relative to wherever the host runs.
    if (var_dir.empty() || var_dir[0] != '/') {
        WLR_ERROR("Watchlists Replicator needs an absolute variable-data directory, not '%s'\n",
                  var_dir.c_str());
        return -1;
    }
    set_stop(0);
    ticks_elapsed.store(0);
    if (quex_pthread_create_stack(&replicator_thread, nullptr, watchlists_replicator_loop, nullptr,
                                  quex_background_stacksize(), k_log_file, __func__, __LINE__,
                                  "watchlists_replicator_loop", "WatchlistsReplicator") < 0) {
        replicator_thread = static_cast<pthread_t>(-1);
        WLR_ERROR("Unable to start loop thread for Watchlists Replicator.\n");
        return -1;
    }
    return 0;
}

void quex_watchlists_replicator_shutdown()
{
    WLR_DEBUG(4, "Shutting down the Watchlists Replicator\n");
    if (replicator_thread != static_cast<pthread_t>(-1)) {
        set_stop(1);
        pthread_join(replicator_thread, nullptr);
        replicator_thread = static_cast<pthread_t>(-1);
    }
    if (api_client) quex_rpc_client_destroy(&api_client);
}
