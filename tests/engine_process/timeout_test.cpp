// Waits that end: an engine that never connects freezes its analyzer, an engine that stops
// answering fails it. Short settings for this process only.
#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace {

using namespace enginetest;

ProcessSettings settings({{"TORVANE_ENGINE_ACCEPT_TIMEOUT_MS", "1500"}, {"TORVANE_ENGINE_IO_TIMEOUT_MS", "700"}});

// No connection within the wait: FREEZED with the time-out error, no frames taken, and no
// restart while the engine process is recorded; the analyzer's end ends that process.
TEST(Waits, NoConnectionFreezes) {
	LogCapture log;
	Rig rig;
	rig.name = "noconnect";
	rig.make();
	rig.run();
	ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
	EXPECT_TRUE(log.has("select() timeout expires"));
	EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
	EXPECT_FALSE(rig.analyzer->ready_.load());
	ostravine::CPMediaFrame frame = pictureFrame(64, 48, AV_PIX_FMT_YUV420P);
	EXPECT_FALSE(rig.analyzer->isReady(frame));
	const pid_t pid = rig.analyzer->child_pid_;
	ASSERT_NE(pid, 0);
	EXPECT_TRUE(processExists(pid));
	rig.analyzer->resetConfig();
	EXPECT_EQ(rig.analyzer->child_pid_, pid);
	EXPECT_EQ(rig.state(), 6);
	rig.finish();
	EXPECT_FALSE(processExists(pid));
}

// An engine that stops answering: the read's time-out is an engine failure.
TEST(Waits, SilentEngineFails) {
	struct Case {
		const char* what;
		const char* scenario;
		int frames;  // the last one waits in vain
	};
	for (const Case c : {Case{"no hello", "hello-none\n", 1}, Case{"no answer to a FRAME", "hang frame.1\n", 2}}) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Rig rig;
		const Engine engine = rig.engine();
		engine.scenario(c.scenario);
		ASSERT_TRUE(rig.start());
		for (int i = 0; i < c.frames; ++i)
			ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 10 + i, 0)).isNull());
		ASSERT_TRUE(waitFor([&] { return rig.state() == 5; }));
		EXPECT_TRUE(log.has("ANA-0009 Error reading from analyzer 'sample', badbit=1, failbit=1, eofbit=1: "
		                    "Connection timed out"))
		    << log.text();
		EXPECT_EQ(rig.analyzer->child_pid_, 0);
		EXPECT_EQ(rig.parent.removals.load(), 1);
	}
}

}  // namespace
