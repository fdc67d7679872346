/*
 * UUIDs of the host. Thread-safe.
 */
#ifndef QUEX_UUID_H
#define QUEX_UUID_H

#include <stddef.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct quex_uuid {
	unsigned char uu[16];
};

/* Length of a UUID text with its terminator. */
#define QUEX_UUID_STR_LEN 37

/* Fills `uuid` with a new time-based UUID and, when `when` is set, the time it encodes.
 * Returns `uuid`, or null. */
struct quex_uuid *quex_uuid_generate_time(struct quex_uuid *uuid, struct timeval *when);
/* Text form (lower case, 36 characters) into `buf` of `size` bytes (at least 37); returns buf. */
char *quex_uuid_to_str(const struct quex_uuid *uuid, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
#endif
