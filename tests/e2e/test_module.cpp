// A small module of the tests: registers an "Analytics" frame processor, an "Axis" device
// interface and the CLI command "test echo", so that quex-host's commands can be driven without
// the project's modules.
#include "quex/audit.h"
#include "quex/cli.h"
#include "quex/config.h"
#include "quex/device.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/json.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/module.h"
#include "quex/objects.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// State of one channel, created by tm_init and deleted by tm_destroy. The count starts at 0 and is
// raised before it is printed, so the first frame reads 1.
struct ChannelContext {
	std::string name;
	int frames = 0;
};

int tm_init(quex_channel *, quex_category *, const char *name, void *, void **priv) {
	*priv = new ChannelContext{name ? name : "", 0};
	return 0;
}

// Hands every frame back with a metadata text that counts the frames of the channel.
quex_frame *tm_process(void *priv, quex_frame *frame) {
	auto *ctx = static_cast<ChannelContext *>(priv);
	// The longest int takes 11 characters and the fixed text 8, so the output always fits and n is
	// its true length. The third frame gives [{"n":3}], 9 characters.
	char text[64];
	int n = snprintf(text, sizeof text, "[{\"n\":%d}]", ++ctx->frames);
	// The frame keeps the text after this function returns, so it gets a heap copy instead of the
	// stack buffer.
	char *block = quex_strndup(text, static_cast<size_t>(n));
	size_t old_size = 0;
	int old_kind = 0;
	// The old text is fetched before the slot is overwritten and freed only afterwards, so the
	// slot never points at freed memory. Data not marked as owned is left alone.
	void *old = quex_frame_get_data2(frame, QUEX_FRAME_SLOT_METADATA, &old_size, &old_kind);
	quex_frame_set_data(frame, QUEX_FRAME_SLOT_METADATA, block, static_cast<size_t>(n), QUEX_FRAME_OWNED);
	if (old && old_kind == QUEX_FRAME_OWNED)
		quex_free(old);
	return frame;
}

// Nothing is held back between calls, so there is nothing to flush.
int tm_flush(void *) { return 0; }
int tm_destroy(void *priv) {
	delete static_cast<ChannelContext *>(priv);
	return 0;
}
void tm_attached(void *) {}
void tm_detached(void *, void *, int) {}

quex_frameprocessor_interface frame_iface = {"Analytics", -1, 0, tm_init, tm_process, tm_flush,
                                             tm_destroy, tm_attached, tm_detached, nullptr};

// State of one device, from tm_dev_init to tm_dev_destroy. stop is atomic so that tm_stop can set
// it from another thread while tm_run is looping.
struct DeviceState {
	std::string id;
	std::string host;
	std::atomic<bool> stop{false};
};

quex_discovery_item *tm_probe(quex_category *attrs, char **error) {
	const char *host = quex_variable_find(attrs, "host");
	if (!host) {
		*error = quex_strdup("no host");
		return nullptr;
	}
	quex_discovery_item *item = quex_discovery_item_alloc();
	quex_string_field_set(item, vendor, "Test vendor");
	quex_string_field_set(item, model, host);
	quex_string_field_set(item, firmware, "1.0");
	quex_string_field_set(item, serial, "0001");
	quex_variable_append(item->attrs, _quex_variable_new("SENSOREVENTS", "[]", ""));
	// "attr.NAME" attributes of the probe come back as the item's attributes NAME, texts as given.
	for (quex_variable *v = quex_category_first(attrs); v; v = v->next)
		if (strncmp(v->name, "attr.", 5) == 0)
			quex_variable_append(item->attrs, _quex_variable_new(v->name + 5, v->value, ""));
	return item;
}

// A missing DEVIP fails before anything is allocated, and state is then left untouched.
int tm_dev_init(quex_category *attrs, const char *id, void **state) {
	const char *host = quex_variable_find(attrs, "DEVIP");
	if (!host)
		return -1;
	*state = new DeviceState{id ? id : "", host, {}};
	return 0;
}

// One run raises one audit entry and returns; stop makes later runs return at once.
int tm_run(void *state, quex_device_progress_cb, void *) {
	auto *ds = static_cast<DeviceState *>(state);
	if (ds->stop)
		return 0;
	quex_json *event = quex_json_pack("{s:s, s:s}", "type", "test-event", "device", ds->id.c_str());
	quex_auditentry *entry = quex_auditentry_alloc_internal(3, event);
	quex_auditlog_push(entry);
	// Drops this function's own reference once the entry has been pushed.
	ao2_cleanup(entry);
	// Waits up to 200 times 5 ms, about one second, looking at stop before each sleep, so a stop
	// request ends the run within roughly one step.
	for (int i = 0; i < 200 && !ds->stop; ++i)
		usleep(5000);
	return 0;
}

int tm_set_option(void *, quex_device_option *) { return 0; }
quex_device_values tm_get_values(void *) { return {0, 0.0}; }
// Only raises the flag and does not wait for tm_run to return. Nothing lowers it again.
void tm_stop(void *state) { static_cast<DeviceState *>(state)->stop = true; }
// tm_run reads the state until it returns, so this may only be called after that.
void tm_dev_destroy(void *state) { delete static_cast<DeviceState *>(state); }

quex_device_interface device_iface = {3, "Axis", nullptr, tm_probe, tm_dev_init, tm_run,
                                      tm_set_option, tm_get_values, tm_stop, tm_dev_destroy, nullptr};

// The INIT call fills in the command words and usage, and the HANDLER call does the work. Other
// calls succeed without doing anything.
char *tm_cli_echo(quex_cli_entry *entry, int cmd, quex_cli_args *args) {
	if (cmd == QUEX_CLI_INIT) {
		entry->command = "test echo";
		entry->usage = "Usage: test echo WORDS...\n";
		return QUEX_CLI_SUCCESS;
	}
	if (cmd != QUEX_CLI_HANDLER)
		return QUEX_CLI_SUCCESS;
	// argv includes the command's own two words, so the text starts at index 2. For "test echo
	// hello world" argc is 4, and the loop prints "hello" and then " world".
	if (args->argc < 3)
		return QUEX_CLI_SHOWUSAGE;
	for (int i = 2; i < args->argc; ++i)
		quex_cli(args->fd, "%s%s", i > 2 ? " " : "", args->argv[i]);
	quex_cli(args->fd, "\n");
	return QUEX_CLI_SUCCESS;
}

// The null command and usage are filled in by tm_cli_echo on its INIT call.
quex_cli_entry cli_entries[] = {{nullptr, "Echo words", nullptr, tm_cli_echo, nullptr}};

int load_module() {
	// Tells the tests that quex-host went as far as loading the modules.
	quex_log(QUEX_LOG_NOTICE, "test_module.cpp", __LINE__, __func__, "testmod loaded\n");
	if (quex_frameprocessor_interface_register(&frame_iface) != 0)
		return 1;
	if (quex_device_interface_register(&device_iface) != 0) {
		quex_frameprocessor_interface_unregister(&frame_iface);
		return 1;
	}
	__quex_cli_register_multiple(cli_entries, 1, nullptr);
	return 0;
}

// Undoes load_module in reverse order.
int unload_module() {
	quex_cli_unregister_multiple(cli_entries, 1);
	quex_device_interface_unregister(&device_iface);
	quex_frameprocessor_interface_unregister(&frame_iface);
	return 0;
}

quex_module_info module_info = {nullptr, load_module, nullptr, unload_module, "testmod", "Test module", 2,
                                QUEX_BUILDOPT_SUM, 40, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, 2};

// Runs when the shared object is loaded and only announces module_info. The interfaces are
// registered later, when load_module is called.
__attribute__((constructor)) void register_module() { quex_module_register(&module_info); }
__attribute__((destructor)) void unregister_module() { quex_module_unregister(&module_info); }

}  // namespace
