// Directory helpers.
#include "quex/dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Removes everything under the directory open as `dfd`; never follows symbolic links.
int remove_contents(int dfd) {
	// On success the stream takes over dfd and closedir closes it. On failure dfd stays open,
	// hence the close. The caller must not close it either way.
	DIR *d = fdopendir(dfd);
	if (!d) {
		close(dfd);
		return -1;
	}
	// One failure is remembered but the loop goes on, so as much as possible is removed.
	int result = 0;
	while (dirent *e = readdir(d)) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		struct stat st;
		if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
			result = -1;
			continue;
		}
		if (S_ISDIR(st.st_mode)) {
			int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (sub < 0 || remove_contents(sub) != 0 || unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0)
				result = -1;
		} else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
			result = -1;
		}
	}
	closedir(d);
	return result;
}

// A depth_left of 1 visits this directory only and a negative value has no limit. With 2,
// subdirectories are walked with 1 and stop there.
int walk(const std::string &dir, quex_file_on_file on_file, void *obj, int depth_left) {
	DIR *d = opendir(dir.c_str());
	if (!d)
		return -1;
	// Names are gathered and the stream closed before the callbacks run, so recursion holds no
	// descriptors and callbacks may change the directory.
	std::vector<std::string> names;
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.emplace_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	for (const auto &name : names) {
		int r = on_file(dir.c_str(), name.c_str(), obj);
		if (r)
			return r;
		if (depth_left != 1) {
			std::string sub = dir + "/" + name;
			struct stat st;
			// lstat does not follow links: a link to a directory is reported but not entered,
			// which avoids cycles.
			if (lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
				r = walk(sub, on_file, obj, depth_left < 0 ? -1 : depth_left - 1);
				if (r > 0)
					return r;
			}
		}
	}
	return 0;
}

}  // namespace

extern "C" {

int quex_mkdir(const char *path, mode_t mode) {
	if (!path || !*path) {
		errno = EINVAL;
		return -1;
	}
	std::string p(path);
	// Starting at 1 keeps a leading slash from giving an empty part. "a/b" makes "a" at i = 1 and
	// "a/b" at i = 3.
	for (size_t i = 1; i <= p.size(); ++i) {
		if (i < p.size() && p[i] != '/')
			continue;
		std::string part = p.substr(0, i);
		if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
			return -1;
	}
	// EEXIST also arises when a plain file has the name, so the final type is checked.
	struct stat st;
	if (stat(path, &st) != 0)
		return -1;
	if (!S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return -1;
	}
	return 0;
}

int quex_rmdir(const char *path) {
	if (!path) {
		errno = EINVAL;
		return -1;
	}
	struct stat st;
	if (lstat(path, &st) != 0)
		return errno == ENOENT ? 0 : -1;
	if (!S_ISDIR(st.st_mode))
		return unlink(path);
	int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dfd < 0)
		return -1;
	int r = remove_contents(dfd);
	if (rmdir(path) != 0)
		r = -1;
	return r;
}

int quex_file_read_dirs(const char *dir_name, quex_file_on_file on_file, void *obj, int max_depth) {
	if (!dir_name || !on_file)
		return -1;
	// A 0 passed on would recurse with 0 - 1 = -1, which means no limit.
	return walk(dir_name, on_file, obj, max_depth == 0 ? 1 : max_depth);
}

}  // extern "C"
