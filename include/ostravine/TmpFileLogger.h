// Writer of an analyzer's diagnostic file.
//
// The analyzer of an engine that runs inside the host process keeps a small
// text file beside the engine's own logs (the temporary directory + "/" +
// object id + "." + engine name + ".log"). Each write opens the file, writes
// one text and closes it again, so no descriptor stays open between lines and
// the file may be removed or rotated at any time. The first successful open
// empties the file; later ones append.
//
// The file is opened without following a symbolic link, created with mode
// 0600, and refused when it is not a regular file, since it lives in a
// directory that other users can write.
//
// The writer also remembers the last frame size the analyzer reported to the
// file, so that the size lines are written only when the size changes. It is
// kept here, in the padding after `opened`, because the analyzer's own layout
// is fixed for engine libraries; the writer's size and the offset of `path`
// stay as they were.
//
// Ownership: the analyzer owns its writer (`Analyzer::tmpLog_`); the file is
// left in place when the writer goes. Threads: no lock; each line is one whole
// open, write and close, so lines of different threads never mix inside a line.
#ifndef OSTRAVINE_TMP_FILE_LOGGER_H
#define OSTRAVINE_TMP_FILE_LOGGER_H

#include <string>

#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API TmpFileLogger {
public:
    // Creates or empties the file at path (taken by reference, copied).
    explicit TmpFileLogger(const std::string& path);
    ~TmpFileLogger();

    TmpFileLogger(const TmpFileLogger&) = delete;
    TmpFileLogger& operator=(const TmpFileLogger&) = delete;

    // Writes the printf-formatted text; nothing when the file cannot be opened.
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the text (taken by reference) and a newline.
    void write(const std::string& text);

    // Notes the frame size the analyzer is about to report; true when it is
    // the first one or differs from the one noted before. Called on the
    // thread that pushes frames to the analyzer.
    bool noteFrameSize(unsigned short width, unsigned short height);

    bool opened;

private:
    bool sizeNoted_;
    unsigned short notedWidth_;
    unsigned short notedHeight_;

public:
    std::string path;

private:
    // Opens the file for one write: appending once it has been opened, else
    // emptying it. -1 when it cannot be opened or is not a regular file.
    int openForWrite(bool append);
};

} // namespace ostravine

#endif
