// Time-based UUIDs when the system clock steps back. The test program puts its own
// clock_gettime in front of the C library's (the host library resolves it here), so that the
// realtime clock can be set back by an offset; everything else sees the real clock.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quex/uuid.h"

namespace {

std::atomic<long long> realtime_offset_s{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec *now) {
	using Real = int (*)(clockid_t, struct timespec *);
	static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
	const int rc = real(clock, now);
	if (rc == 0 && clock == CLOCK_REALTIME)
		now->tv_sec += static_cast<time_t>(realtime_offset_s.load());
	return rc;
}

namespace {

std::string text_of(const quex_uuid &u) {
	char text[QUEX_UUID_STR_LEN];
	return quex_uuid_to_str(&u, text, sizeof text) ? text : "";
}

struct StepCase {
	const char *title;
	long long step_s;  // how far the clock goes back
};

class ClockStepBack : public ::testing::TestWithParam<StepCase> {
protected:
	void TearDown() override { realtime_offset_s = 0; }
};

// The UUID keeps the time the clock says after the step, not the time before it, and stays
// unique: its clock sequence changes instead.
TEST_P(ClockStepBack, UuidsFollowTheClockAndStayUnique) {
	const StepCase &c = GetParam();
	std::set<std::string> made;
	quex_uuid u;
	struct timeval before{}, after{};
	for (int i = 0; i < 100; ++i) {
		ASSERT_NE(quex_uuid_generate_time(&u, &before), nullptr);
		made.insert(text_of(u));
	}
	realtime_offset_s = -c.step_s;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	for (int i = 0; i < 100; ++i) {
		ASSERT_NE(quex_uuid_generate_time(&u, &after), nullptr);
		made.insert(text_of(u));
	}
	EXPECT_EQ(made.size(), 200u) << "a UUID was made twice";
	EXPECT_LE(std::llabs(static_cast<long long>(after.tv_sec) - static_cast<long long>(now.tv_sec)), 1)
	    << "the UUID's time is " << after.tv_sec << ", the clock's " << now.tv_sec;
}

INSTANTIATE_TEST_SUITE_P(Uuid, ClockStepBack,
                         ::testing::Values(StepCase{"TenSeconds", 10}, StepCase{"AnHour", 3600}),
                         [](const auto &info) { return std::string(info.param.title); });

}  // namespace
