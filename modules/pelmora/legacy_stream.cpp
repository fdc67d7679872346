/*
 * The VAPIX legacy event stream: one long-lived GET of
 * "/axis-cgi/event/service.cgi?events=on" on the libcurl multi interface,
 * whose answer is an endless text of "Event:" lines; the parser of one line,
 * which maps the line's topic (with its source and index) to an event type and
 * hands subscribed events to the emission; and the switch of the device to the
 * websocket stream when the camera has no legacy interface.
 *
 * Everything here runs on the thread that called the device's run callback;
 * the stop and trace flags are read atomically in every turn of the loop, and
 * the stop flag also before each event line and in every delivery of data, so
 * that a stop ends the run at once even while the camera floods it. The loop
 * owns its libcurl handles and texts and releases them on every way out,
 * before it hands over to the websocket stream.
 */
#include "pelmora_internal.h"

#include <curl/curl.h>

#include <cstring>
#include <string>

namespace {

/* No complete event line for more than this many whole seconds: the camera is stuck. */
constexpr long k_freeze_seconds = 19;
/* Text held between turns (no complete event line in it) is cut to its tail. */
constexpr size_t k_held_text_cap = 64 * 1024;
/* An event line is cut to this many characters. */
constexpr size_t k_line_max = 511;
constexpr long k_poll_ms = 100;

const char k_event_path[] = "/axis-cgi/event/service.cgi?events=on";

/* The easy handle of the stream and the multi handle it runs on, released in
 * libcurl's order: the easy handle leaves the multi handle, is cleaned up, and
 * then the multi handle is. */
class LegacyHandles {
public:
    LegacyHandles() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
    ~LegacyHandles() { release(); }
    LegacyHandles(const LegacyHandles &) = delete;
    LegacyHandles &operator=(const LegacyHandles &) = delete;

    CURL *easy() const { return easy_; }
    CURLM *multi() const { return multi_; }
    bool ready() const { return easy_ && multi_; }
    CURLMcode add()
    {
        CURLMcode rc = curl_multi_add_handle(multi_, easy_);
        added_ = rc == CURLM_OK;
        return rc;
    }
    void release()
    {
        if (added_) {
            curl_multi_remove_handle(multi_, easy_);
            added_ = false;
        }
        if (easy_) {
            curl_easy_cleanup(easy_);
            easy_ = nullptr;
        }
        if (multi_) {
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
    }

private:
    CURL *easy_;
    CURLM *multi_;
    bool added_ = false;
};

/* What the stream's write callback fills: the held text, and the device whose
 * stop ends the transfer. Both borrowed for the life of the transfer. */
struct LegacySink {
    struct axis_sensor *device;
    struct quex_str **text;
};

} // namespace

/* Appends what the camera sent to the held text. Unlike one-shot replies the
 * stream is never ended for its length: the loop keeps the held text small.
 * NUL bytes cannot be part of a line and are left out. Once the device is
 * stopped nothing more is taken: the short count makes libcurl end the
 * transfer at once, instead of first handing over all that one turn of a
 * flooding camera brings. */
extern "C" {
static size_t legacy_stream_write(char *data, size_t size, size_t count, void *sink_data)
{
    struct LegacySink *sink = static_cast<struct LegacySink *>(sink_data);
    if (axis_sensor_stopped(sink->device)) {
        return 0;
    }
    struct quex_str **str = sink->text;
    size_t n = size * count;
    for (size_t at = 0; at < n;) {
        size_t piece = strnlen(data + at, n - at);
        if (piece > 0 && !__quex_str_helper2(str, 0, data + at, piece, 1, 0)) {
            return 0; /* out of memory */
        }
        at += piece + 1; /* past the NUL, if any */
    }
    return n;
}
}

void process_event_text(struct axis_sensor *s, const char *line)
{
    if (!s || !line) {
        return;
    }
    if (axis_sensor_tracing(s)) {
        __quex_verbose(__FILE_NAME__, __LINE__, __func__, -1, "Raw VAPIX event: '%s'\n", pel_log_text(line).c_str());
    }
    const char *p = line;
    static const char k_event[] = "Event:";
    if (strncmp(p, k_event, sizeof k_event - 1) == 0) {
        p += sizeof k_event - 1;
    }
    while (*p == ' ') {
        ++p;
    }
    const char *end = strchr(p, ';');
    std::string topic(p, end ? static_cast<size_t>(end - p) : strlen(p));

    std::string source, index;
    bool have_source = false, have_index = false;
    while (end) {
        const char *part = end + 1;
        end = strchr(part, ';');
        std::string piece(part, end ? static_cast<size_t>(end - part) : strlen(part));
        size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = piece.substr(0, eq);
        if (key == "source") {
            source = piece.substr(eq + 1);
            have_source = true;
        } else if (key == "index") {
            index = piece.substr(eq + 1);
            have_index = true;
        }
    }

    char buf[AXIS_TYPE_BUFSIZE];
    const char *type = vapix_topic_to_ctype(topic.c_str(), have_source ? source.c_str() : nullptr,
                                            have_index ? index.c_str() : nullptr, buf);
    if (!type) {
        PEL_DEBUG(8, "Could not map VAPIX topic '%s' (source='%s')\n", pel_log_text(topic.c_str()).c_str(),
                  pel_log_text(source.c_str()).c_str());
        return;
    }
    if (!axis_subscribed(s, type)) {
        PEL_DEBUG(8, "Not subscribed to '%s', skipping\n", pel_log_text(type).c_str());
        return;
    }
    emit_axis_event(s, type, nullptr);
}

int axis_legacy_take_lines(struct axis_sensor *s, struct quex_str **text, long now_sec, long *last_line_sec,
                           quex_device_progress_cb progress, void *progress_data)
{
    const char *held = quex_str_buffer(*text);
    size_t used = 0;
    int lines = 0;
    /* A flooding camera brings tens of thousands of lines in one turn: the stop
     * is looked at before each of them, and the lines after it are left. */
    while (!axis_sensor_stopped(s)) {
        const char *start = strstr(held + used, "Event:");
        const char *end = start ? strchr(start, '\n') : nullptr;
        if (!end) {
            break;
        }
        char line[k_line_max + 1];
        size_t n = static_cast<size_t>(end - start);
        if (n > k_line_max) {
            n = k_line_max;
        }
        memcpy(line, start, n);
        line[n] = '\0';
        if (n > 0 && line[n - 1] == '\r') {
            line[n - 1] = '\0';
        }
        process_event_text(s, line);
        *last_line_sec = now_sec;
        used = static_cast<size_t>(end - held) + 1;
        ++lines;
        if (progress) {
            progress(0, progress_data);
        }
    }
    size_t length = quex_str_strlen(*text);
    size_t keep_from = used;
    if (length - keep_from > k_held_text_cap) {
        keep_from = length - k_held_text_cap;
    }
    if (keep_from > 0) {
        std::string rest(held + keep_from, length - keep_from);
        __quex_str_helper2(text, 0, rest.c_str(), rest.size(), 0, 0);
    }
    return lines;
}

int axis_sensor_loop(struct axis_sensor *s, quex_device_progress_cb progress, void *progress_data)
{
    struct axis_endpoint ep {};
    if (axis_device_endpoint_checked(s->attrs, &ep) != 0) {
        return -1;
    }
    char *url = axis_build_url(&ep, k_event_path);
    struct quex_str *text = quex_str_create(4096);
    std::string user_agent = axis_user_agent();
    LegacyHandles handles;
    LegacySink sink{s, &text};
    bool switch_to_websocket = false;

    if (!url || !text || !handles.ready()) {
        pel_log(QUEX_LOG_ERROR, "Request failed: %s\n", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    } else {
        CURL *curl = handles.easy();
        axis_curl_common(curl, &ep, url, CURLAUTH_ANY, &text);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, legacy_stream_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30000000L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
        CURLMcode added = handles.add();
        if (added != CURLM_OK) {
            pel_log(QUEX_LOG_ERROR, "Request failed: %s\n", curl_multi_strerror(added));
        } else {
            s->connect_time = pel_now();
            long last_line = s->connect_time.tv_sec;
            while (!axis_sensor_stopped(s)) {
                int running = 0;
                CURLMcode rc = curl_multi_perform(handles.multi(), &running);
                if (axis_sensor_stopped(s)) {
                    break; /* the transfer may have been cut short for the stop: no failure */
                }
                if (rc > CURLM_OK) {
                    pel_log(QUEX_LOG_ERROR, "Request failed: %s\n", curl_multi_strerror(rc));
                    break;
                }
                bool ended = false;
                int queued = 0;
                while (CURLMsg *msg = curl_multi_info_read(handles.multi(), &queued)) {
                    if (msg->msg != CURLMSG_DONE) {
                        continue;
                    }
                    if (axis_sensor_tracing(s)) {
                        __quex_verbose(__FILE_NAME__, __LINE__, __func__, -1, "[%08llx] Response: '%s'\n",
                                       axis_sensor_id_num(s), pel_log_text(quex_str_buffer(text)).c_str());
                    }
                    if (msg->data.result != CURLE_OK) {
                        pel_log(QUEX_LOG_ERROR, "Request failed: %s\n", curl_easy_strerror(msg->data.result));
                        ended = true;
                        break;
                    }
                    long code = 0;
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                    if (code == 200) {
                        continue; /* what is held is still read; then the freeze rule ends the loop */
                    }
                    if (code == 404 || code == 405) {
                        pel_log(QUEX_LOG_NOTICE, "Legacy event CGI unsupported; switching to WebSocket API\n");
                        switch_to_websocket = true;
                    } else {
                        pel_log(QUEX_LOG_ERROR, "Request failed: Response code: %ld\n", code);
                    }
                    ended = true;
                    break;
                }
                if (ended) {
                    break;
                }
                if (axis_sensor_tracing(s) && quex_str_strlen(text) > 2) {
                    __quex_verbose(__FILE_NAME__, __LINE__, __func__, -1, "[%08llx] Incomming Data: '%s'\n",
                                   axis_sensor_id_num(s), pel_log_text(quex_str_buffer(text)).c_str());
                }
                /* Lines first: an event that arrived in this turn counts before the freeze check. */
                struct timeval now = pel_now();
                axis_legacy_take_lines(s, &text, now.tv_sec, &last_line, progress, progress_data);
                if (axis_sensor_stopped(s)) {
                    break; /* the lines after the stop stay unread */
                }
                if (now.tv_sec - last_line > k_freeze_seconds) {
                    pel_log(QUEX_LOG_ERROR, "Sensor freezed\n");
                    break;
                }
                curl_multi_poll(handles.multi(), nullptr, 0, k_poll_ms, nullptr);
            }
        }
    }

    handles.release();
    __quex_free(text, __FILE_NAME__, __LINE__, __func__);
    __quex_free(url, __FILE_NAME__, __LINE__, __func__);
    if (switch_to_websocket) {
        s->use_websocket = 1;
        return axis_sensor_loop_ws(s, progress, progress_data);
    }
    return 0;
}
