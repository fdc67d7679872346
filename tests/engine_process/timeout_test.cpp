// Waits that end: an engine that never connects freezes its analyzer (also when its launcher
// exits 0 without one), an engine that stops answering or taking bytes fails it, an engine that
// is slow to start does not; a SIGKILLed engine is reaped however short the kill step. Short
// settings for this process only.
#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace {

using namespace enginetest;

ProcessSettings settings({{"TORVANE_ENGINE_ACCEPT_TIMEOUT_MS", "1500"},
                          {"TORVANE_ENGINE_IO_TIMEOUT_MS", "700"},
                          {"TORVANE_ENGINE_START_TIMEOUT_MS", "2500"},
                          {"TORVANE_ENGINE_KILL_STEP_MS", "0"}});

size_t objectCount(const ostravine::CPMediaFrame& frame) { return quex_json_array_size(frame->jsObjectsData); }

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
	expectNothingSentAfterFailure(log);
}

// A launcher that exits 0 and leaves no engine: the wait goes on to its bound, and the time-out
// says that the launcher had ended with status 0. The launcher was reaped at its end, so the
// frozen analyzer's end signals nothing. With and without a process descriptor.
TEST(Waits, LauncherThatExitsZeroWithoutAnEngineTimesOut) {
	DebugLines debug;
	int n = 0;
	inBothWatchModes([&](bool) {
		LogCapture log;
		Rig rig;
		rig.name = "exitzero" + std::to_string(++n);
		installScriptLauncher(rig.name, "#!/bin/sh\nexit 0\n");
		rig.make(false);
		rig.run();
		const std::string notice = "Launcher of analyzer '" + rig.name + "' ended with exit status 0";
		ASSERT_TRUE(waitFor([&] { return log.has(notice); })) << log.text();
		EXPECT_EQ(log.levelOf(notice), "NOTICE");
		ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
		EXPECT_EQ(log.levelOf("select() timeout expires"), "ERROR") << log.text();
		const std::string ended = "ANA-0024 no engine of analyzer '" + rig.name +
		                          "' connected within 1500 ms; its launcher had ended with exit status 0";
		EXPECT_EQ(log.levelOf(ended), "ERROR") << log.text();
		EXPECT_FALSE(log.has("ANA-0023")) << log.text();
		expectFrozenWithEngineProcessReaped(rig, log);
	});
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
		rig.finish();
		expectNothingSentAfterFailure(log);
	}
}

// The hello and the answers to INIT and CONFIG may take longer than the I/O bound (an engine
// loads its model first): they have the start bound.
TEST(Waits, SlowStartIsNoFailure) {
	struct Case {
		const char* what;
		const char* scenario;
	};
	for (const Case c : {Case{"late hello", "delay hello 1200\n"}, Case{"late INIT answer", "delay init 1200\n"},
	                     Case{"late CONFIG answer", "delay config 1200\n"}}) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Rig rig;
		rig.engineSpecific = "{\"a\":1}";
		rig.engine().scenario(c.scenario);
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 10, 0)).isNull());
		ostravine::CPMediaFrame result = rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 11, 0));
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(objectCount(result), 1u);
		EXPECT_EQ(rig.state(), 0) << log.text();
		EXPECT_EQ(rig.parent.removals.load(), 0);
	}
}

// Writes that fail end the engine: a connection the engine has closed ("Failed to write"), and
// an engine that takes no more bytes ("Wrong number of bytes", after the I/O bound). A short
// CONFIG write sets the state before the engine is ended; every other failure after it.
TEST(Writes, FailuresEndTheEngine) {
	struct Case {
		const char* what;
		const char* scenario;
		std::string engineSpecific;
		int width, height;
		const char* exitBefore;  // the engine has exited before the frame with this number
		int frames;              // frames pushed; the last one fails
		const char* logged;
		int stateAtRemoval;
	};
	const std::string big = "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
	const std::vector<Case> cases = {
	    {"INIT to a closed connection", "exit-after hello\n", "{}", 64, 48, "1", 1,
	     "ANA-0011 Failed to write to analyzer 'sample': Broken pipe, errno=32", 0},
	    {"CONFIG the engine does not take", "hang init\n", big, 64, 48, "", 1,
	     "ANA-0011 Wrong number of bytes written to analyzer 'sample': ", 5},
	    {"FRAME to a closed connection", "exit-after frame.1\n", "{}", 64, 48, "3", 3,
	     "ANA-0011 Failed to write to analyzer 'sample': Broken pipe, errno=32", 0},
	    {"FRAME the engine does not take", "hang-after frame.1\n", "{}", 1920, 1080, "", 3,
	     "ANA-0011 Wrong number of bytes written to analyzer 'sample': ", 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Rig rig;
		rig.engineSpecific = c.engineSpecific;
		const Engine engine = rig.engine();
		engine.scenario(c.scenario);
		ASSERT_TRUE(rig.start());
		for (int i = 1; i <= c.frames; ++i) {
			if (std::to_string(i) == c.exitBefore) {
				ASSERT_TRUE(engine.waitMessage("exit 0"));
			}
			ASSERT_FALSE(rig.exchange(pictureFrame(c.width, c.height, AV_PIX_FMT_YUV420P, 10 + i, 0)).isNull());
		}
		EXPECT_EQ(log.levelOf(c.logged), "ERROR") << log.text();
		EXPECT_EQ(rig.state(), 5);
		EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
		EXPECT_EQ(rig.analyzer->child_pid_, 0);
		EXPECT_EQ(rig.parent.removals.load(), 1);
		EXPECT_EQ(rig.parent.stateAtRemoval.load(), c.stateAtRemoval);
		rig.finish();
		expectNothingSentAfterFailure(log);
	}
}

// With no time between the steps, a SIGKILLed engine is still waited for and reaped.
TEST(Waits, KilledEngineIsReaped) {
	DebugLines debug;
	LogCapture log;
	Rig rig;
	const Engine engine = rig.engine();
	engine.scenario("sigterm ignore\n");
	ASSERT_TRUE(rig.start());
	ASSERT_TRUE(waitFor([&] { return exists(engine.recordDir() + "/pid"); }));
	const pid_t pid = engine.pid();
	rig.analyzer->killChild();
	EXPECT_FALSE(processExists(pid)) << "not reaped";
	EXPECT_TRUE(log.has("was ended by signal 9")) << log.text();
}

}  // namespace
