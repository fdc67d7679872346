/*
 * Event emission: turns one mapped, subscribed camera event into an audit
 * entry of the host. Per event type the device keeps its last event object;
 * from it the incident rules decide whether an event opens a new incident,
 * continues the current one or is dropped. The first event of a type in the
 * first seconds of a connection is the camera's state report and is absorbed.
 *
 * Only the thread that runs the device's event loop calls emit_axis_event, so
 * the last-event records and their objects are changed by that thread alone.
 * The audit entry goes to the host, which keeps its own reference.
 */
#include "pelmora_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

/* Seconds since the connection was set up that still count as its start. */
const long k_grace_seconds = 2;
/* An incident of a non-port type lasts this long from its first event. */
const long k_incident_seconds = 15;
/* Events of a non-port type closer than this to the last pushed one are dropped. */
const long k_repeat_seconds = 2;

const char k_event_source_value[] = "{\"value\":\"sensor\"}";
const char k_ack_value[] = "{\"value\":\"0\",\"attrs\":{\"REQUIRE\":\"1\"}}";

struct json_ref_release {
    void operator()(struct quex_json *j) const { quex_json_unref(j); }
};
using json_ptr = std::unique_ptr<struct quex_json, json_ref_release>;

struct ao2_ref_release {
    void operator()(void *o) const { __ao2_ref(o, -1, "drop", __FILE_NAME__, __LINE__, __func__); }
};

long long to_ms(const struct timeval &tv)
{
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string ms_text(long long ms)
{
    char text[24];
    snprintf(text, sizeof text, "%lld", ms);
    return text;
}

/* A fresh incident id and the time it encodes, in milliseconds. */
bool new_context(std::string &context, long long &t_ms)
{
    struct timeval tv {};
    struct quex_uuid uuid;
    char buf[40];
    if (!quex_uuid_generate_time(&uuid, &tv) || !quex_uuid_to_str(&uuid, buf, sizeof buf)) {
        return false;
    }
    context = buf;
    t_ms = to_ms(tv);
    return true;
}

std::string event_text(struct axis_sensor *s, const char *type, const char *state_text)
{
    std::string text = type;
    if (struct port_name *pn = axis_find_port_name(s, type)) {
        text += " (";
        text += pn->name;
        text += ")";
        __ao2_ref(pn, -1, "port name read", __FILE_NAME__, __LINE__, __func__);
    }
    if (state_text && *state_text) {
        text += " [";
        text += state_text;
        text += "]";
    }
    return text;
}

/* A JSON string of any text: camera texts (port names) need not be UTF-8. */
struct quex_json *json_text(const std::string &text)
{
    std::string clean = pel_utf8_clean(text.data(), text.size());
    return quex_json_string_create(clean.c_str());
}

/* Sets a string member of `obj`; false when the value could not be made. */
bool set_text(struct quex_json *obj, const char *key, const std::string &value)
{
    struct quex_json *v = json_text(value);
    return v && quex_json_object_set(obj, key, v) == 0;
}

/* A new {"classifiers":{"message":{"attrs":{"text":...}}}} holding `text`, or null. */
struct quex_json *message_tree(const std::string &text)
{
    json_ptr attrs(quex_json_object_create());
    json_ptr message(quex_json_object_create());
    json_ptr classifiers(quex_json_object_create());
    json_ptr v2(quex_json_object_create());
    bool ok = attrs && message && classifiers && v2 && set_text(attrs.get(), "text", text) &&
              quex_json_object_set(message.get(), "attrs", attrs.release()) == 0 &&
              quex_json_object_set(classifiers.get(), "message", message.release()) == 0 &&
              quex_json_object_set(v2.get(), "classifiers", classifiers.release()) == 0;
    return ok ? v2.release() : nullptr;
}

/* The message text at v2.classifiers.message.attrs.text. The record's object only ever has
 * its own members replaced, never changed inside: the entries pushed before share them. */
bool set_event_text(struct quex_json *obj, const std::string &text)
{
    struct quex_json *v2 = message_tree(text);
    return v2 && quex_json_object_set(obj, "v2", v2) == 0;
}

/* The entry's copy of the record's object: a new object of the same members, which it shares
 * with the record. That is as good as a deep copy, since the record never changes a member in
 * place (each change sets a new value), and costs one object instead of the whole tree. */
struct quex_json *entry_copy(struct quex_json *obj)
{
    json_ptr copy(quex_json_object_create());
    if (!copy || (quex_json_is_object(obj) && quex_json_object_update(copy.get(), obj) != 0)) {
        return nullptr;
    }
    return copy.release();
}

/* Builds the event object of a new record; null (with the error logged) when
 * the associated devices are unusable or the object cannot be made. */
struct quex_json *build_event(struct axis_sensor *s, const std::string &context, long long t_ms,
                              const std::string &text)
{
    json_ptr witness(quex_json_array_create());
    if (!witness) {
        return nullptr;
    }
    quex_json_array_append(witness.get(), json_text(s->id ? s->id : ""));
    const char *assoc = quex_variable_find(s->attrs, "ASSOCIATED_DEVICES");
    if (assoc) {
        json_ptr list(quex_json_load_string(assoc, nullptr));
        if (!list || quex_json_typeof(list.get()) != QUEX_JSON_ARRAY) {
            pel_log(QUEX_LOG_ERROR, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'\n", assoc);
            return nullptr;
        }
        size_t n = quex_json_array_size(list.get());
        for (size_t i = 0; i < n; ++i) {
            struct quex_json *e = quex_json_array_get(list.get(), i);
            if (e && quex_json_typeof(e) == QUEX_JSON_STRING) {
                quex_json_array_append(witness.get(), json_text(quex_json_string_get(e)));
            }
        }
    }

    json_ptr v2(message_tree(text));
    json_ptr obj(quex_json_object_create());
    json_ptr category(quex_json_integer_create(47));
    bool ok = v2 && obj && category && quex_json_object_set(obj.get(), "category", category.release()) == 0 &&
              set_text(obj.get(), "context", context) && set_text(obj.get(), "created", ms_text(t_ms)) &&
              set_text(obj.get(), "inited_at", ms_text(t_ms)) && set_text(obj.get(), "realm", s->realm) &&
              quex_json_object_set(obj.get(), "v2", v2.release()) == 0 &&
              quex_json_object_set(obj.get(), "witness", witness.release()) == 0;
    if (!ok) {
        pel_log(QUEX_LOG_ERROR, "Could not parse json: '%s'\n", pel_log_text(text.c_str()).c_str());
        return nullptr;
    }
    return obj.release();
}

long long member_ms(struct quex_json *obj, const char *key)
{
    const char *v = quex_json_string_get(quex_json_object_get(obj, key));
    return v ? strtoll(v, nullptr, 10) : 0;
}

/* Gives the record a new incident: context, "inited_at" and "created". */
bool restart_incident(struct quex_json *obj)
{
    std::string context;
    long long t_ms = 0;
    if (!new_context(context, t_ms)) {
        return false;
    }
    return set_text(obj, "context", context) && set_text(obj, "inited_at", ms_text(t_ms)) &&
           set_text(obj, "created", ms_text(t_ms));
}

void push_event(struct axis_sensor *s, struct quex_json *obj, bool new_incident)
{
    if (pel_debug_enabled(8, __FILE_NAME__)) {
        char *dump = quex_json_dump_string_format(obj, 0);
        PEL_DEBUG(8, "Create event: '%s'\n", pel_log_text(dump).c_str());
        quex_json_free(dump);
    }
    struct quex_auditentry *entry = quex_auditentry_alloc_internal(3, entry_copy(obj));
    if (!entry) {
        return;
    }
    struct quex_json *witness = quex_json_object_get(obj, "witness");
    size_t n = quex_json_array_size(witness);
    for (size_t i = 0; i < n; ++i) {
        const char *device = quex_json_string_get(quex_json_array_get(witness, i));
        if (!device) {
            continue;
        }
        if (i == 0) {
            if (s->record_on_events && s->device_type && strcmp(s->device_type, "CAMERA") == 0) {
                quex_auditentry_add_snapshot_w_retry(entry, device, 1);
            }
        } else {
            quex_auditentry_add_snapshot_w_retry(entry, device, 0);
        }
    }
    if (new_incident) {
        quex_auditentry_add_classifier2(entry, "EVENT-SOURCE", k_event_source_value);
        if (s->ack_required) {
            quex_auditentry_add_classifier2(entry, "ACK", k_ack_value);
        }
    }
    quex_auditlog_push(entry);
    __ao2_ref(entry, -1, "audit entry pushed", __FILE_NAME__, __LINE__, __func__);
}

/* A port event always opens an incident; a state text (even an empty one)
 * renews the message text. */
bool renew_port_event(struct axis_sensor *s, struct quex_json *obj, const char *type, const char *state_text)
{
    if (!restart_incident(obj)) {
        return false;
    }
    if (state_text) {
        set_event_text(obj, event_text(s, type, state_text));
    }
    return true;
}

} // namespace

void emit_axis_event(struct axis_sensor *s, const char *type, const char *state_text)
{
    if (!s || !type) {
        return;
    }
    struct timeval now = pel_now();
    bool port_type = axis_is_port_type(type);

    struct last_event *found = axis_find_last_event(s, type);
    if (!found) {
        std::string context;
        long long t_ms = 0;
        if (!new_context(context, t_ms)) {
            return;
        }
        struct quex_json *obj = build_event(s, context, t_ms, event_text(s, type, state_text));
        if (!obj) {
            return;
        }
        auto *rec = static_cast<struct last_event *>(__ao2_alloc(
            sizeof(struct last_event), last_event_destructor, 0, "last event", __FILE_NAME__, __LINE__, __func__));
        if (!rec) {
            quex_json_unref(obj);
            return;
        }
        std::unique_ptr<void, ao2_ref_release> hold(rec);
        rec->event = obj;
        rec->type = __quex_strdup(type, __FILE_NAME__, __LINE__, __func__);
        if (!rec->type ||
            !__ao2_link(s->last_events, rec, 0, "link event into last_events container", __FILE_NAME__, __LINE__,
                        __func__)) {
            return;
        }
        if (now.tv_sec - s->connect_time.tv_sec <= k_grace_seconds) {
            PEL_DEBUG(8, "Absorbing initial-state event '%s' during grace period\n", type);
            return;
        }
        if (port_type && !renew_port_event(s, obj, type, state_text)) {
            return;
        }
        push_event(s, obj, true);
        return;
    }

    std::unique_ptr<void, ao2_ref_release> hold(found);
    struct quex_json *obj = found->event;
    if (port_type) {
        if (renew_port_event(s, obj, type, state_text)) {
            push_event(s, obj, true);
        }
        return;
    }
    if (now.tv_sec - member_ms(obj, "inited_at") / 1000 >= k_incident_seconds) {
        if (restart_incident(obj)) {
            push_event(s, obj, true);
        }
        return;
    }
    if (now.tv_sec - member_ms(obj, "created") / 1000 < k_repeat_seconds) {
        return;
    }
    if (set_text(obj, "created", ms_text(to_ms(now)))) {
        push_event(s, obj, false);
    }
}
