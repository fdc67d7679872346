/*
 * Module loader of the host.
 *
 * A plug-in module fills one `quex_module_info` record statically and registers it from a
 * load-time constructor; the host keeps a pointer to the record (it never copies it) until the
 * module unregisters it from its unload-time destructor. The host stores its own handle of the
 * module in `self`. Registration and the load/unload calls happen on the host's loader thread.
 */
#ifndef QUEX_MODULE_H
#define QUEX_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The build-option digest of the host these headers describe (32 hex digits). */
#define QUEX_BUILDOPT_SUM "6f0e2b8c4a1d9e3f7b5c0a2d4e6f8a1b"

enum quex_module_load_result {
	QUEX_MODULE_LOAD_SUCCESS = 0,
	QUEX_MODULE_LOAD_DECLINE = 1,
	QUEX_MODULE_LOAD_FAILURE = -1,
};

struct quex_module;

struct quex_module_info {
	struct quex_module *self;      /* filled in by the host */
	int (*load)(void);             /* 0 ready, 1 declined */
	int (*reload)(void);
	int (*unload)(void);
	const char *name;
	const char *description;
	unsigned int flags;
	char buildopt_sum[33];
	unsigned char load_pri;
	const char *required_modules;
	const char *optional_modules;
	const char *enhances;
	void *reserved1;
	void *reserved2;
	void *reserved3;
	void *reserved4;
	unsigned int support_level;
};

/* Keeps `info` (borrowed, must outlive the registration). Returns 0, or -1 for a null record. */
int quex_module_register(struct quex_module_info *info);
/* Forgets `info`; 0 when it was registered, -1 otherwise. */
int quex_module_unregister(struct quex_module_info *info);

/* Stand-in loader used by quex-host and the tests. */

/* Opens a module library (RTLD_NOW | RTLD_GLOBAL when `global`), takes the record it registered
 * and calls its load step. Returns the record (borrowed from the module) or null, with a reason in
 * `*why` (host-allocated, caller frees) when `why` is not null. `*load_result` gets load's result. */
struct quex_module_info *quex_module_load_path(const char *path, int global, int *load_result,
                                               char **why);
/* Calls the unload step of a module loaded by quex_module_load_path, then closes the library. */
int quex_module_unload(struct quex_module_info *info);
/* The registered record of that name (borrowed) or null. */
struct quex_module_info *quex_module_find(const char *name);

#ifdef __cplusplus
}
#endif
#endif
