// Device interface of the host stand-in: string fields, discovery items, the registry of device
// interfaces, realms, the version text, and the driver that runs one device on its own thread.
#include "quex/device.h"

#include "quex/clock.h"
#include "quex/config.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/threads.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

/* ---- libcurl ----------------------------------------------------------------------------
 * Sensor modules make their camera requests with the libcurl of the host process. The host
 * initialises the library once, before any device thread runs (its global set-up is not to be
 * raced), and cleans it up when the host library goes away.
 */
namespace {
// Supplies what sensor modules need from their host: curl set-up, managed strings, discovery
// items, named interfaces, realms and a runner per device. A runner finds its interface by name,
// gets a state pointer from init, then calls run repeatedly on its own thread, with pauses, until
// stopping joins the thread and calls destroy. One mutex guards the interface and realm tables;
// each runner has another for its counter and stop flag. String managers take no lock here, so
// callers must serialise access to one.
struct CurlGlobal {
	CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
	~CurlGlobal() { curl_global_cleanup(); }
} curl_global;
}  // namespace

/* ---- string fields ---------------------------------------------------------------------- */

// Each field's space is one block: a header with its capacity, then the text. The manager
// links every live block so that freeing the manager frees them all.
struct quex_string_field_block {
	struct quex_string_field_block *next;
	size_t capacity;
	char text[];
};

extern "C" {

// Fields without text share this pointer. It is recognised by address and belongs to no manager,
// so it is not freed.
const char *__quex_string_field_empty = "";

}  // extern "C"

namespace {

// Steps back from the text to its header, which is valid only for a pointer that owns has
// confirmed.
quex_string_field_block *block_of(quex_string_field ptr) {
	return reinterpret_cast<quex_string_field_block *>(const_cast<char *>(ptr) -
	                                                   offsetof(quex_string_field_block, text));
}

bool owns(const quex_string_field_mgr *mgr, quex_string_field ptr) {
	if (!ptr || ptr == __quex_string_field_empty)
		return false;
	for (auto *b = mgr->blocks; b; b = b->next)
		if (b->text == ptr)
			return true;
	return false;
}

}  // namespace

extern "C" {

char *__quex_string_field_alloc_space(struct quex_string_field_mgr *mgr, size_t needed) {
	if (!mgr)
		return nullptr;
	auto *b = static_cast<quex_string_field_block *>(
		__quex_malloc(sizeof(quex_string_field_block) + needed, __FILE__, __LINE__, __func__));
	if (!b)
		return nullptr;
	b->capacity = needed;
	b->text[0] = '\0';
	b->next = mgr->blocks;
	mgr->blocks = b;
	return b->text;
}

// Despite its name it moves nothing: 0 means the present block is large enough, -1 that it is too
// small or not one of this manager's.
int __quex_string_field_ptr_grow(struct quex_string_field_mgr *mgr, size_t needed, const quex_string_field *ptr) {
	if (!mgr || !ptr || !owns(mgr, *ptr))
		return -1;
	return block_of(*ptr)->capacity >= needed ? 0 : -1;
}

void __quex_string_field_release_active(struct quex_string_field_mgr *mgr, quex_string_field ptr) {
	if (!mgr || !owns(mgr, ptr))
		return;
	quex_string_field_block *target = block_of(ptr);
	// The link variable addresses the pointer leading to a block, so unlinking the head needs no
	// special case.
	for (auto **link = &mgr->blocks; *link; link = &(*link)->next) {
		if (*link == target) {
			*link = target->next;
			__quex_free(target, __FILE__, __LINE__, __func__);
			return;
		}
	}
}

void __quex_string_field_free_memory(struct quex_string_field_mgr *mgr) {
	if (!mgr)
		return;
	while (mgr->blocks) {
		auto *next = mgr->blocks->next;
		__quex_free(mgr->blocks, __FILE__, __LINE__, __func__);
		mgr->blocks = next;
	}
}

int __quex_string_field_set(struct quex_string_field_mgr *mgr, quex_string_field *field, const char *text) {
	if (!mgr || !field)
		return -1;
	if (!text || !*text) {
		__quex_string_field_release_active(mgr, *field);
		*field = __quex_string_field_empty;
		return 0;
	}
	size_t needed = strlen(text) + 1;
	if (__quex_string_field_ptr_grow(mgr, needed, field) == 0) {
		// The text may overlap the field itself, hence memmove. A block made for "cam" has
		// capacity 4 and takes "ab" in place; "camera" needs 7 and gets a new block.
		memmove(const_cast<char *>(*field), text, needed);
		return 0;
	}
	char *space = __quex_string_field_alloc_space(mgr, needed);
	if (!space)
		return -1;
	// Copying comes before the release because text may lie in the old block. A failed allocation
	// has already returned with the old value intact.
	memcpy(space, text, needed);
	__quex_string_field_release_active(mgr, *field);
	*field = space;
	return 0;
}

}  // extern "C"

/* ---- discovery items -------------------------------------------------------------------- */

namespace {

// Releases what the item owns; attrs is null when quex_discovery_item_alloc could not create it.
void discovery_item_destructor(void *obj) {
	auto *item = static_cast<quex_discovery_item *>(obj);
	__quex_string_field_free_memory(&item->__field_mgr);
	quex_category_destroy(item->attrs);
}

}  // namespace

extern "C" struct quex_discovery_item *quex_discovery_item_alloc(void) {
	auto *item = static_cast<quex_discovery_item *>(__ao2_alloc(
		sizeof(quex_discovery_item), discovery_item_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "discovery item",
		__FILE__, __LINE__, __func__));
	if (!item)
		return nullptr;
	item->vendor = item->model = item->firmware = item->serial = __quex_string_field_empty;
	item->attrs = quex_category_new("", "", -1);
	if (!item->attrs) {
		__ao2_ref(item, -1, "discovery item failed", __FILE__, __LINE__, __func__);
		return nullptr;
	}
	return item;
}

/* ---- interfaces, realms, version ---------------------------------------------------------- */

namespace {

std::mutex registry_mutex;
std::map<std::string, quex_device_interface *> interfaces;
std::map<std::string, std::string> device_realms;
bool system_realm_set = true;
std::string system_realm = "local";

}  // namespace

extern "C" {

int quex_device_interface_register(struct quex_device_interface *iface) {
	if (!iface || !iface->name)
		return -1;
	std::lock_guard<std::mutex> lock(registry_mutex);
	// A name already present is kept and the newcomer refused. The table copies the name but
	// borrows iface, which must outlive its registration.
	return interfaces.emplace(iface->name, iface).second ? 0 : -1;
}

int quex_device_interface_unregister(struct quex_device_interface *iface) {
	if (!iface || !iface->name)
		return -1;
	std::lock_guard<std::mutex> lock(registry_mutex);
	auto it = interfaces.find(iface->name);
	// The pointer must match too, so an interface refused as a duplicate cannot remove the holder
	// of the name.
	if (it == interfaces.end() || it->second != iface)
		return -1;
	interfaces.erase(it);
	return 0;
}

struct quex_device_interface *quex_device_interface_find(const char *name) {
	if (!name)
		return nullptr;
	std::lock_guard<std::mutex> lock(registry_mutex);
	auto it = interfaces.find(name);
	return it == interfaces.end() ? nullptr : it->second;
}

// Hands the caller a copy, which later realm changes cannot touch. A device without its own realm
// gives null, not the system realm.
char *quex_get_realm(const char *device_id) {
	std::lock_guard<std::mutex> lock(registry_mutex);
	if (!device_id) {
		return system_realm_set ? __quex_strdup(system_realm.c_str(), __FILE__, __LINE__, __func__) : nullptr;
	}
	auto it = device_realms.find(device_id);
	return it == device_realms.end() ? nullptr : __quex_strdup(it->second.c_str(), __FILE__, __LINE__, __func__);
}

void quex_set_realm(const char *device_id, const char *realm) {
	std::lock_guard<std::mutex> lock(registry_mutex);
	if (!device_id) {
		// The flag tells a cleared system realm from one set to an empty text.
		system_realm_set = realm != nullptr;
		system_realm = realm ? realm : "";
	} else if (realm) {
		device_realms[device_id] = realm;
	} else {
		device_realms.erase(device_id);
	}
}

const char *quex_get_version(void) {
	return "18.4.0-quex";
}

}  // extern "C"

/* ---- the driver of one device ------------------------------------------------------------- */

struct quex_device_runner {
	// Both iface and state are settled before the thread starts, so they are read without the
	// mutex; stopping and runs need it.
	quex_device_interface *iface;
	void *state;
	std::mutex mutex;
	std::condition_variable cv;
	bool stopping = false;
	unsigned runs = 0;
	pthread_t thread{};
};

namespace {

// Pause between two runs of a device, as the host waits before it reconnects a sensor.
int rerun_pause_ms() {
	// Read once per process. Unset or empty means 1000, and text that is no number becomes 0
	// through atoi, so there is no pause.
	static const int pause = [] {
		const char *v = getenv("QUEX_DEVICE_RERUN_MS");
		return v && *v ? atoi(v) : 1000;
	}();
	return pause;
}

void *device_thread(void *data) {
	auto *ds = static_cast<quex_device_runner *>(data);
	for (;;) {
		{
			std::lock_guard<std::mutex> lock(ds->mutex);
			if (ds->stopping)
				break;
		}
		// Called without the lock, so that stopping and run-count queries get through during a
		// long run.
		ds->iface->run(ds->state, nullptr, nullptr);
		std::unique_lock<std::mutex> lock(ds->mutex);
		++ds->runs;
		ds->cv.notify_all();
		// Waiting releases the mutex, which lets threads waiting on runs see the new count. The
		// predicate ends the pause early on a stop and ignores other wake-ups.
		ds->cv.wait_for(lock, std::chrono::milliseconds(rerun_pause_ms()), [ds] { return ds->stopping; });
		if (ds->stopping)
			break;
	}
	return nullptr;
}

char *error_text(const std::string &text) {
	return __quex_strdup(text.c_str(), __FILE__, __LINE__, __func__);
}

}  // namespace

extern "C" {

struct quex_device_runner *quex_device_runner_start(const char *type, struct quex_category *attrs, const char *id,
                                                  char **error) {
	quex_device_interface *iface = quex_device_interface_find(type);
	if (!iface) {
		if (error)
			*error = error_text(std::string("no device interface '") + (type ? type : "") + "'");
		return nullptr;
	}
	auto *ds = new quex_device_runner;
	ds->iface = iface;
	// A refused init gets no destroy call. Once init has succeeded, destroy must undo it, even
	// when no thread can be created.
	if (iface->init(attrs, id, &ds->state) != 0) {
		delete ds;
		if (error)
			*error = error_text("device init refused");
		return nullptr;
	}
	if (quex_pthread_create_stack(&ds->thread, nullptr, device_thread, ds, 0, __FILE__, __func__, __LINE__,
	                              "device_thread", "device") != 0) {
		iface->destroy(ds->state);
		delete ds;
		if (error)
			*error = error_text("no thread for the device");
		return nullptr;
	}
	return ds;
}

unsigned quex_device_runner_runs(struct quex_device_runner *ds) {
	std::lock_guard<std::mutex> lock(ds->mutex);
	return ds->runs;
}

// Counts from the runner's start, so a number already reached returns 0 at once; a timeout gives
// -1.
int quex_device_runner_wait_runs(struct quex_device_runner *ds, unsigned runs, int timeout_ms) {
	std::unique_lock<std::mutex> lock(ds->mutex);
	return ds->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ds->runs >= runs; }) ? 0 : -1;
}

void *quex_device_runner_module_state(struct quex_device_runner *ds) {
	return ds ? ds->state : nullptr;
}

void quex_device_runner_stop(struct quex_device_runner *ds) {
	if (!ds)
		return;
	{
		std::lock_guard<std::mutex> lock(ds->mutex);
		// Set under the mutex, so the thread cannot miss it between testing the flag and starting
		// to wait.
		ds->stopping = true;
	}
	ds->cv.notify_all();
	// The notification ends a pause; this call is for a run in progress, which must return before
	// the join can. Only after the join may state be destroyed, as the thread uses it until then.
	ds->iface->stop(ds->state);
	pthread_join(ds->thread, nullptr);
	ds->iface->destroy(ds->state);
	delete ds;
}

}  // extern "C"
