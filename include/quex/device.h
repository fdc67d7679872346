/*
 * Device (sensor) interface of the host: the record of call-backs a sensor
 * module registers under a device type name, the discovery items that a
 * probe hands back, the realm and version look-ups, and the host's own driver
 * of one device (quex_device_runner) that runs init, run, stop and destroy.
 *
 * Ownership: an interface record stays the module's; the host keeps a pointer
 * to it from register to unregister. A discovery item is a reference-counted
 * host object; the caller of quex_discovery_item_alloc (and of a probe) owns
 * one reference. Texts returned by quex_get_realm are the caller's, freed with
 * __quex_free; quex_get_version returns a static text.
 *
 * Threads: every call here may be made from any thread. The host calls a
 * device's callbacks from its own threads; stop and set_option may come from
 * another thread while run is in progress.
 */
#ifndef QUEX_DEVICE_H
#define QUEX_DEVICE_H

#include <stdint.h>
#include <stddef.h>

#include "quex/strings.h"

#ifdef __cplusplus
extern "C" {
#endif

struct quex_category;
struct quex_discovery_item;

/* ---- string fields ---------------------------------------------------------
 * Text fields of host records (such as a discovery item) that share one
 * manager. Every field starts at the shared empty text; setting a field grows
 * its space in place when it can, else takes new space and releases the old.
 */
typedef const char *quex_string_field;

/* The shared empty text every unset field points at. */
extern const char *__quex_string_field_empty;

struct quex_string_field_block;
struct quex_string_field_mgr {
    struct quex_string_field_block *blocks; /* every block handed out, freed together */
};

/* Space of at least `needed` bytes for a field; null when none could be had. */
char *__quex_string_field_alloc_space(struct quex_string_field_mgr *mgr, size_t needed);
/* Grows the space of *ptr in place to hold `needed` bytes; 0 on success. */
int __quex_string_field_ptr_grow(struct quex_string_field_mgr *mgr, size_t needed, const quex_string_field *ptr);
/* Gives back the space a field holds (not the shared empty text). */
void __quex_string_field_release_active(struct quex_string_field_mgr *mgr, quex_string_field ptr);
/* Frees all space of the manager; fields must not be read afterwards. */
void __quex_string_field_free_memory(struct quex_string_field_mgr *mgr);

/* Sets *field to a copy of `text` (null or "" gives the empty text); 0 on
 * success, -1 when no space could be had (the field keeps its old text). */
int __quex_string_field_set(struct quex_string_field_mgr *mgr, quex_string_field *field, const char *text);

#define quex_string_field_set(rec, field, text) __quex_string_field_set(&(rec)->__field_mgr, &(rec)->field, (text))

/* ---- discovery items ------------------------------------------------------ */

struct quex_discovery_item {
    struct quex_string_field_mgr __field_mgr;
    quex_string_field vendor;
    quex_string_field model;
    quex_string_field firmware;
    quex_string_field serial;
    struct quex_category *attrs; /* attribute list; owned by the item */
};

/* A new item with empty fields and an empty attribute list; the caller owns
 * its one reference (drop it with __ao2_ref(item, -1, ...)). */
struct quex_discovery_item *quex_discovery_item_alloc(void);

/* ---- device interfaces ---------------------------------------------------- */

struct quex_device_option {
    int32_t id;     /* 1: trace output */
    int32_t *value; /* borrowed for the call */
};

struct quex_device_values {
    int64_t ivalue;
    double dvalue;
};

typedef void (*quex_device_progress_cb)(int progress, void *data);

struct quex_device_interface {
    int kind;
    const char *name;
    void *reserved0;
    /* Probes a device; returns an item (caller's reference) and, on failure, a
     * host-allocated error text in *error that the caller frees. */
    struct quex_discovery_item *(*probe)(struct quex_category *attrs, char **error);
    /* Sets a device up; the attributes and id stay the host's and outlive the
     * state. 0 with *state filled, or -1. */
    int (*init)(struct quex_category *attrs, const char *id, void **state);
    /* Runs one event connection; returns when it ends. */
    int (*run)(void *state, quex_device_progress_cb progress, void *progress_data);
    int (*set_option)(void *state, struct quex_device_option *option);
    struct quex_device_values (*get_values)(void *state);
    void (*stop)(void *state);
    void (*destroy)(void *state);
    void *reserved1;
};

/* Registers an interface under its name; -1 when the name is taken. The
 * record stays the caller's and must outlive the registration. */
int quex_device_interface_register(struct quex_device_interface *iface);
/* 0 when the record was registered, else -1. */
int quex_device_interface_unregister(struct quex_device_interface *iface);
/* The registered interface of that name, borrowed, or null. */
struct quex_device_interface *quex_device_interface_find(const char *name);

/* ---- realms and version ----------------------------------------------------- */

/* The realm of a device id, or with a null id the system realm; a copy the
 * caller frees with __quex_free, or null when none is set. */
char *quex_get_realm(const char *device_id);
/* Host side: sets (or with a null realm clears) the realm of a device id, or
 * with a null id the system realm. The system realm starts as "local". */
void quex_set_realm(const char *device_id, const char *realm);

/* The host's version text (static). */
const char *quex_get_version(void);

/* ---- the host's driver of one device ----------------------------------------
 * Runs a registered interface for one device: init on start, then run called
 * again and again on a thread of its own until stopped, waiting between runs;
 * stop calls the interface's stop, joins the thread and destroys the state.
 */
#ifndef QUEX_DEVICE_STATE_DEFINED
#define QUEX_DEVICE_STATE_DEFINED
/* State of a device or analytics engine, a 32-bit value. */
typedef int32_t quex_device_state;
#endif

struct quex_device_runner;

/* Starts a device of the given type; null with a host-allocated text in
 * *error (the caller frees it) when there is no such type or init refused.
 * The attributes stay the caller's and must outlive the device. */
struct quex_device_runner *quex_device_runner_start(const char *type, struct quex_category *attrs, const char *id,
                                                  char **error);
/* Number of run calls that have returned so far. */
unsigned quex_device_runner_runs(struct quex_device_runner *ds);
/* Waits up to `timeout_ms` until at least `runs` run calls have returned;
 * 0 when they have, -1 on time-out. */
int quex_device_runner_wait_runs(struct quex_device_runner *ds, unsigned runs, int timeout_ms);
/* The module's state pointer, borrowed (for option and get values). */
void *quex_device_runner_module_state(struct quex_device_runner *ds);
/* Stops, joins and destroys; `ds` is gone afterwards. */
void quex_device_runner_stop(struct quex_device_runner *ds);

#ifdef __cplusplus
}
#endif

#endif
