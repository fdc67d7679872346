/*
 * Camera probe of the "Axis" device interface and the CLI command
 * "sensor probe axis <url>" that runs it from the host's command line.
 *
 * The probe is called by the host's discovery and by the CLI handler, each on
 * its own thread; it keeps no state between calls. The discovery item it
 * returns carries one reference for the caller; an error text is the caller's
 * to free.
 */
#include "pelmora_internal.h"

#include "quex/uri.h"

#include <cstring>
#include <string>

extern "C" struct quex_discovery_item *axis_sensor_probe(struct quex_category *attrs, char **error)
{
    (void)attrs;
    struct quex_discovery_item *item = quex_discovery_item_alloc();
    if (error) {
        *error = __quex_strdup("Camera probing is not available yet", __FILE_NAME__, __LINE__, __func__);
    }
    return item;
}

namespace {

const char k_usage[] = "Usage: sensor probe axis <url>\n"
                       "       Probe Axis sensor\n"
                       "       Example: sensor probe axis http://admin:secret@192.168.0.90:80/\n";

/* The URL as it may be shown: everything from "//" up to the last "@" before
 * the host (user information) is left out. */
std::string url_without_user_info(const char *url)
{
    std::string u = url ? url : "";
    size_t start = u.find("//");
    if (start == std::string::npos) {
        return u;
    }
    start += 2;
    size_t slash = u.find('/', start);
    size_t at = u.rfind('@', slash == std::string::npos ? std::string::npos : slash);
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
    add_attr(cat, "host", quex_uri_host(uri) ? quex_uri_host(uri) : "");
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
