// Module loader: the registry of module records and the dlopen-based loading used by quex-host
// and the tests.
#include "quex/module.h"
#include "quex/log.h"
#include "quex/memory.h"

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>
#include <cstring>

namespace {

struct Loaded {
	quex_module_info *info;
	void *handle;
};

// The lock and the registry are never destroyed: a module that stays loaded until the process
// ends unregisters from its unload-time destructor, which runs after this file's statics are gone.
std::recursive_mutex &registry_mutex = *new std::recursive_mutex;
std::vector<quex_module_info *> &registered = *new std::vector<quex_module_info *>;
std::vector<Loaded> loaded;
quex_module_info *last_registered = nullptr;

char *dup_text(const std::string &s) { return __quex_strdup(s.c_str(), __FILE__, __LINE__, __func__); }

}  // namespace

extern "C" {

int quex_module_register(struct quex_module_info *info) {
	if (!info)
		return -1;
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	registered.push_back(info);
	last_registered = info;
	return 0;
}

int quex_module_unregister(struct quex_module_info *info) {
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	for (auto it = registered.begin(); it != registered.end(); ++it)
		if (*it == info) {
			registered.erase(it);
			return 0;
		}
	return -1;
}

struct quex_module_info *quex_module_find(const char *name) {
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	for (auto *info : registered)
		if (name && info->name && strcmp(info->name, name) == 0)
			return info;
	return nullptr;
}

struct quex_module_info *quex_module_load_path(const char *path, int global, int *load_result,
                                               char **why) {
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	last_registered = nullptr;
	if (load_result)
		*load_result = -1;
	void *handle = dlopen(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
	if (!handle) {
		if (why)
			*why = dup_text(dlerror());
		return nullptr;
	}
	quex_module_info *info = last_registered;
	if (!info) {
		if (why)
			*why = dup_text(std::string(path) + ": registers no module");
		dlclose(handle);
		return nullptr;
	}
	info->self = reinterpret_cast<struct quex_module *>(handle);
	int r = info->load ? info->load() : 0;
	if (load_result)
		*load_result = r;
	if (r != 0) {
		if (why)
			*why = dup_text(std::string(info->name ? info->name : path) + ": load declined");
		// A declined module stays mapped: its static state may still be referenced by threads
		// the host cannot see, and the real host keeps declined libraries too.
		return nullptr;
	}
	loaded.push_back({info, handle});
	return info;
}

int quex_module_unload(struct quex_module_info *info) {
	std::lock_guard<std::recursive_mutex> lock(registry_mutex);
	for (auto it = loaded.begin(); it != loaded.end(); ++it) {
		if (it->info != info)
			continue;
		int r = info->unload ? info->unload() : 0;
		void *handle = it->handle;
		loaded.erase(it);
		dlclose(handle);
		return r;
	}
	return -1;
}

}  // extern "C"
