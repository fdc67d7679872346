// The face tree under `faces_dir_path` and the miss file beside it: one directory per facial
// watchlist (named by its id, holding its "info" file) with one directory per person (named by
// the entry id, holding "name.txt" and the pictures "1.png", "2.png"...), the lock that guards
// the tree, and the removal of paths below it without following links.
// Only the replicator thread writes the tree, and always while it holds the face-tree lock, so a
// process that takes the same lock never sees a change half done.
// Ownership: the tree belongs to the replicator; readers outside this system only read it.

#include "watchlists_replicator_internal.h"

#include <quex/base64.h>
#include <quex/dirs.h>
#include <quex/log.h>
#include <quex/memory.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/interprocess/exceptions.hpp>

namespace ostravine::replicator {

std::optional<std::string> last_miss_action;
bool miss_action_changed = false;

boost::format facial_wl_info_fmt("action = %1%\nname = %2%\ndescription = %3%\nthreshold = %4%\n");
boost::format pic_path_fmt("%s/%d.png");

void forget_miss_action()
{
    last_miss_action.reset();
    miss_action_changed = false;
}

std::string one_line(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

bool valid_path_part(const std::string& part)
{
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    // A name the file system can never hold would fail every cycle, and its removal too.
    long name_max = pathconf(faces_dir_path.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    return part.size() <= static_cast<std::size_t>(name_max);
}

bool valid_watchlist_dir(const std::string& id)
{
    // The lock file and the miss file share the tree's root with the watchlists' directories.
    return valid_path_part(id) && id != "lock" && id != "miss";
}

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

bool write_miss_file()
{
    FILE* file = std::fopen(miss_file_path.c_str(), "w");
    if (!file) return false;
    const std::string text = one_line(last_miss_action.value_or("")) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    if (written && closed) miss_action_changed = false;
    return written && closed;
}

std::vector<std::string> del_persons(const std::vector<std::string>& paths)
{
    std::vector<std::string> failed;
    for (const auto& path : paths) {
        // A watchlist id, or a watchlist id and an entry id: both come from stored texts.
        const auto slash = path.find('/');
        const bool usable = slash == std::string::npos
                                ? valid_watchlist_dir(path)
                                : valid_watchlist_dir(path.substr(0, slash)) &&
                                      valid_path_part(path.substr(slash + 1));
        if (!usable) {
            WLR_ERROR("Refusing to delete '%s': not a face-tree path\n", path.c_str());
            continue;
        }
        WLR_NOTICE("deleting person '%s'\n", path.c_str());
        if (!remove_below(faces_dir_path, path)) failed.push_back(path);
    }
    return failed;
}

namespace {

bool write_text_file(const std::string& path, const char* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool add_facial_wl_info(const std::map<std::string, std::string>& info)
{
    bool ok = true;
    for (const auto& [id, text] : info) {
        if (!valid_watchlist_dir(id)) {
            WLR_ERROR("Refusing watchlist_id='%s' as a face-tree directory name\n", id.c_str());
            continue;
        }
        const std::string dir = faces_dir_path + "/" + id;
        if (DIR* d = opendir(dir.c_str())) {
            closedir(d);
        } else if (quex_mkdir(dir.c_str(), 0755) == -1) {
            WLR_ERROR("Could not create directory by path '%s': %s\n", dir.c_str(),
                      std::strerror(errno));
            ok = false;
            continue;
        }
        if (!write_text_file(dir + "/info", text.data(), text.size())) ok = false;
    }
    return ok;
}

bool process_facial_entries(quex_json* entries)
{
    bool ok = true;
    const std::size_t n = quex_json_array_size(entries);
    for (std::size_t k = 0; k < n; ++k) {
        quex_json* x = quex_json_array_get(entries, k);
        quex_json* pictures = quex_json_object_get(x, "entry");
        quex_json* wl = quex_json_object_get(x, "watchlist_id");
        quex_json* description = quex_json_object_get(x, "description");
        quex_json* entry_id = quex_json_object_get(x, "watchlist_entry_id");
        if (!quex_json_is_array(pictures)) {
            WLR_WARNING("entry[%zu] is empty or not of an array type\n", k);
            continue;
        }
        if (!quex_json_is_string(wl) || !quex_json_is_string(description) ||
            !quex_json_is_string(entry_id)) {
            WLR_WARNING("entry[%zu]: not enough attributes or wrong type\n", k);
            continue;
        }
        const std::string wl_id = quex_json_string_get(wl);
        const std::string person = quex_json_string_get(entry_id);
        // The lengths tell an embedded NUL apart: such a name would not be the server's.
        if (!valid_watchlist_dir(wl_id) || wl_id.size() != quex_json_string_length(wl) ||
            !valid_path_part(person) || person.size() != quex_json_string_length(entry_id)) {
            WLR_ERROR("Refusing entry[%zu] (watchlist_id='%s', watchlist_entry_id='%s'): not "
                      "usable as face-tree directory names\n",
                      k, wl_id.c_str(), person.c_str());
            continue;
        }
        const std::string relative = wl_id + "/" + person;
        const std::string path = faces_dir_path + "/" + relative;
        WLR_DEBUG(8, "Removing path '%s' recursively...\n", path.c_str());
        if (!remove_below(faces_dir_path, relative)) ok = false;
        if (quex_mkdir(path.c_str(), 0755) == -1) {
            WLR_ERROR("Could not create entry path '%s': %s\n", path.c_str(), std::strerror(errno));
            ok = false;
            continue;
        }
        WLR_DEBUG(8, "Created entry path '%s'\n", path.c_str());
        const char* name = quex_json_string_get(description);
        if (!write_text_file(path + "/name.txt", name, std::strlen(name))) ok = false;

        const std::size_t count = quex_json_array_size(pictures);
        for (std::size_t j = 0; j < count; ++j) {
            quex_json* picture = quex_json_array_get(pictures, j);
            if (!quex_json_is_string(picture)) {
                WLR_ERROR("entry[%zu]: not a string\n", j);
                continue;
            }
            pic_path_fmt.clear();
            const std::string file_path = (pic_path_fmt % path % static_cast<int>(j + 1)).str();
            FILE* file = std::fopen(file_path.c_str(), "w");
            if (!file) {
                ok = false;
                continue;
            }
            const char* text = quex_json_string_get(picture);
            const std::size_t max = 3 * std::strlen(text) / 4;
            auto* buffer = static_cast<unsigned char*>(
                __quex_calloc(max + 1, 1, k_log_file, __LINE__, __func__));
            const int decoded =
                buffer ? quex_base64decode(buffer, text, static_cast<int>(max)) : 0;
            if (!buffer) ok = false;
            if (decoded > 0 &&
                std::fwrite(buffer, 1, static_cast<std::size_t>(decoded), file) !=
                    static_cast<std::size_t>(decoded))
                ok = false;
            if (std::fclose(file) != 0) ok = false;
            __quex_free(buffer, k_log_file, __LINE__, __func__);
        }
    }
    return ok;
}

}  // namespace ostravine::replicator
