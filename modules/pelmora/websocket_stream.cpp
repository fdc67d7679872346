/*
 * The VAPIX websocket event stream: a session token from
 * "/axis-cgi/wssession.cgi" (Digest), the connection to "/vapix/ws-data-stream"
 * through the host's websocket client, one "events:configure" request with the
 * topics of the device's subscriptions, and "events:notify" messages turned
 * into emitted events with a state text built from the event's data.
 *
 * Everything here runs on the thread that called the device's run callback;
 * the stop flag is read after every wait (at most 100 ms plus one batch of at
 * most 100 messages) and the trace flag for every message. The loop owns the
 * token, the URL, the connection and the texts it makes, and releases them on
 * every way out. Neither the token nor the URL that carries it is ever logged.
 */
#include "pelmora_internal.h"

#include "quex/threads.h"
#include "quex/websocket.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Runs one websocket session from the token request to the release of the connection.
// axis_sensor_loop_ws needs its steps in order: the token goes into the URL, the connection is
// made non-blocking, and the configure request is sent before any message is read. After that it
// waits in short turns, and input goes through axis_ws_read_batch to axis_ws_handle_message, which
// maps the topic and emits the event. The request selects whole topics, so the handler checks the
// mapped type, port included, against the subscriptions again.
constexpr int k_wait_ms = 100;
/* Messages read in one batch before the loop looks at its flags again. */
constexpr int k_batch_max = 100;

// Head and tail enclose a comma-separated list of filter objects. With no entry between them the
// text is still valid JSON with an empty list.
const char k_configure_head[] = "{\"apiVersion\":\"1.0\",\"method\":\"events:configure\",\"params\":{\"eventFilterList\":[";
const char k_configure_tail[] = "]}}";

// Makes a copy that outlives the std::string and that its owner releases with __quex_free.
char *host_copy(const std::string &text)
{
    return __quex_strndup(text.c_str(), text.size(), __FILE_NAME__, __LINE__, __func__);
}

/* Walks the subscriptions: true when one equals `type` or begins with `type` and ".". */
bool subscribed_to_port_row(struct axis_sensor *s, const char *type)
{
    // A topic filter carries no port, so a subscription to one port is enough to ask for the
    // topic.
    size_t n = strlen(type);
    bool found = false;
    struct ao2_iterator it = ao2_iterator_init(s->subscribed_events, 0);
    while (void *obj = __ao2_iterator_next(&it, "configure walk", __FILE_NAME__, __LINE__, __func__)) {
        const char *key = static_cast<struct axis_subscribed_event *>(obj)->type;
        // Once the first n characters are equal, key[n] is at worst the terminator. For type "IO"
        // the keys "IO" and "IO.2" match, but "IOx" does not.
        if (!found && key && strncmp(key, type, n) == 0 && (key[n] == '\0' || key[n] == '.')) {
            found = true;
        }
        // Each step of the iterator hands over a reference, which is dropped here even after a
        // match has been found.
        __ao2_ref(obj, -1, "configure walk", __FILE_NAME__, __LINE__, __func__);
    }
    ao2_iterator_destroy(&it);
    return found;
}

/* The string value of object member `key`, or null. */
const char *member_text(const struct quex_json *object, const char *key)
{
    // No copy is made, so the text must not be used after the JSON message is released.
    const struct quex_json *v = quex_json_object_get(object, key);
    return quex_json_is_string(v) ? quex_json_string_get(v) : nullptr;
}

} // namespace

std::string axis_percent_encode(const char *text)
{
    static const char k_hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned, because a negative char would give a negative index into the hex
    // digits. A null text gives an empty result.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; ++p) {
        unsigned char c = *p;
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half of the byte comes first: '+' is 0x2B, so 2 and 11 give "%2B".
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

// Returns a token the caller must free, or null on any failure. After the endpoint check there is
// no early return, so curl, body and URL are released in one place.
char *axis_wssession_get(struct axis_sensor *s)
{
    struct axis_endpoint ep {};
    if (!axis_device_endpoint(s->attrs, &ep)) {
        return nullptr;
    }
    char *url = axis_build_url(&ep, "/axis-cgi/wssession.cgi");
    struct quex_str *body = quex_str_create(128);
    CURL *curl = curl_easy_init();
    char *token = nullptr;
    if (url && body && curl) {
        axis_curl_common(curl, &ep, url, CURLAUTH_DIGEST, &body);
        // These options follow axis_curl_common because the last value set for a curl option is
        // the one that counts. The time limits matter because the stop flag is not read while this
        // request runs.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
        CURLcode rc = curl_easy_perform(curl);
        // The comma expression below first fills this and then compares it. If the fetch fails it
        // stays 0, which counts as a bad status.
        long code = 0;
        if (rc != CURLE_OK) {
            pel_log(QUEX_LOG_ERROR, "wssession.cgi request failed: %s\n", curl_easy_strerror(rc));
        } else if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code), code != 200) {
            pel_log(QUEX_LOG_ERROR, "wssession.cgi returned code: %ld\n", code);
        } else {
            std::string text(quex_str_buffer(body), quex_str_strlen(body));
            // A trailing line break would otherwise be encoded into the URL as part of the token.
            // For "abc\r\n" the last kept position is 2, so the size becomes 3; a body of blanks
            // alone becomes empty and is refused.
            size_t end = text.find_last_not_of(" \t\r\n");
            text.resize(end == std::string::npos ? 0 : end + 1);
            if (text.empty()) {
                pel_log(QUEX_LOG_ERROR, "wssession.cgi returned empty token\n");
            } else {
                token = host_copy(text);
                PEL_DEBUG(8, "[%08llx] Received a WebSocket session token\n", axis_sensor_id_num(s));
            }
        }
    }
    if (curl) {
        curl_easy_cleanup(curl);
    }
    __quex_free(body, __FILE_NAME__, __LINE__, __func__);
    __quex_free(url, __FILE_NAME__, __LINE__, __func__);
    return token;
}

char *axis_ws_build_configure(struct axis_sensor *s)
{
    std::string message = k_configure_head;
    std::vector<std::string> written; /* quoted topics already in the message */
    for (const struct axis_event_row &row : axis_event_map) {
        std::string quoted = std::string("\"") + row.topic + "\"";
        // Rows can share a topic, as Doorbell and ManualTrigger do, and it must be sent once. Only
        // topics already written count as seen, so a later row can still add one that an earlier
        // row did not qualify for.
        bool seen = false;
        for (const auto &w : written) {
            seen = seen || w == quoted;
        }
        if (seen) {
            continue;
        }
        bool qualifies;
        if (row.port) {
            qualifies = subscribed_to_port_row(s, row.type);
        } else {
            struct axis_subscribed_event *sub = axis_find_subscription(s, row.type);
            qualifies = sub != nullptr;
            if (sub) {
                // Only the presence of the subscription matters here, so the reference from the
                // lookup is given back at once.
                __ao2_ref(sub, -1, "configure lookup", __FILE_NAME__, __LINE__, __func__);
            }
        }
        if (!qualifies) {
            continue;
        }
        if (!written.empty()) {
            message += ",";
        }
        // The topic is inserted without JSON escaping, which works as long as the table's topics
        // hold no quotes or backslashes.
        message += "{\"topicFilter\":\"";
        message += row.topic;
        message += "\"}";
        written.push_back(quoted);
    }
    message += k_configure_tail;
    return host_copy(message);
}

// Messages that are not notifications with a topic are dropped without a log line. `method` and
// `topic` point into `msg`, so it is released only after the event has been emitted.
void axis_ws_handle_message(struct axis_sensor *s, const char *text)
{
    if (axis_sensor_tracing(s)) {
        __quex_verbose(__FILE_NAME__, __LINE__, __func__, -1, "WS message: '%s'\n", pel_log_text(text).c_str());
    }
    struct quex_json *msg = quex_json_load_string(text, nullptr);
    if (!msg) {
        pel_log(QUEX_LOG_ERROR, "Could not parse WS message: '%s'\n", pel_log_text(text).c_str());
        return;
    }
    const char *method = member_text(msg, "method");
    struct quex_json *notification = quex_json_object_get(quex_json_object_get(msg, "params"), "notification");
    const char *topic = member_text(notification, "topic");
    if (!method || strcmp(method, "events:notify") != 0 || !topic) {
        quex_json_unref(msg);
        return;
    }

    struct quex_json *message = quex_json_object_get(notification, "message");
    std::string source;
    bool have_source = false;
    struct quex_json *source_obj = quex_json_object_get(message, "source");
    if (quex_json_is_object(source_obj)) {
        // Only the first member of the source object is used, whatever its key: {"port":"3"} gives
        // "3". If that value is not a string, the event counts as having no source.
        quex_json_iter *first = quex_json_object_iter(source_obj);
        struct quex_json *value = first ? quex_json_object_iter_value(first) : nullptr;
        if (quex_json_is_string(value)) {
            source = quex_json_string_get(value);
            have_source = true;
        }
    }

    std::string state_text;
    struct quex_json *data = quex_json_object_get(message, "data");
    if (quex_json_is_object(data)) {
        for (quex_json_iter *it = quex_json_object_iter(data); it; it = quex_json_object_iter_next(data, it)) {
            struct quex_json *value = quex_json_object_iter_value(it);
            // Values that are not strings are left out. Data {"a":"1","b":2,"c":"x"} gives "a=1,
            // c=x".
            if (!quex_json_is_string(value)) {
                continue;
            }
            if (!state_text.empty()) {
                state_text += ", ";
            }
            state_text += quex_json_object_iter_key(it);
            state_text += "=";
            state_text += quex_json_string_get(value);
        }
    }

    // `type` may point into this buffer, so it must stay in scope until the emission. No index is
    // passed, so a port type takes its number from the source or falls back to 0.
    char buf[AXIS_TYPE_BUFSIZE];
    const char *type = vapix_topic_to_ctype(topic, have_source ? source.c_str() : nullptr, nullptr, buf);
    if (!type) {
        PEL_DEBUG(8, "Could not map VAPIX topic '%s' (source='%s')\n", pel_log_text(topic).c_str(),
                  pel_log_text(source.c_str()).c_str());
    } else if (!axis_subscribed(s, type)) {
        PEL_DEBUG(8, "Not subscribed to '%s', skipping\n", pel_log_text(type).c_str());
    } else {
        // Missing state still makes an event, only without text.
        if (state_text.empty()) {
            emit_axis_event(s, type, nullptr);
        } else if (axis_is_port_type(type)) {
            // Port types are emitted in every state, so a port going inactive is reported as well.
            emit_axis_event(s, type, state_text.c_str());
        } else if (state_text != "state=0" && state_text != "LogicalState=inactive") {
            // For other types the inactive state is dropped, but only if it is the whole text:
            // "state=0, x=1" is still emitted.
            emit_axis_event(s, type, state_text.c_str());
        }
    }
    quex_json_unref(msg);
}

// Returns the number of messages handled. The limit keeps a busy camera from holding the loop away
// from its stop flag.
int axis_ws_read_batch(struct axis_sensor *s, struct quex_websocket *ws)
{
    int handled = 0;
    while (handled < k_batch_max) {
        char *text = nullptr;
        int rc = quex_websocket_read_string(ws, &text);
        if (rc == 0) {
            break;
        }
        if (rc < 0) {
            pel_log(QUEX_LOG_ERROR, "Failed to read from websocket\n");
            break;
        }
        axis_ws_handle_message(s, text);
        __quex_free(text, __FILE_NAME__, __LINE__, __func__);
        ++handled;
        // A wait of 0 only polls, so the batch ends as soon as no further input is ready.
        if (quex_websocket_wait_for_input(ws, 0) <= 0) {
            break;
        }
    }
    return handled;
}

// Returns -1 if setup fails and 0 once the configure request has been sent, however the session
// then ends.
int axis_sensor_loop_ws(struct axis_sensor *s, quex_device_progress_cb progress, void *progress_data)
{
    char *token = axis_wssession_get(s);
    if (!token) {
        pel_log(QUEX_LOG_ERROR, "[%08llx] Failed to get WebSocket session token\n", axis_sensor_id_num(s));
        return -1;
    }
    struct axis_endpoint ep {};
    char *url = nullptr;
    if (axis_device_endpoint(s->attrs, &ep)) {
        /* The token is the camera's text: encoded, it cannot change what the URL says. */
        url = host_copy(std::string("ws://") + ep.host + ":" + ep.port + "/vapix/ws-data-stream?wssession=" +
                        axis_percent_encode(token) + "&sources=events");
    }

    int result = -1;
    struct quex_websocket *ws = nullptr;
    char *configure = nullptr;
    enum quex_websocket_result opened = QUEX_WS_ALLOCATE_ERROR;
    if (url) {
        ws = quex_websocket_client_create(url, nullptr, nullptr, &opened);
    }
    // Each step runs only if the one before it succeeded, and a failure falls through to the
    // shared release below. `configure` is built last, so it is still null after an earlier
    // failure.
    if (!ws) {
        pel_log(QUEX_LOG_ERROR, "Failed to open WebSocket connection (result=%d)\n", static_cast<int>(opened));
    } else if (quex_websocket_set_nonblock(ws) != 0) {
        pel_log(QUEX_LOG_ERROR, "Failed to set websocket non block\n");
    } else if (__quex_fd_set_flags(quex_websocket_fd(ws), O_NONBLOCK, 0) != 0) {
        pel_log(QUEX_LOG_ERROR, "Failed to set websocket fd flags\n");
    } else if (!(configure = axis_ws_build_configure(s)) || quex_websocket_write_string(ws, configure) != 0) {
        pel_log(QUEX_LOG_ERROR, "Failed to send events:configure request\n");
    } else {
        s->connect_time = pel_now();
        result = 0;
        while (!axis_sensor_stopped(s)) {
            // A timeout leads back to the stop check. An interrupted wait or EAGAIN is also just
            // tried again, and progress is reported only after input.
            int ready = quex_websocket_wait_for_input(ws, k_wait_ms);
            if (ready > 0) {
                axis_ws_read_batch(s, ws);
                if (progress) {
                    progress(0, progress_data);
                }
            } else if (ready < 0 && errno != EAGAIN && errno != EINTR) {
                break; /* the connection is gone */
            }
        }
    }

    // Every path past the token check ends here, so a new failure case must fall through to this
    // point rather than return.
    __quex_free(configure, __FILE_NAME__, __LINE__, __func__);
    quex_websocket_unref(ws);
    __quex_free(url, __FILE_NAME__, __LINE__, __func__);
    __quex_free(token, __FILE_NAME__, __LINE__, __func__);
    return result;
}
