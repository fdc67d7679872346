// The conversation with the engine: its order and sequence ids, the hello answer and the INIT
// header, the FRAME planes, the answers, the "vca" port, the shutdown and the analyzer's end.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "engine_test_util.h"
#include "quex/stats.h"

namespace {

using namespace enginetest;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

ProcessSettings settings({{"TORVANE_ANSWER_MAX", "200000"}, {"TORVANE_ENGINE_IO_TIMEOUT_MS", "600000"}});

size_t objectCount(const CPMediaFrame& frame) { return quex_json_array_size(frame->jsObjectsData); }

// INIT, then CONFIG when the engine-specific configuration has members, then one FRAME per
// frame, SHUTDOWN last; every message but INIT takes the next SeqID.
TEST(Conversation, OrderAndSequenceIds) {
	struct Case {
		const char* engineSpecific;
		std::vector<std::string> expected;
	};
	const std::vector<Case> cases = {
	    {"{\"a\":1}",
	     {"init ProtocolVersion=2.0 Format=YUV420P W=64 H=48 FrameSize=4608", "config seq=1 length=7 json={\"a\":1}",
	      "frame seq=2 ts=12.000005 bytes=4608 runs=10x3072,80x768,f0x768",
	      "frame seq=3 ts=13.000000 bytes=4608 runs=10x3072,80x768,f0x768", "shutdown seq=4", "exit 0"}},
	    {"{}",
	     {"init ProtocolVersion=2.0 Format=YUV420P W=64 H=48 FrameSize=4608",
	      "frame seq=1 ts=12.000005 bytes=4608 runs=10x3072,80x768,f0x768",
	      "frame seq=2 ts=13.000000 bytes=4608 runs=10x3072,80x768,f0x768", "shutdown seq=3", "exit 0"}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.engineSpecific);
		Rig rig;
		rig.engineSpecific = c.engineSpecific;
		ASSERT_TRUE(rig.start());
		// The first frame opens the conversation; its pixels are not sent.
		CPMediaFrame first = rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 11, 7));
		ASSERT_FALSE(first.isNull());
		EXPECT_EQ(first->media_type, MediaFrame::MEDIA_METADATA);
		EXPECT_EQ(first->pts.tv_sec, 11);
		EXPECT_EQ(first->pts.tv_usec, 7);
		EXPECT_EQ(first->width, 64);
		EXPECT_EQ(first->height, 48);
		EXPECT_FALSE(rig.analyzer->initPending_);

		CPMediaFrame second = rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 12, 5));
		ASSERT_FALSE(second.isNull());
		ASSERT_EQ(objectCount(second), 1u);
		EXPECT_EQ(quex_json_integer_get(quex_json_object_get(quex_json_array_get(second->jsObjectsData, 0), "seq")),
		          static_cast<long long>(rig.analyzer->seq_.load()));
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 13, 0)).isNull());

		rig.finish();
		EXPECT_EQ(rig.engine().messages(), c.expected);
		EXPECT_EQ(rig.parent.removals.load(), 1);
	}
}

// The engine gets its configuration, which may carry credentials; the log only its size.
TEST(Conversation, TheConfigurationGoesToTheEngineButNotToTheLog) {
	const std::string specific = "{\"password\":\"pw-5ecret-7a\"}";
	Rig rig;
	rig.engineSpecific = specific;
	const int saved = option_debug;
	option_debug = 100;
	LogCapture log;
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 11, 7)).isNull());
	rig.finish();
	option_debug = saved;
	const std::vector<std::string> messages = rig.engine().messages();
	ASSERT_GE(messages.size(), 2u);
	EXPECT_EQ(messages[1], "config seq=1 length=" + std::to_string(specific.size()) + " json=" + specific);
	EXPECT_EQ(log.text().find("pw-5ecret-7a"), std::string::npos) << log.text();
	EXPECT_TRUE(log.has("jsCfg to send: " + std::to_string(specific.size()) + " bytes")) << log.text();
}

// The messages on the wire, byte for byte: every header line ends with CR LF, the INIT header
// with an empty line, the CONFIG JSON text follows its header unterminated.
TEST(Conversation, WireBytes) {
	struct Case {
		const char* engineSpecific;
		std::vector<std::string> wire;  // as the engine records them: \r and \n written out
	};
	const std::vector<Case> cases = {
	    {"{\"a\":1}",
	     {"ProtocolVersion=2.0\\r\\nFormat=YUV420P\\r\\nW=64\\r\\nH=48\\r\\nFrameSize=4608\\r\\n\\r\\n",
	      "Type=config,SeqID=1,Length=7\\r\\n{\"a\":1}", "Type=frame,SeqID=2,Timestamp=12.000005\\r\\n",
	      "Command=shutdown,SeqID=3\\r\\n"}},
	    {"{}",
	     {"ProtocolVersion=2.0\\r\\nFormat=YUV420P\\r\\nW=64\\r\\nH=48\\r\\nFrameSize=4608\\r\\n\\r\\n",
	      "Type=frame,SeqID=1,Timestamp=12.000005\\r\\n", "Command=shutdown,SeqID=2\\r\\n"}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.engineSpecific);
		Rig rig;
		rig.engineSpecific = c.engineSpecific;
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 11, 7)).isNull());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 12, 5)).isNull());
		rig.finish();
		EXPECT_EQ(lines(rig.engine().record("wire")), c.wire);
		EXPECT_EQ(rig.engine().messages().back(), "exit 0");
	}
}

// Frames that are not sent produce an empty result and nothing on the connection.
TEST(Conversation, UnsendableFramesStayOffTheWire) {
	Rig rig;
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());

	std::vector<std::pair<const char*, CPMediaFrame>> frames;
	frames.emplace_back("another pixel format", pictureFrame(64, 48, AV_PIX_FMT_RGB24));
	CPMediaFrame skipped = pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 20, 0);
	skipped->status = MediaFrame::STATUS_SKIPPED;
	frames.emplace_back("status 2", skipped);
	CPMediaFrame metadata = pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 21, 0);
	metadata->media_type = MediaFrame::MEDIA_METADATA;
	frames.emplace_back("a metadata frame", metadata);
	frames.emplace_back("no picture",
	                    CPMediaFrame(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL)));
	for (auto& f : frames) {
		SCOPED_TRACE(f.first);
		const int status = f.second->status;
		CPMediaFrame result = rig.exchange(f.second);
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(objectCount(result), 0u);
		EXPECT_EQ(result->status, status);
		EXPECT_EQ(result->pts.tv_sec, f.second->pts.tv_sec);
	}
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 30, 0)).isNull());
	const auto messages = rig.engine().messages();
	ASSERT_EQ(messages.size(), 2u);
	EXPECT_EQ(messages[1].rfind("frame seq=1 ts=30.000000 ", 0), 0u) << messages[1];
}

// The hello answer decides the pixel format and the agreed size; the INIT header announces
// exactly what every FRAME then carries.
TEST(Hello, InitHeaderTable) {
	struct Case {
		const char* hello;
		int width, height, format;  // the first frame's picture (also the source size)
		const char* init;           // the INIT line the engine got, "" for none
		int maxWidth;
		int resultWidth, resultHeight;
		bool broken;
	};
	const std::vector<Case> cases = {
	    {"{\"format\":\"YUV420P\",\"width\":640,\"height\":480}", 1920, 1080, AV_PIX_FMT_YUV420P,
	     "Format=YUV420P W=640 H=352 FrameSize=337920", 640, 640, 352, false},
	    {"{\"format\":\"YUV420P\",\"width\":1920,\"height\":1080}", 1920, 1080, AV_PIX_FMT_YUV420P,
	     "Format=YUV420P W=1920 H=1072 FrameSize=3087360", 0, 1920, 1072, false},
	    {"{\"format\":\"YUV420P\"}", 1920, 1080, AV_PIX_FMT_YUV420P, "Format=YUV420P W=1920 H=1072 FrameSize=3087360",
	     0, 1920, 1072, false},
	    {"{\"format\":\"YUV420P\",\"width\":640.0,\"height\":480}", 640, 360, AV_PIX_FMT_YUV420P,
	     "Format=YUV420P W=640 H=352 FrameSize=337920", 0, 640, 352, false},
	    {"{\"format\":\"yv12\"}", 640, 352, AV_PIX_FMT_YUV420P, "Format=YV12 W=640 H=352 FrameSize=337920", 0, 640, 352,
	     false},
	    {"{\"format\":\"rgb24\",\"width\":320,\"height\":320}", 640, 480, AV_PIX_FMT_YUV420P,
	     "Format=RGB24 W=320 H=240 FrameSize=230400", 320, 320, 240, false},
	    {"{}", 640, 352, AV_PIX_FMT_YUV420P, "Format= W=640 H=352 FrameSize=337920", 0, 640, 352, false},
	    {"{\"format\":\"NV12\"}", 640, 352, AV_PIX_FMT_YUV420P, "", 0, 640, 352, true},
	    {"{\"width\":0,\"height\":480}", 640, 352, AV_PIX_FMT_YUV420P, "", 0, 640, 352, true},
	    {"{\"width\":640,\"height\":8}", 640, 352, AV_PIX_FMT_YUV420P, "", 0, 640, 352, true},
	    {"not json", 640, 352, AV_PIX_FMT_YUV420P, "", 0, 640, 352, true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.hello);
		LogCapture log;
		Rig rig;
		rig.engine().scenario(std::string("hello ") + c.hello + "\n");
		ASSERT_TRUE(rig.start());
		CPMediaFrame result = rig.exchange(pictureFrame(c.width, c.height, c.format));
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(result->width, c.resultWidth);
		EXPECT_EQ(result->height, c.resultHeight);
		EXPECT_EQ(rig.analyzer->maxWidth_, c.maxWidth);
		if (c.broken) {
			EXPECT_EQ(rig.state(), 5);
			EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
			EXPECT_EQ(rig.analyzer->child_pid_, 0);
			EXPECT_TRUE(rig.analyzer->initPending_);
			EXPECT_EQ(objectCount(result), 0u);
		} else {
			EXPECT_EQ(rig.state(), 0);
			EXPECT_FALSE(rig.analyzer->initPending_);
		}
		rig.finish();
		if (c.broken)
			expectNothingSentAfterFailure(log);
		const auto messages = rig.engine().messages();
		if (*c.init) {
			ASSERT_FALSE(messages.empty());
			EXPECT_EQ(messages[0], std::string("init ProtocolVersion=2.0 ") + c.init);
		} else {
			EXPECT_FALSE(rig.engine().hasMessage("init"));
		}
	}
	// The unsupported word is named upper-cased.
	LogCapture log;
	Rig rig;
	rig.engine().scenario("hello {\"format\":\"nv12\"}\n");
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
	EXPECT_TRUE(log.has("Unsupported pixel format 'NV12' passed to analyzer 'sample'"));
	EXPECT_EQ(rig.analyzer->pixelFormat_, -1);
	rig.finish();
	expectNothingSentAfterFailure(log);
}

// The format word of the INIT header is what every FRAME carries, also when the hello answer
// names another format than discovery did: the analyzer then takes pictures of the hello's.
TEST(Hello, FormatWordIsWhatFramesCarry) {
	struct Case {
		const char* discovery;
		const char* hello;
		int firstFormat;  // the picture of the first frame (discovery's format)
		int format;       // the pictures that follow
		const char* init;
		const char* frame;
	};
	const std::vector<Case> cases = {
	    {"{\"format\":\"RGB24\"}", "{\"format\":\"YUV420P\"}", AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P,
	     "init ProtocolVersion=2.0 Format=YUV420P W=64 H=48 FrameSize=4608", "bytes=4608 runs=10x3072,80x768,f0x768"},
	    {"{\"format\":\"RGB24\"}", "{\"format\":\"yv12\"}", AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P,
	     "init ProtocolVersion=2.0 Format=YV12 W=64 H=48 FrameSize=4608", "bytes=4608 runs=10x3072,f0x768,80x768"},
	    {"{\"format\":\"BGR24\"}", "{\"format\":\"RGB24\"}", AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24,
	     "init ProtocolVersion=2.0 Format=RGB24 W=64 H=48 FrameSize=9216", "bytes=9216 runs=10x9216"},
	};
	int n = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.discovery) + " then " + c.hello);
		Rig rig;
		rig.name = "formats" + std::to_string(++n);
		installDiscovery(rig.name, c.discovery);
		rig.engine().scenario(std::string("hello ") + c.hello + "\n");
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, c.firstFormat)).isNull());
		EXPECT_EQ(rig.analyzer->pixelFormat_, c.format);
		CPMediaFrame result = rig.exchange(pictureFrame(64, 48, c.format, 14, 0));
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(objectCount(result), 1u);
		rig.finish();
		EXPECT_EQ(rig.engine().messages(),
		          (std::vector<std::string>{c.init, std::string("frame seq=1 ts=14.000000 ") + c.frame,
		                                    "shutdown seq=2", "exit 0"}));
	}
}

// Every FRAME carries the agreed picture: plane 0, then U and V (V and U for YV12), each
// row as wide as the agreed width, as many rows as the agreed height.
TEST(Frames, PlaneSizesAndOrder) {
	struct Case {
		const char* what;
		const char* hello;
		int width, height, format;
		const char* frame;  // the engine's record of the FRAME, from "bytes="
	};
	const std::vector<Case> cases = {
	    {"YUV420P", "{\"format\":\"YUV420P\"}", 64, 48, AV_PIX_FMT_YUV420P, "bytes=4608 runs=10x3072,80x768,f0x768"},
	    {"YV12 sends V before U", "{\"format\":\"YV12\"}", 64, 48, AV_PIX_FMT_YUV420P,
	     "bytes=4608 runs=10x3072,f0x768,80x768"},
	    {"RGB24 is one plane", "{\"format\":\"RGB24\"}", 64, 48, AV_PIX_FMT_RGB24, "bytes=9216 runs=10x9216"},
	    {"odd height: rows down to a multiple of 16", "{}", 64, 51, AV_PIX_FMT_YUV420P,
	     "bytes=4608 runs=10x3072,80x768,f0x768"},
	    {"padded lines: only the picture's own bytes", "{}", 100, 64, AV_PIX_FMT_YUV420P,
	     "bytes=9600 runs=10x6400,80x1600,f0x1600"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig;
		rig.name = c.format == AV_PIX_FMT_RGB24 ? "rgbengine" : "sample";
		if (c.format == AV_PIX_FMT_RGB24)
			installDiscovery(rig.name, "{\"format\":\"RGB24\"}");
		rig.engine().scenario(std::string("hello ") + c.hello + "\n");
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(c.width, c.height, c.format)).isNull());
		ASSERT_FALSE(rig.exchange(pictureFrame(c.width, c.height, c.format, 14, 0)).isNull());
		rig.finish();
		const auto messages = rig.engine().messages();
		ASSERT_GE(messages.size(), 2u);
		EXPECT_EQ(messages[1], std::string("frame seq=1 ts=14.000000 ") + c.frame);
		const std::string init = messages[0];
		EXPECT_NE(init.find("FrameSize=" + std::string(c.frame).substr(6, std::string(c.frame).find(' ') - 6)),
		          std::string::npos)
		    << init;
	}
}

// A picture of another size than the agreed one (the camera changed its resolution) cannot go
// to this engine: it is ended with a warning, so that the container's retry agrees the new size.
TEST(Frames, SizeChangeEndsTheEngine) {
	LogCapture log;
	Rig rig;
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 14, 0)).isNull());
	const pid_t pid = rig.engine().pid();
	CPMediaFrame result = rig.exchange(pictureFrame(32, 32, AV_PIX_FMT_YUV420P, 15, 0));
	ASSERT_FALSE(result.isNull());
	EXPECT_EQ(objectCount(result), 0u);
	EXPECT_EQ(log.levelOf("Picture size of analyzer 'sample' changed from the agreed 64x48 to 32x32"), "WARNING");
	EXPECT_EQ(rig.state(), 5);
	EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
	EXPECT_EQ(rig.analyzer->child_pid_, 0);
	EXPECT_EQ(rig.parent.removals.load(), 1);
	EXPECT_FALSE(processExists(pid));
	rig.finish();
	expectNothingSentAfterFailure(log);
}

// What an answer to a FRAME does: records are logged by category, a status fails the engine,
// "objs" text becomes metadata, and a line that is no answer fails the engine.
TEST(Answers, AnswerTable) {
	struct Case {
		const char* what;
		std::string scenario;  // for the first FRAME
		bool handled;
		size_t objects;
		std::vector<std::pair<std::string, std::string>> logged;  // text, level ("" = not logged)
	};
	const std::vector<Case> cases = {
	    {"records by category",
	     "frame.1 {\"records\":[{\"cat\":2,\"rec\":\"rec-two\"},{\"cat\":3,\"rec\":\"rec-three\"},"
	     "{\"cat\":4,\"rec\":\"rec-four\"},{\"cat\":5,\"rec\":\"rec-five\"},{\"cat\":-1,\"rec\":\"rec-neg\"},"
	     "{\"cat\":\"2\",\"rec\":\"rec-text-cat\"},7,{\"cat\":1,\"rec\":\"rec-one\"},"
	     "{\"cat\":0,\"rec\":\"rec-zero\"}]}",
	     true, 0,
	     {{": rec-two", "WARNING"}, {": rec-three", "ERROR"}, {": rec-four", "ERROR"}, {": rec-five", ""}, {": rec-neg", ""},
	      {": rec-text-cat", ""}, {": rec-one", "DEBUG"}, {": rec-zero", "DEBUG"}}},
	    {"a status fails", "frame.1 {\"status\":{\"code\":\"err\",\"msg\":\"disk\"}}", false, 0,
	     {{"Analyzer return status code 'err': disk", "ERROR"}}},
	    {"a null status fails too", "frame.1 {\"status\":null}", false, 0, {}},
	    {"objs text with two objects",
	     "frame.1 {\"objs\":\"[{\\\"ver\\\":6,\\\"type\\\":\\\"result\\\",\\\"list\\\":{}},"
	     "{\\\"ver\\\":6,\\\"type\\\":\\\"result\\\",\\\"list\\\":{}}]\"}",
	     true, 2, {}},
	    {"objs text with one object", "frame.1 {\"objs\":\"{\\\"ver\\\":6,\\\"type\\\":\\\"result\\\",\\\"list\\\":{}}\"}",
	     true, 1, {}},
	    {"every result object goes through the metadata processing",
	     "frame.1 {\"objs\":\"[{\\\"type\\\":\\\"x\\\"}]\"}", true, 1,
	     {{"Skipped wrongly formed metadata: {\"type\":\"x\"}", "ERROR"}}},
	    {"objs as an object is ignored", "frame.1 {\"objs\":{\"ver\":6}}", true, 0, {}},
	    {"objs text that is no JSON", "frame.1 {\"objs\":\"[{\"}", true, 0,
	     {{"Fail to parse sample objects data '[{'", "ERROR"}}},
	    {"an empty line fails", "frame.1 ", false, 0, {{"Fail to parse sample answer ''", "ERROR"}}},
	    {"a line longer than the read buffer", "long frame.1 100000", true, 1, {}},
	    {"a line over the answer limit fails", "long frame.1 300000", false, 0,
	     {{"ANA-0009 Answer of analyzer 'sample' is longer than 200000 bytes", "ERROR"}}},
	    {"the engine closes mid-exchange", "close frame.1", false, 0,
	     {{"ANA-0009 Error reading from analyzer 'sample', badbit=0, failbit=1, eofbit=1", "ERROR"}}},
	};
	DebugLines debug;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Rig rig;
		rig.engine().scenario(c.scenario + "\n");
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
		CPMediaFrame result = rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 15, 0));
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(objectCount(result), c.objects);
		if (c.handled) {
			EXPECT_EQ(rig.state(), 0);
			EXPECT_NE(rig.analyzer->child_pid_, 0);
			EXPECT_EQ(rig.parent.removals.load(), 0);
		} else {
			EXPECT_EQ(rig.state(), 5);
			EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
			EXPECT_EQ(rig.analyzer->child_pid_, 0);
			EXPECT_EQ(rig.parent.removals.load(), 1);
		}
		for (const auto& l : c.logged)
			EXPECT_EQ(log.levelOf(l.first), l.second) << l.first;
		rig.finish();
		if (!c.handled)
			expectNothingSentAfterFailure(log);
	}
}

// An engine named "vca" has its web port file read after every handled answer.
TEST(Answers, VcaPortFile) {
	struct Case {
		const char* content;
		bool published;
	};
	for (const Case c : {Case{"8080\n", true}, Case{"no number\n", false}}) {
		SCOPED_TRACE(c.content);
		Rig rig;
		rig.name = "vca";
		const std::string file = ostravine::k_quex_conf_dir + "/" + rig.objId + "/vca.port";
		rig.engine().scenario("write " + file + " " + c.content);
		ASSERT_TRUE(rig.start());
		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
		long port = 0;
		EXPECT_EQ(quex_stats_recorded_long(rig.objId.c_str(), "STAT_VAE_VCA_WEB_PORT", &port) == 0, c.published);
		if (c.published) {
			EXPECT_EQ(port, 8080);
		}
	}
}

// Ending the analyzer: SHUTDOWN (never followed by an INIT), the engine ended, state 0.
TEST(End, DestroyTable) {
	{
		SCOPED_TRACE("destroyed before the first frame");
		Rig rig;
		ASSERT_TRUE(rig.start());
		const pid_t pid = rig.analyzer->child_pid_;
		rig.finish();
		EXPECT_EQ(rig.engine().messages(), (std::vector<std::string>{"shutdown seq=1", "exit 0"}));
		EXPECT_FALSE(processExists(pid));
	}
	{
		SCOPED_TRACE("the engine never connected: nothing is sent");
		DebugLines debug;
		LogCapture log;
		Rig rig;
		quex_mkdir(rig.engine().socketPath().c_str(), 0755);
		rig.make();
	rig.run();
		ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
		const pid_t pid = rig.analyzer->child_pid_;
		ostravine::Analyzer64* analyzer = rig.analyzer.get();
		analyzer->stop();
		analyzer->join();
		expectNothingSentAfterFailure(log);
		EXPECT_TRUE(log.has("No connection to analyzer 'sample': the SHUTDOWN command is not sent")) << log.text();
		EXPECT_EQ(rig.state(), 0);
		EXPECT_FALSE(processExists(pid));
	}
}

// A stop ends a read that waits for a silent engine; that is no engine failure.
TEST(End, StopEndsBlockedRead) {
	LogCapture log;
	Rig rig;
	const Engine engine = rig.engine();
	engine.scenario("hang frame.1\n");
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
	CPMediaFrame frame = pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 16, 0);
	rig.analyzer->pushFrame(frame);
	ASSERT_TRUE(engine.waitMessage("frame seq=1"));
	const pid_t pid = engine.pid();
	auto done = std::async(std::launch::async, [&] { rig.finish(); });
	ASSERT_EQ(done.wait_for(kWaitLimit), std::future_status::ready) << "the read did not end";
	EXPECT_EQ(rig.parent.removals.load(), 1);  // the destroy's, no failure's
	EXPECT_FALSE(log.has("ANA-0009"));
	EXPECT_FALSE(processExists(pid));
}

// A stop ends a write the engine no longer takes (a FRAME larger than the send buffer): the
// rest of it has the stop bound, so the teardown does not wait out the I/O bound.
TEST(End, StopEndsBlockedWrite) {
	LogCapture log;
	Rig rig;
	const Engine engine = rig.engine();
	engine.scenario("hang-after frame.1\n");
	ASSERT_TRUE(rig.start());
	for (long second : {10, 11})  // the hello exchange, then FRAME 1, answered
		ASSERT_FALSE(rig.exchange(pictureFrame(1920, 1080, AV_PIX_FMT_YUV420P, second, 0)).isNull());
	// Read before the analyzer's thread takes the next frame, which orders it before the
	// connection's end.
	const int sock = rig.analyzer->sock_;
	CPMediaFrame frame = pictureFrame(1920, 1080, AV_PIX_FMT_YUV420P, 12, 0);
	rig.analyzer->pushFrame(frame);
	// The analyzer is in the write once bytes of FRAME 2 wait unread on the connection.
	ASSERT_TRUE(waitFor([&] {
		int unsent = 0;
		return ioctl(sock, SIOCOUTQ, &unsent) == 0 && unsent > 0;
	}));
	const pid_t pid = engine.pid();
	auto done = std::async(std::launch::async, [&] { rig.finish(); });
	// The stop bound (1 s), the kill steps (0.1 s and 0.2 s) and a wide margin.
	const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
	if (!ended)
		kill(pid, SIGKILL);  // the write then fails, and the case can end
	done.wait();
	EXPECT_TRUE(ended) << "the write did not end";
	EXPECT_EQ(log.levelOf("ANA-0011 Wrong number of bytes written to analyzer 'sample': "), "ERROR") << log.text();
	EXPECT_FALSE(processExists(pid));
}

// A stop while an engine works on a frame: its owed answer is still read (the engine's write
// does not fail, so an engine with SIGPIPE at its default lives on), then SHUTDOWN is sent and
// answered, and the engine exits on its own.
TEST(End, StopReadsTheOwedAnswerThenShutsDown) {
	LogCapture log;
	Rig rig;
	const Engine engine = rig.engine();
	engine.scenario("delay frame 250\ndelay shutdown 250\n");
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
	CPMediaFrame frame = pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 16, 0);
	rig.analyzer->pushFrame(frame);
	ASSERT_TRUE(engine.waitMessage("frame seq=1"));
	rig.finish();
	EXPECT_EQ(engine.messages(), (std::vector<std::string>{"init ProtocolVersion=2.0 Format=YUV420P W=64 H=48 "
	                                                       "FrameSize=4608",
	                                                       "frame seq=1 ts=16.000000 bytes=4608 "
	                                                       "runs=10x3072,80x768,f0x768",
	                                                       "shutdown seq=2", "exit 0"}));
	CPMediaFrame owed = rig.results.next();
	ASSERT_FALSE(owed.isNull());
	EXPECT_EQ(owed->pts.tv_sec, 16);
	EXPECT_EQ(objectCount(owed), 1u);
	EXPECT_FALSE(log.has("ANA-0009"));
	EXPECT_FALSE(log.has("did not answer"));
}

// A restart first drops the queued frames and waits for the frame in work, whose result still
// goes on; the restart changes nothing that frame reads.
TEST(End, ResetConfigWaitsForTheFrameInWork) {
	Rig rig;
	const Engine engine = rig.engine();
	engine.scenario("delay frame 300\n");
	ASSERT_TRUE(rig.start());
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P)).isNull());
	for (long second : {20, 21, 22}) {
		CPMediaFrame frame = pictureFrame(64, 48, AV_PIX_FMT_YUV420P, second, 0);
		rig.analyzer->pushFrame(frame);
	}
	ASSERT_TRUE(engine.waitMessage("frame seq=1"));
	EXPECT_TRUE(rig.analyzer->resetConfig());
	EXPECT_EQ(rig.results.queueSize(), 1u) << "the frame in work was not waited for";
	EXPECT_EQ(rig.analyzer->queueSize(), 0u);
	CPMediaFrame done = rig.results.next();
	ASSERT_FALSE(done.isNull());
	EXPECT_EQ(done->pts.tv_sec, 20);
	rig.finish();
	EXPECT_FALSE(engine.hasMessage("frame seq=2"));
}

// A child that throws while the result is handed on: an engine failure, and the loop goes on.
TEST(End, ExceptionInLoopIsEngineFailure) {
	struct Thrower : ostravine::Module {
		Thrower() : Module("thrower") {}
		bool isReady(CPMediaFrame&) override {
			if (thrown.exchange(true))
				return false;
			throw std::runtime_error("boom");
		}
		std::atomic<bool> thrown{false};
	};
	LogCapture log;
	Thrower thrower;
	Rig rig;
	rig.make();
	rig.analyzer->start();
	rig.analyzer->addChild(&thrower);
	rig.analyzer->addChild(&rig.results);
	ASSERT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); }));
	CPMediaFrame first = pictureFrame(64, 48, AV_PIX_FMT_YUV420P);
	rig.analyzer->pushFrame(first);
	ASSERT_TRUE(waitFor([&] { return rig.state() == 5; }));
	EXPECT_TRUE(log.has("exception caught in analyzer 'sample' loop: boom"));
	EXPECT_EQ(rig.analyzer->child_pid_, 0);
	// The thread still runs its loop.
	ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 17, 0)).isNull());
	rig.finish();
	expectNothingSentAfterFailure(log);
	rig.analyzer.reset();
}

}  // namespace
