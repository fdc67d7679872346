/*
 * Camera probe of the "Axis" device interface and the CLI command
 * "sensor probe axis <url>" that runs it from the host's command line.
 *
 * A probe makes up to six requests in sequence on one libcurl handle, with
 * the cookie engine on so that a session cookie of the camera is sent back:
 * the device information (whose failure alone ends the probe with an error
 * text), the event capabilities, the GPIO ports and, for cameras without the
 * GPIO service, the supervised-input support, the I/O port list and the I/O
 * counts. The event types found go into the discovery attribute SENSOREVENTS.
 *
 * The probe is called by the host's discovery and by the CLI handler, each on
 * its own thread; it keeps no state between calls. The discovery item it
 * returns carries one reference for the caller; an error text is the caller's
 * to free.
 */
#include "pelmora_internal.h"

#include "quex/uri.h"

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

/* ---- handles --------------------------------------------------------------- */

struct curl_release {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using curl_ptr = std::unique_ptr<CURL, curl_release>;

struct slist_release {
    void operator()(struct curl_slist *l) const { curl_slist_free_all(l); }
};
using slist_ptr = std::unique_ptr<struct curl_slist, slist_release>;

struct json_release {
    void operator()(struct quex_json *j) const { quex_json_unref(j); }
};
using json_ptr = std::unique_ptr<struct quex_json, json_release>;

char *host_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *host_error(const char *fmt, ...)
{
    /* At most 255 bytes are kept. The camera's own message may be in the text,
     * so the cut falls between characters: the three bytes more let a character
     * that begins before the cut be seen whole, and left out. */
    static const size_t k_max = 255;
    char text[k_max + 4];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    text[pel_utf8_cut(text, strlen(text), k_max)] = '\0';
    return __quex_strdup(text, __FILE_NAME__, __LINE__, __func__);
}

/* ---- the requests of one probe ----------------------------------------------
 * One easy handle for all of them, so that the cookie engine carries what the
 * camera sets on one request to the next. */
struct probe_session {
    struct axis_endpoint ep {};
    curl_ptr curl;
    struct quex_str *body = nullptr; /* owned; the write callback may move it as it grows */
    CURLcode result = CURLE_OK;
    long code = 0;
    std::string user_agent;

    probe_session() = default;
    probe_session(const probe_session &) = delete;
    probe_session &operator=(const probe_session &) = delete;
    ~probe_session() { __quex_free(body, __FILE_NAME__, __LINE__, __func__); }
};

/* Makes the request to `path` with whatever method options are set; the
 * response text is emptied first. `what` names the step in the debug line. */
void perform(probe_session &ps, const char *what, const char *path)
{
    char *url = axis_build_url(&ps.ep, path);
    std::string u = url ? url : "";
    __quex_free(url, __FILE_NAME__, __LINE__, __func__);
    PEL_DEBUG(8, "Getting %s: '%s'\n", what, u.c_str());
    quex_str_reset(ps.body);
    ps.code = 0;
    curl_easy_setopt(ps.curl.get(), CURLOPT_URL, u.c_str());
    ps.result = curl_easy_perform(ps.curl.get());
    if (ps.result == CURLE_OK) {
        curl_easy_getinfo(ps.curl.get(), CURLINFO_RESPONSE_CODE, &ps.code);
        PEL_DEBUG(8, "Response from '%s': %ld: '%s'\n", u.c_str(), ps.code,
                  pel_log_text(quex_str_buffer(ps.body)).c_str());
    }
}

/* A step answers when its transfer succeeded with 200 and a body. */
bool answered(const probe_session &ps)
{
    return ps.result == CURLE_OK && ps.code == 200 && quex_str_strlen(ps.body) > 0;
}

char *body_text(const probe_session &ps)
{
    return quex_str_buffer(ps.body);
}

/* A POST of a JSON body; `custom` also names the method explicitly. The
 * header list must outlive the request. */
void set_json_post(probe_session &ps, struct curl_slist *json_header, const char *body, bool custom)
{
    CURL *c = ps.curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, json_header);
    if (custom) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "POST");
    }
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body);
}

/* Back to a plain GET without the JSON header. */
void reset_to_get(probe_session &ps)
{
    CURL *c = ps.curl.get();
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
    curl_easy_setopt(c, CURLOPT_POST, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<struct curl_slist *>(nullptr));
}

/* ---- the SENSOREVENTS text ----------------------------------------------- */

std::string json_escaped(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

/* The array of {"type","description"} entries; each type is listed once,
 * whichever step finds it first. The types already listed are kept in a set
 * as well: a camera may list hundreds of ports, and searching the growing
 * text for each of them would take quadratic time. */
struct event_list {
    std::string text = "[";
    std::set<std::string> types;

    bool holds(const std::string &quoted) const { return text.find(quoted) != std::string::npos; }

    void add(const std::string &type, const std::string &description)
    {
        if (!types.insert(type).second) {
            return;
        }
        if (text.size() > 1) {
            text += ",";
        }
        text += "{\"type\":\"" + json_escaped(type) + "\",\"description\":\"" + json_escaped(description) + "\"}";
    }
    /* A port entry: the type prefix and the description stem of a port row,
     * with the port id and the label. */
    void add_port(const char *type_prefix, const char *stem, const std::string &id, const std::string &label)
    {
        add(std::string(type_prefix) + "." + id, std::string(stem) + " (" + label + ")");
    }
};

const char k_io_stem[] = "Sensor alarm (digital input)";
const char k_digital_input_stem[] = "Digital input (GPIO service)";
const char k_relay_stem[] = "Relay output";
const char k_output_stem[] = "Output port state";
const char k_supervised_stem[] = "Supervised input";

const char k_json_post_header[] = "Content-Type: application/json";

/* ---- step 1: device information ------------------------------------------ */

/* Sets a text field from a property: a string sets it, any other value
 * empties it, an absent one leaves it. */
void set_property(struct quex_discovery_item *item, quex_string_field *field, struct quex_json *props,
                  const char *name)
{
    struct quex_json *v = quex_json_object_get(props, name);
    if (!v || !item) {
        return;
    }
    const char *s = quex_json_is_string(v) ? quex_json_string_get(v) : "";
    __quex_string_field_set(&item->__field_mgr, field, s);
}

/* Returns false with *error set when the probe must end. */
bool read_device_info(probe_session &ps, struct curl_slist *json_header, struct quex_discovery_item *item,
                      char **error)
{
    set_json_post(ps, json_header, "{\"apiVersion\":\"1.0\",\"method\":\"getAllProperties\"}", false);
    perform(ps, "sysinfo", "/axis-cgi/basicdeviceinfo.cgi");
    reset_to_get(ps);

    if (ps.result != CURLE_OK) {
        *error = host_error("%s", curl_easy_strerror(ps.result));
        return false;
    }
    if (ps.code != 200) {
        *error = host_error("Could not get device information. Response code: %ld", ps.code);
        return false;
    }
    if (item) {
        quex_string_field_set(item, vendor, "Axis");
    }
    const char *content_type = nullptr;
    curl_easy_getinfo(ps.curl.get(), CURLINFO_CONTENT_TYPE, &content_type);
    const char *body = body_text(ps);
    bool is_json = (content_type && strstr(content_type, "json")) || body[0] == '{';
    if (!is_json) {
        return true;
    }
    json_ptr info(quex_json_load_string(body, nullptr));
    if (!info) {
        *error = host_error("Could not parse device information response");
        return false;
    }
    if (struct quex_json *err = quex_json_object_get(info.get(), "error")) {
        const char *message = quex_json_string_get(quex_json_object_get(err, "message"));
        *error = host_error("Device info error: %s", message ? message : "unknown");
        return false;
    }
    struct quex_json *props = quex_json_object_get(quex_json_object_get(info.get(), "data"), "propertyList");
    if (props && item) {
        set_property(item, &item->model, props, "ProdNbr");
        set_property(item, &item->serial, props, "SerialNumber");
        set_property(item, &item->firmware, props, "Version");
    }
    return true;
}

/* ---- step 2: event capabilities ------------------------------------------ */

void read_event_capability_line(char *line, void *data)
{
    event_list *events = static_cast<event_list *>(data);
    for (int i = 0; i < AXIS_EVENT_MAP_ROWS; ++i) {
        const axis_event_row *row = &axis_event_map[i];
        if (strstr(line, row->topic)) {
            events->add(row->type, row->description);
            return;
        }
    }
}

/* ---- step 3: GPIO ports ---------------------------------------------------- */

/* More ports than this are not believed of a camera: the GPIO port list and the
 * I/O counts are both held to it. */
#define PROBE_MAX_PORT_COUNT 256

/* True when the camera listed its ports (even none), which makes the I/O
 * parameter steps unneeded. */
bool read_gpio_ports(probe_session &ps, struct curl_slist *json_header, event_list &events)
{
    set_json_post(ps, json_header, "{\"axgpio:GetPortList\":{}}", true);
    perform(ps, "GPIO ports", "/vapix/axgpio");
    reset_to_get(ps);
    if (!answered(ps)) {
        return false;
    }
    json_ptr reply(quex_json_load_string(body_text(ps), nullptr));
    struct quex_json *ports = quex_json_object_get(reply.get(), "Port");
    if (!ports || !quex_json_is_array(ports)) {
        return false;
    }
    size_t taken = 0;
    for (size_t i = 0; i < quex_json_array_size(ports) && taken < PROBE_MAX_PORT_COUNT; ++i) {
        struct quex_json *port = quex_json_array_get(ports, i);
        struct quex_json *id = quex_json_object_get(port, "PortId");
        struct quex_json *modes = quex_json_object_get(port, "SupportedModes");
        if (!id || !quex_json_is_string(id) || !modes || !quex_json_is_array(modes)) {
            continue;
        }
        ++taken;
        std::string pid = quex_json_string_get(id);
        for (size_t m = 0; m < quex_json_array_size(modes); ++m) {
            const char *mode = quex_json_string_get(quex_json_array_get(modes, m));
            if (!mode) {
                continue;
            }
            if (strcmp(mode, "DigitalInput") == 0) {
                events.add_port("IO", k_io_stem, pid, pid);
                events.add_port("DigitalInput", k_digital_input_stem, pid, pid);
            } else if (strcmp(mode, "RelayOutput") == 0) {
                events.add_port("Relay", k_relay_stem, pid, pid);
            } else if (strcmp(mode, "OpenCollectorOutput") == 0) {
                events.add_port("OutputPort", k_output_stem, pid, pid);
            } else if (strcmp(mode, "SupervisedInput") == 0) {
                events.add_port("SupervisedPort", k_supervised_stem, pid, pid);
            }
        }
    }
    return true;
}

/* ---- step 5: the I/O port list --------------------------------------------- */

#define PROBE_MAX_PORTS 32
#define PROBE_PORT_NAME_MAX 63

struct io_port {
    uint32_t number;
    enum { none, input, output } direction;
    bool relay;
    std::string input_name;
    std::string output_name;
};

struct io_port_list {
    std::vector<io_port> ports;

    io_port *find_or_make(uint32_t n)
    {
        for (io_port &p : ports) {
            if (p.number == n) {
                return &p;
            }
        }
        if (ports.size() >= PROBE_MAX_PORTS) {
            return nullptr;
        }
        ports.push_back(io_port{n, io_port::none, false, {}, {}});
        return &ports.back();
    }
};

/* The rest of `line` after `prefix`, or null when the line does not begin with it. */
const char *after(const char *line, const char *prefix)
{
    size_t n = strlen(prefix);
    return strncmp(line, prefix, n) == 0 ? line + n : nullptr;
}

/* A port name as the camera gave it, made fit for SENSOREVENTS: UTF-8 (the
 * host's JSON refuses anything else, and with it the whole list) and cut to
 * PROBE_PORT_NAME_MAX bytes at a whole character. */
std::string port_label(const char *name)
{
    std::string label = pel_utf8_clean(name);
    label.resize(pel_utf8_cut(label.data(), label.size(), PROBE_PORT_NAME_MAX));
    return label;
}

void read_io_port_line(char *line, void *data)
{
    io_port_list *list = static_cast<io_port_list *>(data);
    const char *p = after(line, "root.IOPort.I");
    if (!p) {
        return;
    }
    long long n = axis_parse_bounded(&p, 0xffffffffLL);
    if (n < 0 || *p != '.') {
        return;
    }
    io_port *port = list->find_or_make(static_cast<uint32_t>(n));
    if (!port) {
        return;
    }
    ++p;
    const char *v;
    if ((v = after(p, "Direction="))) {
        if (strcmp(v, "input") == 0) {
            port->direction = io_port::input;
        } else if (strcmp(v, "output") == 0) {
            port->direction = io_port::output;
        }
    } else if ((v = after(p, "Usage="))) {
        if (strcmp(v, "Relay") == 0) {
            port->relay = true;
        }
    } else if ((v = after(p, "Input.Name="))) {
        port->input_name = port_label(v);
    } else if ((v = after(p, "Output.Name="))) {
        port->output_name = port_label(v);
    }
}

/* Adds the entries of the listed ports; true when some port has a direction. */
bool add_io_port_entries(const io_port_list &list, bool supervised, event_list &events)
{
    bool found = false;
    for (const io_port &p : list.ports) {
        std::string n = std::to_string(p.number);
        if (p.direction == io_port::input) {
            const std::string &label = !p.input_name.empty() ? p.input_name : !p.output_name.empty() ? p.output_name : n;
            events.add_port("IO", k_io_stem, n, label);
            if (supervised) {
                events.add_port("SupervisedPort", k_supervised_stem, n, label);
            }
            found = true;
        } else if (p.direction == io_port::output) {
            const std::string &label = !p.output_name.empty() ? p.output_name : !p.input_name.empty() ? p.input_name : n;
            if (p.relay) {
                events.add_port("Relay", k_relay_stem, n, label);
            } else {
                events.add_port("OutputPort", k_output_stem, n, label);
            }
            found = true;
        }
    }
    return found;
}

/* ---- step 6: the I/O counts ------------------------------------------------ */

struct io_counts {
    long long inputs = 0;
    long long outputs = 0;
};

long long read_count(const char *digits)
{
    long long n = axis_parse_bounded(&digits, PROBE_MAX_PORT_COUNT);
    return n < 0 ? PROBE_MAX_PORT_COUNT : n;
}

void read_io_count_line(char *line, void *data)
{
    io_counts *counts = static_cast<io_counts *>(data);
    const char *p = after(line, "root.");
    if (!p) {
        p = line;
    }
    const char *v;
    if ((v = after(p, "Input.NbrOfInputs="))) {
        counts->inputs = read_count(v);
    } else if ((v = after(p, "Output.NbrOfOutputs="))) {
        counts->outputs = read_count(v);
    }
}

/* ---- the probe -------------------------------------------------------------- */

/* Asks the camera for everything after its device information and returns
 * the SENSOREVENTS text. */
std::string read_event_types(probe_session &ps, struct curl_slist *json_header)
{
    event_list events;

    perform(ps, "event caps", "/axis-cgi/paramdump.cgi?action=list&group=Event");
    if (answered(ps)) {
        axis_for_each_line(body_text(ps), read_event_capability_line, &events);
    }

    if (read_gpio_ports(ps, json_header, events)) {
        events.text += "]";
        return events.text;
    }

    perform(ps, "SupervisedIO capability", "/axis-cgi/param.cgi?action=list&group=Properties.API.SupervisedIO");
    bool supervised = answered(ps) && strstr(body_text(ps), "SupervisedIO=yes") != nullptr;

    perform(ps, "IOPort params", "/axis-cgi/param.cgi?action=list&group=IOPort");
    if (answered(ps)) {
        io_port_list list;
        axis_for_each_line(body_text(ps), read_io_port_line, &list);
        if (add_io_port_entries(list, supervised, events)) {
            events.text += "]";
            return events.text;
        }
    }

    perform(ps, "IO counts", "/axis-cgi/param.cgi?action=list&group=Input.NbrOfInputs&group=Output.NbrOfOutputs");
    io_counts counts;
    bool counted = answered(ps);
    if (counted) {
        axis_for_each_line(body_text(ps), read_io_count_line, &counts);
        for (long long j = 0; j < counts.inputs; ++j) {
            std::string n = std::to_string(j);
            events.add_port("IO", k_io_stem, n, n);
            if (supervised) {
                events.add_port("SupervisedPort", k_supervised_stem, n, n);
            }
        }
        for (long long j = 0; j < counts.outputs; ++j) {
            std::string n = std::to_string(j);
            events.add_port("OutputPort", k_output_stem, n, n);
        }
    }
    if (!counted || (counts.inputs == 0 && counts.outputs == 0)) {
        /* The camera named the digital-input event but no port: port 0 is the one it has. */
        if ((events.holds("\"IO\"") || events.holds("\"IO.")) && !events.holds("\"IO.0\"")) {
            events.add("IO.0", "Sensor alarm (digital input) (port 0)");
        }
    }
    events.text += "]";
    return events.text;
}

/* The probe's address attributes, checked as the device set-up checks
 * DEVIP and HTTP_PORT; an error text when they cannot make a URL. The values
 * are not echoed: a mistyped host may carry a password. */
char *check_endpoint(const struct axis_endpoint &ep)
{
    if (!ep.host) {
        return host_error("No 'host' attribute");
    }
    if (!axis_valid_host(ep.host)) {
        return host_error("Invalid 'host' attribute");
    }
    if (!ep.port) {
        return host_error("No 'port' attribute");
    }
    if (!axis_valid_port(ep.port)) {
        return host_error("Invalid 'port' attribute");
    }
    return nullptr;
}

} // namespace

extern "C" struct quex_discovery_item *axis_sensor_probe(struct quex_category *attrs, char **error)
{
    char *err = nullptr;
    struct quex_discovery_item *item = quex_discovery_item_alloc();

    probe_session ps;
    ps.ep.host = quex_variable_find(attrs, "host");
    ps.ep.port = quex_variable_find(attrs, "port");
    ps.ep.user = quex_variable_find(attrs, "user");
    ps.ep.password = quex_variable_find(attrs, "password");
    err = check_endpoint(ps.ep);

    if (!err) {
        ps.curl.reset(curl_easy_init());
        ps.body = quex_str_create(1024);
        if (!ps.curl || !ps.body) {
            err = host_error("Could not set up the camera request");
        }
    }
    slist_ptr json_header;
    if (!err) {
        json_header.reset(curl_slist_append(nullptr, k_json_post_header));
        if (!json_header) {
            err = host_error("Could not set up the camera request");
        }
    }
    if (!err) {
        CURL *c = ps.curl.get();
        char *base = axis_build_url(&ps.ep, "/");
        axis_curl_common(c, &ps.ep, base ? base : "", CURLAUTH_ANY, &ps.body);
        __quex_free(base, __FILE_NAME__, __LINE__, __func__);
        ps.user_agent = axis_user_agent();
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, ps.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");

        if (read_device_info(ps, json_header.get(), item, &err)) {
            std::string sensor_events = read_event_types(ps, json_header.get());
            if (item) {
                quex_variable_append(item->attrs, _quex_variable_new("SENSOREVENTS", sensor_events.c_str(), ""));
            }
        }
    }

    if (err) {
        if (error) {
            *error = err;
        } else {
            __quex_free(err, __FILE_NAME__, __LINE__, __func__);
        }
    }
    return item;
}

namespace {

const char k_usage[] = "Usage: sensor probe axis <url>\n"
                       "       Probe Axis sensor\n"
                       "       Example: sensor probe axis http://admin:secret@192.168.0.90:80/\n";

/* The URL as it may be shown: the user information, everything from "//"
 * (from the start when the URL has no scheme) through the last "@", is left
 * out. The last "@" of the whole text is taken because a password may itself
 * hold "/", "?", "#" or "@"; an "@" in a path hides more than needed, never
 * less. */
std::string url_without_user_info(const char *url)
{
    std::string u = url ? url : "";
    size_t start = u.find("//");
    start = start == std::string::npos ? 0 : start + 2;
    size_t at = u.rfind('@');
    if (at == std::string::npos || at < start) {
        return u;
    }
    return u.substr(0, start) + u.substr(at + 1);
}

void add_attr(struct quex_category *cat, const char *name, const std::string &value)
{
    quex_variable_append(cat, _quex_variable_new(name, value.c_str(), ""));
}

} // namespace

extern "C" char *cli_handle_probe(struct quex_cli_entry *e, int cmd, struct quex_cli_args *a)
{
    if (cmd == QUEX_CLI_INIT) {
        e->command = "sensor probe axis";
        e->usage = k_usage;
        return QUEX_CLI_SUCCESS;
    }
    if (cmd == QUEX_CLI_GENERATE) {
        return QUEX_CLI_SUCCESS;
    }
    if (!a || a->argc <= 3) {
        return QUEX_CLI_SHOWUSAGE;
    }
    const char *url = a->argv[3];
    std::string shown = url_without_user_info(url);
    quex_cli(a->fd, "Probing '%s'. Please wait...\n", shown.c_str());
    struct quex_uri *uri = quex_uri_parse_http(url);
    if (!uri) {
        quex_cli(a->fd, "Wrong url: %s\n", shown.c_str());
        return QUEX_CLI_SUCCESS;
    }
    struct quex_category *cat = quex_category_new("", "", -1);
    if (!cat) {
        __ao2_ref(uri, -1, "uri", __FILE_NAME__, __LINE__, __func__);
        return QUEX_CLI_SUCCESS;
    }
    /* The host's parser hands an IPv6 literal back without its brackets; the
     * probe builds its URLs from the host as it stands, so they go back on. */
    std::string host = quex_uri_host(uri) ? quex_uri_host(uri) : "";
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    add_attr(cat, "host", host);
    add_attr(cat, "port", quex_uri_port(uri) ? quex_uri_port(uri) : "");
    const char *userinfo = quex_uri_user_info(uri);
    if (userinfo && *userinfo) {
        const char *colon = strchr(userinfo, ':');
        if (colon) {
            add_attr(cat, "user", std::string(userinfo, static_cast<size_t>(colon - userinfo)));
            add_attr(cat, "password", colon + 1);
        }
    }
    __ao2_ref(uri, -1, "uri", __FILE_NAME__, __LINE__, __func__);

    char *error = nullptr;
    struct quex_discovery_item *item = axis_sensor_probe(cat, &error);
    if (error) {
        quex_cli(a->fd, "ERROR: '%s'\n", error);
        __quex_free(error, __FILE_NAME__, __LINE__, __func__);
    } else if (item) {
        quex_cli(a->fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model,
                 item->firmware, item->serial);
        quex_cli(a->fd, "Attrs:\n");
        for (struct quex_variable *v = quex_category_first(item->attrs); v; v = v->next) {
            quex_cli(a->fd, "   %s: '%s'\n", v->name, v->value);
        }
    }
    if (item) {
        __ao2_ref(item, -1, "discovery item", __FILE_NAME__, __LINE__, __func__);
    }
    quex_category_destroy(cat);
    return QUEX_CLI_SUCCESS;
}

extern "C" {
struct quex_cli_entry cli_probe_entry = {
    nullptr, "Probe Axis sensor", nullptr, cli_handle_probe, nullptr,
};
}
