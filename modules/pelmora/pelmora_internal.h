/*
 * Private declarations shared by the files of the pelmora module (Axis camera
 * event sensor). Nothing here is exported from pelmora.so: the host reaches the
 * module only through its module record, the "Axis" device interface and the
 * CLI entry, and the only exported symbol is __internal_pelmora_self.
 *
 * Ownership: the per-device state `axis_sensor` is made by axis_sensor_init and
 * freed by axis_sensor_destroy; the host holds it in between and hands it back
 * to every device callback. Records in its containers are host objects whose
 * references are held by the containers.
 *
 * Threads: the module starts none. The host may call stop and the option
 * callback from another thread while run is in progress; the stop and trace
 * flags are therefore accessed atomically. Only the thread that runs the
 * device's event loop changes the last-event records.
 */
#ifndef PELMORA_INTERNAL_H
#define PELMORA_INTERNAL_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quex/audit.h"
#include "quex/clock.h"
#include "quex/cli.h"
#include "quex/config.h"
#include "quex/device.h"
#include "quex/json.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/module.h"
#include "quex/objects.h"
#include "quex/strings.h"
#include "quex/uuid.h"

/* ---- logging --------------------------------------------------------------- */

#define PEL_MODULE_NAME "pelmora"

/* True when a debug line of threshold `level` from this source file prints. */
int pel_debug_enabled(int level, const char *file);

#define pel_log(level, ...) quex_log((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define PEL_DEBUG(threshold, ...)                                                                  \
    do {                                                                                           \
        if (pel_debug_enabled((threshold), __FILE_NAME__)) {                                       \
            quex_log(QUEX_LOG_DEBUG, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__);              \
        }                                                                                          \
    } while (0)

/* ---- camera text as UTF-8 (utf8.cpp) -----------------------------------------
 * Ill-formed input is judged as the Unicode standard does: overlong forms,
 * surrogates and code points above U+10FFFF are ill-formed, and each "maximal
 * subpart" of an ill-formed sequence is one unit. Well-formed text always
 * comes out byte for byte as it went in. */

/* Length of the unit that begins text[0..n): a whole character (*valid set)
 * or a maximal subpart of an ill-formed sequence (*valid cleared); 0 only
 * when n is 0. */
size_t pel_utf8_unit(const char *text, size_t n, bool *valid);

/* The text with each maximal subpart of an ill-formed sequence replaced by
 * U+FFFD: what camera text must become before it goes into JSON. */
std::string pel_utf8_clean(const char *text, size_t n);
std::string pel_utf8_clean(const char *text);

/* Length of the longest prefix of text[0..n) that has at most `max` bytes and
 * ends between two units, never inside a character. */
size_t pel_utf8_cut(const char *text, size_t n, size_t max);

/* A text that came from a camera, made fit for a log line: cut to its first
 * 512 bytes at a whole character, control characters and each byte that is
 * not part of a well-formed character written as \xNN. */
std::string pel_log_text(const char *text);

/* ---- clock ----------------------------------------------------------------- */

/* The current time as the host tells it (tests move the host's clock). */
struct timeval pel_now(void);

/* ---- topic map ------------------------------------------------------------- */

struct axis_event_row {
    const char *description;
    const char *type;
    const char *topic;
    const char *source_filter; /* none for rows without a filter */
    int32_t port;              /* 1: the type carries a port number */
};

#define AXIS_EVENT_MAP_ROWS 32
#define AXIS_TYPE_BUFSIZE 64

extern "C" {
extern const struct axis_event_row axis_event_map[AXIS_EVENT_MAP_ROWS];
/* The six prefixes of port types, ended by a null entry. */
extern const char *const axis_port_prefixes[];
}

/* 1 when the type begins with one of axis_port_prefixes. */
int axis_is_port_type(const char *type);

/* Maps a topic with the source and index of the event (each may be null) to an
 * event type. Returns either a row's type (static) or `out`, a caller buffer
 * of AXIS_TYPE_BUFSIZE bytes; null when nothing matches. */
const char *vapix_topic_to_ctype(const char *topic, const char *source, const char *index, char *out);

/* ---- per-device state ------------------------------------------------------ */

struct axis_sensor {
    const char *id;            /* borrowed from the host, valid for the state's life */
    char *realm;               /* owned */
    const char *device_type;   /* borrowed from the attributes, or null */
    struct quex_category *attrs; /* borrowed */
    struct ao2_container *subscribed_events;
    struct ao2_container *last_events;
    struct ao2_container *port_names;
    int32_t stop;              /* atomic: set by axis_sensor_stop */
    int64_t value_i;           /* reported by get values; never changed */
    double value_d;
    int32_t record_on_events;
    int32_t trace;             /* atomic: set by the option callback */
    int32_t ack_required;
    int32_t use_websocket;
    struct timeval connect_time; /* start of the current event connection */
};

/* Device id as a number, for the "[%08llx] " form of log lines. */
unsigned long long axis_sensor_id_num(const struct axis_sensor *s);

int axis_sensor_stopped(const struct axis_sensor *s);
int axis_sensor_tracing(const struct axis_sensor *s);

/* Container records. */
struct axis_subscribed_event {
    char *type;
};
struct last_event {
    char *type;
    struct quex_json *event; /* one reference held */
};
struct port_name {
    char *key;
    char *name;
};

extern "C" {
void axis_subscribed_event_destructor(void *obj);
void last_event_destructor(void *obj);
void port_name_destructor(void *obj);
int axis_subscribed_event_hash(const void *obj, int flags);
int last_event_hash(const void *obj, int flags);
int port_name_hash(const void *obj, int flags);
int axis_subscribed_event_cmp(void *obj, void *arg, int flags);
int last_event_cmp(void *obj, void *arg, int flags);
int port_name_cmp(void *obj, void *arg, int flags);
}

/* The text hash of the containers (djb2 with exclusive-or). */
int pel_text_hash(const char *text);

/* 1 when events of `type` are subscribed: the type itself, or for a port type
 * ("IO.3") also its bare type ("IO"). */
int axis_subscribed(struct axis_sensor *s, const char *type);

/* Key look-ups; each returns a reference the caller drops, or null. */
struct axis_subscribed_event *axis_find_subscription(struct axis_sensor *s, const char *type);
struct last_event *axis_find_last_event(struct axis_sensor *s, const char *type);
struct port_name *axis_find_port_name(struct axis_sensor *s, const char *key);

/* ---- device callbacks ------------------------------------------------------ */

extern "C" {
struct quex_discovery_item *axis_sensor_probe(struct quex_category *attrs, char **error);
int axis_sensor_init(struct quex_category *attrs, const char *id, void **out);
int axis_sensor_run(void *state, quex_device_progress_cb progress, void *progress_data);
int axis_sensor_set_option(void *state, struct quex_device_option *option);
struct quex_device_values axis_sensor_get_values(void *state);
void axis_sensor_stop(void *state);
void axis_sensor_destroy(void *state);

extern struct quex_cli_entry cli_probe_entry;
char *cli_handle_probe(struct quex_cli_entry *e, int cmd, struct quex_cli_args *a);
}

/* Reads the port names of the camera into s->port_names. */
void axis_read_port_names(struct axis_sensor *s);

/* ---- event emission -------------------------------------------------------- */

/* Turns one mapped, subscribed event into an audit entry (or absorbs or drops
 * it). `state_text` may be null. Called only by the device's loop thread. */
void emit_axis_event(struct axis_sensor *s, const char *type, const char *state_text);

/* ---- legacy event stream ------------------------------------------------- */

/* Parses one "Event:" line of the legacy stream and emits it when its type is
 * subscribed. Called by the device's loop thread. */
void process_event_text(struct axis_sensor *s, const char *line);

/* Reads the camera's events over the legacy stream for one connection: -1
 * when DEVIP or HTTP_PORT is missing or unusable, the websocket loop's result
 * after a switch (the device then keeps using the websocket stream), else 0. */
int axis_sensor_loop(struct axis_sensor *s, quex_device_progress_cb progress, void *progress_data);

/* One turn's parsing of the held legacy text (*text, a growable host text):
 * every complete "Event:" line is taken out in order, parsed and emitted,
 * sets *last_line_sec to now_sec and is followed by progress(0, data), until
 * the device is stopped (lines after the stop are not handled); what stays is
 * cut to its last 64 KiB. Returns the number of lines taken. */
int axis_legacy_take_lines(struct axis_sensor *s, struct quex_str **text, long now_sec, long *last_line_sec,
                           quex_device_progress_cb progress, void *progress_data);

/* ---- websocket event stream ------------------------------------------------ */

struct quex_websocket;

/* Reads the camera's events over the websocket stream for one connection: -1
 * when it cannot be set up (token, connection, configure request), 0 when an
 * established connection ends or the device is stopped. */
int axis_sensor_loop_ws(struct axis_sensor *s, quex_device_progress_cb progress, void *progress_data);

/* A fresh session token (host-allocated, freed with __quex_free), or null. */
char *axis_wssession_get(struct axis_sensor *s);

/* The "events:configure" message for the device's subscriptions
 * (host-allocated, freed with __quex_free), or null. */
char *axis_ws_build_configure(struct axis_sensor *s);

/* Handles one received websocket message. */
void axis_ws_handle_message(struct axis_sensor *s, const char *text);

/* Reads and handles the messages that are there, at most 100; returns how
 * many were handled. Logs a failed read and stops there. */
int axis_ws_read_batch(struct axis_sensor *s, struct quex_websocket *ws);

/* `text` with every byte but letters, digits and "-._~" written as %XX. */
std::string axis_percent_encode(const char *text);

/* ---- camera requests ------------------------------------------------------- */

/* Where and how to reach a camera; every text is borrowed. */
struct axis_endpoint {
    const char *host;
    const char *port;
    const char *user;     /* credentials are used only when both are set */
    const char *password;
};

/* Fills *ep from device attributes as they are now (DEVIP, HTTP_PORT,
 * USRNAME, PASSWD; the texts stay borrowed from the attributes). Returns 1
 * when the address and port are set and fit a camera URL, else 0. */
int axis_device_endpoint(struct quex_category *attrs, struct axis_endpoint *ep);
/* The same, with the reason logged ("No 'DEVIP' attribute\n" and the like):
 * 0 when usable, else -1. */
int axis_device_endpoint_checked(struct quex_category *attrs, struct axis_endpoint *ep);

/* Host names (letters, digits, ".", "-" and "_"), IPv4 addresses and bracketed
 * IPv6 literals; nothing that could carry user information, a path, a query or
 * a fragment into a URL. */
int axis_valid_host(const char *host);
/* A decimal port from 1 to 65535. */
int axis_valid_port(const char *port);

/* Largest one-shot camera reply kept; past it the transfer is ended. */
#define AXIS_REPLY_CAP (1024 * 1024)

/* "http://" + host + ":" + port + path; host-allocated, freed with __quex_free. */
char *axis_build_url(const struct axis_endpoint *ep, const char *path);

/* The write callback of every camera request: appends to *(quex_str **)text
 * and ends the transfer past AXIS_REPLY_CAP. */
extern "C" size_t axis_curl_write(char *data, size_t size, size_t count, void *text);

/* Settings shared by every camera request: URL, credentials with the given
 * authentication kinds, no signals, bounded same-protocol redirects that never
 * carry credentials to another host, and the response text. `url` and
 * `response` must outlive the transfer. */
void axis_curl_common(void *curl, const struct axis_endpoint *ep, const char *url, long httpauth,
                      struct quex_str **response);

/* "Ostravine Quex v<host version>", at most 127 characters. */
std::string axis_user_agent(void);

/* Splits a camera reply into lines at "\n", each without a trailing "\r",
 * calling `fn(line, data)` for each. The text is changed in place. */
void axis_for_each_line(char *text, void (*fn)(char *line, void *data), void *data);

/* Reads an unsigned decimal at `*p`, moving `*p` past the digits. No digits
 * give 0. Returns -1 when the number does not fit in `max`. */
long long axis_parse_bounded(const char **p, long long max);

#endif
