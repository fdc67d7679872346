/*
 * The pelmora module entry: its module record, the load and unload steps, the
 * "Axis" device interface record and the small device callbacks (run, option,
 * get values, stop, destroy), plus the logging and clock helpers the other
 * files share.
 *
 * The module record is registered by a load-time constructor and unregistered
 * by an unload-time destructor. The host calls load and unload on its loader
 * thread and the device callbacks from its own threads; stop and the option
 * callback may come from another thread while run is in progress.
 */
#include "pelmora_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {
static int load_module(void);
static int unload_module(void);
}

static struct quex_module_info module_info = {
    .self = nullptr,
    .load = load_module,
    .reload = nullptr,
    .unload = unload_module,
    .name = PEL_MODULE_NAME,
    .description = "Axis sensors support",
    .flags = 2,
    .buildopt_sum = QUEX_BUILDOPT_SUM,
    .load_pri = 40,
    .required_modules = "extconfig,http_websocket",
    .optional_modules = nullptr,
    .enhances = nullptr,
    .reserved1 = nullptr,
    .reserved2 = nullptr,
    .reserved3 = nullptr,
    .reserved4 = nullptr,
    .support_level = 2,
};

extern "C" __attribute__((visibility("default"))) struct quex_module *__internal_pelmora_self(void)
{
    return module_info.self;
}

static struct quex_device_interface axis_device_interface = {
    3,
    "Axis",
    nullptr,
    axis_sensor_probe,
    axis_sensor_init,
    axis_sensor_run,
    axis_sensor_set_option,
    axis_sensor_get_values,
    axis_sensor_stop,
    axis_sensor_destroy,
    nullptr,
};

extern "C" {

static int load_module(void)
{
    (void)quex_device_interface_register(&axis_device_interface);
    __quex_cli_register_multiple(&cli_probe_entry, 1, __internal_pelmora_self());
    return 0;
}

static int unload_module(void)
{
    quex_device_interface_unregister(&axis_device_interface);
    quex_cli_unregister_multiple(&cli_probe_entry, 1);
    return 0;
}

__attribute__((constructor)) static void pelmora_register(void)
{
    quex_module_register(&module_info);
}

__attribute__((destructor)) static void pelmora_unregister(void)
{
    quex_module_unregister(&module_info);
}

int axis_sensor_run(void *state, quex_device_progress_cb progress, void *progress_data)
{
    struct axis_sensor *s = static_cast<struct axis_sensor *>(state);
    if (!s) {
        return -1;
    }
    /* Once the camera turned out to lack the legacy interface, every run goes straight to the websocket. */
    return s->use_websocket ? axis_sensor_loop_ws(s, progress, progress_data)
                            : axis_sensor_loop(s, progress, progress_data);
}

int axis_sensor_set_option(void *state, struct quex_device_option *option)
{
    struct axis_sensor *s = static_cast<struct axis_sensor *>(state);
    if (!s || !option || !option->value) {
        return 0;
    }
    if (option->id == 1) {
        __atomic_store_n(&s->trace, *option->value, __ATOMIC_SEQ_CST);
    }
    return 0;
}

struct quex_device_values axis_sensor_get_values(void *state)
{
    struct quex_device_values v {};
    const struct axis_sensor *s = static_cast<const struct axis_sensor *>(state);
    if (s) {
        v.ivalue = s->value_i;
        v.dvalue = s->value_d;
    }
    return v;
}

void axis_sensor_stop(void *state)
{
    struct axis_sensor *s = static_cast<struct axis_sensor *>(state);
    if (s) {
        __atomic_store_n(&s->stop, 1, __ATOMIC_SEQ_CST);
    }
}

void axis_sensor_destroy(void *state)
{
    struct axis_sensor *s = static_cast<struct axis_sensor *>(state);
    if (!s) {
        return;
    }
    __ao2_cleanup_debug(s->subscribed_events, "cleanup subscribed_events", __FILE_NAME__, __LINE__, __func__);
    __ao2_cleanup_debug(s->last_events, "cleanup last_events", __FILE_NAME__, __LINE__, __func__);
    __ao2_cleanup_debug(s->port_names, "cleanup port_names", __FILE_NAME__, __LINE__, __func__);
    __quex_free(s->realm, __FILE_NAME__, __LINE__, __func__);
    __quex_free(s, __FILE_NAME__, __LINE__, __func__);
}

} /* extern "C" */

int axis_sensor_stopped(const struct axis_sensor *s)
{
    return __atomic_load_n(&s->stop, __ATOMIC_SEQ_CST);
}

int axis_sensor_tracing(const struct axis_sensor *s)
{
    return __atomic_load_n(&s->trace, __ATOMIC_SEQ_CST);
}

unsigned long long axis_sensor_id_num(const struct axis_sensor *s)
{
    return s->id ? strtoull(s->id, nullptr, 16) : 0;
}

int pel_debug_enabled(int level, const char *file)
{
    return quex_debug_enabled(level, PEL_MODULE_NAME, file);
}

struct timeval pel_now(void)
{
    return quex_tvnow();
}
