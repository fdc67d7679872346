// One line of the legacy event stream: topic, source and index parts, subscription check,
// then emission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor_device.h"

using namespace sensor_test;

namespace {

// Feeds single "Event:" lines to process_event_text and checks what reaches the audit-log recorder
// and the debug log. A table drives the first test: a row gets a fresh Device built on shared
// attributes, the recorder is emptied, the line is processed, and then the record count, the
// message and an optional log fragment are compared. The recorder outlives the devices, so it is
// reset before a row is run and once more after the last. The second test checks that the raw line
// is logged once the device's trace field is set.
struct LineCase {
    const char *line;
    const char *emitted; // the event type pushed, or null for none
    const char *log;     // a debug line expected (or null)
};

TEST(EventLine, ParsesAndEmitsSubscribedEvents)
{
    // For a port topic a non-zero index wins over the source: source=2;index=4 gives IO.4, while
    // source=2;index=0 falls back to IO.2. Keys are case-sensitive, so "Source=2" counts as no
    // source and gives IO.0. Of two sources the last one counts, and -1 emits nothing.
    const std::vector<LineCase> cases = {
        {"Event: tns1:Device/tnsaxis:IO/Port;source=2;index=0", "IO.2", nullptr},
        {"Event:tns1:RuleEngine/CellMotion/Motion", "MotionDetection", nullptr},
        {"Event:    tns1:VideoSource/tnsaxis:Tampering;foo;bar=1", "TamperDetection", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port; source=2;index=4", "IO.4", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;Source=2;index=4", "IO.4", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;Source=2", "IO.0", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;source=1;source=5", "IO.5", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;source=5=6;index=2", "IO.2", nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;source=-1", nullptr, nullptr},
        {"Event: tns1:Device/tnsaxis:IO/Port;source=9", nullptr, "Not subscribed to 'IO.9', skipping\n"},
        {"Event:\ttns1:RuleEngine/CellMotion/Motion", nullptr, "Could not map VAPIX topic '\\x09tns1:"},
        {"Event: tns1:Nothing/Here;source=abc", nullptr, "Could not map VAPIX topic 'tns1:Nothing/Here' (source='abc')\n"},
        {"Event: tns1:RuleEngine/CellMotion/Motion ;source=1", nullptr, "Could not map VAPIX topic"},
    };
    RefusingPort port;
    // IO.9 is left out on purpose: the source=9 row maps to an event type and is then stopped by
    // the subscription check.
    Attrs attrs{{"DEVIP", "127.0.0.1"},
                {"HTTP_PORT", port.port()},
                {"USEREVENTS", "[\"IO.0\",\"IO.2\",\"IO.4\",\"IO.5\",\"MotionDetection\",\"TamperDetection\"]"}};
    HostOptions debug(0, 8);
    FixedClock clock(1000);
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line);
        Device device;
        ASSERT_EQ(device.init(attrs, unique_device_id()), 0);
        quex_auditlog_recorder_reset();
        LogCapture log;
        process_event_text(device.get(), c.line);
        if (c.emitted) {
            ASSERT_EQ(quex_auditlog_recorded_count(), 1u);
            AuditRecord r(quex_auditlog_recorded_get(0));
            EXPECT_EQ(r.message(), c.emitted) << "no state text on the legacy stream";
        } else {
            EXPECT_EQ(quex_auditlog_recorded_count(), 0u);
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    quex_auditlog_recorder_reset();
}

TEST(EventLine, TracesTheRawLine)
{
    RefusingPort port;
    Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", port.port()}, {"USEREVENTS", "[]"}};
    Device device;
    ASSERT_EQ(device.init(attrs, unique_device_id()), 0);
    LogCapture log;
    process_event_text(device.get(), "Event: a;b");
    EXPECT_FALSE(log.contains("Raw VAPIX event"));
    device->trace = 1;

    // Control characters and bytes outside well-formed UTF-8 are written as \xNN; well-formed
    // characters stay as they are, and the 512 bytes shown end at a whole character.
    struct Case {
        const char *what;
        std::string line;
        std::string shown;
    };
    const std::string prefix = "Event: ";
    const std::vector<Case> cases = {
        {"control character", "Event: a;b\x01", "Event: a;b\\x01"},
        {"bytes that are not UTF-8", "Event: a\xff\xfe;b", "Event: a\\xff\\xfe;b"},
        {"each byte of a cut or overlong sequence", "Event: \xe2\x82;\xc0\xaf", "Event: \\xe2\\x82;\\xc0\\xaf"},
        {"surrogate and above U+10FFFF", "Event: \xed\xa0\x80\xf4\x90\x80\x80",
         "Event: \\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"well-formed characters", "Event: T\xc3\xbcr \xe9\x96\x80 \xf0\x9f\x98\x80",
         "Event: T\xc3\xbcr \xe9\x96\x80 \xf0\x9f\x98\x80"},
        {"cut at 512 bytes before a character that does not fit", prefix + repeated(300, "\xc3\xa9"),
         prefix + repeated(252, "\xc3\xa9")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture traced;
        process_event_text(device.get(), c.line.c_str());
        std::string text = traced.text();
        EXPECT_TRUE(valid_utf8(text)) << text;
        EXPECT_TRUE(traced.contains("Raw VAPIX event: '" + c.shown + "'\n")) << text;
    }
}

} // namespace
