// The diagnostic file of an analyzer: its line format, which lines go to it, and how the file
// is opened in a directory that others can write.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TmpFileLogger.h"
#include "analyzer_test_util.h"
#include "quex/frame.h"

namespace {

using namespace anatest;
using ostravine::TmpFileLogger;

ProcessSettings settings;

std::vector<std::string> lines(const std::string& text) {
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

TEST(AnalyzerDiagnostics, NoticesWarningsAndErrorsAreMirroredWithTheirLevelWords) {
	Build build;
	build.engine = "diag";
	build.saveConfig();
	installDiscovery(build.engine, "{\"runtime\":{\"attachMethod\":\"shared-library\"}}");
	Section section;
	auto analyzer = build.make(section);
	ASSERT_NE(analyzer->tmpLog_, nullptr);
	EXPECT_EQ(fileMode(build.diagFile()), 0600u);

	auto frame = makeFrame(10, 0);
	analyzer->pushFrame(frame);
	quex_json* warning = quex_json_load_string("{\"code\":\"warn\",\"msg\":\"low light\"}", nullptr);
	analyzer->processStatus(warning);
	quex_json_unref(warning);
	quex_json* error = quex_json_load_string("{\"code\":\"error\",\"msg\":\"no lens\"}", nullptr);
	analyzer->processStatus(error);
	quex_json_unref(error);
	analyzer->setState(0, "");  // debug lines only: nothing in the file
	analyzer.reset();

	const std::regex line(R"(\[[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d\.\d{3}\] (INFO|WARN|ERROR) Analyzer\.cpp:\d+: (.*))");
	struct Expected {
		const char* word;
		const char* message;
	} expected[] = {
	    {"INFO", "Analyzer ctr"},
	    {"INFO", "Original resolution: 1280x720"},
	    {"WARN", "Analyzer return status code 'warn': low light"},
	    {"ERROR", "Analyzer return status code 'error': no lens"},
	    {"INFO", "Analyzer destr"},
	};
	const auto written = lines(readFile(build.diagFile()));
	ASSERT_EQ(written.size(), std::size(expected)) << readFile(build.diagFile());
	for (size_t i = 0; i < written.size(); ++i) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(written[i], m, line)) << written[i];
		EXPECT_EQ(m[1], expected[i].word) << written[i];
		EXPECT_EQ(m[2], expected[i].message) << written[i];
	}
}

// A host frame of the source size carrying a picture of the analyzer's size, as the container
// hands frames to an analyzer.
ostravine::CPMediaFrame scaledFrame(long seconds, uint16_t width, uint16_t height, int pictureWidth,
                                    int pictureHeight) {
	quex_frame* host = quex_frame_alloc("0", QUEX_STREAM_FULL);
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, quex_frame_picture_alloc(pictureWidth, pictureHeight, 0),
	                    0, QUEX_FRAME_OBJECT);
	quex_frame_set_pts(host, timeval{seconds, 0});
	auto* frame = new ostravine::MediaFrame(host, 0);
	frame->width = width;
	frame->height = height;
	return ostravine::CPMediaFrame(frame);
}

TEST(AnalyzerDiagnostics, ResolutionLinesWhenTheSizeIsFirstKnownAndWhenItChanges) {
	Build build;
	build.engine = "res";
	build.saveConfig();
	installDiscovery(build.engine, "{\"runtime\":{\"attachMethod\":\"shared-library\"}}");
	Section section;
	auto analyzer = build.make(section);
	const struct {
		uint16_t width, height;
		int pictureWidth, pictureHeight;
	} frames[] = {{1280, 720, 640, 360}, {1280, 720, 640, 360}, {1280, 720, 640, 360},
	              {1920, 1080, 640, 360}, {1920, 1080, 640, 360}, {1280, 720, 640, 360}};
	long seconds = 10;
	for (const auto& f : frames) {
		auto frame = scaledFrame(seconds++, f.width, f.height, f.pictureWidth, f.pictureHeight);
		analyzer->pushFrame(frame);
	}
	std::vector<std::string> sizes;
	const std::regex line(R"(\[.*\] INFO Analyzer\.cpp:\d+: ((Original|Analyzer) resolution: .*))");
	for (const std::string& written : lines(readFile(build.diagFile()))) {
		std::smatch m;
		if (std::regex_match(written, m, line))
			sizes.push_back(m[1]);
	}
	const std::vector<std::string> expected = {
	    "Original resolution: 1280x720",  "Analyzer resolution: 640x360", "Original resolution: 1920x1080",
	    "Analyzer resolution: 640x360",   "Original resolution: 1280x720", "Analyzer resolution: 640x360",
	};
	EXPECT_EQ(sizes, expected) << readFile(build.diagFile());
}

TEST(TmpFileLogger, OpensOnlyRegularFilesWithoutFollowingLinks) {
	const std::string dir = tmpDir() + "/logger-" + newObjectId();
	ASSERT_EQ(quex_mkdir(dir.c_str(), 0755), 0);

	// A new file is created private; an existing one is emptied; later lines are appended.
	const std::string fresh = dir + "/fresh.log";
	{
		TmpFileLogger logger(fresh);
		EXPECT_TRUE(logger.opened);
		logger.write("one %d\n", 1);
		logger.write(std::string("two"));
	}
	EXPECT_EQ(readFile(fresh), "one 1\ntwo\n");
	EXPECT_EQ(fileMode(fresh), 0600u);
	{
		TmpFileLogger again(fresh);
		EXPECT_EQ(readFile(fresh), "");
	}

	// A symbolic link planted under the name is not followed, its target stays as it was.
	const std::string target = dir + "/target";
	writeFile(target, "keep");
	const std::string link = dir + "/link.log";
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	{
		TmpFileLogger logger(link);
		EXPECT_FALSE(logger.opened);
		logger.write("overwrite\n");
	}
	EXPECT_EQ(readFile(target), "keep");

	// Neither is a FIFO (opening it must not block either).
	const std::string fifo = dir + "/fifo.log";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	{
		TmpFileLogger logger(fifo);
		EXPECT_FALSE(logger.opened);
		logger.write("into the pipe\n");
	}

	// A file that cannot be created yet: every write tries again, emptying the file.
	const std::string later = dir + "/missing/later.log";
	TmpFileLogger logger(later);
	EXPECT_FALSE(logger.opened);
	logger.write("lost\n");
	ASSERT_EQ(quex_mkdir((dir + "/missing").c_str(), 0755), 0);
	writeFile(later, "stale\n");
	logger.write("first\n");
	EXPECT_TRUE(logger.opened);
	logger.write("second\n");
	EXPECT_EQ(readFile(later), "first\nsecond\n");
}

}  // namespace
