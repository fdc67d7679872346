// Analyzers that ask for watchlists while the store cannot be opened: first with no environment
// in the process's store directory, then with an environment that holds no store file. The store
// directory is fixed for the process when torvane is loaded, so this runs in a process of its own.
#include <db.h>
#include <dirent.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;

ProcessSettings settings;

int openDescriptors() {
	int count = 0;
	if (DIR* dir = opendir("/proc/self/fd")) {
		while (dirent* e = readdir(dir))
			if (e->d_name[0] != '.')
				++count;
		closedir(dir);
	}
	return count;
}

// Builds an analyzer that asks for watchlists and checks that it holds no store.
void expectNoStore(const std::string& error) {
	const int descriptors = openDescriptors();
	Build build;
	Section section;
	build.saveConfig("{\"use_watchlists\":true}");
	std::unique_ptr<Analyzer> a;
	{
		fwtest::LogCapture log;
		a = build.make(section);
		EXPECT_NE(logLine(log.text(), error).find("ERROR"), std::string::npos) << log.text();
	}
	EXPECT_EQ(a->stats_.state, 5);
	EXPECT_STREQ(a->stats_.reason, ostravine::k_failed_to_open_db);
	EXPECT_TRUE(a->dbTried_);
	EXPECT_EQ(a->db_, nullptr) << "a closed handle is never kept";
	EXPECT_EQ(a->dbEnv_, nullptr);
	EXPECT_EQ(a->dbData_.flags, static_cast<u_int32_t>(DB_DBT_REALLOC));

	const int saved = option_debug;
	option_debug = 10;
	{
		fwtest::LogCapture log;
		EXPECT_FALSE(a->dbOpen()) << "a second attempt reports the first one's failure";
		EXPECT_FALSE(a->getFromDB("AL111"));
		EXPECT_EQ(log.text(), "") << "nothing is tried again or looked up";
	}
	option_debug = saved;
	a.reset();
	EXPECT_EQ(openDescriptors(), descriptors) << "nothing of the failed attempt stays open";
}

TEST(MissingStore, AnAnalyzerOnlyJoinsAnExistingStore) {
	const std::string dir = varDir() + "/db";
	{
		SCOPED_TRACE("no environment");
		expectNoStore("db env open(): ");
	}

	quex_mkdir(dir.c_str(), 0755);
	DB_ENV* env = nullptr;
	ASSERT_EQ(db_env_create(&env, 0), 0);
	ASSERT_EQ(env->open(env, dir.c_str(), DB_CREATE | DB_INIT_CDB | DB_INIT_MPOOL, 0), 0);
	{
		SCOPED_TRACE("an environment without the store file");
		expectNoStore("Fail to open() 'watchlist.bdb': ");
	}
	env->close(env, 0);
}

TEST(MissingStore, EveryDecidedReadTakesTheMissPathByEventPolicy) {
	for (const char* policy : {"2", "3"}) {
		Build build;
		Section section({{"VAE_ENGINES", "[{\"name\":\"e\"}]"}, {"EVENT_POLICY", policy}});
		build.saveConfig("{\"use_watchlists\":true}");
		auto a = build.make(section);
		ASSERT_EQ(a->db_, nullptr);
		quex_json_error error{};
		const char* text =
		    R"({"ver":5,"type":"result","list":{"o":{"visual":1,"temp":{"alpr":{"plates":["AL111",99],"new":true}}}}})";
		quex_json* metadata = quex_json_load_buf(text, std::strlen(text), &error);
		ostravine::CPMediaFrame frame = makeFrame(1, 0);
		a->processMetadata(metadata, frame);
		const bool alert = std::string(policy) == "3";
		EXPECT_EQ(jsonText(metadata),
		          std::string(R"({"ver":5,"type":"result","list":{"o":{"visual":1,"trig":)") +
		              (alert ? "true" : "false") + R"(}},"meta":[{"cls":{"LPR-plate":{"new":"1"},"EVENT-TYPE":{"val":")" +
		              (alert ? "1" : "2") + R"j("},"message":{"text":"LPR. AL111(99%)"}}}]})j")
		    << policy;
		quex_json_unref(metadata);
	}
}

}  // namespace
