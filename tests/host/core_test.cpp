// The host families the modules rely on: reference counts and lookups by key, JSON order and dump
// form, growable texts, configuration files, directory removal, base64 and URIs.
#include <gtest/gtest.h>

#include "quex/audit.h"
#include "quex/base64.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/json.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/strings.h"
#include "quex/uri.h"
#include "quex/uuid.h"

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The object under test carries a pointer to its test's counter, so the destructor can report
// there after the object's own memory is given up.
struct Named {
	char name[32];
	int *destroyed;
};

// With OBJ_SEARCH_KEY the argument is the name itself, otherwise it is an object holding the name.
// Both forms must hash alike or a lookup would search the wrong bucket. "ab" gives 97 * 31 + 98 =
// 3105 either way.
int named_hash(const void *obj, int flags) {
	const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(obj) : static_cast<const Named *>(obj)->name;
	int h = 0;
	for (; *key; ++key)
		h = h * 31 + *key;
	return h;
}

// obj is a member of the container, while arg is a key or another object, depending on the flag.
// CMP_STOP ends the search at the first match; 0 lets it go on.
int named_cmp(void *obj, void *arg, int flags) {
	const char *key = (flags & OBJ_SEARCH_KEY) ? static_cast<const char *>(arg) : static_cast<Named *>(arg)->name;
	return strcmp(static_cast<Named *>(obj)->name, key) == 0 ? CMP_MATCH | CMP_STOP : 0;
}

void named_destructor(void *obj) { ++*static_cast<Named *>(obj)->destroyed; }

std::string temp_dir() {
	char pattern[] = "/tmp/quex-core-test-XXXXXX";
	return mkdtemp(pattern);
}

TEST(Objects, ContainerKeepsItsOwnReferenceAndFindsByKey) {
	int destroyed = 0;
	ao2_container *c = __ao2_container_alloc_hash(2, 0, 7, named_hash, nullptr, named_cmp, "t", __FILE__, __LINE__, __func__);
	ASSERT_NE(c, nullptr);
	for (const char *name : {"alpha", "beta", "gamma"}) {
		auto *n = static_cast<Named *>(ao2_alloc(sizeof(Named), named_destructor));
		snprintf(n->name, sizeof n->name, "%s", name);
		n->destroyed = &destroyed;
		// Linking adds a reference to the one from ao2_alloc, so the count is 2 until the test
		// gives up its own on the next line.
		ASSERT_EQ(ao2_link(c, n), 1);
		ao2_ref(n, -1);  // the container's reference keeps it alive
	}
	EXPECT_EQ(destroyed, 0);
	EXPECT_EQ(ao2_container_count(c), 3);
	// A found object comes with a reference for the caller. That is why "beta" outlives the
	// container below: two members are destroyed with it, and the third when this reference is
	// dropped.
	auto *found = static_cast<Named *>(ao2_find(c, "beta", OBJ_SEARCH_KEY));
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(found->name, "beta");
	EXPECT_EQ(ao2_find(c, "delta", OBJ_SEARCH_KEY), nullptr);
	ao2_cleanup(c);  // drops the members, but "beta" still has the lookup's reference
	EXPECT_EQ(destroyed, 2);
	ao2_ref(found, -1);
	EXPECT_EQ(destroyed, 3);
	ao2_cleanup(nullptr);
}

TEST(Objects, ReferenceCountsAreThreadSafe) {
	int destroyed = 0;
	auto *n = static_cast<Named *>(ao2_alloc(sizeof(Named), named_destructor));
	n->destroyed = &destroyed;
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
		threads.emplace_back([n] {
			// Each thread makes 20000 balanced pairs, 160000 in total. The creator's reference
			// keeps the count above zero throughout, so a destructor run before the threads end
			// would mean that an update was lost.
			for (int i = 0; i < 20000; ++i) {
				ao2_ref(n, 1);
				ao2_ref(n, -1);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(destroyed, 0);
	// ao2_ref returns the count from before the change, so 1 here says that this was the last
	// reference.
	EXPECT_EQ(ao2_ref(n, -1), 1);
	EXPECT_EQ(destroyed, 1);
}

TEST(Json, KeepsInsertionOrderAndDumpsCompact) {
	quex_json_error err;
	memset(&err, 0, sizeof err);
	quex_json *v = quex_json_load_string("{ \"z\": 1, \"a\": [true, null, \"x\"], \"m\": 2.5 }", &err);
	ASSERT_NE(v, nullptr);
	EXPECT_STREQ(err.text, "");
	char *text = quex_json_dump_string_format(v, 0);
	// The keys come out as z, a, m, the order of the source and not a sorted one, and the blanks
	// of the source are gone.
	EXPECT_STREQ(text, "{\"z\":1,\"a\":[true,null,\"x\"],\"m\":2.5}");
	// The size leaves out the terminating null, as strlen does.
	EXPECT_EQ(quex_json_size_format(v, 0), strlen(text));
	__quex_free(text, __FILE__, __LINE__, __func__);  // dump texts come from the host allocator
	EXPECT_EQ(quex_json_typeof(quex_json_object_get(v, "z")), QUEX_JSON_INTEGER);
	EXPECT_EQ(quex_json_typeof(quex_json_array_get(quex_json_object_get(v, "a"), 0)), QUEX_JSON_TRUE);
	EXPECT_EQ(quex_json_typeof(quex_json_array_get(quex_json_object_get(v, "a"), 1)), QUEX_JSON_NULL);
	EXPECT_EQ(quex_json_typeof(quex_json_array_get(quex_json_object_get(v, "a"), 2)), QUEX_JSON_STRING);
	// "a" is an array, not an object, so its count of members as an object is 0 and not 3.
	EXPECT_EQ(quex_json_object_size(quex_json_object_get(v, "a")), 0u);
	EXPECT_EQ(quex_json_object_get(nullptr, "a"), nullptr);
	EXPECT_EQ(quex_json_size_format(nullptr, 0), 0u);
	quex_json_unref(v);
	quex_json_unref(nullptr);
}

TEST(Json, ReportsWhereParsingFailed) {
	quex_json_error err;
	memset(&err, 0, sizeof err);
	EXPECT_EQ(quex_json_load_string("{\"a\":\n  ]", &err), nullptr);
	EXPECT_STRNE(err.text, "");
	EXPECT_EQ(err.line, 2);
	EXPECT_GT(err.column, 0);
	EXPECT_GT(err.position, 0);
}

TEST(Strings, GrowableTextAppendsBeyondItsCapacity) {
	quex_str *s = quex_str_create(4);
	ASSERT_NE(s, nullptr);
	// The pointer is passed by address because growing may move the text to a new block; after an
	// append, use s and no copy of the old pointer.
	quex_str_append(&s, 0, "%s", "{");
	for (int i = 0; i < 50; ++i)
		quex_str_append(&s, 0, "\"k%d\":%d,", i, i);
	// The limit of 3 cuts the source "end}" to "end", so the brace must not show up at the end of
	// the text.
	__quex_str_helper2(&s, 0, "end}", 3, 1, 0);
	std::string text = quex_str_buffer(s);
	EXPECT_EQ(text.substr(0, 9), "{\"k0\":0,\"");
	EXPECT_EQ(text.substr(text.size() - 4), ",end");
	EXPECT_EQ(quex_str_strlen(s), text.size());
	quex_str_reset(s);
	EXPECT_STREQ(quex_str_buffer(s), "");
	quex_str *limited = quex_str_create(4);
	// With -1 the text keeps its capacity: 4 bytes hold 3 characters and the terminating null, so
	// "too" is left. The 0 used above lets the text grow.
	quex_str_append(&limited, -1, "%s", "too long for it");
	EXPECT_STREQ(quex_str_buffer(limited), "too");
	__quex_free(limited, __FILE__, __LINE__, __func__);
	__quex_free(s, __FILE__, __LINE__, __func__);
}

TEST(Strings, EscapedTextFillsOnlyWhatFits) {
	// Capacity 6 keeps 5 characters: two escaped commas fit, the third does not, and nothing
	// past the source's own 3 characters is read.
	const char source[] = ",,,";
	quex_str *kept = quex_str_create(6);
	__quex_str_helper2(&kept, -1, source, sizeof source - 1, 1, 1);
	EXPECT_STREQ(quex_str_buffer(kept), "\\,\\,");
	// Four and not five: the one free character is left unused, since a backslash without its
	// comma would be half an escape.
	EXPECT_EQ(quex_str_strlen(kept), 4u);
	__quex_free(kept, __FILE__, __LINE__, __func__);
}

TEST(Strings, StrsepTrimsPiecesAndEqualityRejectsNull) {
	char text[] = " a = 1 \r\nb\r\n\r\n";
	char *cursor = text;
	std::vector<std::string> pieces;
	// The text is cut in place, so it must be a writable array. It ends with a newline, so the
	// piece after that is empty as well; the cursor then runs out and the loop ends on null.
	while (char *piece = quex_strsep(&cursor, '\n', QUEX_STRSEP_STRIP))
		pieces.emplace_back(piece);
	EXPECT_EQ(pieces, (std::vector<std::string>{"a = 1", "b", "", ""}));
	EXPECT_TRUE(quex_strings_equal("yes", "yes"));
	// Two nulls do not count as equal, so a missing value cannot match another missing one.
	EXPECT_FALSE(quex_strings_equal(nullptr, nullptr));
	EXPECT_FALSE(quex_strings_equal("yes", nullptr));
}

TEST(Config, SavedSectionLoadsBack) {
	std::string dir = temp_dir();
	quex_category *cat = quex_category_new("channel", "", -1);
	// The values hold what a line-based file could spoil, a backslash in one and a newline in the
	// other; both must come back unchanged.
	quex_variable_append(cat, _quex_variable_new("VAE_ENGINES", "{\"a\": \"x\\y\"}", ""));
	quex_variable_append(cat, _quex_variable_new("MULTI", "line1\nline2", ""));
	std::string path = dir + "/conf";
	ASSERT_EQ(quex_category_simple_text_file_save(path.c_str(), cat), 0);
	quex_config *cfg = quex_config_load2(path.c_str(), "test", 0);
	ASSERT_NE(cfg, nullptr);
	// A load has two ways to fail: null for a file that is not there, and
	// CONFIG_STATUS_FILEINVALID for one that cannot be parsed. A caller has to check for both
	// before it uses the result.
	ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
	EXPECT_STREQ(quex_variable_retrieve(cfg, "channel", "VAE_ENGINES"), "{\"a\": \"x\\y\"}");
	EXPECT_STREQ(quex_variable_retrieve(cfg, "channel", "MULTI"), "line1\nline2");
	// The lookup stays within the named section: MULTI exists under "channel" but not under
	// "general".
	EXPECT_EQ(quex_variable_retrieve(cfg, "general", "MULTI"), nullptr);
	quex_config_destroy(cfg);
	std::ofstream(dir + "/bad") << "no section here\n";
	EXPECT_EQ(quex_config_load2((dir + "/bad").c_str(), "test", 0), CONFIG_STATUS_FILEINVALID);
	EXPECT_EQ(quex_config_load2((dir + "/missing").c_str(), "test", 0), nullptr);
	quex_category_destroy(cat);
	quex_rmdir(dir.c_str());
}

TEST(Dirs, RemovalDoesNotFollowSymbolicLinks) {
	std::string dir = temp_dir();
	std::string outside = dir + "/outside";
	ASSERT_EQ(quex_mkdir((outside + "/keep").c_str(), 0755), 0);
	std::ofstream(outside + "/keep/file") << "precious";
	std::string tree = dir + "/tree/a/b";
	ASSERT_EQ(quex_mkdir(tree.c_str(), 0755), 0);
	EXPECT_EQ(quex_mkdir(tree.c_str(), 0755), 0);  // existing is fine
	std::ofstream(tree + "/x.png") << "data";
	ASSERT_EQ(symlink(outside.c_str(), (dir + "/tree/a/link").c_str()), 0);
	EXPECT_EQ(quex_rmdir((dir + "/tree").c_str()), 0);
	struct stat st;
	// lstat looks at the entry itself. The next check uses the file behind the link, which must
	// have survived the removal of the link.
	EXPECT_NE(lstat((dir + "/tree").c_str(), &st), 0);
	EXPECT_EQ(stat((outside + "/keep/file").c_str(), &st), 0);
	std::vector<std::string> seen;
	// The callback is a lambda without captures, so the list travels through the obj pointer.
	// Returning 0 lets the reading go on to the next entry.
	quex_file_read_dirs(dir.c_str(), [](const char *, const char *name, void *obj) {
		static_cast<std::vector<std::string> *>(obj)->emplace_back(name);
		return 0;
	}, &seen, 1);
	EXPECT_EQ(seen, std::vector<std::string>{"outside"});
	quex_rmdir(dir.c_str());
}

TEST(Base64, DecodesWithinItsLimitAndRejectsBadInput) {
	unsigned char buf[16];
	// The filler byte shows how far a decode wrote: with a limit of 4, byte 4 must still be 0xee
	// although the input holds 6 bytes.
	memset(buf, 0xee, sizeof buf);
	EXPECT_EQ(quex_base64decode(buf, "QUJDMTIz", 6), 6);  // "ABC123"
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "ABC123");
	memset(buf, 0xee, sizeof buf);
	EXPECT_EQ(quex_base64decode(buf, "QUJDMTIz", 4), 4);
	EXPECT_EQ(buf[4], 0xee);
	EXPECT_EQ(quex_base64decode(buf, "QU*D", 8), -1);
	// One "=" means that the last group carries two bytes instead of three.
	EXPECT_EQ(quex_base64decode(buf, "QUI=", 8), 2);
	char enc[16];
	// Two bytes fill one group of four characters, and the result does not count the terminating
	// null.
	EXPECT_EQ(quex_base64encode(enc, reinterpret_cast<const unsigned char *>("AB"), 2, sizeof enc), 4);
	EXPECT_STREQ(enc, "QUI=");
}

TEST(Uri, ParsesHostPortAndUserInfo) {
	quex_uri *u = quex_uri_parse_http("http://root:p@ss@10.0.0.5:8080/x?y=1");
	ASSERT_NE(u, nullptr);
	// The user info itself contains an "@", so the host has to start after the last one before the
	// path.
	EXPECT_STREQ(quex_uri_user_info(u), "root:p@ss");
	EXPECT_STREQ(quex_uri_host(u), "10.0.0.5");
	EXPECT_STREQ(quex_uri_port(u), "8080");
	EXPECT_STREQ(quex_uri_path(u), "/x");
	ao2_cleanup(u);
	u = quex_uri_parse_http("http://camera/");
	ASSERT_NE(u, nullptr);
	// A URL without a port gets the http default, while missing user info is null and not an empty
	// text.
	EXPECT_STREQ(quex_uri_port(u), "80");
	EXPECT_EQ(quex_uri_user_info(u), nullptr);
	ao2_cleanup(u);
	EXPECT_EQ(quex_uri_parse_http("ftp://camera/"), nullptr);
	EXPECT_EQ(quex_uri_parse_http("http:///nohost"), nullptr);
}

TEST(Uuid, TimeBasedUuidCarriesItsTime) {
	quex_uuid u;
	struct timeval when{}, before{};
	gettimeofday(&before, nullptr);
	ASSERT_NE(quex_uuid_generate_time(&u, &when), nullptr);
	EXPECT_LE(std::abs(when.tv_sec - before.tv_sec), 1);
	char text[40];
	ASSERT_NE(quex_uuid_to_str(&u, text, sizeof text), nullptr);
	// 32 hexadecimal digits and 4 hyphens.
	EXPECT_EQ(strlen(text), 36u);
}

// An entry whose record cannot be made for want of memory is dropped: the listener never gets
// a null record. Allocations fail from every point of the push in turn.
TEST(Audit, ListenerNeverGetsARecordThatCouldNotBeMade) {
	struct Calls {
		int total = 0, null = 0;
	} calls;
	// The listener is a plain function pointer, so the counters reach it through the data
	// argument.
	quex_auditlog_set_listener(
	    [](const quex_json *record, void *data) {
		    auto *c = static_cast<Calls *>(data);
		    ++c->total;
		    if (!record)
			    ++c->null;
	    },
	    &calls);
	for (long n = 0; n < 64; ++n) {
		quex_auditentry *entry = quex_auditentry_alloc2("0a1b", 1, 0, "realm", nullptr);
		ASSERT_NE(entry, nullptr);
		ASSERT_EQ(quex_auditentry_add_snapshot_w_retry(entry, "c1", 1), 0);
		// The entry is complete before failures are switched on, and they are switched off before
		// it is released, so just the allocations made by the push can fail. Each round lets n of
		// them succeed first.
		quex_memory_fail_after(n);
		quex_auditlog_push(entry);
		quex_memory_fail_after(-1);
		ao2_cleanup(entry);
	}
	// Taken off before the test ends, because the listener holds a pointer to the local counters.
	quex_auditlog_set_listener(nullptr, nullptr);
	quex_auditlog_recorder_reset();
	EXPECT_EQ(calls.null, 0) << "of " << calls.total << " records told";
	// Guards against an empty success: if no round had delivered a record, the check for null
	// records would prove nothing.
	EXPECT_GT(calls.total, 0);
}

TEST(Memory, CountsLiveBlocksAndFailsOnRequest) {
	long before = quex_memory_live_blocks();
	void *p = __quex_malloc(10, __FILE__, __LINE__, __func__);
	EXPECT_EQ(quex_memory_live_blocks(), before + 1);
	__quex_free(p, __FILE__, __LINE__, __func__);
	EXPECT_EQ(quex_memory_live_blocks(), before);
	// 1 lets one more allocation succeed and makes the one after it return null; -1 switches the
	// failures off again.
	quex_memory_fail_after(1);
	void *ok = __quex_malloc(1, __FILE__, __LINE__, __func__);
	EXPECT_NE(ok, nullptr);
	EXPECT_EQ(__quex_malloc(1, __FILE__, __LINE__, __func__), nullptr);
	quex_memory_fail_after(-1);
	__quex_free(ok, __FILE__, __LINE__, __func__);
}

}  // namespace
