/*
 * Threads and locks of the host.
 *
 * Threads made by quex_pthread_create_stack are tracked by the host under their names and are
 * joinable. The host mutex is recursive; its lock calls take the caller's location for the
 * host's lock tracking. Object-id thread association tags the calling thread with the object id
 * it works for (the host's log and statistics use it).
 */
#ifndef QUEX_THREADS_H
#define QUEX_THREADS_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts `start_routine(data)`. `stacksize` 0 means the default. Returns 0, or a negative value
 * when no thread started (then *thread is untouched). */
int quex_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *data, size_t stacksize,
                              const char *file, const char *caller, int line,
                              const char *start_fn, const char *thread_name);
/* Stack size for background threads. */
size_t quex_background_stacksize(void);

/* Stand-in: the next `n` thread starts fail (0 switches it off). */
void quex_threads_fail_next(int n);
/* Stand-in: number of threads started by quex_pthread_create_stack that are still running. */
int quex_threads_running(void);

typedef struct quex_mutex {
	pthread_mutex_t mutex;
} quex_mutex_t;

#define QUEX_MUTEX_INIT_VALUE { PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP }

int __quex_pthread_mutex_lock(const char *filename, int lineno, const char *func,
                              const char *mutex_name, quex_mutex_t *t);
int __quex_pthread_mutex_unlock(const char *filename, int lineno, const char *func,
                                const char *mutex_name, quex_mutex_t *t);

/* Tags the calling thread with object id `objid` / removes the tag. */
void quex_objid_threadassoc_change(unsigned long long objid);
void quex_objid_threadassoc_remove(void);
/* Stand-in: the calling thread's tag; 0 with *set 0 when it has none. */
unsigned long long quex_objid_threadassoc_get(int *set);

/* Sets (op 0) or clears (op 1) the status `flags` (such as O_NONBLOCK) of `fd`; 0 or -1. */
int __quex_fd_set_flags(int fd, int flags, int op);

#ifdef __cplusplus
}
#endif
#endif
