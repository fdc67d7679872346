/*
 * Reference-counted objects and hash containers of the host.
 *
 * __ao2_alloc hands out an object with one reference, owned by the caller; the last __ao2_ref(-1)
 * runs the destructor and frees it. Containers are objects too. A container keeps its own
 * reference on every object linked into it; lookups return a new reference that the caller drops.
 * Reference counts and containers are thread-safe (each container has its own lock; callbacks run
 * under it and must not call back into the same container).
 */
#ifndef QUEX_OBJECTS_H
#define QUEX_OBJECTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ao2_destructor_fn)(void *obj);
/* Hash of an object (OBJ_SEARCH_OBJECT) or of a key (OBJ_SEARCH_KEY). */
typedef int(ao2_hash_fn)(const void *obj, int flags);
typedef int(ao2_sort_fn)(const void *obj_left, const void *obj_right, int flags);
/* Compare/match callback: returns CMP_MATCH | CMP_STOP (3) for a match, 0 otherwise. */
typedef int(ao2_callback_fn)(void *obj, void *arg, int flags);

#define CMP_MATCH 0x1
#define CMP_STOP 0x2

/* Search flags. */
#define OBJ_UNLINK 0x01         /* unlink what is found (the caller gets the container's reference) */
#define OBJ_NODATA 0x02         /* return nothing */
#define OBJ_MULTIPLE 0x04       /* visit every match */
#define OBJ_SEARCH_OBJECT 0x20  /* the argument is an object of the container's kind */
#define OBJ_SEARCH_KEY 0x40     /* the argument is a key */

/* Object options. */
#define AO2_ALLOC_OPT_LOCK_MUTEX 0x0
#define AO2_ALLOC_OPT_LOCK_NOLOCK 0x2

struct ao2_container;

/* New object of `data_size` zeroed bytes with one reference for the caller, or null. */
void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
                  const char *tag, const char *file, int line, const char *func);
/* Adds `delta` references (negative drops them; the last drop destroys). Returns the count
 * before the change, or -1 for a null or invalid object. */
int __ao2_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func);
/* Drops one reference; null accepted. */
void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func);

/* New hash container with one reference for the caller. `cmp_fn` null matches everything. */
struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
                                                 unsigned int container_options,
                                                 unsigned int n_buckets, ao2_hash_fn *hash_fn,
                                                 ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn,
                                                 const char *tag, const char *file, int line,
                                                 const char *func);
/* Links `obj`; the container takes a reference of its own. Returns 1 linked, 0 failed. */
int __ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
               int line, const char *func);
/* Unlinks `obj` (dropping the container's reference); returns obj or null when not linked. */
void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *tag,
                   const char *file, int line, const char *func);
/* First object matching `arg` under `flags` (OBJ_SEARCH_KEY: a key for the hash and compare
 * callbacks), with a new reference for the caller; null when none. */
void *__ao2_find(struct ao2_container *c, const void *arg, int flags, const char *tag,
                 const char *file, int line, const char *func);
/* Calls `cb_fn(obj, arg, flags)` for every object; the first object for which it returns
 * CMP_MATCH is returned with a reference (unless OBJ_NODATA or OBJ_MULTIPLE). */
void *__ao2_callback(struct ao2_container *c, int flags, ao2_callback_fn *cb_fn, void *arg,
                     const char *tag, const char *file, int line, const char *func);
/* Number of linked objects. */
int ao2_container_count(struct ao2_container *c);

/* Iterator over a snapshot of the container taken at init; each object it returns carries a
 * reference for the caller. Destroy it when done. */
struct ao2_iterator {
	void **items;
	size_t count;
	size_t next;
};
struct ao2_iterator ao2_iterator_init(struct ao2_container *c, int flags);
void *__ao2_iterator_next(struct ao2_iterator *iter, const char *tag, const char *file, int line,
                          const char *func);
void ao2_iterator_destroy(struct ao2_iterator *iter);

/* Stand-in: live reference-counted objects (containers included). */
long quex_ao2_live_objects(void);

#define ao2_alloc(size, destructor) \
	__ao2_alloc((size), (destructor), AO2_ALLOC_OPT_LOCK_MUTEX, "", __FILE__, __LINE__, __func__)
#define ao2_ref(o, delta) __ao2_ref((o), (delta), "", __FILE__, __LINE__, __func__)
#define ao2_cleanup(o) __ao2_cleanup_debug((o), "", __FILE__, __LINE__, __func__)
#define ao2_link(c, o) __ao2_link((c), (o), 0, "", __FILE__, __LINE__, __func__)
#define ao2_unlink(c, o) __ao2_unlink((c), (o), 0, "", __FILE__, __LINE__, __func__)
#define ao2_find(c, arg, flags) __ao2_find((c), (arg), (flags), "", __FILE__, __LINE__, __func__)
#define ao2_iterator_next(it) __ao2_iterator_next((it), "", __FILE__, __LINE__, __func__)

#ifdef __cplusplus
}
#endif
#endif
