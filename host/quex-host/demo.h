// quex-host demo: what its parts share.
//
// demo.cpp prepares the demo's directories, starts the fixture programs, runs the channel, the
// probe and the device, and ends everything it started; demo_children.cpp runs the fixture
// programs as child processes; demo_summary.cpp reads the JSON lines back and prints the human
// summary. Everything here runs on the main thread.
#ifndef QUEX_HOST_DEMO_H
#define QUEX_HOST_DEMO_H

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quexhost::demo {

// One fixture program (a server on loopback) run as a child process. It gets a pipe on its
// standard input, so that it ends when quex-host ends in any way, and announces its address
// with one line "url URL" on standard output. The object owns the process: stop() (also run by
// the destructor) ends and reaps it.
class ChildProcess {
public:
	ChildProcess() = default;
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;
	~ChildProcess() { stop(); }

	// Starts `path` without arguments, its standard error going to `stderr_fd` (-1: inherited),
	// and waits up to `timeout_ms` for its address. False with the reason in `why` when it could
	// not be started or did not announce itself in time (the process is then ended).
	bool start(const std::string &path, int stderr_fd, int timeout_ms, std::string &why);
	// The announced base URL ("" before start succeeded).
	const std::string &url() const { return url_; }
	pid_t pid() const { return pid_; }
	// Closes its input, sends SIGTERM, waits a bounded time for it and kills it if it stays.
	// True when it ended on the SIGTERM (or was never started).
	bool stop();

private:
	pid_t pid_ = -1;
	int in_fd_ = -1;
	int out_fd_ = -1;
	std::string url_;
};

// Ends a process that the demo caused to run without starting it itself (an engine process
// that its analyzer left behind): SIGTERM, a bounded wait, then SIGKILL. True when the process
// was still running.
bool end_leftover_process(pid_t pid);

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
