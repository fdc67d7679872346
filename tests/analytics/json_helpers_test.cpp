// json_to_double and appendObjectsData, the numeric reading and the metadata merge rule that the
// analyzers, the container and the Watchlists Replicator share.
#include <cmath>
#include <limits>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "json_helpers.h"
#include "quex/json.h"
#include "quex/memory.h"

namespace {

using ostravine::appendObjectsData;
using ostravine::json_to_double;

// Runs json_to_double and appendObjectsData over JSON texts and compares the outcome as a double
// or as dumped text. A case parses its text, hands the value to the helper under test and then
// gives its own references back. The merge tests pass the target by address because the helper may
// put another value there. Where two variables point at one value, each holds its own reference,
// so the releases follow the variables and not the distinct values.
quex_json* parse(const char* text) {
	quex_json_error error{};
	return quex_json_load_buf(text, std::strlen(text), &error);
}

std::string dump(const quex_json* value) {
	if (!value)
		return "null-pointer";
	char* text = quex_json_dump_string_format(value, QUEX_JSON_ENCODE_ANY);
	std::string out = text ? text : "";
	quex_json_free(text);
	return out;
}

TEST(JsonToDouble, ConvertsNumbersTextsAndTrue) {
	const double inf = std::numeric_limits<double>::infinity();
	// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the expected value is the even
	// neighbour 2^53.
	struct Case {
		const char* json;
		double expected;
	} cases[] = {
	    {"0.25", 0.25},       {"-3", -3.0},           {"9007199254740993", 9007199254740992.0},
	    {"\"12\"", 12.0},     {"\"1e3\"", 1000.0},    {"\"-INF\"", -inf},
	    {"\"Infinity\"", inf}, {"\"+2.5E-1\"", 0.25}, {"true", 1.0},
	    {"false", 0.0},       {"null", 0.0},          {"{\"a\":1}", 0.0},
	    {"[1]", 0.0},
	};
	for (const Case& c : cases) {
		quex_json* value = parse(c.json);
		ASSERT_NE(value, nullptr) << c.json;
		EXPECT_EQ(json_to_double(value), c.expected) << c.json;
		quex_json_unref(value);
	}
	EXPECT_EQ(json_to_double(nullptr), 0.0);
	// NaN compares unequal to itself, so this case cannot sit in the table above and needs isnan.
	quex_json* nan = parse("\"nan\"");
	EXPECT_TRUE(std::isnan(json_to_double(nan)));
	quex_json_unref(nan);
}

TEST(JsonToDouble, TextsThatAreNotWholeNumbersThrow) {
	for (const char* json : {"\" 12\"", "\"12 \"", "\"1e\"", "\"1+\"", "\"\"", "\"two\"", "\"0x10\""}) {
		quex_json* value = parse(json);
		ASSERT_NE(value, nullptr) << json;
		EXPECT_THROW(json_to_double(value), boost::bad_lexical_cast) << json;
		quex_json_unref(value);
	}
}

TEST(AppendObjectsData, MergesByTheRule) {
	// An array target is extended and takes objects only: [{"x":0}] plus [{"a":1},2,{"b":3}] drops
	// the 2. A target that is null or no array is replaced, and an array of objects then comes in
	// whole, with its 2. Empty objects and arrays change nothing.
	struct Case {
		const char* target;   // nullptr: no target value
		const char* objects;  // nullptr: no objects
		const char* expected; // target afterwards; "null-pointer" when none
	} cases[] = {
	    {nullptr, "{\"a\":1}", "[{\"a\":1}]"},
	    {"[{\"x\":0}]", "{\"a\":1}", "[{\"x\":0},{\"a\":1}]"},
	    {"{\"x\":0}", "{\"a\":1}", "[{\"a\":1}]"},
	    {"\"text\"", "{\"a\":1}", "[{\"a\":1}]"},
	    {nullptr, "{}", "null-pointer"},
	    {"[1]", "{}", "[1]"},
	    {nullptr, "[{\"a\":1},2]", "[{\"a\":1},2]"},
	    {"[{\"x\":0}]", "[{\"a\":1},2,{\"b\":3}]", "[{\"x\":0},{\"a\":1},{\"b\":3}]"},
	    {"{\"x\":0}", "[2,{\"a\":1}]", "[2,{\"a\":1}]"},
	    {nullptr, "[]", "null-pointer"},
	    {"[{\"x\":0}]", "[]", "[{\"x\":0}]"},
	    {"[{\"x\":0}]", "7", "[{\"x\":0}]"},
	    {"[{\"x\":0}]", nullptr, "[{\"x\":0}]"},
	};
	for (const Case& c : cases) {
		// Counted before either value is parsed, so a lost reference shows as a higher count at
		// the end.
		long blocks = quex_memory_live_blocks();
		quex_json* target = c.target ? parse(c.target) : nullptr;
		quex_json* objects = c.objects ? parse(c.objects) : nullptr;
		appendObjectsData(&target, objects);
		EXPECT_EQ(dump(target), c.expected) << (c.target ? c.target : "-") << " + " << (c.objects ? c.objects : "-");
		quex_json_unref(target);
		quex_json_unref(objects);
		EXPECT_EQ(quex_memory_live_blocks(), blocks) << "references balance for " << (c.objects ? c.objects : "-");
	}
	quex_json* objects = parse("{\"a\":1}");
	appendObjectsData(nullptr, objects);
	quex_json_unref(objects);
}

TEST(AppendObjectsData, AnArrayAppendedToItselfDoublesOnce) {
	// The walk has to stop at the original three elements although the array grows under it; the 2
	// is not taken again, which gives five elements.
	quex_json* array = parse("[{\"a\":1},2,{\"b\":3}]");
	quex_json* target = quex_json_ref(array);
	appendObjectsData(&target, array);
	EXPECT_EQ(target, array);
	EXPECT_EQ(dump(array), "[{\"a\":1},2,{\"b\":3},{\"a\":1},{\"b\":3}]");
	quex_json_unref(target);
	quex_json_unref(array);
}

TEST(AppendObjectsData, SharesValuesInsteadOfCopying) {
	quex_json* target = nullptr;
	quex_json* array = parse("[{\"a\":1}]");
	appendObjectsData(&target, array);
	EXPECT_EQ(target, array);
	quex_json* later = parse("{\"b\":2}");
	appendObjectsData(&target, later);
	EXPECT_EQ(dump(array), "[{\"a\":1},{\"b\":2}]") << "a later append to the target shows in the shared array";
	EXPECT_EQ(quex_json_array_get(target, 1), later) << "appended object held by reference";
	quex_json_unref(later);
	quex_json_unref(array);
	quex_json_unref(target);
}

}  // namespace
