/*
 * REST client of the host: requests to the server's REST API, by API name.
 *
 * Every API name ("api-vae", "api-watchlist") has a base URL: the one set with
 * quex_api_set_base_url (quex-host --api NAME=URL), else the environment variable
 * QUEX_API_<NAME> (the name upper-cased, '-' and other non-alphanumerics as '_', e.g.
 * QUEX_API_API_WATCHLIST). A request goes to the base URL followed by the request path.
 *
 * A client stands for one host service on one channel. quex_rpc_client_create hands the caller
 * the only handle, which it gives back with quex_rpc_client_destroy. Calls without a client use
 * the host's default client, which is always there.
 *
 * Threads: quex_api_call may run on any thread, also concurrently on one client: every call
 * makes its own connection. A client must not be destroyed while a call on it runs. The base
 * URL and limit setters are thread-safe and act on calls that start after them.
 */
#ifndef QUEX_REST_H
#define QUEX_REST_H

#include <stddef.h>

#include "quex/json.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quex_channel quex_channel;
typedef struct quex_rpc_client quex_rpc_client;

/* A client for `service` on `channel` (borrowed, may be null); null when service is null or
 * empty, or memory runs out. */
quex_rpc_client *quex_rpc_client_create(const char *service, quex_channel *channel);
/* Destroys *client (null accepted) and sets *client to null. */
void quex_rpc_client_destroy(quex_rpc_client **client);

/*
 * One request: GET base URL + path when body is null or empty, otherwise POST with body as an
 * "application/json" request body. Redirects are not followed; only http and https are used.
 *
 * client:      null for the default client.
 * text_reply:  null, or where the reply body goes as a NUL-terminated host text; the caller
 *              frees it with __quex_free.
 * json_reply:  null, or where the reply body goes as JSON (a new reference the caller releases
 *              with quex_json_unref); a body that is not one JSON text fails the call.
 * status_code: null, or where the HTTP status goes (0 when no whole reply arrived); also set
 *              when the status fails the call.
 * cancel:      null, or a flag that another thread sets to non-zero to end the call; it is read
 *              before the request and at least every 100 ms while it runs.
 *
 * Returns non-zero when a whole HTTP reply with a status from 200 to 299 arrived and its body
 * could be read in every form asked; then the asked replies are set. A reply with a status of
 * 400 or above whose body is one JSON text, to a call that asks for JSON and no text, is the
 * API's own answer: it is handed out the same way (non-zero, the status in status_code, a
 * notice naming the API, the path and the status), and the caller's check of its content
 * judges it. Returns 0 on transport failure (no base URL, connection, time-out, truncated
 * reply, reply larger than the cap), on cancel, on any other status (a 3xx redirect included,
 * with or without a target: redirects are not followed; an error status to a text request; an
 * error status whose body is not JSON), with a warning that names the API, the path and the
 * status, or when the body cannot be read as asked; then *text_reply and *json_reply are null
 * and nothing is handed over.
 */
int quex_api_call(quex_rpc_client *client, const char *api_name, const char *path,
                  const char *body, char **text_reply, quex_json **json_reply, int *status_code,
                  const volatile int *cancel);

/* Stand-in controls. */
/* Sets the base URL of an API name (copied); url null removes it, so the environment holds. */
void quex_api_set_base_url(const char *api_name, const char *url);
/* Limits of later calls: connection set-up and whole-call time-outs in milliseconds and the
 * largest reply body in bytes; 0 restores a default (10 s, 60 s, 64 MiB). */
void quex_api_set_limits(long connect_timeout_ms, long transfer_timeout_ms, size_t max_reply_bytes);

#ifdef __cplusplus
}
#endif
#endif
