// Helpers of the framework tests: bounded waits, latches and log capture.
#ifndef TORVANE_FW_TEST_UTIL_H
#define TORVANE_FW_TEST_UTIL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quex/log.h"
#include "quex/memory.h"

namespace fwtest {

// Upper bound of every wait in these tests; reached only when something is broken.
constexpr std::chrono::seconds kWaitLimit{10};

// Polls `condition` until it holds or the limit passes; true when it held.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// A one-shot gate: open() releases every present and future wait().
class Latch {
public:
	void open() {
		std::lock_guard<std::mutex> lock(mutex_);
		open_ = true;
		cond_.notify_all();
	}
	// True when the latch opened within the limit.
	bool wait(std::chrono::milliseconds limit = kWaitLimit) {
		std::unique_lock<std::mutex> lock(mutex_);
		return cond_.wait_for(lock, limit, [this] { return open_; });
	}
	bool isOpen() {
		std::lock_guard<std::mutex> lock(mutex_);
		return open_;
	}

private:
	std::mutex mutex_;
	std::condition_variable cond_;
	bool open_ = false;
};

// Captures the host's log lines for its life.
class LogCapture {
public:
	LogCapture() { quex_log_capture(1); }
	~LogCapture() { quex_log_capture(0); }
	std::string text() const {
		char* captured = quex_log_captured();
		std::string copy = captured ? captured : "";
		__quex_free(captured, __FILE__, __LINE__, __func__);
		return copy;
	}
	int count(const std::string& needle) const {
		std::string all = text();
		int n = 0;
		for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
			++n;
		return n;
	}
	bool has(const std::string& needle) const { return count(needle) > 0; }
	void clear() { quex_log_capture(1); }
};

// Runs `body` in a forked child that must exit 0 within `seconds` (a hang
// ends it with SIGALRM). Returns a description of how the child ended: ""
// for a clean exit 0.
inline std::string runForked(const std::function<int()>& body, unsigned seconds = 20) {
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		alarm(seconds);
		int code = body();
		fflush(nullptr);
		_exit(code);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return "fork or wait failed";
	if (WIFSIGNALED(status))
		return "child ended by signal " + std::to_string(WTERMSIG(status));
	if (WEXITSTATUS(status) != 0)
		return "child exited with " + std::to_string(WEXITSTATUS(status));
	return "";
}

}  // namespace fwtest

#endif
