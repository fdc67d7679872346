// Starting and ending engine processes: the launcher choice, the engine's arguments and
// environment, the socket set-up, the peer check, killChild and the restart.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "engine_test_util.h"

extern "C" void torvane_test_peer_credentials(int (*reader)(int fd, struct ucred* peer));

namespace {

using namespace enginetest;
using ostravine::Analyzer64;

// The send buffer asked for is above what a new socket gets on a usual system, so that it
// must really be raised.
ProcessSettings settings(std::vector<std::pair<const char*, const char*>>{{"TORVANE_ENGINE_UID", "65533"},
                                                                           {"TORVANE_ENGINE_SNDBUF", "425984"}});

// The launcher table: the first candidate that is a regular file, the last one unchecked.
TEST(EngineLauncher, FirstRegularCandidateIsTaken) {
	struct Case {
		const char* what;
		bool optFile, optDirectory, varEngineFile;
		std::string expected;  // relative to opt ("O") or var ("V")
	};
	const std::vector<Case> cases = {
	    {"opt launcher present", true, false, true, "O/bin/start-vae-engine"},
	    {"only the engine's launcher under var", false, false, true, "V/vae/start-NAME-engine"},
	    {"a directory in the first place does not count", false, true, true, "V/vae/start-NAME-engine"},
	    {"neither: the common launcher, unchecked", false, false, false, "V/vae/start-vae-engine"},
	};
	int n = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Rig rig;
		rig.name = "acme" + std::to_string(++n);
		const std::string bin = optDir() + "/" + rig.name + "/bin";
		quex_mkdir(bin.c_str(), 0755);
		if (c.optFile)
			writeFile(bin + "/start-vae-engine", "#!/bin/sh\n");
		if (c.optDirectory)
			quex_mkdir((bin + "/start-vae-engine").c_str(), 0755);
		quex_mkdir((varDir() + "/vae").c_str(), 0755);
		if (c.varEngineFile)
			writeFile(varDir() + "/vae/start-" + rig.name + "-engine", "#!/bin/sh\n");
		std::string expected = c.expected;
		expected.replace(0, 1, expected[0] == 'O' ? optDir() + "/" + rig.name : varDir());
		const size_t at = expected.find("NAME");
		if (at != std::string::npos)
			expected.replace(at, 4, rig.name);
		EXPECT_EQ(rig.make(false).exec_, expected);
		EXPECT_EQ(rig.analyzer->maxWidth_, 0);
	}
}

// The engine runs the launcher with the object id, the engine name and the engine id.
TEST(EngineProcess, LauncherArguments) {
	Rig rig;
	ASSERT_TRUE(rig.start());
	const Engine engine = rig.engine();
	const std::string launcher = optDir() + "/sample/bin/start-vae-engine";
	EXPECT_EQ(engine.record("launcher-args"), launcher + "\n" + rig.objId + "\nsample\n3\n");
	EXPECT_EQ(rig.analyzer->child_pid_, engine.pid());  // the script execs the engine
}

// The engine starts with no descriptor of the host beyond 0, 1 and 2, no blocked signal
// (analyzer threads block SIGINT and SIGTERM) and SIGPIPE at its default (the host ignores it).
TEST(EngineProcess, StartsWithCleanDescriptorsAndSignals) {
	int leaky = open("/dev/null", O_RDONLY);
	ASSERT_GE(leaky, 3);
	Rig rig;
	rig.name = "bare";
	installLauncher(rig.name, SAMPLE_ENGINE_BIN);
	const bool connected = rig.start();
	close(leaky);
	ASSERT_TRUE(connected);
	const Engine engine = rig.engine();
	EXPECT_EQ(engine.record("args"), optDir() + "/bare/bin/start-vae-engine\n" + rig.objId + "\nbare\n3\n");
	EXPECT_EQ(engine.record("fds"), "0,1,2\n");
	const std::string masks = engine.record("sigmask");
	EXPECT_NE(masks.find("blocked=0000000000000000"), std::string::npos) << masks;
	const unsigned long long ignored = std::strtoull(masks.substr(masks.find("ignored=") + 8).c_str(), nullptr, 16);
	EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << masks;
}

// The launcher path is one argument: a blank in it is no separator.
TEST(EngineProcess, LauncherPathWithBlankRunsWhole) {
	const std::string saved = quex_config_QUEX_VAR_DIR;
	const std::string blankDir = varDir() + "/with blank";
	quex_mkdir((blankDir + "/vae").c_str(), 0755);
	Rig rig;
	rig.name = "blanky";
	const std::string launcher = blankDir + "/vae/start-blanky-engine";
	ASSERT_EQ(symlink(SAMPLE_ENGINE_LAUNCHER, launcher.c_str()), 0);
	quex_config_set_dirs(blankDir.c_str(), nullptr);
	rig.make(false);
	quex_config_set_dirs(saved.c_str(), nullptr);
	ASSERT_EQ(rig.analyzer->exec_, launcher);
	rig.run();
	ASSERT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); }));
	EXPECT_EQ(lines(rig.engine().record("launcher-args")).at(0), launcher);
}

// A launcher path that does not fit an argument is refused, not cut: no process, FREEZED.
TEST(EngineProcess, OverlongLauncherPathIsRefused) {
	const std::string saved = quex_config_QUEX_VAR_DIR;
	const std::string longDir = varDir() + "/" + std::string(240, 'd');
	LogCapture log;
	Rig rig;
	rig.name = "longpath";
	quex_config_set_dirs(longDir.c_str(), nullptr);
	rig.make(false);
	quex_config_set_dirs(saved.c_str(), nullptr);
	ASSERT_GT(rig.analyzer->exec_.size(), 255u);
	rig.run();
	ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
	EXPECT_EQ(rig.analyzer->child_pid_, 0);
	EXPECT_FALSE(rig.analyzer->ready_.load());
	EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
	EXPECT_TRUE(log.has("ANA-0022 Launcher path of analyzer 'longpath' is longer than 255 characters"));
}

// An old socket file of the same name is removed before binding; the socket stays after.
TEST(EngineSocket, StaleSocketFileIsReplaced) {
	Rig rig;
	const Engine engine = rig.engine();
	writeFile(engine.socketPath(), "stale");
	ASSERT_TRUE(rig.start());
	struct stat st;
	ASSERT_EQ(lstat(engine.socketPath().c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0777u);
	rig.finish();
	EXPECT_TRUE(exists(engine.socketPath()));
}

// A directory at the socket path cannot be bound: CRT-0031, FREEZED, the engine kept until
// the analyzer ends (then it is ended and reaped).
TEST(EngineSocket, DirectoryAtSocketPathFreezes) {
	LogCapture log;
	Rig rig;
	const Engine engine = rig.engine();
	quex_mkdir(engine.socketPath().c_str(), 0755);
	rig.make();
	rig.run();
	ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
	EXPECT_TRUE(log.has("CRT-0031 bind() fails: "));
	EXPECT_EQ(rig.reason(), ostravine::k_abnormal_closure);
	EXPECT_FALSE(rig.analyzer->ready_.load());
	const pid_t pid = rig.analyzer->child_pid_;
	EXPECT_NE(pid, 0);
	// A frozen analyzer is not restarted: no new process.
	rig.analyzer->resetConfig();
	EXPECT_EQ(rig.analyzer->child_pid_, pid);
	rig.finish();
	EXPECT_FALSE(processExists(pid));
}

// The peer the module sees for a connection of a test process: another user, or credentials
// that cannot be read. Without root a forked process cannot become another user, so the
// module's credentials reader is replaced and says so for that process.
std::atomic<pid_t> seamPid{0};
std::atomic<uid_t> seamUid{0};
std::atomic<bool> seamFails{false};
int seamCredentials(int fd, struct ucred* peer) {
	socklen_t length = sizeof *peer;
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &length) != 0)
		return -1;
	if (peer->pid != seamPid.load())
		return 0;
	if (seamFails.load()) {
		errno = EPROTO;
		return -1;
	}
	peer->uid = seamUid.load();
	return 0;
}

// Connects to the socket as `uid` from a forked process (by setuid when `real`, else through
// the credentials reader); the process's exit code says what it saw: 0 the module closed the
// connection without a word, 4 the module wrote to it.
pid_t connectAs(uid_t uid, const std::string& path, bool real) {
	int named[2];
	if (pipe(named) != 0)
		return -1;
	pid_t child = fork();
	if (child != 0) {
		seamPid.store(real || child < 0 ? 0 : child);
		seamUid.store(uid);
		close(named[0]);
		close(named[1]);  // the child goes on once the credentials reader knows it
		return child;
	}
	close(named[1]);
	char none;
	if (read(named[0], &none, 1) != 0)
		_exit(6);
	if (real && (setgid(uid) != 0 || setuid(uid) != 0))
		_exit(3);
	sockaddr_un address;
	memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	for (int attempt = 0; attempt < 4000; ++attempt) {
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
			char byte;
			_exit(read(fd, &byte, 1) == 0 ? 0 : 4);
		}
		close(fd);
		usleep(5000);
	}
	_exit(5);
}

// A peer of another user, or one whose credentials cannot be read, is refused with an error
// line and the wait goes on (the engine that connects afterwards is taken); the user of
// TORVANE_ENGINE_UID is taken like the host's own. Real users when the test runs as root,
// the credentials reader always.
TEST(EngineSocket, PeerCheck) {
	struct Mode {
		const char* what;
		bool real;
	};
	std::vector<Mode> modes = {{"reported credentials", false}};
	if (geteuid() == 0)
		modes.push_back({"real users", true});
	// The other users must reach the socket through the test's directories.
	chmod(varDir().c_str(), 0755);
	torvane_test_peer_credentials(seamCredentials);
	struct Refusal {
		const char* what;
		bool unreadable;
		const char* logged;
	};
	for (const auto& mode : modes) {
		SCOPED_TRACE(mode.what);
		for (const Refusal r : {Refusal{"another user", false, "refused: peer uid 65534, pid "},
		                        Refusal{"credentials unreadable", true, "refused: SO_PEERCRED fails: Protocol error"}}) {
			if (r.unreadable && mode.real)
				continue;
			SCOPED_TRACE(r.what);
			seamFails.store(r.unreadable);
			LogCapture log;
			Rig rig;
			const Engine engine = rig.engine();
			const std::string go = engine.base() + ".go";
			engine.scenario("connect-when " + go + "\n");
			rig.make();
			rig.run();
			const pid_t intruder = connectAs(65534, engine.socketPath(), mode.real);
			ASSERT_GT(intruder, 0);
			int status = -1;
			ASSERT_TRUE(waitFor([&] { return waitpid(intruder, &status, WNOHANG) == intruder; }));
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
			EXPECT_TRUE(log.has(std::string("CRT-0033 Engine connection of analyzer 'sample' ") + r.logged))
			    << log.text();
			EXPECT_FALSE(rig.analyzer->ready_.load());
			writeFile(go, "");
			ASSERT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); }));
			EXPECT_NE(rig.state(), 6);
		}
		seamFails.store(false);
		{
			SCOPED_TRACE("the engine user of the setting");
			Rig rig;
			const Engine engine = rig.engine();
			engine.scenario("connect never\n");
			rig.make();
			rig.run();
			const pid_t peer = connectAs(65533, engine.socketPath(), mode.real);
			ASSERT_GT(peer, 0);
			EXPECT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); }));
			rig.finish();  // the SHUTDOWN command goes to the peer taken as the engine
			int status = -1;
			ASSERT_TRUE(waitFor([&] { return waitpid(peer, &status, WNOHANG) == peer; }));
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
		}
	}
	torvane_test_peer_credentials(nullptr);
	seamPid.store(0);
}

// A stop during the wait for the engine's connection ends the wait at once; it is no failure.
TEST(EngineSocket, StopEndsTheAcceptWait) {
	LogCapture log;
	Rig rig;
	rig.name = "noconnect";
	const Engine engine = rig.engine();
	rig.make();
	rig.run();
	ASSERT_TRUE(waitFor([&] { return exists(engine.recordDir() + "/pid"); }));
	const pid_t pid = engine.pid();
	auto done = std::async(std::launch::async, [&] { rig.finish(); });
	EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the wait did not end";
	done.wait();
	EXPECT_FALSE(log.has("select() timeout expires"));
	EXPECT_FALSE(processExists(pid));
}

// An engine process that fails before it connects is seen at once, not at the end of the
// accept wait: one error naming the engine and how it ended, the process reaped, and the
// analyzer FREEZED as for any connection that cannot be set up (its record kept, not
// restarted, never signalled on its end). Watched through its process descriptor, and
// without one by looking for its end between the waits.
TEST(EngineSocket, EngineEndingBeforeItConnectsIsSeen) {
	struct Case {
		const char* what;
		const char* launcher;  // script text; null: a launcher that does not exist
		const char* ended;
	};
	const std::vector<Case> cases = {
	    {"the launcher exits 1", "#!/bin/sh\nexit 1\n", "exit status 1"},
	    {"the launcher exits 3", "#!/bin/sh\nexit 3\n", "exit status 3"},
	    {"the launcher SIGKILLs itself", "#!/bin/sh\nkill -9 $$\n", "killed by signal 9"},
	    {"the launcher cannot exec its program", "#!/bin/sh\nexec /nonexistent/engine \"$@\"\n",
	     "exit status 127"},
	    {"the launcher does not exist", nullptr, "exit status 1"},
	};
	DebugLines debug;
	int n = 0;
	inBothWatchModes([&](bool pidfd) {
		for (const auto& c : cases) {
			SCOPED_TRACE(c.what);
			LogCapture log;
			Rig rig;
			rig.name = "early" + std::to_string(++n);
			if (c.launcher)
				installScriptLauncher(rig.name, c.launcher);
			rig.make(false);
			if (!c.launcher)
				rig.analyzer->exec_ = varDir() + "/missing/start-vae-engine";
			const std::string expected =
			    "engine process of analyzer '" + rig.name + "' ended before it connected: " + c.ended;
			const auto start = std::chrono::steady_clock::now();
			rig.run();
			ASSERT_TRUE(waitFor([&] { return log.has(expected); })) << log.text();
			const auto elapsed =
			    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
			std::printf("[          ] %s, %s: the error %lld ms after the start\n",
			            pidfd ? "process descriptor" : "no process descriptor", c.what,
			            static_cast<long long>(elapsed.count()));
			EXPECT_LT(elapsed.count(), 2000);
			EXPECT_EQ(log.levelOf(expected), "ERROR");
			ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
			expectFrozenWithEngineProcessReaped(rig, log);
			EXPECT_FALSE(log.has("select() timeout expires"));
		}
	});
}

// A launcher that exits 0 may have left its engine running in the background: a notice says so,
// the launcher is reaped, and the wait for the connection goes on. The engine that then
// connects is served as any other; it is no child of the analyzer's, so nothing signals it, and
// the SHUTDOWN command and the close of its connection end it. With and without a process
// descriptor.
TEST(EngineSocket, EngineLeftInTheBackgroundByItsLauncherIsServed) {
	DebugLines debug;
	int n = 0;
	inBothWatchModes([&](bool) {
		LogCapture log;
		Rig rig;
		rig.name = "background" + std::to_string(++n);
		const Engine engine = rig.engine();
		// The engine connects only once the test has seen the launcher's end, and on every
		// way out of the case, so that it is never left waiting.
		const std::string gate = engine.base() + ".gate";
		engine.scenario("connect-when " + gate + "\n");
		struct OpenGate {
			const std::string& path;
			~OpenGate() { writeFile(path, ""); }
		} openGate{gate};
		installScriptLauncher(rig.name, std::string("#!/bin/sh\n'") + SAMPLE_ENGINE_BIN + "' \"$@\" &\nexit 0\n");
		rig.make(false);
		rig.run();

		const std::string notice = "Launcher of analyzer '" + rig.name + "' ended with exit status 0";
		ASSERT_TRUE(waitFor([&] { return log.has(notice); })) << log.text();
		EXPECT_EQ(log.levelOf(notice), "NOTICE");
		const pid_t launcherPid = rig.analyzer->child_pid_;
		EXPECT_FALSE(processExists(launcherPid)) << "the launcher is not reaped";
		writeFile(gate, "");
		ASSERT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); })) << log.text();
		const pid_t enginePid = engine.pid();
		EXPECT_NE(enginePid, launcherPid);

		ASSERT_FALSE(rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 10, 0)).isNull());
		ostravine::CPMediaFrame result = rig.exchange(pictureFrame(64, 48, AV_PIX_FMT_YUV420P, 11, 0));
		ASSERT_FALSE(result.isNull());
		EXPECT_EQ(quex_json_array_size(result->jsObjectsData), 1u) << "the engine's results are on the frame";
		EXPECT_EQ(rig.state(), 0);
		rig.finish();

		EXPECT_TRUE(waitFor([&] { return !processRunning(enginePid); })) << "the engine outlived its analyzer";
		const auto messages = engine.messages();
		ASSERT_GE(messages.size(), 2u);
		EXPECT_EQ(messages[messages.size() - 2].rfind("shutdown seq=", 0), 0u) << messages[messages.size() - 2];
		EXPECT_EQ(messages.back(), "exit 0");
		EXPECT_FALSE(engine.hasMessage("signal TERM")) << "the engine was signalled";
		EXPECT_FALSE(log.has("still alive")) << log.text();
		EXPECT_FALSE(log.has("could not be reaped")) << log.text();
		EXPECT_FALSE(log.has("ANA-0023")) << log.text();
		EXPECT_FALSE(log.has("select() timeout expires")) << log.text();
	});
}

// The connection to the engine (not only the listening socket) gets the send buffer.
TEST(EngineSocket, ConnectionGetsTheSendBuffer) {
	DebugLines debug;
	LogCapture log;
	Rig rig;
	ASSERT_TRUE(rig.start());
	int size = 0;
	socklen_t length = sizeof size;
	ASSERT_EQ(getsockopt(rig.analyzer->sock_, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
	EXPECT_GE(size, 425984);
	EXPECT_TRUE(log.has("New SO_SNDBUF size: " + std::to_string(size))) << log.text();
}

// A socket path of 107 characters fits the local socket address; one character more is
// refused at the bind (CRT-0031), FREEZED, and nothing is written past the address.
TEST(EngineSocket, SocketPathLengthTable) {
	struct Case {
		size_t length;
		bool connects;
	};
	for (const Case c : {Case{107, true}, Case{108, false}}) {
		SCOPED_TRACE(c.length);
		LogCapture log;
		Rig rig;
		const size_t fixed = tmpDir().size() + 1 + rig.objId.size() + 1 + std::strlen(".sock");
		ASSERT_LT(fixed + 1, c.length) << "the test's directory is too long";
		rig.name = std::string(c.length - fixed, 'p');
		ASSERT_EQ(rig.engine().socketPath().size(), c.length);
		rig.make();
		rig.run();
		if (c.connects) {
			EXPECT_TRUE(waitFor([&] { return rig.analyzer->ready_.load(); }));
		} else {
			ASSERT_TRUE(waitFor([&] { return rig.state() == 6; }));
			EXPECT_TRUE(log.has("CRT-0031 bind() fails: File name too long")) << log.text();
			EXPECT_FALSE(rig.analyzer->ready_.load());
		}
	}
}

// The connection works on descriptors above 1023 (no select limit).
TEST(EngineSocket, DescriptorsAbove1023) {
	struct rlimit limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_max < 1200)
		GTEST_SKIP() << "descriptor limit too low";
	if (limit.rlim_cur < 1200) {
		limit.rlim_cur = 1200;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
	}
	std::vector<int> filler;
	for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
	     fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
		filler.push_back(fd);
	Rig rig;
	const bool connected = rig.start();
	for (int fd : filler)
		close(fd);
	ASSERT_TRUE(connected);
	EXPECT_GT(rig.analyzer->sock_, 1023);
	auto result = rig.exchange(pictureFrame(320, 240, AV_PIX_FMT_YUV420P));
	ASSERT_FALSE(result.isNull());
	EXPECT_TRUE(rig.engine().waitMessage("init "));
}

// killChild ends what runs and reaps it; without a process it only asks for the removal.
TEST(EngineEnd, KillChildTable) {
	struct Case {
		const char* what;
		const char* scenario;
		bool waitExit;      // the engine ended on its own before the call
		bool getsTerm;      // it sees a SIGTERM
		const char* ended;  // how the analyzer saw it end
	};
	const std::vector<Case> cases = {
	    {"ends on SIGTERM", "", false, true, "exited with status 0"},
	    {"ignores SIGTERM, so SIGKILL follows", "sigterm ignore\n", false, true, "was ended by signal 9"},
	    {"already ended (a zombie): reaped, no signal", "close connect\n", true, false, "exited with status 0"},
	};
	DebugLines debug;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		Rig rig;
		const Engine engine = rig.engine();
		engine.scenario(c.scenario);
		rig.make();
	rig.run();
		ASSERT_TRUE(waitFor([&] { return rig.analyzer->ready_.load() && exists(engine.recordDir() + "/pid"); }));
		const pid_t pid = engine.pid();
		if (c.waitExit) {
			ASSERT_TRUE(engine.waitMessage("exit "));
		}
		const int before = rig.parent.removals.load();
		rig.analyzer->killChild();
		EXPECT_EQ(rig.parent.removals.load(), before + 1);
		EXPECT_EQ(rig.analyzer->child_pid_, 0);
		EXPECT_EQ(rig.analyzer->sock_, -1);
		EXPECT_EQ(rig.analyzer->is_, nullptr);
		EXPECT_FALSE(processExists(pid)) << "not reaped";
		EXPECT_EQ(engine.hasMessage("signal TERM"), c.getsTerm);
		EXPECT_TRUE(log.has(c.ended)) << log.text();

		// No process recorded: no signal, only the removal.
		log.clear();
		rig.analyzer->killChild();
		EXPECT_EQ(rig.parent.removals.load(), before + 2);
		EXPECT_FALSE(log.has("still alive"));
	}
}

// A restart (no engine recorded) starts a fresh engine that says hello again, from what
// discovery chose and without the old engine's size.
TEST(EngineEnd, RestartAfterFailureSaysHelloAgain) {
	Rig rig;
	rig.name = "restarty";
	installDiscovery(rig.name, "{\"format\":\"YUV420P\",\"runtime\":{\"maxWidth\":800}}");
	const Engine engine = rig.engine();
	engine.scenario("hello {\"format\":\"RGB24\",\"width\":320,\"height\":240}\nframe.1 {\"status\":{\"code\":\"err\",\"msg\":\"x\"}}\n");
	ASSERT_TRUE(rig.start());
	EXPECT_EQ(rig.analyzer->maxWidth_, 0);  // discovery's 800 does not hold out of process

	ASSERT_FALSE(rig.exchange(pictureFrame(640, 480, AV_PIX_FMT_YUV420P)).isNull());
	EXPECT_EQ(rig.analyzer->pixelFormat_, AV_PIX_FMT_RGB24);
	EXPECT_EQ(rig.analyzer->maxWidth_, 320);
	ASSERT_FALSE(rig.exchange(pictureFrame(320, 240, AV_PIX_FMT_RGB24)).isNull());
	ASSERT_TRUE(waitFor([&] { return rig.state() == 5; }));
	EXPECT_EQ(rig.analyzer->child_pid_, 0);
	const int removals = rig.parent.removals.load();
	EXPECT_GE(removals, 1);

	engine.clearRecords();
	engine.scenario("hello {}\n");
	EXPECT_TRUE(rig.analyzer->resetConfig());
	ASSERT_TRUE(rig.analyzer->ready_.load());
	EXPECT_TRUE(rig.analyzer->initPending_);
	EXPECT_EQ(rig.analyzer->seq_.load(), 0u);
	EXPECT_EQ(rig.analyzer->maxWidth_, 0);
	EXPECT_EQ(rig.analyzer->pixelFormat_, AV_PIX_FMT_YUV420P);

	ASSERT_FALSE(rig.exchange(pictureFrame(640, 480, AV_PIX_FMT_YUV420P)).isNull());
	ASSERT_TRUE(engine.waitMessage("init "));
	EXPECT_EQ(engine.messages().at(0), "init ProtocolVersion=2.0 Format= W=640 H=480 FrameSize=460800");
}

// The word splitter: maximal runs without delimiters, never an empty word.
TEST(Split, WordsTable) {
	struct Case {
		const char* text;
		const char* delim;
		std::vector<std::string> words;
	};
	const std::vector<Case> cases = {
	    {"/opt/vae/acme/bin/start-vae-engine 00000000000001a2 acme 3", " ",
	     {"/opt/vae/acme/bin/start-vae-engine", "00000000000001a2", "acme", "3"}},
	    {"  a  b ", " ", {"a", "b"}},
	    {"", " ", {}},
	    {"a,b;;c", ",;", {"a", "b", "c"}},
	};
	for (const auto& c : cases) {
		std::string text = c.text;
		std::vector<std::string> words{"kept"};
		ostravine::split(text.data(), c.delim, &words);
		std::vector<std::string> expected{"kept"};
		expected.insert(expected.end(), c.words.begin(), c.words.end());
		EXPECT_EQ(words, expected) << c.text;
	}
}

}  // namespace
