/*
 * Clock of the host: the wall-clock time that modules read, and the time that time-based UUIDs
 * encode. Tests can fix it to a chosen time and move it (stand-in control), so that rules
 * over seconds run without waiting. Thread-safe.
 */
#ifndef QUEX_CLOCK_H
#define QUEX_CLOCK_H

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The current time: the system's, or the fixed time while one is set. */
struct timeval quex_tvnow(void);

/* Stand-in controls. */
/* Fixes the clock at `when`; null returns to the system's clock. */
void quex_clock_set(const struct timeval *when);
/* Moves a fixed clock by `usec` microseconds (no effect on the system's clock). */
void quex_clock_advance(long long usec);
/* 1 while a fixed time is set. */
int quex_clock_is_fixed(void);

#ifdef __cplusplus
}
#endif
#endif
