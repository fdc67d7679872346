// Helpers of the sensor tests: log capture, device attributes, a fixed host clock, audit
// records and unique device ids. Each helper restores what it changed when it goes away.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <utility>

#include "quex/audit.h"
#include "quex/clock.h"
#include "quex/config.h"
#include "quex/json.h"
#include "quex/log.h"
#include "quex/memory.h"

namespace sensor_test {

// Captures the host's log lines for the helper's life.
class LogCapture {
public:
    LogCapture() { quex_log_capture(1); }
    ~LogCapture() { quex_log_capture(0); }
    std::string text() const
    {
        char *t = quex_log_captured();
        std::string s = t ? t : "";
        __quex_free(t, __FILE__, __LINE__, __func__);
        return s;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const
    {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) {
            ++n;
        }
        return n;
    }
};

// Device attributes as the host hands them over; owns the category.
class Attrs {
public:
    Attrs(std::initializer_list<std::pair<const char *, std::string>> vars = {})
        : cat_(quex_category_new("device", "", -1))
    {
        for (auto &v : vars) {
            set(v.first, v.second);
        }
    }
    ~Attrs() { quex_category_destroy(cat_); }
    Attrs(const Attrs &) = delete;
    Attrs &operator=(const Attrs &) = delete;
    void set(const char *name, const std::string &value) { quex_variable_update(cat_, name, value.c_str()); }
    quex_category *get() const { return cat_; }

private:
    quex_category *cat_;
};

// Fixes the host clock at `seconds` for the helper's life; move it with advance().
class FixedClock {
public:
    explicit FixedClock(long seconds, long usec = 0)
    {
        struct timeval tv {seconds, usec};
        quex_clock_set(&tv);
    }
    ~FixedClock() { quex_clock_set(nullptr); }
    void set(long seconds, long usec = 0)
    {
        struct timeval tv {seconds, usec};
        quex_clock_set(&tv);
    }
};

// Sets host option bits and the debug level for the helper's life.
class HostOptions {
public:
    HostOptions(unsigned options, int debug) : options_(quex_options), debug_(option_debug)
    {
        quex_options = options;
        option_debug = debug;
    }
    ~HostOptions()
    {
        quex_options = options_;
        option_debug = debug_;
    }

private:
    unsigned options_;
    int debug_;
};

// `piece` written `n` times.
inline std::string repeated(int n, const std::string &piece)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += piece;
    }
    return s;
}

// True when `text` is well-formed UTF-8: the host's JSON holds nothing else, so it is the judge.
inline bool valid_utf8(const std::string &text)
{
    quex_json *j = quex_json_stringn_create(text.data(), text.size());
    quex_json_unref(j);
    return j != nullptr;
}

// A device id (hexadecimal text) no other test of the process uses.
inline std::string unique_device_id()
{
    static std::atomic<unsigned> next{1};
    char id[32];
    snprintf(id, sizeof id, "%x%04x", static_cast<unsigned>(getpid() & 0xffff), next.fetch_add(1));
    return id;
}

// One recorded audit-log record (owns its reference).
struct AuditRecord {
    quex_json *json = nullptr;
    AuditRecord() = default;
    explicit AuditRecord(quex_json *j) : json(j) {}
    AuditRecord(AuditRecord &&o) noexcept : json(std::exchange(o.json, nullptr)) {}
    AuditRecord &operator=(AuditRecord &&o) noexcept
    {
        std::swap(json, o.json);
        return *this;
    }
    ~AuditRecord() { quex_json_unref(json); }
    quex_json *entry() const { return quex_json_object_get(json, "entry"); }
    std::string entry_text(const char *key) const
    {
        const char *s = quex_json_string_get(quex_json_object_get(entry(), key));
        return s ? s : "";
    }
    std::string message() const
    {
        const char *s = quex_json_string_get(quex_json_object_get(
            quex_json_object_get(
                quex_json_object_get(quex_json_object_get(quex_json_object_get(entry(), "v2"), "classifiers"),
                                     "message"),
                "attrs"),
            "text"));
        return s ? s : "";
    }
    // A member of the entry as compact text; "none" when the entry has no such member.
    std::string dump(const char *key) const
    {
        quex_json *v = quex_json_object_get(entry(), key);
        if (!v) {
            return "none";
        }
        char *t = quex_json_dump_string_format(v, QUEX_JSON_COMPACT);
        std::string s = t ? t : "";
        quex_json_free(t);
        return s;
    }
};

} // namespace sensor_test
