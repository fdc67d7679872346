// Time values: comparisons and the saturating arithmetic of Time_Val.h.
#include "Time_Val.h"

namespace ostravine {

namespace {
// Keeps a time as seconds plus microseconds, with the microseconds in 0 to 999999. Sums and
// differences correct by one carry or borrow, which suffices only if both operands are already in
// that range. The other comparisons all reduce to operator>=, and subtraction stops at zero.
constexpr long kMicrosPerSecond = 1000000;
}

Time_Val::Time_Val() {
    timeval now;
    gettimeofday(&now, nullptr);
    seconds_ = now.tv_sec;
    useconds_ = now.tv_usec;
}

Time_Val::Time_Val(const timeval& tv) : seconds_(tv.tv_sec), useconds_(tv.tv_usec) {}

// Seconds decide first, so both sides must be normalised: 1 s + 1500000 us would rank below 2 s +
// 0 us.
bool Time_Val::operator>=(const Time_Val& other) const {
    return seconds_ > other.seconds_ || (seconds_ == other.seconds_ && useconds_ >= other.useconds_);
}

bool Time_Val::operator<=(const Time_Val& other) const { return other >= *this; }
bool Time_Val::operator<(const Time_Val& other) const { return !(*this >= other); }
bool Time_Val::operator>(const Time_Val& other) const { return other < *this; }
bool Time_Val::operator==(const Time_Val& other) const { return *this >= other && other >= *this; }
bool Time_Val::operator!=(const Time_Val& other) const { return !(*this == other); }

void Time_Val::operator+=(const Delay_Interval& step) {
    seconds_ += step.seconds();
    useconds_ += step.useconds();
    // 1.7 s + 0.6 s gives 1 s and 1300000 us, which becomes 2 s and 300000 us.
    if (useconds_ > kMicrosPerSecond - 1) {
        useconds_ -= kMicrosPerSecond;
        seconds_ += 1;
    }
}

void Time_Val::operator-=(const Delay_Interval& step) {
    seconds_ -= step.seconds();
    useconds_ -= step.useconds();
    if (useconds_ < 0) {
        useconds_ += kMicrosPerSecond;
        seconds_ -= 1;
    }
    // Tested after the borrow, which may itself take seconds below zero: 0.2 s - 0.5 s gives -1 s
    // and 700000 us, then zero.
    if (seconds_ < 0) {
        seconds_ = 0;
        useconds_ = 0;
    }
}

Time_Val operator+(const Time_Val& time, const Delay_Interval& step) {
    long seconds = time.seconds() + step.seconds();
    long useconds = time.useconds() + step.useconds();
    if (useconds > kMicrosPerSecond - 1) {
        useconds -= kMicrosPerSecond;
        seconds += 1;
    }
    return Time_Val(seconds, useconds);
}

Time_Val operator-(const Time_Val& time, const Delay_Interval& step) {
    long seconds = time.seconds() - step.seconds();
    long useconds = time.useconds() - step.useconds();
    if (useconds < 0) {
        useconds += kMicrosPerSecond;
        seconds -= 1;
    }
    if (seconds < 0)
        return Time_Val(0, 0);
    return Time_Val(seconds, useconds);
}

Delay_Interval operator-(const Time_Val& later, const Time_Val& earlier) {
    long seconds = later.seconds() - earlier.seconds();
    long useconds = later.useconds() - earlier.useconds();
    if (useconds < 0) {
        useconds += kMicrosPerSecond;
        seconds -= 1;
    }
    if (seconds < 0)
        return k_zero_interval;
    return Delay_Interval(seconds, useconds);
}

Delay_Interval operator*(short n, const Delay_Interval& step) {
    // A product can carry several seconds, hence division: 6 * 0.4 s is 2400000 us, giving 2 s and
    // 400000 us.
    long useconds = n * step.useconds();
    return Delay_Interval(n * step.seconds() + useconds / kMicrosPerSecond, useconds % kMicrosPerSecond);
}

} // namespace ostravine
