// A reader of the face tree in a process of its own, as the tree's readers outside the system
// are: it takes the face-tree lock, reads the watchlist "wl-f", releases the lock, and checks
// that what it read is one whole version: every person's name, picture files and the info
// file's name line carry the same version tag. It repeats until its standard input closes, reads
// once more, and exits 0 when every read was whole and the last one saw `last_version`.
//   tree_reader FACES_DIR LAST_VERSION
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path, bool& present)
{
    std::ifstream in(path, std::ios::binary);
    present = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The version tag of the tree ("" when wl-f is not there yet); "!" when it is not whole.
std::string read_version(const std::string& faces)
{
    const std::string wl = faces + "/wl-f";
    DIR* dir = opendir(wl.c_str());
    if (!dir) return "";
    std::set<std::string> people;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] == 'p') people.insert(e->d_name);
    closedir(dir);
    bool present = false;
    const std::string info = read_file(wl + "/info", present);
    const auto at = info.find("name = ");
    if (!present || at == std::string::npos) return "!";
    const std::string version = info.substr(at + 7, info.find('\n', at) - at - 7);
    if (people.size() != 4) return "!";
    for (const auto& p : people) {
        if (read_file(wl + "/" + p + "/name.txt", present) != version || !present) return "!";
        for (int j = 1; j <= 3; ++j)
            if (read_file(wl + "/" + p + "/" + std::to_string(j) + ".png", present) !=
                    version + "-" + std::to_string(j) ||
                !present)
                return "!";
        if (read_file(wl + "/" + p + "/4.png", present), present) return "!";
    }
    return version;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 64;
    const std::string faces = argv[1];
    const std::string last = argv[2];
    const int fd = open((faces + "/lock").c_str(), O_RDWR);
    if (fd < 0) return 65;
    long reads = 0;
    for (bool final_read = false;;) {
        pollfd in{0, POLLIN, 0};
        // Out of the lock for a moment between reads, so that the writer gets its turn.
        if (poll(&in, 1, 2) > 0) {
            char c;
            final_read = read(0, &c, 1) <= 0;
        }
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &fl) != 0) return 66;
        const std::string version = read_version(faces);
        fl.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &fl);
        ++reads;
        if (version == "!") {
            std::fprintf(stderr, "half-written tree seen after %ld reads\n", reads);
            return 1;
        }
        if (final_read) {
            std::fprintf(stderr, "%ld whole reads, last version '%s'\n", reads, version.c_str());
            return version == last ? 0 : 2;
        }
    }
}
