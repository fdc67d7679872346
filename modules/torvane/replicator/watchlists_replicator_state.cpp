// File-level state of the Watchlists Replicator that is built once, when the library is loaded:
// the paths made from the host's variable-data directory and the schedule settings. The paths do
// not follow later changes of the host's directory.
// Ownership: the replicator's; other files of it read these texts.
// Threads: written by the static initializer (and by test builds before any thread starts),
// then only read.

#include "watchlists_replicator_internal.h"

#include <quex/config.h>

#include <cerrno>
#include <cstdlib>

namespace ostravine::replicator {

const char* const k_log_file = "watchlists_replicator.cpp";

std::string var_dir;
std::string db_dir_path;
std::string faces_dir_path;
std::string lock_file_path;
std::string miss_file_path;
Schedule schedule{1000, 10, 30, 120, 20};

namespace {

long setting(const char* name, long fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return fallback;
    return value;
}

}  // namespace

void build_file_state()
{
    const char* dir = quex_config_QUEX_VAR_DIR;
    var_dir = dir ? dir : "";
    db_dir_path = var_dir + "/db";
    faces_dir_path = var_dir + "/db/faces";
    lock_file_path = faces_dir_path + "/lock";
    miss_file_path = faces_dir_path + "/miss";
    schedule.tick_ms = setting("TORVANE_REPLICATOR_TICK_MS", 1000);
    schedule.first_ticks = setting("TORVANE_REPLICATOR_FIRST_TICKS", 10);
    schedule.ok_ticks = setting("TORVANE_REPLICATOR_OK_TICKS", 30);
    schedule.fail_ticks = setting("TORVANE_REPLICATOR_FAIL_TICKS", 120);
    schedule.reopen_cycles = setting("TORVANE_REPLICATOR_REOPEN_CYCLES", 20);
}

namespace {
const bool file_state_built = (build_file_state(), true);
}

}  // namespace ostravine::replicator
