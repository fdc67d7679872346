// Base64 (RFC 4648) decoding and encoding.
#include "quex/base64.h"

#include <cctype>

namespace {
// Converts between bytes and text six bits at a time: the decoder gets each character's value from
// sextet, the encoder indexes kAlphabet, and the two must keep the same order. Both return the
// count written, or -1 for refused input.
int sextet(unsigned char c) {
	if (c >= 'A' && c <= 'Z') return c - 'A';
	if (c >= 'a' && c <= 'z') return c - 'a' + 26;
	if (c >= '0' && c <= '9') return c - '0' + 52;
	if (c == '+') return 62;
	if (c == '/') return 63;
	return -1;
}
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

extern "C" {

int quex_base64decode(unsigned char *dst, const char *src, int max) {
	if (!dst || !src || max < 0)
		return -1;
	int written = 0;
	unsigned int acc = 0;
	int bits = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
		if (*p == '=')
			break;
		if (isspace(*p))
			continue;
		int v = sextet(*p);
		if (v < 0)
			return -1;
		// For "SGk=", S (18) and G (6) make 12 bits, 1158; dropping the 4 spare bits leaves 72,
		// 'H'. Older high bits simply fall off acc.
		acc = (acc << 6) | static_cast<unsigned>(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			if (written >= max)
				return written;
			dst[written++] = static_cast<unsigned char>((acc >> bits) & 0xff);
		}
	}
	return written;
}

int quex_base64encode(char *dst, const unsigned char *src, int srclen, int max) {
	if (!dst || (!src && srclen) || srclen < 0)
		return -1;
	// Each started group of three bytes takes four characters, plus one terminator: 2 bytes need
	// 5. Nothing is written before this check.
	long need = (srclen + 2) / 3 * 4 + 1;
	if (need > max)
		return -1;
	int o = 0;
	for (int i = 0; i < srclen; i += 3) {
		unsigned v = static_cast<unsigned>(src[i]) << 16;
		if (i + 1 < srclen) v |= static_cast<unsigned>(src[i + 1]) << 8;
		if (i + 2 < srclen) v |= src[i + 2];
		dst[o++] = kAlphabet[(v >> 18) & 63];
		dst[o++] = kAlphabet[(v >> 12) & 63];
		dst[o++] = i + 1 < srclen ? kAlphabet[(v >> 6) & 63] : '=';
		dst[o++] = i + 2 < srclen ? kAlphabet[v & 63] : '=';
	}
	dst[o] = '\0';
	return o;
}

}  // extern "C"
