/*
 * URI parsing of the host. A parsed URI is a reference-counted object (objects.h) owned by the
 * caller; its texts are borrowed from it. Thread-safe.
 */
#ifndef QUEX_URI_H
#define QUEX_URI_H

#ifdef __cplusplus
extern "C" {
#endif

struct quex_uri;

/* Parses an "http://" or "https://" URI (a bare "host[:port]/path" is read as http). Returns a
 * new object or null when it is not a URI with a host. The port is "80" ("443" for https) when
 * none is given. */
struct quex_uri *quex_uri_parse_http(const char *uri);
const char *quex_uri_scheme(const struct quex_uri *uri);
/* User information ("user:password") or null. */
const char *quex_uri_user_info(const struct quex_uri *uri);
const char *quex_uri_host(const struct quex_uri *uri);
const char *quex_uri_port(const struct quex_uri *uri);
/* Path with its leading "/" ("" when none), query without "?" or null. */
const char *quex_uri_path(const struct quex_uri *uri);
const char *quex_uri_query(const struct quex_uri *uri);

#ifdef __cplusplus
}
#endif
#endif
