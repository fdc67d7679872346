// Growable host texts and text helpers.
#include "quex/strings.h"
#include "quex/memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>

extern "C" {

// Builds growable texts held in one block, header and characters together, and trims, splits and
// compares plain C strings. Formatted appends run through quex_str_append_va and raw copies
// through __quex_str_helper2; both ask reserve for room, which enlarges the block through
// quex_str_make_space. Growth can move the block, so writers take a quex_str ** and earlier
// pointers to the text may go stale. A maximum of 0 lets the text grow freely, a positive one caps
// growth in bytes including the terminator, and a negative one forbids growth; text that does not
// fit is cut.
quex_str *quex_str_create(size_t init_len) {
	if (init_len < 1)
		init_len = 1;
	auto *buf = static_cast<quex_str *>(__quex_calloc(1, sizeof(quex_str) + init_len, __FILE__, __LINE__, __func__));
	if (!buf)
		return nullptr;
	buf->__allocated_len = init_len;
	buf->__used = 0;
	buf->__kind = QUEX_STR_MALLOC;
	return buf;
}

// A block with no capacity yields a string literal, so the result must not be written through in
// that case.
char *quex_str_buffer(const quex_str *buf) {
	return buf->__allocated_len ? const_cast<char *>(buf->str) : const_cast<char *>("");
}
size_t quex_str_strlen(const quex_str *buf) { return buf->__used; }
size_t quex_str_size(const quex_str *buf) { return buf->__allocated_len; }

void quex_str_reset(quex_str *buf) {
	if (!buf)
		return;
	buf->__used = 0;
	if (buf->__allocated_len)
		buf->str[0] = '\0';
}

int quex_str_make_space(quex_str **buf, size_t new_len) {
	// Blocks of another kind are refused even when new_len would already fit.
	if ((*buf)->__kind != QUEX_STR_MALLOC)
		return -1;
	if (new_len <= (*buf)->__allocated_len)
		return 0;
	auto *grown = static_cast<quex_str *>(__quex_realloc(*buf, sizeof(quex_str) + new_len, __FILE__, __LINE__, __func__));
	if (!grown)
		return -1;
	grown->__allocated_len = new_len;
	*buf = grown;
	return 0;
}

// Room for `needed` bytes of text plus the terminator, honouring the max_len rule.
static bool reserve(quex_str **buf, ssize_t maxlen, size_t needed) {
	size_t want = needed + 1;
	if (want <= (*buf)->__allocated_len)
		return true;
	if (maxlen < 0)
		return false;
	// Clipping still grows the block up to the cap, so the caller can cut the text there. With 16
	// bytes allocated, maxlen 20 and 30 needed, the block becomes 20 bytes and the result is
	// false.
	if (maxlen > 0 && want > static_cast<size_t>(maxlen))
		want = static_cast<size_t>(maxlen);
	if (want <= (*buf)->__allocated_len)
		return false;
	// Doubling keeps repeated short appends from reallocating each time: 16 bytes with 21 wanted
	// become 32, unless that would pass maxlen.
	size_t grown = (*buf)->__allocated_len * 2;
	if (grown < want || (maxlen > 0 && grown > static_cast<size_t>(maxlen)))
		grown = want;
	return quex_str_make_space(buf, grown) == 0 && needed + 1 <= (*buf)->__allocated_len;
}

char *__quex_str_helper2(quex_str **buf, ssize_t maxlen, const char *src, size_t maxsrc,
                         int append, int escapecommas) {
	if (!buf || !*buf)
		return nullptr;
	size_t start = append ? (*buf)->__used : 0;
	size_t n = src ? strnlen(src, maxsrc) : 0;
	size_t extra = 0;
	// Each comma or backslash takes a second byte, so the exact size is known before the block may
	// move.
	if (escapecommas)
		for (size_t i = 0; i < n; ++i)
			extra += (src[i] == ',' || src[i] == '\\') ? 1 : 0;
	size_t room = start + n + extra;
	if (!reserve(buf, maxlen, room)) {
		// Fill what fits, never more than the source holds; an escaped character goes in
		// whole or not at all. The text stays terminated.
		room = (*buf)->__allocated_len ? (*buf)->__allocated_len - 1 : 0;
		if (start > room)
			start = room;
	}
	char *dst = (*buf)->str + start;
	const char *end = (*buf)->str + room;
	for (size_t i = 0; i < n; ++i) {
		bool escaped = escapecommas && (src[i] == ',' || src[i] == '\\');
		// With room for 3 characters, "ab,c" stops at "ab", because the escaped comma would need
		// two places.
		if (dst + (escaped ? 2 : 1) > end)
			break;
		if (escaped)
			*dst++ = '\\';
		*dst++ = src[i];
	}
	*dst = '\0';
	(*buf)->__used = static_cast<size_t>(dst - (*buf)->str);
	return (*buf)->str;
}

int quex_str_append_va(quex_str **buf, ssize_t max_len, const char *fmt, va_list ap) {
	if (!buf || !*buf || !fmt)
		return -1;
	va_list copy;
	// The measuring pass consumes its argument list, and ap is still needed for the real write.
	va_copy(copy, ap);
	int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n < 0)
		return -1;
	size_t start = (*buf)->__used;
	if (!reserve(buf, max_len, start + static_cast<size_t>(n))) {
		if (!(*buf)->__allocated_len)
			return -1;
		vsnprintf((*buf)->str + start, (*buf)->__allocated_len - start, fmt, ap);
		(*buf)->__used = (*buf)->__allocated_len - 1;
		// Both success paths return the length of the whole text, not the number of bytes added.
		return static_cast<int>((*buf)->__used);
	}
	vsnprintf((*buf)->str + start, static_cast<size_t>(n) + 1, fmt, ap);
	(*buf)->__used = start + static_cast<size_t>(n);
	return static_cast<int>((*buf)->__used);
}

int quex_str_append(quex_str **buf, ssize_t max_len, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	int r = quex_str_append_va(buf, max_len, fmt, ap);
	va_end(ap);
	return r;
}

int quex_str_set(quex_str **buf, ssize_t max_len, const char *fmt, ...) {
	if (!buf || !*buf)
		return -1;
	// The old text is gone before formatting starts, so no argument may point into it, and a null
	// fmt leaves the text empty.
	quex_str_reset(*buf);
	va_list ap;
	va_start(ap, fmt);
	int r = quex_str_append_va(buf, max_len, fmt, ap);
	va_end(ap);
	return r;
}

char *quex_str_append_substr(quex_str **buf, ssize_t maxlen, const char *src, size_t maxsrc) {
	return __quex_str_helper2(buf, maxlen, src, maxsrc, 1, 0);
}

// Trims in place and may return a pointer past the start of s, so an allocated string must be
// freed through its original pointer.
char *quex_strip(char *s) {
	if (!s)
		return nullptr;
	while (*s && isspace(static_cast<unsigned char>(*s)))
		++s;
	size_t n = strlen(s);
	while (n && isspace(static_cast<unsigned char>(s[n - 1])))
		s[--n] = '\0';
	return s;
}

// Empty pieces are kept: "a,,b" split at ',' gives "a", "" and "b", then null once *iofs has
// become null.
char *quex_strsep(char **iofs, const char sep, uint32_t flags) {
	if (!iofs || !*iofs)
		return nullptr;
	char *piece = *iofs;
	char *end = strchr(piece, sep);
	if (end) {
		*end = '\0';
		*iofs = end + 1;
	} else {
		*iofs = nullptr;
	}
	if (flags & (QUEX_STRSEP_STRIP | QUEX_STRSEP_TRIM))
		piece = quex_strip(piece);
	return piece;
}

int quex_strings_equal(const char *str1, const char *str2) {
	return str1 && str2 && strcmp(str1, str2) == 0;
}

}  // extern "C"
