// quex-host device, probe and cli: drive the device interfaces and the CLI entries of the
// loaded modules.
//
// device: sets one device up from --attr assignments, runs it on the host's device driver
// until --seconds have passed or SIGINT/SIGTERM arrives, and prints every audit entry it
// raises as an "audit" line. probe: prints the discovery item as a "discovery" line. cli: runs
// one CLI command, its output going to standard output. All three run on the main thread;
// audit lines come from the device's thread through emit_json_line.
#include "commands.h"

#include "quex/cli.h"
#include "quex/config.h"
#include "quex/device.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/objects.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace quexhost {
namespace {

// The options shared by device and probe.
struct DeviceArgs {
	std::string type;
	std::vector<std::pair<std::string, std::string>> attrs;
	double seconds = -1; // device only; below 0: until a signal
};

int parse_device_args(const Args &args, bool with_seconds, DeviceArgs &out) {
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &a = args[i];
		if (i + 1 >= args.size())
			return usage_error("%s needs a value", a.c_str());
		const std::string &v = args[++i];
		if (a == "--type") {
			out.type = v;
		} else if (a == "--attr") {
			std::string name, value;
			if (!split_assignment(v, name, value))
				return usage_error("--attr needs NAME=VALUE, not '%s'", v.c_str());
			out.attrs.emplace_back(name, value);
		} else if (a == "--seconds" && with_seconds) {
			char *end = nullptr;
			out.seconds = strtod(v.c_str(), &end);
			if (!end || *end || out.seconds < 0)
				return usage_error("--seconds needs a number of seconds, not '%s'", v.c_str());
		} else {
			return usage_error("unknown option %s", a.c_str());
		}
	}
	if (out.type.empty())
		return usage_error("--type is required");
	return kExitOk;
}

quex_category *make_category(const DeviceArgs &d) {
	quex_category *cat = quex_category_new("device", "", -1);
	for (const auto &[name, value] : d.attrs)
		quex_variable_append(cat, _quex_variable_new(name.c_str(), value.c_str(), ""));
	return cat;
}

// Waits `seconds` (below 0: forever) or until SIGINT/SIGTERM; the signals must be blocked.
void wait_for_end(const sigset_t &signals, double seconds) {
	for (;;) {
		int sig;
		if (seconds < 0) {
			if (sigwait(&signals, &sig) == 0)
				return;
			continue;
		}
		timespec ts;
		ts.tv_sec = static_cast<time_t>(seconds);
		ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
		if (sigtimedwait(&signals, nullptr, &ts) >= 0 || errno == EAGAIN)
			return;
	}
}

// Sets the text member `key` of `object`. A text the host's JSON cannot hold (it holds only
// UTF-8) is left out with a warning that names it by `shown` (its place in the line); the
// name itself is not shown when it is the part that cannot be held.
void set_discovery_text(quex_json *object, const char *key, const char *text, const std::string &shown) {
	quex_json *name = quex_json_string_create(key);
	if (!name) {
		quex_log(QUEX_LOG_WARNING, "quex-host", __LINE__, __func__,
		         "An attribute left out of the discovery line: its name is not valid UTF-8\n");
		return;
	}
	quex_json_unref(name);
	quex_json *value = quex_json_string_create(text ? text : "");
	if (!value) {
		quex_log(QUEX_LOG_WARNING, "quex-host", __LINE__, __func__,
		         "'%s' left out of the discovery line: its text is not valid UTF-8\n", shown.c_str());
		return;
	}
	quex_json_object_set(object, key, value);
}

}  // namespace

int check_device_args(const Args &args) {
	DeviceArgs d;
	return parse_device_args(args, true, d);
}

int check_probe_args(const Args &args) {
	DeviceArgs d;
	return parse_device_args(args, false, d);
}

int check_cli_args(const Args &args) {
	return args.empty() ? usage_error("cli needs the words of a command") : kExitOk;
}

quex_json *discovery_line(const quex_discovery_item *item, const char *error) {
	quex_json *line = quex_json_object_create();
	quex_json_object_set(line, "kind", quex_json_string_create("discovery"));
	if (item) {
		set_discovery_text(line, "vendor", item->vendor, "vendor");
		set_discovery_text(line, "model", item->model, "model");
		set_discovery_text(line, "firmware", item->firmware, "firmware");
		set_discovery_text(line, "serial", item->serial, "serial");
		quex_json *attr_obj = quex_json_object_create();
		for (quex_variable *v = quex_category_first(item->attrs); v; v = v->next)
			set_discovery_text(attr_obj, v->name, v->value, std::string("attrs.") + v->name);
		quex_json_object_set(line, "attrs", attr_obj);
	}
	if (error)
		set_discovery_text(line, "error", error, "error");
	return line;
}

int cmd_device(const Args &args) {
	DeviceArgs d;
	if (int rc = parse_device_args(args, true, d))
		return rc;
	if (!quex_device_interface_find(d.type.c_str()))
		return failure("no device interface '%s' (is its module loaded?)", d.type.c_str());

	// Block the ending signals before the device thread starts, so that it inherits the mask
	// and only this thread takes them.
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);

	quex_category *attrs = make_category(d);
	char *error = nullptr;
	quex_device_runner *ds = quex_device_runner_start(d.type.c_str(), attrs, "1", &error);
	int status = kExitOk;
	if (!ds) {
		status = failure("device did not start: %s", error ? error : "unknown reason");
		__quex_free(error, __FILE__, __LINE__, __func__);
	} else {
		wait_for_end(signals, d.seconds);
		quex_device_runner_stop(ds);
	}
	quex_category_destroy(attrs);
	pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
	return status;
}

int cmd_probe(const Args &args) {
	DeviceArgs d;
	if (int rc = parse_device_args(args, false, d))
		return rc;
	quex_device_interface *iface = quex_device_interface_find(d.type.c_str());
	if (!iface)
		return failure("no device interface '%s' (is its module loaded?)", d.type.c_str());
	quex_category *attrs = make_category(d);
	char *error = nullptr;
	quex_discovery_item *item = iface->probe(attrs, &error);
	quex_category_destroy(attrs);

	emit_json_line(discovery_line(item, error));
	if (item)
		__ao2_ref(item, -1, "probe result", __FILE__, __LINE__, __func__);
	int status = kExitOk;
	if (error)
		status = failure("probe failed: %s", error);
	else if (!item)
		status = failure("probe gave no discovery item");
	__quex_free(error, __FILE__, __LINE__, __func__);
	return status;
}

int cmd_cli(const Args &args) {
	if (int rc = check_cli_args(args))
		return rc;
	std::vector<const char *> words;
	for (const auto &a : args)
		words.push_back(a.c_str());
	fflush(stdout);
	int rc = quex_cli_command(STDOUT_FILENO, static_cast<int>(words.size()), words.data());
	if (rc < 0)
		return usage_error("no CLI command '%s'", args[0].c_str());
	if (rc == 1)
		return kExitUsage;
	return kExitOk;
}

}  // namespace quexhost
