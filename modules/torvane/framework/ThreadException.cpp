// ThreadException: the message carrier of the thread operations.
#include "ThreadException.h"

namespace ostravine {

ThreadException::ThreadException(const std::string& message) : message_(message) {}

const std::string& ThreadException::message() const { return message_; }

const char* ThreadException::what() const { return message_.c_str(); }

} // namespace ostravine
