/*
 * Statistics family of the host interface.
 *
 * What it is for: modules publish per-object statistics through it: texts and
 * numbers filed under an object id and a key (`quex_stats_insert_strings`,
 * `quex_stats_insert_longs`), and labelled metrics (`quex_stats_set_metric_double`).
 * It also owns the per-engine statistics record `quex_1vae_stats` that the
 * analytics module fills and publishes, and the host container of such records.
 *
 * Ownership: a record from `quex_1vae_stats_ao2_alloc` comes with one reference
 * that the caller owns (drop it with `__ao2_ref(rec, -1)`); the last release frees
 * its `name` and `reason` texts with `__quex_free`. Texts and numbers handed to the
 * publishing calls are copied; the callers keep theirs.
 *
 * Threads: every call may come from any thread; the recorder is guarded by one lock.
 *
 * Recorder: the stand-in keeps the last value published under each object id and
 * key, each metric by name and first label value, and a publication count, so that
 * tests and quex-host can see what a module published. A listener may be set to
 * be told of every publication.
 */
#ifndef QUEX_STATS_H
#define QUEX_STATS_H

#include <stddef.h>
#include <stdint.h>

#include "quex/objects.h"
#include "quex/json.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QUEX_DEVICE_STATE_DEFINED
#define QUEX_DEVICE_STATE_DEFINED
/* State of a device or analytics engine, a 32-bit value. */
typedef int32_t quex_device_state;
#endif

/*
 * Statistics of one analytics engine. The field order is an interface: engine
 * libraries hold two such records by value inside their analyzers.
 */
struct quex_1vae_stats {
	char *name;               /* host-allocated: engine name */
	char *reason;             /* host-allocated or NULL: reason of the state */
	quex_device_state state;
	uint32_t restarts;
	int64_t uptime;           /* seconds */
	uint64_t frames_req;
	uint64_t frames_analyzed;
	float fps_avg[3];         /* over 30, 60 and 300 seconds */
	float fps_min[3];
	float fps_max[3];
	uint64_t avg_latency_us;
	uint32_t metadata_bytes;
	uint32_t events;
};
typedef struct quex_1vae_stats quex_1vae_stats;

/* A zeroed record with one reference owned by the caller, or NULL. */
struct quex_1vae_stats *quex_1vae_stats_ao2_alloc(void);

/*
 * A hash container for about n records (n may be 0), found with `__ao2_find`
 * and flag OBJ_SEARCH_KEY (0x40) by engine name. Names compare without regard to
 * letter case, so that a record whose name was lower-cased in place is still
 * found by the engine's own spelling. One reference owned by the caller, or NULL.
 */
struct ao2_container *quex_vae_stats_ao2_container_alloc(uint32_t n);

/*
 * Files texts under an object id: pairs of key and value, ended by a NULL key:
 *   quex_stats_insert_strings(id, "KEY", "text", NULL);
 * A NULL value is filed as the empty text. Returns 0, or -1 when id is NULL.
 */
int quex_stats_insert_strings(const char *id, const char *key, const char *value, ...);

/*
 * Files numbers under an object id: pairs of key and long value, ended by a
 * NULL key:   quex_stats_insert_longs(id, "KEY", 8080L, NULL);
 * Returns 0, or -1 when id is NULL.
 */
int quex_stats_insert_longs(const char *id, const char *key, long value, ...);

/*
 * Sets the metric `name` with nlabels label names and values to value.
 * Returns 0, or -1 on a NULL name or a label array missing for nlabels > 0.
 */
int quex_stats_set_metric_double(int nlabels, const char *const *label_names,
	const char *const *label_values, const char *name, double value);

/* ---- recorder (stand-in only) ---- */

/* Last text filed under (id, key): a copy from `__quex_strdup` for the caller, or NULL. */
char *quex_stats_recorded_string(const char *id, const char *key);
/* Last number filed under (id, key) into *value; 0 when found, -1 otherwise. */
int quex_stats_recorded_long(const char *id, const char *key, long *value);
/* Last value of metric `name` whose first label value is label_value (NULL: no labels). */
int quex_stats_recorded_metric(const char *name, const char *label_value, double *value);
/* How often (id, key) was filed (texts and numbers). */
unsigned long quex_stats_recorded_count(const char *id, const char *key);
/* How often metric `name` with first label value label_value was set. */
unsigned long quex_stats_recorded_metric_count(const char *name, const char *label_value);
/* Forgets everything recorded. */
void quex_stats_recorder_reset(void);

/*
 * Listener told of every publication, on the publishing thread, with a
 * borrowed description:
 *   {"id": ..., "key": ..., "value": text or integer}          (texts, numbers)
 *   {"metric": ..., "labels": {name: value, ...}, "value": real} (metrics)
 * NULL removes it. Must not publish statistics itself.
 */
typedef void (*quex_stats_listener_fn)(const quex_json *publication, void *data);
void quex_stats_set_listener(quex_stats_listener_fn fn, void *data);

#ifdef __cplusplus
}
#endif

#endif /* QUEX_STATS_H */
