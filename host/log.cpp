// Host logger: formats lines the way the host does and keeps an optional in-memory capture.
#include "quex/log.h"
#include "quex/memory.h"

#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

// Modules and the host program read and change these from any thread: every access here is
// atomic (the globals stay plain ints, as modules see them).
int option_debug = 0;
unsigned int quex_options = 0;

namespace {

// Guards the output stream, the capture and the module levels.
std::mutex log_mutex;
FILE *log_output = nullptr;
bool capture_on = false;
std::string captured;
std::map<std::string, int> module_levels;

const char *level_word(int level) {
	switch (level) {
	case QUEX_LOG_DEBUG: return "DEBUG";
	case QUEX_LOG_NOTICE: return "NOTICE";
	case QUEX_LOG_WARNING: return "WARNING";
	case QUEX_LOG_ERROR: return "ERROR";
	case -1: return "TRACE";
	// Verbose levels arrive as 100 plus the level, so 3 comes in as 103 and ends here.
	default: return "VERBOSE";
	}
}

void emit(int level, const char *file, int line, const char *function, const char *fmt, va_list ap) {
	// A message over 8191 bytes is cut; vsnprintf still terminates it.
	char message[8192];
	vsnprintf(message, sizeof message, fmt ? fmt : "", ap);
	struct timeval now;
	gettimeofday(&now, nullptr);
	struct quex_tm tm;
	quex_localtime(&now, &tm, nullptr);
	char stamp[64];
	quex_strftime(stamp, sizeof stamp, quex_logger_get_dateformat(), &tm);
	char head[512];
	snprintf(head, sizeof head, "[%s] %s[%ld]: %s:%d %s: ", stamp, level_word(level),
	         static_cast<long>(syscall(SYS_gettid)), file ? file : "", line, function ? function : "");
	std::string text = std::string(head) + message;
	// Callers may end the message with a newline or not; a missing one is added.
	if (text.empty() || text.back() != '\n')
		text += '\n';
	// Formatting is done before the lock, so threads wait only for the writing. Output and capture
	// get whole lines in the same order.
	std::lock_guard<std::mutex> lock(log_mutex);
	fputs(text.c_str(), log_output ? log_output : stderr);
	// Flushing each line keeps it from being lost in the stdio buffer if the process aborts.
	fflush(log_output ? log_output : stderr);
	if (capture_on)
		captured += text;
}

}  // namespace

extern "C" {

void quex_log(int level, const char *file, int line, const char *function, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	emit(level, file, line, function, fmt, ap);
	va_end(ap);
}

void __quex_verbose(const char *file, int line, const char *function, int level, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	// Negative levels all become -1, the trace word. The offset keeps the others apart from the
	// ordinary log levels.
	emit(level < 0 ? -1 : 100 + level, file, line, function, fmt, ap);
	va_end(ap);
}

int quex_option_debug_get(void) { return __atomic_load_n(&option_debug, __ATOMIC_RELAXED); }

void quex_option_debug_set(int level) { __atomic_store_n(&option_debug, level, __ATOMIC_RELAXED); }

unsigned int quex_options_get(void) { return __atomic_load_n(&quex_options, __ATOMIC_RELAXED); }

void quex_options_change(unsigned int set, unsigned int clear) {
	unsigned int now = __atomic_load_n(&quex_options, __ATOMIC_RELAXED);
	// A failed exchange reloads now, so the new value is worked out again and no other thread's
	// change is lost. Clear wins over set: 5 with set 2 and clear 1 gives 7, then 6.
	while (!__atomic_compare_exchange_n(&quex_options, &now, (now | set) & ~clear, true, __ATOMIC_RELAXED,
	                                    __ATOMIC_RELAXED)) {
	}
}

int quex_debug_get_by_module(const char *module) {
	if (!module)
		return 0;
	std::lock_guard<std::mutex> lock(log_mutex);
	auto it = module_levels.find(module);
	return it == module_levels.end() ? 0 : it->second;
}

void quex_debug_set_by_module(const char *module, int level) {
	if (!module)
		return;
	std::lock_guard<std::mutex> lock(log_mutex);
	// Level 0 erases the entry, because a missing module already reads as 0.
	if (level)
		module_levels[module] = level;
	else
		module_levels.erase(module);
}

int quex_debug_enabled(int n, const char *module, const char *file) {
	// The atomic checks come first, so the mutex and map are reached only when per-module
	// debugging is on. Either the module or the file name may then reach level n.
	if (quex_option_debug_get() >= n)
		return 1;
	if (!(quex_options_get() & QUEX_OPT_FLAG_DEBUG_MODULE))
		return 0;
	return quex_debug_get_by_module(module) >= n || quex_debug_get_by_module(file) >= n;
}

// The %q is no strftime conversion; this format must go through quex_strftime.
const char *quex_logger_get_dateformat(void) { return "%b %e %T.%q"; }

struct quex_tm *quex_localtime(const struct timeval *when, struct quex_tm *out, const char *zone) {
	(void)zone;
	// Without a time the current second is used, with microseconds 0.
	time_t secs = when ? when->tv_sec : time(nullptr);
	memset(out, 0, sizeof *out);
	localtime_r(&secs, &out->tm);
	out->tm_usec = when ? static_cast<int>(when->tv_usec) : 0;
	return out;
}

int quex_strftime(char *buf, size_t len, const char *format, const struct quex_tm *tm) {
	if (!buf || !len || !format || !tm)
		return 0;
	// Expand %q (milliseconds) ourselves, then hand the rest to strftime.
	std::string fmt;
	for (const char *p = format; *p; ++p) {
		if (p[0] == '%' && p[1] == 'q') {
			char ms[16];
			// 42317 microseconds give 42, padded to "042". The extra step of p skips the q.
			snprintf(ms, sizeof ms, "%03d", tm->tm_usec / 1000);
			fmt += ms;
			++p;
		} else if (p[0] == '%' && p[1] == '%') {
			// The pair is copied whole, so in "%%q" the second percent sign is not taken as the
			// start of %q.
			fmt += "%%";
			++p;
		} else {
			fmt += *p;
		}
	}
	size_t n = strftime(buf, len, fmt.c_str(), &tm->tm);
	// strftime returns 0 when the result does not fit and leaves the buffer undefined, so it is
	// made an empty string.
	if (n == 0)
		buf[0] = '\0';
	return static_cast<int>(n);
}

void quex_log_set_output(FILE *out) {
	std::lock_guard<std::mutex> lock(log_mutex);
	// The stream is not closed here and stays the caller's. Null goes back to stderr. Once this
	// returns, the previous stream is no longer used by the logger.
	log_output = out;
}

void quex_log_capture(int on) {
	std::lock_guard<std::mutex> lock(log_mutex);
	capture_on = on != 0;
	// Switching on starts afresh; switching off keeps the text so it can still be read.
	if (on)
		captured.clear();
}

char *quex_log_captured(void) {
	std::lock_guard<std::mutex> lock(log_mutex);
	// The copy is the caller's to free with __quex_free, and is null if the allocation fails.
	return __quex_strdup(captured.c_str(), __FILE__, __LINE__, __func__);
}

}  // extern "C"
