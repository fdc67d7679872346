// The container's set-up: the engine list (vae.stat), the metadata schema
// versions, the channel's engine settings (VAE_ENGINES), library engines and
// every way their creation fails, enabling and disabling analyzers, and the
// container's own random sequence.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "Analyzer64.h"
#include "AnalyzerContainer.h"
#include "container/container_test_util.h"
#include "quex/objects.h"

using namespace conttest;
using ostravine::Analyzer;
using ostravine::AnalyzerContainer;
using ostravine::MediaFrame;

namespace {

ProcessSettings settings;

// The two ways an engine record can create its analyzer. EngineKind compares these pointers with
// the record's `creator`, so it can check the choice without creating an analyzer.
const AnalyzerContainer::Creator kLibrary = &AnalyzerContainer::createAnalyzerFromLib;
const AnalyzerContainer::Creator kOutOfProcess = &AnalyzerContainer::createAnalyzer64<ostravine::Analyzer64>;

// ---- the engine list ----

struct EngineListCase {
	const char* title;
	const char* list;  // STAT_VAE_LIST; null: no vae.stat at all
	std::map<std::string, std::string> ids;  // engine records: name -> id
	// Zero differs from -1: a list text that fails to parse leaves the pointer null, while JSON
	// that parses but is not an array gives a container with no records.
	int statsRecords;  // -1: no statistics container
	const char* logged;  // a line the set-up logs, or null
};

class EngineListTest : public testing::TestWithParam<EngineListCase> {};

TEST_P(EngineListTest, BuildsEngineAndStatisticsRecords) {
	const EngineListCase& c = GetParam();
	// The list must be on disk before the container is built, because the records are checked
	// right after construction with no further call.
	writeEngineList(c.list);
	Section section;
	// Declared before the container so that the lines logged during set-up are captured.
	LogCapture log;
	RunningContainer container(section.get(), newObjectId());

	// Copied into a plain map so that one comparison catches missing engines, extra engines and
	// wrong ids alike.
	std::map<std::string, std::string> ids;
	for (const auto& entry : container->engines_) {
		ids[entry.first] = entry.second.id;
		EXPECT_EQ(entry.second.name, entry.first);
		// A record holds 2 until channel settings are applied. An engine that VAE_ENGINES names
		// without a "version" ends with 0 instead, as the rows of VaeEnginesTest expect.
		EXPECT_EQ(entry.second.version, 2u);
		EXPECT_FALSE(entry.second.active);
		EXPECT_EQ(entry.second.streamnum, MediaFrame::FULL);
	}
	EXPECT_EQ(ids, c.ids);
	if (c.statsRecords < 0) {
		EXPECT_EQ(container->vaeStats_, nullptr);
	} else {
		ASSERT_NE(container->vaeStats_, nullptr);
		// This count can exceed the number of engine records: a name listed twice gives one engine
		// but two statistics records.
		EXPECT_EQ(ao2_container_count(container->vaeStats_), c.statsRecords);
	}
	if (c.logged) {
		EXPECT_TRUE(log.has(c.logged)) << log.text();
	}
	// No engine runs without VAE_ENGINES: the container's limit follows from no engine at all.
	EXPECT_TRUE(children(container.get()).empty());
	EXPECT_EQ(container->maxQueueSize(), 2u);
}

// The longest accepted name and the shortest one that is too long. Both go into the same list, so
// a limit that is off by one in either direction changes the expected ids.
const std::string k64Chars(64, 'a');
const std::string k65Chars(65, 'b');
// EngineListCase keeps only the pointer from c_str(), so this text needs static storage; a
// temporary would be gone when the test reads it. It also has to stay below the two names, since
// objects in one file are initialized from top to bottom.
const std::string kLongNames = "[{\"name\":\"" + k64Chars + "\"},{\"name\":\"" + k65Chars + "\"}]";

// An id is the ordinal among the accepted names, not the index in the array: in lpr, 7, faces the
// number is passed over and faces gets "2". For a repeated name the later ordinal wins, so lpr,
// lpr ends as "2". The number in the "Skipped VAE #0" line, in contrast, is that of the rejected
// element, and seven rejected names still leave "1" for x-y.z_1. Tests are named by index because
// the titles contain spaces, which gtest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    VaeStat, EngineListTest,
    testing::Values(
        EngineListCase{"no file", nullptr, {}, -1, nullptr},
        EngineListCase{"unparsable", "[{\"name\":", {}, -1, "Fail to parse STAT_VAE_LIST json value from '"},
        EngineListCase{"a numeric name uses no ordinal",
                       "[{\"name\":\"lpr\"},{\"name\":7},{\"name\":\"faces\"}]",
                       {{"lpr", "1"}, {"faces", "2"}},
                       2,
                       nullptr},
        EngineListCase{"a name listed twice",
                       "[{\"name\":\"lpr\"},{\"name\":\"lpr\"}]",
                       {{"lpr", "2"}},
                       2,
                       nullptr},
        EngineListCase{"an object instead of an array", "{\"name\":\"lpr\"}", {}, 0, nullptr},
        EngineListCase{"elements that are not objects or have no name",
                       "[1,\"lpr\",{},{\"id\":\"x\"},{\"name\":null},{\"name\":\"ok\"}]",
                       {{"ok", "1"}},
                       1,
                       nullptr},
        EngineListCase{"names that could leave the engine directory are skipped",
                       "[{\"name\":\"../evil\"},{\"name\":\".\"},{\"name\":\"..\"},{\"name\":\"\"},"
                       "{\"name\":\"a/b\"},{\"name\":\"-x\"},{\"name\":\"a b\"},{\"name\":\"x-y.z_1\"}]",
                       {{"x-y.z_1", "1"}},
                       1,
                       "Skipped VAE #0 in STAT_VAE_LIST: '../evil' is not a valid engine name"},
        EngineListCase{"64 characters at most", kLongNames.c_str(), {{k64Chars, "1"}}, 1,
                       "is not a valid engine name"}),
    [](const testing::TestParamInfo<EngineListCase>& info) { return "case" + std::to_string(info.index); });

TEST(EngineListFile, ListMissingFromTheFile) {
	// Written directly because writeEngineList(nullptr) leaves no file at all, and here the file
	// must exist without the list. The outcome has to be the same as for an absent file: no
	// engines and a null statistics container.
	writeFile(varDir() + "/log/vae.stat", "[general]\nOTHER = 1\n");
	Section section;
	RunningContainer container(section.get(), newObjectId());
	EXPECT_TRUE(container->engines_.empty());
	EXPECT_EQ(container->vaeStats_, nullptr);
}

// The kind is decided from what lies at the library path, without loading it. That is why
// smpl-text counts as a library here and fails only when an analyzer is to be created, as
// LibraryFailureTest shows. VAE_ENGINES is left unset so that no analyzer is created.
TEST(EngineKind, LibraryWhenARegularFileIsThere) {
	writeEngineList("[{\"name\":\"smpl-results\"},{\"name\":\"smpl-linked\"},{\"name\":\"smpl-dir\"},"
	                "{\"name\":\"smpl-text\"},{\"name\":\"absent\"}]");
	Section section;
	RunningContainer container(section.get(), newObjectId());
	const std::map<std::string, AnalyzerContainer::Creator> expected = {
	    {"smpl-results", kLibrary},      // a library
	    {"smpl-linked", kLibrary},       // a symbolic link to one
	    {"smpl-dir", kOutOfProcess},     // a directory at the library path
	    {"smpl-text", kLibrary},         // a regular file, even if no library
	    {"absent", kOutOfProcess},
	};
	for (const auto& e : expected) {
		// Checked first because operator[] on the next line would insert an empty record for an
		// unknown name and hide that the engine is absent.
		ASSERT_EQ(container->engines_.count(e.first), 1u) << e.first;
		EXPECT_TRUE(container->engines_[e.first].creator == e.second) << e.first;
	}
}

// ---- metadata schema versions ----

void clearSchemaDir() {
	// Schema files outlast the test that wrote them. Without a fresh directory, lpr-1A2B.json of
	// one case would still give lpr a version in the next case, which expects none.
	quex_rmdir(schemaDir().c_str());
	quex_mkdir(schemaDir().c_str(), 0755);
}

struct SchemaCase {
	std::vector<std::string> files;
	// Just the engines named here are checked; a case may leave out x-y.
	std::map<std::string, std::string> versions;  // engine -> schemaVer ("" for none)
	// The exact number of "No match" lines in the log, so a file name that is to be passed over
	// silently must add none.
	int matchErrors;
};

class SchemaTest : public testing::TestWithParam<SchemaCase> {};

// The files and the engine list are written first, since the versions are read from the records
// straight after the container is built.
TEST_P(SchemaTest, VersionsFromFileNames) {
	const SchemaCase& c = GetParam();
	clearSchemaDir();
	for (const std::string& file : c.files)
		writeFile(schemaDir() + "/" + file, "{}");
	writeEngineList("[{\"name\":\"lpr\"},{\"name\":\"x-y\"}]");
	Section section;
	LogCapture log;
	RunningContainer container(section.get(), newObjectId());
	for (const auto& v : c.versions)
		EXPECT_EQ(container->engines_[v.first].schemaVer, v.second) << v.first;
	EXPECT_EQ(log.count("Fail to match against the pattern: No match"), c.matchErrors) << log.text();
}

// The version is what follows the last dash, so x-y-FF.json belongs to engine x-y with version FF.
// Lower-case digits are refused with a log line, whereas a wrong ending such as .json.bak or _json
// is passed over silently. A file for an engine that is not listed, like zzz-01.json, is no error
// either. With both 0A and 0B present for lpr, 0B is expected.
INSTANTIATE_TEST_SUITE_P(
    SchemaFiles, SchemaTest,
    testing::Values(SchemaCase{{"lpr-1A2B.json"}, {{"lpr", "1A2B"}, {"x-y", ""}}, 0},
                    SchemaCase{{"lpr-1a2b.json"}, {{"lpr", ""}}, 1},
                    SchemaCase{{"lpr-1A2B.json.bak", "lpr.json-1A.json"}, {{"lpr", ""}}, 0},
                    SchemaCase{{"x-y-FF.json"}, {{"x-y", "FF"}, {"lpr", ""}}, 0},
                    SchemaCase{{"zzz-01.json", "lpr-0A.json", "lpr-0B.json"}, {{"lpr", "0B"}}, 0},
                    SchemaCase{{"lpr-AB_json"}, {{"lpr", ""}}, 0},
                    SchemaCase{{"lpr-12xjson", "nodash.json"}, {{"lpr", ""}}, 1}));

TEST(SchemaDir, AbsentDirectoryLeavesVersionsEmpty) {
	// The directory stays absent after this test. A later test that writes schema files has to
	// create it again, which clearSchemaDir() does.
	quex_rmdir(schemaDir().c_str());
	writeEngineList("[{\"name\":\"lpr\"}]");
	Section section;
	RunningContainer container(section.get(), newObjectId());
	EXPECT_EQ(container->engines_["lpr"].schemaVer, "");
}

// ---- the channel's engine settings ----

struct Expected {
	std::string name;
	unsigned minFps;
	unsigned maxFps;
	// The expected limits fit 1 + 30 / maxFps in whole numbers: 10 gives 4, 5 gives 7, and 60
	// gives 1 because 30 / 60 is 0.
	unsigned queueLimit;
	MediaFrame::STREAM_NUM stream;
	std::string plugin;
	std::string configuration;
	unsigned version;
};

struct EnginesCase {
	const char* title;
	const char* vaeEngines;  // null: the variable is absent
	std::vector<Expected> analyzers;
	// Follows the slowest active engine: rates 5 and 60 give 7 and 1, and the container takes 7.
	// With no active engine it is 2, and with a VAE_ENGINES value that cannot be used it is 60.
	unsigned containerLimit;
	const char* logged;
};

class VaeEnginesTest : public testing::TestWithParam<EnginesCase> {};

TEST_P(VaeEnginesTest, CreatesTheAnalyzersThatAreToRun) {
	const EnginesCase& c = GetParam();
	writeEngineList("[{\"name\":\"smpl-results\"},{\"name\":\"smpl-linked\"}]");
	Section section;
	// An absent variable and an empty object are different cases: the first gives a container
	// limit of 2 and logs nothing, the second gives 60 and a log line.
	if (c.vaeEngines)
		section.set("VAE_ENGINES", c.vaeEngines);
	LogCapture log;
	RunningContainer container(section.get(), newObjectId());

	auto list = children(container.get());
	// Must stop the test on a mismatch, because the loop indexes both lists with the same i.
	ASSERT_EQ(list.size(), c.analyzers.size()) << log.text();
	for (size_t i = 0; i < list.size(); ++i) {
		auto* a = static_cast<Analyzer*>(list[i]);
		const Expected& e = c.analyzers[i];
		EXPECT_EQ(a->name(), e.name);
		EXPECT_EQ(a->minFps_, e.minFps);
		EXPECT_EQ(a->maxFps_, e.maxFps);
		EXPECT_EQ(a->maxQueueSize(), e.queueLimit);
		EXPECT_EQ(a->streamNum_, e.stream);
		// The record must agree with the analyzer: both hold the stream, while plugin,
		// configuration and version are checked in the record alone.
		const AnalyzerContainer::vaeInfo& info = container->engines_[e.name];
		EXPECT_TRUE(info.active);
		EXPECT_EQ(info.plugin, e.plugin);
		EXPECT_EQ(info.configuration, e.configuration);
		EXPECT_EQ(info.version, e.version);
		EXPECT_EQ(info.streamnum, e.stream);
		// Enabled: "ON" whatever its construction left (no engine configuration here).
		EXPECT_STREQ(a->stateToText(a->stats_.state), "ON");
	}
	EXPECT_EQ(container->enabledChilds.load(), c.analyzers.size());
	EXPECT_EQ(container->maxQueueSize(), c.containerLimit);
	if (c.logged) {
		EXPECT_TRUE(log.has(c.logged)) << log.text();
	}
}

// "active" counts only as JSON true; 1 and "true" leave the engine off. "streamnum" selects REVIEW
// only as the number 2, and both 3 and "2" fall back to FULL. Rates of 0 are replaced by the
// defaults, 1 for minFps and 10 for maxFps. The version is cut to 32 bits: 4294967303 is 2^32 + 7,
// so 7 remains. Analyzers are expected in name order, so smpl-linked precedes smpl-results
// although the settings and the engine list name it second.
INSTANTIATE_TEST_SUITE_P(
    Settings, VaeEnginesTest,
    testing::Values(
        EnginesCase{"only active",
                    "{\"smpl-results\":{\"active\":true}}",
                    {{"smpl-results", 1, 10, 4, MediaFrame::FULL, "VAE", "", 0}},
                    4,
                    nullptr},
        EnginesCase{"rates, streams, in name order",
                    "{\"smpl-results\":{\"active\":true,\"maxFps\":5,\"streamnum\":2},"
                    "\"smpl-linked\":{\"active\":true,\"maxFps\":60,\"minFps\":3}}",
                    {{"smpl-linked", 3, 60, 1, MediaFrame::FULL, "VAE", "", 0},
                     {"smpl-results", 1, 5, 7, MediaFrame::REVIEW, "VAE", "", 0}},
                    7,
                    nullptr},
        EnginesCase{"active as a number", "{\"smpl-results\":{\"active\":1}}", {}, 2, nullptr},
        EnginesCase{"active as a text", "{\"smpl-results\":{\"active\":\"true\"}}", {}, 2, nullptr},
        EnginesCase{"stream 3 and stream as a text",
                    "{\"smpl-results\":{\"active\":true,\"streamnum\":3},"
                    "\"smpl-linked\":{\"active\":true,\"streamnum\":\"2\"}}",
                    {{"smpl-linked", 1, 10, 4, MediaFrame::FULL, "VAE", "", 0},
                     {"smpl-results", 1, 10, 4, MediaFrame::FULL, "VAE", "", 0}},
                    4,
                    nullptr},
        EnginesCase{"plugin, configuration and version",
                    "{\"smpl-results\":{\"active\":true,\"plugin\":\"LPR\",\"configuration\":\"day\","
                    "\"version\":4294967303,\"maxFps\":0,\"minFps\":0}}",
                    {{"smpl-results", 1, 10, 4, MediaFrame::FULL, "LPR", "day", 7}},
                    4,
                    nullptr},
        EnginesCase{"an empty object", "{}", {}, 60, "VAE_ENGINES value is empty or not an object"},
        EnginesCase{"an array", "[{\"smpl-results\":{\"active\":true}}]", {}, 60,
                    "VAE_ENGINES value is empty or not an object"},
        EnginesCase{"unparsable", "{\"smpl-results\":", {}, 60, "Fail to parse VAE_ENGINES json value: "},
        EnginesCase{"absent", nullptr, {}, 2, nullptr},
        EnginesCase{"an engine the list does not name", "{\"other\":{\"active\":true}}", {}, 2, nullptr},
        EnginesCase{"an engine the list names but the channel does not run",
                    "{\"smpl-linked\":{\"active\":false},\"smpl-results\":{\"active\":true}}",
                    {{"smpl-results", 1, 10, 4, MediaFrame::FULL, "VAE", "", 0}},
                    4,
                    nullptr}),
    [](const testing::TestParamInfo<EnginesCase>& info) { return "case" + std::to_string(info.index); });

TEST(VaeEngines, ChangeMarkerReachesTheRecord) {
	writeEngineList("[{\"name\":\"smpl-results\"}]");
	Section section({{"VAE_ENGINES", "{\"smpl-results\":{\"active\":true}}"}, {"VAE_CONFIG_CHANGED", "42"}});
	RunningContainer container(section.get(), newObjectId());
	EXPECT_EQ(container->engines_["smpl-results"].changed, "42");
}

TEST(VaeEngines, EngineWithoutLibraryRunsOutOfProcess) {
	writeEngineList("[{\"name\":\"smpl-dir\"}]");
	Section section({{"VAE_ENGINES", "{\"smpl-dir\":{\"active\":true,\"maxFps\":5}}"}});
	RunningContainer container(section.get(), newObjectId());
	auto list = children(container.get());
	ASSERT_EQ(list.size(), 1u);
	// A checked cast, unlike the static_cast in the other tests, because the type of the analyzer
	// is itself the point here.
	auto* a = dynamic_cast<ostravine::Analyzer64*>(list[0]);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->name(), "smpl-dir");
	EXPECT_EQ(a->maxQueueSize(), 7u);
	EXPECT_TRUE(container->engines_["smpl-dir"].active);
}

// ---- library engines that give no analyzer ----

struct LibraryFailure {
	const char* engine;
	const char* logged;  // null: nothing is logged
	bool activeAfter;    // a creator that threw leaves the record inactive
};

class LibraryFailureTest : public testing::TestWithParam<LibraryFailure> {};

// Runs one failing engine beside smpl-results, which works, and expects the failure to cost only
// its own analyzer. Each of the two has its own maxFps, so the container's limit shows which of
// them it was taken from.
TEST_P(LibraryFailureTest, NoAnalyzerAndTheOthersGoOn) {
	const LibraryFailure& c = GetParam();
	writeEngineList((std::string("[{\"name\":\"") + c.engine + "\"},{\"name\":\"smpl-results\"}]").c_str());
	Section section({{"VAE_ENGINES", std::string("{\"") + c.engine + "\":{\"active\":true,\"maxFps\":1}," +
	                                     "\"smpl-results\":{\"active\":true,\"maxFps\":15}}"}});
	LogCapture log;
	RunningContainer container(section.get(), newObjectId());

	auto list = children(container.get());
	ASSERT_EQ(list.size(), 1u) << log.text();
	EXPECT_EQ(list[0]->name(), "smpl-results");
	// A creator that returns null, or a library that cannot be loaded or lacks the symbol, leaves
	// the record active although no analyzer exists. Only an exception resets it.
	EXPECT_EQ(container->engines_[c.engine].active, c.activeAfter);
	if (c.logged) {
		EXPECT_EQ(log.count(c.logged), 1) << log.text();
	}
	// The limit still follows the failing engine's rate: it got past the activity test.
	EXPECT_EQ(container->maxQueueSize(), 31u);
}

INSTANTIATE_TEST_SUITE_P(
    Creation, LibraryFailureTest,
    testing::Values(
        LibraryFailure{"smpl-null", nullptr, true},
        LibraryFailure{"smpl-no-symbol", "Library has no symbol 'createAnalyzer'", true},
        LibraryFailure{"smpl-text", "Can't load library: ", true},
        LibraryFailure{"smpl-throw-runtime",
                       "Exception caught while adding 'smpl-throw-runtime' analyzer: sample engine refuses to start",
                       false},
        LibraryFailure{"smpl-throw-bad-alloc", "CRT-0017 Request memory for child modules fail", false},
        LibraryFailure{"smpl-throw-other", "Unknown exception caught while adding 'smpl-throw-other' analyzer",
                       false}));

TEST(LibraryEngine, CreatedFromTheLibraryWithTheRecordsArguments) {
	writeEngineList("[{\"name\":\"smpl-rgb\"}]");
	clearSchemaDir();
	// Has to follow clearSchemaDir(), which would remove it, and precede the container, which
	// takes the version C0DE from the file name.
	writeFile(schemaDir() + "/smpl-rgb-C0DE.json", "{}");
	const std::string objId = newObjectId();
	Section section({{"VAE_ENGINES", "{\"smpl-rgb\":{\"active\":true,\"streamnum\":2,\"minFps\":2,\"maxFps\":3}}"}});
	RunningContainer container(section.get(), objId);
	auto list = children(container.get());
	ASSERT_EQ(list.size(), 1u);
	auto* a = static_cast<Analyzer*>(list[0]);
	EXPECT_EQ(a->parent(), container.get());
	// The analyzer holds the section's own pointer, not a copy. The Section is therefore declared
	// before the container, so that it is destroyed after it.
	EXPECT_EQ(a->cfg_, section.get());
	EXPECT_EQ(a->objId_, objId);
	// The ordinal from the engine list, passed on as text.
	EXPECT_EQ(a->engineId_, "1");
	EXPECT_EQ(a->schemaVer_, "C0DE");
	EXPECT_EQ(a->streamNum_, MediaFrame::REVIEW);
	// 1 + 30 / 3 for the maxFps of 3 set above.
	EXPECT_EQ(a->maxQueueSize(), 11u);
	// The engine's own settings.
	EXPECT_EQ(a->maxWidth_, 0);
	EXPECT_EQ(a->pixelFormat_, 2);
	// Started and given the collecting module.
	EXPECT_EQ(a->childrenCount(), 1u);
}

// ---- enabling and disabling ----

TEST(EnableDisable, RemovedAnalyzerWaitsInDisabled) {
	writeEngineList("[{\"name\":\"smpl-results\"}]");
	Section section({{"VAE_ENGINES", "{\"smpl-results\":{\"active\":true}}"}});
	RunningContainer container(section.get(), newObjectId());
	auto list = children(container.get());
	ASSERT_EQ(list.size(), 1u);
	// The pointer stays usable after removeChild(), since the container moves the analyzer to
	// `disabled` and does not delete it. The later checks of its state rely on that.
	auto* a = static_cast<Analyzer*>(list[0]);

	container->removeChild(a);
	EXPECT_TRUE(children(container.get()).empty());
	ASSERT_EQ(container->disabled.size(), 1u);
	EXPECT_STREQ(a->stateToText(a->stats_.state), "BROKEN");
	EXPECT_EQ(container->enabledChilds.load(), 0u);
	EXPECT_FALSE(container->engines_["smpl-results"].active);

	// Removing it again changes nothing.
	container->removeChild(a);
	// The repeated call must neither file the analyzer a second time nor lower the enabled count
	// again.
	EXPECT_EQ(container->disabled.size(), 1u);
	EXPECT_EQ(container->enabledChilds.load(), 0u);

	// The engine list brings it back from `disabled`.
	container->updateEngineList(true);
	EXPECT_TRUE(container->disabled.empty());
	ASSERT_EQ(children(container.get()).size(), 1u);
	// Read through the old pointer, which shows that the same analyzer was enabled again and no
	// new one was created in its place.
	EXPECT_STREQ(a->stateToText(a->stats_.state), "ON");
	EXPECT_TRUE(container->engines_["smpl-results"].active);
}

TEST(EnableDisable, StoppedContainerKeepsItsDisabledAnalyzers) {
	writeEngineList("[{\"name\":\"smpl-results\"}]");
	Section section({{"VAE_ENGINES", "{\"smpl-results\":{\"active\":true}}"}});
	RunningContainer container(section.get(), newObjectId());
	// at() throws if no analyzer was created, so the test fails here and does not go on with an
	// invalid pointer.
	auto* a = static_cast<Analyzer*>(children(container.get()).at(0));
	container->removeChild(a);
	// The analyzer is moved to `disabled` before the stop, because removeChild() has no effect on
	// a stopped container, as the end of this test shows.
	container->stop();
	container->join();

	// Refused while stopped, so it must stay where the destructor finds it.
	EXPECT_FALSE(container->tryAddChild(a));
	container->updateEngineList(true);
	// An update that took the analyzer out of `disabled` before trying to add it would lose it
	// here, as the stopped container refuses it.
	EXPECT_EQ(container->disabled.size(), 1u);
	EXPECT_TRUE(children(container.get()).empty());
	EXPECT_FALSE(container->engines_["smpl-results"].active);

	// Nothing moves on a stopped container.
	container->removeChild(a);
	container->addChild(a);
	EXPECT_EQ(container->disabled.size(), 1u);
	EXPECT_EQ(container->enabledChilds.load(), 0u);
}

TEST(EnableDisable, InactiveEngineIsTakenOut) {
	writeEngineList("[{\"name\":\"smpl-results\"}]");
	Section section({{"VAE_ENGINES", "{\"smpl-results\":{\"active\":true}}"}});
	LogCapture log;
	RunningContainer container(section.get(), newObjectId());
	auto* a = static_cast<Analyzer*>(children(container.get()).at(0));

	// The container reads the same section, so the new value takes effect with the next
	// updateEngineList() and needs no new container.
	section.set("VAE_ENGINES", "{\"smpl-results\":{\"active\":false,\"minFps\":2,\"maxFps\":5}}");
	container->updateEngineList(true);
	EXPECT_TRUE(children(container.get()).empty());
	ASSERT_EQ(container->disabled.size(), 1u);
	// The new rates reach the analyzer even though the same update takes it out, so it already has
	// them if it is enabled again later.
	EXPECT_EQ(a->minFps_, 2u);
	EXPECT_EQ(a->maxFps_, 5u);
	EXPECT_TRUE(log.has("Analyzer's \"smpl-results\" VAE params updated successfully"));
}

// ---- random sequence ----

TEST(RandomSequence, PrivateAndSeededFromTimeAndObjectId) {
	const long now = 1700000000;
	// The clock has to be fixed before the container is built, because its seed is taken from the
	// time during construction.
	torvane_test_clock_set(now, 0);
	const std::string objId = "1f";  // '1' + 'f' = 49 + 102
	// Seeding, drawing one value and seeding again with the same number makes `before` the next
	// value random() must return. If the constructor drew from the process-wide sequence or seeded
	// it, the check below would see another value.
	srandom(12345);
	const long before = random();
	srandom(12345);

	Section section;
	AnalyzerContainer container(section.get(), objId.c_str());
	// The process-wide sequence went on untouched.
	EXPECT_EQ(random(), before);

	// The expected seed is the time plus the character codes of the object id: 1700000000 + 49 +
	// 102 = 1700000151. The process-wide generator, given that seed, then has to produce the same
	// five values as the container's own.
	srandom(static_cast<unsigned>(now + 49 + 102));
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(container.nextRandom(), random());
	// Gives later tests the real clock back. The checks before this line are all EXPECTs, which do
	// not return early; an ASSERT that failed would leave the clock fixed.
	torvane_test_clock_release();
}

}  // namespace
