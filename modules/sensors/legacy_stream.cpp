/*
 * The VAPIX legacy event stream: the parser of one "Event:" line of the
 * camera's endless event text, which maps the line's topic (with its source
 * and index) to an event type and hands subscribed events to the emission.
 *
 * Runs on the thread of the device's event loop; it keeps no state of its own.
 */
#include "pelmora_internal.h"

#include <cstring>
#include <string>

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
    struct axis_subscribed_event *sub = axis_find_subscription(s, type);
    if (!sub) {
        PEL_DEBUG(8, "Not subscribed to '%s', skipping\n", pel_log_text(type).c_str());
        return;
    }
    __ao2_ref(sub, -1, "subscription read", __FILE_NAME__, __LINE__, __func__);
    emit_axis_event(s, type, nullptr);
}
