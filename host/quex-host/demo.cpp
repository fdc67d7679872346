// quex-host demo: runs what the loaded modules offer on built-in defaults and says what ran.
#include "commands.h"

#include "quex/config.h"
#include "quex/dirs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace quexhost {

int cmd_demo(const Args &args) {
	if (!args.empty())
		return usage_error("demo takes no arguments");
	char pattern[] = "/tmp/quex-demo-XXXXXX";
	const char *dir = mkdtemp(pattern);
	if (!dir)
		return failure("cannot make the demo's variable-data directory");
	std::string var_dir = std::string(dir) + "/var";
	quex_mkdir(var_dir.c_str(), 0755);
	quex_config_set_dirs(var_dir.c_str(), nullptr);
	demo_load_modules();
	printf("quex-host demo\n  variable-data directory: %s\n  module directory: %s\n", var_dir.c_str(),
	       quex_config_QUEX_MODULE_DIR);
	if (loaded_modules().empty())
		printf("  no module loaded\n");
	for (const auto &name : loaded_modules())
		printf("  module loaded: %s\n", name.c_str());
	quex_rmdir(dir);
	return kExitOk;
}

}  // namespace quexhost
