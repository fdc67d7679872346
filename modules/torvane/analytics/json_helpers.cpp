// JSON helpers: numeric reading, the metadata merge rule and string escaping.
#include "json_helpers.h"

#include <cstdio>

#include <boost/lexical_cast.hpp>

namespace ostravine {

double json_to_double(const quex_json* value) {
    if (!value)
        return 0.0;
    switch (quex_json_typeof(value)) {
    case QUEX_JSON_REAL:
        return quex_json_real_get(value);
    case QUEX_JSON_INTEGER:
        return static_cast<double>(quex_json_integer_get(value));
    case QUEX_JSON_STRING:
        return boost::lexical_cast<double>(std::string(quex_json_string_get(value), quex_json_string_length(value)));
    case QUEX_JSON_TRUE:
        return 1.0;
    default:
        return 0.0;
    }
}

// The merge rule:
// - nothing happens for a null target pointer, null objects, or objects that
//   are neither an object nor an array, nor for an empty object or array;
// - an object is appended to an array target; any other target (null
//   included) is released and replaced by a new array holding the object;
// - an array becomes the target itself when the target is null or not an
//   array (shared, non-object elements included); into an array target only
//   its object elements are appended, in order.
void appendObjectsData(quex_json** target, quex_json* objects) {
    if (!target || !objects)
        return;
    int type = quex_json_typeof(objects);
    if (type == QUEX_JSON_OBJECT) {
        if (quex_json_object_size(objects) == 0)
            return;
        if (*target && quex_json_typeof(*target) == QUEX_JSON_ARRAY) {
            quex_json_array_append(*target, quex_json_ref(objects));
            return;
        }
        quex_json* array = quex_json_array_create();
        if (!array)
            return;
        quex_json_array_append(array, quex_json_ref(objects));
        quex_json_unref(*target);
        *target = array;
        return;
    }
    if (type != QUEX_JSON_ARRAY || quex_json_array_size(objects) == 0)
        return;
    if (*target && quex_json_typeof(*target) == QUEX_JSON_ARRAY) {
        size_t count = quex_json_array_size(objects);
        for (size_t i = 0; i < count; ++i) {
            quex_json* element = quex_json_array_get(objects, i);
            if (element && quex_json_typeof(element) == QUEX_JSON_OBJECT)
                quex_json_array_append(*target, quex_json_ref(element));
        }
        return;
    }
    quex_json* shared = quex_json_ref(objects);
    quex_json_unref(*target);
    *target = shared;
}

void appendJsonEscaped(std::string& out, const char* text, std::size_t size) {
    // Runs of bytes that need no escape are copied whole: most texts are one such run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        }
    }
    out.append(text + run, size - run);
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    appendJsonEscaped(out, text.data(), text.size());
    return out;
}

std::string jsonEscape(const char* text) {
    return text ? jsonEscape(std::string(text)) : std::string();
}

} // namespace ostravine
