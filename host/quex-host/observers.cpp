// What quex-host observes besides handed-back frames: every audit-log record and every
// statistics publication of the loaded modules, turned into "audit" and "stats" lines. The
// host's recorders call these on the publishing module's thread.
#include "commands.h"

#include "quex/audit.h"
#include "quex/stats.h"

namespace quexhost {
namespace {

// {"kind":"audit","type":"entry"|"metadata",...the record..., "entry_kind": n}: the record's own
// "kind" is the audit entry's kind, so it moves aside for the line's kind.
void audit_line(const quex_json *record, void *) {
	quex_json *line = quex_json_object_create();
	quex_json_object_set(line, "kind", quex_json_string_create("audit"));
	quex_json_object_update(line, const_cast<quex_json *>(record));
	if (quex_json *entry_kind = quex_json_object_get(record, "kind"))
		quex_json_object_set(line, "entry_kind", quex_json_ref(entry_kind));
	quex_json_object_set(line, "kind", quex_json_string_create("audit"));
	emit_json_line(line);
}

void stats_line(const quex_json *publication, void *) {
	quex_json *line = quex_json_object_create();
	quex_json_object_set(line, "kind", quex_json_string_create("stats"));
	quex_json_object_update(line, const_cast<quex_json *>(publication));
	quex_json_object_set(line, "kind", quex_json_string_create("stats"));
	emit_json_line(line);
}

}  // namespace

void observe_modules(bool on) {
	quex_auditlog_set_listener(on ? audit_line : nullptr, nullptr);
	quex_stats_set_listener(on ? stats_line : nullptr, nullptr);
}

}  // namespace quexhost
