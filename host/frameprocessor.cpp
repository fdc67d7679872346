// Frame processors: the registry of frame-processor records and the host's
// service channel.
#include "quex/frameprocessor.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

// The contents are not used here; callers only receive the address.
struct quex_channel {
	int unused;
};

namespace {

std::mutex registry_mutex;
// Holds the callers' pointers, not copies, so a record and its name must stay valid and unchanged
// until it is unregistered.
std::vector<quex_frameprocessor_interface *> registry;
std::atomic<bool> no_service_channel{false};
quex_channel service_channel{0};

}  // namespace

extern "C" {

int quex_frameprocessor_interface_register(struct quex_frameprocessor_interface *iface) {
	if (!iface || !iface->name)
		return -1;
	std::lock_guard<std::mutex> lock(registry_mutex);
	// Refusing the same record or an equal name leaves at most one match for a lookup.
	for (auto *registered : registry)
		if (registered == iface || strcmp(registered->name, iface->name) == 0)
			return -1;
	registry.push_back(iface);
	return 0;
}

int quex_frameprocessor_interface_unregister(struct quex_frameprocessor_interface *iface) {
	std::lock_guard<std::mutex> lock(registry_mutex);
	for (auto it = registry.begin(); it != registry.end(); ++it) {
		// Matches by address, so another record with the same name is not removed.
		if (*it == iface) {
			registry.erase(it);
			return 0;
		}
	}
	return -1;
}

struct quex_frameprocessor_interface *quex_frameprocessor_interface_find(const char *name) {
	if (!name)
		return nullptr;
	std::lock_guard<std::mutex> lock(registry_mutex);
	// The lock ends on return, so the caller must keep the record registered while using it.
	for (auto *registered : registry)
		if (strcmp(registered->name, name) == 0)
			return registered;
	return nullptr;
}

quex_channel *quex_get_channel(void) { return no_service_channel.load() ? nullptr : &service_channel; }

void quex_fault_no_service_channel(int on) { no_service_channel.store(on != 0); }

}  // extern "C"
