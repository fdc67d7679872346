// quex-host: loads the modules into this process the way the host does and drives them from the
// command line. See usage() for the commands.
#include "commands.h"

#include "quex/config.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/module.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quexhost {
namespace {

std::mutex out_mutex;
FILE *out_stream = stdout;
FILE *out_redirect = nullptr;  // set by the demo while it keeps the lines in a file of its own
std::string out_path_given, log_path_given;
std::vector<std::string> loaded_names;
std::vector<quex_module_info *> loaded_records;
// The terminal's standard error while standard error goes to the --log file, else -1.
int terminal_stderr = -1;

const char kUsage[] =
	"usage: quex-host [--var-dir DIR] [--module-dir DIR] [--api NAME=URL]... [--debug N]\n"
	"                 [--log FILE] [--out FILE] COMMAND ...\n"
	"  cli WORDS...                       run one CLI command of the loaded modules\n"
	"  channel [--id HEX] [--frames N] [--fps F] [--size WxH] [--review] [--var NAME=VALUE]...\n"
	"                                     feed generated pictures to the \"Analytics\" frame processor\n"
	"  device --type Axis --attr NAME=VALUE... [--seconds S]\n"
	"                                     init, run and stop one device\n"
	"  probe --type Axis --attr NAME=VALUE...\n"
	"                                     probe a device and print the discovery item\n"
	"  demo                               a channel and a device on built-in defaults\n";

void vreport(const char *fmt, va_list ap) {
	char text[1024];
	vsnprintf(text, sizeof text, fmt, ap);
	fprintf(stderr, "quex-host: %s\n", text);
	fflush(stderr);
	// The reason of a failed run is also seen where the run was started.
	if (terminal_stderr >= 0)
		dprintf(terminal_stderr, "quex-host: %s\n", text);
}

// The module files to load: QUEX_MODULES (comma-separated file names in the module directory)
// or the two modules of this project.
std::vector<std::string> module_files() {
	const char *list = getenv("QUEX_MODULES");
	std::vector<std::string> files;
	std::string text = list && *list ? list : "torvane.so,pelmora.so";
	size_t start = 0;
	while (start <= text.size()) {
		size_t comma = text.find(',', start);
		std::string file = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
		if (!file.empty())
			files.push_back(file);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
	}
	return files;
}

void load_modules() {
	for (const std::string &file : module_files()) {
		const char *name = file.c_str();
		std::string path = std::string(quex_config_QUEX_MODULE_DIR) + "/" + file;
		struct stat st;
		if (stat(path.c_str(), &st) != 0) {
			quex_log(QUEX_LOG_NOTICE, "quex-host", __LINE__, __func__, "module %s not found at %s\n", name,
			         path.c_str());
			continue;
		}
		int result = 0;
		char *why = nullptr;
		quex_module_info *info = quex_module_load_path(path.c_str(), 1, &result, &why);
		if (!info) {
			quex_log(QUEX_LOG_WARNING, "quex-host", __LINE__, __func__, "module %s did not load: %s\n", name,
			         why ? why : "unknown reason");
			__quex_free(why, __FILE__, __LINE__, __func__);
			continue;
		}
		loaded_names.emplace_back(info->name ? info->name : name);
		loaded_records.push_back(info);
	}
}

void unload_modules() {
	for (auto it = loaded_records.rbegin(); it != loaded_records.rend(); ++it)
		quex_module_unload(*it);
	loaded_records.clear();
}

std::string default_var_dir() {
	const char *tmp = getenv("TMPDIR");
	return std::string(tmp && *tmp ? tmp : "/tmp") + "/quex-var-" + std::to_string(getuid());
}

}  // namespace

void emit_json_line(quex_json *line) {
	if (!line)
		return;
	char *text = quex_json_dump_string_format(line, QUEX_JSON_COMPACT);
	quex_json_unref(line);
	if (!text)
		return;
	{
		std::lock_guard<std::mutex> lock(out_mutex);
		FILE *to = out_redirect ? out_redirect : out_stream;
		fprintf(to, "%s\n", text);
		fflush(to);
	}
	quex_json_free(text);
}

int usage_error(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vreport(fmt, ap);
	va_end(ap);
	return kExitUsage;
}

int failure(const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	vreport(fmt, ap);
	va_end(ap);
	return kExitFailure;
}

const std::vector<std::string> &loaded_modules() { return loaded_names; }

const std::string &out_path_option() { return out_path_given; }
const std::string &log_path_option() { return log_path_given; }

void redirect_json_lines(FILE *stream) {
	std::lock_guard<std::mutex> lock(out_mutex);
	out_redirect = stream;
}

bool module_loaded(const std::string &name) {
	for (const auto &n : loaded_names)
		if (n == name)
			return true;
	return false;
}

bool split_assignment(const std::string &text, std::string &name, std::string &value) {
	size_t eq = text.find('=');
	if (eq == std::string::npos || eq == 0)
		return false;
	name = text.substr(0, eq);
	value = text.substr(eq + 1);
	return true;
}

// The options before the command word.
struct Options {
	std::string var_dir, module_dir, log_path, out_path;
};

// Reads the options from argv[*next] on and leaves *next at the command word. Returns -1 to go
// on, else the exit status (after --help, or a usage error).
int parse_options(int argc, char **argv, int *next, Options &o) {
	int &i = *next;
	for (; i < argc && argv[i][0] == '-'; ++i) {
		std::string opt = argv[i];
		auto value = [&](std::string &into) {
			if (i + 1 >= argc)
				return false;
			into = argv[++i];
			return true;
		};
		std::string v;
		if (opt == "--help" || opt == "-h") {
			fputs(kUsage, stdout);
			return kExitOk;
		} else if (opt == "--var-dir") {
			if (!value(o.var_dir)) return usage_error("--var-dir needs a directory");
		} else if (opt == "--module-dir") {
			if (!value(o.module_dir)) return usage_error("--module-dir needs a directory");
		} else if (opt == "--api") {
			std::string name, url;
			if (!value(v) || !split_assignment(v, name, url))
				return usage_error("--api needs NAME=URL");
			std::string env = "QUEX_API_";
			for (char c : name)
				env += c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
			setenv(env.c_str(), url.c_str(), 1);
		} else if (opt == "--debug") {
			if (!value(v)) return usage_error("--debug needs a level");
			char *end = nullptr;
			long level = strtol(v.c_str(), &end, 10);
			if (!end || *end || level < 0)
				return usage_error("--debug needs a level, not '%s'", v.c_str());
			quex_option_debug_set(static_cast<int>(level));
		} else if (opt == "--log") {
			if (!value(o.log_path)) return usage_error("--log needs a file");
		} else if (opt == "--out") {
			if (!value(o.out_path)) return usage_error("--out needs a file");
		} else {
			fputs(kUsage, stderr);
			return usage_error("unknown option %s", opt.c_str());
		}
	}
	return -1;
}

// One command of the command line: `check` looks at its own arguments before anything loads
// (null when `run` does so itself before it loads anything), `run` runs it.
struct Command {
	const char *name;
	int (*check)(const Args &);
	int (*run)(const Args &);
};

const Command kCommands[] = {
	{"cli", check_cli_args, cmd_cli},
	{"channel", check_channel_args, cmd_channel},
	{"device", check_device_args, cmd_device},
	{"probe", check_probe_args, cmd_probe},
	{"demo", nullptr, cmd_demo},
};

// The command named `name`, or null when there is no such command.
const Command *find_command(const std::string &name) {
	for (const Command &command : kCommands)
		if (name == command.name)
			return &command;
	return nullptr;
}

// Opens the --log and --out files. With --log, standard error goes to the log as well, so that
// one file holds every line of a run, the engine processes' and other children's included.
// Returns -1 to go on, else the exit status.
int open_output_files(const Options &o, FILE **log_file) {
	if (!o.log_path.empty()) {
		*log_file = fopen(o.log_path.c_str(), "a");
		if (!*log_file)
			return failure("cannot open log file %s: %s", o.log_path.c_str(), strerror(errno));
		setvbuf(*log_file, nullptr, _IOLBF, 0);
		quex_log_set_output(*log_file);
		fflush(stderr);
		terminal_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
		dup2(fileno(*log_file), 2);
	}
	if (!o.out_path.empty()) {
		out_stream = fopen(o.out_path.c_str(), "w");
		if (!out_stream)
			return failure("cannot open output file %s: %s", o.out_path.c_str(), strerror(errno));
	}
	return -1;
}

// Points the host at its directories and loads the modules; the demo prepares its own
// variable-data directory and loads the modules itself.
void set_up_host(const std::string &command, Options &o) {
	if (o.module_dir.empty() && !getenv("QUEX_MODULE_DIR"))
		o.module_dir = QUEX_MODULE_DIR_BUILT;
	const char *module_dir = o.module_dir.empty() ? nullptr : o.module_dir.c_str();
	if (command == "demo") {
		quex_config_set_dirs(nullptr, module_dir);
		return;
	}
	if (o.var_dir.empty() && !getenv("QUEX_VAR_DIR"))
		o.var_dir = default_var_dir();
	quex_config_set_dirs(o.var_dir.empty() ? nullptr : o.var_dir.c_str(), module_dir);
	load_modules();
}

}  // namespace quexhost

using namespace quexhost;

int main(int argc, char **argv) {
	Options options;
	int i = 1;
	int status = parse_options(argc, argv, &i, options);
	if (status >= 0)
		return status;
	if (i >= argc) {
		fputs(kUsage, stderr);
		return usage_error("no command given");
	}
	std::string command = argv[i++];
	Args args(argv + i, argv + argc);
	out_path_given = options.out_path;
	log_path_given = options.log_path;

	FILE *log_file = nullptr;
	status = open_output_files(options, &log_file);
	if (status >= 0)
		return status;
	const Command *entry = find_command(command);
	if (!entry) {
		fputs(kUsage, stderr);
		return usage_error("unknown command %s", command.c_str());
	}
	// A mistyped argument is told at once, not after the modules have loaded.
	if (entry->check && (status = entry->check(args)) != kExitOk)
		return status;

	set_up_host(command, options);
	observe_modules(true);
	status = entry->run(args);
	unload_modules();
	observe_modules(false);
	if (out_stream != stdout)
		fclose(out_stream);
	if (log_file) {
		quex_log_set_output(nullptr);
		fclose(log_file);
	}
	return status;
}

// Used by the demo, which loads the modules itself after setting up its directories.
namespace quexhost {
void demo_load_modules() { load_modules(); }
void demo_unload_modules() { unload_modules(); }
}  // namespace quexhost
