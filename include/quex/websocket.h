/*
 * Websocket client of the host (RFC 6455, ws:// URLs): a module opens a connection, puts it
 * into non-blocking mode, writes text messages and reads whole text messages as they arrive.
 *
 * The client masks every frame it sends, reassembles fragmented messages, answers ping with
 * pong and a close frame with a close frame, and fails the connection (close 1002) on a server
 * frame that is masked, uses reserved bits or an unknown opcode, or breaks the fragmentation
 * rules. A message longer than 1 MiB fails it with close 1009. Binary messages are read and
 * dropped: only text messages are handed out. TCP keepalive is on for every connection.
 *
 * When a read reports the connection closed, the host logs why, once, with the server's host and
 * port: the server's close frame ("camera closed the connection: code N, reason '...'"), the fault
 * found in a frame ("reserved bits set", "unknown opcode N", ...), or the socket's error.
 *
 * Ownership: quex_websocket_client_create hands the caller one reference on the connection (a
 * host reference-counted object, objects.h), dropped with quex_websocket_unref; the last
 * reference sends a close frame when none was exchanged and closes the socket. A text read with
 * quex_websocket_read_string is the caller's, freed with __quex_free. The cause that
 * quex_websocket_read_string_cause points at is the connection's, borrowed: it stays as it is
 * for as long as the caller holds its reference.
 *
 * Threads: one connection is used by one thread at a time; references may be dropped from any
 * thread. (__quex_fd_set_flags, which the loops use on its descriptor, is in threads.h.)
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
	QUEX_WS_URI_PARSE_ERROR,    /* not a ws:// URL with a host */
	QUEX_WS_URI_RESOLVE_ERROR,  /* the host name has no address */
	QUEX_WS_CONNECT_ERROR,      /* refused, unreachable, or the connect time-out passed */
	QUEX_WS_BAD_STATUS,         /* the server answered the upgrade with another status than 101 */
	QUEX_WS_HANDSHAKE_ERROR,    /* a 101 answer that is not a valid websocket acceptance */
	QUEX_WS_TIMEOUT,            /* no complete answer to the upgrade within the time-out */
	QUEX_WS_NOT_SUPPORTED,      /* wss:// or TLS settings: this client speaks plain ws:// only */
};

/* Connects to `url` ("ws://host[:port][/path][?query]") and performs the opening handshake,
 * blocking for at most the connect time-out plus the handshake time-out. `protocols` (a
 * comma-separated list offered as Sec-WebSocket-Protocol) may be null; `tls` must be null.
 * Returns a new connection with one reference for the caller, or null with the reason in
 * *result (result may be null). The URL is never logged. */
struct quex_websocket *quex_websocket_client_create(const char *url, const char *protocols,
                                                    struct quex_tls_config *tls,
                                                    enum quex_websocket_result *result);
/* From now on reads never block: quex_websocket_read_string answers 0 when no whole message is
 * there. 0 on success. */
int quex_websocket_set_nonblock(struct quex_websocket *ws);
/* The connection's descriptor, borrowed (owned by the connection). */
int quex_websocket_fd(struct quex_websocket *ws);
/* Sends one text message (a single masked frame); waits at most the write time-out for room in
 * the socket. 0 on success, -1 on failure (the connection is then closed). */
int quex_websocket_write_string(struct quex_websocket *ws, const char *text);
/* Waits up to `timeout_ms` (negative: without limit) for input: above 0 when a complete frame is
 * held (already buffered or just arrived) or the end of the connection was seen and a read will
 * report it; a partial frame is not input. 0 on time-out. Below 0 on error with errno set: EINTR
 * when a signal interrupted the wait, and, once a read has reported the connection closed, a
 * value that is neither EAGAIN nor EINTR (ENOTCONN, or the socket's error). */
int quex_websocket_wait_for_input(struct quex_websocket *ws, int timeout_ms);
/* Reads the next text message. Above 0: one message in *text (host block, the caller frees it
 * with __quex_free); 0: nothing complete yet (non-blocking mode); below 0: the connection is
 * closed (close frame, end of stream, protocol violation or socket error) and *text is null.
 * Pings met on the way are answered. */
int quex_websocket_read_string(struct quex_websocket *ws, char **text);
/* quex_websocket_read_string that also tells why it failed: below 0, *cause (cause may be null)
 * is the cause in words, borrowed from the connection (see Ownership), the same text the host
 * logged when the read reported the connection closed; otherwise *cause is null. */
int quex_websocket_read_string_cause(struct quex_websocket *ws, char **text, const char **cause);
/* Drops the caller's reference; null accepted. */
void quex_websocket_unref(struct quex_websocket *ws);

/* Stand-in controls. */
/* Time-outs in milliseconds for connecting, for the opening handshake and for each write; a
 * value of 0 or below restores the default (5000 each). Applies to connections made afterwards. */
void quex_websocket_set_timeouts(int connect_ms, int handshake_ms, int write_ms);

#ifdef __cplusplus
}
#endif

#endif
