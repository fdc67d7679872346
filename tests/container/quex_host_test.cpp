// torvane in the host program: quex-host loads it, feeds a channel through its
// "Analytics" frame processor and unloads it; and a load that torvane
// declines leaves the host without the processor.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quex/json.h"

namespace {

// Result of one host run. status stays -1 unless the shell exits normally. lines holds one owned
// reference per line read, null where parsing failed, and the destructor releases them, so pass
// this by reference: a copy would release the same values twice.
struct HostRun {
	int status = -1;
	std::vector<quex_json*> lines;
	std::string log;
	~HostRun() {
		for (quex_json* line : lines)
			quex_json_unref(line);
	}
};

// mkdtemp replaces the X's inside dir's own buffer, so dir already holds the real name when it is
// returned. An empty TMPDIR counts as unset, and an empty result means that no directory was made.
std::string makeDir() {
	const char* tmp = getenv("TMPDIR");
	std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-host-XXXXXX";
	return mkdtemp(dir.data()) ? dir : std::string();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the host
// starts. Empty text still creates the file, which is all the marker needs.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs quex-host with torvane only; `varDir` as given (it may be relative).
void runChannel(const std::string& varDir, const std::string& work, const std::vector<std::string>& words,
                HostRun& run) {
	const std::string out = work + "/out.jsonl";
	std::string command = "cd '" + work + "' && QUEX_MODULES=torvane.so TORVANE_OPT_DIR='" + work +
	                      "/opt' TORVANE_TMP_DIR='" + work + "' TORVANE_SCHEMA_DIR='" + work +
	                      "/schemas' TORVANE_DISCOVERY_POLL_MS=5 TORVANE_REPLICATOR_TICK_MS=10 " QUEX_BUILD_DIR
	                      "/quex-host --var-dir '" + varDir + "' --log '" + work + "/log' --out '" + out +
	                      "' channel";
	// The single quotes carry the braces and double quotes of a JSON word through the shell
	// unchanged; a word must not contain a single quote itself.
	for (const std::string& word : words)
		command += " '" + word + "'";
	command += " 2>/dev/null";
	const int status = system(command.c_str());
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	if (FILE* file = fopen(out.c_str(), "r")) {
		// A line must fit in 8191 bytes with its newline; a longer one would arrive in pieces,
		// each parsed on its own.
		char buffer[8192];
		while (fgets(buffer, sizeof buffer, file))
			run.lines.push_back(quex_json_load_string(buffer, nullptr));
		fclose(file);
	}
	// Read whatever the status was, because a declined load is judged by its log. A missing file
	// gives an empty string.
	std::ifstream log(work + "/log");
	std::stringstream text;
	text << log.rdbuf();
	run.log = text.str();
}

TEST(QuexHost, ChannelThroughTorvaneWithALibraryEngine) {
	const std::string dir = makeDir();
	ASSERT_FALSE(dir.empty());
	const std::string var = dir + "/var";
	system(("mkdir -p '" + var + "/vae' '" + var + "/log' '" + dir + "/opt'").c_str());
	writeFile(var + "/vae/.discovered", "");
	// The same engine name is switched on through VAE_ENGINES below.
	writeFile(var + "/log/vae.stat", "[general]\nSTAT_VAE_LIST = [{\"name\":\"smpl-results\"}]\n");

	HostRun run;
	runChannel(var, dir,
	           {"--id", "0c0ffee", "--frames", "12", "--fps", "100", "--size", "64x48", "--var",
	            "VAE_ENGINES={\"smpl-results\":{\"active\":true}}"},
	           run);
	// A failed ASSERT returns before the final rm, so the directory and its log remain for
	// inspection.
	ASSERT_EQ(run.status, 0) << run.log;
	// Every frame comes back once, in order, whether it went through the container or not.
	std::vector<long long> numbers;
	for (quex_json* line : run.lines) {
		ASSERT_NE(line, nullptr);
		if (std::string(quex_json_string_get(quex_json_object_get(line, "kind"))) != "frame")
			continue;
		EXPECT_STREQ(quex_json_string_get(quex_json_object_get(line, "stream")), "FULL");
		numbers.push_back(quex_json_integer_get(quex_json_object_get(line, "number")));
	}
	ASSERT_EQ(numbers.size(), 12u) << run.log;
	// Position and number must agree: 0, 1, 3 would fail at index 2, so a lost, repeated or
	// swapped frame shows up.
	for (size_t i = 0; i < numbers.size(); ++i)
		EXPECT_EQ(numbers[i], static_cast<long long>(i));
	EXPECT_NE(run.log.find("VAE discovered"), std::string::npos) << run.log;
	EXPECT_EQ(run.log.find("discovery marker"), std::string::npos) << run.log;
	system(("rm -rf '" + dir + "'").c_str());
}

// Without the discovery marker torvane hands every frame back untouched; quex-host says so at
// once, at the default log level, before the first frame.
TEST(QuexHost, ChannelWarnsOfAMissingDiscoveryMarker) {
	const std::string dir = makeDir();
	ASSERT_FALSE(dir.empty());
	struct Case {
		const char* what;
		std::string var;
	} cases[] = {
	    {"directory without the marker", dir + "/var"},
	    {"directory that does not exist", dir + "/absent"},
	};
	system(("mkdir -p '" + dir + "/var/vae' '" + dir + "/opt'").c_str());
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		HostRun run;
		runChannel(c.var, dir, {"--frames", "2", "--fps", "100", "--size", "64x48"}, run);
		ASSERT_EQ(run.status, 0) << run.log;
		size_t frames = 0;
		for (quex_json* line : run.lines) {
			ASSERT_NE(line, nullptr);
			if (std::string(quex_json_string_get(quex_json_object_get(line, "kind"))) != "frame")
				continue;
			++frames;
			EXPECT_TRUE(quex_json_is_null(quex_json_object_get(line, "metadata")));
		}
		// Both cases write to the same out.jsonl, so 2 holds in the second only if the host starts
		// that file afresh.
		EXPECT_EQ(frames, 2u);
		const std::string warning = "discovery marker " + c.var + "/vae/.discovered does not exist: "
		                            "the analytics engines start only once it exists";
		const size_t at = run.log.find(warning);
		ASSERT_NE(at, std::string::npos) << run.log;
		const size_t start = run.log.rfind('\n', at) + 1;  // npos + 1: the first line
		// If the warning ends the log without a newline, find gives npos and substr stops at the
		// end of the text.
		const std::string line = run.log.substr(start, run.log.find('\n', at) - start);
		EXPECT_NE(line.find("] WARNING["), std::string::npos) << line;
	}
	system(("rm -rf '" + dir + "'").c_str());
}

TEST(QuexHost, DeclinedLoadLeavesNoProcessor) {
	const std::string dir = makeDir();
	ASSERT_FALSE(dir.empty());
	HostRun run;
	// A relative variable-data directory: the Watchlists Replicator refuses it.
	runChannel("relative-var", dir, {"--frames", "1"}, run);
	// A failed cd would also give a nonzero status, so the log texts below tie this one to the
	// refused directory.
	EXPECT_EQ(run.status, 1);
	EXPECT_NE(run.log.find("Watchlists Replicator needs an absolute variable-data directory"), std::string::npos)
	    << run.log;
	EXPECT_NE(run.log.find("did not load"), std::string::npos) << run.log;
	system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
