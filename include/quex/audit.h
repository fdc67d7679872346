/*
 * Audit-log family of the host interface.
 *
 * What it is for: modules raise events in the host's audit log. An entry is made
 * for an object (`quex_auditentry_alloc2`) or from an event object
 * (`quex_auditentry_alloc_internal`), gets classifiers and snapshot requests, and
 * is pushed. Engine result metadata can be published as a whole
 * (`quex_auditlog_push_from_metadata`).
 *
 * Ownership: an entry is a reference-counted host object; the allocating calls
 * hand one reference to the caller, who drops it with `__ao2_ref(entry, -1)`.
 * `quex_auditlog_push` keeps a reference of its own. JSON handed to
 * `quex_auditentry_alloc_internal` is taken over (also when it fails); metadata
 * handed to `quex_auditlog_push_from_metadata` stays the caller's.
 *
 * Threads: every call may come from any thread. An entry itself has no lock: one
 * thread builds it before it is pushed. The log and its recorder are guarded by
 * one lock.
 *
 * Recorder: the stand-in keeps a description of every pushed entry and every
 * metadata publication, readable by tests and quex-host, and may tell a listener.
 */
#ifndef QUEX_AUDIT_H
#define QUEX_AUDIT_H

#include <stddef.h>

#include "quex/objects.h"
#include "quex/json.h"

#ifdef __cplusplus
extern "C" {
#endif

struct quex_auditentry;

/*
 * A new entry about object objid from audit source `source` with `flags`;
 * realm and context are optional texts (NULL for none). Returns one reference
 * owned by the caller, or NULL (also for a NULL objid).
 */
struct quex_auditentry *quex_auditentry_alloc2(const char *objid, int source,
	unsigned int flags, const char *realm, const char *context);

/*
 * A new entry of kind `kind` whose JSON is `event` (an object). Takes the
 * caller's reference to event over in every case: on failure (NULL event, not an
 * object, no memory) it is released. Returns one reference owned by the caller,
 * or NULL.
 */
struct quex_auditentry *quex_auditentry_alloc_internal(int kind, quex_json *event);

/*
 * Adds the classifier `name` with the JSON text value_json (parsed; the caller
 * keeps its text) to the entry's "classifiers". A later classifier of the same
 * name replaces the earlier.
 * Returns 0, or -1 on a NULL argument or a text that is not JSON.
 */
int quex_auditentry_add_classifier2(struct quex_auditentry *entry, const char *name,
	const char *value_json);

/* Asks for a snapshot of device_id with `flag`. Returns 0, or -1 on a NULL argument. */
int quex_auditentry_add_snapshot_w_retry(struct quex_auditentry *entry,
	const char *device_id, int flag);

/* The entry's JSON: a borrowed reference valid while the entry lives, or NULL. */
quex_json *quex_auditentry_get_js(struct quex_auditentry *entry);

/*
 * Pushes the entry into the log, which keeps its own reference. 0, or -1 for NULL.
 * A pushed entry belongs to the log: the caller changes it no more.
 */
int quex_auditlog_push(struct quex_auditentry *entry);

/*
 * Publishes one result-metadata object of source `source` for the nobjids object
 * ids. Each object element of the metadata's "meta" array makes one event per
 * object id. Returns the number of events published (0 for NULL or a
 * non-object). The metadata is borrowed; the log keeps a copy of its text.
 */
int quex_auditlog_push_from_metadata(int source, const quex_json *metadata,
	const char *const *objids, int nobjids);

/* ---- recorder (stand-in only) ---- */

/*
 * What the log has seen, oldest first (at most the last 10000 records; the log
 * keeps its reference to each pushed entry as long as the record). Each record
 * is a JSON object:
 *   {"type": "entry", "kind": k, "entry": a copy of the entry's JSON}
 *   {"type": "metadata", "source": s, "objids": [...], "metadata": a copy,
 *    "events": n}
 * An entry's JSON is what `quex_auditentry_get_js` gives: the event object, or
 * {"objid", "source", "flags"[, "realm"][, "context"]} for `quex_auditentry_alloc2`
 * (kind 0), plus "classifiers" {name: value, ...} and "snapshots"
 * [{"id", "flag"}, ...] once some were added.
 */
size_t quex_auditlog_recorded_count(void);
/* Record number index as a new reference for the caller (`quex_json_unref`), or NULL. */
quex_json *quex_auditlog_recorded_get(size_t index);
/* Forgets every record. */
void quex_auditlog_recorder_reset(void);

/*
 * While on (non-zero), the log only counts what is pushed and published: nothing is
 * recorded or told to the listener, and entries are released at once. For measuring
 * what a module spends beside the host's own keeping.
 */
void quex_auditlog_recorder_count_only(int on);
/* Entries pushed plus metadata publications recorded since the process started. */
size_t quex_auditlog_pushed_count(void);

/*
 * Fault switch: while on (non-zero), quex_auditlog_push_from_metadata publishes and
 * records nothing and returns -1, as a host whose publication fails.
 */
void quex_auditlog_fail_metadata(int on);

/*
 * Listener told of every record as it is made, on the pushing thread, with a
 * borrowed record. NULL removes it. Must not push into the log itself.
 */
typedef void (*quex_auditlog_listener_fn)(const quex_json *record, void *data);
void quex_auditlog_set_listener(quex_auditlog_listener_fn fn, void *data);

#ifdef __cplusplus
}
#endif

#endif /* QUEX_AUDIT_H */
