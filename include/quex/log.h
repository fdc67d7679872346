/*
 * Logger of the host.
 *
 * Every call is thread-safe. Lines go to the log output (standard error unless redirected) and,
 * while a capture is on, to an in-memory capture that tests read. The level constants are the
 * host's; debug lines are gated by the caller (see quex_debug_enabled).
 */
#ifndef QUEX_LOG_H
#define QUEX_LOG_H

#include <stddef.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUEX_LOG_DEBUG 0
#define QUEX_LOG_NOTICE 2
#define QUEX_LOG_WARNING 3
#define QUEX_LOG_ERROR 4

/* Bits of quex_options. */
#define QUEX_OPT_FLAG_DEBUG_MODULE 0x800000   /* per-module debug levels are in force */
#define QUEX_OPT_FLAG_TRACE        0x40000000 /* trace output of device loops */

extern int option_debug;            /* the host's global debug level */
extern unsigned int quex_options;   /* the host's option bits */

/* Atomic reads and changes of the two globals, for threads that run while others read them. */
int quex_option_debug_get(void);
void quex_option_debug_set(int level);
unsigned int quex_options_get(void);
/* Sets the bits of `set`, then clears those of `clear`, in one step. */
void quex_options_change(unsigned int set, unsigned int clear);

void quex_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
/* Verbose output; level -1 is used for trace lines. */
void __quex_verbose(const char *file, int line, const char *function, int level, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

/* Debug level set for a module name or a source file name; 0 when none. */
int quex_debug_get_by_module(const char *module);
/* Stand-in: sets the per-module debug level (`level` 0 removes it). */
void quex_debug_set_by_module(const char *module, int level);
/* The common gate: global level at least n, or per-module levels on and the level of `module`
 * or of `file` at least n. */
int quex_debug_enabled(int n, const char *module, const char *file);

/* The date format of log lines (borrowed, constant). */
const char *quex_logger_get_dateformat(void);

struct quex_tm {
	struct tm tm;
	int tm_usec;
};
/* Local time of `when` (zone null = the system's) into `out`; returns `out`. */
struct quex_tm *quex_localtime(const struct timeval *when, struct quex_tm *out, const char *zone);
/* strftime for quex_tm; %q gives milliseconds. Returns the length written, 0 when it does not fit. */
int quex_strftime(char *buf, size_t len, const char *format, const struct quex_tm *tm);

/* Stand-in controls. */
/* Redirects log lines (null = standard error); the stream is borrowed. */
void quex_log_set_output(FILE *out);
/* Starts (1) or stops (0) the in-memory capture; starting empties it. */
void quex_log_capture(int on);
/* Everything captured so far, one line each, as a host-allocated text the caller frees. */
char *quex_log_captured(void);

#ifdef __cplusplus
}
#endif
#endif
