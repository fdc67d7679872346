// Helpers of the replicator tests: a temporary variable-data directory that the replicator's
// file-level paths point at, log capture, and bounded waits.
// Threads: used from the test thread only; the replicator thread only logs while they run.
#pragma once

#include "watchlists_replicator_internal.h"

#include <quex/config.h>
#include <quex/dirs.h>
#include <quex/log.h>
#include <quex/memory.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace rep_test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/rep-test-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() { quex_rmdir(path_.c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Points the host's variable-data directory at `dir` and rebuilds the replicator's paths and
// settings from it, as a library load would.
inline void use_var_dir(const std::string& dir)
{
    quex_config_set_dirs(dir.c_str(), nullptr);
    ostravine::replicator::build_file_state();
}

// Captures the host's log lines from construction on; lines still go to a null output.
class LogCapture {
public:
    LogCapture()
    {
        null_ = std::fopen("/dev/null", "w");
        quex_log_set_output(null_);
        quex_log_capture(1);
    }
    ~LogCapture()
    {
        quex_log_capture(0);
        quex_log_set_output(nullptr);
        if (null_) std::fclose(null_);
    }
    std::string text() const
    {
        char* t = quex_log_captured();
        std::string s = t ? t : "";
        quex_free(t);
        return s;
    }
    std::size_t count(const std::string& needle) const
    {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }
    bool has(const std::string& needle) const { return count(needle) > 0; }
    void clear() { quex_log_capture(1); }

private:
    FILE* null_ = nullptr;
};

// Waits until `done` holds, checking every millisecond, for at most `limit`; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace rep_test
