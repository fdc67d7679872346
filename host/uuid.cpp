// Time-based UUIDs (libuuid) and their text form.
#include "quex/uuid.h"

#include <uuid/uuid.h>

extern "C" {

struct quex_uuid *quex_uuid_generate_time(struct quex_uuid *uuid, struct timeval *when) {
	if (!uuid)
		return nullptr;
	uuid_generate_time(uuid->uu);
	if (when)
		uuid_time(uuid->uu, when);
	return uuid;
}

char *quex_uuid_to_str(const struct quex_uuid *uuid, char *buf, size_t size) {
	if (!uuid || !buf || size < QUEX_UUID_STR_LEN)
		return nullptr;
	uuid_unparse_lower(uuid->uu, buf);
	return buf;
}

}  // extern "C"
