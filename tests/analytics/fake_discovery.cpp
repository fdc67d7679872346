// Stand-in of an engine's discovery program.
//
// Installed (as a symbolic link) at <opt dir>/<engine>/bin/discovery, it takes its script from
// files beside the name it was started under:
//   answer  printed verbatim on standard output (nothing when missing);
//   flood   when present, the program then writes blanks on standard output without end;
//   close   when present, the program then closes standard output (its reader sees the end);
//   linger  a number of milliseconds the program then waits before it ends, like a program
//           that is still exiting after its answer; it writes "finished" when that wait is over;
//   hang    when present, the program then waits until it is killed (with standard output open
//           unless "close" closed it);
// and leaves what it saw:
//   pid     its process id;
//   report  one line each: "stdin=<devnull|other>", "fds=<list of open descriptors>",
//           "blocked=<number of blocked signals>", "sigpipe=<default|other>", "args=<argc - 1>".
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string beside(const std::string& self, const char* name) {
	size_t slash = self.rfind('/');
	return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

bool exists(const std::string& path) {
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

std::string openDescriptors() {
	std::string list;
	DIR* dir = opendir("/proc/self/fd");
	if (!dir)
		return "?";
	int own = dirfd(dir);
	while (dirent* e = readdir(dir)) {
		if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
			continue;
		list += (list.empty() ? "" : ",") + std::string(e->d_name);
	}
	closedir(dir);
	return list;
}

}  // namespace

int main(int argc, char** argv) {
	const std::string self = argv[0];
	const std::string descriptors = openDescriptors();  // before this program opens any
	{
		std::ofstream(beside(self, "pid")) << getpid() << "\n";
	}
	struct stat in, null;
	bool devnull = fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev &&
	               S_ISCHR(in.st_mode);
	sigset_t mask;
	sigprocmask(SIG_BLOCK, nullptr, &mask);
	int blocked = 0;
	for (int s = 1; s < NSIG; ++s)
		blocked += sigismember(&mask, s) == 1 ? 1 : 0;
	struct sigaction pipe;
	sigaction(SIGPIPE, nullptr, &pipe);
	{
		std::ofstream report(beside(self, "report"));
		report << "stdin=" << (devnull ? "devnull" : "other") << "\n"
		       << "fds=" << descriptors << "\n"
		       << "blocked=" << blocked << "\n"
		       << "sigpipe=" << (pipe.sa_handler == SIG_DFL ? "default" : "other") << "\n"
		       << "args=" << argc - 1 << "\n";
	}
	std::ifstream answer(beside(self, "answer"), std::ios::binary);
	if (answer) {
		std::stringstream text;
		text << answer.rdbuf();
		fputs(text.str().c_str(), stdout);
		fflush(stdout);
	}
	if (exists(beside(self, "flood"))) {
		std::string block(4096, ' ');
		while (fwrite(block.data(), 1, block.size(), stdout) == block.size()) {
		}
		return 0;
	}
	if (exists(beside(self, "close")))
		fclose(stdout);
	std::ifstream linger(beside(self, "linger"));
	long lingerMs = 0;
	if (linger >> lingerMs) {
		usleep(static_cast<useconds_t>(lingerMs) * 1000);
		std::ofstream(beside(self, "finished")) << "yes\n";
	}
	if (exists(beside(self, "hang"))) {
		for (;;)
			pause();
	}
	return 0;
}
