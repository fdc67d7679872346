// The event streams as the host runs them: pelmora.so loaded with dlopen, a device set up and
// run through the "Axis" device interface against the fake camera on loopback, on the legacy
// HTTP event stream and on the websocket stream. The host clock is fixed (the grace period and
// the freeze check count its seconds) and moved by the tests.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_camera.h"
#include "pelmora_internal.h"
#include "quex/device.h"
#include "quex/module.h"
#include "pelmora_environment.h"
#include "sensor_device.h"

using namespace sensor_test;
using namespace quex_fixture;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 10s;  // bound of every wait for something that must happen
// The tests set the clock to absolute seconds counted from here: 10 later is past the grace
// period, 19 without an event line still keeps a legacy run alive, and 20 ends it as frozen.
constexpr long kStart = 1000000;

quex_device_interface *axis() { return quex_device_interface_find("Axis"); }

// Every audit entry pushed while it lives, in order (the messages of their events).
class AuditWatch {
public:
    // From here on heard() gets this object's address as its data pointer, so the object must not
    // move or die before the destructor takes the listener away again.
    AuditWatch()
    {
        quex_auditlog_recorder_reset();
        quex_auditlog_set_listener(&AuditWatch::heard, this);
    }
    ~AuditWatch()
    {
        quex_auditlog_set_listener(nullptr, nullptr);
        quex_auditlog_recorder_reset();
    }
    size_t count() const { return count_.load(); }
    // n is a total since construction, not since the call. A test that loops must add the count it
    // saw before: with 3 entries from the first round, the second waits for 3 + 3.
    bool wait_count(size_t n)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return count_ >= n; });
    }
    std::vector<std::string> messages()
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // Called for a pushed audit entry, on whatever thread pushes it, hence the lock. The text is
    // dug out of entry.v2.classifiers.message.attrs.text; a record without a string there is kept
    // as an empty message, so that messages and entries stay in step.
    static void heard(const quex_json *record, void *data)
    {
        auto *self = static_cast<AuditWatch *>(data);
        const quex_json *text = quex_json_object_get(
            quex_json_object_get(
                quex_json_object_get(
                    quex_json_object_get(quex_json_object_get(quex_json_object_get(record, "entry"), "v2"), "classifiers"),
                    "message"),
                "attrs"),
            "text");
        std::lock_guard lock(self->mutex_);
        // The cap bounds memory while a test floods the stream. The counter below goes on past it,
        // so count() can exceed the number of stored messages.
        if (self->messages_.size() < 1000) {
            self->messages_.push_back(quex_json_string_get(text) ? quex_json_string_get(text) : "");
        }
        // Raised under the mutex although it is atomic: a waiter that has just found the count too
        // low cannot miss the change before it goes to sleep. The atomic type is for count(),
        // which reads without the lock.
        ++self->count_;
        self->cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<size_t> count_{0};
    std::vector<std::string> messages_;
};

// One device of the "Axis" interface: init on construction, run on a thread of its own,
// stop and destroy at the end. Progress calls are counted; a test may add a hook to them.
class RunningDevice {
public:
    // The attributes stay in use after init: a test may change HTTP_PORT between construction and
    // start() and the run connects to the new port. They must therefore outlive this object.
    RunningDevice(Attrs &attrs) : id_(unique_device_id())
    {
        EXPECT_EQ(axis()->init(attrs.get(), id_.c_str(), &state_), 0);
    }
    // The order matters: stop makes run return, the join waits until the thread has left the
    // device and this object, and only then may the state be destroyed. After an init that left no
    // state, stop and destroy are skipped.
    ~RunningDevice()
    {
        if (state_) {
            axis()->stop(state_);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (state_) {
            axis()->destroy(state_);
        }
    }
    axis_sensor *state() const { return static_cast<axis_sensor *>(state_); }

    // May be called again once the last run has ended; the state is kept, so what one run learned
    // (use_websocket) holds for the next. Neither the progress counter nor the hook is reset.
    void start()
    {
        ASSERT_FALSE(thread_.joinable() && !ended_) << "one run at a time";
        // The ended thread still has to be joined: assigning to a std::thread that is joinable
        // terminates the program.
        if (thread_.joinable()) {
            thread_.join();
        }
        {
            // Cleared before the new thread exists, or wait_result() could return at once with the
            // result of the previous run.
            std::lock_guard lock(mutex_);
            ended_ = false;
        }
        thread_ = std::thread([this] {
            // Run is called without the mutex, because progressed() takes it on this same thread;
            // only the result is published under it.
            int result = axis()->run(state_, &RunningDevice::progressed, this);
            std::lock_guard lock(mutex_);
            result_ = result;
            ended_ = true;
            cv_.notify_all();
        });
    }
    // Waits for the run to return; its result, or -99 when it did not return in time.
    int wait_result(std::chrono::milliseconds bound = kWait)
    {
        std::unique_lock lock(mutex_);
        // -99 differs from the 0 and -1 that the tests expect of a run, so a time-out cannot pass
        // for a result. The result is not used up: asking again gives the same value until the
        // next start().
        return cv_.wait_for(lock, bound, [&] { return ended_; }) ? result_ : -99;
    }
    int run_to_end()
    {
        start();
        return wait_result();
    }
    void stop() { axis()->stop(state_); }
    size_t progress_calls() const { return progress_.load(); }
    // Like the audit count, n is a total over the life of the object, over all its runs.
    bool wait_progress(size_t n)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return progress_ >= n; });
    }
    std::function<void()> on_progress;  // runs on the loop's thread

private:
    static void progressed(int progress, void *data)
    {
        auto *self = static_cast<RunningDevice *>(data);
        EXPECT_EQ(progress, 0);
        // The hook runs before the counter goes up and outside the mutex. It therefore sees
        // progress_calls() == 0 during the first call, and it may block without holding up the
        // waiters' lock. Since it is read here without a lock, set it before start().
        if (self->on_progress) {
            self->on_progress();
        }
        std::lock_guard lock(self->mutex_);
        ++self->progress_;
        self->cv_.notify_all();
    }
    std::string id_;
    void *state_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    int result_ = -99;
    std::atomic<size_t> progress_{0};
};

// Builds one notification as the camera sends it on the websocket. source and data are pasted in
// as JSON text, so the caller passes whole objects such as {"port":"2"}; topic gets its quotes
// here, and nothing is escaped.
std::string notify(const std::string &topic, const std::string &source, const std::string &data)
{
    return "{\"apiVersion\":\"1.0\",\"method\":\"events:notify\",\"params\":{\"notification\":{\"topic\":\"" + topic +
           "\",\"timestamp\":1,\"message\":{\"source\":" + source + ",\"key\":{},\"data\":" + data + "}}}}";
}
// port_event(2, "1") carries the source {"port":"2"} and the data {"state":"1"}, and is expected
// to come out as the audit message "IO.2 [state=1]".
std::string port_event(int port, const char *state)
{
    return notify("tns1:Device/tnsaxis:IO/Port", "{\"port\":\"" + std::to_string(port) + "\"}",
                  std::string("{\"state\":\"") + state + "\"}");
}

const char kLegacyTarget[] = "/axis-cgi/event/service.cgi?events=on";

// Gives each test a fixed clock, a camera, the device's attributes and the audit listener. A
// RunningDevice is local to the test body, so its thread has ended before any of these is
// destroyed.
class Streams : public ::testing::Test {
protected:
    void SetUp() override
    {
        attrs.set("DEVIP", camera.host());
        attrs.set("HTTP_PORT", camera.port());
        // Ports 1 and 2 only, so that an event of another port, such as 7, can show that the
        // device drops what nobody subscribed to.
        attrs.set("USEREVENTS", "[\"IO.1\",\"IO.2\",\"MotionDetection\"]");
    }
    bool wait_request(const std::string &path, size_t n = 1)
    {
        // The path is compared without the query: the legacy request counts as
        // /axis-cgi/event/service.cgi although its target ends in ?events=on.
        return camera.server().wait_for_request(
                   [&, seen = size_t(0)](const HttpRequest &r) mutable { return r.path == path && ++seen >= n; },
                   kWait)
            .has_value();
    }
    size_t requests_to(const std::string &path) { return camera.requests_to(path).size(); }
    // Leaves the grace period of the connection just set up.
    void after_grace() { clock.set(kStart + 10); }

    FixedClock clock{kStart};
    FakeCamera camera;
    Attrs attrs;
    AuditWatch audit;
};

// ---- legacy stream ---------------------------------------------------------------------------

TEST_F(Streams, LegacyLinesBecomeAuditEntries)
{
    for (auto framing : {HttpStream::Framing::chunked, HttpStream::Framing::until_close}) {
        SCOPED_TRACE(framing == HttpStream::Framing::chunked ? "chunked" : "until close");
        // Forgets the requests of the first round; otherwise the wait below could be met by an old
        // request, and at(0) would look at the wrong one.
        camera.server().clear_requests();
        auto feed = camera.legacy_event_stream(framing);
        // The first round left the clock at kStart + 10. Without going back, after_grace() would
        // not move it at all and the second connection would stay in its grace period.
        clock.set(kStart);
        RunningDevice device(attrs);
        size_t before = audit.count();
        device.start();
        // The clock may only move once the request is out, because the run notes its connect time
        // before sending it. A move before that would make the grace period start at the later
        // second.
        ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
        after_grace();
        // The port number comes from source when there is one (2 here, not the index 0) and from
        // index otherwise, as in the last line, which becomes IO.1. This line ends in CR LF, the
        // others in a bare LF.
        feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=2;index=0\r\n");
        // The motion event is cut in the middle of its topic, so the device has to keep the
        // unfinished line until the next push completes it. It also has no space after "Event:".
        feed->push("junk\nEvent:tns1:RuleEngine/Cell");
        feed->push("Motion/Motion\nEvent: tns1:Device/tnsaxis:IO/Port;source=7\n");
        feed->push("Event: tns1:Device/tnsaxis:IO/Port;index=1\n");
        ASSERT_TRUE(audit.wait_count(before + 3));
        ASSERT_TRUE(device.wait_progress(4));  // one per line taken, subscribed or not
        auto messages = audit.messages();
        // The listener lives through both rounds and holds six messages after the second, so only
        // the last three belong to this one. Port 7 is missing from them.
        EXPECT_EQ(std::vector<std::string>(messages.end() - 3, messages.end()),
                  (std::vector<std::string>{"IO.2", "MotionDetection", "IO.1"}));
        device.stop();
        EXPECT_EQ(device.wait_result(), 0);
        EXPECT_EQ(device.state()->use_websocket, 0);

        HttpRequest req = camera.requests_to("/axis-cgi/event/service.cgi").at(0);
        EXPECT_EQ(req.target, kLegacyTarget);
        EXPECT_EQ(req.version, "HTTP/1.1");
        EXPECT_EQ(req.header("User-Agent"), std::string("Ostravine Quex v") + quex_get_version());
        feed->close();
    }
}

// A subscription to a bare port type covers every port of that type; one to a single port
// covers that port only.
const char kPortTypeSubscriptions[] = "[\"IO\",\"Relay.2\"]";

TEST_F(Streams, LegacyPortTypeSubscriptionCoversEveryPort)
{
    attrs.set("USEREVENTS", kPortTypeSubscriptions);
    auto feed = camera.legacy_event_stream();
    RunningDevice device(attrs);
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
    after_grace();
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=3\n");
    feed->push("Event: tns1:Device/Trigger/Relay;source=5\n");
    // A supervised port is a type of its own: "IO" does not cover it, although the topic begins
    // alike and the number 3 is one that was accepted two lines before.
    feed->push("Event: tns1:Device/tnsaxis:IO/SupervisedPort;source=3\n");
    feed->push("Event: tns1:Device/Trigger/Relay;source=2\n");
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;index=0\n");
    ASSERT_TRUE(device.wait_progress(5));  // every line taken, the unsubscribed ones too
    ASSERT_TRUE(audit.wait_count(3));
    // The whole list is compared: with five lines already taken, a wrongly accepted Relay.5 or
    // supervised port would show up here.
    EXPECT_EQ(audit.messages(), (std::vector<std::string>{"IO.3", "Relay.2", "IO.0"}));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
    feed->close();
}

// A camera that sends bytes that are not UTF-8 in its event lines: the log stays UTF-8 and shows
// them as \xNN, in the trace of the raw line and in the line that names the unmapped topic.
TEST_F(Streams, LegacyBytesThatAreNotUtf8AreEscapedInTheLog)
{
    auto feed = camera.legacy_event_stream();
    HostOptions loud(QUEX_OPT_FLAG_TRACE, 8);
    LogCapture log;
    RunningDevice device(attrs);
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
    after_grace();
    feed->push("Event: tns1:Device/tnsaxis:IO/Port\xff\xfe;source=1\n");
    ASSERT_TRUE(device.wait_progress(1));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
    feed->close();

    std::string text = log.text();
    EXPECT_TRUE(valid_utf8(text)) << text;
    EXPECT_TRUE(log.contains("Raw VAPIX event: 'Event: tns1:Device/tnsaxis:IO/Port\\xff\\xfe;source=1'\n")) << text;
    EXPECT_TRUE(log.contains("Could not map VAPIX topic 'tns1:Device/tnsaxis:IO/Port\\xff\\xfe' (source='1')\n"))
        << text;
}

TEST_F(Streams, LegacyCredentialsGoToTheCamera)
{
    FakeCamera::Auth auth;
    auth.kind = FakeCamera::AuthKind::both;
    auth.user = "viewer";
    // The colon is deliberate: Basic credentials are joined as user:password and split at the
    // first colon, so one inside the password has to come through whole.
    auth.password = "s3cret:pass";
    camera.set_auth(auth);
    attrs.set("USRNAME", auth.user);
    attrs.set("PASSWD", auth.password);
    auto feed = camera.legacy_event_stream();
    RunningDevice device(attrs);
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
    after_grace();
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=1\n");
    ASSERT_TRUE(audit.wait_count(1));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
    auto log = camera.auth_log();
    ASSERT_FALSE(log.empty());
    // The camera offers both schemes and either will do; an empty scheme would mean that the
    // request was not authenticated.
    EXPECT_NE(log.back().scheme, "");
    feed->close();
}

// However a legacy stream ends, the run returns 0 and logs one line that names the reason. A reply
// that ends normally and a silent camera both end as a freeze, once the clock has moved 20
// seconds; a transport error or a status of 500 ends the run without any move of the clock.
TEST_F(Streams, LegacyStreamEnds)
{
    RefusingPort refusing;
    using Script = std::function<void(FakeCamera &, StreamFeed &)>;
    struct Case {
        const char *name;
        Script before;  // before the run starts
        Script after;   // once the camera has the request
        long advance;   // seconds the clock then moves
        const char *log;
    };
    const Case cases[] = {
        {"reply ends, then nothing comes", nullptr, [](FakeCamera &, StreamFeed &f) { f.close(); }, 20,
         "Sensor freezed\n"},
        {"silent camera", nullptr, [](FakeCamera &, StreamFeed &) {}, 20, "Sensor freezed\n"},
        {"data without event lines", nullptr, [](FakeCamera &, StreamFeed &f) { f.push("keep-alive\nEvent"); }, 20,
         "Sensor freezed\n"},
        {"connection dropped", nullptr, [](FakeCamera &c, StreamFeed &) { c.legacy_event_stream_drop(); }, 0,
         "Request failed: "},
        {"server error", [](FakeCamera &c, StreamFeed &) { c.legacy_event_stream_status(500); }, nullptr, 0,
         "Request failed: Response code: 500\n"},
        {"camera unreachable", nullptr, nullptr, 0, "Request failed: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock.set(kStart);
        camera.server().clear_requests();
        auto feed = camera.legacy_event_stream();
        // The one case without any script is the unreachable camera. It gets the refusing port
        // before the device is built, so set-up meets the refusal too.
        bool unreachable = !c.before && !c.after;
        attrs.set("HTTP_PORT", unreachable ? refusing.port() : camera.port());
        RunningDevice device(attrs);
        LogCapture log;
        if (c.before) {
            c.before(camera, *feed);
        }
        device.start();
        // Only the cases with an after script wait for the request. For the silent camera this
        // also makes sure that the clock jumps after the connect time was noted.
        if (c.after) {
            ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
            c.after(camera, *feed);
        }
        if (c.advance) {
            clock.set(kStart + c.advance);
        }
        EXPECT_EQ(device.wait_result(), 0);
        // Some cases give only the start of the line, because the rest is an error text that
        // depends on how the connection failed.
        EXPECT_EQ(log.count(c.log), 1u) << log.text();
        // A 500 is a failure of this run only; it is 404 and 405 that make the device move to the
        // websocket.
        EXPECT_EQ(device.state()->use_websocket, 0);
        feed->close();
    }
    attrs.set("HTTP_PORT", camera.port());
}

// A camera that never answers the connection: the stream gives up after its 5 s connect
// time-out, long before its transfer time-out or libcurl's own connect time-out of 300 s.
TEST_F(Streams, LegacyConnectionAttemptEndsAtItsConnectTimeOut)
{
    RefusingPort refusing;
    SilentPort silent;
    attrs.set("HTTP_PORT", refusing.port());  // set-up asks for port names: refused at once
    RunningDevice device(attrs);
    attrs.set("HTTP_PORT", silent.port());    // the stream reads the address when it starts
    LogCapture log;
    // Measured with the steady clock, since the host clock stands still here and the connect
    // time-out runs in real time.
    auto began = std::chrono::steady_clock::now();
    device.start();
    // kWait would leave little room above the 5 s on a loaded machine; 60 s still lies far below
    // libcurl's own 300 s.
    EXPECT_EQ(device.wait_result(60s), 0);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(log.count("Request failed: " + std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + "\n"), 1u)
        << log.text();
    // The 100 ms below 5 s allow for the rounding of timers.
    EXPECT_GE(took, 4900ms) << "the attempt must be given its 5 s";
    attrs.set("HTTP_PORT", camera.port());
}

TEST_F(Streams, LegacyFreezeCountsFromTheLastLine)
{
    auto feed = camera.legacy_event_stream();
    RunningDevice device(attrs);
    LogCapture log;
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
    // The first line arrives at 19, the second at 38, and the freeze comes at 58, 20 seconds after
    // the second. If the count ran from the connection instead, 38 would already be past the
    // limit.
    clock.set(kStart + 19);  // 19 whole seconds are not yet a freeze
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=1\n");
    ASSERT_TRUE(audit.wait_count(1));
    clock.set(kStart + 19 + 19);
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=1\n");
    ASSERT_TRUE(audit.wait_count(2));
    EXPECT_FALSE(log.contains("Sensor freezed"));
    clock.set(kStart + 19 + 19 + 20);
    EXPECT_EQ(device.wait_result(), 0);
    EXPECT_EQ(log.count("Sensor freezed\n"), 1u);
    feed->close();
}

// A line that arrives in the same turn in which the clock first shows more than 19 seconds
// since the last line is taken before the freeze check, and keeps the stream alive.
TEST_F(Streams, LegacyLineInTheFreezingTurnIsNotLost)
{
    // Shared with the camera's stream handler, which may still be leaving its last wait when
    // the test body has returned.
    struct Turns {
        std::mutex mutex;
        std::condition_variable cv;
        bool go = false, send_second = false, second_sent = false, finish = false;
    };
    auto turns = std::make_shared<Turns>();
    camera.on_stream("GET", kLegacyTarget, [turns](const HttpRequest &, HttpStream &out) {
        auto &[mutex, cv, go, send_second, second_sent, finish] = *turns;
        out.begin(200, {{"Content-Type", "text/plain"}});
        std::unique_lock lock(mutex);
        // Waiting releases the mutex, so the test body and the hook can set their flags while the
        // handler sleeps. The bound keeps a failed test from hanging the camera's thread.
        cv.wait_for(lock, kWait, [&] { return go; });
        out.write("Event: tns1:Device/tnsaxis:IO/Port;source=1\n");
        cv.wait_for(lock, kWait, [&] { return send_second; });
        out.write("Event: tns1:Device/tnsaxis:IO/Port;source=2\n");
        second_sent = true;
        cv.notify_all();
        // The handler must not return yet, as that would end the reply; the stream stays open
        // until the test has seen both entries.
        cv.wait_for(lock, kWait, [&] { return finish; });
    });
    RunningDevice device(attrs);
    device.on_progress = [&, turns] {
        auto &[mutex, cv, go, send_second, second_sent, finish] = *turns;
        // Acts on the first call only: the counter is raised after the hook, so it is 0 here just
        // once. For the second line the hook must not touch the clock or wait again.
        if (device.progress_calls() > 0) {
            return;
        }
        // Still inside the turn that took the first line: the camera's next line is on its
        // way and the clock jumps past the freeze limit before the next turn.
        clock.set(kStart + 10 + 25);
        std::unique_lock lock(mutex);
        send_second = true;
        cv.notify_all();
        // Holds the loop until the second line is written. Were the turn to end earlier, the
        // freeze check could run with nothing to read and the test would prove nothing.
        cv.wait_for(lock, kWait, [&] { return second_sent; });
    };
    auto &[mutex, cv, go, send_second, second_sent, finish] = *turns;
    LogCapture log;
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));  // the connect time is set before it goes out
    after_grace();
    {
        std::lock_guard lock(mutex);
        go = true;
        cv.notify_all();
    }
    ASSERT_TRUE(audit.wait_count(2)) << log.text();
    EXPECT_EQ(audit.messages().back(), "IO.2");
    EXPECT_FALSE(log.contains("Sensor freezed"));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
    {
        std::lock_guard lock(mutex);
        finish = true;
        cv.notify_all();
    }
}

// A camera that sends event lines as fast as the connection takes them: one turn of the loop
// brings thousands of lines, and still the stop ends the run within a second, with at most the
// line under way handled after it, and without an error line.
TEST_F(Streams, LegacyStopComesThroughAFlood)
{
    constexpr auto kStopBound = 5s;  // generous: the stop must come through within 1 s
    camera.legacy_event_stream_flood("Event: tns1:Device/tnsaxis:IO/Port;source=1\r\n");
    // Declared before the device: its loop, which runs on_progress, ends before they go.
    std::atomic<bool> stopped{false};
    std::atomic<size_t> lines_after_stop{0};
    RunningDevice device(attrs);
    device.on_progress = [&] { lines_after_stop += stopped ? 1 : 0; };
    LogCapture log;
    device.start();
    ASSERT_TRUE(wait_request("/axis-cgi/event/service.cgi"));
    after_grace();
    ASSERT_TRUE(audit.wait_count(1000)) << log.text();
    auto began = std::chrono::steady_clock::now();
    device.stop();
    stopped = true;  // after the stop: a line handled from now on began before the loop saw it
    int result = device.wait_result(kWait);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "[ figure   ] stop to the end of the run under a flood: " << took.count() << " ms, "
              << lines_after_stop << " line(s) handled after the stop\n";
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, kStopBound);
    EXPECT_LE(lines_after_stop, 1u);
    EXPECT_FALSE(log.contains("Request failed")) << log.text();
    EXPECT_FALSE(log.contains("Sensor freezed")) << log.text();
}

// A missing legacy interface is not an error of the run: the same run goes on over the websocket
// and returns that loop's result, and the choice stays in the device state, so later runs skip the
// legacy request.
TEST_F(Streams, LegacyMissingInterfaceSwitchesToWebsocketForGood)
{
    for (int status : {404, 405}) {
        SCOPED_TRACE(status);
        camera.server().clear_requests();
        clock.set(kStart);
        camera.legacy_event_stream_status(status);
        // The legacy handles are gone before the token is asked for: its kept-alive connection
        // to the camera is closed by then (this request's own is the only one left).
        // Shared with the handler, which stays with the camera after this turn of the loop.
        auto shared_closed = std::make_shared<std::atomic<int>>(-1);
        std::atomic<int> &legacy_closed = *shared_closed;
        camera.on("GET", "/axis-cgi/wssession.cgi", [this, status, shared_closed](const HttpRequest &) {
            std::atomic<int> &legacy_closed = *shared_closed;
            auto deadline = std::chrono::steady_clock::now() + kWait;
            // The deadline turns a connection that stays open into a failed check (legacy_closed
            // is 0) instead of a hang.
            while (camera.server().open_connections() > 1 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(2ms);
            }
            // Only the first token request of the round is judged, since the second run has no
            // legacy connection to close. A value still at -1 would mean that no token was asked
            // for.
            if (legacy_closed < 0) {
                legacy_closed = camera.server().open_connections() <= 1;
            }
            return HttpResponse::text(200, "token-" + std::to_string(status) + "\n");
        });
        WsEndpoint &ws = camera.websocket_stream("token-" + std::to_string(status));
        // The waits below count from what the endpoint already holds: one configure request more
        // shows that the first run is connected, two that the second is.
        size_t configured = ws.messages().size();
        RunningDevice device(attrs);
        LogCapture log;
        device.start();
        ASSERT_TRUE(ws.wait_messages(configured + 1, kWait));
        ws.send_close(1000);
        EXPECT_EQ(device.wait_result(), 0);  // the websocket loop's result
        EXPECT_EQ(log.count("Legacy event CGI unsupported; switching to WebSocket API\n"), 1u) << log.text();
        EXPECT_EQ(device.state()->use_websocket, 1);
        EXPECT_EQ(legacy_closed, 1);
        EXPECT_EQ(requests_to("/axis-cgi/event/service.cgi"), 1u);
        EXPECT_EQ(requests_to("/axis-cgi/wssession.cgi"), 1u);

        // The next run goes straight to the websocket, with a new token.
        device.start();
        ASSERT_TRUE(ws.wait_messages(configured + 2, kWait));
        ws.send_close(1000);
        EXPECT_EQ(device.wait_result(), 0);
        EXPECT_EQ(requests_to("/axis-cgi/event/service.cgi"), 1u);
        EXPECT_EQ(requests_to("/axis-cgi/wssession.cgi"), 2u);
        EXPECT_EQ(log.count("switching to WebSocket API"), 1u);
    }
}

// ---- websocket stream ------------------------------------------------------------------------

class WsStreams : public Streams {
protected:
    void SetUp() override
    {
        Streams::SetUp();
        // With the legacy interface missing, the first run of a device in these tests makes one
        // legacy request and then switches, so the switch is part of what they run through.
        camera.legacy_event_stream_status(404);
    }
};

TEST_F(WsStreams, ConfigureAndNotificationsInEveryFraming)
{
    // Full of characters that mean something in a query. Sent as it stands, the "&" would end the
    // token and "sources=x" would pass for a parameter of its own.
    const std::string token = "tok en/+=&sources=x%";
    // The line end is not part of the token: the endpoint expects it without, so the device has to
    // trim the reply.
    camera.set_ws_session_token(token + "\r\n");
    WsEndpoint &ws = camera.websocket_stream(token);
    FakeCamera::Auth auth;
    auth.kind = FakeCamera::AuthKind::digest;
    auth.user = "root";
    auth.password = "pa:ss word";
    camera.set_route_auth("/axis-cgi/wssession.cgi", auth);
    attrs.set("USRNAME", auth.user);
    attrs.set("PASSWD", auth.password);
    // Trace output is turned on so that the search for secrets at the end looks through the most
    // talkative log.
    HostOptions loud(QUEX_OPT_FLAG_TRACE, 100);
    RunningDevice device(attrs);
    LogCapture log;
    device.start();
    ASSERT_TRUE(ws.wait_messages(1, kWait));
    // Topics carry no port number, so IO.1 and IO.2 share one filter; which port is wanted is
    // decided when an event arrives. The order of the filters is not that of USEREVENTS, where the
    // ports come first.
    EXPECT_EQ(ws.messages()[0],
              "{\"apiVersion\":\"1.0\",\"method\":\"events:configure\",\"params\":{\"eventFilterList\":["
              "{\"topicFilter\":\"tns1:RuleEngine/CellMotion/Motion\"},{\"topicFilter\":\"tns1:Device/tnsaxis:IO/Port\"}]}}");
    ws.send(ws_text("{}"));  // a batch once the connection is set up
    // An empty object gives no audit entry but does complete a batch. Once it is counted, the
    // connection is fully set up and the clock can leave the grace period.
    ASSERT_TRUE(device.wait_progress(1));
    after_grace();

    // The 300 characters of padding push the payload over 125 bytes, the most that the short
    // length field of a frame can hold.
    const std::string padded = notify("tns1:Device/tnsaxis:IO/Port", "{\"port\":\"2\"}",
                                      "{\"state\":\"1\",\"pad\":\"" + std::string(300, 'p') + "\"}");
    const std::string wide = port_event(1, "wide");
    const std::string split = port_event(2, "split");
    ws.send(ws_text(port_event(1, "1")) + ws_text(port_event(2, "1")));  // batched in one write
    ws.send(ws_text(padded));                                            // 16-bit length
    ws.send(ws_text(wide, WsLength::bits64));                            // 64-bit length
    ws.send(ws_text(split).substr(0, 20));                               // split over writes
    // One action for the "{}" and four since. Waiting for them keeps the first 20 bytes in a write
    // of their own; otherwise the rest might be joined to them and nothing would be split.
    ASSERT_TRUE(ws.wait_actions_done(1 + 4, kWait));
    ws.send(ws_text(split).substr(20));
    WsFrame first, last;
    first.fin = false;
    first.payload = port_event(1, "frag").substr(0, 30);
    last.opcode = ws_opcode::continuation;
    last.payload = port_event(1, "frag").substr(30);
    // The protocol allows control frames between the fragments of a message. The ping has to be
    // answered without disturbing the half-received text, which must come out whole as "IO.1
    // [state=frag]".
    ws.send(ws_encode(first) + ws_ping("are you there") + ws_encode(last));  // fragmented, ping inside
    // Neither the text that is not JSON nor the binary frame may end the stream: the motion event
    // sent after them has to arrive as the seventh entry.
    ws.send(ws_text("not json"));
    ws.send(ws_binary("\x01\x02\x03"));
    ws.send(ws_text(notify("tns1:RuleEngine/CellMotion/Motion", "{}", "{\"state\":\"1\"}")));
    ASSERT_TRUE(audit.wait_count(7)) << log.text();
    EXPECT_EQ(audit.messages(), (std::vector<std::string>{
                                    "IO.1 [state=1]", "IO.2 [state=1]", "IO.2 [state=1, pad=" + std::string(300, 'p') + "]",
                                    "IO.1 [state=wide]", "IO.2 [state=split]", "IO.1 [state=frag]",
                                    "MotionDetection [state=1]"}));
    EXPECT_EQ(log.count("Could not parse WS message: 'not json'\n"), 1u);
    ASSERT_TRUE(ws.wait_frame(ws_opcode::pong, kWait));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
    auto close = ws.wait_frame(ws_opcode::close, kWait);
    ASSERT_TRUE(close);
    // The close frame starts with the status code in network byte order: 0x03e8 is 1000, a normal
    // closure.
    EXPECT_EQ(close->payload.substr(0, 2), std::string("\x03\xe8", 2));

    // The token went to the camera percent-encoded, and never to the log.
    auto upgrade = camera.requests_to("/vapix/ws-data-stream").at(0);
    EXPECT_EQ(upgrade.query, "wssession=tok%20en%2F%2B%3D%26sources%3Dx%25&sources=events");
    EXPECT_EQ(camera.auth_log().back().scheme, "Digest");
    std::string printed = log.text();
    EXPECT_NE(printed.find("WS message"), std::string::npos) << "trace was on";
    // Looks for the token both plain and percent-encoded, for the query parameter that carries it,
    // and for the password.
    for (const std::string &secret : {std::string("tok en"), std::string("tok%20en"), std::string("wssession="),
                                      auth.password}) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
    }
}

TEST_F(WsStreams, PortTypeSubscriptionCoversEveryPort)
{
    attrs.set("USEREVENTS", kPortTypeSubscriptions);
    camera.set_ws_session_token("t");
    WsEndpoint &ws = camera.websocket_stream("t");
    RunningDevice device(attrs);
    device.start();
    ASSERT_TRUE(ws.wait_messages(1, kWait));
    // "Relay.2" still asks for the topic of all relays, as a filter cannot name a port. The device
    // itself drops relay 5 below.
    EXPECT_EQ(ws.messages()[0],
              "{\"apiVersion\":\"1.0\",\"method\":\"events:configure\",\"params\":{\"eventFilterList\":["
              "{\"topicFilter\":\"tns1:Device/tnsaxis:IO/Port\"},{\"topicFilter\":\"tns1:Device/Trigger/Relay\"}]}}");
    ws.send(ws_text("{}"));  // a batch once the connection is set up
    ASSERT_TRUE(device.wait_progress(1));
    after_grace();
    auto relay = [](int port) {
        return notify("tns1:Device/Trigger/Relay", "{\"RelayToken\":\"" + std::to_string(port) + "\"}",
                      "{\"LogicalState\":\"active\"}");
    };
    // Five events in one write, three of them wanted. The last one has state 0 and is reported all
    // the same: going inactive is an event too.
    ws.send(ws_text(port_event(3, "1")) + ws_text(relay(5)) +
            ws_text(notify("tns1:Device/tnsaxis:IO/SupervisedPort", "{\"port\":\"3\"}", "{\"state\":\"1\"}")) +
            ws_text(relay(2)) + ws_text(port_event(0, "0")));
    ASSERT_TRUE(audit.wait_count(3));
    EXPECT_EQ(audit.messages(),
              (std::vector<std::string>{"IO.3 [state=1]", "Relay.2 [LogicalState=active]", "IO.0 [state=0]"}));
    device.stop();
    EXPECT_EQ(device.wait_result(), 0);
}

// The session token is asked for with Digest alone: a camera that offers only another scheme
// gets no credentials and refuses the token.
TEST_F(WsStreams, SessionTokenAuthenticatesWithDigestOnly)
{
    struct Case {
        FakeCamera::AuthKind offered;
        const char *scheme; // how the camera saw the token request answered; "" refused
    };
    const Case cases[] = {
        {FakeCamera::AuthKind::digest, "Digest"},
        {FakeCamera::AuthKind::both, "Digest"},
        {FakeCamera::AuthKind::basic, ""},
    };
    attrs.set("USRNAME", "root");
    attrs.set("PASSWD", "pass");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scheme[0] ? c.scheme : "refused");
        // A camera of its own for each case, so that its authentication log holds nothing from the
        // case before.
        FakeCamera cam;
        cam.legacy_event_stream_status(404);
        cam.set_ws_session_token("t");
        cam.set_route_auth("/axis-cgi/wssession.cgi", {c.offered, "root", "pass"});
        WsEndpoint &ws = cam.websocket_stream("t");
        attrs.set("HTTP_PORT", cam.port());
        RunningDevice device(attrs);
        LogCapture log;
        device.start();
        if (c.scheme[0]) {
            ASSERT_TRUE(ws.wait_messages(1, kWait)) << log.text();
            device.stop();
            EXPECT_EQ(device.wait_result(), 0);
        } else {
            // A refused token fails the set-up, and the run returns -1 rather than the 0 of a
            // stream that was opened and then ended.
            EXPECT_EQ(device.wait_result(), -1);
            EXPECT_EQ(log.count("wssession.cgi returned code: 401\n"), 1u) << log.text();
        }
        std::vector<FakeCamera::AuthRecord> token_auth;
        // The log covers all routes, and the legacy request that comes first is in it too, so the
        // token's records are picked out by target.
        for (auto &r : cam.auth_log()) {
            if (r.target == "/axis-cgi/wssession.cgi") {
                token_auth.push_back(r);
            }
        }
        ASSERT_FALSE(token_auth.empty());
        // Digest needs a challenge first, so a request without credentials may come before the one
        // that counts; the last record tells the outcome.
        EXPECT_EQ(token_auth.back().scheme, c.scheme);
        for (auto &r : cam.requests_to("/axis-cgi/wssession.cgi")) {
            std::string authorization = r.header("Authorization");
            // Finding the text at position 0 means "starts with". An empty header is allowed, for
            // the request that draws the challenge; Basic credentials would fail here.
            EXPECT_TRUE(authorization.empty() || authorization.rfind("Digest ", 0) == 0) << authorization;
        }
    }
    attrs.set("HTTP_PORT", camera.port());
}

// If the websocket cannot be set up the run returns -1, logs the listed lines once each and never
// reports progress. With the token the log has both the cause and the general failure; with the
// upgrade it has a single line.
TEST_F(WsStreams, SetUpFailuresReturnMinusOne)
{
    RefusingPort refusing;
    FakeCamera::Auth digest;
    digest.kind = FakeCamera::AuthKind::digest;
    digest.user = "root";
    digest.password = "right";
    struct Case {
        const char *name;
        std::function<void(FakeCamera &)> script;
        std::vector<const char *> log;
    };
    const Case cases[] = {
        {"token refused", [](FakeCamera &c) { c.set_ws_session_token("no", 500); },
         {"wssession.cgi returned code: 500\n", "Failed to get WebSocket session token\n"}},
        {"no token interface", [](FakeCamera &) {},
         {"wssession.cgi returned code: 404\n", "Failed to get WebSocket session token\n"}},
        {"empty token", [](FakeCamera &c) { c.set_ws_session_token(" \t\r\n\n"); },
         {"wssession.cgi returned empty token\n", "Failed to get WebSocket session token\n"}},
        {"wrong password",
         [&](FakeCamera &c) {
             c.set_ws_session_token("t");
             c.set_route_auth("/axis-cgi/wssession.cgi", digest);
         },
         {"wssession.cgi returned code: 401\n", "Failed to get WebSocket session token\n"}},
        {"no websocket interface", [](FakeCamera &c) { c.set_ws_session_token("issued"); },
         {"Failed to open WebSocket connection (result=5)\n"}},
        {"websocket refused",
         [](FakeCamera &c) {
             c.set_ws_session_token("issued");
             c.websocket_stream("another");
         },
         {"Failed to open WebSocket connection (result=5)\n"}},
    };
    attrs.set("USRNAME", "root");
    attrs.set("PASSWD", "wrong");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeCamera cam;
        cam.legacy_event_stream_status(404);
        c.script(cam);
        attrs.set("HTTP_PORT", cam.port());
        RunningDevice device(attrs);
        LogCapture log;
        EXPECT_EQ(device.run_to_end(), -1);
        for (const char *line : c.log) {
            EXPECT_EQ(log.count(line), 1u) << log.text();
        }
        EXPECT_EQ(device.progress_calls(), 0u);
    }
    {
        SCOPED_TRACE("camera gone after the switch");
        RunningDevice device(attrs);
        // Sets by hand what an earlier switch would have left behind. Otherwise the run would
        // begin with the legacy request, fail there and return 0 without asking for a token.
        device.state()->use_websocket = 1;
        attrs.set("HTTP_PORT", refusing.port());
        LogCapture log;
        EXPECT_EQ(device.run_to_end(), -1);
        EXPECT_EQ(log.count("wssession.cgi request failed: "), 1u) << log.text();
    }
}

// However the camera ends the connection or breaks the protocol, the run ends with pelmora's one
// line, and the host's websocket client logs the cause, naming the camera's address.
TEST_F(WsStreams, ClosedConnectionEndsTheRunWithOneLineAndItsCause)
{
    camera.set_ws_session_token("t");
    WsEndpoint &ws = camera.websocket_stream("t");
    RunningDevice device(attrs);
    auto send = [](std::string bytes) { return [bytes](WsEndpoint &e) { e.send(bytes); }; };
    const std::string limit(1024 * 1024, 'l');
    struct Case {
        const char *name;
        std::function<void(WsEndpoint &)> end;
        std::string cause;
    };
    const Case cases[] = {
        {"close frame", [](WsEndpoint &e) { e.send_close(1001, "bye"); },
         "camera closed the connection: code 1001, reason 'bye'"},
        {"close frame with an odd reason", [](WsEndpoint &e) { e.send_close(4000, "it's\nover\\"); },
         "camera closed the connection: code 4000, reason 'it's\\x0aover\\'"},
        {"close frame with a reason in UTF-8", [](WsEndpoint &e) { e.send_close(1000, "arr\xc3\xaat"); },
         "camera closed the connection: code 1000, reason 'arr\xc3\xaat'"},
        {"close frame with a reason that is not UTF-8", [](WsEndpoint &e) { e.send_close(1000, "caf\xe9 \xff"); },
         "camera closed the connection: code 1000, reason 'caf\\xe9 \\xff'"},
        {"close frame without a code", send(ws_frame(ws_opcode::close, "")),
         "camera closed the connection without a status code"},
        {"end of stream", [](WsEndpoint &e) { e.end(); }, "camera ended the connection without a close frame"},
        {"reset", [](WsEndpoint &e) { e.reset(); }, "Connection reset by peer"},
        {"length with its top bit", send(std::string("\x81\x7f\x80\0\0\0\0\0\0\x05Hello", 15)),
         "frame length 9223372036854775813 over the limit of 1048576 bytes"},
        {"frame over the limit", send(ws_text(limit + "x").substr(0, 100)),
         "frame length 1048577 over the limit of 1048576 bytes"},
        {"fragments over the limit", send(ws_frame(ws_opcode::text, limit, false) + ws_frame(ws_opcode::continuation, "x")),
         "message length 1048577 over the limit of 1048576 bytes"},
        {"reserved bits", send(ws_frame(ws_opcode::text, "r", true, 4)), "reserved bits set"},
        {"unknown data opcode", send(std::string("\x83\x00", 2)), "unknown opcode 3"},
        {"unknown control opcode", send(ws_frame(0xB, "x")), "unknown opcode 11"},
        {"masked frame", send(ws_frame(ws_opcode::text, "m", true, 0, true)), "masked frame from the server"},
        {"continuation without a start", send(ws_frame(ws_opcode::continuation, "c")),
         "continuation frame without a message to continue"},
        {"new message inside a fragmented one",
         send(ws_frame(ws_opcode::text, "a", false) + ws_frame(ws_opcode::text, "b")),
         "new data frame inside a fragmented message"},
        {"one-byte close body", send(ws_frame(ws_opcode::close, "x")), "close frame with a 1-byte body"},
        {"over-long ping", send(ws_frame(ws_opcode::ping, std::string(126, 'p'))), "ping frame longer than 125 bytes"},
        {"fragmented ping", send(ws_frame(ws_opcode::ping, "p", false)), "fragmented ping frame"},
    };
    const std::string line_head = "Websocket connection to " + camera.host() + ":" + camera.port() + " ended: ";
    size_t run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        device.start();
        ASSERT_TRUE(ws.wait_messages(++run, kWait));  // the configure request: the connection is set up
        c.end(ws);
        EXPECT_EQ(device.wait_result(), 0);
        EXPECT_EQ(log.count("Failed to read from websocket\n"), 1u) << log.text();
        EXPECT_EQ(log.count(line_head + c.cause + "\n"), 1u) << log.text();
        EXPECT_EQ(log.count(" ended: "), 1u) << log.text();
        EXPECT_EQ(requests_to("/axis-cgi/wssession.cgi"), run) << "every run fetches a new token";
    }
}

TEST_F(WsStreams, StopComesThroughAFlood)
{
    camera.set_ws_session_token("t");
    WsEndpoint &ws = camera.websocket_stream("t");
    // Declared before the device: its loop, which runs on_progress, ends before they go,
    // also when an assertion returns early.
    std::mutex mutex;
    std::vector<size_t> batch_sizes;  // audit entries per batch
    size_t seen = 0;
    std::atomic<bool> stopped{false};
    size_t batches_after_stop = 0;
    RunningDevice device(attrs);
    device.on_progress = [&] {
        std::lock_guard lock(mutex);
        // The hook runs once per batch, so the entries added since the last call are those of this
        // batch; entries are pushed on this same thread before it is called.
        size_t now = audit.count();
        batch_sizes.push_back(now - seen);
        seen = now;
        batches_after_stop += stopped ? 1 : 0;
    };
    device.start();
    ASSERT_TRUE(ws.wait_messages(1, kWait));
    ws.send(ws_text("{}"));
    ASSERT_TRUE(device.wait_progress(1));
    after_grace();
    {
        std::lock_guard lock(mutex);
        // Sets the baseline under the lock that the hook uses, before the flood starts.
        seen = audit.count();
    }
    ws.flood(ws_text(port_event(1, "1")));
    // Wait until the flood fills whole batches, then stop.
    ASSERT_TRUE(audit.wait_count(seen + 1000));
    device.stop();
    stopped = true;  // after the stop: a batch that ends from now on began before the loop saw it
    EXPECT_EQ(device.wait_result(), 0) << "stop must come through while the camera floods";
    std::lock_guard lock(mutex);
    size_t largest = 0;
    for (size_t n : batch_sizes) {
        largest = std::max(largest, n);
    }
    EXPECT_EQ(largest, 100u) << "a batch holds at most 100 messages, and the flood fills them";
    EXPECT_LE(batches_after_stop, 1u);
}

} // namespace
