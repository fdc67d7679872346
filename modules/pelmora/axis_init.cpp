/*
 * Device set-up of the "Axis" device interface: attribute checks, the
 * per-device state with its three host containers and flags, the matching of
 * the configured subscriptions against the topic map, and the port names the
 * camera reports.
 *
 * axis_sensor_init runs on the host thread that sets the device up; the state
 * it hands out belongs to the host until axis_sensor_destroy. Container records
 * are host objects; look-ups return a reference that the caller drops.
 */
#include "pelmora_internal.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

/* ---- container records ----------------------------------------------------- */

int pel_text_hash(const char *text)
{
    // The hash starts at 5381, so a null or empty text gives 5381 itself. For "IO", 5381 * 33 =
    // 177573, xor 'I' (73) gives 177644; that times 33 is 5862252, and xor 'O' (79) gives the
    // result 5862179.
    uint32_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; ++p) {
        h = (h * 33) ^ *p;
    }
    // The unsigned sum may wrap freely; dropping the top bit keeps the returned int from being
    // negative.
    return static_cast<int>(h & 0x7fffffff);
}

// CMP_STOP ends the search at the first match. A null on either side counts as no match, so a
// record without its text is not found by key.
static int text_cmp(const char *key, const char *other)
{
    return (key && other && strcmp(key, other) == 0) ? (CMP_MATCH | CMP_STOP) : 0;
}

extern "C" {

// Also runs for a record that add_subscription gave up half-built, where the copy of the type
// failed and `type` is still null.
void axis_subscribed_event_destructor(void *obj)
{
    struct axis_subscribed_event *e = static_cast<struct axis_subscribed_event *>(obj);
    __quex_free(e->type, __FILE_NAME__, __LINE__, __func__);
}

// The record owns one reference to its event object: emit_axis_event stores there the one it got
// from build_event, so dropping the record must give it back.
void last_event_destructor(void *obj)
{
    struct last_event *e = static_cast<struct last_event *>(obj);
    if (e->event) {
        quex_json_unref(e->event);
    }
    __quex_free(e->type, __FILE_NAME__, __LINE__, __func__);
}

void port_name_destructor(void *obj)
{
    struct port_name *p = static_cast<struct port_name *>(obj);
    __quex_free(p->key, __FILE_NAME__, __LINE__, __func__);
    __quex_free(p->name, __FILE_NAME__, __LINE__, __func__);
}

// With OBJ_SEARCH_KEY set, `obj` is the bare key text; otherwise it is a whole record. Both forms
// must hash the same text, or a look-up would search a different bucket from the one the record
// was linked into.
int axis_subscribed_event_hash(const void *obj, int flags)
{
    return pel_text_hash((flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(obj)
                                                   : static_cast<const axis_subscribed_event *>(obj)->type);
}

int last_event_hash(const void *obj, int flags)
{
    return pel_text_hash((flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(obj)
                                                   : static_cast<const last_event *>(obj)->type);
}

int port_name_hash(const void *obj, int flags)
{
    return pel_text_hash((flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(obj)
                                                   : static_cast<const port_name *>(obj)->key);
}

// `obj` is the record held in the container. The flags describe `arg` alone: key text with
// OBJ_SEARCH_KEY, another record without it.
int axis_subscribed_event_cmp(void *obj, void *arg, int flags)
{
    const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(arg)
                                                : static_cast<axis_subscribed_event *>(arg)->type;
    return text_cmp(static_cast<axis_subscribed_event *>(obj)->type, key);
}

int last_event_cmp(void *obj, void *arg, int flags)
{
    const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(arg)
                                                : static_cast<last_event *>(arg)->type;
    return text_cmp(static_cast<last_event *>(obj)->type, key);
}

int port_name_cmp(void *obj, void *arg, int flags)
{
    const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(arg)
                                                : static_cast<port_name *>(arg)->key;
    return text_cmp(static_cast<port_name *>(obj)->key, key);
}

} /* extern "C" */

// A missing container or key gives null, just as a key that is not found. A non-null result
// carries a reference that the caller has to drop.
static void *find_by_key(struct ao2_container *c, const char *key)
{
    if (!c || !key) {
        return nullptr;
    }
    return __ao2_find(c, key, OBJ_SEARCH_KEY, "find by key", __FILE_NAME__, __LINE__, __func__);
}

struct axis_subscribed_event *axis_find_subscription(struct axis_sensor *s, const char *type)
{
    return static_cast<axis_subscribed_event *>(find_by_key(s->subscribed_events, type));
}

// The exact type is tried first, so a subscription to "IO.3" covers that port alone. If that fails
// for "IO.3", the dot is at offset 2 and the second look-up is for "IO". A port type without a dot
// must not be passed in, since the length of the bare type is taken from the dot's position.
int axis_subscribed(struct axis_sensor *s, const char *type)
{
    struct axis_subscribed_event *sub = axis_find_subscription(s, type);
    if (!sub && axis_is_port_type(type)) {
        /* Events of a port type always carry their port ("IO.3"); a subscription to
         * the bare type ("IO") is one to every port of it. */
        const char *dot = strchr(type, '.');
        std::string bare(type, static_cast<size_t>(dot - type));
        sub = axis_find_subscription(s, bare.c_str());
    }
    if (sub) {
        // The reference is dropped before the return, which is fine because the pointer is
        // afterwards compared with null and no longer followed.
        __ao2_ref(sub, -1, "subscription read", __FILE_NAME__, __LINE__, __func__);
    }
    return sub != nullptr;
}

struct last_event *axis_find_last_event(struct axis_sensor *s, const char *type)
{
    return static_cast<last_event *>(find_by_key(s->last_events, type));
}

struct port_name *axis_find_port_name(struct axis_sensor *s, const char *key)
{
    return static_cast<port_name *>(find_by_key(s->port_names, key));
}

/* ---- helpers --------------------------------------------------------------- */

namespace {

struct json_ref_release {
    void operator()(struct quex_json *j) const { quex_json_unref(j); }
};
using json_ptr = std::unique_ptr<struct quex_json, json_ref_release>;

// Used to hold a fresh or found record for the length of a scope. After a successful link the
// record lives on through the container; on a failed step this drop is the last one and runs the
// destructor.
struct ao2_ref_release {
    void operator()(void *o) const { __ao2_ref(o, -1, "drop", __FILE_NAME__, __LINE__, __func__); }
};

char *host_strdup(const char *s)
{
    return __quex_strdup(s, __FILE_NAME__, __LINE__, __func__);
}

struct ao2_container *make_container(int buckets, ao2_hash_fn *hash, ao2_callback_fn *cmp, const char *tag)
{
    return __ao2_container_alloc_hash(2, 0, buckets, hash, nullptr, cmp, tag, __FILE_NAME__, __LINE__, __func__);
}

/* Links one subscription record; 0 on success. */
int add_subscription(struct axis_sensor *s, const char *key)
{
    auto *rec = static_cast<axis_subscribed_event *>(
        __ao2_alloc(sizeof(axis_subscribed_event), axis_subscribed_event_destructor, 0, "subscription",
                    __FILE_NAME__, __LINE__, __func__));
    if (!rec) {
        return -1;
    }
    std::unique_ptr<void, ao2_ref_release> hold(rec);
    rec->type = host_strdup(key);
    if (!rec->type) {
        return -1;
    }
    // The host's link call returns non-zero on success, which is turned round here into 0 for
    // success and -1 for failure.
    return __ao2_link(s->subscribed_events, rec, 0, "link event into subscribed_events container", __FILE_NAME__,
                      __LINE__, __func__)
               ? 0
               : -1;
}

/* Finds the subscription key that the configured text `want` gives, or null. */
const char *subscription_key(const char *want)
{
    // A row matches by its whole type, or, for a port row, by the type followed by a dot. With row
    // "IO" n is 2, so "IO.3" matches because want[2] is '.', while "IOx" does not. Reading want[n]
    // is within the text because the first n characters have just compared equal. In the port case
    // the result is `want` itself, so it lives no longer than the caller's text; add_subscription
    // makes its own copy.
    for (int i = 0; i < AXIS_EVENT_MAP_ROWS; ++i) {
        const axis_event_row *row = &axis_event_map[i];
        if (strcmp(row->type, want) == 0) {
            return row->type;
        }
        size_t n = strlen(row->type);
        if (row->port && strncmp(want, row->type, n) == 0 && want[n] == '.') {
            return want;
        }
    }
    return nullptr;
}

void add_port_name(struct axis_sensor *s, const char *fmt, const char *number, const char *name)
{
    // The number has at most 10 digits, so the longest key, "SupervisedPort.2147483647", takes 25
    // characters and its end mark.
    char key[64];
    snprintf(key, sizeof key, fmt, number);
    auto *rec = static_cast<port_name *>(__ao2_alloc(sizeof(port_name), port_name_destructor, 0, "port name",
                                                     __FILE_NAME__, __LINE__, __func__));
    if (!rec) {
        return;
    }
    std::unique_ptr<void, ao2_ref_release> hold(rec);
    rec->key = host_strdup(key);
    rec->name = host_strdup(name);
    // A record needs both texts to be linked. If either copy failed, the name is silently left
    // out, and event_text then shows the type without a name.
    if (rec->key && rec->name) {
        __ao2_link(s->port_names, rec, 0, "link port name", __FILE_NAME__, __LINE__, __func__);
    }
}

// Takes one line of the camera's parameter list; `data` is the sensor that axis_read_port_names
// passed along. For example, "root.IOPort.I3.Input.Name=Door" stores "Door" under both "IO.3" and
// "SupervisedPort.3".
void read_port_name_line(char *line, void *data)
{
    struct axis_sensor *s = static_cast<struct axis_sensor *>(data);
    static const char k_prefix[] = "root.IOPort.I";
    if (strncmp(line, k_prefix, sizeof k_prefix - 1) != 0) {
        return;
    }
    const char *p = line + sizeof k_prefix - 1;
    long long n = axis_parse_bounded(&p, 0x7fffffff);
    // The number must be followed directly by a dot, otherwise the rest of the line cannot be one
    // of the two name settings below.
    if (n < 0 || *p != '.') {
        return;
    }
    ++p;
    char number[24];
    snprintf(number, sizeof number, "%lld", n);
    static const char k_input[] = "Input.Name=";
    static const char k_output[] = "Output.Name=";
    // The parameter tells the direction but not which event type will report the port, so the name
    // is stored under both types of that direction. event_text later looks it up by the full event
    // type.
    if (strncmp(p, k_input, sizeof k_input - 1) == 0) {
        const char *name = p + sizeof k_input - 1;
        add_port_name(s, "IO.%s", number, name);
        add_port_name(s, "SupervisedPort.%s", number, name);
    } else if (strncmp(p, k_output, sizeof k_output - 1) == 0) {
        const char *name = p + sizeof k_output - 1;
        add_port_name(s, "OutputPort.%s", number, name);
        add_port_name(s, "Relay.%s", number, name);
    }
}

} // namespace

void axis_read_port_names(struct axis_sensor *s)
{
    struct axis_endpoint ep {};
    if (!axis_device_endpoint(s->attrs, &ep)) {
        return;
    }

    char *url = axis_build_url(&ep, "/axis-cgi/param.cgi?action=list&group=IOPort");
    struct quex_str *body = quex_str_create(256);
    CURL *curl = curl_easy_init();
    if (url && body && curl) {
        // The address of `body` is passed, not its value, because the text object may be replaced
        // when it grows. Read `body` again after the transfer rather than keeping an earlier copy
        // of the pointer.
        axis_curl_common(curl, &ep, url, CURLAUTH_ANY, &body);
        // The request blocks the thread that sets the device up, so the whole transfer, connecting
        // included, is limited to three seconds.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
        long code = 0;
        // libcurl can report CURLE_OK for an HTTP error reply too, so the status must also be 200
        // before the text is parsed as parameters.
        if (curl_easy_perform(curl) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200 &&
            quex_str_strlen(body) > 0) {
            axis_for_each_line(quex_str_buffer(body), read_port_name_line, s);
        }
    }
    // The handle goes first, because it was set up with the address of `body` and with the URL.
    if (curl) {
        curl_easy_cleanup(curl);
    }
    __quex_free(body, __FILE_NAME__, __LINE__, __func__);
    __quex_free(url, __FILE_NAME__, __LINE__, __func__);
}

/* ---- init ------------------------------------------------------------------ */

static void free_partial_state(struct axis_sensor *s)
{
    // May be called at any point after the state is allocated, so axis_sensor_destroy has to
    // accept containers that are still null, as they are when no realm is found.
    axis_sensor_destroy(s);
}

// Attributes are checked before the state is allocated, so the early returns have no state to
// release; later failures go through free_partial_state. `out` is written on success alone.
extern "C" int axis_sensor_init(struct quex_category *attrs, const char *id, void **out)
{
    struct axis_endpoint ep {};
    if (axis_device_endpoint_checked(attrs, &ep) != 0) {
        return -1;
    }
    const char *user_events = quex_variable_find(attrs, "USEREVENTS");
    if (!user_events) {
        pel_log(QUEX_LOG_ERROR, "No 'USEREVENTS' attribute\n");
        return -1;
    }
    json_ptr events(quex_json_load_string(user_events, nullptr));
    // An empty array passes this check and gives a device without subscriptions; text that is not
    // a JSON array stops the set-up.
    if (!events || quex_json_typeof(events.get()) != QUEX_JSON_ARRAY) {
        pel_log(QUEX_LOG_ERROR, "Failed to parse 'USEREVENTS' attribute: '%s'\n", user_events);
        return -1;
    }

    const char *device_type = quex_variable_find(attrs, "DEVICETYPE");
    const char *policy = quex_variable_find(attrs, "RECORDING_POLICY");
    const char *policy2 = quex_variable_find(attrs, "RECORDING_POLICY_2");

    // The zeroed memory matters: members not yet set are null when a later step fails and the
    // state is destroyed.
    auto *s = static_cast<struct axis_sensor *>(
        __quex_calloc(1, sizeof(struct axis_sensor), __FILE_NAME__, __LINE__, __func__));
    if (!s) {
        return -1;
    }
    // The id, the attributes and the device type are kept as pointers without a copy, so the host
    // has to keep them alive as long as the state.
    s->id = id;
    s->attrs = attrs;
    s->device_type = device_type;
    // Either policy is enough. push_event reads this flag together with the device type "CAMERA"
    // to decide on a snapshot from the device itself.
    s->record_on_events = (policy && strcmp(policy, "onevents") == 0) || (policy2 && strcmp(policy2, "onevents") == 0);

    // The device's own realm is preferred and the global one is the fallback. One of them must
    // exist, since build_event writes the realm into each new event object.
    s->realm = quex_get_realm(id);
    if (!s->realm) {
        pel_log(QUEX_LOG_WARNING, "REALM attribute for '%s' not found\n", id ? id : "");
        s->realm = quex_get_realm(nullptr);
        if (!s->realm) {
            pel_log(QUEX_LOG_ERROR, "Global REALM attribute not found\n");
            free_partial_state(s);
            return -1;
        }
    }

    s->trace = static_cast<int32_t>(quex_options_get() & QUEX_OPT_FLAG_TRACE);
    s->subscribed_events = make_container(256, axis_subscribed_event_hash, axis_subscribed_event_cmp,
                                          "allocate subscribed_events hash");
    s->last_events = make_container(256, last_event_hash, last_event_cmp, "allocate last_event hash");
    if (!s->subscribed_events || !s->last_events) {
        pel_log(QUEX_LOG_ERROR, "Could not allocate event containers\n");
        free_partial_state(s);
        return -1;
    }

    const char *ack = quex_variable_find(attrs, "ACKNOWLEDGE_REQUIRED");
    // When set, push_event adds the "ACK" classifier to entries that open an incident, not to
    // those that continue one.
    s->ack_required = quex_strings_equal(ack, "yes") || quex_strings_equal(ack, "1");

    size_t n = quex_json_array_size(events.get());
    for (size_t i = 0; i < n; ++i) {
        struct quex_json *e = quex_json_array_get(events.get(), i);
        if (!e || quex_json_typeof(e) != QUEX_JSON_STRING) {
            continue;
        }
        const char *want = quex_json_string_get(e);
        const char *key = subscription_key(want);
        // An unknown type costs just that one entry and the remaining ones are still read, whereas
        // a failure to store a known one ends the set-up.
        if (!key) {
            pel_log(QUEX_LOG_NOTICE, "Event type '%s' not found in the our map\n", want);
            continue;
        }
        if (add_subscription(s, key) != 0) {
            pel_log(QUEX_LOG_ERROR, "Could not add subscription '%s'\n", key);
            free_partial_state(s);
            return -1;
        }
    }
    PEL_DEBUG(4, "Configured event count: %d (%s)\n", ao2_container_count(s->subscribed_events), user_events);

    // This container must exist before axis_read_port_names runs, because the line reader links
    // its records straight into it.
    s->port_names = make_container(64, port_name_hash, port_name_cmp, "allocate port_names hash");
    if (!s->port_names) {
        pel_log(QUEX_LOG_ERROR, "Could not allocate port name container\n");
        free_partial_state(s);
        return -1;
    }
    // Returns no status: if the camera cannot be reached or gives no usable answer, the container
    // stays empty and the set-up still succeeds.
    axis_read_port_names(s);
    PEL_DEBUG(4, "Port name count: %d\n", ao2_container_count(s->port_names));

    *out = s;
    return 0;
}
