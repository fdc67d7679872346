// quex-host: the commands and what they share.
//
// main() parses the global options, checks the command's own arguments, sets the host's
// directories, loads the modules, runs one command and unloads the modules. Commands run on the main thread; emit_json_line may be called
// from any thread (the recorders of the host call it from module threads).
#ifndef QUEX_HOST_COMMANDS_H
#define QUEX_HOST_COMMANDS_H

#include "quex/device.h"
#include "quex/json.h"

#include <cstdio>
#include <string>
#include <vector>

namespace quexhost {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Arguments of one command: the words after the command name.
using Args = std::vector<std::string>;

int cmd_cli(const Args &args);
int cmd_channel(const Args &args);
int cmd_device(const Args &args);
int cmd_probe(const Args &args);
int cmd_demo(const Args &args);

// A command's own arguments, checked before anything loads: kExitOk, or the usage error's code
// (already reported). The commands check them again when they run, so that they can also be
// called with arguments of their caller's making. The demo has no check of its own here: it
// refuses arguments before it loads anything.
int check_cli_args(const Args &args);
int check_channel_args(const Args &args);
int check_device_args(const Args &args);
int check_probe_args(const Args &args);

// Writes `line` (a JSON object with a "kind") as one line of the --out stream. Takes the
// reference over. Thread-safe.
void emit_json_line(quex_json *line);

// The "discovery" line of a probe's result: the item's fields and attributes (item may be null)
// and the error text (may be null); both stay the caller's. A text that the host's JSON cannot
// hold is left out of the line with a warning on the log that names it and says why.
quex_json *discovery_line(const struct quex_discovery_item *item, const char *error);

// Sends every audit record and statistics publication of the modules to the --out stream as
// "audit" and "stats" lines (on), or stops (off).
void observe_modules(bool on);

// Prints "quex-host: <reason>" on standard error and returns kExitUsage / kExitFailure.
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Names of the modules that loaded (in load order).
const std::vector<std::string> &loaded_modules();
bool module_loaded(const std::string &name);

// Loads the modules from the module directory (the demo calls it once its directories exist).
void demo_load_modules();
// Unloads them again, last loaded first (the demo, before it stops what the modules talk to);
// main's own unload then finds nothing left.
void demo_unload_modules();

// The --out and --log files of the command line; empty when not given.
const std::string &out_path_option();
const std::string &log_path_option();
// Sends the JSON lines to `stream` from now on (borrowed; null: back to the --out stream).
void redirect_json_lines(FILE *stream);

// Parses "NAME=VALUE"; false when there is no "=" or the name is empty.
bool split_assignment(const std::string &text, std::string &name, std::string &value);

}  // namespace quexhost

#endif
