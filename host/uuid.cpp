// Time-based UUIDs (version 1) made in the process, and their text form.
//
// libuuid's uuid_generate_time asks the uuidd daemon over a local socket for every UUID; a
// host raises audit entries far faster than that round trip allows. The generator here keeps
// what the daemon guarantees: one process-wide node and clock sequence, both random at first
// (the node with its multicast bit set, as a node that is not a network address must have),
// and no two UUIDs equal. A time stamp that would repeat or go back a little (the same clock
// tick, or threads that read the clock in one order and get here in the other) becomes one
// tick after the last; when the clock has really stepped back, the clock sequence changes and
// the UUID keeps the clock's time, so that times read from UUIDs follow the clock.
// Any thread may call it: the last time stamp and the clock sequence change under one lock.
#include "quex/uuid.h"

#include "quex/clock.h"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <ctime>
#include <random>
#include <uuid/uuid.h>

namespace {

// 100-nanosecond intervals between the UUID epoch (1582-10-15) and the Unix epoch.
constexpr uint64_t kUuidEpochOffset = 0x01B21DD213814000ULL;

struct Identity {
	uint16_t clock_sequence;  // 14 bits
	uint8_t node[6];
	Identity() {
		std::random_device source;
		const uint32_t a = source(), b = source();
		clock_sequence = static_cast<uint16_t>(a & 0x3fff);
		node[0] = static_cast<uint8_t>((a >> 16) | 0x01);  // multicast bit: not a hardware address
		node[1] = static_cast<uint8_t>(a >> 24);
		for (int i = 0; i < 4; ++i)
			node[2 + i] = static_cast<uint8_t>(b >> (8 * i));
	}
};

const Identity &identity() {
	static const Identity made;
	return made;
}

// A clock more than this far behind the last stamp handed out (in 100 ns ticks: one second)
// has stepped back.
constexpr uint64_t kStepBack = 10000000ULL;

struct Sequence {
	std::mutex lock;
	uint64_t last_stamp = 0;
	uint16_t clock_sequence = identity().clock_sequence;
};

Sequence &sequence() {
	static Sequence made;
	return made;
}

// The time stamp and clock sequence of a new UUID whose clock reads `wanted`.
uint64_t unique_stamp(uint64_t wanted, uint16_t *clock_sequence) {
	Sequence &s = sequence();
	std::lock_guard<std::mutex> guard(s.lock);
	if (wanted > s.last_stamp) {
		s.last_stamp = wanted;
	} else if (s.last_stamp - wanted <= kStepBack) {
		++s.last_stamp;
	} else {
		s.clock_sequence = static_cast<uint16_t>((s.clock_sequence + 1) & 0x3fff);
		s.last_stamp = wanted;
	}
	*clock_sequence = s.clock_sequence;
	return s.last_stamp;
}

uint64_t stamp_of(const struct timeval &when, uint64_t below_microsecond) {
	return static_cast<uint64_t>(when.tv_sec) * 10000000ULL + static_cast<uint64_t>(when.tv_usec) * 10ULL +
	       below_microsecond + kUuidEpochOffset;
}

void encode(unsigned char uu[16], uint64_t stamp, uint16_t clock_sequence) {
	const uint32_t low = static_cast<uint32_t>(stamp);
	const uint16_t mid = static_cast<uint16_t>(stamp >> 32);
	const uint16_t high = static_cast<uint16_t>(((stamp >> 48) & 0x0fff) | 0x1000);
	uu[0] = static_cast<unsigned char>(low >> 24);
	uu[1] = static_cast<unsigned char>(low >> 16);
	uu[2] = static_cast<unsigned char>(low >> 8);
	uu[3] = static_cast<unsigned char>(low);
	uu[4] = static_cast<unsigned char>(mid >> 8);
	uu[5] = static_cast<unsigned char>(mid);
	uu[6] = static_cast<unsigned char>(high >> 8);
	uu[7] = static_cast<unsigned char>(high);
	uu[8] = static_cast<unsigned char>(0x80 | ((clock_sequence >> 8) & 0x3f));
	uu[9] = static_cast<unsigned char>(clock_sequence);
	for (int i = 0; i < 6; ++i)
		uu[10 + i] = identity().node[i];
}

// While the host clock is fixed, the UUID encodes that time instead of the system's, so that
// what a module reads from quex_tvnow and from a new UUID agree. A counter in the clock
// sequence keeps UUIDs made at the same fixed time apart.
void encode_fixed_time(unsigned char uu[16], const struct timeval &when) {
	static std::atomic<unsigned> sequence{0};
	encode(uu, stamp_of(when, 0), static_cast<uint16_t>(sequence.fetch_add(1)));
}

}  // namespace

extern "C" {

struct quex_uuid *quex_uuid_generate_time(struct quex_uuid *uuid, struct timeval *when) {
	if (!uuid)
		return nullptr;
	if (quex_clock_is_fixed()) {
		encode_fixed_time(uuid->uu, quex_tvnow());
	} else {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		const struct timeval micro{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
		uint16_t clock_sequence = 0;
		const uint64_t stamp =
		    unique_stamp(stamp_of(micro, static_cast<uint64_t>(now.tv_nsec % 1000) / 100), &clock_sequence);
		encode(uuid->uu, stamp, clock_sequence);
	}
	if (when)
		uuid_time(uuid->uu, when);
	return uuid;
}

char *quex_uuid_to_str(const struct quex_uuid *uuid, char *buf, size_t size) {
	if (!uuid || !buf || size < QUEX_UUID_STR_LEN)
		return nullptr;
	uuid_unparse_lower(uuid->uu, buf);
	return buf;
}

}  // extern "C"
