/*
 * The fixed table that links Axis event topics to our event types, the list
 * of type prefixes that carry a port number, and the mapping of one topic
 * (with the source and index the camera gave) to an event type.
 *
 * Everything here is constant or works on caller-owned buffers, so any thread
 * may call it.
 */
#include "pelmora_internal.h"

#include <cstdio>
#include <cstring>

extern "C" {

// Maps a camera's topic to an event type by walking this table from the top and taking the first
// row whose topic, and source filter if it has one, match. A row without the port flag gives its
// type unchanged; a port row gets a number added after a dot. The prefix list below repeats the
// port types with that dot, so that a finished type can be recognised again. Both event streams
// map through this table, and the websocket stream also picks the topics it asks for from it. The
// number of rows must equal AXIS_EVENT_MAP_ROWS, as a shortfall leaves null topics for strcmp to
// read.
const struct axis_event_row axis_event_map[AXIS_EVENT_MAP_ROWS] = {
    {"Motion detection", "MotionDetection", "tns1:RuleEngine/CellMotion/Motion", nullptr, 0},
    {"Motion detection (legacy, deprecated in AXIS OS 5.80)", "MotionDetectionLegacy",
     "tns1:VideoAnalytics/tnsaxis:MotionDetection", nullptr, 0},
    {"Line crossing detection", "LineDetection",
     "tnsaxis:CameraApplicationPlatform/CrossLineDetection", nullptr, 0},
    {"Region intrusion detection", "IntrusionDetection",
     "tnsaxis:CameraApplicationPlatform/ObjectAnalyticsDetection", nullptr, 0},
    {"Tampering detection", "TamperDetection", "tns1:VideoSource/tnsaxis:Tampering", nullptr, 0},
    {"Audio detection", "AudioDetection", "tns1:AudioSource/tnsaxis:TriggerLevel", nullptr, 0},
    {"Day/Night switch", "DayNight", "tns1:VideoSource/tnsaxis:DayNightVision", nullptr, 0},
    {"Privacy mask", "PrivacyMask", "tns1:Video/PrivacyMask/PrivacyMask", nullptr, 0},
    {"Pir alarm", "PIR", "tns1:Device/tnsaxis:Sensor/tnsaxis:PIR", nullptr, 0},
    {"Sensor alarm (digital input)", "IO", "tns1:Device/tnsaxis:IO/Port", nullptr, 1},
    {"Digital input (GPIO service)", "DigitalInput", "tns1:Device/Trigger/DigitalInput", nullptr, 1},
    {"Relay output", "Relay", "tns1:Device/Trigger/Relay", nullptr, 1},
    {"Supervised input", "SupervisedPort", "tns1:Device/tnsaxis:IO/SupervisedPort", nullptr, 1},
    {"Virtual input", "VirtualInput", "tns1:Device/tnsaxis:IO/VirtualInput", nullptr, 1},
    {"Output port state", "OutputPort", "tns1:Device/tnsaxis:IO/OutputPort", nullptr, 1},
    {"Doorbell pressed", "Doorbell", "tns1:Device/tnsaxis:IO/VirtualPort", "Doorbell", 0},
    {"Manual trigger", "ManualTrigger", "tns1:Device/tnsaxis:IO/VirtualPort", nullptr, 0},
    {"Tampering - lens cover", "LensCover", "tnsaxis:CameraTampering/LensCover", nullptr, 0},
    {"Audio classification - scream", "ScreamDetected", "tnsaxis:AudioClass/ScreamDetected", nullptr, 0},
    {"Audio classification - glass break", "GlassBreak", "tnsaxis:AudioClass/GlassBreak", nullptr, 0},
    {"Audio classification - aggression", "Aggression", "tnsaxis:AudioClass/Aggression", nullptr, 0},
    {"Object removal", "ObjectRemoval", "tnsaxis:CameraApplicationPlatform/ObjectRemoval", nullptr, 0},
    {"Object abandonment", "ObjectAbandonment", "tnsaxis:CameraApplicationPlatform/ObjectAbandonment",
     nullptr, 0},
    {"Loitering", "Loitering", "tnsaxis:CameraApplicationPlatform/Loitering", nullptr, 0},
    {"Face detection", "FaceDetection", "tnsaxis:CameraApplicationPlatform/FaceDetection", nullptr, 0},
    {"People counting - count", "PeopleCounting", "tnsaxis:Counter/Counter", nullptr, 0},
    {"People counting - enter", "PeopleEnter", "tnsaxis:Counter/Counter//.", nullptr, 0},
    {"People counting - exit", "PeopleExit", "tnsaxis:Counter/Counter//.", nullptr, 0},
    {"Vehicle detection", "VehicleDetection", "tnsaxis:CameraApplicationPlatform/VehicleDetection",
     nullptr, 0},
    {"License plate recognition", "LPR", "tnsaxis:CameraApplicationPlatform/LPR", nullptr, 0},
    {"Storage disruption", "StorageDisruption", "tns1:Storage/tnsaxis:Disruption", nullptr, 0},
    {"Network disconnected", "NetworkDisconnected", "tns1:Device/tnsaxis:Network/tnsaxis:Lost", nullptr, 0},
};

// Each entry is the type of a port row plus a dot, and the null entry ends the walk. A new port
// row needs an entry here too, or the websocket handler will drop its inactive states.
const char *const axis_port_prefixes[] = {
    "IO.", "Relay.", "OutputPort.", "SupervisedPort.", "VirtualInput.", "DigitalInput.", nullptr,
};

} /* extern "C" */

// Tests the prefix only: "Relay.3" gives 1, while a bare "Relay" gives 0 because the dot is part
// of the prefix. A null type gives 0.
int axis_is_port_type(const char *type)
{
    if (!type) {
        return 0;
    }
    for (const char *const *p = axis_port_prefixes; *p; ++p) {
        if (strncmp(type, *p, strlen(*p)) == 0) {
            return 1;
        }
    }
    return 0;
}

static bool all_decimal_digits(const char *s)
{
    // Without this check an empty string would pass the loop and count as a number.
    if (!*s) {
        return false;
    }
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

// The result is either a constant string of the table or `out`, so callers must use the returned
// pointer and keep `out` alive as long as they use it. `out` needs room for AXIS_TYPE_BUFSIZE
// bytes and is written only for port rows.
const char *vapix_topic_to_ctype(const char *topic, const char *source, const char *index, char *out)
{
    if (!topic) {
        return nullptr;
    }
    const struct axis_event_row *row = nullptr;
    for (int i = 0; i < AXIS_EVENT_MAP_ROWS; ++i) {
        const struct axis_event_row *r = &axis_event_map[i];
        if (strcmp(r->topic, topic) != 0) {
            continue;
        }
        // The Doorbell row relies on standing before ManualTrigger, which has the same topic and
        // no filter. Source "Doorbell" stops at the first; another source, or none, falls through
        // to the second.
        if (r->source_filter && (!source || strcmp(r->source_filter, source) != 0)) {
            continue;
        }
        row = r;
        break;
    }
    if (!row) {
        return nullptr;
    }
    if (!row->port) {
        return row->type;
    }

    const char *port = nullptr;
    if (source && *source) {
        // "-1" must be caught before the digit test, which would merely reject it and let the
        // event end up under the index or port 0.
        if (strcmp(source, "-1") == 0) {
            PEL_DEBUG(8, "Skipping wildcard event for topic '%s' (source='-1')\n",
                      pel_log_text(topic).c_str());
            return nullptr;
        }
        if (all_decimal_digits(source)) {
            port = source;
        }
    }
    // The index counts only when the source gave no number: source "abc" with index "2" gives port
    // 2.
    if (!port && index && *index) {
        if (strcmp(index, "-1") == 0) {
            PEL_DEBUG(8, "Skipping wildcard event for topic '%s' (index='-1')\n",
                      pel_log_text(topic).c_str());
            return nullptr;
        }
        if (all_decimal_digits(index)) {
            port = index;
        }
    }
    if (!port) {
        pel_log(QUEX_LOG_NOTICE, "Could not determine port for topic '%s' (source='%s', index='%s'); using 0\n",
                pel_log_text(topic).c_str(), pel_log_text(source ? source : "").c_str(),
                pel_log_text(index ? index : "").c_str());
        port = "0";
    }
    // Topic "tns1:Device/Trigger/Relay" with source "3" becomes "Relay.3".
    snprintf(out, AXIS_TYPE_BUFSIZE, "%s.%s", row->type, port);
    return out;
}
