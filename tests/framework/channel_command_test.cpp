// quex-host's channel command, driving a stand-in "Analytics" processor.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quex/json.h"

namespace {

// Result of one quex-host run. The status stays -1 unless the command exits normally. The struct
// owns a reference to each parsed line and drops it at the end, so hand it on by reference: a copy
// would release the same lines twice.
struct HostRun {
	int status = -1;
	std::vector<quex_json*> lines;
	~HostRun() {
		for (quex_json* line : lines)
			quex_json_unref(line);
	}
};

// Runs quex-host with the fixture module only, in a variable-data directory of its own.
void runChannel(const std::vector<std::string>& words, HostRun& run, bool withProcessor = true) {
	char dir[] = "/tmp/torvane-channel-XXXXXX";
	// A failed ASSERT returns from this helper only, not from the calling test; the status left at
	// -1 then fails the caller's own check.
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string out = std::string(dir) + "/out.jsonl";
	std::string command = "QUEX_MODULES=" + std::string(withProcessor ? "libengine_abi_frameprocessor.so" : "none.so") +
	                      " " QUEX_BUILD_DIR "/quex-host --var-dir " + dir +
	                      " --module-dir " QUEX_BUILD_DIR "/tests/fixtures --log " + dir + "/log --out " + out +
	                      " channel";
	// Single quotes carry each word through the shell unchanged, so a word must not contain one
	// itself.
	for (const std::string& word : words)
		command += " '" + word + "'";
	command += " 2>/dev/null";
	int status = system(command.c_str());
	// system() returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512.
	// Without a normal exit there is no code to extract, hence -1, which no test expects.
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	if (FILE* file = fopen(out.c_str(), "r")) {
		char buffer[4096];
		// One JSON object per line, each within the 4095 characters fgets can return at once. Text
		// that does not parse is kept as null, which the frame test checks for.
		while (fgets(buffer, sizeof buffer, file))
			run.lines.push_back(quex_json_load_string(buffer, nullptr));
		fclose(file);
	}
	system(("rm -rf " + std::string(dir)).c_str());
}

const char* text(quex_json* object, const char* key) { return quex_json_string_get(quex_json_object_get(object, key)); }

TEST(ChannelCommand, FeedsFramesAndPrintsWhatComesBack) {
	HostRun run;
	runChannel({"--id", "0a1b", "--frames", "4", "--fps", "200", "--size", "64x32", "--review", "--var",
	            "FIXTURE_VAR=hello"},
	           run);
	ASSERT_EQ(run.status, 0);
	// FULL frames 0, 1 and 3 come back (the processor keeps number 2), every REVIEW frame does.
	std::vector<std::string> seen;
	double lastFull = 0;
	for (quex_json* line : run.lines) {
		ASSERT_NE(line, nullptr);
		EXPECT_STREQ(text(line, "kind"), "frame");
		EXPECT_STREQ(text(line, "objid"), "0a1b");
		std::string stream = text(line, "stream");
		long long number = quex_json_integer_get(quex_json_object_get(line, "number"));
		seen.push_back(stream + std::to_string(number));
		// The metadata is JSON inside a JSON string, so it needs a second parse, and the result is
		// released separately at the end of the loop.
		quex_json* metadata = quex_json_load_string(text(line, "metadata"), nullptr);
		ASSERT_TRUE(quex_json_is_array(metadata)) << text(line, "metadata");
		quex_json* seenBy = quex_json_array_get(metadata, 0);
		EXPECT_STREQ(text(seenBy, "channel"), "0a1b");
		EXPECT_STREQ(text(seenBy, "var"), "hello");
		EXPECT_EQ(quex_json_integer_get(quex_json_object_get(seenBy, "fmt")), 0) << "YUV420P";
		EXPECT_EQ(quex_json_integer_get(quex_json_object_get(seenBy, "w")), stream == "FULL" ? 64 : 32);
		EXPECT_EQ(quex_json_integer_get(quex_json_object_get(seenBy, "h")), stream == "FULL" ? 32 : 16);
		// Frame 0 has 235, later ones four times their number: 4 for frame 1, 12 for frame 3.
		EXPECT_EQ(quex_json_integer_get(quex_json_object_get(seenBy, "y0")), number == 0 ? 235 : 4 * number)
			<< "the pattern moves from frame to frame";
		if (stream == "FULL") {
			double pts = atof(text(line, "pts"));
			if (lastFull > 0) {
				// At 200 frames per second the step is 0.005 s. FULL frame 2 never comes back, so
				// frame 3 is compared with frame 1, two steps earlier.
				EXPECT_NEAR(pts - lastFull, number == 3 ? 0.010 : 0.005, 1e-6) << "time stamps follow the rate";
			}
			lastFull = pts;
		}
		quex_json_unref(metadata);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"FULL0", "REVIEW0", "FULL1", "REVIEW1", "REVIEW2", "FULL3",
	                                          "REVIEW3"}));
}

// Rejected arguments end with 2, a missing processor with 1. No case may leave a frame in the
// output.
TEST(ChannelCommand, Failures) {
	struct Case {
		std::vector<std::string> words;
		bool withProcessor;
		int status;
	} cases[] = {
		{{"--size", "15x16"}, true, 2},
		{{"--fps", "0"}, true, 2},
		{{"--frames", "-1"}, true, 2},
		{{"--id", "xyz"}, true, 2},
		{{"--var", "=1"}, true, 2},
		{{"--bogus"}, true, 2},
		{{"--frames", "1"}, false, 1},  // nothing registered "Analytics"
	};
	for (const Case& c : cases) {
		HostRun run;
		runChannel(c.words, run, c.withProcessor);
		EXPECT_EQ(run.status, c.status) << c.words[0];
		EXPECT_TRUE(run.lines.empty());
	}
}

}  // namespace
