// Loader of a torvane class test: the test process as the host would be.
//
// The process links libquexhost. It makes a fresh variable-data directory,
// points the host at it and at the built module directory, loads torvane.so
// with dlopen (made global, as the container does before loading engine
// libraries), then loads the test-case library, which binds to torvane's
// exported classes the way an engine library does, and runs its cases.
// The directory is removed when the run ends. The benchmarks use the same
// loader with an entry of their own.
#include <dlfcn.h>
#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quex/config.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

int main(int argc, char** argv) {
	const char* tmp = getenv("TMPDIR");
	std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-test-XXXXXX";
	if (!mkdtemp(pattern.data())) {
		perror("mkdtemp");
		return 1;
	}
	const std::string varDir = pattern;
	setenv("TORVANE_TEST_VAR_DIR", varDir.c_str(), 1);
	quex_config_set_dirs(varDir.c_str(), QUEX_MODULE_DIR_BUILT);

	if (!dlopen(TORVANE_SO, RTLD_NOW | RTLD_GLOBAL)) {
		fprintf(stderr, "cannot load %s: %s\n", TORVANE_SO, dlerror());
		return 1;
	}
	void* cases = dlopen(TORVANE_TEST_CASES, RTLD_NOW);
	if (!cases) {
		fprintf(stderr, "cannot load %s: %s\n", TORVANE_TEST_CASES, dlerror());
		return 1;
	}
	auto run = reinterpret_cast<int (*)(int, char**)>(dlsym(cases, TORVANE_TEST_ENTRY));
	if (!run) {
		fprintf(stderr, "%s has no %s\n", TORVANE_TEST_CASES, TORVANE_TEST_ENTRY);
		return 1;
	}
	int status = run(argc, argv);
	nftw(varDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
	return status;
}
