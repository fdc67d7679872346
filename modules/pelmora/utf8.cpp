/*
 * Camera text as UTF-8. A camera sends whatever bytes it likes in port names,
 * topics and replies, while the host's JSON holds only well-formed UTF-8 and
 * a log line should be readable as text. These helpers judge camera bytes the
 * way the Unicode standard does: overlong forms, surrogates and code points
 * above U+10FFFF are ill-formed, and an ill-formed stretch is taken one
 * "maximal subpart" at a time (the longest start of a sequence that could
 * still have become a character, or a single byte that starts none), so that
 * each such subpart gives exactly one U+FFFD or one run of \xNN escapes.
 *
 * Plain functions on the caller's texts; any thread may call them.
 */
#include "pelmora_internal.h"

#include <cstdio>
#include <cstring>

size_t pel_utf8_unit(const char *text, size_t n, bool *valid)
{
    *valid = false;
    if (n == 0) {
        return 0;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    unsigned char lead = p[0];
    if (lead < 0x80) {
        *valid = true;
        return 1;
    }
    /* The bytes that may follow the lead: always 80..BF, but narrower for the
     * second byte after E0 (no overlongs), ED (no surrogates), F0 (no
     * overlongs) and F4 (nothing above U+10FFFF). */
    size_t follow;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        follow = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        follow = 2;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        follow = 3;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 1; /* C0, C1, F5..FF and a stray continuation byte start nothing */
    }
    for (size_t i = 1; i <= follow; ++i) {
        if (i >= n || p[i] < low || p[i] > high) {
            return i; /* the maximal subpart ends before the byte that does not fit */
        }
        low = 0x80;
        high = 0xbf;
    }
    *valid = true;
    return follow + 1;
}

std::string pel_utf8_clean(const char *text, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t at = 0; at < n;) {
        bool valid = false;
        size_t len = pel_utf8_unit(text + at, n - at, &valid);
        if (valid) {
            out.append(text + at, len);
        } else {
            out += "\xef\xbf\xbd";
        }
        at += len;
    }
    return out;
}

std::string pel_utf8_clean(const char *text)
{
    return text ? pel_utf8_clean(text, strlen(text)) : std::string();
}

size_t pel_utf8_cut(const char *text, size_t n, size_t max)
{
    size_t at = 0;
    while (at < n) {
        bool valid = false;
        size_t len = pel_utf8_unit(text + at, n - at, &valid);
        if (at + len > max) {
            break;
        }
        at += len;
    }
    return at;
}

std::string pel_log_text(const char *text)
{
    static const size_t k_max = 512;
    std::string out;
    if (!text) {
        return out;
    }
    /* Three bytes past the limit: a character that begins inside it is seen whole, and left out. */
    size_t n = strnlen(text, k_max + 3);
    for (size_t at = 0; at < n;) {
        bool valid = false;
        size_t len = pel_utf8_unit(text + at, n - at, &valid);
        if (at + len > k_max) {
            break;
        }
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (valid && !(len == 1 && (c < 0x20 || c == 0x7f))) {
            out.append(text + at, len);
        } else {
            for (size_t i = 0; i < len; ++i) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[at + i]));
                out += esc;
            }
        }
        at += len;
    }
    return out;
}
