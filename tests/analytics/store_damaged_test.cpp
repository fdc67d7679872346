// Look-ups in a damaged watchlist store: a record whose overflow pages were cut off the end of
// the file (a disk that filled up, a copy that stopped short). Berkeley DB grows the record buffer
// for the whole value before it reads the missing pages and fails, so the read fails after the
// buffer moved. The store is written with the replicator's own store functions, then cut, and
// the environment made again before an analyzer joins it; this process holds no other store.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"
#include "store_support.h"

namespace {

using namespace anatest;

ProcessSettings settings;

const std::string kBigValue(64 * 1024, 'B');

// Writes SMALL and BIG (on overflow pages at the end of the file), then cuts the file's last pages
// off and makes the environment again, so that no cached page hides the cut.
void writeAndCutTheStore() {
	rep::build_file_state();
	quex_mkdir(rep::db_dir_path.c_str(), 0755);
	rep::reset_descriptors();
	ASSERT_TRUE(rep::db_open());
	ASSERT_TRUE(rep::put_into_db("SMALL", "s"));
	ASSERT_TRUE(rep::put_into_db("BIG", kBigValue));
	u_int32_t pageSize = 0;
	ASSERT_EQ(rep::db_handle->get_pagesize(rep::db_handle, &pageSize), 0);
	rep::db_close();

	DB_ENV* env = nullptr;
	ASSERT_EQ(db_env_create(&env, 0), 0);
	ASSERT_EQ(env->remove(env, rep::db_dir_path.c_str(), 0), 0);
	const std::string file = rep::db_dir_path + "/" + ostravine::kBDB_FILENAME;
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	ASSERT_GT(st.st_size, static_cast<off_t>(kBigValue.size()));
	ASSERT_EQ(truncate(file.c_str(), st.st_size - 4 * static_cast<off_t>(pageSize)), 0);
	ASSERT_TRUE(rep::db_open());
}

TEST(DamagedStore, AFailedReadIsAnErrorAndTheRecordBufferFollowsBerkeleyDb) {
	writeAndCutTheStore();
	Build build;
	build.saveConfig("{\"use_watchlists\":true}");
	installDiscovery(build.engine, "{\"runtime\":{\"attachMethod\":\"shared-library\"}}");
	Section section;
	auto analyzer = build.make(section);
	ostravine::Analyzer& a = *analyzer;
	ASSERT_NE(a.db_, nullptr);
	ASSERT_NE(a.tmpLog_, nullptr);

	fwtest::LogCapture log;
	ASSERT_TRUE(a.getFromDB("SMALL"));
	EXPECT_FALSE(a.getFromDB("BIG"));
	const std::string line = logLine(log.text(), "Fail to get() key='BIG' from 'watchlist.bdb': ");
	EXPECT_NE(line.find("ERROR["), std::string::npos) << log.text();
	EXPECT_NE(logLine(readFile(build.diagFile()), "ERROR Analyzer.cpp:"), "") << "also in the diagnostic file";
	EXPECT_EQ(line.find(kBigValue.substr(0, 16)), std::string::npos) << "no part of the value";

	// The buffer Berkeley DB moved to is the one kept, used and freed from now on.
	EXPECT_EQ(a.dbRecord_, a.dbData_.data);
	ASSERT_TRUE(a.getFromDB("SMALL"));
	EXPECT_EQ(std::string(static_cast<const char*>(a.dbData_.data), a.dbData_.size), std::string("s", 2));
	EXPECT_EQ(a.dbRecord_, a.dbData_.data);
	analyzer.reset();  // frees the buffer it follows: once, and not the one Berkeley DB gave up
}

}  // namespace
