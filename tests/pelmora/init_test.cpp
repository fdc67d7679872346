// Device set-up: attribute checks, realm, flags, subscriptions, and nothing left allocated
// when set-up is refused or runs out of memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quex/device.h"
#include "quex/objects.h"
#include "sensor_device.h"

using namespace sensor_test;

namespace {

// Checks how axis_sensor_init turns a category of attributes into a device state, and what it
// leaves behind when it refuses. The fixture supplies the three required attributes, a device id
// and an empty Device, and the tests change attributes, realms or host options before calling
// init. Tests of refusal call axis_sensor_init directly, so they can look at the out pointer and
// compare the counts of live blocks and ao2 objects from before and after. Realms and the
// allocation limit are set through global functions, so a test that changes them for the whole
// system puts them back before it checks anything.
class InitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        attrs_.set("DEVIP", "127.0.0.1");
        attrs_.set("HTTP_PORT", refusing_.port());
        attrs_.set("USEREVENTS", "[]");
    }
    RefusingPort refusing_;
    Attrs attrs_;
    std::string id_ = unique_device_id();
    Device device_;
};

// One refused set-up: the changes made to a valid set of attributes, and a fragment the log must
// then hold.
struct RefusalCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> set; // value null: removed
    const char *message;
};

TEST_F(InitTest, RefusesMissingAndUnusableAttributes)
{
    // The first two rows remove two attributes at once and expect only the message of the earlier
    // one, which pins the order of the checks: DEVIP, then HTTP_PORT, then USEREVENTS. The rows
    // with an underscore make sure that a host name with "_" gets the same checks on the
    // characters after it as other names.
    const std::vector<RefusalCase> cases = {
        {"no DEVIP", {{"DEVIP", nullptr}, {"HTTP_PORT", nullptr}}, "No 'DEVIP' attribute\n"},
        {"no HTTP_PORT", {{"HTTP_PORT", nullptr}, {"USEREVENTS", nullptr}}, "No 'HTTP_PORT' attribute\n"},
        {"no USEREVENTS", {{"USEREVENTS", nullptr}}, "No 'USEREVENTS' attribute\n"},
        {"USEREVENTS not JSON", {{"USEREVENTS", "IO.1"}}, "Failed to parse 'USEREVENTS' attribute: 'IO.1'\n"},
        {"USEREVENTS an object", {{"USEREVENTS", "{\"a\":1}"}},
         "Failed to parse 'USEREVENTS' attribute: '{\"a\":1}'\n"},
        {"USEREVENTS a string", {{"USEREVENTS", "\"IO\""}}, "Failed to parse 'USEREVENTS' attribute: '\"IO\"'\n"},
        {"user information in DEVIP", {{"DEVIP", "admin:pw@10.0.0.1"}}, "Invalid 'DEVIP' attribute"},
        {"path in DEVIP", {{"DEVIP", "10.0.0.1/x"}}, "Invalid 'DEVIP' attribute"},
        {"query in DEVIP", {{"DEVIP", "cam?x=1"}}, "Invalid 'DEVIP' attribute"},
        {"port in DEVIP", {{"DEVIP", "cam:8080"}}, "Invalid 'DEVIP' attribute"},
        {"blank in DEVIP", {{"DEVIP", "cam 1"}}, "Invalid 'DEVIP' attribute"},
        {"fragment in DEVIP", {{"DEVIP", "cam#1"}}, "Invalid 'DEVIP' attribute"},
        {"user information after an underscore", {{"DEVIP", "cam_1@10.0.0.1"}}, "Invalid 'DEVIP' attribute"},
        {"path after an underscore", {{"DEVIP", "cam_1/x"}}, "Invalid 'DEVIP' attribute"},
        {"tab in DEVIP", {{"DEVIP", "cam\t1"}}, "Invalid 'DEVIP' attribute"},
        {"line feed in DEVIP", {{"DEVIP", "cam_1\nHost: x"}}, "Invalid 'DEVIP' attribute"},
        {"control character in DEVIP", {{"DEVIP", "cam\x01"}}, "Invalid 'DEVIP' attribute"},
        {"DEL in DEVIP", {{"DEVIP", "cam\x7f"}}, "Invalid 'DEVIP' attribute"},
        {"empty DEVIP", {{"DEVIP", ""}}, "Invalid 'DEVIP' attribute"},
        {"unclosed IPv6", {{"DEVIP", "[::1"}}, "Invalid 'DEVIP' attribute"},
        {"IPv6 with letters", {{"DEVIP", "[fe80::1%eth0]"}}, "Invalid 'DEVIP' attribute"},
        {"IPv6 without brackets", {{"DEVIP", "::1"}}, "Invalid 'DEVIP' attribute"},
        {"port 0", {{"HTTP_PORT", "0"}}, "Invalid 'HTTP_PORT' attribute"},
        {"port 65536", {{"HTTP_PORT", "65536"}}, "Invalid 'HTTP_PORT' attribute"},
        {"port with letters", {{"HTTP_PORT", "80a"}}, "Invalid 'HTTP_PORT' attribute"},
        {"negative port", {{"HTTP_PORT", "-80"}}, "Invalid 'HTTP_PORT' attribute"},
        {"port with path", {{"HTTP_PORT", "80/x"}}, "Invalid 'HTTP_PORT' attribute"},
        {"empty port", {{"HTTP_PORT", ""}}, "Invalid 'HTTP_PORT' attribute"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a valid set for each row, so a refusal can come only from the row's own
        // changes.
        Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", refusing_.port()}, {"USEREVENTS", "[]"}};
        for (auto &s : c.set) {
            if (s.second) {
                attrs.set(s.first, s.second);
            }
        }
        // Removing a variable: build the category again without it.
        Attrs rebuilt;
        for (quex_variable *v = quex_category_first(attrs.get()); v; v = v->next) {
            bool removed = false;
            for (auto &s : c.set) {
                // A variable is dropped when the row pairs its name with null. For "no DEVIP" both
                // DEVIP and HTTP_PORT go, and rebuilt holds USEREVENTS alone.
                removed = removed || (!s.second && std::string(s.first) == v->name);
            }
            if (!removed) {
                rebuilt.set(v->name, v->value);
            }
        }
        // The counts are taken once rebuilt is complete, and it is still alive when they are
        // compared, so its own memory cancels out and a difference comes from the refused init.
        long blocks = quex_memory_live_blocks();
        long objects = quex_ao2_live_objects();
        LogCapture log;
        // A marker that is never dereferenced. Starting from null could not tell an untouched out
        // pointer from one that init had overwritten with null.
        void *out = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(axis_sensor_init(rebuilt.get(), id_.c_str(), &out), -1);
        EXPECT_EQ(out, reinterpret_cast<void *>(0x1)) << "no state handed out";
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
        EXPECT_EQ(quex_ao2_live_objects(), objects);
    }
}

TEST_F(InitTest, RefusedAddressIsNotEchoed)
{
    // The password stands once before and once after the "@", so hiding only the part in front of
    // it would not pass. The refusal must still be logged, only without the value.
    for (const char *devip : {"admin:Secr3t-pw@10.0.0.1", "10.0.0.1@admin:Secr3t-pw"}) {
        SCOPED_TRACE(devip);
        attrs_.set("DEVIP", devip);
        LogCapture log;
        void *out = nullptr;
        EXPECT_EQ(axis_sensor_init(attrs_.get(), id_.c_str(), &out), -1);
        EXPECT_TRUE(log.contains("Invalid 'DEVIP' attribute")) << log.text();
        EXPECT_EQ(log.text().find("Secr3t-pw"), std::string::npos) << log.text();
    }
}

TEST_F(InitTest, AcceptsAddressForms)
{
    for (const char *host : {"192.168.0.90", "cam-1.example", "CAM", "cam_1", "site_b.cam_2.example", "_cam",
                             "[::1]", "[fe80::1:2]", "[::ffff:10.0.0.1]"}) {
        // The two validators are called directly, with no device made. 1 and 65535 are the ends of
        // the accepted port range; 0 and 65536 are refused in the table above.
        for (const char *port : {"1", "80", "65535"}) {
            SCOPED_TRACE(std::string(host) + ":" + port);
            EXPECT_TRUE(axis_valid_host(host));
            EXPECT_TRUE(axis_valid_port(port));
        }
    }
}

TEST_F(InitTest, RealmOfTheDeviceThenOfTheSystem)
{
    // A realm set for this device id wins over the one of the system. It is cleared with null
    // afterwards, so the next init has to fall back to "local" and log that the device has none.
    quex_set_realm(id_.c_str(), "site-a");
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_STREQ(device_->realm, "site-a");
    quex_set_realm(id_.c_str(), nullptr);

    {
        LogCapture log;
        ASSERT_EQ(device_.init(attrs_, id_), 0);
        EXPECT_STREQ(device_->realm, "local");
        EXPECT_TRUE(log.contains("REALM attribute for '" + id_ + "' not found\n"));
    }

    device_.reset();
    // With no realm for the device and none for the system, init has nothing to fall back to and
    // must refuse.
    quex_set_realm(nullptr, nullptr);
    LogCapture log;
    long blocks = quex_memory_live_blocks();
    long objects = quex_ao2_live_objects();
    void *out = nullptr;
    EXPECT_EQ(axis_sensor_init(attrs_.get(), id_.c_str(), &out), -1);
    // Put back right after the call and ahead of the checks, because later set-ups in this program
    // rely on the system realm "local".
    quex_set_realm(nullptr, "local");
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log.contains("Global REALM attribute not found\n"));
    EXPECT_EQ(quex_memory_live_blocks(), blocks);
    EXPECT_EQ(quex_ao2_live_objects(), objects);
}

// Attributes added to the three required ones, and the two flags the device must then show.
struct FlagCase {
    std::vector<std::pair<const char *, const char *>> attrs;
    int record_on_events;
    int ack_required;
};

TEST_F(InitTest, FlagsFromAttributes)
{
    // Values are matched whole and by case: "onevents2", "OnEvents" and "Yes" leave their flag at
    // 0. Either policy variable is enough, so "always" in the first with "onevents" in the second
    // still gives 1.
    const std::vector<FlagCase> cases = {
        {{}, 0, 0},
        {{{"RECORDING_POLICY", "onevents"}}, 1, 0},
        {{{"RECORDING_POLICY", "onevents2"}}, 0, 0},
        {{{"RECORDING_POLICY", "OnEvents"}}, 0, 0},
        {{{"RECORDING_POLICY", "always"}, {"RECORDING_POLICY_2", "onevents"}}, 1, 0},
        {{{"ACKNOWLEDGE_REQUIRED", "yes"}}, 0, 1},
        {{{"ACKNOWLEDGE_REQUIRED", "1"}}, 0, 1},
        {{{"ACKNOWLEDGE_REQUIRED", "Yes"}}, 0, 0},
        {{{"ACKNOWLEDGE_REQUIRED", "true"}}, 0, 0},
    };
    for (const FlagCase &c : cases) {
        Attrs attrs{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", refusing_.port()}, {"USEREVENTS", "[]"}};
        // Collects the added attributes as text, such as "ACKNOWLEDGE_REQUIRED=yes ", so a failure
        // names its row; it stays empty for the row without any.
        std::string what;
        for (auto &a : c.attrs) {
            attrs.set(a.first, a.second);
            what += std::string(a.first) + "=" + a.second + " ";
        }
        SCOPED_TRACE(what);
        ASSERT_EQ(device_.init(attrs, id_), 0);
        EXPECT_EQ(device_->record_on_events, c.record_on_events);
        EXPECT_EQ(device_->ack_required, c.ack_required);
        EXPECT_EQ(device_->use_websocket, 0);
        EXPECT_EQ(device_->stop, 0);
        device_.reset();
    }
}

TEST_F(InitTest, TraceFollowsTheHostOption)
{
    {
        // The inner block ends the life of these options before the second set is made, so the two
        // never overlap.
        HostOptions opts(QUEX_OPT_FLAG_TRACE, 0);
        ASSERT_EQ(device_.init(attrs_, id_), 0);
        EXPECT_NE(device_->trace, 0);
    }
    HostOptions opts(0, 0);
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(device_->trace, 0);
}

TEST_F(InitTest, SubscriptionsAgainstTheTopicMap)
{
    HostOptions debug(0, 4);
    // Of the eleven entries seven are kept. "Bogus", "IOX" and "motiondetection" are not in the
    // map, and 7 is not a string. "IO.abc" and "Relay." show that a port prefix with its dot is
    // enough, whatever follows it, while "IOX" shows that the prefix without the dot is not.
    attrs_.set("USEREVENTS",
               "[\"IO.3\",\"MotionDetection\",\"Bogus\",7,\"IO\",\"IOX\",\"IO.abc\",\"Doorbell\",\"Relay.\","
               "\"PeopleExit\",\"motiondetection\"]");
    LogCapture log;
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    for (const char *key : {"IO.3", "MotionDetection", "IO", "IO.abc", "Doorbell", "Relay.", "PeopleExit"}) {
        EXPECT_TRUE(device_.subscribed(key)) << key;
    }
    for (const char *key : {"Bogus", "IOX", "motiondetection", "IO.1", "Relay"}) {
        EXPECT_FALSE(device_.subscribed(key)) << key;
        // "IO.1" and "Relay" were never in the list, so there is no message to expect for them;
        // they only show that "IO.3" and "Relay." do not match loosely.
        if (std::string(key) != "IO.1" && std::string(key) != "Relay") {
            EXPECT_TRUE(log.contains(std::string("Event type '") + key + "' not found in the our map\n")) << key;
        }
    }
    // The count catches an extra entry that the lookups by key above would not notice, such as one
    // made from the number 7.
    EXPECT_EQ(ao2_container_count(device_->subscribed_events), 7);
    EXPECT_TRUE(log.contains("Configured event count: 7 ([\"IO.3\","));
    EXPECT_TRUE(log.contains("Port name count: 0\n"));
}

TEST_F(InitTest, EmptySubscriptionsAreFine)
{
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(ao2_container_count(device_->subscribed_events), 0);
    EXPECT_EQ(ao2_container_count(device_->last_events), 0);
    EXPECT_EQ(ao2_container_count(device_->port_names), 0);
}

TEST_F(InitTest, OutOfMemoryAtAnyPointLeavesNothingBehind)
{
    attrs_.set("USEREVENTS", "[\"IO.3\",\"MotionDetection\"]");
    bool succeeded = false;
    // Allows one allocation more on each pass, so init fails at each of its allocations in turn
    // until it has enough to succeed. The bound of 200 ends the loop if that never happens.
    for (long n = 0; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(n));
        long blocks = quex_memory_live_blocks();
        long objects = quex_ao2_live_objects();
        void *out = nullptr;
        quex_memory_fail_after(n);
        int rc = axis_sensor_init(attrs_.get(), id_.c_str(), &out);
        // Lifted straight after the call, so that the destroy and the checks below run without the
        // limit.
        quex_memory_fail_after(-1);
        if (rc == 0) {
            succeeded = true;
            axis_sensor_destroy(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // Holds for both outcomes: a refused init has cleaned up after itself, and a successful
        // one was destroyed just above.
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
        EXPECT_EQ(quex_ao2_live_objects(), objects);
    }
    // Without this the test would also pass if init failed on all 200 passes and the success path
    // were never reached.
    EXPECT_TRUE(succeeded);
}

} // namespace
