// The host's statistics and audit-log families as the modules rely on them: records found by
// engine name whatever the case, publications recorded, entries keeping their own references,
// alloc_internal taking the JSON over on every path.
#include "quex/audit.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/stats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Calls the statistics and audit functions directly and reads back what their recorders kept,
// using counts of live objects and memory blocks to prove who owns what. An audit entry is built,
// added to, pushed and then fetched as a JSON record by index; text_of dumps it, so member order
// counts in the comparison, and a failed dump gives an empty text. The audit recorder is shared by
// the tests and holds references to entries, so tests that push to it reset it before and after.
std::string text_of(const quex_json *value) {
	char *text = quex_json_dump_string_format(value, 0);
	std::string out = text ? text : "";
	quex_json_free(text);
	return out;
}

// The caller gets one reference. The name is allocated because the record releases it together
// with itself.
quex_1vae_stats *named_record(const char *name) {
	quex_1vae_stats *rec = quex_1vae_stats_ao2_alloc();
	rec->name = __quex_strdup(name, __FILE__, __LINE__, __func__);
	return rec;
}

TEST(StatsContainer, FindsRecordsByNameWhateverTheCaseAndAcceptsZero) {
	for (uint32_t n : {0u, 1u, 3u}) {
		long blocks = quex_memory_live_blocks();
		// Three records go in whatever size is asked for, so 0 and 1 do not limit how many it
		// holds.
		struct ao2_container *c = quex_vae_stats_ao2_container_alloc(n);
		ASSERT_NE(c, nullptr);
		for (const char *name : {"Lpr", "motion", "vca"}) {
			quex_1vae_stats *rec = named_record(name);
			ASSERT_EQ(__ao2_link(c, rec, 0, "", __FILE__, __LINE__, __func__), 1);
			// The container took a reference of its own in the link; without this drop the record
			// would outlive it and the block count below would not match.
			__ao2_ref(rec, -1, "", __FILE__, __LINE__, __func__);
		}
		auto *found = static_cast<quex_1vae_stats *>(__ao2_find(c, "Lpr", OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__));
		ASSERT_NE(found, nullptr) << n;
		// The container's publisher lower-cases the name in place; the record stays findable.
		found->name[0] = 'l';
		__ao2_ref(found, -1, "", __FILE__, __LINE__, __func__);
		// The key still has its capital L while the record now reads lpr, so hash and comparison
		// both have to ignore case.
		found = static_cast<quex_1vae_stats *>(__ao2_find(c, "Lpr", OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__));
		ASSERT_NE(found, nullptr) << n;
		EXPECT_STREQ(found->name, "lpr");
		EXPECT_EQ(found->state, 0);
		EXPECT_EQ(found->reason, nullptr);
		__ao2_ref(found, -1, "", __FILE__, __LINE__, __func__);
		EXPECT_EQ(__ao2_find(c, "absent", OBJ_SEARCH_KEY, "", __FILE__, __LINE__, __func__), nullptr);
		__ao2_ref(c, -1, "", __FILE__, __LINE__, __func__);
		EXPECT_EQ(quex_memory_live_blocks(), blocks) << "records and their texts are released with the container";
	}
}

TEST(StatsRecorder, KeepsLastValuesAndCounts) {
	ASSERT_EQ(quex_stats_insert_strings("a1", "STAT_VAE_STATS", "{}", nullptr), 0);
	// The list is read as key and value pairs up to the null key. The empty text replaces {} as
	// the last value and still counts as a publication, giving 2.
	ASSERT_EQ(quex_stats_insert_strings("a1", "STAT_VAE_STATS", "", "OTHER", "x", nullptr), 0);
	char *text = quex_stats_recorded_string("a1", "STAT_VAE_STATS");
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "");
	__quex_free(text, __FILE__, __LINE__, __func__);
	// Nothing is reset here, so the counts hold only while no earlier publication in the process
	// used these keys for a1.
	EXPECT_EQ(quex_stats_recorded_count("a1", "STAT_VAE_STATS"), 2u);
	EXPECT_EQ(quex_stats_recorded_count("a1", "OTHER"), 1u);

	// The values must be written as long: variable arguments are not converted to it, so a plain
	// int would be read with the wrong type.
	ASSERT_EQ(quex_stats_insert_longs("a1", "STAT_VAE_VCA_WEB_PORT", 8080L, "SECOND", -3L, nullptr), 0);
	long value = 0;
	ASSERT_EQ(quex_stats_recorded_long("a1", "STAT_VAE_VCA_WEB_PORT", &value), 0);
	EXPECT_EQ(value, 8080);
	ASSERT_EQ(quex_stats_recorded_long("a1", "SECOND", &value), 0);
	EXPECT_EQ(value, -3);
	EXPECT_EQ(quex_stats_insert_strings(nullptr, "K", "v", nullptr), -1);

	const char *names[] = {"obj_uuid"};
	const char *values[] = {"a1"};
	ASSERT_EQ(quex_stats_set_metric_double(1, names, values, "vae_frames_req_lpr", 12.5), 0);
	double metric = 0;
	ASSERT_EQ(quex_stats_recorded_metric("vae_frames_req_lpr", "a1", &metric), 0);
	EXPECT_DOUBLE_EQ(metric, 12.5);
	EXPECT_EQ(quex_stats_recorded_metric_count("vae_frames_req_lpr", "a1"), 1u);
	EXPECT_EQ(quex_stats_set_metric_double(1, nullptr, values, "m", 1), -1);
}

TEST(AuditLog, EntryWithClassifiersAndSnapshotsIsRecordedAndKeptByTheLog) {
	// Entries left in the log would count as live objects, so it is emptied before the baseline is
	// taken.
	quex_auditlog_recorder_reset();
	long objects = quex_ao2_live_objects();
	struct quex_auditentry *entry = quex_auditentry_alloc2("b2", 6, 129, nullptr, nullptr);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(quex_auditentry_add_classifier2(entry, "action", "{\"value\":\"status change\"}"), 0);
	// Refused text leaves no trace: the dump below has no member bad.
	EXPECT_EQ(quex_auditentry_add_classifier2(entry, "bad", "{not json"), -1);
	EXPECT_EQ(quex_auditentry_add_snapshot_w_retry(entry, "cam1", 1), 0);
	EXPECT_EQ(text_of(quex_auditentry_get_js(entry)),
	          "{\"objid\":\"b2\",\"source\":6,\"flags\":129,\"classifiers\":{\"action\":{\"value\":\"status change\"}},"
	          "\"snapshots\":[{\"id\":\"cam1\",\"flag\":1}]}");
	ASSERT_EQ(quex_auditlog_push(entry), 0);
	__ao2_ref(entry, -1, "", __FILE__, __LINE__, __func__);
	EXPECT_EQ(quex_ao2_live_objects(), objects + 1) << "the log keeps its own reference";

	ASSERT_EQ(quex_auditlog_recorded_count(), 1u);
	quex_json *record = quex_auditlog_recorded_get(0);
	ASSERT_NE(record, nullptr);
	EXPECT_STREQ(quex_json_string_get(quex_json_object_get(record, "type")), "entry");
	EXPECT_EQ(quex_json_integer_get(quex_json_object_get(record, "kind")), 0);
	EXPECT_STREQ(quex_json_string_get(quex_json_object_get(quex_json_object_get(record, "entry"), "objid")), "b2");
	quex_json_unref(record);
	quex_auditlog_recorder_reset();
	EXPECT_EQ(quex_ao2_live_objects(), objects);
}

// The log describes an entry from what was added to it whether or not its JSON was read while
// it was being built: the same additions give the same record, member order included.
TEST(AuditLog, RecordIsTheSameWhetherOrNotTheJsonWasReadWhileBuilding) {
	// Members appear in the order they were first needed. In the first case snapshots is created
	// before classifiers; in the second the existing classifiers object is extended where it
	// stands; in the third snapshots is a string, so both snapshot additions fail and leave it
	// alone while classifiers still work.
	struct Case {
		const char *event;
		const char *expected_entry;
		int expected_result;  // of the last addition
	} cases[] = {
	    {"{\"category\":47}",
	     "{\"category\":47,\"snapshots\":[{\"id\":\"cam1\",\"flag\":1},{\"id\":\"a1\",\"flag\":0}],"
	     "\"classifiers\":{\"ACK\":{\"value\":\"1\"},\"SRC\":{\"value\":\"s\"}}}",
	     0},
	    {"{\"classifiers\":{\"OLD\":1},\"category\":47}",
	     "{\"classifiers\":{\"OLD\":1,\"ACK\":{\"value\":\"1\"},\"SRC\":{\"value\":\"s\"}},\"category\":47,"
	     "\"snapshots\":[{\"id\":\"cam1\",\"flag\":1},{\"id\":\"a1\",\"flag\":0}]}",
	     0},
	    {"{\"snapshots\":\"none\",\"category\":47}",
	     "{\"snapshots\":\"none\",\"category\":47,\"classifiers\":{\"ACK\":{\"value\":\"1\"},"
	     "\"SRC\":{\"value\":\"s\"}}}",
	     -1},
	};
	for (const Case &c : cases) {
		for (bool read_first : {false, true}) {
			quex_auditlog_recorder_reset();
			struct quex_auditentry *entry = quex_auditentry_alloc_internal(3, quex_json_load_string(c.event, nullptr));
			ASSERT_NE(entry, nullptr);
			if (read_first)
				quex_auditentry_get_js(entry);
			EXPECT_EQ(quex_auditentry_add_snapshot_w_retry(entry, "cam1", 1), c.expected_result) << c.event;
			EXPECT_EQ(quex_auditentry_add_classifier2(entry, "ACK", "{\"value\":\"0\"}"), 0);
			EXPECT_EQ(quex_auditentry_add_classifier2(entry, "SRC", "{\"value\":\"s\"}"), 0);
			// Replaces the value 0 given above and keeps ACK's place before SRC.
			EXPECT_EQ(quex_auditentry_add_classifier2(entry, "ACK", "{\"value\":\"1\"}"), 0);
			EXPECT_EQ(quex_auditentry_add_snapshot_w_retry(entry, "a1", 0), c.expected_result) << c.event;
			ASSERT_EQ(quex_auditlog_push(entry), 0);
			quex_json *record = quex_auditlog_recorded_get(0);
			EXPECT_EQ(text_of(quex_json_object_get(record, "entry")), c.expected_entry)
			    << c.event << (read_first ? ", read first" : "");
			quex_json_unref(record);
			EXPECT_EQ(text_of(quex_auditentry_get_js(entry)), c.expected_entry) << c.event;
			__ao2_ref(entry, -1, "", __FILE__, __LINE__, __func__);
		}
	}
	quex_auditlog_recorder_reset();
}

TEST(AuditLog, AllocInternalTakesTheJsonOverOnEveryPath) {
	long blocks = quex_memory_live_blocks();
	struct Case {
		const char *json;
		bool entry;
	} cases[] = {{"{\"category\":47}", true}, {"[1,2]", false}, {"\"text\"", false}};
	for (const Case &c : cases) {
		quex_json *event = quex_json_load_string(c.json, nullptr);
		ASSERT_NE(event, nullptr);
		struct quex_auditentry *entry = quex_auditentry_alloc_internal(3, event);
		EXPECT_EQ(entry != nullptr, c.entry) << c.json;
		if (entry) {
			// The very object handed in, not a copy; it lives only as long as the entry.
			EXPECT_EQ(quex_auditentry_get_js(entry), event);
			__ao2_ref(entry, -1, "", __FILE__, __LINE__, __func__);
		}
		// Holds for refused events too: the array and the string are released inside the call, so
		// the caller must not touch event after a null result.
		EXPECT_EQ(quex_memory_live_blocks(), blocks) << c.json;
	}
	EXPECT_EQ(quex_auditentry_alloc_internal(3, nullptr), nullptr);

	// No memory for the entry: the event is still released.
	quex_json *event = quex_json_load_string("{\"category\":47}", nullptr);
	// Set after the event is loaded, which needs memory itself; 0 makes the next allocation fail.
	quex_memory_fail_after(0);
	struct quex_auditentry *entry = quex_auditentry_alloc_internal(3, event);
	quex_memory_fail_after(-1);
	EXPECT_EQ(entry, nullptr);
	EXPECT_EQ(quex_memory_live_blocks(), blocks);
}

TEST(AuditLog, MetadataPublicationCountsMetaObjectsPerObjectId) {
	quex_auditlog_recorder_reset();
	// Events are the objects in meta times the ids: two of three elements for one id give 2, one
	// element for two ids gives 2. Without meta the result is 0, yet the object is still
	// published.
	struct Case {
		const char *json;
		int ids;
		int events;
	} cases[] = {
	    {"{\"ver\":6,\"type\":\"result\",\"meta\":[{\"a\":1},{\"b\":2},3]}", 1, 2},
	    {"{\"ver\":6,\"type\":\"result\",\"meta\":[{\"a\":1}]}", 2, 2},
	    {"{\"ver\":6,\"type\":\"result\"}", 1, 0},
	    {"[{\"meta\":[{}]}]", 1, 0},
	};
	const char *ids[] = {"c3", "c4"};
	for (const Case &c : cases) {
		quex_json *metadata = quex_json_load_string(c.json, nullptr);
		EXPECT_EQ(quex_auditlog_push_from_metadata(6, metadata, ids, c.ids), c.events) << c.json;
		// The publication does not take the metadata over, so the caller's reference is dropped
		// here.
		quex_json_unref(metadata);
	}
	EXPECT_EQ(quex_auditlog_recorded_count(), 3u) << "a non-object is not published";
	quex_json *record = quex_auditlog_recorded_get(1);
	EXPECT_EQ(text_of(quex_json_object_get(record, "objids")), "[\"c3\",\"c4\"]");
	EXPECT_EQ(quex_json_integer_get(quex_json_object_get(record, "events")), 2);
	quex_json_unref(record);
	quex_auditlog_recorder_reset();
}

}  // namespace
