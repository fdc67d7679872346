// Event emission: grace period, incident rules, event objects, snapshot requests and
// classifiers, with the host clock fixed and moved by each step.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sensor_device.h"

using namespace sensor_test;

namespace {

// What a step must do. absorbed and dropped push no message; new_incident pushes one with a new
// context and the classifiers; continued pushes one under the context the type already has.
enum class Outcome { absorbed, dropped, new_incident, continued };

const char *name_of(Outcome o)
{
    switch (o) {
    case Outcome::absorbed: return "absorbed";
    case Outcome::dropped: return "dropped";
    case Outcome::new_incident: return "new incident";
    case Outcome::continued: return "continued";
    }
    return "?";
}

struct Step {
    long ms;                // clock time in milliseconds
    const char *type;
    // Null and "" differ: after state=1 on IO.3, null still reports [state=1], while "" removes it
    // from the text.
    const char *state_text; // null: none
    Outcome want;
    const char *text;       // expected message text when pushed (null: don't check)
};

struct Scenario {
    const char *name;
    long connect_ms;
    std::vector<Step> steps;
};

// Connected at 100900, an event at 102999 counts as 102 - 100 = 2 s and is absorbed; one at 103000
// counts as 3 s and is pushed, after just 2.1 s. The repeat gap runs from the last pushed event:
// 202500 comes only 1.5 s after 201000, which was dropped, but 2.5 s after 200000, so it
// continues. At 215000 the 15 s are up, and a new incident opens although 214900 was pushed 0.1 s
// before.
const std::vector<Scenario> k_scenarios = {
    {"state report absorbed, then continued",
     100000,
     {{101000, "MotionDetection", nullptr, Outcome::absorbed, nullptr},
      {104000, "MotionDetection", nullptr, Outcome::continued, "MotionDetection"}}},
    {"first event after the grace period",
     100000,
     {{103000, "MotionDetection", nullptr, Outcome::new_incident, "MotionDetection"}}},
    {"grace period counts whole seconds",
     100900,
     {{102999, "TamperDetection", nullptr, Outcome::absorbed, nullptr},
      {103000, "DayNight", nullptr, Outcome::new_incident, "DayNight"}}},
    {"repeats under 2 s dropped",
     100000,
     {{200000, "MotionDetection", nullptr, Outcome::new_incident, nullptr},
      {201000, "MotionDetection", nullptr, Outcome::dropped, nullptr},
      {202500, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {203900, "MotionDetection", nullptr, Outcome::dropped, nullptr}}},
    {"an incident lasts 15 s from its start",
     100000,
     {{200000, "MotionDetection", nullptr, Outcome::new_incident, nullptr},
      {203000, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {206000, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {209000, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {212000, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {214900, "MotionDetection", nullptr, Outcome::continued, nullptr},
      {215000, "MotionDetection", nullptr, Outcome::new_incident, nullptr},
      {218000, "MotionDetection", nullptr, Outcome::continued, nullptr}}},
    {"every port event opens an incident",
     100000,
     {{101000, "IO.3", "state=1", Outcome::absorbed, nullptr},
      {101100, "IO.3", "state=0", Outcome::new_incident, "IO.3 (Door) [state=0]"},
      {101200, "IO.3", "state=1", Outcome::new_incident, "IO.3 (Door) [state=1]"},
      {101300, "IO.3", nullptr, Outcome::new_incident, "IO.3 (Door) [state=1]"},
      {101400, "IO.3", "", Outcome::new_incident, "IO.3 (Door)"}}},
    {"first port event after the grace period",
     100000,
     {{110000, "IO.3", "state=1", Outcome::new_incident, "IO.3 (Door) [state=1]"},
      {110000, "Relay.1", nullptr, Outcome::new_incident, "Relay.1"}}},
    {"types keep their own records",
     100000,
     {{200000, "MotionDetection", nullptr, Outcome::new_incident, nullptr},
      {200500, "TamperDetection", nullptr, Outcome::new_incident, nullptr},
      {201000, "MotionDetection", nullptr, Outcome::dropped, nullptr},
      {202000, "TamperDetection", "on", Outcome::continued, "TamperDetection"}}},
};

// The recorder is shared by the tests, so it is emptied before and after each one. device_ is
// declared last and therefore destroyed first, while the fixed clock and the port are still there.
class EmitTest : public ::testing::Test {
protected:
    void SetUp() override { quex_auditlog_recorder_reset(); }
    void TearDown() override { quex_auditlog_recorder_reset(); }

    // Sets a device up with the attributes given, its connection starting at connect_ms.
    void make_device(Attrs &attrs, long connect_ms)
    {
        attrs.set("DEVIP", "127.0.0.1");
        // Nothing answers on this port, so init gets no port names from a camera, and the tests
        // add those they need with add_port_name.
        attrs.set("HTTP_PORT", refusing_.port());
        if (!quex_variable_find(attrs.get(), "USEREVENTS")) {
            attrs.set("USEREVENTS", "[]");
        }
        ASSERT_EQ(device_.init(attrs, id_), 0);
        // Set after init, so that this value is the one the emission sees. 100900 becomes 100 s
        // and 900000 us, the same split that at() makes for the clock.
        device_->connect_time.tv_sec = connect_ms / 1000;
        device_->connect_time.tv_usec = (connect_ms % 1000) * 1000;
    }

    void at(long ms) { clock_.set(ms / 1000, (ms % 1000) * 1000); }

    size_t recorded() const { return quex_auditlog_recorded_count(); }
    // Needs at least one record, since with none count - 1 wraps round to the largest size_t. The
    // callers check the count first.
    AuditRecord last() const { return AuditRecord(quex_auditlog_recorded_get(quex_auditlog_recorded_count() - 1)); }

    RefusingPort refusing_;
    FixedClock clock_{1};
    std::string id_ = unique_device_id();
    Device device_;
};

// Port events follow neither the repeat gap nor the 15 s span. For IO.3 the grace period takes in
// only the first event: it is absorbed at 101000, and the next is pushed at 101100, still 1.1 s
// after connecting.
TEST_F(EmitTest, IncidentRules)
{
    HostOptions debug(0, 8);
    for (const Scenario &sc : k_scenarios) {
        SCOPED_TRACE(sc.name);
        quex_auditlog_recorder_reset();
        Attrs attrs{{"REALM_UNUSED", "x"}};
        make_device(attrs, sc.connect_ms);
        device_.add_port_name("IO.3", "Door");
        // Both maps hold a type's values after its latest step. A type not seen yet reads as "",
        // so the first new_incident check also demands a context that isn't empty.
        std::map<std::string, std::string> context_of;   // last context per type
        std::map<std::string, std::string> inited_of;
        for (const Step &st : sc.steps) {
            SCOPED_TRACE(std::string(st.type) + " at " + std::to_string(st.ms) + " ms, want " + name_of(st.want));
            at(st.ms);
            LogCapture log;
            size_t before = recorded();
            emit_axis_event(device_.get(), st.type, st.state_text);
            bool pushed = st.want == Outcome::new_incident || st.want == Outcome::continued;
            ASSERT_EQ(recorded(), before + (pushed ? 1 : 0));
            // Compared as a bool, so that the message must be present for absorbed steps and
            // missing for the other three outcomes.
            EXPECT_EQ(log.contains(std::string("Absorbing initial-state event '") + st.type +
                                   "' during grace period"),
                      st.want == Outcome::absorbed);

            // The record's state after the step.
            last_event *rec = axis_find_last_event(device_.get(), st.type);
            // A record must exist after each step, pushed or not: an absorbed event leaves one
            // that a later event can continue.
            ASSERT_NE(rec, nullptr);
            std::string ctx = quex_json_string_get(quex_json_object_get(rec->event, "context"));
            std::string inited = quex_json_string_get(quex_json_object_get(rec->event, "inited_at"));
            std::string created = quex_json_string_get(quex_json_object_get(rec->event, "created"));
            // Gives back the reference that axis_find_last_event returned. The three strings above
            // are copies, so they outlive the record.
            __ao2_ref(rec, -1, "test", __FILE__, __LINE__, __func__);
            std::string now = std::to_string(st.ms);

            switch (st.want) {
            case Outcome::absorbed:
                EXPECT_EQ(inited, now);
                EXPECT_EQ(created, now);
                break;
            case Outcome::dropped:
                EXPECT_EQ(ctx, context_of[st.type]);
                break;
            case Outcome::new_incident:
                EXPECT_NE(ctx, context_of[st.type]);
                EXPECT_EQ(inited, now);
                EXPECT_EQ(created, now);
                break;
            case Outcome::continued:
                // created moves on while context and inited_at stay. In the first scenario the
                // event at 104000 keeps inited_at 101000, so the absorbed event was the start of
                // the incident.
                EXPECT_EQ(ctx, context_of[st.type]);
                EXPECT_EQ(inited, inited_of[st.type]);
                EXPECT_EQ(created, now);
                break;
            }
            if (pushed) {
                AuditRecord r = last();
                EXPECT_EQ(r.entry_text("context"), ctx);
                EXPECT_EQ(r.entry_text("created"), now);
                EXPECT_EQ(r.dump("classifiers"),
                          st.want == Outcome::new_incident ? "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}" : "none");
                if (st.text) {
                    EXPECT_EQ(r.message(), st.text);
                }
            }
            context_of[st.type] = ctx;
            inited_of[st.type] = inited;
        }
        device_.reset();
    }
}

TEST_F(EmitTest, EventObjectMembersInOrder)
{
    quex_set_realm(id_.c_str(), "realm-\"x\"");
    // The 5 isn't a string and must be passed over: the witness list is the device id, a1 and b2.
    Attrs attrs{{"ASSOCIATED_DEVICES", "[\"a1\",5,\"b2\"]"}};
    make_device(attrs, 0);
    at(1700000000123);
    emit_axis_event(device_.get(), "MotionDetection", nullptr);
    // Cleared before the assertions, as a fatal one would leave the test with the realm still set.
    quex_set_realm(id_.c_str(), nullptr);
    ASSERT_EQ(recorded(), 1u);
    AuditRecord r = last();
    quex_json *event = quex_json_deep_copy(r.entry());
    EXPECT_EQ(quex_json_object_del(event, "classifiers"), 0);
    EXPECT_EQ(quex_json_object_del(event, "snapshots"), 0);
    // Comparing the dumped text pins the order of the members as well as their values.
    char *text = quex_json_dump_string_format(event, QUEX_JSON_COMPACT);
    quex_json_unref(event);
    std::string got = text;
    quex_json_free(text);
    std::string ctx = r.entry_text("context");
    // The context isn't known beforehand, so its length is checked here and its value is put into
    // the expected text below.
    EXPECT_EQ(ctx.size(), 36u);
    EXPECT_EQ(got, "{\"category\":47,\"context\":\"" + ctx +
                       "\",\"created\":\"1700000000123\",\"inited_at\":\"1700000000123\","
                       "\"realm\":\"realm-\\\"x\\\"\",\"v2\":{\"classifiers\":{\"message\":{\"attrs\":"
                       "{\"text\":\"MotionDetection\"}}}},\"witness\":[\"" +
                       id_ + "\",\"a1\",\"b2\"]}");
    EXPECT_EQ(quex_json_integer_get(quex_json_object_get(r.json, "kind")), 3);
}

struct SnapshotCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> attrs;
    // Compact JSON in which ID takes the place of the device's own id; none means that the member
    // is missing.
    const char *snapshots;
    const char *classifiers;
};

TEST_F(EmitTest, SnapshotsAndClassifiers)
{
    // Matches are exact: camera isn't CAMERA, onevents2 isn't onevents and Yes isn't yes. The
    // device itself is listed with flag 1, and only as a CAMERA with onevents in either recording
    // policy; the associated devices have flag 0 and are listed even when the camera itself is
    // left out.
    const std::vector<SnapshotCase> cases = {
        {"camera recording on events",
         {{"DEVICETYPE", "CAMERA"}, {"RECORDING_POLICY", "onevents"}, {"ASSOCIATED_DEVICES", "[\"a1\",\"b2\"]"}},
         "[{\"id\":\"ID\",\"flag\":1},{\"id\":\"a1\",\"flag\":0},{\"id\":\"b2\",\"flag\":0}]",
         "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
        {"second recording policy",
         {{"DEVICETYPE", "CAMERA"}, {"RECORDING_POLICY", "always"}, {"RECORDING_POLICY_2", "onevents"}},
         "[{\"id\":\"ID\",\"flag\":1}]", "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
        {"camera not recording on events",
         {{"DEVICETYPE", "CAMERA"}, {"RECORDING_POLICY", "onevents2"}, {"ASSOCIATED_DEVICES", "[\"a1\",\"b2\"]"}},
         "[{\"id\":\"a1\",\"flag\":0},{\"id\":\"b2\",\"flag\":0}]",
         "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
        {"no device type is no camera",
         {{"RECORDING_POLICY", "onevents"}},
         "none", "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
        {"other device type",
         {{"DEVICETYPE", "camera"}, {"RECORDING_POLICY", "onevents"}},
         "none", "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
        {"acknowledge yes",
         {{"ACKNOWLEDGE_REQUIRED", "yes"}},
         "none",
         "{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"ACK\":{\"value\":\"0\",\"attrs\":{\"REQUIRE\":\"1\"}}}"},
        {"acknowledge 1",
         {{"ACKNOWLEDGE_REQUIRED", "1"}},
         "none",
         "{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"ACK\":{\"value\":\"0\",\"attrs\":{\"REQUIRE\":\"1\"}}}"},
        {"acknowledge Yes is not yes",
         {{"ACKNOWLEDGE_REQUIRED", "Yes"}},
         "none", "{\"EVENT-SOURCE\":{\"value\":\"sensor\"}}"},
    };
    for (const SnapshotCase &c : cases) {
        SCOPED_TRACE(c.name);
        quex_auditlog_recorder_reset();
        Attrs attrs;
        for (auto &a : c.attrs) {
            attrs.set(a.first, a.second);
        }
        make_device(attrs, 0);
        // Far past the grace period that began at 0, so the first event opens an incident. The
        // second comes 3 s later, beyond the 2 s gap and within the 15 s, and continues it.
        at(200000);
        emit_axis_event(device_.get(), "MotionDetection", nullptr);
        at(203000);
        emit_axis_event(device_.get(), "MotionDetection", nullptr);
        ASSERT_EQ(recorded(), 2u);
        AuditRecord first(quex_auditlog_recorded_get(0));
        AuditRecord second(quex_auditlog_recorded_get(1));
        std::string want = c.snapshots;
        // Each search starts at the front again, so id_ must not contain ID itself. The lower-case
        // id keys don't match.
        for (size_t p = want.find("ID"); p != std::string::npos; p = want.find("ID")) {
            want.replace(p, 2, id_);
        }
        EXPECT_EQ(first.dump("snapshots"), want);
        EXPECT_EQ(second.dump("snapshots"), want) << "continuations ask for the same snapshots";
        EXPECT_EQ(first.dump("classifiers"), c.classifiers);
        EXPECT_EQ(second.dump("classifiers"), "none") << "continuations carry no classifiers";
        device_.reset();
    }
}

TEST_F(EmitTest, UnusableAssociatedDevicesDropEveryEvent)
{
    Attrs attrs{{"ASSOCIATED_DEVICES", "a1"}};
    make_device(attrs, 0);
    LogCapture log;
    for (long ms : {200000L, 203000L, 220000L}) {
        at(ms);
        emit_axis_event(device_.get(), "MotionDetection", nullptr);
    }
    EXPECT_EQ(recorded(), 0u);
    // The capture opens after set-up, so three lines mean that the attribute is parsed anew for
    // each event.
    EXPECT_EQ(log.count("Failed to parse 'ASSOCIATED_DEVICES' attribute: 'a1'\n"), 3u);
    // No record was kept, so there is no reference to give back.
    EXPECT_EQ(axis_find_last_event(device_.get(), "MotionDetection"), nullptr);
}

TEST_F(EmitTest, AllocationFailureAtAnyPointLeavesNothingBehind)
{
    bool pushed = false;
    size_t unmade = 0; // runs in which the event object could not be made
    // Run n lets n allocations succeed before one fails: with 0 the first fails, with 1 the
    // second, until a run pushes its event. The bound of 400 ends the loop if none does, and the
    // check on pushed after it then fails.
    for (long n = 0; n < 400 && !pushed; ++n) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(n));
        quex_auditlog_recorder_reset();
        long blocks = quex_memory_live_blocks();
        long objects = quex_ao2_live_objects();
        {
            Attrs attrs{{"ASSOCIATED_DEVICES", "[\"a1\"]"}, {"ACKNOWLEDGE_REQUIRED", "yes"}};
            make_device(attrs, 0);
            device_.add_port_name("IO.1", "Door");
            at(200000);
            LogCapture log;
            // Armed after set-up and the opening of the log capture, so only allocations during
            // the emission can fail, and switched off with -1 before the checks, which may
            // allocate themselves.
            quex_memory_fail_after(n);
            emit_axis_event(device_.get(), "IO.1", "state=1");
            quex_memory_fail_after(-1);
            pushed = recorded() == 1;
            if (log.contains("Could not parse json: 'IO.1 (Door) [state=1]'\n")) {
                // The event is dropped: no record, nothing pushed.
                ++unmade;
                EXPECT_TRUE(log.contains("ERROR")) << log.text();
                EXPECT_EQ(recorded(), 0u);
                EXPECT_EQ(axis_find_last_event(device_.get(), "IO.1"), nullptr);
            }
            device_.reset();
        }
        // The recorder holds the pushed message, whose memory would otherwise count as left
        // behind.
        quex_auditlog_recorder_reset();
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
        EXPECT_EQ(quex_ao2_live_objects(), objects);
    }
    EXPECT_TRUE(pushed);
    EXPECT_GT(unmade, 0u) << "some run failed in the making of the event object";
}

TEST_F(EmitTest, CameraTextsStayValidJson)
{
    Attrs attrs;
    make_device(attrs, 0);
    // Quotes, a newline and a tab must be escaped in the JSON yet come back unchanged from
    // message().
    device_.add_port_name("IO.1", "Front \"door\"\n\tx");
    // The bytes ff and fe are never valid in UTF-8, and each turns into its own U+FFFD; the pair
    // c3 a9 is valid and stays.
    device_.add_port_name("IO.2", "bad \xff\xfe utf8 \xc3\xa9");
    at(200000);
    emit_axis_event(device_.get(), "IO.1", "state=\"1\"");
    emit_axis_event(device_.get(), "IO.2", nullptr);
    ASSERT_EQ(recorded(), 2u);
    AuditRecord one(quex_auditlog_recorded_get(0));
    AuditRecord two(quex_auditlog_recorded_get(1));
    EXPECT_EQ(one.message(), "IO.1 (Front \"door\"\n\tx) [state=\"1\"]");
    EXPECT_EQ(two.message(), "IO.2 (bad \xef\xbf\xbd\xef\xbf\xbd utf8 \xc3\xa9)");
    // The recorded objects are real JSON: their texts parse back to the same value.
    for (const AuditRecord *r : {&one, &two}) {
        char *text = quex_json_dump_string_format(r->json, QUEX_JSON_COMPACT);
        ASSERT_NE(text, nullptr);
        quex_json *back = quex_json_load_string(text, nullptr);
        EXPECT_TRUE(quex_json_equal(back, r->json));
        quex_json_unref(back);
        quex_json_free(text);
    }
}

// Port names that are not UTF-8 reach the audit entry with each maximal subpart of an
// ill-formed sequence replaced by one U+FFFD, as the Unicode standard counts them; well-formed
// text, four-byte characters included, passes byte for byte.
TEST_F(EmitTest, IllFormedCameraTextIsReplacedPerMaximalSubpart)
{
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    struct Case {
        const char *what;
        std::string name;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"the standard's own example", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"overlong two-byte form", "<\xc0\xaf>", "<" + r + r + ">"},
        {"overlong three-byte form", "<\xe0\x80\xaf>", "<" + r + r + r + ">"},
        {"overlong four-byte form", "<\xf0\x80\x80\xaf>", "<" + r + r + r + r + ">"},
        {"surrogate", "<\xed\xa0\x80>", "<" + r + r + r + ">"},
        {"above U+10FFFF", "<\xf4\x90\x80\x80>", "<" + r + r + r + r + ">"},
        {"no lead byte of UTF-8", "<\xf5\x80\xfe\xff>", "<" + r + r + r + r + ">"},
        {"cut sequences, one replacement each", "<\xe2\x82>\xf0\x9f\x98", "<" + r + ">" + r},
        {"well-formed text unchanged", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    };
    Attrs attrs;
    make_device(attrs, 0);
    at(200000);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        std::string type = "IO." + std::to_string(i);
        device_.add_port_name(type.c_str(), cases[i].name.c_str());
        quex_auditlog_recorder_reset();
        emit_axis_event(device_.get(), type.c_str(), nullptr);
        ASSERT_EQ(recorded(), 1u);
        AuditRecord rec(quex_auditlog_recorded_get(0));
        EXPECT_EQ(rec.message(), type + " (" + cases[i].listed + ")");
    }
}

} // namespace
