// quex-host's commands on a module of the tests: what each command prints as JSON lines, and
// its exit status on bad usage and failure.
#include <gtest/gtest.h>

#include "quex/json.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Owns one run of quex-host: its exit status, its output and the parsed JSON lines, which the
// destructor releases. It is handed around by reference, because a copy would release the same
// values a second time.
struct HostRun {
	int status = -1;
	std::string out;
	std::string err;
	std::vector<quex_json *> lines;
	~HostRun() {
		for (auto *l : lines)
			quex_json_unref(l);
	}
	// The pointers returned are borrowed from lines and stay valid only while this run exists.
	std::vector<quex_json *> of_kind(const char *kind) const {
		std::vector<quex_json *> r;
		for (auto *l : lines)
			if (std::string(quex_json_string_get(quex_json_object_get(l, "kind")) ?: "") == kind)
				r.push_back(l);
		return r;
	}
};

std::string slurp(const std::string &path) {
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Runs quex-host with the test module only, in a variable-data directory of its own.
void run_host(const std::vector<std::string> &args, HostRun &run) {
	// mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
	char dir_pattern[] = "/tmp/quex-e2e-XXXXXX";
	std::string dir = mkdtemp(dir_pattern);
	std::string out = dir + "/out", err = dir + "/err";
	pid_t pid = fork();
	if (pid == 0) {
		setenv("QUEX_MODULES", "testmod.so", 1);
		// The host's own options come first and the command under test follows them. argv points
		// into these strings, so full is complete before the first pointer is taken.
		std::vector<std::string> full = {QUEX_HOST_PROGRAM, "--var-dir", dir + "/var", "--module-dir",
		                                 TEST_MODULE_DIR,   "--out",     out,           "--log", err};
		full.insert(full.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (auto &a : full)
			argv.push_back(a.data());
		// execv finds the end of the arguments by this null pointer.
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		// Reached only when execv failed. _exit skips the exit handlers and buffered output
		// inherited from the test process, and 127 then fails the status check.
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	// A host ended by a signal gives -1, which no case expects.
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	run.out = slurp(out);
	run.err = slurp(err);
	std::istringstream lines(run.out);
	for (std::string line; std::getline(lines, line);) {
		quex_json_error e{};
		quex_json *v = quex_json_load_string(line.c_str(), &e);
		// ASSERT macros return from the enclosing function without a value, which is why run_host
		// is void and fills in run through a reference.
		ASSERT_NE(v, nullptr) << "not a JSON line: " << line;
		run.lines.push_back(v);
	}
	std::string rm = "rm -rf '" + dir + "'";
	ASSERT_EQ(system(rm.c_str()), 0);
}

// A missing key gives "", so callers can build a std::string or compare without a null check.
const char *text_of(quex_json *line, const char *key) {
	return quex_json_string_get(quex_json_object_get(line, key)) ?: "";
}

TEST(QuexHost, ChannelPrintsEveryHandedBackFrame) {
	HostRun run;
	run_host({"channel", "--id", "00ab", "--frames", "3", "--fps", "100", "--size", "64x48", "--review"}, run);
	ASSERT_EQ(run.status, 0) << run.err;
	auto frames = run.of_kind("frame");
	ASSERT_EQ(frames.size(), 6u);  // FULL and REVIEW for each generated picture
	// tm_process keeps one count per channel context, and both streams of a picture draw on it.
	// Three pictures therefore give six lines numbered 1 to 6 in printed order, three of each
	// stream.
	int full = 0, review = 0;
	for (size_t i = 0; i < frames.size(); ++i) {
		std::string stream = text_of(frames[i], "stream");
		full += stream == "FULL";
		review += stream == "REVIEW";
		EXPECT_EQ(std::string(text_of(frames[i], "metadata")), "[{\"n\":" + std::to_string(i + 1) + "}]");
	}
	EXPECT_EQ(full, 3);
	EXPECT_EQ(review, 3);
}

TEST(QuexHost, DeviceRunsAndPrintsItsAuditEntries) {
	HostRun run;
	// DEVIP is the attribute tm_dev_init insists on. tm_run pushes its entry before it starts
	// waiting, so a short run is enough to see it.
	run_host({"device", "--type", "Axis", "--attr", "DEVIP=127.0.0.1", "--seconds", "0.3"}, run);
	ASSERT_EQ(run.status, 0) << run.err;
	auto audits = run.of_kind("audit");
	ASSERT_FALSE(audits.empty()) << run.out;
	EXPECT_NE(run.out.find("test-event"), std::string::npos) << run.out;
}

TEST(QuexHost, ProbePrintsTheDiscoveryItem) {
	HostRun run;
	run_host({"probe", "--type", "Axis", "--attr", "host=cam1"}, run);
	ASSERT_EQ(run.status, 0) << run.err;
	auto items = run.of_kind("discovery");
	ASSERT_EQ(items.size(), 1u);
	EXPECT_STREQ(text_of(items[0], "vendor"), "Test vendor");
	// tm_probe copies the host attribute into the model, which shows that --attr reached the
	// module.
	EXPECT_STREQ(text_of(items[0], "model"), "cam1");
	EXPECT_STREQ(text_of(quex_json_object_get(items[0], "attrs"), "SENSOREVENTS"), "[]");

	// Without a host the probe fails, yet a discovery line is still printed, carrying the module's
	// error text beside exit status 1.
	HostRun failed;
	run_host({"probe", "--type", "Axis"}, failed);
	EXPECT_EQ(failed.status, 1);
	ASSERT_EQ(failed.of_kind("discovery").size(), 1u);
	EXPECT_STREQ(text_of(failed.of_kind("discovery")[0], "error"), "no host");
}

// Texts that the host's JSON cannot hold (not UTF-8) are left out of the discovery line, each
// with a warning that names it and says why; the rest of the line stays.
TEST(QuexHost, ProbeWarnsOfTextsLeftOutOfTheDiscoveryLine) {
	HostRun run;
	run_host({"probe", "--type", "Axis", "--attr", "host=cam\xff", "--attr", "attr.LABEL=ok\xc3", "--attr",
	          "attr.PLACE=Stra\xc3\x9f" "e", "--attr", "attr.N\xfe=x"},
	         run);
	ASSERT_EQ(run.status, 0) << run.err;
	auto items = run.of_kind("discovery");
	ASSERT_EQ(items.size(), 1u);
	EXPECT_STREQ(text_of(items[0], "vendor"), "Test vendor");
	EXPECT_EQ(quex_json_object_get(items[0], "model"), nullptr);
	quex_json *attrs = quex_json_object_get(items[0], "attrs");
	EXPECT_STREQ(text_of(attrs, "SENSOREVENTS"), "[]");
	EXPECT_STREQ(text_of(attrs, "PLACE"), "Stra\xc3\x9f" "e");
	EXPECT_EQ(quex_json_object_get(attrs, "LABEL"), nullptr);
	EXPECT_EQ(quex_json_object_size(attrs), 2u);
	for (const char *warning : {"WARNING", "'model' left out of the discovery line: its text is not valid UTF-8\n",
	                            "'attrs.LABEL' left out of the discovery line: its text is not valid UTF-8\n",
	                            "An attribute left out of the discovery line: its name is not valid UTF-8\n"})
		EXPECT_NE(run.err.find(warning), std::string::npos) << warning << "\n" << run.err;
	EXPECT_EQ(run.err.find("PLACE"), std::string::npos) << run.err;
}

TEST(QuexHost, CliRunsARegisteredCommand) {
	char path[] = "/tmp/quex-e2e-cli-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	// This case goes through the shell and leaves out --out, since the command's plain text is
	// read from standard output.
	std::string cmd = std::string("QUEX_MODULES=testmod.so ") + QUEX_HOST_PROGRAM + " --module-dir " + TEST_MODULE_DIR +
	                  " --log /dev/null cli test echo hello world > " + path;
	ASSERT_EQ(system(cmd.c_str()), 0);
	EXPECT_EQ(slurp(path), "hello world\n");
	unlink(path);
}

// A command's own arguments are checked before anything loads; only what needs the modules
// (an interface or a CLI command they register) is found wrong after loading them.
TEST(QuexHost, ExitStatusTellsUsageFromFailure) {
	struct Case {
		std::vector<std::string> args;
		int status;
		bool loads;  // the modules were loaded
		const char *reason;
	} cases[] = {
		{{"nosuchcommand"}, 2, false, "unknown command nosuchcommand"},
		{{"channel", "--frames", "x"}, 2, false, "--frames needs"},
		{{"channel", "--fps", "0"}, 2, false, "--fps needs"},
		{{"channel", "--size", "64x48", "--bogus"}, 2, false, "channel: unknown option --bogus"},
		{{"device"}, 2, false, "--type is required"},
		{{"device", "--type", "Axis", "--seconds", "soon"}, 2, false, "--seconds needs"},
		{{"probe", "--type", "Axis", "--attr", "novalue"}, 2, false, "--attr needs NAME=VALUE"},
		{{"cli"}, 2, false, "cli needs the words of a command"},
		{{"demo", "now"}, 2, false, "demo takes no arguments"},
		{{"cli", "no", "such", "words"}, 2, true, "no CLI command 'no'"},
		{{"device", "--type", "Unknown", "--attr", "DEVIP=1"}, 1, true, "no device interface 'Unknown'"},
		{{"probe", "--type", "Unknown", "--attr", "host=x"}, 1, true, "no device interface 'Unknown'"},
	};
	for (const auto &c : cases) {
		std::string words;
		for (const auto &a : c.args)
			words += " " + a;
		SCOPED_TRACE(words);
		HostRun run;
		run_host(c.args, run);
		EXPECT_EQ(run.status, c.status) << run.err;
		EXPECT_NE(run.err.find(std::string("quex-host: ") + c.reason), std::string::npos) << run.err;
		EXPECT_EQ(run.err.find("testmod loaded") != std::string::npos, c.loads) << run.err;
	}
}

}  // namespace
