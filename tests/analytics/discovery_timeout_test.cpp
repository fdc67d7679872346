// A discovery program that runs past the time-out (TORVANE_DISCOVERY_TIMEOUT, set small for this
// process) is killed and reaped, and the runtime settings keep their defaults.
#include <signal.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"

namespace {

using namespace anatest;

ProcessSettings settings("0.5");

TEST(AnalyzerDiscovery, AProgramPastTheTimeOutIsKilledAndTheDefaultsStay) {
	Build build;
	build.engine = "slow";
	build.saveConfig();
	const std::string bin = installDiscovery(
	    build.engine, "{\"format\":\"RGB24\",\"runtime\":{\"processFramesAsynchronously\":1,\"maxWidth\":320}}",
	    Discovery::hang);
	Section section;
	fwtest::LogCapture log;
	auto analyzer = build.make(section);
	EXPECT_EQ(analyzer->discovery_, nullptr);
	EXPECT_EQ(analyzer->processingMode_, 0);
	EXPECT_EQ(analyzer->pixelFormat_, 0);
	EXPECT_EQ(analyzer->maxWidth_, 640);
	EXPECT_NE(logLine(log.text(), "did not finish within").find("WARNING["), std::string::npos);

	const pid_t pid = static_cast<pid_t>(std::stol(readFile(bin + "/pid")));
	ASSERT_GT(pid, 0);
	errno = 0;
	EXPECT_EQ(kill(pid, 0), -1) << "the program was killed and reaped";
	EXPECT_EQ(errno, ESRCH);
}

}  // namespace
