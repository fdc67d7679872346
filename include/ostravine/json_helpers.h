// JSON helpers shared by the analyzers, the container and the Watchlists Replicator.
//
// json_to_double and appendObjectsData are exported: engine libraries call
// them too. jsonEscape is internal to torvane.
//
// Ownership: appendObjectsData never copies: it hands references, and the
// target takes a reference of its own to whatever it comes to hold; the
// caller keeps its reference to `objects`. Threads: no state of their own;
// callers keep the values they pass from being changed by another thread.
#ifndef OSTRAVINE_JSON_HELPERS_H
#define OSTRAVINE_JSON_HELPERS_H

#include <cstddef>
#include <string>

#include "OstravineApi.h"
#include "quex/json.h"

namespace ostravine {

// A JSON real as it is, an integer converted, a text converted whole with
// boost::lexical_cast<double> (throws boost::bad_lexical_cast when it is not a
// number, the empty text included), true 1.0; null pointer and anything else 0.0.
OSTRAVINE_API double json_to_double(const quex_json* value);

// Merges result metadata into *target (see the .cpp for the rule). Borrows
// `objects`; *target may be replaced (its old value released).
OSTRAVINE_API void appendObjectsData(quex_json** target, quex_json* objects);

// `text` written as the content of a JSON string: quotation mark, backslash
// and control characters escaped, every other byte copied unchanged.
std::string jsonEscape(const std::string& text);
std::string jsonEscape(const char* text);
// The same, appended to `out` (a reference, changed): the `size` bytes at `text`.
void appendJsonEscaped(std::string& out, const char* text, std::size_t size);

} // namespace ostravine

#endif
