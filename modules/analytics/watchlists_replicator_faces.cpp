// The face tree under `faces_dir_path`: its lock, and the removal of paths below it.
// Only the replicator thread writes the tree, and always while it holds the face-tree lock, so a
// process that takes the same lock never sees a change half done.
// Ownership: the tree belongs to the replicator; readers outside this system only read it.

#include "watchlists_replicator_internal.h"

#include <quex/log.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/interprocess/exceptions.hpp>

namespace ostravine::replicator {

FaceTreeLock::FaceTreeLock() : file_(lock_file_path.c_str()) {}

FaceTreeLock::~FaceTreeLock()
{
    if (held_) {
        try {
            file_.unlock();
        } catch (...) {
            // A failed release is ignored; closing the descriptor drops the lock anyway.
        }
    }
}

bool FaceTreeLock::acquire()
{
    bool told = false;
    while (!file_.try_lock()) {
        if (stop_requested()) return false;
        if (!told) {
            WLR_DEBUG(4, "Waiting for the face-tree lock '%s'\n", lock_file_path.c_str());
            told = true;
        }
        timespec ts{0, 100 * 1000000L};
        nanosleep(&ts, nullptr);
        if (stop_requested()) return false;
    }
    held_ = true;
    return true;
}

namespace {

// Removes everything inside the directory `fd` (which it closes), never following a link.
bool empty_directory(int fd)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == -1) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub == -1 || !empty_directory(sub)) {
                ok = false;
                continue;
            }
            if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) == -1) ok = false;
        } else if (unlinkat(dirfd(dir), name, 0) == -1 && errno != ENOENT) {
            ok = false;
        }
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool remove_below(const std::string& base, const std::string& relative)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return errno == ENOENT;
    // Walk down to the parent of the last part without following a link.
    std::string::size_type start = 0;
    std::string last;
    for (;;) {
        const auto slash = relative.find('/', start);
        if (slash == std::string::npos) {
            last = relative.substr(start);
            break;
        }
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            close(fd);
            return false;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        close(fd);
        if (next == -1) return err == ENOENT;
        fd = next;
    }
    bool ok = true;
    struct stat st;
    if (last.empty() || last == "." || last == "..") {
        ok = false;
    } else if (fstatat(fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
        ok = errno == ENOENT;
    } else if (S_ISDIR(st.st_mode)) {
        const int sub = openat(fd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = sub != -1 && empty_directory(sub);
        if (unlinkat(fd, last.c_str(), AT_REMOVEDIR) == -1) ok = false;
    } else {
        ok = unlinkat(fd, last.c_str(), 0) == 0 || errno == ENOENT;
    }
    close(fd);
    return ok;
}

}  // namespace ostravine::replicator
