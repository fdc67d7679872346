// Time-based UUIDs (libuuid) and their text form.
#include "quex/uuid.h"

#include "quex/clock.h"

#include <atomic>
#include <uuid/uuid.h>

namespace {

// While the host clock is fixed, the UUID encodes that time instead of the system's, so that
// what a module reads from quex_tvnow and from a new UUID agree. A counter in the clock
// sequence keeps UUIDs made at the same fixed time apart.
void encode_fixed_time(unsigned char uu[16], const struct timeval &when) {
	static std::atomic<unsigned> sequence{0};
	// 100-nanosecond intervals since 1582-10-15, the UUID epoch.
	unsigned long long t = static_cast<unsigned long long>(when.tv_sec) * 10000000ULL +
	                       static_cast<unsigned long long>(when.tv_usec) * 10ULL + 0x01B21DD213814000ULL;
	unsigned long long low = t & 0xffffffffULL;
	unsigned long long mid = (t >> 32) & 0xffffULL;
	unsigned long long hi = ((t >> 48) & 0x0fffULL) | 0x1000ULL;
	uu[0] = static_cast<unsigned char>(low >> 24);
	uu[1] = static_cast<unsigned char>(low >> 16);
	uu[2] = static_cast<unsigned char>(low >> 8);
	uu[3] = static_cast<unsigned char>(low);
	uu[4] = static_cast<unsigned char>(mid >> 8);
	uu[5] = static_cast<unsigned char>(mid);
	uu[6] = static_cast<unsigned char>(hi >> 8);
	uu[7] = static_cast<unsigned char>(hi);
	unsigned seq = sequence.fetch_add(1) & 0x3fff;
	uu[8] = static_cast<unsigned char>(0x80 | (seq >> 8));
	uu[9] = static_cast<unsigned char>(seq);
}

}  // namespace

extern "C" {

struct quex_uuid *quex_uuid_generate_time(struct quex_uuid *uuid, struct timeval *when) {
	if (!uuid)
		return nullptr;
	uuid_generate_time(uuid->uu);
	if (quex_clock_is_fixed())
		encode_fixed_time(uuid->uu, quex_tvnow());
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
