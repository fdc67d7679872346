// Host clock: the system's wall clock, or a fixed time that tests set and move.
#include "quex/clock.h"

#include <mutex>

namespace {
// Serves either the system time or a pinned one, chosen by a flag that shares a mutex with the
// pinned time; advancing has an effect only while pinned.
std::mutex clock_mutex;
bool fixed = false;
struct timeval fixed_time {};
}  // namespace

extern "C" {

struct timeval quex_tvnow(void) {
	{
		std::lock_guard<std::mutex> lock(clock_mutex);
		if (fixed)
			return fixed_time;
	}
	struct timeval now;
	gettimeofday(&now, nullptr);
	return now;
}

void quex_clock_set(const struct timeval *when) {
	std::lock_guard<std::mutex> lock(clock_mutex);
	fixed = when != nullptr;
	if (when)
		fixed_time = *when;
}

void quex_clock_advance(long long usec) {
	std::lock_guard<std::mutex> lock(clock_mutex);
	if (!fixed)
		return;
	// One total in microseconds handles the carry: 1 s 900000 plus 200000 gives 2100000, so 2 s
	// 100000. Clamping at zero keeps both fields non-negative.
	long long total = static_cast<long long>(fixed_time.tv_sec) * 1000000 + fixed_time.tv_usec + usec;
	if (total < 0)
		total = 0;
	fixed_time.tv_sec = static_cast<time_t>(total / 1000000);
	fixed_time.tv_usec = static_cast<suseconds_t>(total % 1000000);
}

int quex_clock_is_fixed(void) {
	std::lock_guard<std::mutex> lock(clock_mutex);
	return fixed ? 1 : 0;
}

}  // extern "C"
