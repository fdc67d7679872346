// Diagnostic file of an analyzer: one open, write and close per line.
#include "TmpFileLogger.h"

#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostravine {

TmpFileLogger::TmpFileLogger(const std::string& filePath)
    : opened(false), sizeNoted_(false), notedWidth_(0), notedHeight_(0), path(filePath) {
    int fd = openForWrite(false);
    if (fd >= 0) {
        close(fd);
        opened = true;
    }
}

TmpFileLogger::~TmpFileLogger() = default;

bool TmpFileLogger::noteFrameSize(unsigned short width, unsigned short height) {
    if (sizeNoted_ && width == notedWidth_ && height == notedHeight_)
        return false;
    sizeNoted_ = true;
    notedWidth_ = width;
    notedHeight_ = height;
    return true;
}

int TmpFileLogger::openForWrite(bool append) {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open;
    // it is refused below like any other file that is not a regular one.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!append && ftruncate(fd, 0) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

void TmpFileLogger::write(const char* format, ...) {
    int fd = openForWrite(opened);
    if (fd < 0)
        return;
    opened = true;
    va_list args;
    va_start(args, format);
    vdprintf(fd, format, args);
    va_end(args);
    close(fd);
}

void TmpFileLogger::write(const std::string& text) {
    write("%s\n", text.c_str());
}

} // namespace ostravine
