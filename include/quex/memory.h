/*
 * Allocators of the host.
 *
 * Blocks come from the host's allocator and carry the caller's source location; what the host
 * hands over is freed with __quex_free (null accepted). The stand-in counts live blocks so that
 * tests can show leaks, and has a fault switch that makes allocations fail. Thread-safe.
 */
#ifndef QUEX_MEMORY_H
#define QUEX_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *__quex_malloc(size_t size, const char *file, int line, const char *func);
void *__quex_calloc(size_t nmemb, size_t size, const char *file, int line, const char *func);
void *__quex_realloc(void *ptr, size_t size, const char *file, int line, const char *func);
void __quex_free(void *ptr, const char *file, int line, const char *func);
char *__quex_strdup(const char *s, const char *file, int line, const char *func);
char *__quex_strndup(const char *s, size_t n, const char *file, int line, const char *func);
/* Frees memory of the system allocator (malloc), such as what libraries allocate for us. */
void quex_std_free(void *ptr);

#define quex_malloc(s) __quex_malloc((s), __FILE__, __LINE__, __func__)
#define quex_calloc(n, s) __quex_calloc((n), (s), __FILE__, __LINE__, __func__)
#define quex_realloc(p, s) __quex_realloc((p), (s), __FILE__, __LINE__, __func__)
#define quex_free(p) __quex_free((p), __FILE__, __LINE__, __func__)
#define quex_strdup(s) __quex_strdup((s), __FILE__, __LINE__, __func__)
#define quex_strndup(s, n) __quex_strndup((s), (n), __FILE__, __LINE__, __func__)

/* Stand-in controls. */
/* Number of host blocks allocated and not yet freed. Exact while no other thread allocates or
   frees (after joins): the per-thread counts are summed one after the other, so a block that
   moves between threads meanwhile may be missed or counted twice. */
long quex_memory_live_blocks(void);
/* After `n` more successful allocations every allocation fails; -1 switches failures off. */
void quex_memory_fail_after(long n);

#ifdef __cplusplus
}
#endif
#endif
