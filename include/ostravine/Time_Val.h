// Time values of the framework.
//
// Time_Val is a point in time (wall clock or a frame time stamp) held as
// signed seconds and microseconds; Delay_Interval is the same value used as a
// duration. Both are plain values copied by value; they hand out nothing that
// outlives them except the field references of secs()/usecs(). Any thread may
// use them; a single value is not synchronised.
//
// Arithmetic carries or borrows at most once (exact for normalised operands,
// microseconds 0..999999) and never yields a negative time or duration: a
// difference that would be negative becomes zero.
//
// Layout is part of the engine interface: two signed 64-bit fields, no
// virtual operations.
#ifndef OSTRAVINE_TIME_VAL_H
#define OSTRAVINE_TIME_VAL_H

#include <sys/time.h>

#include "OstravineApi.h"

namespace ostravine {

class Delay_Interval;

class OSTRAVINE_API Time_Val {
public:
    // The current time of day (gettimeofday).
    Time_Val();
    // Stored unchanged, without normalising.
    constexpr Time_Val(long seconds, long microseconds) : seconds_(seconds), useconds_(microseconds) {}
    // Copies tv_sec and tv_usec; takes the timeval by reference, keeps nothing of it.
    Time_Val(const timeval& tv);

    long seconds() const { return seconds_; }
    long seconds() { return seconds_; }
    void seconds(long value) { seconds_ = value; }
    long useconds() const { return useconds_; }
    long useconds() { return useconds_; }
    void useconds(long value) { useconds_ = value; }

    // References to the two fields, valid as long as this value lives.
    long& secs() { return seconds_; }
    long& usecs() { return useconds_; }

    // All comparisons take the other value by reference; signed, seconds first.
    bool operator>=(const Time_Val& other) const;
    bool operator<=(const Time_Val& other) const;
    bool operator<(const Time_Val& other) const;
    bool operator>(const Time_Val& other) const;
    bool operator==(const Time_Val& other) const;
    bool operator!=(const Time_Val& other) const;

    // The interval is taken by reference. += never clamps; -= clamps a
    // negative result to (0, 0).
    void operator+=(const Delay_Interval& step);
    void operator-=(const Delay_Interval& step);

private:
    long seconds_;
    long useconds_;
};

class OSTRAVINE_API Delay_Interval : public Time_Val {
public:
    constexpr Delay_Interval(long seconds, long microseconds) : Time_Val(seconds, microseconds) {}
};

// Operands are taken by reference; results are new values.
OSTRAVINE_API Time_Val operator+(const Time_Val& time, const Delay_Interval& step);
// Negative seconds give Time_Val(0, 0).
OSTRAVINE_API Time_Val operator-(const Time_Val& time, const Delay_Interval& step);
// The duration from `earlier` to `later`; zero when `later` is before `earlier`.
OSTRAVINE_API Delay_Interval operator-(const Time_Val& later, const Time_Val& earlier);
// n times the interval; a negative n gives negative fields (not clamped).
OSTRAVINE_API Delay_Interval operator*(short n, const Delay_Interval& step);

// Each translation unit that includes this header gets its own copy.
constexpr Delay_Interval k_zero_interval(0, 0);
constexpr Delay_Interval k_one_second(1, 0);
// 2^31 - 1 seconds, the largest interval the framework uses.
constexpr Delay_Interval k_max_interval(2147483647, 999999);

} // namespace ostravine

#endif
