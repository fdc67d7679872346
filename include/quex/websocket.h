/*
 * Websocket client of the host (RFC 6455, ws:// URLs): a module opens a
 * connection, puts it into non-blocking mode, writes text messages and reads
 * whole text messages as they arrive.
 *
 * Ownership: quex_websocket_client_create hands the caller one reference on
 * the connection, dropped with quex_websocket_unref. A text read with
 * quex_websocket_read_string is the caller's, freed with __quex_free.
 *
 * Threads: one connection is used by one thread at a time. (__quex_fd_set_flags, which the
 * loops use on its descriptor, is in threads.h.)
 */
#ifndef QUEX_WEBSOCKET_H
#define QUEX_WEBSOCKET_H

#ifdef __cplusplus
extern "C" {
#endif

struct quex_websocket;
struct quex_tls_config;

enum quex_websocket_result {
    QUEX_WS_OK = 0,
    QUEX_WS_ALLOCATE_ERROR,
    QUEX_WS_URI_PARSE_ERROR,
    QUEX_WS_URI_RESOLVE_ERROR,
    QUEX_WS_CONNECT_ERROR,
    QUEX_WS_BAD_STATUS,
    QUEX_WS_HANDSHAKE_ERROR,
    QUEX_WS_TIMEOUT,
};

/* Connects to `url`; null on failure with the reason in *result. Protocols
 * and TLS settings may be null. */
struct quex_websocket *quex_websocket_client_create(const char *url, const char *protocols,
                                                    struct quex_tls_config *tls,
                                                    enum quex_websocket_result *result);
/* 0 on success. */
int quex_websocket_set_nonblock(struct quex_websocket *ws);
/* The connection's descriptor, borrowed. */
int quex_websocket_fd(struct quex_websocket *ws);
/* Sends one text message; 0 on success. */
int quex_websocket_write_string(struct quex_websocket *ws, const char *text);
/* Above 0: a whole message can be read; 0: time-out; below 0: error (errno
 * set; a closed connection is never EAGAIN or EINTR). */
int quex_websocket_wait_for_input(struct quex_websocket *ws, int timeout_ms);
/* Above 0: one message in *text (caller frees); 0: nothing complete yet;
 * below 0: failure. */
int quex_websocket_read_string(struct quex_websocket *ws, char **text);
/* Drops the caller's reference; the last one closes the connection. */
void quex_websocket_unref(struct quex_websocket *ws);


#ifdef __cplusplus
}
#endif

#endif
