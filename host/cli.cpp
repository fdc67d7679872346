// CLI of the host stand-in: the registry of module entries and the running of one command.
#include "quex/cli.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Keeps a mutex-guarded list of borrowed entry pointers and runs the one whose command words best
// fit an argument vector. Registration lets a handler initialise its entry before listing it;
// dispatch compares words, calls the chosen handler and prints its usage text on request. Listed
// entries must stay alive until they are unregistered.
std::mutex cli_mutex;
std::vector<quex_cli_entry *> entries;

std::vector<std::string> words_of(const char *command) {
	std::vector<std::string> words;
	std::istringstream in(command ? command : "");
	std::string w;
	while (in >> w)
		words.push_back(w);
	return words;
}

void write_all(int fd, const char *text, size_t n) {
	while (n > 0) {
		// A write may take only part of the text, so the loop resumes after the bytes taken.
		ssize_t w = write(fd, text, n);
		if (w <= 0)
			return;
		text += w;
		n -= static_cast<size_t>(w);
	}
}

}  // namespace

extern "C" {

int __quex_cli_register_multiple(struct quex_cli_entry *list, int len, struct quex_module *module) {
	int result = 0;
	for (int i = 0; i < len; ++i) {
		quex_cli_entry *e = &list[i];
		if (!e->handler) {
			result = -1;
			continue;
		}
		e->module = module;
		e->handler(e, QUEX_CLI_INIT, nullptr);
		// Checked after the INIT call, since that call can fill in command. A rejected entry does
		// not undo the others.
		if (!e->command || words_of(e->command).empty()) {
			result = -1;
			continue;
		}
		std::lock_guard<std::mutex> lock(cli_mutex);
		entries.push_back(e);
	}
	return result;
}

int quex_cli_unregister_multiple(struct quex_cli_entry *list, int len) {
	std::lock_guard<std::mutex> lock(cli_mutex);
	for (int i = 0; i < len; ++i)
		for (auto it = entries.begin(); it != entries.end(); ++it)
			if (*it == &list[i]) {
				entries.erase(it);
				break;
			}
	return 0;
}

void quex_cli(int fd, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	char *text = nullptr;
	int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	if (n > 0)
		write_all(fd, text, static_cast<size_t>(n));
	free(text);
}

int quex_cli_command(int fd, int argc, const char *const *argv) {
	quex_cli_entry *best = nullptr;
	size_t best_words = 0;
	{
		std::lock_guard<std::mutex> lock(cli_mutex);
		for (quex_cli_entry *e : entries) {
			std::vector<std::string> words = words_of(e->command);
			// The longest full prefix wins: for "show device 1", "show device" beats "show", and
			// equal lengths keep the first registered. The size test also keeps argv[i] within
			// argc.
			if (words.size() > static_cast<size_t>(argc) || words.size() <= best_words)
				continue;
			bool match = true;
			for (size_t i = 0; i < words.size() && match; ++i)
				match = words[i] == argv[i];
			if (match) {
				best = e;
				best_words = words.size();
			}
		}
	}
	if (!best)
		return -1;
	quex_cli_args args{fd, argc, argv};
	// Called with the lock released, so a handler may itself register or unregister entries.
	char *result = best->handler(best, QUEX_CLI_HANDLER, &args);
	if (result == QUEX_CLI_SHOWUSAGE) {
		if (best->usage)
			quex_cli(fd, "%s", best->usage);
		return 1;
	}
	return 0;
}

}  // extern "C"
