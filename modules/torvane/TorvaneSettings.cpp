// Settings of torvane: environment variables with the system's values as defaults.
#include "TorvaneSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ostravine {
namespace settings {

namespace {

std::string directoryFromEnv(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string dir = (value && *value) ? value : fallback;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// A whole non-negative decimal number, or -1 when the variable is unset or not one.
long long numberFromEnv(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return -1;
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(value, &end, 10);
    if (*end != '\0' || errno != 0 || parsed < 0)
        return -1;
    return parsed;
}

long millisecondsFromEnv(const char* variable, long fallback) {
    long long parsed = numberFromEnv(variable);
    return parsed < 0 || parsed > 86400000 ? fallback : static_cast<long>(parsed);
}

} // namespace

const std::string& optDir() {
    static const std::string dir = directoryFromEnv("TORVANE_OPT_DIR", "/opt/vae");
    return dir;
}

const std::string& tmpDir() {
    static const std::string dir = directoryFromEnv("TORVANE_TMP_DIR", "/tmp");
    return dir;
}

double discoveryTimeoutSeconds() {
    static const double seconds = [] {
        const char* value = std::getenv("TORVANE_DISCOVERY_TIMEOUT");
        if (!value || !*value)
            return 10.0;
        char* end = nullptr;
        double parsed = std::strtod(value, &end);
        if (end == value || *end != '\0' || !std::isfinite(parsed) || parsed < 0)
            return 10.0;
        return parsed;
    }();
    return seconds;
}

long engineAcceptTimeoutMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_ACCEPT_TIMEOUT_MS", 15000);
    return ms;
}

long engineExecDelayMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_EXEC_DELAY_MS", 500);
    return ms;
}

long engineKillStepMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_KILL_STEP_MS", 500);
    return ms;
}

long engineIoTimeoutMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_IO_TIMEOUT_MS", 10000);
    return ms;
}

long joinTimeoutMs() {
    static const long ms = millisecondsFromEnv("TORVANE_JOIN_TIMEOUT_MS", 5000);
    return ms;
}

long engineStartTimeoutMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_START_TIMEOUT_MS", 60000);
    return ms;
}

long engineStopTimeoutMs() {
    static const long ms = millisecondsFromEnv("TORVANE_ENGINE_STOP_TIMEOUT_MS", 1000);
    return ms;
}

int engineSendBufferBytes() {
    static const int bytes = [] {
        long long parsed = numberFromEnv("TORVANE_ENGINE_SNDBUF");
        return parsed <= 0 || parsed > (1 << 30) ? 212992 : static_cast<int>(parsed);
    }();
    return bytes;
}

size_t answerMaxBytes() {
    static const size_t bytes = [] {
        long long parsed = numberFromEnv("TORVANE_ANSWER_MAX");
        return parsed <= 0 ? static_cast<size_t>(16) << 20 : static_cast<size_t>(parsed);
    }();
    return bytes;
}

bool engineUid(uid_t* uid) {
    static const long long given = [] {
        long long parsed = numberFromEnv("TORVANE_ENGINE_UID");
        return parsed > static_cast<long long>(static_cast<uid_t>(-1) - 1) ? -1 : parsed;
    }();
    if (given < 0)
        return false;
    *uid = static_cast<uid_t>(given);
    return true;
}

int statsPeriodSeconds() {
    static const int seconds = [] {
        long long parsed = numberFromEnv("TORVANE_STATS_PERIOD_S");
        return parsed < 1 || parsed > 86400 ? 30 : static_cast<int>(parsed);
    }();
    return seconds;
}

} // namespace settings
} // namespace ostravine
