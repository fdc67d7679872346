// How an analyzer waits for its engine's discovery program and ends it, in hosts that differ
// from ours: a host that ignores SIGCHLD (the kernel reaps children itself), a kernel or seccomp
// profile without pidfd_open, programs that are still exiting after their answer, programs that
// outlive the time-out (TORVANE_DISCOVERY_TIMEOUT, small for this process) after closing their
// output, and programs that write too much. Every case changes process-wide state (the SIGCHLD
// disposition, a seccomp filter), so each runs in a forked child of its own.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "framework/fw_test_util.h"

namespace {

using namespace anatest;

ProcessSettings settings("3");

constexpr size_t kOutputMax = 1 << 20;
const std::string kAnswer = "{\"runtime\":{\"maxWidth\":320}}";

// The answer padded with blanks (which the JSON reader skips) to `size` bytes.
std::string answerOfSize(size_t size) { return kAnswer + std::string(size - kAnswer.size(), ' '); }

// From here on this process's pidfd_open fails with ENOSYS, as on kernels without it and under
// seccomp profiles that refuse it. Programs started later inherit the filter; they never call it.
bool refusePidfdOpen() {
	sock_filter filter[] = {
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
	    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 0, 1),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
	    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
		return false;
	return syscall(SYS_pidfd_open, getpid(), 0) == -1 && errno == ENOSYS;
}

bool processGone(pid_t pid) {
	return fwtest::waitFor([pid] { return kill(pid, 0) == -1 && errno == ESRCH; });
}

enum class End {
	gone,      // ended (on its own or killed) and reaped: no zombie is left
	finished,  // gone, and it got to the end of its linger
	running,   // left running: no signal could go safely
};

TEST(AnalyzerDiscoveryWait, AnswersAreTakenAndProgramsEndedWhateverTheHost) {
	struct Case {
		const char* what;
		bool ignoreSigchld;
		bool pidfd;
		std::string answer;
		std::vector<const char*> script;  // "close", "linger" (300 ms), "hang", "flood"
		bool applied;
		const char* warning;  // the text of the one "Discovery program" warning, nullptr: none
		End end;
	} cases[] = {
	    {"SIGCHLD ignored, an answer at once", true, true, kAnswer, {}, true, nullptr, End::gone},
	    {"SIGCHLD ignored, still exiting after its answer", true, true, kAnswer, {"close", "linger"}, true, nullptr,
	     End::finished},
	    {"no pidfd, still exiting after its answer", false, false, kAnswer, {"close", "linger"}, true, nullptr,
	     End::finished},
	    {"no pidfd, SIGCHLD ignored, still exiting after its answer", true, false, kAnswer, {"close", "linger"}, true,
	     nullptr, End::finished},
	    {"past the time-out after closing its output", false, true, kAnswer, {"close", "hang"}, true,
	     "did not finish within 3 seconds and was killed", End::gone},
	    {"SIGCHLD ignored, past the time-out after closing its output", true, true, kAnswer, {"close", "hang"}, true,
	     "did not finish within 3 seconds and was killed", End::gone},
	    {"no pidfd, past the time-out after closing its output", false, false, kAnswer, {"close", "hang"}, true,
	     "did not finish within 3 seconds and was killed", End::gone},
	    {"no pidfd, SIGCHLD ignored, past the time-out after closing its output", true, false, kAnswer,
	     {"close", "hang"}, true, "did not finish within 3 seconds\n", End::running},
	    {"an answer of exactly 1 MiB", false, true, answerOfSize(kOutputMax), {}, true, nullptr, End::gone},
	    {"an answer one byte over 1 MiB", false, true, answerOfSize(kOutputMax + 1), {}, false,
	     "wrote more than 1048576 bytes and was ended", End::gone},
	    {"output without end", false, true, kAnswer, {"flood"}, false, "wrote more than 1048576 bytes and was ended",
	     End::gone},
	    {"no pidfd, output without end", false, false, kAnswer, {"flood"}, false,
	     "wrote more than 1048576 bytes and was ended", End::gone},
	    {"no pidfd, SIGCHLD ignored, output without end", true, false, kAnswer, {"flood"}, false,
	     "wrote more than 1048576 bytes and was ended", End::gone},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		Build build;
		build.engine = "w" + build.objId;
		build.saveConfig();
		const std::string bin = installDiscovery(build.engine, c.answer);
		for (const char* step : c.script)
			writeFile(bin + "/" + step, std::string(step) == "linger" ? "300" : "");

		const std::string ended = fwtest::runForked([&]() -> int {
			std::string wrong;
			if (c.ignoreSigchld)
				signal(SIGCHLD, SIG_IGN);
			if (!c.pidfd && !refusePidfdOpen()) {
				fprintf(stderr, "cannot make pidfd_open fail\n");
				return 1;
			}
			Section section;
			fwtest::LogCapture log;
			auto analyzer = build.make(section);
			if ((analyzer->maxWidth_ == 320) != c.applied || (analyzer->discovery_ != nullptr) != c.applied)
				wrong += c.applied ? "the answer was not applied; " : "the answer was applied; ";
			const std::string text = log.text();
			const std::string line = logLine(text, "Discovery program '" + bin + "/discovery' ");
			if (!c.warning && !line.empty())
				wrong += "unexpected line: " + line + "; ";
			if (c.warning && (line.find("WARNING[") == std::string::npos ||
			                  (line + "\n").find(c.warning) == std::string::npos))
				wrong += "expected a warning with '" + std::string(c.warning) + "', got '" + line + "'; ";
			if (log.count("Discovery program '") > 1)
				wrong += "more than one discovery warning; ";

			const pid_t pid = static_cast<pid_t>(std::stol(readFile(bin + "/pid")));
			if (c.end == End::running) {
				if (kill(pid, 0) != 0)
					wrong += "the program was signalled by its id; ";
				kill(pid, SIGKILL);
			} else if (!processGone(pid)) {
				wrong += "the program is still there (running or not reaped); ";
			}
			if ((c.end == End::finished) != fileExists(bin + "/finished"))
				wrong += c.end == End::finished ? "the program was killed while exiting; " : "finished?; ";
			if (!wrong.empty())
				fprintf(stderr, "%s: %s\n", c.what, wrong.c_str());
			return wrong.empty() ? 0 : 1;
		});
		EXPECT_EQ(ended, "");
	}
}

}  // namespace
