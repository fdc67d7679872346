// A camera channel through quex-host with torvane loaded and an out-of-process engine: the
// container builds an Analyzer64 for an engine without a library, its launcher starts the
// sample engine process, the engine's results come back on later frames, a failing engine is
// retried with a fresh hello, and the channel's end shuts the engine down.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string readFile(const std::string& path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines(const std::string& text) {
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

bool waitFor(const std::function<bool()>& condition) {
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

std::string shellQuoted(const std::string& text) {
	std::string q = "'";
	for (char c : text)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The directories of one run: variable data, engine programs, sockets and records.
class Channel : public ::testing::Test {
protected:
	void SetUp() override {
		const char* tmp = std::getenv("TMPDIR");
		std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-channel-XXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir_ = pattern;
		for (const char* sub : {"/var", "/var/vae", "/var/log", "/var/conf", "/opt", "/tmp"})
			mkdir((dir_ + sub).c_str(), 0755);
	}
	void TearDown() override { std::system(("rm -rf " + shellQuoted(dir_)).c_str()); }

	// An engine named `name` with the sample launcher and an up-to-date saved configuration
	// for channel `objId`, listed as the only installed engine; the host's discovery is done.
	void installEngine(const std::string& objId, const std::string& name) {
		const std::string bin = dir_ + "/opt/" + name + "/bin";
		mkdir((dir_ + "/opt/" + name).c_str(), 0755);
		mkdir(bin.c_str(), 0755);
		ASSERT_EQ(symlink(SAMPLE_ENGINE_LAUNCHER, (bin + "/start-vae-engine").c_str()), 0);
		writeFile(dir_ + "/var/log/vae.stat", "[general]\nSTAT_VAE_LIST = [{\"name\":\"" + name + "\"}]\n");
		writeFile(dir_ + "/var/vae/.discovered", "");
		mkdir((dir_ + "/var/conf/" + objId).c_str(), 0755);
		writeFile(dir_ + "/var/conf/" + objId + "/conf." + name,
		          "{\"plugin\":\"VAE\",\"kind\":\"config\",\"version\":0,\"conf-version\":\"\",\"conf-name\":\"\","
		          "\"engine-specific\":{}}");
	}

	// Runs quex-host with torvane only; its exit status. Retries come at once.
	int host(const std::vector<std::string>& args, const std::string& settings = "") {
		const int status = std::system(hostCommand(args, settings).c_str());
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// The shell command that runs quex-host (`settings`: more VAR=VALUE words before it).
	std::string hostCommand(const std::vector<std::string>& args, const std::string& settings) {
		std::string command = settings + " QUEX_MODULES=torvane.so TORVANE_RETRY_WINDOW_S=1 TORVANE_OPT_DIR=" +
		                      shellQuoted(dir_ + "/opt") +
		                      " TORVANE_TMP_DIR=" + shellQuoted(dir_ + "/tmp") +
		                      " TORVANE_DISCOVERY_POLL_MS=5 TORVANE_ENGINE_EXEC_DELAY_MS=0 " +
		                      shellQuoted(std::string(QUEX_BUILD_DIR) + "/quex-host") + " --var-dir " +
		                      shellQuoted(dir_ + "/var") + " --out " + shellQuoted(dir_ + "/out") + " --log " +
		                      shellQuoted(dir_ + "/log");
		for (const auto& arg : args)
			command += " " + shellQuoted(arg);
		return command + " </dev/null";
	}

	// Starts quex-host as host() runs it, without waiting for it; its process id.
	pid_t startHost(const std::vector<std::string>& args, const std::string& settings = "") {
		const std::string command = "exec env " + hostCommand(args, settings);
		const pid_t host = fork();
		if (host == 0) {
			execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
			_exit(127);
		}
		return host;
	}

	std::string record(const std::string& objId, const std::string& name, const char* file) {
		return readFile(dir_ + "/tmp/" + objId + "." + name + ".record/" + file);
	}

	void scenario(const std::string& objId, const std::string& name, const std::string& text) {
		writeFile(dir_ + "/tmp/" + objId + "." + name + ".scenario", text);
	}

	// The frames quex-host printed, in order: each one's metadata text ("" for none).
	std::vector<std::string> frameMetadata() {
		std::vector<std::string> out;
		for (const auto& line : lines(readFile(dir_ + "/out"))) {
			if (line.find("\"kind\": \"frame\"") == std::string::npos &&
			    line.find("\"kind\":\"frame\"") == std::string::npos)
				continue;
			const size_t at = line.find("\"metadata\":");
			out.push_back(at == std::string::npos || line.compare(line.find_first_not_of(' ', at + 11), 4, "null") == 0
			                  ? ""
			                  : line.substr(at));
		}
		return out;
	}

	std::string dir_;
};

// With --log the engine process's own lines (its command line and arguments, an exec error)
// land in the log file with the module's lines, in the form "UTC time LEVEL - text".
TEST_F(Channel, EngineLinesGoToTheLog) {
	struct Case {
		const char* what;
		const char* objId;
		bool runnable;  // the launcher can be executed
		std::vector<std::string> expected;  // line patterns after the time
	};
	const std::vector<Case> cases = {
	    {"the engine starts", "00000000000001b1", true,
	     {"DEBUG - Parsing analyzer '1' command line: 'LAUNCHER 00000000000001b1 proclog 1'", "DEBUG - 1 arg: LAUNCHER",
	      "DEBUG - 2 arg: 00000000000001b1", "DEBUG - 3 arg: proclog", "DEBUG - 4 arg: 1"}},
	    {"the launcher cannot be run", "00000000000001b2", false,
	     {"DEBUG - Parsing analyzer '1' command line: 'LAUNCHER 00000000000001b2 proclog 1'",
	      "ERROR - ANA-0022 execv\\(\\) error: Permission denied : LAUNCHER"}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		installEngine(c.objId, "proclog");
		const std::string launcher = dir_ + "/opt/proclog/bin/start-vae-engine";
		if (!c.runnable) {
			unlink(launcher.c_str());
			writeFile(launcher, "#!/bin/sh\n");
			chmod(launcher.c_str(), 0644);
		}
		unlink((dir_ + "/log").c_str());
		const int status = host({"channel", "--id", c.objId, "--frames", "10", "--fps", "50", "--var",
		                         "VAE_ENGINES={\"proclog\":{\"active\":true,\"maxFps\":50}}"},
		                        c.runnable ? "" : "TORVANE_ENGINE_ACCEPT_TIMEOUT_MS=1000");
		ASSERT_EQ(status, 0) << readFile(dir_ + "/log");
		const auto logged = lines(readFile(dir_ + "/log"));
		for (std::string pattern : c.expected) {
			for (size_t at = pattern.find("LAUNCHER"); at != std::string::npos; at = pattern.find("LAUNCHER"))
				pattern.replace(at, 8, launcher);
			const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + pattern);
			bool found = false;
			for (const auto& l : logged)
				found = found || std::regex_match(l, line);
			EXPECT_TRUE(found) << pattern << "\n" << readFile(dir_ + "/log");
		}
		unlink(launcher.c_str());
		rmdir((dir_ + "/opt/proclog/bin").c_str());
		rmdir((dir_ + "/opt/proclog").c_str());
	}
}

// The engine process gets SIGTERM when the host process dies, even by SIGKILL.
TEST_F(Channel, EngineGetsSigtermWhenTheHostIsKilled) {
	const std::string objId = "00000000000001b3";
	installEngine(objId, "procorphan");
	// An engine that no longer reads could not learn of the host's end from its connection.
	scenario(objId, "procorphan", "hang frame.1\n");
	const pid_t host = startHost({"channel", "--id", objId, "--frames", "1000000", "--fps", "25", "--var",
	                              "VAE_ENGINES={\"procorphan\":{\"active\":true,\"maxFps\":25}}"});
	ASSERT_GE(host, 0);
	const bool talking = waitFor([&] { return record(objId, "procorphan", "messages").find("frame seq=1 ") !=
	                                          std::string::npos; });
	kill(host, SIGKILL);
	int status = 0;
	ASSERT_EQ(waitpid(host, &status, 0), host);
	ASSERT_TRUE(talking) << readFile(dir_ + "/log");
	EXPECT_TRUE(waitFor([&] { return record(objId, "procorphan", "messages").find("signal TERM") !=
	                                 std::string::npos; }))
	    << record(objId, "procorphan", "messages");
}

TEST_F(Channel, EngineResultsComeBackOnLaterFrames) {
	const std::string objId = "00000000000001a2";
	installEngine(objId, "procsample");
	const int status = host({"channel", "--id", objId, "--frames", "40", "--fps", "50", "--var",
	                         "VAE_ENGINES={\"procsample\":{\"active\":true,\"maxFps\":50}}"});
	ASSERT_EQ(status, 0) << readFile(dir_ + "/log");
	const auto metadata = frameMetadata();
	ASSERT_EQ(metadata.size(), 40u);
	// The engine's answers name the SeqID of the FRAME they answer; they ride on later frames.
	size_t carrying = 0;
	for (const auto& text : metadata)
		carrying += text.find("seq") != std::string::npos;
	EXPECT_GT(carrying, 0u) << readFile(dir_ + "/out");
	EXPECT_TRUE(metadata.front().empty());
	// The container's engine id is the engine's place in the list, counting from 1.
	EXPECT_EQ(record(objId, "procsample", "launcher-args"),
	          dir_ + "/opt/procsample/bin/start-vae-engine\n" + objId + "\nprocsample\n1\n");
	const auto messages = lines(record(objId, "procsample", "messages"));
	ASSERT_FALSE(messages.empty()) << readFile(dir_ + "/log");
	ASSERT_GE(messages.size(), 3u);
	EXPECT_EQ(messages.front().rfind("init ProtocolVersion=2.0 Format=YUV420P W=640 H=352 ", 0), 0u) << messages[0];
	EXPECT_EQ(messages[1].rfind("frame seq=1 ", 0), 0u) << messages[1];
	EXPECT_EQ(messages.back(), "exit 0");
	EXPECT_EQ(messages[messages.size() - 2].rfind("shutdown seq=", 0), 0u) << messages[messages.size() - 2];
}

// A launcher that starts its engine in the background and exits 0 (`engine "$@" & exit 0`): the
// analyzer goes on waiting for the connection, the engine's results come back on the frames, and
// the channel's end shuts the engine down although it is no child of torvane's.
TEST_F(Channel, EngineStartedInTheBackgroundByItsLauncherRuns) {
	const std::string objId = "00000000000001a5";
	const std::string name = "procbackground";
	installEngine(objId, name);
	const std::string launcher = dir_ + "/opt/" + name + "/bin/start-vae-engine";
	unlink(launcher.c_str());
	writeFile(launcher, "#!/bin/sh\n" + shellQuoted(SAMPLE_ENGINE_LAUNCHER) + " \"$@\" &\nexit 0\n");
	chmod(launcher.c_str(), 0755);
	// The engine connects once the launcher's end has been seen, and is never left waiting.
	const std::string gate = dir_ + "/tmp/" + objId + "." + name + ".gate";
	scenario(objId, name, "connect-when " + gate + "\n");
	struct OpenGate {
		const std::string& path;
		~OpenGate() { writeFile(path, ""); }
	} openGate{gate};
	const pid_t host = startHost({"channel", "--id", objId, "--frames", "60", "--fps", "25", "--var",
	                              "VAE_ENGINES={\"" + name + "\":{\"active\":true,\"maxFps\":25}}"});
	ASSERT_GE(host, 0);
	const bool waiting = waitFor([&] {
		return readFile(dir_ + "/log").find("Launcher of analyzer '" + name + "' ended with exit status 0") !=
		       std::string::npos;
	});
	writeFile(gate, "");
	int status = 0;
	pid_t done = 0;
	waitFor([&] { return (done = waitpid(host, &status, WNOHANG)) != 0; });
	if (done != host) {
		kill(host, SIGKILL);
		waitpid(host, &status, 0);
	}
	const std::string log = readFile(dir_ + "/log");
	ASSERT_TRUE(waiting) << log;
	ASSERT_EQ(done, host) << log;
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
	EXPECT_EQ(log.find("ANA-0023"), std::string::npos) << log;
	EXPECT_EQ(log.find("select() timeout expires"), std::string::npos) << log;

	size_t carrying = 0;
	for (const auto& text : frameMetadata())
		carrying += text.find("seq") != std::string::npos;
	EXPECT_GT(carrying, 0u) << readFile(dir_ + "/out");
	// Gone once the channel has ended: told to shut down, it ended on its own.
	const std::string pid = lines(record(objId, name, "pid")).at(0);
	EXPECT_TRUE(waitFor([&] {
		const std::string stat = readFile("/proc/" + pid + "/stat");
		const size_t at = stat.rfind(')');
		return at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'Z';
	})) << "the engine outlived the channel";
	const auto messages = lines(record(objId, name, "messages"));
	ASSERT_GE(messages.size(), 2u) << log;
	EXPECT_EQ(messages[messages.size() - 2].rfind("shutdown seq=", 0), 0u) << messages[messages.size() - 2];
	EXPECT_EQ(messages.back(), "exit 0");
}

// An engine whose status fails it is ended, taken out of service and retried: a new engine
// process says hello again and gets frames from SeqID 1.
TEST_F(Channel, FailingEngineIsRetriedWithFreshHello) {
	const std::string objId = "00000000000001a3";
	installEngine(objId, "procfail");
	scenario(objId, "procfail", "frame.2 {\"status\":{\"code\":\"err\",\"msg\":\"tired\"}}\n");
	const int status = host({"channel", "--id", objId, "--frames", "60", "--fps", "50", "--var",
	                         "VAE_ENGINES={\"procfail\":{\"active\":true,\"maxFps\":50}}"});
	ASSERT_EQ(status, 0) << readFile(dir_ + "/log");
	const std::string log = readFile(dir_ + "/log");
	EXPECT_NE(log.find("Analyzer return status code 'err': tired"), std::string::npos) << log;
	EXPECT_NE(log.find("Trying to enable 'procfail'..."), std::string::npos) << log;
	// Every engine process appends to the same record: one INIT per start.
	std::vector<std::string> starts;
	for (const auto& line : lines(record(objId, "procfail", "messages")))
		if (line.rfind("init ", 0) == 0 || line.rfind("frame seq=1 ", 0) == 0)
			starts.push_back(line.substr(0, line.find(' ')));
	ASSERT_GE(starts.size(), 4u) << record(objId, "procfail", "messages");
	EXPECT_EQ(std::vector<std::string>(starts.begin(), starts.begin() + 4),
	          (std::vector<std::string>{"init", "frame", "init", "frame"}));
}

// The channel ends while the container's retry waits for a new engine that never connects:
// the stop ends that wait at once, and the channel's end does not wait out the accept bound.
TEST_F(Channel, EndDuringTheRetrysConnectionWaitIsPrompt) {
	const std::string objId = "00000000000001a4";
	const std::string name = "procretrywait";
	installEngine(objId, name);
	// The first engine fails on its second FRAME and leaves the next one a scenario without
	// a connection.
	const std::string next = dir_ + "/tmp/" + objId + "." + name + ".scenario";
	scenario(objId, name, "frame.2 {\"status\":{\"code\":\"err\",\"msg\":\"tired\"}}\nwrite " + next +
	                          " connect never\n");
	const int frames = 100;
	const pid_t host = startHost({"channel", "--id", objId, "--frames", std::to_string(frames), "--fps", "25",
	                              "--var", "VAE_ENGINES={\"" + name + "\":{\"active\":true,\"maxFps\":25}}"},
	                             "TORVANE_ENGINE_ACCEPT_TIMEOUT_MS=600000 TORVANE_ENGINE_KILL_STEP_MS=100");
	ASSERT_GE(host, 0);
	const bool retried = waitFor([&] { return readFile(dir_ + "/log").find("Trying to enable '" + name + "'...") !=
	                                          std::string::npos; });
	// The channel's end begins once the host has handed over its last frame.
	const bool fed = waitFor([&] {
		size_t count = 0;
		for (const auto& line : lines(readFile(dir_ + "/out")))
			count += line.find("\"frame\"") != std::string::npos;
		return count == static_cast<size_t>(frames);
	});
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	int status = 0;
	pid_t done = 0;
	while (done == 0 && std::chrono::steady_clock::now() < end) {
		done = waitpid(host, &status, WNOHANG);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (done != host) {
		kill(host, SIGKILL);
		waitpid(host, &status, 0);
	}
	ASSERT_TRUE(retried) << readFile(dir_ + "/log");
	ASSERT_TRUE(fed) << readFile(dir_ + "/out");
	EXPECT_EQ(done, host) << "the channel's end waited for the retry's engine\n" << readFile(dir_ + "/log");
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
