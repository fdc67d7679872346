// Logging of the analyzers.
//
// Notices, warnings and errors go through the host's logger and, when the
// analyzer has a diagnostic file (a TmpFileLogger, borrowed for the call, may
// be null), are also written there as one line
//   "[date] LEVEL file:line: message"
// with the host logger's date format and the level words "INFO ", "WARN " and
// "ERROR ". Debug lines go to the host's logger only, through the debug gate
// of the module "torvane" and the source file. Some lines go to the
// diagnostic file only (ANA_FILE_ONLY). Any thread may log.
#ifndef OSTRAVINE_ANALYZER_LOG_H
#define OSTRAVINE_ANALYZER_LOG_H

#include "TmpFileLogger.h"
#include "quex/log.h"
#include "quex/memory.h"

namespace ostravine {

void analyzerLog(TmpFileLogger* file, int level, const char* source, int line, const char* function,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
void analyzerFileLine(TmpFileLogger* file, int level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace ostravine

#define ANA_LEVEL_NOTICE QUEX_LOG_NOTICE
#define ANA_LEVEL_WARNING QUEX_LOG_WARNING
#define ANA_LEVEL_ERROR QUEX_LOG_ERROR

#define analyzerDebugOn(n) quex_debug_enabled((n), "torvane", __FILE_NAME__)
#define ANA_DEBUG(n, ...)                                                          \
    do {                                                                           \
        if (analyzerDebugOn(n))                                                    \
            quex_log(QUEX_LOG_DEBUG, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
#define ANA_NOTICE(file, ...) \
    ::ostravine::analyzerLog((file), QUEX_LOG_NOTICE, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define ANA_WARNING(file, ...) \
    ::ostravine::analyzerLog((file), QUEX_LOG_WARNING, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define ANA_ERROR(file, ...) \
    ::ostravine::analyzerLog((file), QUEX_LOG_ERROR, __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define ANA_FILE_ONLY(file, level, ...) \
    ::ostravine::analyzerFileLine((file), (level), __FILE_NAME__, __LINE__, __VA_ARGS__)

// Host allocations with the caller's source location.
#define ANA_STRDUP(text) __quex_strdup((text), __FILE_NAME__, __LINE__, __func__)
#define ANA_FREE(ptr) __quex_free((ptr), __FILE_NAME__, __LINE__, __func__)

#endif
