// Settings of torvane: environment variables with the system's values as defaults.
#include "TorvaneSettings.h"

#include <cmath>
#include <cstdlib>

namespace ostravine {
namespace settings {

namespace {

// Each setting comes from an environment variable, with an unset or empty one giving the default,
// and is kept in a function-local static that is initialised once even when threads race.
std::string directoryFromEnv(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string dir = (value && *value) ? value : fallback;
    // Stopping at one character keeps the root "/" intact, while "/data//" becomes "/data".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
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
        // The whole text must be a number: "5s" stops at the "s" and gives 10, as do "nan", "inf"
        // and negatives, but "0" is accepted.
        if (end == value || *end != '\0' || !std::isfinite(parsed) || parsed < 0)
            return 10.0;
        return parsed;
    }();
    return seconds;
}

} // namespace settings
} // namespace ostravine
