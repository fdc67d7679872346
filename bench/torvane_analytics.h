// The "Analytics" frame processor of the torvane module the class harness loaded, for the
// benchmark programs that drive channels as the host does. Used from the benchmark thread.
#ifndef TORVANE_ANALYTICS_H
#define TORVANE_ANALYTICS_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "torvane_bench.h"

#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/module.h"
#include "quex/objects.h"

namespace torvane_bench {

// Settings read on first use: in place, and their directories made, before anything of torvane
// runs (at the program's static initialisation).
inline const bool analytics_settings = [] {
	for (const char* dir : {"/opt", "/log", "/vae"})
		quex_mkdir((var_dir() + dir).c_str(), 0755);
	setenv("TORVANE_OPT_DIR", (var_dir() + "/opt").c_str(), 1);
	setenv("TORVANE_TMP_DIR", var_dir().c_str(), 1);
	setenv("TORVANE_SCHEMA_DIR", (var_dir() + "/schemas").c_str(), 1);
	setenv("TORVANE_DISCOVERY_POLL_MS", "5", 1);
	return true;
}();

inline void write_file(const std::string& path, const std::string& text) {
	if (FILE* file = fopen(path.c_str(), "w")) {
		fputs(text.c_str(), file);
		fclose(file);
	}
}

// Loads torvane's entry once and waits until it has seen the discovery marker; null when the
// module does not load. The engine list names the no-op sample engine under four names.
inline quex_frameprocessor_interface* analytics() {
	static quex_frameprocessor_interface* iface = [] {
		write_file(var_dir() + "/vae/.discovered", "");
		write_file(var_dir() + "/log/vae.stat",
		           "[general]\nSTAT_VAE_LIST = [{\"name\":\"smpl-noop\"},{\"name\":\"smpl-noop-2\"},"
		           "{\"name\":\"smpl-noop-3\"},{\"name\":\"smpl-noop-4\"}]\n");
		quex_module_info* info = quex_module_find("torvane");
		if (!info || info->load() != 0)
			return static_cast<quex_frameprocessor_interface*>(nullptr);
		// The first analysable frame after discovery gets a container; until then frames come back.
		quex_frameprocessor_interface* found = quex_frameprocessor_interface_find("Analytics");
		quex_category* cfg = quex_category_new("probe", "bench", 0);
		void* priv = nullptr;
		found->init(nullptr, cfg, "b0", nullptr, &priv);
		for (int i = 0; i < 10000; ++i) {
			quex_frame* frame = quex_frame_alloc("b0", QUEX_STREAM_FULL);
			quex_frame_set_pts(frame, timeval{1000, i});
			quex_frame* back = found->process(priv, frame);
			const bool untouched = back == frame;
			if (!untouched && back)
				__ao2_ref(back, -1, "", __FILE__, __LINE__, __func__);
			__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
			if (!untouched)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		found->destroy(priv);
		quex_category_destroy(cfg);
		return found;
	}();
	return iface;
}

inline void unload_torvane() {
	if (quex_module_info* info = quex_module_find("torvane"))
		info->unload();
}

}  // namespace torvane_bench

// The entry the class harness calls: runs the benchmarks, then unloads torvane.
#define TORVANE_ANALYTICS_BENCH_ENTRY() TORVANE_BENCH_ENTRY_THEN(torvane_bench::unload_torvane())

#endif
