// The exception that Thread's start, join and detach throw.
//
// Carries one message text; thrown and caught by value, also across the
// boundary between torvane and engine libraries (its typeinfo is exported).
// what() hands out a pointer into the exception, valid while it lives.
#ifndef OSTRAVINE_THREAD_EXCEPTION_H
#define OSTRAVINE_THREAD_EXCEPTION_H

#include <string>

#include "OstravineApi.h"

namespace ostravine {

class OSTRAVINE_API ThreadException {
public:
    // Copies the text, taken by reference.
    explicit ThreadException(const std::string& message);
    // Reference to the text, valid while the exception lives.
    const std::string& message() const;
    const char* what() const;

private:
    std::string message_;
};

} // namespace ostravine

#endif
