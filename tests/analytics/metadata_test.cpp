// Result metadata through an analyzer: publication by version, the number-plate logic against a
// watchlist store written with the replicator's store functions (hits above and below the
// threshold, alert and ignore lists, misses and their miss actions, malformed and damaged records),
// the item walk, processFrame, and the store look-ups themselves.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"
#include "quex/memory.h"
#include "store_support.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;

// Feeds engine results to an analyzer and checks what becomes of them: the rewritten JSON, the
// publication, the event counter, the log lines and the memory balance. The watchlist store is
// filled once for the process, and an Engine then builds an analyzer that may open it. The table
// tests go through check, which sets the miss action, builds a fresh Engine, runs processMetadata
// and compares; the processFrame tests go through FrameRun instead. The store is shared by the
// tests and keeps its records between them, so a case that depends on the miss action has to set
// or remove it first.
ProcessSettings settings;

// The watchlists and entries every case of this process can find.
void fillStore() {
	Store& s = Store::get();
	// The arguments are the list's id, its action, its far value and its name. A far of 0.2 puts
	// the threshold at 80, which a confidence has to exceed: 81 is a hit and 80 is not.
	s.watchlist("wl-alert", "alert", "0.2", "Stolen");
	s.watchlist("wl-event", "event", "0.2", "Visitors");
	s.watchlist("wl-ignore", "ignore", "0.2", "Staff");
	s.watchlist("wl-noname", "event", "0.5", "");
	// This far is no number, so looking up a plate of this list ends in an exception that abandons
	// the whole item, unlike the malformed records below, which just count as no hit.
	s.watchlist("wl-badfar", "alert", "abc", "Odd");
	// Written as raw text because the record has to lack its far value; even a confidence of 100
	// is then no hit.
	s.put("wl-nofar", "{\"a\":\"alert\",\"n\":\"Strict\"}");
	s.put("wl-broken", "{\"a\":");
	s.put("wl-empty", "{}");
	s.put("wl-array", "[1]");
	s.entry("AL111", "wl-alert", "red car");
	s.entry("EV222", "wl-event", "blue van");
	s.entry("IG333", "wl-ignore", "staff car");
	s.entry("NF444", "wl-nofar", "x");
	s.entry("NN555", "wl-noname", "y");
	s.entry("BF666", "wl-badfar", "z");
	s.entry("BR777", "wl-broken", "b");
	s.entry("EM888", "wl-empty", "e");
	s.entry("AR999", "wl-array", "a");
	// Points at a list that has no record, so the entry is found but its list is not.
	s.entry("MISSWL", "wl-gone", "m");
	// Three ways for an entry to be wrong: text that is not complete JSON, an array with too few
	// elements, and an array of the right length whose elements are not texts. The first two are
	// logged and passed over; the third abandons the item.
	s.put("BADENTRY", "{\"x\":1");
	s.put("SHORT", "[\"wl-alert\"]");
	s.put("NOTXT", "[1,2]");
	// Damaged values: a NUL inside the entry record, no NUL at all.
	s.putBytes("NULIN", std::string("[\"wl-alert\",\"x\"]\0junk", 21) + '\0');
	// These 16 bytes end in the bracket. The reader takes the last stored byte for the
	// terminator's place, so the text it fails to parse, and logs, has lost that bracket.
	s.putBytes("NONUL", "[\"wl-alert\",\"x\"]");
}

// Google Test runs SetUp before the first test, so the tests can rely on these records whichever
// of them are selected and in whatever order they run.
class StoreContents : public testing::Environment {
	void SetUp() override { fillStore(); }
};
// Google Test takes ownership of the registered environment, so nothing here may delete it. The
// variable exists to make the registration happen during static initialization.
testing::Environment* const storeContents = testing::AddGlobalTestEnvironment(new StoreContents);

// An analyzer whose engine asks for watchlists (so that it has the store open) or not.
struct Engine {
	// The order of the members matters: they are destroyed in reverse, so the analyzer goes while
	// its section and build still exist.
	Build build;
	Section section;
	std::unique_ptr<Analyzer> analyzer;
	Engine(bool watchlists, bool policyAlert = false)
	    : section(policyAlert ? std::vector<std::pair<std::string, std::string>>{{"VAE_ENGINES", "[{\"name\":\"e\"}]"},
	                                                                            {"EVENT_POLICY", "3"}}
	                          : std::vector<std::pair<std::string, std::string>>{{"VAE_ENGINES", "[{\"name\":\"e\"}]"}}) {
		// The configuration has to be saved before the analyzer is made, because the decision to
		// open the store is taken during construction.
		build.saveConfig(watchlists ? "{\"use_watchlists\":true}" : "{}");
		analyzer = build.make(section);
	}
	uint32_t events() const { return __atomic_load_n(&analyzer->curStats_.events, __ATOMIC_RELAXED); }
};

// Runs one result object through processMetadata; returns its JSON text afterwards.
std::string process(Analyzer& analyzer, const std::string& input) {
	// processMetadata rewrites the object in place, so the text is taken from the same pointer
	// afterwards, and the reference made by the parse is released here.
	quex_json* metadata = parseJson(input);
	ostravine::CPMediaFrame frame = makeFrame(1, 0);
	analyzer.processMetadata(metadata, frame);
	std::string out = jsonText(metadata);
	quex_json_unref(metadata);
	return out;
}

struct Store_ {
	const char* missAction = nullptr;  // the "__LPR__" record; null: none
	bool open = true;                  // the engine asks for watchlists
	bool policyAlert = false;          // EVENT_POLICY "3"
	size_t missLength = 0;             // the miss action's length when it holds a NUL
};

// Checks one case: result, publication, events counter, log lines, and that every value the
// processing made or took out was released.
void check(const std::string& label, const Store_& store, const std::string& input, const std::string& expected,
           bool published, const std::vector<std::string>& logs) {
	// The failing case is named by this trace. A failed ASSERT leaves just this function, so the
	// loop of the calling test goes on with its next case.
	SCOPED_TRACE(label);
	// A miss action with a NUL inside needs its length, since a plain C string would end at the
	// NUL: "event\0junk" counts 10 bytes, and the terminator added here makes 11 in the store.
	if (store.missLength)
		Store::get().putBytes("__LPR__", std::string(store.missAction, store.missLength) + '\0');
	else
		Store::get().missAction(store.missAction);
	Engine engine(store.open, store.policyAlert);
	ASSERT_EQ(engine.analyzer->db_ != nullptr, store.open);
	// Earlier publications are dropped before the count below is taken; released later, they would
	// lower the final count and could hide a leak. The count also comes after the Engine is built,
	// so the analyzer's own memory belongs to the baseline.
	quex_auditlog_recorder_reset();
	const long blocks = quex_memory_live_blocks();
	fwtest::LogCapture log;

	const std::string out = process(*engine.analyzer, input);
	EXPECT_TRUE(sameJson(out, expected)) << "got      " << out << "\nexpected " << expected;

	// Looked up by this build's object id, so publications are matched to the analyzer under test.
	const std::vector<Publication> sent = publications(engine.build.objId);
	if (published) {
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_TRUE(sameJson(sent[0].metadata, expected)) << sent[0].metadata;
		// The Engine is new and its counter started at zero, so the counter has to equal the
		// events of this one publication.
		EXPECT_EQ(engine.events(), static_cast<uint32_t>(sent[0].events));
	} else {
		EXPECT_EQ(sent.size(), 0u);
		EXPECT_EQ(engine.events(), 0u);
	}
	const std::string lines = log.text();
	// The expected lines are fragments searched anywhere in the log; additional log lines do not
	// fail a case.
	for (const std::string& line : logs)
		EXPECT_NE(lines.find(line), std::string::npos) << "missing log line: " << line << "\nlog:\n" << lines;
	// The recorder has to let go of what it kept before the blocks are compared, or a published
	// case would look like a leak.
	quex_auditlog_recorder_reset();
	EXPECT_EQ(quex_memory_live_blocks(), blocks) << "values left unreleased";
}

// A result of version `ver` with one item "o1": "visual", a meta object and temp.alpr.
std::string plateResult(int ver, const std::string& alpr, const std::string& meta = "{\"k\":\"v\"}") {
	// "visual" keeps the item in the list: processing takes "meta" and "temp" away, and an item
	// left empty by that is removed.
	return "{\"ver\":" + std::to_string(ver) + ",\"type\":\"result\",\"list\":{\"o1\":{\"visual\":1,\"meta\":" + meta +
	       ",\"temp\":{\"alpr\":" + alpr + "}}}}";
}

// The same result afterwards: "o1" with its "trig" ("" for none) and the gathered "meta" ("" for none).
std::string plateExpected(int ver, const std::string& trig, const std::string& meta) {
	// An empty trig means that the member must be absent, which is different from false: false is
	// a decision that there is no alert, while an absent trig belongs to an abandoned item or to a
	// miss action that makes no event.
	std::string item = trig.empty() ? "{\"visual\":1}" : "{\"visual\":1,\"trig\":" + trig + "}";
	return "{\"ver\":" + std::to_string(ver) + ",\"type\":\"result\",\"list\":{\"o1\":" + item + "}" +
	       (meta.empty() ? "" : ",\"meta\":" + meta) + "}";
}

// The meta object {"k":"v"} with these event classes, gathered alone.
std::string classes(const std::string& eventClass, const std::string& members, bool alert, const std::string& message) {
	// `members` is a complete JSON object, braces included. EVENT-TYPE is "1" for an alert and "2"
	// for an event and describes the first hit, so it can differ from the item's trig: EV222
	// followed by AL111 gives type "2" with trig true.
	return "[{\"k\":\"v\",\"cls\":{\"" + eventClass + "\":" + members + ",\"EVENT-TYPE\":{\"val\":\"" +
	       (alert ? "1" : "2") + "\"},\"message\":{\"text\":\"" + message + "\"}}}]";
}

std::string hit(const std::string& plate, const std::string& rule, int conf, const std::string& timing) {
	// `timing` is spliced in as bare members without braces, and the confidence is expected as a
	// text, not as a number.
	return "{\"val\":\"" + plate + "\",\"src\":\"rule\",\"rule\":\"" + rule + "\",\"conf\":\"" + std::to_string(conf) +
	       "\"," + timing + "}";
}

// The fields after `meta` have defaults, so a row can stop there; `metaIn` replaces the item's
// incoming meta object, for instance with an empty one that must not be gathered.
struct PlateCase {
	const char* name;
	Store_ store;
	int ver;
	std::string alpr;
	std::string trig;  // "true", "false" or "" (none)
	std::string meta;  // the gathered "meta" array, "" for none
	std::vector<std::string> logs = {};
	std::string metaIn = "{\"k\":\"v\"}";
};

TEST(NumberPlates, HitsMissesAndTheirEvents) {
	// A new read without inited_at carries this member alone. With inited_at the event gets
	// "created" as well: t1 and t2 as inited_at and end_at give t1 for a new read and t2 for one
	// that is not new. A read that is not new and has no end_at gets "new":"0" instead.
	const std::string fresh = "\"new\":\"1\"";
	// Rows differ mainly in three inputs: the store settings, the plate pairs and "new". When
	// "new" is absent or no boolean the read is undecided, so it makes no event and gathers no
	// meta object, yet its look-ups still set trig. In the message the separator goes by the
	// position of the pair, which is why a malformed first pair leaves ", " in front. An exception
	// ends the item where it stands: a meta object gathered by an earlier hit stays, otherwise it
	// is lost.
	const PlateCase cases[] = {
	    {"miss without a miss action: an event by EVENT_POLICY; the whole plate text",
	     {},
	     5,
	     R"({"plates":["ABC123",87,"XYZ9",40],"new":true,"vc":"white","region":["NY",90],"inited_at":"t0"})",
	     "false",
	     classes("LPR-plate", R"({"inited_at":"t0","created":"t0"})", false,
	             "LPR. white. ABC123(87%), XYZ9(40%). Region: NY(90%)")},
	    {"miss with EVENT_POLICY 3 is an alert",
	     {nullptr, true, true},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "true",
	     classes("LPR-plate", "{" + fresh + "}", true, "LPR. ABC123(87%)")},
	    {"miss action alert",
	     {"alert"},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "true",
	     classes("LPR-plate", "{" + fresh + "}", true, "LPR. ABC123(87%)")},
	    {"miss action event wins over EVENT_POLICY 3",
	     {"event", true, true},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. ABC123(87%)")},
	    {"another miss action: no event, no trig, the meta object still gathered",
	     {"nothing"},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "",
	     R"([{"k":"v"}])"},
	    {"another miss action and an empty meta object: nothing gathered",
	     {"nothing"},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "",
	     "",
	     {},
	     "{}"},
	    {"store not open: the miss action record is not read, EVENT_POLICY decides",
	     {"alert", false},
	     5,
	     R"({"plates":["AL111",99],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. AL111(99%)")},
	    {"store not open with EVENT_POLICY 3: every decided read is an alert",
	     {nullptr, false, true},
	     5,
	     R"({"plates":["ABC123",87],"new":false})",
	     "true",
	     classes("LPR-plate", R"({"new":"0"})", true, "LPR. ABC123(87%)")},
	    {"hit above the threshold in an alert list",
	     {},
	     5,
	     R"({"plates":["AL111",81],"new":true,"inited_at":"t1","end_at":"t2"})",
	     "true",
	     classes("LPR-WL", hit("AL111", "Stolen", 81, R"("inited_at":"t1","created":"t1")"), true,
	             "LPR list 'Stolen' / 'red car'. AL111(81%)")},
	    {"confidence at the threshold (far 0.2, 80) is no hit",
	     {},
	     5,
	     R"({"plates":["AL111",80],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. AL111(80%)")},
	    {"hit in a list whose action is not alert: an event; created from end_at",
	     {"alert"},
	     5,
	     R"({"plates":["EV222",90],"new":false,"inited_at":"t1","end_at":"t2"})",
	     "false",
	     classes("LPR-WL", hit("EV222", "Visitors", 90, R"("inited_at":"t1","created":"t2")"), false,
	             "LPR list 'Visitors' / 'blue van'. EV222(90%)")},
	    {"the only hit is in an ignore list: handled as a miss",
	     {"alert"},
	     5,
	     R"({"plates":["IG333",99],"new":false,"inited_at":"t1"})",
	     "true",
	     classes("LPR-plate", R"({"inited_at":"t1","new":"0"})", true, "LPR. IG333(99%)")},
	    {"no far: no confidence up to 100 is a hit",
	     {},
	     5,
	     R"({"plates":["NF444",100],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. NF444(100%)")},
	    {"a list without a name",
	     {},
	     5,
	     R"({"plates":["NN555",90],"new":true})",
	     "false",
	     classes("LPR-WL", hit("NN555", "", 90, fresh), false, "LPR. NN555(90%)")},
	    {"two listed plates: the first hit makes the only event, the second sets the alert",
	     {},
	     5,
	     R"({"plates":["EV222",90,"AL111",95],"new":true})",
	     "true",
	     classes("LPR-WL", hit("EV222", "Visitors", 90, fresh), false,
	             "LPR list 'Visitors' / 'blue van'. EV222(90%), AL111(95%)")},
	    {"eight pairs: the text shows three, all are looked up",
	     {},
	     5,
	     R"({"plates":["P1",50,"P2",50,"P3",50,"P4",50,"P5",50,"P6",50,"P7",50,"AL111",99],"new":true})",
	     "true",
	     classes("LPR-WL", hit("AL111", "Stolen", 99, fresh), true,
	             "LPR list 'Stolen' / 'red car'. P1(50%), P2(50%), P3(50%)")},
	    {"first pair malformed: the text begins with the separator",
	     {},
	     5,
	     R"({"plates":[1,"x","ABC123",70],"new":true,"vc":"white"})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. white. , ABC123(70%)"),
	     {"WARNING", "plate is not a string or confidence is not an integer"}},
	    {"undecided read of a listed plate: no classes, no meta, trig from the alert",
	     {},
	     5,
	     R"({"plates":["AL111",95]})",
	     "true",
	     ""},
	    {"undecided read of an unknown plate: no miss action",
	     {"alert"},
	     5,
	     R"({"plates":["ABC123",95],"new":"yes"})",
	     "false",
	     ""},
	    {"ext_id replaces the meta object's id",
	     {},
	     5,
	     R"({"plates":["ABC123",87],"new":true,"ext_id":"ext-9"})",
	     "false",
	     R"j([{"k":"v","id":"ext-9","cls":{"LPR-plate":{"new":"1"},"EVENT-TYPE":{"val":"2"},"message":{"text":"LPR. ABC123(87%)"}}}])j",
	     {},
	     R"({"k":"v","id":"old"})"},
	    {"version 4 hit: trig only",
	     {},
	     4,
	     R"({"plates":["AL111",95],"new":true,"ext_id":"ext-9"})",
	     "true",
	     ""},
	    {"version 4 miss with EVENT_POLICY 3: trig only",
	     {nullptr, true, true},
	     4,
	     R"({"plates":["ABC123",87],"new":true})",
	     "true",
	     ""},
	    {"malformed store records are no hits",
	     {},
	     5,
	     R"({"plates":["BADENTRY",99,"SHORT",99,"BR777",99,"EM888",99,"AR999",99,"MISSWL",99],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. BADENTRY(99%), SHORT(99%), BR777(99%)"),
	     {"Fail to parse plate's '{\"x\":1' value: ", "Plate's 'SHORT' value '[\"wl-alert\"]' is not an array or wrong formed",
	      "Fail to parse watchlist's 'wl-broken' value '{\"a\":': ",
	      "Watchlist's 'wl-empty' value '{}' is not an object or empty",
	      "Watchlist's 'wl-array' value '[1]' is not an object or empty"}},
	    {"damaged values are read within their stored size",
	     {},
	     5,
	     R"({"plates":["NULIN",99,"NONUL",99],"new":true})",
	     "false",
	     classes("LPR-plate", "{" + fresh + "}", false, "LPR. NULIN(99%), NONUL(99%)"),
	     {"Fail to parse plate's '[\"wl-alert\",\"x\"]", "Fail to parse plate's '[\"wl-alert\",\"x\"' value: "}},
	    {"a miss action with a NUL inside is not the text event",
	     {"event\0junk", true, false, 10},
	     5,
	     R"({"plates":["ABC123",87],"new":true})",
	     "",
	     R"([{"k":"v"}])"},
	    {"a far that is not a number abandons the item",
	     {},
	     5,
	     R"({"plates":["BF666",99],"new":true})",
	     "",
	     "",
	     {"exception caught while parsing json: "}},
	    {"an item abandoned after its event keeps its gathered meta object",
	     {},
	     5,
	     R"({"plates":["AL111",95,"BF666",99],"new":true})",
	     "",
	     classes("LPR-WL", hit("AL111", "Stolen", 95, fresh), true,
	             "LPR list 'Stolen' / 'red car'. AL111(95%), BF666(99%)"),
	     {"exception caught while parsing json: "}},
	    {"entry record elements that are not texts abandon the item",
	     {},
	     5,
	     R"({"plates":["NOTXT",99],"new":true})",
	     "",
	     "",
	     {"exception caught while parsing json: "}},
	};
	// Version 5 is rewritten and published, version 4 is rewritten alike but not published, so
	// `published` follows from the version.
	for (const PlateCase& c : cases)
		check(c.name, c.store, plateResult(c.ver, c.alpr, c.metaIn), plateExpected(c.ver, c.trig, c.meta), c.ver == 5,
		      c.logs);
}

struct ResultCase {
	const char* name;
	std::string input;
	std::string expected;
	bool published;
	std::vector<std::string> logs = {};
};

TEST(ResultMetadata, VersionsItemsAndMalformedObjects) {
	// This is the whole value of "temp", used where a row needs an ordinary miss: with no miss
	// action and no EVENT_POLICY it gives an event of type "2" and trig false.
	const std::string miss = R"({"alpr":{"plates":["ABC123",87],"new":true}})";
	// The raw string needs its own delimiter because the message ends in a parenthesis followed by
	// a quote, which would close a plain one.
	const std::string missClasses =
	    R"j({"LPR-plate":{"new":"1"},"EVENT-TYPE":{"val":"2"},"message":{"text":"LPR. ABC123(87%)"}})j";
	// The rows with several items show what is kept. In version 5, "a" has no temp and loses its
	// meta object without it being gathered; "b" has a temp without plates, so its meta object is
	// gathered and the emptied item goes; "d" is gathered with its classes. In version 4 the meta
	// object of "d", the item with plates, is not gathered. The number "n" is removed from both
	// lists, and the old top-level "meta" gives way to the new array.
	const ResultCase cases[] = {
	    {"version 6 is published as it is",
	     R"({"ver":6,"type":"result","list":{"o1":{"meta":{"a":1},"temp":{}}},"meta":[{"x":1},{"y":2}]})",
	     R"({"ver":6,"type":"result","list":{"o1":{"meta":{"a":1},"temp":{}}},"meta":[{"x":1},{"y":2}]})", true},
	    {"version 7 is published as it is",
	     R"({"ver":7,"type":"result","list":{"o1":{"temp":)" + miss + "}}}",
	     R"({"ver":7,"type":"result","list":{"o1":{"temp":)" + miss + "}}}", true},
	    {"the version is a signed 32-bit number (2^32 + 6 is 6)",
	     R"({"ver":4294967302,"type":"result","list":{"o1":{"temp":{}}}})",
	     R"({"ver":4294967302,"type":"result","list":{"o1":{"temp":{}}}})", true},
	    {"a version that is not an integer",
	     R"({"ver":"5","type":"result","list":{"o1":{"temp":{}}}})",
	     R"({"ver":"5","type":"result","list":{"o1":{"temp":{}}}})", false,
	     {"ERROR", "Skipped wrongly formed metadata: {\"ver\":\"5\""}},
	    {"a type other than result",
	     R"({"ver":5,"type":"event","list":{"o1":{"temp":{}}}})",
	     R"({"ver":5,"type":"event","list":{"o1":{"temp":{}}}})", false,
	     {"Skipped wrongly formed metadata: {\"ver\":5,\"type\":\"event\""}},
	    {"version 5 without a list is neither changed nor published",
	     R"({"ver":5,"type":"result"})", R"({"ver":5,"type":"result"})", false},
	    {"version 5 with an empty list", R"({"ver":5,"type":"result","list":{}})",
	     R"({"ver":5,"type":"result","list":{}})", false},
	    {"version 5 with a list that is an array", R"({"ver":5,"type":"result","list":[{"temp":{}}]})",
	     R"({"ver":5,"type":"result","list":[{"temp":{}}]})", false},
	    {"version 5 items: non-objects, items without temp, without plates, left empty",
	     R"({"ver":5,"type":"result","meta":[{"old":1}],"list":{"n":42,"a":{"meta":{"m":1},"keep":true},)"
	     R"("b":{"meta":{"m":2},"temp":{"other":1}},"c":{"temp":{},"x":1},"d":{"meta":{"m":3},"temp":)" +
	         miss + "}}}",
	     R"({"ver":5,"type":"result","meta":[{"m":2},{"m":3,"cls":)" + missClasses +
	         R"(}],"list":{"a":{"keep":true},"c":{"x":1}}})",
	     true},
	    {"version 4 items: meta objects of items without plates are gathered",
	     R"({"ver":4,"type":"result","list":{"n":42,"a":{"meta":{"m":1},"keep":true},)"
	     R"("b":{"meta":{"m":2},"temp":{"other":1}},"d":{"meta":{"m":3},"temp":)" + miss + "}}}",
	     R"({"ver":4,"type":"result","meta":[{"m":2}],"list":{"a":{"keep":true}}})", false},
	    {"a meta that is not an object is replaced",
	     R"({"ver":5,"type":"result","list":{"o":{"meta":"text","visual":1,"temp":)" + miss + "}}}",
	     R"({"ver":5,"type":"result","list":{"o":{"visual":1,"trig":false}},"meta":[{"cls":)" + missClasses + "}]}",
	     true},
	    {"the walk goes on after an abandoned item",
	     R"({"ver":5,"type":"result","list":{"x":{"visual":1,"temp":{"alpr":{"plates":["BF666",99],"new":true}}},)"
	     R"("y":{"visual":1,"temp":)" + miss + "}}}",
	     R"({"ver":5,"type":"result","list":{"x":{"visual":1},"y":{"visual":1,"trig":false}},"meta":[{"cls":)" +
	         missClasses + "}]}",
	     true, {"exception caught while parsing json: "}},
	};
	// The default Store_ opens the store and removes any miss action an earlier test left there.
	for (const ResultCase& c : cases)
		check(c.name, Store_{}, c.input, c.expected, c.published, c.logs);
}

TEST(ResultMetadata, AFailedPublicationAddsNoEvents) {
	Engine engine(true);
	// Publications fail from here until the call with 0. Both ways to a publication are tried, a
	// version 6 result passed on as it is and a version 5 result with a hit, and neither may raise
	// the counter.
	quex_auditlog_fail_metadata(1);
	process(*engine.analyzer, R"({"ver":6,"type":"result","list":{},"meta":[{"x":1}]})");
	process(*engine.analyzer, plateResult(5, R"({"plates":["AL111",95],"new":true})"));
	quex_auditlog_fail_metadata(0);
	EXPECT_EQ(engine.events(), 0u);
	// The two entries in "meta" count as two events, so the total of 2 also shows that nothing
	// from the failed attempts is added later.
	process(*engine.analyzer, R"({"ver":6,"type":"result","list":{},"meta":[{"x":1},{"y":1}]})");
	EXPECT_EQ(engine.events(), 2u);
}

TEST(ResultMetadata, ErrorsAndWarningsAlsoGoToTheDiagnosticFile) {
	Store::get().missAction(nullptr);
	Engine engine(true);
	// The logger is attached after construction, so the analyzer's opening lines are not in this
	// file.
	engine.analyzer->tmpLog_ = new ostravine::TmpFileLogger(engine.build.diagFile());
	process(*engine.analyzer, R"({"ver":"6","type":"result"})");
	// Each pair provokes a different warning: a plate that is no text, a malformed entry record,
	// and a far value that throws. The throwing one has to come last, since it ends the item.
	process(*engine.analyzer, plateResult(5, R"({"plates":[1,2,"SHORT",99,"BF666",99],"new":true})"));
	// Read while the logger is still open, so a line has to reach the file when it is written and
	// not when the logger closes.
	const std::string file = readFile(engine.build.diagFile());
	for (const char* line : {"] ERROR ", "Skipped wrongly formed metadata: {\"ver\":\"6\"",
	                         "] WARN ", "plate is not a string or confidence is not an integer",
	                         "Plate's 'SHORT' value '[\"wl-alert\"]' is not an array or wrong formed",
	                         "exception caught while parsing json: "})
		EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
}

// processFrame: the metadata an engine left on a frame.
struct FrameRun {
	Engine engine{true};
	// Three seconds and 250000 microseconds, which the debug line prints as 3.250000.
	ostravine::CPMediaFrame frame = makeFrame(3, 250000);
	int res = 0;
	std::string run(const char* metadata) {
		// The parsed value is handed over to the frame, which is why it is not released here.
		frame->jsObjectsData = metadata ? parseJson(metadata) : nullptr;
		ostravine::CPMediaFrame out = engine.analyzer->processFrame(frame, &res);
		EXPECT_EQ(out.get(), frame.get()) << "the same frame comes back";
		return frame->jsObjectsData ? jsonText(frame->jsObjectsData) : "none";
	}
	uint32_t bytes() const { return __atomic_load_n(&engine.analyzer->curStats_.metadata_bytes, __ATOMIC_RELAXED); }
};

TEST(ProcessFrame, PutsTheProcessedMetadataBackAsAnArray) {
	const std::string v5 = plateResult(5, R"({"plates":["ABC123",87],"new":true})");
	const std::string v5After =
	    plateExpected(5, "false", classes("LPR-plate", R"({"new":"1"})", false, "LPR. ABC123(87%)"));
	struct Case {
		const char* name;
		std::string metadata;
		std::string expected;  // "none": the frame is left without metadata
		int skipped;           // "Skipped wrongly formed metadata" lines
	} cases[] = {
	    {"an object becomes a one-element array", v5, "[" + v5After + "]", 0},
	    {"every element of an array, the array kept", "[" + v5 + R"(,42,{"ver":6,"type":"result"}])",
	     "[" + v5After + R"(,42,{"ver":6,"type":"result"}])", 1},
	    {"an empty object leaves no metadata", "{}", "none", 1},
	    {"an empty array leaves no metadata", "[]", "none", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		Store::get().missAction(nullptr);
		// A new run for each case starts the byte counter at zero, so it can be compared with the
		// size of a single text.
		FrameRun f;
		fwtest::LogCapture log;
		const std::string out = f.run(c.metadata.c_str());
		// "none" is the marker from run and not JSON, so it is compared as plain text; for the
		// same reason its four letters must not be counted as metadata bytes below.
		if (c.expected == "none")
			EXPECT_EQ(out, "none");
		else
			EXPECT_TRUE(sameJson(out, c.expected)) << out;
		EXPECT_EQ(f.res, 0);
		EXPECT_EQ(f.bytes(), c.expected == "none" ? 0u : out.size()) << "the size of the frame's metadata text";
		// The number 42 inside an array is reported once and kept, an empty object is reported and
		// dropped, and an empty array has no element to report.
		EXPECT_EQ(log.count("Skipped wrongly formed metadata"), c.skipped);
	}
}

TEST(ProcessFrame, WithoutMetadataTheFrameGoesThrough) {
	FrameRun f;
	EXPECT_EQ(f.run(nullptr), "none");
	EXPECT_EQ(f.res, 0);
	EXPECT_EQ(f.bytes(), 0u);
}

TEST(ProcessFrame, AnEngineStatusFailsTheAnalyzerAndLeavesTheRestUnprocessed) {
	FrameRun f;
	const std::string out = f.run(
	    R"({"status":{"code":"err","msg":"engine died"},"ver":5,"type":"result","list":{"o1":{"visual":1,)"
	    R"("meta":{"k":"v"},"temp":{"alpr":{"plates":["ABC123",87],"new":true}}}}})");
	EXPECT_EQ(f.res, -1);
	// The remaining object still has "meta" and "temp", which processing would have removed, so
	// this shows that the item walk did not run.
	EXPECT_TRUE(sameJson(out, plateResult(5, R"({"plates":["ABC123",87],"new":true})")))
	    << "the status is removed, the items stay as the engine made them: " << out;
	EXPECT_EQ(f.engine.analyzer->stats_.state, 5);
	EXPECT_STREQ(f.engine.analyzer->stats_.reason, "engine died");
	EXPECT_EQ(publications(f.engine.build.objId).size(), 0u);
}

TEST(ProcessFrame, LogsTheMetadataAtDebugLevel16) {
	FrameRun f;
	fwtest::LogCapture log;
	const int saved = option_debug;
	option_debug = 16;
	f.run(R"({"ver":6,"type":"result"})");
	// The level is global to the process, so it is put back before the checks.
	option_debug = saved;
	EXPECT_TRUE(log.has("Analyzer return status 'ok', let's parse it"));
	EXPECT_TRUE(log.has("[3.250000] => METADATA from analyzer 'e': {\"ver\":6,\"type\":\"result\"}")) << log.text();
}

// The store look-ups themselves.
TEST(WatchlistStore, LooksKeysUpWithTheirNul) {
	Engine engine(true);
	Analyzer& a = *engine.analyzer;
	EXPECT_TRUE(a.dbTried_);
	ASSERT_NE(a.db_, nullptr);
	ASSERT_NE(a.dbEnv_, nullptr);
	EXPECT_TRUE(a.dbOpen()) << "a second attempt reports the first one's outcome";

	DebugLines debug;
	fwtest::LogCapture log;
	EXPECT_FALSE(a.getFromDB(""));
	EXPECT_EQ(log.text(), "") << "the empty key is not looked up";

	ASSERT_TRUE(a.getFromDB("AL111"));
	// sizeof counts the literal's terminator: 22 characters and the NUL make the 23 bytes that the
	// log line below reports.
	EXPECT_EQ(a.dbData_.size, sizeof "[\"wl-alert\",\"red car\"]");
	// Both strings are built with explicit lengths so that the stored NUL takes part in the
	// comparison.
	EXPECT_EQ(std::string(static_cast<const char*>(a.dbData_.data), a.dbData_.size),
	          std::string("[\"wl-alert\",\"red car\"]", sizeof "[\"wl-alert\",\"red car\"]"));
	EXPECT_EQ(a.dbRecord_, a.dbData_.data);
	EXPECT_TRUE(log.has("FOUND 'AL111'='[\"wl-alert\",\"red car\"]' (len=23 bytes) in 'watchlist.bdb'")) << log.text();

	DBT k{}, v{};
	k.data = const_cast<char*>("RAWKEY");
	// The look-up asks for seven bytes, the six letters and a NUL, so this six-byte key is a
	// different one to the store.
	k.size = 6;  // a key without its NUL
	v.data = const_cast<char*>("y");
	v.size = 2;
	ASSERT_EQ(rep::db_handle->put(rep::db_handle, nullptr, &k, &v, 0), 0);
	EXPECT_FALSE(a.getFromDB("RAWKEY")) << "a key stored without its NUL is not found";
	EXPECT_TRUE(log.has("key='RAWKEY' not found in 'watchlist.bdb'"));
}

// A value stored without its NUL: the debug line shows the stored bytes and nothing after them,
// also when the reused record buffer still holds a longer value behind them.
TEST(WatchlistStore, TheFoundLineShowsOnlyTheStoredBytes) {
	Store::get().put("LONGVAL", std::string(200, 'Z'));
	Engine engine(true);
	Analyzer& a = *engine.analyzer;
	ASSERT_NE(a.db_, nullptr);
	DebugLines debug;
	fwtest::LogCapture log;
	// The order matters: the long value fills the buffer with 200 letters first, so reading past
	// the 16 bytes of the next value would show a Z.
	ASSERT_TRUE(a.getFromDB("LONGVAL"));
	ASSERT_TRUE(a.getFromDB("NONUL"));
	EXPECT_EQ(a.dbData_.size, 16u);
	const std::string line = logLine(log.text(), "FOUND 'NONUL'=");
	ASSERT_NE(line, "") << log.text();
	// Comparing the line from FOUND to its end also catches stray bytes between the value and the
	// length.
	EXPECT_EQ(line.substr(line.find("FOUND")),
	          "FOUND 'NONUL'='[\"wl-alert\",\"x\"]' (len=16 bytes) in 'watchlist.bdb'");
}

TEST(WatchlistStore, WithoutUseWatchlistsNothingIsOpenedOrLookedUp) {
	// A null setting counts as absent: the store is not even tried, and a look-up returns false
	// without a log line.
	for (const char* specific : {"{}", "{\"use_watchlists\":null}"}) {
		Build build;
		Section section;
		build.saveConfig(specific);
		auto a = build.make(section);
		EXPECT_FALSE(a->dbTried_) << specific;
		EXPECT_EQ(a->db_, nullptr);
		DebugLines debug;
		fwtest::LogCapture log;
		EXPECT_FALSE(a->getFromDB("AL111"));
		EXPECT_EQ(log.text(), "");
	}
	// The presence of the setting decides, not its value, so false opens the store as well. The
	// second text has the setting nested under the engine's name, which works like the top level.
	for (const char* specific : {"{\"use_watchlists\":false}", "{\"e\":{\"use_watchlists\":1}}"}) {
		Build build;
		Section section;
		build.saveConfig(specific);
		auto a = build.make(section);
		EXPECT_TRUE(a->dbTried_) << specific;
		EXPECT_NE(a->db_, nullptr) << specific;
		EXPECT_EQ(a->stats_.state, 0) << specific;
	}
}

TEST(WatchlistStore, TheDestructorClosesTheStoreAndFreesTheRecordBuffer) {
	// The store's own handles have to be open before the count, or they would be taken for
	// descriptors the analyzer left behind.
	Store::get();
	const int before = openDescriptors();
	{
		Engine engine(true);
		ASSERT_NE(engine.analyzer->db_, nullptr);
		EXPECT_GT(openDescriptors(), before);
		// The look-up makes the analyzer hold a record, so the destructor runs with its buffer in
		// use.
		EXPECT_TRUE(engine.analyzer->getFromDB("AL111"));
		DebugLines debug;
		fwtest::LogCapture log;
		// Destroyed by hand while the log is still captured; at the end of the block the capture
		// would go before the engine and miss the line.
		engine.analyzer.reset();
		EXPECT_TRUE(log.has("Analyzer destr for 'e'"));
	}
	EXPECT_EQ(openDescriptors(), before) << "the analyzer's store handles are closed";
}

}  // namespace
