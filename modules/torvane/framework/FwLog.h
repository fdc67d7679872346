// Logging and host allocation helpers of the framework sources (not part of
// the engine interface).
//
// Lines go through the host's logger with the source file's base name, the
// line and the function. A debug line of threshold n prints when the host's
// debug gate opens for n, the module "torvane" or the source file.
#ifndef OSTRAVINE_FW_LOG_H
#define OSTRAVINE_FW_LOG_H

#include "quex/log.h"
#include "quex/memory.h"

#define FW_LOG(level, ...) quex_log((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define FW_ERROR(...) FW_LOG(QUEX_LOG_ERROR, __VA_ARGS__)
#define FW_WARNING(...) FW_LOG(QUEX_LOG_WARNING, __VA_ARGS__)
#define FW_NOTICE(...) FW_LOG(QUEX_LOG_NOTICE, __VA_ARGS__)
#define FW_DEBUG(n, ...)                                          \
    do {                                                          \
        if (quex_debug_enabled((n), "torvane", __FILE_NAME__))    \
            FW_LOG(QUEX_LOG_DEBUG, __VA_ARGS__);                  \
    } while (0)

#define FW_MALLOC(size) __quex_malloc((size), __FILE_NAME__, __LINE__, __func__)
#define FW_REALLOC(ptr, size) __quex_realloc((ptr), (size), __FILE_NAME__, __LINE__, __func__)
#define FW_FREE(ptr) __quex_free((ptr), __FILE_NAME__, __LINE__, __func__)

#endif
