// Time values: comparisons and the once-carrying, never-negative arithmetic.
#include <sys/time.h>

#include <gtest/gtest.h>

#include "Time_Val.h"

namespace {

using ostravine::Delay_Interval;
using ostravine::Time_Val;

struct Pair {
	long s;
	long us;
};

// Compares the two fields as stored, not the time they add up to: {0, 1000000} and {1, 0} count as
// different here, which the carry cases rely on.
void expectValue(const Time_Val& value, Pair expected, const char* what) {
	EXPECT_EQ(value.seconds(), expected.s) << what;
	EXPECT_EQ(value.useconds(), expected.us) << what;
}

TEST(TimeVal, Differences) {
	struct Case {
		Pair a, b, expected;
	} cases[] = {
		{{5, 0}, {7, 0}, {0, 0}},             // earlier minus later
		{{5, 100}, {5, 200}, {0, 0}},
		{{7, 0}, {5, 0}, {2, 0}},             // later minus earlier
		{{7, 100}, {5, 200}, {1, 999900}},    // borrow
		{{5, 0}, {5, 0}, {0, 0}},
	};
	// In the borrow row the fields first give 2 s and -100 us; one second is taken over, which
	// leaves 1 s and 999900 us. A difference below zero becomes {0, 0}.
	for (const Case& c : cases) {
		Delay_Interval d = Time_Val(c.a.s, c.a.us) - Time_Val(c.b.s, c.b.us);
		expectValue(d, c.expected, "time - time");
	}
}

TEST(TimeVal, IntervalArithmetic) {
	struct Case {
		char op;
		Pair a, d, expected;
	} cases[] = {
		{'+', {5, 999999}, {0, 1}, {6, 0}},
		{'+', {0, 1000000}, {0, 1000000}, {1, 1000000}},  // carried once only
		{'+', {1, 2}, {3, 4}, {4, 6}},
		{'-', {5, 0}, {0, 1}, {4, 999999}},
		{'-', {0, 5}, {0, 10}, {0, 0}},
		{'-', {3, 0}, {5, 0}, {0, 0}},
	};
	// 5 s 999999 us plus 1 us reaches 1000000 and carries to {6, 0}. Two times 1000000 us makes
	// 2000000, and the single carry leaves {1, 1000000}. Each row runs through the binary and the
	// in-place operator from the same start.
	for (const Case& c : cases) {
		Time_Val a(c.a.s, c.a.us);
		Delay_Interval d(c.d.s, c.d.us);
		Time_Val result = c.op == '+' ? a + d : a - d;
		expectValue(result, c.expected, "binary");
		Time_Val inPlace = a;
		if (c.op == '+')
			inPlace += d;
		else
			inPlace -= d;
		expectValue(inPlace, c.expected, "in place");
	}
}

// 1 s plus -3 s stays at -2 s, whereas the subtraction of 5 s from 3 s above stops at zero.
TEST(TimeVal, PlusEqualsDoesNotClamp) {
	Time_Val t(1, 0);
	t += Delay_Interval(-3, 0);
	expectValue(t, {-2, 0}, "+= with a negative step");
}

// The product is normalised with a sign common to both fields: -2 times 1.6 s is -3.2 s, given as
// -3 s and -200000 us and not as -4 s and 800000 us.
TEST(TimeVal, Multiplication) {
	struct Case {
		short n;
		Pair d, expected;
	} cases[] = {
		{3, {0, 500000}, {1, 500000}},
		{2, {1, 600000}, {3, 200000}},
		{0, {4, 5}, {0, 0}},
		{-2, {1, 600000}, {-3, -200000}},
	};
	for (const Case& c : cases)
		expectValue(c.n * Delay_Interval(c.d.s, c.d.us), c.expected, "n * d");
}

// Seconds decide first and microseconds break a tie, so {2, 999999} is below {3, 0}.
TEST(TimeVal, Comparisons) {
	struct Case {
		Pair a, b;
		bool ge, le, lt, gt, eq;
	} cases[] = {
		{{3, 5}, {3, 5}, true, true, false, false, true},
		{{2, 999999}, {3, 0}, false, true, true, false, false},
		{{3, 6}, {3, 5}, true, false, false, true, false},
		{{-1, 0}, {0, 0}, false, true, true, false, false},  // signed
	};
	for (const Case& c : cases) {
		Time_Val a(c.a.s, c.a.us), b(c.b.s, c.b.us);
		EXPECT_EQ(a >= b, c.ge);
		EXPECT_EQ(a <= b, c.le);
		EXPECT_EQ(a < b, c.lt);
		EXPECT_EQ(a > b, c.gt);
		EXPECT_EQ(a == b, c.eq);
		EXPECT_EQ(a != b, !c.eq);
	}
}

TEST(TimeVal, ConstructionAndAccess) {
	Time_Val raw(2, 3000000);  // kept as given
	expectValue(raw, {2, 3000000}, "raw");
	timeval tv{12, 34};
	expectValue(Time_Val(tv), {12, 34}, "timeval");
	// secs() and usecs() give references into the value, so these lines change raw itself: the
	// seconds go from 2 to 9 to 10, and the microseconds from 3000000 to 3000001 without a carry.
	raw.secs() = 9;
	raw.usecs() += 1;
	raw.seconds(raw.seconds() + 1);
	expectValue(raw, {10, 3000001}, "references");

	timeval before, after;
	gettimeofday(&before, nullptr);
	// A default-made value holds the current time, so it must lie between the two clock readings
	// around it.
	Time_Val now;
	gettimeofday(&after, nullptr);
	EXPECT_TRUE(now >= Time_Val(before));
	EXPECT_TRUE(now <= Time_Val(after));

	expectValue(ostravine::k_zero_interval, {0, 0}, "zero");
	expectValue(ostravine::k_one_second, {1, 0}, "one second");
	expectValue(ostravine::k_max_interval, {2147483647, 999999}, "max");
}

}  // namespace
