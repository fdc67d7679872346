// The analyzers' clock and its test seam.
#include "AnalyzerClock.h"

#include <atomic>
#include <cstdint>

namespace ostravine {

namespace {

// The fake time as microseconds since the epoch; -1 while the real clock runs.
std::atomic<int64_t> fakeMicros{-1};

} // namespace

time_t clockSeconds() {
    int64_t fake = fakeMicros.load(std::memory_order_acquire);
    if (fake >= 0)
        return static_cast<time_t>(fake / 1000000);
    return time(nullptr);
}

Time_Val clockTimeOfDay() {
    int64_t fake = fakeMicros.load(std::memory_order_acquire);
    if (fake >= 0)
        return Time_Val(static_cast<long>(fake / 1000000), static_cast<long>(fake % 1000000));
    return Time_Val();
}

} // namespace ostravine

extern "C" void torvane_test_clock_set(long seconds, long microseconds) {
    int64_t micros = static_cast<int64_t>(seconds) * 1000000 + microseconds;
    ostravine::fakeMicros.store(micros < 0 ? 0 : micros, std::memory_order_release);
}

extern "C" void torvane_test_clock_release(void) {
    ostravine::fakeMicros.store(-1, std::memory_order_release);
}
