// quex-host demo: what its parts share.
//
// demo.cpp prepares the demo's directories, starts the fixture programs, runs the channel, the
// probe and the device, and ends everything it started; demo_children.cpp runs the fixture
// programs as child processes and ends them at the demo's deadline; demo_summary.cpp reads the
// JSON lines back and prints the human summary. Everything here runs on the main thread, but
// for the thread of DeadlineWatch.
#ifndef QUEX_HOST_DEMO_H
#define QUEX_HOST_DEMO_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quexhost::demo {

// One fixture program (a server on loopback) run as a child process. It gets a pipe on its
// standard input, so that it ends when quex-host ends in any way, and announces its address
// with one line "url URL" on standard output. The object owns the process: stop() (also run by
// the destructor) ends and reaps it.
class ChildProcess {
public:
	// The usual wait for a process to end on SIGTERM before it is killed.
	static constexpr int kEndWaitMs = 5000;

	ChildProcess() = default;
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;
	~ChildProcess() { stop(); }

	// Starts `path` (a program the caller found built) without arguments, its standard error
	// going to `stderr_fd` (-1: inherited), and waits up to `timeout_ms` for its address. False
	// with the reason in `why` when it could not be started or did not announce itself in time
	// (the process is then ended).
	bool start(const std::string &path, int stderr_fd, int timeout_ms, std::string &why);
	// The announced base URL ("" before start succeeded).
	const std::string &url() const { return url_; }
	pid_t pid() const { return pid_; }
	// Closes its input, sends SIGTERM, waits up to `wait_ms` for it and kills it if it stays.
	// True when it ended on the SIGTERM (or was never started).
	bool stop(int wait_ms = kEndWaitMs);
	// Sends SIGTERM, waits up to `grace_ms` for the process to end and sends SIGKILL when it has
	// not (a stopped process does not act on SIGTERM). It leaves the process to be reaped by
	// stop(), so it may run on another thread while the owner neither starts nor stops it. True
	// when it ended on the SIGTERM (or was never started).
	bool end_now(int grace_ms) const;

private:
	pid_t pid_ = -1;
	int in_fd_ = -1;
	int out_fd_ = -1;
	std::string url_;
};

// Ends a process that the demo caused to run without starting it itself (an engine process
// that its analyzer left behind): SIGTERM, a wait of up to `wait_ms`, then SIGKILL. True when
// the process was still running.
bool end_leftover_process(pid_t pid, int wait_ms);

// The demo's one deadline, watched by a thread of its own. When it comes before disarm(), the
// watch ends the fixture children it was given (SIGTERM, then SIGKILL), so that every request
// still waiting on one of them, a frozen or vanished server's too, ends at once: their sockets
// close with them. It only signals; reaping stays with the ChildProcess objects, which the main
// thread stops after disarm() has joined the watch's thread. The main thread calls everything.
class DeadlineWatch {
public:
	using Clock = std::chrono::steady_clock;
	struct Watched {
		std::string name;           // how the summary calls it ("the simulated camera")
		const ChildProcess *child;  // borrowed; outlives disarm()
	};

	// The deadline comes `budget` after `start`.
	DeadlineWatch(Clock::time_point start, std::chrono::milliseconds budget) : start_(start), deadline_(start + budget) {}
	DeadlineWatch(const DeadlineWatch &) = delete;
	DeadlineWatch &operator=(const DeadlineWatch &) = delete;
	~DeadlineWatch() { disarm(); }

	// Starts the thread that ends `children` at the deadline.
	void arm(std::vector<Watched> children);
	// Names the step that runs from now on, for the report of a deadline that comes during it.
	void step(const std::string &name);
	// Ends the watch and joins its thread. The sentence on what the deadline ended when it came
	// ("" when it did not).
	std::string disarm();
	// Milliseconds left until the deadline (0 once it is over).
	long long left_ms() const;
	bool over() const { return left_ms() == 0; }

private:
	void watch();

	const Clock::time_point start_;
	const Clock::time_point deadline_;
	std::vector<Watched> children_;
	std::thread thread_;
	mutable std::mutex mutex_;
	std::condition_variable cv_;
	bool disarmed_ = false;  // guarded by mutex_
	std::string step_;       // guarded by mutex_
	std::string report_;     // guarded by mutex_; set when the deadline came
};

// What the demo did, for the summary.
struct Report {
	std::string work_dir;
	std::string json_path;
	std::string log_path;
	std::string channel_id;
	double seconds = 0;                   // how long the demo took
	std::vector<std::string> engines;  // engines the channel ran, in order
	std::vector<std::string> ran;         // one line per step that ran
	std::vector<std::string> unavailable; // one line per piece that is not there (yet)
	std::vector<std::string> problems;    // one line per piece that is there but misbehaved
};

// Reads the JSON lines at report.json_path and prints the summary to `to`.
void print_summary(const Report &report, std::FILE *to);

}  // namespace quexhost::demo

#endif
