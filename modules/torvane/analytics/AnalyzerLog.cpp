// Logging of the analyzers: the host's logger plus the diagnostic file.
#include "AnalyzerLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <sys/time.h>

namespace ostravine {

namespace {

// Levels other than error and warning, notices included, read as INFO. The trailing space
// separates the word from the source name in writeLine.
const char* levelWord(int level) {
    switch (level) {
    case QUEX_LOG_ERROR: return "ERROR ";
    case QUEX_LOG_WARNING: return "WARN ";
    default: return "INFO ";
    }
}

std::string format(const char* format, va_list args) {
    va_list copy;
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and `args`
    // stays fresh for a second pass.
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // n excludes the terminating NUL: 511 characters still fit the 512-byte buffer, 512 take the
    // second pass.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // The extra byte holds the NUL of vsnprintf and is cut off again below.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// `file` must not be null; both callers check it first.
void writeLine(TmpFileLogger* file, int level, const char* source, int line, const std::string& message) {
    timeval now;
    gettimeofday(&now, nullptr);
    quex_tm tm;
    quex_localtime(&now, &tm, nullptr);
    char date[40] = "";
    quex_strftime(date, sizeof date, quex_logger_get_dateformat(), &tm);
    file->write("[%s] %s%s:%d: %s", date, levelWord(level), source, line, message.c_str());
}

} // namespace

void analyzerLog(TmpFileLogger* file, int level, const char* source, int line, const char* function,
                 const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string message = format(fmt, args);
    va_end(args);
    // Passed as an argument, a percent sign in the finished message is not read as a conversion.
    quex_log(level, source, line, function, "%s", message.c_str());
    if (file)
        writeLine(file, level, source, line, message);
}

void analyzerFileLine(TmpFileLogger* file, int level, const char* source, int line, const char* fmt, ...) {
    // Leaving here also saves the formatting.
    if (!file)
        return;
    va_list args;
    va_start(args, fmt);
    const std::string message = format(fmt, args);
    va_end(args);
    writeLine(file, level, source, line, message);
}

} // namespace ostravine
