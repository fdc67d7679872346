// The clock the analyzers read.
//
// Analyzers measure frame-rate windows and statistics periods in whole
// seconds (time()) and latencies with the time of day (gettimeofday). Both go
// through this seam so that tests can run windows and periods without waiting:
// a test sets a fake time with torvane_test_clock_set() (exported from
// torvane.so) and moves it on; torvane_test_clock_release() returns to the
// real clock. Any thread may read the clock; a fake time is read as one value.
#ifndef OSTRAVINE_ANALYZER_CLOCK_H
#define OSTRAVINE_ANALYZER_CLOCK_H

#include <ctime>

#include "OstravineApi.h"
#include "Time_Val.h"

namespace ostravine {

// Whole seconds since the epoch, like time(nullptr).
time_t clockSeconds();
// The time of day, like Time_Val().
Time_Val clockTimeOfDay();

} // namespace ostravine

extern "C" {
// Test seam: from now on the clock reads (seconds, microseconds).
OSTRAVINE_API void torvane_test_clock_set(long seconds, long microseconds);
// Test seam: back to the system clock.
OSTRAVINE_API void torvane_test_clock_release(void);
}

#endif
