/*
 * Frame processors: plug-ins that the host attaches to each camera channel
 * and hands every frame of the channel.
 *
 * A module registers a quex_frameprocessor_interface record (which it owns
 * and keeps alive until it unregisters it); the host keeps a borrowed
 * pointer. Per channel the host calls init (the processor makes its private
 * context), attached, then process for each frame, then detached and
 * destroy. process returns the frame to hand on: the frame it was given
 * (the host keeps its own reference), another frame carrying one reference
 * for the host, or null.
 *
 * Registration calls may come from any thread; the callbacks of one channel
 * are called one at a time.
 */
#ifndef QUEX_FRAMEPROCESSOR_H
#define QUEX_FRAMEPROCESSOR_H

#include <stdint.h>

#include "quex/frame.h"

#ifdef __cplusplus
extern "C" {
#endif

struct quex_category;
/* The host's service channel (opaque to modules). */
typedef struct quex_channel quex_channel;

struct quex_frameprocessor_interface {
	/* Name the host finds the processor by, e.g. "Analytics". */
	const char *name;
	/* Position in the host's processor chain; -1 is the end. */
	int32_t order;
	/* Host flags; 0 for none. */
	int32_t flags;
	/*
	 * Channel set-up: cfg is the channel's configuration section and name
	 * the channel's name (its camera object id in hexadecimal), both
	 * borrowed for the channel's life. The processor stores its context in
	 * *priv. 0 on success, -1 on failure.
	 */
	int (*init)(quex_channel *channel, struct quex_category *cfg, const char *name, void *reserved, void **priv);
	/* One frame (borrowed, see above for the result). */
	quex_frame *(*process)(void *priv, quex_frame *frame);
	/* Asks the processor to hand back what it holds; 0. */
	int (*flush)(void *priv);
	/* The channel ends; the processor frees its context. 0. */
	int (*destroy)(void *priv);
	void (*attached)(void *priv);
	/* flag non-zero: detached because of a failure. */
	void (*detached)(void *priv, void *reserved, int flag);
	/* Host's own use; null. */
	void *reserved;
};

/*
 * Registers `iface` (borrowed until unregistered). 0, or -1 when the record
 * or its name is missing or a processor of that name is registered already.
 */
int quex_frameprocessor_interface_register(struct quex_frameprocessor_interface *iface);
/* 0, or -1 when `iface` is not registered. */
int quex_frameprocessor_interface_unregister(struct quex_frameprocessor_interface *iface);
/* The registered processor of that name (borrowed), or null. */
struct quex_frameprocessor_interface *quex_frameprocessor_interface_find(const char *name);

/*
 * The host's service channel (borrowed, lives as long as the process), or
 * null while the host has none; see quex_fault_no_service_channel.
 */
quex_channel *quex_get_channel(void);

/* Fault switch for tests: non-zero makes quex_get_channel() give null. */
void quex_fault_no_service_channel(int on);

#ifdef __cplusplus
}
#endif

#endif
