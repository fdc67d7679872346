// What every benchmark program over torvane's classes shares: the variable-data directory the
// class harness made for it, and the entry the harness calls once torvane is loaded.
#ifndef TORVANE_BENCH_H
#define TORVANE_BENCH_H

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace torvane_bench {

// The harness's own directory for this program (TORVANE_TEST_VAR_DIR), else /tmp.
inline std::string var_dir() {
	const char *dir = std::getenv("TORVANE_TEST_VAR_DIR");
	return dir ? dir : "/tmp";
}

}  // namespace torvane_bench

// Defines the entry the class harness calls: runs the benchmarks the program registered, then
// the statement `after`.
#define TORVANE_BENCH_ENTRY_THEN(after)                                                            \
	extern "C" __attribute__((visibility("default"))) int torvane_bench_run(int argc, char **argv) { \
		benchmark::Initialize(&argc, argv);                                                        \
		benchmark::RunSpecifiedBenchmarks();                                                       \
		benchmark::Shutdown();                                                                     \
		after;                                                                                     \
		return 0;                                                                                  \
	}
#define TORVANE_BENCH_ENTRY() TORVANE_BENCH_ENTRY_THEN((void)0)

#endif
