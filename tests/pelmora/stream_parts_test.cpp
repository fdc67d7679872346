// The parts of the event streams that need no camera: the "events:configure" text for a set
// of subscriptions, websocket notify messages turned into audit entries, the line taking of
// the legacy stream's held text, and the URL encoding of the session token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensor_device.h"

using namespace sensor_test;

namespace {

// The result is compared byte for byte with head, filters and tail, so blanks or another order of
// members would fail the test even though the JSON meant the same.
const std::string kHead = "{\"apiVersion\":\"1.0\",\"method\":\"events:configure\",\"params\":{\"eventFilterList\":[";
const std::string kTail = "]}}";

std::string filter(const char *topic) { return std::string("{\"topicFilter\":\"") + topic + "\"}"; }

// A device whose events are all outside the grace period (its connect time is 0).
struct StreamDevice {
    // Members are destroyed in reverse order: the device goes first, while the attributes it still
    // refers to and the port it was given are alive. Keep the device last.
    RefusingPort port;
    Attrs attrs;
    Device device;
    // No camera answers at this port, so port names are absent unless a test adds them with
    // add_port_name. The check is an EXPECT because a constructor cannot hold an ASSERT, which
    // returns from the function.
    explicit StreamDevice(const std::string &userevents)
    {
        attrs.set("DEVIP", "127.0.0.1");
        attrs.set("HTTP_PORT", port.port());
        attrs.set("USEREVENTS", userevents);
        EXPECT_EQ(device.init(attrs, unique_device_id()), 0);
    }
};

// The order comes from the module's table and not from USEREVENTS: "IO.1" before "MotionDetection"
// still puts the motion topic first.
TEST(WsConfigure, OneFilterPerTopicInTableOrder)
{
    struct Case {
        const char *userevents;
        std::vector<const char *> topics;
    };
    // Event types that share a topic give it once, as ManualTrigger and Doorbell do with
    // IO/VirtualPort. An unknown name such as "Bogus" adds no filter, and no subscriptions at all
    // leave an empty list between head and tail.
    const Case cases[] = {
        {"[]", {}},
        {"[\"IO.1\",\"MotionDetection\"]", {"tns1:RuleEngine/CellMotion/Motion", "tns1:Device/tnsaxis:IO/Port"}},
        {"[\"ManualTrigger\"]", {"tns1:Device/tnsaxis:IO/VirtualPort"}},
        {"[\"ManualTrigger\",\"Doorbell\"]", {"tns1:Device/tnsaxis:IO/VirtualPort"}},
        {"[\"PeopleExit\"]", {"tnsaxis:Counter/Counter//."}},
        {"[\"PeopleExit\",\"PeopleEnter\",\"PeopleCounting\"]", {"tnsaxis:Counter/Counter", "tnsaxis:Counter/Counter//."}},
        // A bare port type and a single port of the same row give the row once.
        {"[\"IO\",\"IO.3\"]", {"tns1:Device/tnsaxis:IO/Port"}},
        {"[\"OutputPort.1\",\"Relay.2\",\"VirtualInput.7\"]",
         {"tns1:Device/Trigger/Relay", "tns1:Device/tnsaxis:IO/VirtualInput", "tns1:Device/tnsaxis:IO/OutputPort"}},
        {"[\"NetworkDisconnected\",\"MotionDetectionLegacy\",\"Bogus\"]",
         {"tns1:VideoAnalytics/tnsaxis:MotionDetection", "tns1:Device/tnsaxis:Network/tnsaxis:Lost"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userevents);
        StreamDevice d(c.userevents);
        std::string want = kHead;
        for (size_t i = 0; i < c.topics.size(); ++i) {
            want += (i ? "," : "") + filter(c.topics[i]);
        }
        want += kTail;
        // The text is allocated for the caller, who has to release it with __quex_free, as done
        // below.
        char *text = axis_ws_build_configure(d.device.get());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, want);
        __quex_free(text, __FILE__, __LINE__, __func__);
    }
}

TEST(WsNotify, MessagesToAuditEntries)
{
    // Source and data are inserted as raw JSON, which lets a row pass numbers or booleans where a
    // camera would send strings.
    auto notify = [](const std::string &topic, const std::string &source, const std::string &data) {
        return "{\"apiVersion\":\"1.0\",\"method\":\"events:notify\",\"params\":{\"notification\":{\"topic\":\"" + topic +
               "\",\"timestamp\":1,\"message\":{\"source\":" + source + ",\"key\":{},\"data\":" + data + "}}}}";
    };
    const std::string port = "tns1:Device/tnsaxis:IO/Port", motion = "tns1:RuleEngine/CellMotion/Motion",
                      virtual_port = "tns1:Device/tnsaxis:IO/VirtualPort";
    struct Case {
        const char *name;
        std::string message;
        const char *emitted; // message text of the audit entry, or null for none
        const char *log;     // a line expected in the log, or null
    };
    // A sole state=0 or LogicalState=inactive means the end of motion and is dropped, but a port
    // reports state=0 as an event, and a second data member keeps the motion event too. A source
    // that is not a string counts as empty: {"port":1} falls back to port 0 and comes out as IO.0.
    // Data members that are not strings are left out of the brackets, and with none left the
    // brackets go as well.
    const Case cases[] = {
        {"port with state=0", notify(port, "{\"port\":\"1\"}", "{\"state\":\"0\"}"), "IO.1 (Door) [state=0]", nullptr},
        {"port, first source member decides", notify(port, "{\"port\":\"3\",\"other\":\"1\"}", "{\"state\":\"1\"}"),
         "IO.3 [state=1]", nullptr},
        {"port source not a string", notify(port, "{\"port\":1}", "{\"state\":\"1\"}"), "IO.0 [state=1]",
         "Could not determine port for topic 'tns1:Device/tnsaxis:IO/Port' (source='', index=''); using 0\n"},
        {"motion state=0 dropped", notify(motion, "{}", "{\"state\":\"0\"}"), nullptr, nullptr},
        {"motion LogicalState=inactive dropped", notify(motion, "{}", "{\"LogicalState\":\"inactive\"}"), nullptr, nullptr},
        {"motion active=0 kept", notify(motion, "{}", "{\"active\":\"0\"}"), "MotionDetection [active=0]", nullptr},
        {"motion two members", notify(motion, "{}", "{\"state\":\"1\",\"level\":\"high\"}"),
         "MotionDetection [state=1, level=high]", nullptr},
        {"motion state=0 among others", notify(motion, "{}", "{\"state\":\"0\",\"x\":\"y\"}"),
         "MotionDetection [state=0, x=y]", nullptr},
        {"only non-string data", notify(motion, "{}", "{\"state\":1,\"on\":true}"), "MotionDetection", nullptr},
        {"no data", "{\"method\":\"events:notify\",\"params\":{\"notification\":{\"topic\":\"" + motion +
                        "\",\"message\":{}}}}",
         "MotionDetection", nullptr},
        {"doorbell by source", notify(virtual_port, "{\"port\":\"Doorbell\"}", "{\"state\":\"1\"}"), "Doorbell [state=1]",
         nullptr},
        {"virtual port without source", notify(virtual_port, "{}", "{\"state\":\"1\"}"), "ManualTrigger [state=1]",
         nullptr},
        {"quotation mark in data", notify(motion, "{}", "{\"note\":\"a \\\"b\\\"\"}"), "MotionDetection [note=a \"b\"]",
         nullptr},
        {"not subscribed", notify(port, "{\"port\":\"9\"}", "{\"state\":\"1\"}"), nullptr,
         "Not subscribed to 'IO.9', skipping\n"},
        {"unknown topic", notify("tns1:No/Such", "{\"port\":\"1\"}", "{}"), nullptr,
         "Could not map VAPIX topic 'tns1:No/Such' (source='1')\n"},
        {"method with a blank", "{\"method\":\"events:notify \",\"params\":{\"notification\":{\"topic\":\"" + motion +
                                    "\"}}}",
         nullptr, nullptr},
        {"other method", "{\"method\":\"events:configure\",\"params\":{\"notification\":{\"topic\":\"" + motion + "\"}}}",
         nullptr, nullptr},
        {"topic not a string", "{\"method\":\"events:notify\",\"params\":{\"notification\":{\"topic\":5}}}", nullptr,
         nullptr},
        {"no notification", "{\"method\":\"events:notify\",\"params\":{}}", nullptr, nullptr},
        {"not JSON", "hello\x01", nullptr, "Could not parse WS message: 'hello\\x01'\n"},
        {"JSON but no object", "[1,2]", nullptr, nullptr},
    };
    // The debug level is raised for the whole table because rows also look for log lines; the old
    // level returns at the end of the test.
    HostOptions debug(0, 8);
    // With a connect time of 0, a clock at 1000 seconds puts the messages outside the grace
    // period, so a first event is not absorbed.
    FixedClock clock(1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device per row keeps an earlier MotionDetection from influencing the next one.
        // IO.0 is subscribed so that the fallback port shows up as an entry, and IO.9 is left out
        // for the row that expects a skip.
        StreamDevice d("[\"IO.1\",\"IO.3\",\"IO.0\",\"MotionDetection\",\"Doorbell\",\"ManualTrigger\"]");
        // Only IO.1 gets a name, hence "IO.1 (Door)" but plain "IO.3" in the expected texts.
        d.device.add_port_name("IO.1", "Door");
        // The recorder outlives the device, so it is emptied after set-up and before the message;
        // the count below then belongs to this row alone. The log capture starts here for the same
        // reason.
        quex_auditlog_recorder_reset();
        LogCapture log;
        axis_ws_handle_message(d.device.get(), c.message.c_str());
        if (c.emitted) {
            // This has to be an ASSERT, as the next line reads record 0.
            ASSERT_EQ(quex_auditlog_recorded_count(), 1u) << log.text();
            EXPECT_EQ(AuditRecord(quex_auditlog_recorded_get(0)).message(), c.emitted);
        } else {
            EXPECT_EQ(quex_auditlog_recorded_count(), 0u);
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
    quex_auditlog_recorder_reset();
}

TEST(WsNotify, TracesEachMessage)
{
    StreamDevice d("[]");
    LogCapture log;
    axis_ws_handle_message(d.device.get(), "{}");
    EXPECT_FALSE(log.contains("WS message"));
    // Tracing is a flag of the device that is read for each message, so it can be switched on
    // between two calls without a new init.
    d.device->trace = 1;
    // The control byte 2 must appear in the log as the four characters \x02, so camera text cannot
    // put raw control bytes into the log.
    axis_ws_handle_message(d.device.get(), "{\"a\":\"\x02\"}");
    EXPECT_TRUE(log.contains("WS message: '{\"a\":\"\\x02\"}'\n")) << log.text();
}

TEST(WsNotify, CameraTextInTheLogIsCut)
{
    StreamDevice d("[]");
    LogCapture log;
    const std::string kept(512, 'k');
    // The message has 512 + 1 + 400 = 913 bytes. Cutting at 512 leaves just the k's, and the
    // closing quotation mark in the expected line proves that nothing follows them. The byte 1
    // lies directly behind the cut, so its escape must be missing.
    axis_ws_handle_message(d.device.get(), (kept + "\x01" + std::string(400, 'r')).c_str());
    EXPECT_EQ(log.count("Could not parse WS message: '" + kept + "'\n"), 1u) << log.text();
    EXPECT_FALSE(log.contains("\\x01"));
}

TEST(WsToken, PercentEncodedForTheUrl)
{
    EXPECT_EQ(axis_percent_encode("abcXYZ019-._~"), "abcXYZ019-._~");
    // Were '&' and '=' left as they are, a token could add a parameter of its own to the query.
    // '%' is encoded too, so text that looks encoded already is not taken for an escape.
    EXPECT_EQ(axis_percent_encode("a b&sources=x#y/z?%+"), "a%20b%26sources%3Dx%23y%2Fz%3F%25%2B");
    // Encoding works on bytes, not characters: a two-byte UTF-8 letter gives two escapes, in
    // capital digits, and small values keep their leading zero.
    EXPECT_EQ(axis_percent_encode("\xc3\xa9\x01"), "%C3%A9%01");
    EXPECT_EQ(axis_percent_encode(""), "");
}

// Global because the callback is a plain function. Its address also serves as the data pointer,
// which lets the callback check that the pointer is handed through unchanged.
int g_progress_calls = 0;
void count_progress(int progress, void *data)
{
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(data, &g_progress_calls);
    ++g_progress_calls;
}

TEST(LegacyLines, TakesCompleteLinesAndKeepsTheRest)
{
    const std::string port_line = "Event: tns1:Device/tnsaxis:IO/Port;source=2;index=0\r\n";
    // The part before the x's has 35 characters, and 35 + 476 = 511, so ";index=5" starts exactly
    // at the cut. The long line therefore loses its index and reports IO.0, while the row with 503
    // + 8 = 511 characters keeps it and reports IO.5.
    const std::string long_line = "Event: tns1:Device/tnsaxis:IO/Port;" + std::string(476, 'x') + ";index=5";
    ASSERT_EQ(long_line.size(), 519u);  // its index part lies past the 511 characters kept
    struct Case {
        const char *name;
        std::vector<std::string> turns;  // text arriving before each turn
        std::vector<const char *> emitted;
        std::string held;  // what stays after the last turn
        int lines;         // complete lines taken: each sets the last-line time and calls progress
    };
    // A line runs from "Event:" to the next line feed, so the line feed inside the junk does not
    // end anything, and the junk is removed along with the line after it. Text without "Event:"
    // stays held and counts as no line. An "Event:" with nothing behind it is taken and counted,
    // yet emits nothing.
    const Case cases[] = {
        {"one line with CR LF", {port_line}, {"IO.2"}, "", 1},
        {"split over turns", {"Event: tns1:Device/tns", "axis:IO/Port;source=2", "\n"}, {"IO.2"}, "", 1},
        {"junk before the line goes with it", {"junk\r\nmore junk" + port_line + "tail"}, {"IO.2"}, "tail", 1},
        {"no Event: at all", {"abc\ndef\n"}, {}, "abc\ndef\n", 0},
        {"Event: without its end waits", {"Event: tns1:RuleEngine/CellMotion/Motion"}, {},
         "Event: tns1:RuleEngine/CellMotion/Motion", 0},
        {"several in one turn", {"Event:tns1:RuleEngine/CellMotion/Motion\nEvent: tns1:Device/tnsaxis:IO/Port;index=5\n"},
         {"MotionDetection", "IO.5"}, "", 2},
        {"long line cut to 511 characters", {long_line + "\n"}, {"IO.0"}, "", 1},
        {"line of exactly 511 characters", {long_line.substr(0, 503) + ";index=5\n"}, {"IO.5"}, "", 1},
        {"empty line after Event:", {"Event:\n"}, {}, "", 1},
    };
    HostOptions quiet(0, 0);
    FixedClock clock(5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // IO.0 is among the subscriptions so that the cut line leaves a visible entry instead of
        // being skipped.
        StreamDevice d("[\"IO.0\",\"IO.2\",\"IO.5\",\"MotionDetection\"]");
        quex_auditlog_recorder_reset();
        g_progress_calls = 0;
        // Starts far smaller than the lines, so it has to grow. Both calls below take the address
        // of the pointer, so use text itself afterwards and not an earlier copy of it.
        quex_str *text = quex_str_create(16);
        // 100 is a mark that differs from the 5000 passed as the current time: it survives if no
        // complete line was taken.
        long last_line = 100;
        for (const std::string &t : c.turns) {
            // Appends to what the previous turn left, which is how "Event: tns1:Device/tns" and
            // "axis:IO/Port;source=2" become one line.
            __quex_str_helper2(&text, 0, t.c_str(), t.size(), 1, 0);
            axis_legacy_take_lines(d.device.get(), &text, 5000, &last_line, count_progress, &g_progress_calls);
        }
        EXPECT_EQ(quex_str_buffer(text), c.held);
        EXPECT_EQ(g_progress_calls, c.lines);
        EXPECT_EQ(last_line, c.lines ? 5000 : 100);
        // Stops the test on a mismatch, since the loop below indexes the records by the expected
        // list. Their order must be that of the lines.
        ASSERT_EQ(quex_auditlog_recorded_count(), c.emitted.size());
        for (size_t i = 0; i < c.emitted.size(); ++i) {
            EXPECT_EQ(AuditRecord(quex_auditlog_recorded_get(i)).message(), c.emitted[i]);
        }
        __quex_free(text, __FILE__, __LINE__, __func__);
    }
    quex_auditlog_recorder_reset();
}

TEST(LegacyLines, HeldTextKeepsItsLast64KiB)
{
    StreamDevice d("[\"MotionDetection\"]");
    quex_auditlog_recorder_reset();
    quex_str *text = quex_str_create(16);
    long last_line = 0;
    // With the 32 characters of the begun line the text is 100032 bytes long, so the cut to 65536
    // removes 34496 from the front, all of them junk.
    std::string junk(100000, 'j');
    __quex_str_helper2(&text, 0, junk.c_str(), junk.size(), 1, 0);
    const std::string start = "Event:tns1:RuleEngine/CellMotion";
    __quex_str_helper2(&text, 0, start.c_str(), start.size(), 1, 0);
    // Nothing is complete yet, so this call merely shortens the held text. The progress callback
    // may be null.
    axis_legacy_take_lines(d.device.get(), &text, 1, &last_line, nullptr, nullptr);
    EXPECT_EQ(quex_str_strlen(text), 64u * 1024);
    EXPECT_EQ(std::string(quex_str_buffer(text)).substr(64 * 1024 - start.size()), start);
    // The line begun before the cut still completes.
    __quex_str_helper2(&text, 0, "/Motion\n", 8, 1, 0);
    // The return value is the number of lines taken. The junk still held in front of "Event:"
    // leaves with the line, which is why the length is 0 afterwards.
    EXPECT_EQ(axis_legacy_take_lines(d.device.get(), &text, 1, &last_line, nullptr, nullptr), 1);
    EXPECT_EQ(quex_str_strlen(text), 0u);
    EXPECT_EQ(quex_auditlog_recorded_count(), 1u);
    __quex_free(text, __FILE__, __LINE__, __func__);
    quex_auditlog_recorder_reset();
}

TEST(StreamSetUp, UnusableAddressRefusesBothStreams)
{
    for (const char *devip : {"", "a@b", "host/path"}) {
        SCOPED_TRACE(devip);
        StreamDevice d("[]");
        // The address is replaced after init because init itself refuses one like "a@b". The
        // device reads the same attributes again when a stream starts, so the change reaches both
        // loops. In a URL, '@' would turn the part before it into a user name and '/' would begin
        // the path.
        d.attrs.set("DEVIP", devip);
        LogCapture log;
        // Both loops have to give up before they use their callbacks, which are null here.
        EXPECT_EQ(axis_sensor_loop(d.device.get(), nullptr, nullptr), -1);
        EXPECT_EQ(axis_sensor_loop_ws(d.device.get(), nullptr, nullptr), -1);
        EXPECT_TRUE(log.contains("Failed to get WebSocket session token\n")) << log.text();
    }
}

} // namespace
