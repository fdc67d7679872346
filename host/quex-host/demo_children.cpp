// quex-host demo: the fixture programs as child processes, and the deadline that ends them (see
// demo.h).
//
// The children are started before any module is loaded, so that no thread of a module is
// around when the demo forks. Waits are bounded: a child that does not announce itself or
// does not end on SIGTERM is killed.
#include "demo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quexhost::demo {
namespace {

// How long a child has at the deadline to end on SIGTERM before it is killed.
constexpr int kDeadlineGraceMs = 500;

long long now_ms() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to `timeout_ms` for our child `pid` to end; true when it has. With `reap` the ended
// child is reaped, without it it stays to be reaped later.
bool ends_within(pid_t pid, int timeout_ms, bool reap) {
	const long long deadline = now_ms() + timeout_ms;
	for (;;) {
		siginfo_t info;
		info.si_pid = 0;
		int got = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | (reap ? 0 : WNOWAIT));
		if ((got == 0 && info.si_pid == pid) || (got < 0 && errno == ECHILD))
			return true;
		if (now_ms() >= deadline)
			return false;
		struct timespec pause = {0, 10 * 1000000L};
		nanosleep(&pause, nullptr);
	}
}

}  // namespace

bool ChildProcess::start(const std::string &path, int stderr_fd, int timeout_ms, std::string &why) {
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0)
		return why = std::string("no pipe: ") + strerror(errno), false;
	if (pipe2(out, O_CLOEXEC) != 0) {
		close(in[0]);
		close(in[1]);
		return why = std::string("no pipe: ") + strerror(errno), false;
	}
	const pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		why = std::string("fork failed: ") + strerror(errno);
		close(in[0]), close(in[1]), close(out[0]), close(out[1]);
		return false;
	}
	if (pid == 0) {
		// Also ends the fixture when quex-host dies before it could close the input pipe.
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != parent)
			_exit(1);
		dup2(in[0], STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		if (stderr_fd >= 0)
			dup2(stderr_fd, STDERR_FILENO);
		execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	pid_ = pid;
	in_fd_ = in[1];
	out_fd_ = out[0];

	std::string text;
	const long long deadline = now_ms() + timeout_ms;
	for (;;) {
		size_t nl = text.find('\n');
		if (nl != std::string::npos) {
			if (text.compare(0, 4, "url ") == 0) {
				url_ = text.substr(4, nl - 4);
				return true;
			}
			why = path + " announced '" + text.substr(0, nl) + "' instead of its URL";
			break;
		}
		long long left = deadline - now_ms();
		if (left <= 0) {
			why = path + " did not announce its URL in time";
			break;
		}
		struct pollfd p = {out_fd_, POLLIN, 0};
		int ready = poll(&p, 1, static_cast<int>(left));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			continue;
		char buf[512];
		ssize_t got = read(out_fd_, buf, sizeof buf);
		if (got <= 0) {
			why = path + " ended before it announced its URL";
			break;
		}
		text.append(buf, static_cast<size_t>(got));
	}
	stop();
	return false;
}

bool ChildProcess::stop(int wait_ms) {
	bool clean = true;
	if (in_fd_ >= 0)
		close(in_fd_);
	in_fd_ = -1;
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		if (!ends_within(pid_, wait_ms, true)) {
			clean = false;
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	pid_ = -1;
	if (out_fd_ >= 0)
		close(out_fd_);
	out_fd_ = -1;
	return clean;
}

bool ChildProcess::end_now(int grace_ms) const {
	if (pid_ <= 0)
		return true;
	kill(pid_, SIGTERM);
	if (ends_within(pid_, grace_ms, false))
		return true;
	kill(pid_, SIGKILL);
	return false;
}

bool end_leftover_process(pid_t pid, int wait_ms) {
	if (pid <= 0 || kill(pid, 0) != 0)
		return false;
	// A child of ours that has ended but is not yet reaped is no leftover.
	if (waitpid(pid, nullptr, WNOHANG) == pid)
		return false;
	// The state follows the command name, which is in parentheses and may hold blanks.
	char line[512] = "";
	std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
	if (FILE *f = fopen(stat_path.c_str(), "r")) {
		if (!fgets(line, sizeof line, f))
			line[0] = 0;
		fclose(f);
	}
	const char *close_paren = strrchr(line, ')');
	if (close_paren && close_paren[1] == ' ' && close_paren[2] == 'Z')
		return false;
	kill(pid, SIGTERM);
	const long long deadline = now_ms() + wait_ms;
	while (kill(pid, 0) == 0 && now_ms() < deadline) {
		if (waitpid(pid, nullptr, WNOHANG) == pid)
			return true;
		struct timespec pause = {0, 10 * 1000000L};
		nanosleep(&pause, nullptr);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, WNOHANG);
	return true;
}

void DeadlineWatch::arm(std::vector<Watched> children) {
	children_ = std::move(children);
	thread_ = std::thread([this] { watch(); });
}

void DeadlineWatch::step(const std::string &name) {
	std::lock_guard<std::mutex> lock(mutex_);
	step_ = name;
}

std::string DeadlineWatch::disarm() {
	{
		std::lock_guard<std::mutex> lock(mutex_);
		disarmed_ = true;
	}
	cv_.notify_all();
	if (thread_.joinable())
		thread_.join();
	std::lock_guard<std::mutex> lock(mutex_);
	return report_;
}

long long DeadlineWatch::left_ms() const {
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
	return left > 0 ? left : 0;
}

void DeadlineWatch::watch() {
	std::string during;
	{
		std::unique_lock<std::mutex> lock(mutex_);
		if (cv_.wait_until(lock, deadline_, [this] { return disarmed_; }))
			return;
		during = step_;
	}
	std::string ended;
	for (size_t i = 0; i < children_.size(); ++i) {
		const Watched &w = children_[i];
		if (!ended.empty())
			ended += i + 1 == children_.size() ? " and " : ", ";
		ended += w.name;
		if (!w.child->end_now(kDeadlineGraceMs))
			ended += " (killed: it did not end on SIGTERM)";
	}
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - start_).count();
	std::string report = "deadline: the demo's " + std::to_string(seconds) + " s were over" +
	                     (during.empty() ? std::string() : " during " + during) +
	                     (ended.empty() ? std::string() : "; it ended " + ended);
	std::lock_guard<std::mutex> lock(mutex_);
	report_ = report;
}

}  // namespace quexhost::demo
