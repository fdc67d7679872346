/*
 * Strings of the host: growable texts (quex_str) and text helpers.
 *
 * A quex_str is a 24-byte header (capacity, used length, storage kind) followed by its buffer.
 * Kind 1 (QUEX_STR_MALLOC) texts live in a host block and grow by reallocation, which may move
 * them: the calls that can grow take the address of the pointer. A quex_str is used by one thread
 * at a time; it is freed with __quex_free.
 */
#ifndef QUEX_STRINGS_H
#define QUEX_STRINGS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUEX_STR_MALLOC 1
#define QUEX_STR_STATIC 2

typedef struct quex_str {
	size_t __allocated_len;   /* capacity of str[] */
	size_t __used;            /* length of the text, terminator excluded */
	int __kind;               /* QUEX_STR_MALLOC or QUEX_STR_STATIC */
	char str[];
} quex_str;

/* New empty text of capacity `init_len` (host block, caller frees with __quex_free), or null. */
quex_str *quex_str_create(size_t init_len);
/* Borrowed pointer to the text. */
char *quex_str_buffer(const quex_str *buf);
size_t quex_str_strlen(const quex_str *buf);
size_t quex_str_size(const quex_str *buf);
void quex_str_reset(quex_str *buf);
/* Grows the capacity to at least `new_len`; 0 on success, -1 when it cannot. */
int quex_str_make_space(quex_str **buf, size_t new_len);

/* Core of the append and set helpers: copies at most `maxsrc` bytes of `src` (stopping at its
 * NUL) after the text (`append` 1) or in its place (0), growing it when `maxlen` is 0 (no limit)
 * or up to `maxlen` when it is above 0; -1 keeps the current capacity. Returns the new text. */
char *__quex_str_helper2(quex_str **buf, ssize_t maxlen, const char *src, size_t maxsrc,
                         int append, int escapecommas);
/* printf-style append / set with the same `max_len` rule. Return the resulting length, or -1. */
int quex_str_append(quex_str **buf, ssize_t max_len, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int quex_str_set(quex_str **buf, ssize_t max_len, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int quex_str_append_va(quex_str **buf, ssize_t max_len, const char *fmt, va_list ap);
char *quex_str_append_substr(quex_str **buf, ssize_t maxlen, const char *src, size_t maxsrc);

#define QUEX_STRSEP_STRIP 0x01    /* trim white space (CR included) around each piece */
#define QUEX_STRSEP_TRIM 0x02     /* same as STRIP */
/* Splits *iofs at the next `sep`, returning the piece (in place) and advancing *iofs past it;
 * null when *iofs is null. */
char *quex_strsep(char **iofs, const char sep, uint32_t flags);
/* 1 when both texts are set and equal; null never equals anything. */
int quex_strings_equal(const char *str1, const char *str2);
/* Removes leading and trailing white space in place; returns the start. */
char *quex_strip(char *s);

#ifdef __cplusplus
}
#endif
#endif
