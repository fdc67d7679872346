// The mapping of Axis event topics (with source and index) to event types,
// over every row of the table and the port-number rules.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "pelmora_internal.h"
#include "sensor_test_support.h"

namespace {

// Checks the topic lookup from three sides: hand-written cases go through vapix_topic_to_ctype,
// literal copies are compared with axis_event_map and axis_port_prefixes, and the map's own rows
// are then fed back through the lookup. Expected values are written out here, so a changed row has
// to be changed in both places. The tests share only constant tables, and each lookup gets a
// buffer of AXIS_TYPE_BUFSIZE bytes owned by its caller. The closing tests cover the limits: a
// number too long for the buffer, near misses of the prefixes, and the notice logged when no port
// is found.
struct TopicCase {
    const char *topic;
    const char *source; // null: none given
    const char *index;  // null: none given
    const char *want;   // null: no type
};

// Quotes the text so that an empty string prints as '' and stays distinct from a null, which
// prints as none.
std::string show(const char *s) { return s ? std::string("'") + s + "'" : std::string("none"); }

// In the port rows, -1 ends the search with no type: source "-1" with index "2" gives null, while
// source "A" is no number and passes on to the index, giving IO.2. Digits are kept as text, so
// "07" stays IO.07, and "2x" is refused as a whole rather than read as 2. A usable source beats
// the index: "12" and "9" give VirtualInput.12.
const TopicCase k_cases[] = {
    // Every non-port row gives its type; a source does not matter for them.
    {"tns1:RuleEngine/CellMotion/Motion", nullptr, nullptr, "MotionDetection"},
    {"tns1:RuleEngine/CellMotion/Motion", "-1", nullptr, "MotionDetection"},
    {"tns1:VideoAnalytics/tnsaxis:MotionDetection", nullptr, nullptr, "MotionDetectionLegacy"},
    {"tnsaxis:CameraApplicationPlatform/CrossLineDetection", nullptr, nullptr, "LineDetection"},
    {"tnsaxis:CameraApplicationPlatform/ObjectAnalyticsDetection", nullptr, nullptr, "IntrusionDetection"},
    {"tns1:VideoSource/tnsaxis:Tampering", nullptr, nullptr, "TamperDetection"},
    {"tns1:AudioSource/tnsaxis:TriggerLevel", nullptr, nullptr, "AudioDetection"},
    {"tns1:VideoSource/tnsaxis:DayNightVision", nullptr, nullptr, "DayNight"},
    {"tns1:Video/PrivacyMask/PrivacyMask", nullptr, nullptr, "PrivacyMask"},
    {"tns1:Device/tnsaxis:Sensor/tnsaxis:PIR", nullptr, nullptr, "PIR"},
    {"tnsaxis:CameraTampering/LensCover", nullptr, nullptr, "LensCover"},
    {"tnsaxis:AudioClass/ScreamDetected", nullptr, nullptr, "ScreamDetected"},
    {"tnsaxis:AudioClass/GlassBreak", nullptr, nullptr, "GlassBreak"},
    {"tnsaxis:AudioClass/Aggression", nullptr, nullptr, "Aggression"},
    {"tnsaxis:CameraApplicationPlatform/ObjectRemoval", nullptr, nullptr, "ObjectRemoval"},
    {"tnsaxis:CameraApplicationPlatform/ObjectAbandonment", nullptr, nullptr, "ObjectAbandonment"},
    {"tnsaxis:CameraApplicationPlatform/Loitering", nullptr, nullptr, "Loitering"},
    {"tnsaxis:CameraApplicationPlatform/FaceDetection", nullptr, nullptr, "FaceDetection"},
    {"tnsaxis:Counter/Counter", nullptr, nullptr, "PeopleCounting"},
    // Two rows share this topic without a filter: the first always wins.
    {"tnsaxis:Counter/Counter//.", nullptr, nullptr, "PeopleEnter"},
    {"tnsaxis:CameraApplicationPlatform/VehicleDetection", nullptr, nullptr, "VehicleDetection"},
    {"tnsaxis:CameraApplicationPlatform/LPR", nullptr, nullptr, "LPR"},
    {"tns1:Storage/tnsaxis:Disruption", nullptr, nullptr, "StorageDisruption"},
    {"tns1:Device/tnsaxis:Network/tnsaxis:Lost", nullptr, nullptr, "NetworkDisconnected"},
    // The source filter tells the two virtual-port rows apart.
    {"tns1:Device/tnsaxis:IO/VirtualPort", "Doorbell", nullptr, "Doorbell"},
    {"tns1:Device/tnsaxis:IO/VirtualPort", "Bell", nullptr, "ManualTrigger"},
    {"tns1:Device/tnsaxis:IO/VirtualPort", nullptr, nullptr, "ManualTrigger"},
    // Port rows: the number comes from the source, then the index, else 0.
    {"tns1:Device/tnsaxis:IO/Port", "3", nullptr, "IO.3"},
    {"tns1:Device/tnsaxis:IO/Port", "-1", "2", nullptr},
    {"tns1:Device/tnsaxis:IO/Port", "A", "2", "IO.2"},
    {"tns1:Device/tnsaxis:IO/Port", "A", nullptr, "IO.0"},
    {"tns1:Device/tnsaxis:IO/Port", nullptr, "-1", nullptr},
    {"tns1:Device/tnsaxis:IO/Port", "07", nullptr, "IO.07"},
    {"tns1:Device/tnsaxis:IO/Port", "", "", "IO.0"},
    {"tns1:Device/tnsaxis:IO/Port", "2x", "x", "IO.0"},
    {"tns1:Device/Trigger/Relay", "", "5", "Relay.5"},
    {"tns1:Device/Trigger/DigitalInput", "1", nullptr, "DigitalInput.1"},
    {"tns1:Device/tnsaxis:IO/SupervisedPort", nullptr, "4", "SupervisedPort.4"},
    {"tns1:Device/tnsaxis:IO/VirtualInput", "12", "9", "VirtualInput.12"},
    {"tns1:Device/tnsaxis:IO/OutputPort", nullptr, nullptr, "OutputPort.0"},
    // Topics are compared exactly.
    {"tns1:RuleEngine/CellMotion/Motion/", nullptr, nullptr, nullptr},
    {"TNS1:RuleEngine/CellMotion/Motion", nullptr, nullptr, nullptr},
    {"tns1:Device/tnsaxis:IO/port", "1", nullptr, nullptr},
    {"", nullptr, nullptr, nullptr},
};

TEST(TopicMap, MapsTopicsSourcesAndIndexes)
{
    for (const TopicCase &c : k_cases) {
        char out[AXIS_TYPE_BUFSIZE];
        // Filled with non-NUL bytes so that a result written without its terminator runs on into
        // the x's and fails the comparison, instead of passing thanks to a leftover zero.
        memset(out, 'x', sizeof out);
        const char *got = vapix_topic_to_ctype(c.topic, c.source, c.index, out);
        // Names the case in each failure below, since the table's rows carry no number or label;
        // it lasts until the end of this iteration.
        SCOPED_TRACE(std::string(c.topic) + " source=" + show(c.source) + " index=" + show(c.index));
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << show(got);
        } else {
            // A missing type ends the whole test, so the cases after it are not run.
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
}

// The table as published, row by row, and the port-type prefixes: the cameras' topics, the
// types that configurations name and the descriptions that discovery shows.
struct PublishedRow {
    const char *description;
    const char *type;
    const char *topic;
    const char *source_filter; // null: none
    // 1 when the type is completed by a port number, as in IO.3, and 0 when it is used as it
    // stands. It is also the exact value expected from axis_is_port_type.
    int32_t port;
};

// The order counts, because rows are compared by position and the first match wins. Doorbell, with
// its filter, must precede ManualTrigger, which has none and would otherwise take the source
// "Doorbell" too.
const PublishedRow k_published[] = {
    {"Motion detection", "MotionDetection", "tns1:RuleEngine/CellMotion/Motion", nullptr, 0},
    {"Motion detection (legacy, deprecated in AXIS OS 5.80)", "MotionDetectionLegacy",
     "tns1:VideoAnalytics/tnsaxis:MotionDetection", nullptr, 0},
    {"Line crossing detection", "LineDetection", "tnsaxis:CameraApplicationPlatform/CrossLineDetection", nullptr, 0},
    {"Region intrusion detection", "IntrusionDetection", "tnsaxis:CameraApplicationPlatform/ObjectAnalyticsDetection",
     nullptr, 0},
    {"Tampering detection", "TamperDetection", "tns1:VideoSource/tnsaxis:Tampering", nullptr, 0},
    {"Audio detection", "AudioDetection", "tns1:AudioSource/tnsaxis:TriggerLevel", nullptr, 0},
    {"Day/Night switch", "DayNight", "tns1:VideoSource/tnsaxis:DayNightVision", nullptr, 0},
    {"Privacy mask", "PrivacyMask", "tns1:Video/PrivacyMask/PrivacyMask", nullptr, 0},
    {"Pir alarm", "PIR", "tns1:Device/tnsaxis:Sensor/tnsaxis:PIR", nullptr, 0},
    {"Sensor alarm (digital input)", "IO", "tns1:Device/tnsaxis:IO/Port", nullptr, 1},
    {"Digital input (GPIO service)", "DigitalInput", "tns1:Device/Trigger/DigitalInput", nullptr, 1},
    {"Relay output", "Relay", "tns1:Device/Trigger/Relay", nullptr, 1},
    {"Supervised input", "SupervisedPort", "tns1:Device/tnsaxis:IO/SupervisedPort", nullptr, 1},
    {"Virtual input", "VirtualInput", "tns1:Device/tnsaxis:IO/VirtualInput", nullptr, 1},
    {"Output port state", "OutputPort", "tns1:Device/tnsaxis:IO/OutputPort", nullptr, 1},
    {"Doorbell pressed", "Doorbell", "tns1:Device/tnsaxis:IO/VirtualPort", "Doorbell", 0},
    {"Manual trigger", "ManualTrigger", "tns1:Device/tnsaxis:IO/VirtualPort", nullptr, 0},
    {"Tampering - lens cover", "LensCover", "tnsaxis:CameraTampering/LensCover", nullptr, 0},
    {"Audio classification - scream", "ScreamDetected", "tnsaxis:AudioClass/ScreamDetected", nullptr, 0},
    {"Audio classification - glass break", "GlassBreak", "tnsaxis:AudioClass/GlassBreak", nullptr, 0},
    {"Audio classification - aggression", "Aggression", "tnsaxis:AudioClass/Aggression", nullptr, 0},
    {"Object removal", "ObjectRemoval", "tnsaxis:CameraApplicationPlatform/ObjectRemoval", nullptr, 0},
    {"Object abandonment", "ObjectAbandonment", "tnsaxis:CameraApplicationPlatform/ObjectAbandonment", nullptr, 0},
    {"Loitering", "Loitering", "tnsaxis:CameraApplicationPlatform/Loitering", nullptr, 0},
    {"Face detection", "FaceDetection", "tnsaxis:CameraApplicationPlatform/FaceDetection", nullptr, 0},
    {"People counting - count", "PeopleCounting", "tnsaxis:Counter/Counter", nullptr, 0},
    {"People counting - enter", "PeopleEnter", "tnsaxis:Counter/Counter//.", nullptr, 0},
    {"People counting - exit", "PeopleExit", "tnsaxis:Counter/Counter//.", nullptr, 0},
    {"Vehicle detection", "VehicleDetection", "tnsaxis:CameraApplicationPlatform/VehicleDetection", nullptr, 0},
    {"License plate recognition", "LPR", "tnsaxis:CameraApplicationPlatform/LPR", nullptr, 0},
    {"Storage disruption", "StorageDisruption", "tns1:Storage/tnsaxis:Disruption", nullptr, 0},
    {"Network disconnected", "NetworkDisconnected", "tns1:Device/tnsaxis:Network/tnsaxis:Lost", nullptr, 0},
};

// Each prefix includes the dot, which keeps a bare "IO" and "IOX.1" from counting as port types.
// The order is compared as well.
const char *const k_published_prefixes[] = {"IO.", "Relay.", "OutputPort.", "SupervisedPort.", "VirtualInput.",
                                            "DigitalInput."};

TEST(TopicMap, TableAsPublished)
{
    // Must come before the loop, which indexes k_published by the map's row count: a longer map
    // would read past the end of the array.
    ASSERT_EQ(AXIS_EVENT_MAP_ROWS, static_cast<int>(std::size(k_published)));
    for (int i = 0; i < AXIS_EVENT_MAP_ROWS; ++i) {
        const axis_event_row &row = axis_event_map[i];
        const PublishedRow &want = k_published[i];
        SCOPED_TRACE("row " + std::to_string(i) + " " + want.type);
        EXPECT_STREQ(row.description, want.description);
        EXPECT_STREQ(row.type, want.type);
        EXPECT_STREQ(row.topic, want.topic);
        if (want.source_filter) {
            EXPECT_STREQ(row.source_filter, want.source_filter);
        } else {
            // No filter has to be a null pointer; an empty string fails here.
            EXPECT_EQ(row.source_filter, nullptr) << show(row.source_filter);
        }
        EXPECT_EQ(row.port, want.port);
    }
    // Declared outside the loop because its final value is the length of the list, which ends at a
    // null pointer.
    size_t n = 0;
    for (; axis_port_prefixes[n]; ++n) {
        // Stops the test before the next line reads past the six expected prefixes: a seventh one
        // fails here with n = 6.
        ASSERT_LT(n, std::size(k_published_prefixes)) << "more prefixes than published: " << axis_port_prefixes[n];
        EXPECT_STREQ(axis_port_prefixes[n], k_published_prefixes[n]) << "prefix " << n;
    }
    // Catches a list that is too short, which the loop alone would accept: with the last prefix
    // gone, n ends at 5.
    EXPECT_EQ(n, std::size(k_published_prefixes)) << "the list ends after the published prefixes";
}

// A row is reachable when its own topic gives back its own type, so no earlier row hides it.
// PeopleExit cannot pass this, as PeopleEnter comes first with the same topic and no filter
// either.
TEST(TopicMap, EveryRowIsReachableExceptTheShadowedExitRow)
{
    // Adding or removing a row means changing this number as well as k_published.
    ASSERT_EQ(AXIS_EVENT_MAP_ROWS, 32);
    for (int i = 0; i < AXIS_EVENT_MAP_ROWS; ++i) {
        const axis_event_row &row = axis_event_map[i];
        char out[AXIS_TYPE_BUFSIZE];
        // A filtered row is asked with its own filter as the source, or it would not match. The
        // others get "9" with index "1", so a port row that wrongly preferred the index would end
        // in .1 instead of .9.
        const char *got = vapix_topic_to_ctype(row.topic, row.source_filter ? row.source_filter : "9", "1", out);
        SCOPED_TRACE(row.type);
        ASSERT_NE(got, nullptr);
        std::string want = row.type;
        if (row.port) {
            want += ".9";
        }
        if (std::strcmp(row.type, "PeopleExit") == 0) {
            EXPECT_STREQ(got, "PeopleEnter");
        } else {
            // The std::string operand makes this compare the texts, not the pointers.
            EXPECT_EQ(want, got);
        }
        // Asks about the completed name: IO.9 must count as a port type, MotionDetection must not.
        EXPECT_EQ(axis_is_port_type(want.c_str()), row.port) << want;
    }
}

TEST(TopicMap, LongPortNumberIsCutToTheBuffer)
{
    std::string source(100, '7');
    char out[AXIS_TYPE_BUFSIZE];
    const char *got = vapix_topic_to_ctype("tns1:Device/tnsaxis:IO/Port", source.c_str(), nullptr, out);
    // A port type is built in the caller's buffer and that same pointer is returned, so the result
    // lives only as long as out.
    ASSERT_EQ(got, out);
    EXPECT_EQ(std::strlen(got), 63u);
    // The 3 characters of "IO." and 60 of the 100 digits make the 63 expected above; the NUL takes
    // one more byte.
    EXPECT_EQ(std::string(got), "IO." + std::string(60, '7'));
}

// The zeros are near misses: "IO" lacks the dot, "IOX.1" has a letter before it, and the empty
// text matches no prefix.
TEST(TopicMap, PortTypesByPrefix)
{
    struct {
        const char *type;
        int port;
    } cases[] = {
        {"IO.3", 1},           {"Relay.1", 1},       {"OutputPort.0", 1}, {"SupervisedPort.2", 1},
        {"VirtualInput.5", 1}, {"DigitalInput.7", 1}, {"IO", 0},           {"IOX.1", 0},
        {"MotionDetection", 0}, {"Doorbell", 0},     {"", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(axis_is_port_type(c.type), c.port) << c.type;
    }
}

TEST(TopicMap, UnknownPortIsNoticedWithTheCameraTextsEscaped)
{
    // Created before the lookup so that the notice it logs is captured.
    sensor_test::LogCapture log;
    char out[AXIS_TYPE_BUFSIZE];
    // The line break makes the source no number and there is no index, so the port falls back to
    // 0.
    EXPECT_STREQ(vapix_topic_to_ctype("tns1:Device/tnsaxis:IO/Port", "a\nb", nullptr, out), "IO.0");
    // The line break is logged as the four characters \x0a, so a camera's text cannot start a log
    // line of its own. The null index shows as an empty text.
    EXPECT_TRUE(log.contains("Could not determine port for topic 'tns1:Device/tnsaxis:IO/Port' "
                             "(source='a\\x0ab', index=''); using 0\n"))
        << log.text();
}

} // namespace
