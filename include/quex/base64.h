/*
 * Base64 of the host (RFC 4648 alphabet, "=" padding). Thread-safe.
 */
#ifndef QUEX_BASE64_H
#define QUEX_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes `src` into `dst`, writing at most `max` bytes (never past them). Returns the number of
 * bytes written, or -1 when `src` holds a character outside the alphabet (white space is skipped). */
int quex_base64decode(unsigned char *dst, const char *src, int max);
/* Encodes `srclen` bytes into `dst` of `max` bytes (terminator included); returns the length,
 * or -1 when it does not fit. */
int quex_base64encode(char *dst, const unsigned char *src, int srclen, int max);

#ifdef __cplusplus
}
#endif
#endif
