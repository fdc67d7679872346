// A number plate that torvane's own Watchlists Replicator copied from the watchlist API (the fake
// REST server) into the store is found by an analyzer of the same process, with the watchlist's
// name, action and threshold and the miss action of number-plate watchlists as the server gave
// them. torvane's load step starts the replicator; its schedule settings come from this test's
// environment (see CMakeLists.txt), read when torvane.so is loaded.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"
#include "fixtures/fake_rest_server.h"
#include "quex/module.h"
#include "quex/rest.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;
using Fake = quex_fixture::FakeRestServer;

ProcessSettings settings;

std::string process(Analyzer& analyzer, const std::string& plate) {
	const std::string text = R"({"ver":5,"type":"result","list":{"o":{"visual":1,"temp":{"alpr":{"plates":[")" +
	                         plate + R"(",95],"new":true}}}}})";
	quex_json_error error{};
	quex_json* metadata = quex_json_load_buf(text.data(), text.size(), &error);
	ostravine::CPMediaFrame frame = makeFrame(1, 0);
	analyzer.processMetadata(metadata, frame);
	const std::string out = jsonText(metadata);
	quex_json_unref(metadata);
	return out;
}

TEST(ReplicatedPlate, IsFoundByAnAnalyzerOfTheSameProcess) {
	Fake server;
	Fake::Watchlist wl;
	wl.id = "7f3e";
	wl.type_id = 1;
	wl.name = "Stolen";
	wl.action = "alert";
	wl.threshold = "0.2";
	wl.entries.push_back({wl.id, "e1", "red car", {Fake::base64("AB123")}});
	server.put_watchlist(wl);
	server.set_miss_action(1, "event");
	quex_api_set_base_url("api-watchlist", server.base_url().c_str());

	quex_module_info* torvane = quex_module_find("torvane");
	ASSERT_NE(torvane, nullptr);
	ASSERT_EQ(torvane->load(), 0);

	// Analyzers join the store only once the replicator has made it, and see the plate once the
	// cycle has written it: build fresh ones until one finds it.
	const std::string hit =
	    R"j({"ver":5,"type":"result","list":{"o":{"visual":1,"trig":true}},"meta":[{"cls":{"LPR-WL":{"val":"AB123",)j"
	    R"j("src":"rule","rule":"Stolen","conf":"95","new":"1"},"EVENT-TYPE":{"val":"1"},"message":)j"
	    R"j({"text":"LPR list 'Stolen' / 'red car'. AB123(95%)"}}}]})j";
	std::string out;
	std::unique_ptr<Analyzer> analyzer;
	Section section({{"VAE_ENGINES", "[{\"name\":\"e\"}]"}, {"EVENT_POLICY", "3"}});
	const bool found = fwtest::waitFor(
	    [&] {
		    Build build;
		    build.saveConfig("{\"use_watchlists\":true}");
		    analyzer = build.make(section);
		    return analyzer->db_ && (out = process(*analyzer, "AB123")) == hit;
	    },
	    std::chrono::seconds(30));
	EXPECT_TRUE(found);
	EXPECT_EQ(out, hit);
	ASSERT_NE(analyzer->db_, nullptr);
	EXPECT_EQ(process(*analyzer, "ZZ999"),
	          R"j({"ver":5,"type":"result","list":{"o":{"visual":1,"trig":false}},"meta":[{"cls":{"LPR-plate":)j"
	          R"j({"new":"1"},"EVENT-TYPE":{"val":"2"},"message":{"text":"LPR. ZZ999(95%)"}}}]})j")
	    << "the replicated miss action, event, wins over EVENT_POLICY 3";
	analyzer.reset();

	EXPECT_EQ(torvane->unload(), 0);
	quex_api_set_base_url("api-watchlist", nullptr);
}

}  // namespace
