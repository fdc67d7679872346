// The camera probe against the fake Axis camera on loopback: the requests it makes and in which
// order, what each reply adds to the discovery item and its SENSOREVENTS list, the errors of the
// device-information step, the address checks, and the "sensor probe axis" CLI command writing
// to a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/fake_camera.h"
#include "sensor_device.h"

using namespace sensor_test;
using quex_fixture::FakeCamera;
using quex_fixture::HttpRequest;
using quex_fixture::HttpResponse;

namespace {

const char k_info[] = "/axis-cgi/basicdeviceinfo.cgi";
const char k_caps[] = "/axis-cgi/paramdump.cgi?action=list&group=Event";
const char k_gpio[] = "/vapix/axgpio";
const char k_supervised[] = "/axis-cgi/param.cgi?action=list&group=Properties.API.SupervisedIO";
const char k_ports[] = "/axis-cgi/param.cgi?action=list&group=IOPort";
const char k_counts[] = "/axis-cgi/param.cgi?action=list&group=Input.NbrOfInputs&group=Output.NbrOfOutputs";

const char k_info_json[] =
    R"({"apiVersion":"1.0","data":{"propertyList":{"Brand":"AXIS","ProdNbr":"P3245-LVE","SerialNumber":"ACCC8E123456","Version":"10.12.114"}}})";

// What a probe handed back, copied out of the discovery item.
struct Probed {
    bool item = false;
    std::optional<std::string> error;
    std::string vendor, model, firmware, serial;
    std::vector<std::pair<std::string, std::string>> attrs;

    std::optional<std::string> sensor_events() const
    {
        for (auto &a : attrs) {
            if (a.first == "SENSOREVENTS") {
                return a.second;
            }
        }
        return std::nullopt;
    }
};

Probed run_probe(Attrs &attrs)
{
    Probed p;
    char *error = nullptr;
    quex_discovery_item *item = axis_sensor_probe(attrs.get(), &error);
    if (error) {
        p.error = error;
        __quex_free(error, __FILE__, __LINE__, __func__);
    }
    if (item) {
        p.item = true;
        p.vendor = item->vendor;
        p.model = item->model;
        p.firmware = item->firmware;
        p.serial = item->serial;
        for (quex_variable *v = quex_category_first(item->attrs); v; v = v->next) {
            p.attrs.emplace_back(v->name, v->value);
        }
        __ao2_ref(item, -1, "test", __FILE__, __LINE__, __func__);
    }
    return p;
}

using Entries = std::vector<std::pair<std::string, std::string>>; // type, description

// The SENSOREVENTS text of the entries, in the probe's own writing.
std::string events_text(const Entries &entries)
{
    std::string t = "[";
    for (auto &e : entries) {
        if (t.size() > 1) {
            t += ",";
        }
        t += "{\"type\":\"" + e.first + "\",\"description\":\"" + e.second + "\"}";
    }
    return t + "]";
}

bool parses_as_json(const std::string &text)
{
    quex_json *j = quex_json_load_string(text.c_str(), nullptr);
    bool ok = j && quex_json_is_array(j);
    quex_json_unref(j);
    return ok;
}

std::vector<std::string> targets(const std::vector<HttpRequest> &requests)
{
    std::vector<std::string> t;
    for (auto &r : requests) {
        t.push_back(r.method + " " + r.target);
    }
    return t;
}

std::string run_cli(std::vector<const char *> words, char **result = nullptr);

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        attrs_.set("host", camera_.host());
        attrs_.set("port", camera_.port());
    }
    FakeCamera camera_;
    Attrs attrs_;
};

TEST_F(ProbeTest, RequestsOnOneHandleWithCookiesAndMethodResets)
{
    camera_.on("POST", k_info, [](const HttpRequest &) {
        HttpResponse r = HttpResponse::json(200, k_info_json);
        r.set_cookie("session", "c0ffee");
        return r;
    });
    camera_.set_event_params("root.Event.E0.Topic=tns1:RuleEngine/CellMotion/Motion\n");
    camera_.on("GET", k_supervised, [](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, "root.Properties.API.SupervisedIO=no\n");
        r.set_cookie("later", "1");
        return r;
    });
    camera_.set_io_counts("root.Input.NbrOfInputs=1\nroot.Output.NbrOfOutputs=0\n");
    HostOptions debug(0, 8);
    LogCapture log;
    Probed p = run_probe(attrs_);
    ASSERT_FALSE(p.error) << *p.error;

    auto seen = camera_.requests();
    EXPECT_EQ(targets(seen), (std::vector<std::string>{"POST " + std::string(k_info), "GET " + std::string(k_caps),
                                                       "POST " + std::string(k_gpio), "GET " + std::string(k_supervised),
                                                       "GET " + std::string(k_ports), "GET " + std::string(k_counts)}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].body, R"({"apiVersion":"1.0","method":"getAllProperties"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[2].body, R"({"axgpio:GetPortList":{}})");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
    for (size_t i : {1u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seen[i].target);
        EXPECT_EQ(seen[i].body, "") << "a GET after a POST sends no body";
        EXPECT_FALSE(seen[i].has_header("Content-Type"));
        EXPECT_FALSE(seen[i].has_header("Content-Length"));
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].target);
        EXPECT_EQ(seen[i].header("User-Agent"), std::string("Ostravine Quex v") + quex_get_version());
        EXPECT_EQ(seen[i].cookie("session"), i == 0 ? std::nullopt : std::optional<std::string>("c0ffee"));
        EXPECT_EQ(seen[i].connection, seen[0].connection) << "one handle keeps its connection";
    }
    EXPECT_EQ(seen[5].cookie("later"), std::optional<std::string>("1"));

    std::string base = "http://127.0.0.1:" + camera_.port();
    for (const char *what : {"Getting sysinfo: '", "Getting event caps: '", "Getting GPIO ports: '",
                             "Getting SupervisedIO capability: '", "Getting IOPort params: '", "Getting IO counts: '"}) {
        EXPECT_EQ(log.count(what + base + "/"), 1u) << what;
    }
    EXPECT_TRUE(log.contains("Response from '" + base + k_gpio + "': 404: '"));
    EXPECT_TRUE(log.contains("Response from '" + base + k_counts +
                             "': 200: 'root.Input.NbrOfInputs=1\\x0aroot.Output.NbrOfOutputs=0\\x0a'"));
}

TEST_F(ProbeTest, DeviceInformationFillsTheItem)
{
    struct Case {
        const char *name;
        HttpResponse reply;
        const char *model, *firmware, *serial;
    };
    const std::vector<Case> cases = {
        {"JSON reply", HttpResponse::json(200, k_info_json), "P3245-LVE", "10.12.114", "ACCC8E123456"},
        {"a body beginning with { is read whatever its content type",
         HttpResponse::text(200, R"({"data":{"propertyList":{"ProdNbr":"M3106"}}})"), "M3106", "", ""},
        {"a non-JSON reply gives the vendor alone", HttpResponse::text(200, "ProdNbr=M3106"), "", "", ""},
        {"no content type and no {", HttpResponse::text(200, "[1]", ""), "", "", ""},
        {"members that are no strings, or empty, give empty fields",
         HttpResponse::json(200, R"({"data":{"propertyList":{"ProdNbr":7,"Version":"","SerialNumber":null}}})"), "",
         "", ""},
        {"no property list", HttpResponse::json(200, R"({"data":{}})"), "", "", ""},
    };
    camera_.set_gpio_ports(R"({"Port":[]})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera_.reply("POST", k_info, c.reply);
        Probed p = run_probe(attrs_);
        ASSERT_TRUE(p.item);
        EXPECT_FALSE(p.error) << *p.error;
        EXPECT_EQ(p.vendor, "Axis");
        EXPECT_EQ(p.model, c.model);
        EXPECT_EQ(p.firmware, c.firmware);
        EXPECT_EQ(p.serial, c.serial);
        EXPECT_EQ(p.sensor_events(), std::optional<std::string>("[]")) << "the probe went on to its other steps";
    }
}

TEST_F(ProbeTest, DeviceInformationErrorsEndTheProbe)
{
    struct Case {
        const char *name;
        std::optional<HttpResponse> reply; // none: the camera refuses the connection
        std::string error;
    };
    const std::vector<Case> cases = {
        {"transfer error", std::nullopt, curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {"401", HttpResponse::text(401, "Unauthorized"), "Could not get device information. Response code: 401"},
        {"500 with a JSON body", HttpResponse::json(500, k_info_json),
         "Could not get device information. Response code: 500"},
        {"unparsable JSON", HttpResponse::json(200, R"({"data":)"), "Could not parse device information response"},
        {"JSON content type, empty body", HttpResponse::json(200, ""), "Could not parse device information response"},
        {"error member", HttpResponse::json(200, R"({"apiVersion":"1.0","error":{"code":2002,"message":"Nope"}})"),
         "Device info error: Nope"},
        {"error member without a message", HttpResponse::json(200, R"({"error":{"code":8000}})"),
         "Device info error: unknown"},
        {"error text cut to 255 characters",
         HttpResponse::json(200, R"({"error":{"message":")" + std::string(300, 'x') + "\"}}"),
         "Device info error: " + std::string(255 - 19, 'x')},
        {"error text cut to 255 bytes at a whole character",
         HttpResponse::json(200, R"({"error":{"message":"x)" + repeated(150, "\xc3\xa9") + "\"}}"),
         "Device info error: x" + repeated(117, "\xc3\xa9")},
    };
    RefusingPort refusing;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        camera_.server().clear_requests();
        Attrs attrs{{"host", camera_.host()}, {"port", c.reply ? camera_.port() : refusing.port()}};
        if (c.reply) {
            camera_.reply("POST", k_info, *c.reply);
        }
        Probed p = run_probe(attrs);
        ASSERT_TRUE(p.error);
        EXPECT_EQ(*p.error, c.error);
        EXPECT_TRUE(p.item) << "the item comes back with the error";
        EXPECT_FALSE(p.sensor_events());
        EXPECT_EQ(camera_.requests().size(), c.reply ? 1u : 0u) << "nothing after the device information";
    }
}

TEST_F(ProbeTest, RepliesAreCappedAt1MiB)
{
    const std::string head = R"({"data":{"propertyList":{"ProdNbr":"M3106"}},"pad":")";
    const std::string tail = "\"}";
    const std::string at_cap = head + std::string(1024 * 1024 - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(at_cap.size(), 1024u * 1024u);
    camera_.set_gpio_ports(R"({"Port":[]})");

    camera_.set_device_info(at_cap);
    Probed read = run_probe(attrs_);
    EXPECT_FALSE(read.error) << *read.error;
    EXPECT_EQ(read.model, "M3106") << "a reply of exactly 1 MiB is read";

    camera_.set_device_info(head + "p" + at_cap.substr(head.size()));
    Probed ended = run_probe(attrs_);
    ASSERT_TRUE(ended.error);
    EXPECT_EQ(*ended.error, curl_easy_strerror(CURLE_WRITE_ERROR)) << "a longer reply is ended";
    EXPECT_EQ(ended.model, "");

    // A step after the device information that answers too much is passed over like any
    // other that does not answer.
    std::string ports = R"({"Port":[{"PortId":"1","SupportedModes":["RelayOutput"]}],"pad":")";
    ports += std::string(1024 * 1024 - ports.size() - tail.size() + 1, 'p') + tail;
    camera_.set_device_info(k_info_json);
    camera_.set_gpio_ports(ports);
    Probed over = run_probe(attrs_);
    EXPECT_FALSE(over.error) << *over.error;
    EXPECT_EQ(over.sensor_events(), std::optional<std::string>("[]"));
}

TEST_F(ProbeTest, AddressIsCheckedBeforeAnyRequest)
{
    struct Case {
        std::vector<std::pair<const char *, std::string>> attrs;
        const char *error;
    };
    const std::vector<Case> cases = {
        {{{"port", camera_.port()}}, "No 'host' attribute"},
        {{{"host", camera_.host()}}, "No 'port' attribute"},
        {{}, "No 'host' attribute"},
        {{{"host", ""}, {"port", camera_.port()}}, "Invalid 'host' attribute"},
        {{{"host", "admin:secret@127.0.0.1"}, {"port", camera_.port()}}, "Invalid 'host' attribute"},
        {{{"host", "127.0.0.1/x?y"}, {"port", camera_.port()}}, "Invalid 'host' attribute"},
        {{{"host", camera_.host()}, {"port", ""}}, "Invalid 'port' attribute"},
        {{{"host", camera_.host()}, {"port", "80/x"}}, "Invalid 'port' attribute"},
        {{{"host", camera_.host()}, {"port", "65536"}}, "Invalid 'port' attribute"},
    };
    for (const Case &c : cases) {
        Attrs attrs;
        std::string what;
        for (auto &a : c.attrs) {
            attrs.set(a.first, a.second);
            what += std::string(a.first) + "=" + a.second + " ";
        }
        SCOPED_TRACE(what);
        Probed p = run_probe(attrs);
        ASSERT_TRUE(p.error);
        EXPECT_EQ(*p.error, c.error);
        EXPECT_EQ(p.error->find("secret"), std::string::npos);
        EXPECT_FALSE(p.sensor_events());
    }
    EXPECT_TRUE(camera_.requests().empty());
}

TEST_F(ProbeTest, CredentialsOnlyWhenBothAreSet)
{
    const std::string password = "Pw:9c1@d/e?f%41";
    camera_.set_auth({FakeCamera::AuthKind::digest, "operator", password});
    camera_.set_device_info(k_info_json);
    camera_.set_gpio_ports(R"({"Port":[]})");
    HostOptions debug(0, 100);
    LogCapture log;

    attrs_.set("user", "operator");
    Probed missing = run_probe(attrs_);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error, "Could not get device information. Response code: 401");
    for (auto &r : camera_.requests()) {
        EXPECT_FALSE(r.has_header("Authorization")) << "a user without a password sends nothing";
    }

    attrs_.set("password", password);
    Probed p = run_probe(attrs_);
    EXPECT_FALSE(p.error) << *p.error;
    EXPECT_EQ(p.model, "P3245-LVE");
    auto log_text = log.text();
    EXPECT_EQ(log_text.find(password), std::string::npos);
    EXPECT_EQ(log_text.find("operator"), std::string::npos) << "URLs carry no user information";
    auto auth = camera_.auth_log();
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(auth.back().scheme, "Digest");

    // An empty password is a password: with both attributes set the credentials go out.
    camera_.set_auth({FakeCamera::AuthKind::digest, "operator", ""});
    attrs_.set("password", "");
    Probed empty = run_probe(attrs_);
    EXPECT_FALSE(empty.error) << *empty.error;
    EXPECT_EQ(empty.model, "P3245-LVE");
    EXPECT_EQ(camera_.auth_log().back().scheme, "Digest");

    // So it is from the CLI, whose URL gives the user and an empty password.
    std::string url = "http://operator:@127.0.0.1:" + camera_.port() + "/";
    std::string out = run_cli({"sensor", "probe", "axis", url.c_str()});
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Model:        'P3245-LVE'\n"), std::string::npos) << out;
}

// One scripted camera for the SENSOREVENTS cases: every route left empty is answered 404.
struct CameraScript {
    const char *caps = nullptr;
    const char *gpio = nullptr;
    const char *supervised = nullptr;
    const char *ports = nullptr;
    const char *counts = nullptr;
};

struct EventsCase {
    const char *name;
    CameraScript script;
    Entries entries;
    std::vector<const char *> requested; // the targets after the device information
};

void script(FakeCamera &camera, const CameraScript &s)
{
    camera.server().remove_routes();
    camera.server().clear_requests();
    camera.set_device_info(k_info_json);
    if (s.caps) {
        camera.set_event_params(s.caps);
    }
    if (s.gpio) {
        camera.set_gpio_ports(s.gpio);
    }
    if (s.supervised) {
        camera.set_supervised_io(s.supervised);
    }
    if (s.ports) {
        camera.set_io_port_params(s.ports);
    }
    if (s.counts) {
        camera.set_io_counts(s.counts);
    }
}

void expect_events(FakeCamera &camera, Attrs &attrs, const std::vector<EventsCase> &cases)
{
    for (const EventsCase &c : cases) {
        SCOPED_TRACE(c.name);
        script(camera, c.script);
        Probed p = run_probe(attrs);
        ASSERT_FALSE(p.error) << *p.error;
        ASSERT_TRUE(p.sensor_events());
        EXPECT_EQ(*p.sensor_events(), events_text(c.entries));
        EXPECT_TRUE(parses_as_json(*p.sensor_events())) << *p.sensor_events();
        std::vector<std::string> want;
        for (const char *t : c.requested) {
            want.push_back(t);
        }
        auto seen = targets(camera.requests());
        ASSERT_FALSE(seen.empty());
        seen.erase(seen.begin());
        std::vector<std::string> seen_targets;
        for (auto &s : seen) {
            seen_targets.push_back(s.substr(s.find(' ') + 1));
        }
        EXPECT_EQ(seen_targets, want);
    }
}

const std::vector<const char *> k_all_steps = {k_caps, k_gpio, k_supervised, k_ports, k_counts};
const std::vector<const char *> k_no_counts = {k_caps, k_gpio, k_supervised, k_ports};
const std::vector<const char *> k_gpio_only = {k_caps, k_gpio};

TEST_F(ProbeTest, EventCapabilities)
{
    const char *motion = "root.Event.E0.Topic=tns1:RuleEngine/CellMotion/Motion";
    const char *legacy = "root.Event.E1.Topic=tns1:VideoAnalytics/tnsaxis:MotionDetection";
    std::string both = std::string(motion) + "\n" + legacy + "\n";
    std::string reversed = std::string(legacy) + "\r\n" + motion + "\r\n";
    expect_events(camera_, attrs_,
                  {
                      {"both motion topics", {both.c_str(), R"({"Port":[]})"},
                       {{"MotionDetection", "Motion detection"},
                        {"MotionDetectionLegacy", "Motion detection (legacy, deprecated in AXIS OS 5.80)"}},
                       k_gpio_only},
                      {"the other order, CRLF lines", {reversed.c_str(), R"({"Port":[]})"},
                       {{"MotionDetectionLegacy", "Motion detection (legacy, deprecated in AXIS OS 5.80)"},
                        {"MotionDetection", "Motion detection"}},
                       k_gpio_only},
                      {"the first row of the table decides a line; a type is listed once",
                       {"a=tnsaxis:Counter/Counter//. tns1:Device/tnsaxis:IO/VirtualPort\n"
                        "b=tnsaxis:Counter/Counter//.\nc=tns1:Device/tnsaxis:IO/VirtualPort\nd=nothing known\n",
                        R"({"Port":[]})"},
                       {{"Doorbell", "Doorbell pressed"}, {"PeopleCounting", "People counting - count"}},
                       k_gpio_only},
                  });
}

TEST_F(ProbeTest, GpioPorts)
{
    // A camera listing far more ports than any has: the first 256 are kept, each once.
    std::string listed = R"({"Port":[)";
    Entries first256;
    for (int i = 0; i < 10000; ++i) {
        std::string id = std::to_string(i);
        listed += (i ? "," : "") + std::string(R"({"PortId":")") + id + R"(","SupportedModes":["RelayOutput"]})";
        if (i < 256) {
            first256.emplace_back("Relay." + id, "Relay output (" + id + ")");
        }
    }
    listed += "]}";
    expect_events(
        camera_, attrs_,
        {
            {"the port list skips the I/O parameter steps",
             {nullptr, R"({"Port":[{"PortId":"0","SupportedModes":["DigitalInput","RelayOutput"]}]})"},
             {{"IO.0", "Sensor alarm (digital input) (0)"},
              {"DigitalInput.0", "Digital input (GPIO service) (0)"},
              {"Relay.0", "Relay output (0)"}},
             k_gpio_only},
            {"an empty port list skips them too", {nullptr, R"({"Port":[]})", "SupervisedIO=yes", "", ""}, {},
             k_gpio_only},
            {"every mode; elements without a string id or a mode array are passed over",
             {nullptr, R"({"Port":[{"PortId":"A1","SupportedModes":["OpenCollectorOutput","SupervisedInput","Other",3]},
                         {"PortId":2,"SupportedModes":["DigitalInput"]},{"PortId":"3","SupportedModes":"DigitalInput"},
                         {"SupportedModes":["RelayOutput"]},{"PortId":"A1","SupportedModes":["OpenCollectorOutput"]}]})"},
             {{"OutputPort.A1", "Output port state (A1)"}, {"SupervisedPort.A1", "Supervised input (A1)"}},
             k_gpio_only},
            {"port ids are written JSON-escaped",
             {nullptr, R"({"Port":[{"PortId":"x\"y\\z","SupportedModes":["RelayOutput"]}]})"},
             {{R"(Relay.x\"y\\z)", R"(Relay output (x\"y\\z))"}},
             k_gpio_only},
            {"a reply without a port array goes on to the I/O parameters",
             {nullptr, R"({"Port":{"PortId":"0"}})", nullptr, nullptr, "Input.NbrOfInputs=1"},
             {{"IO.0", "Sensor alarm (digital input) (0)"}},
             k_all_steps},
            {"a reply that is no JSON goes on as well", {nullptr, "Port", nullptr, nullptr, nullptr}, {}, k_all_steps},
            {"10,000 ports listed, 256 kept", {nullptr, listed.c_str()}, first256, k_gpio_only},
        });
}

TEST_F(ProbeTest, IoPortList)
{
    std::string many;
    for (int i = 0; i < 33; ++i) {
        many += "root.IOPort.I" + std::to_string(i) + ".Direction=input\n";
    }
    many += "root.IOPort.I40.Direction=input\n";
    Entries first32;
    for (int i = 0; i < 32; ++i) {
        first32.emplace_back("IO." + std::to_string(i), "Sensor alarm (digital input) (" + std::to_string(i) + ")");
    }
    const std::string long_name(70, 'n');
    std::string long_line = "root.IOPort.I9.Direction=input\nroot.IOPort.I9.Input.Name=" + long_name + "\n";
    expect_events(
        camera_, attrs_,
        {
            {"ports with supervised inputs",
             {nullptr, nullptr, "root.Properties.API.SupervisedIO.SupervisedIO=yes\n",
              "root.IOPort.I0.Direction=input\nroot.IOPort.I0.Input.Name=Door\nroot.IOPort.I1.Direction=output\n"
              "root.IOPort.I1.Usage=Relay\n"},
             {{"IO.0", "Sensor alarm (digital input) (Door)"},
              {"SupervisedPort.0", "Supervised input (Door)"},
              {"Relay.1", "Relay output (1)"}},
             k_no_counts},
            {"labels fall back from one name to the other, then to the number; leading zeros are lost",
             {nullptr, nullptr, "SupervisedIO=no",
              "root.IOPort.I02.Output.Name=Lamp\nroot.IOPort.I2.Direction=input\n"
              "root.IOPort.I3.Direction=output\nroot.IOPort.I3.Input.Name=Gate\nroot.IOPort.I3.Usage=Other\n"
              "root.IOPort.I.Direction=output\nroot.IOPort.I4.Direction=output\nroot.IOPort.I4.Output.Name=Horn\n"
              "root.IOPort.I4.Input.Name=Unused\n"},
             {{"IO.2", "Sensor alarm (digital input) (Lamp)"},
              {"OutputPort.3", "Output port state (Gate)"},
              {"OutputPort.0", "Output port state (0)"},
              {"OutputPort.4", "Output port state (Horn)"}},
             k_no_counts},
            {"names are written JSON-escaped and cut to 63 characters",
             {nullptr, nullptr, nullptr,
              (long_line + "root.IOPort.I8.Direction=input\nroot.IOPort.I8.Input.Name=Front\t\"door\"\\\n").c_str()},
             {{"IO.9", "Sensor alarm (digital input) (" + long_name.substr(0, 63) + ")"},
              {"IO.8", R"(Sensor alarm (digital input) (Front\t\"door\"\\))"}},
             k_no_counts},
            {"at most 32 ports", {nullptr, nullptr, nullptr, many.c_str()}, first32, k_no_counts},
            {"a direction other than exactly input or output adds nothing; the counts are asked",
             {nullptr, nullptr, nullptr,
              "root.IOPort.I0.Direction=Input\nroot.IOPort.I1.Direction=outputs\nroot.IOPort.I2.Input.Name=X\n"
              "root.IOPort.I99999999999.Direction=input\nroot.IOPort.I3Direction=input\n",
              "root.Input.NbrOfInputs=0\nroot.Output.NbrOfOutputs=1\n"},
             {{"OutputPort.0", "Output port state (0)"}},
             k_all_steps},
        });
}

// Port names longer than the name limit (63 bytes) of several-byte characters, and names that
// are not UTF-8 at all: every port is still listed, under a name that is whole characters.
TEST_F(ProbeTest, PortNamesAreWholeCharactersWithinTheLimit)
{
    struct NameCase {
        std::string sent;
        std::string listed;
    };
    const std::vector<NameCase> names = {
        {std::string(80, 'a'), std::string(63, 'a')},
        {repeated(40, "\xc3\xa9"), repeated(31, "\xc3\xa9")},                               // é: 62 bytes
        {repeated(40, "\xc3\xbc\xe2\x82\xac"), repeated(12, "\xc3\xbc\xe2\x82\xac") + "\xc3\xbc"}, // ü€: 62 bytes
        {repeated(40, "ab\xe9\x96\x80"), repeated(12, "ab\xe9\x96\x80") + "ab"},                  // ab門: 62 bytes
        {"N\xffx", "N\xef\xbf\xbdx"},
        {std::string(62, 'a') + "\xf0\x9f\x98\x80", std::string(62, 'a')},
        {"\xe2\x82" + std::string(70, 'z'), "\xef\xbf\xbd" + std::string(60, 'z')},
    };
    std::string ports;
    Entries want;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string n = std::to_string(i);
        ports += "root.IOPort.I" + n + ".Direction=input\nroot.IOPort.I" + n + ".Input.Name=" + names[i].sent + "\n";
        want.emplace_back("IO." + n, "Sensor alarm (digital input) (" + names[i].listed + ")");
    }
    script(camera_, {nullptr, nullptr, nullptr, ports.c_str()});
    Probed p = run_probe(attrs_);
    ASSERT_FALSE(p.error) << *p.error;
    ASSERT_TRUE(p.sensor_events());
    const std::string listed = *p.sensor_events();
    EXPECT_TRUE(valid_utf8(listed));
    EXPECT_TRUE(parses_as_json(listed)) << listed;
    EXPECT_EQ(listed, events_text(want));
}

TEST_F(ProbeTest, IoCountsAndFallback)
{
    Entries capped;
    for (int i = 0; i < 256; ++i) {
        capped.emplace_back("IO." + std::to_string(i), "Sensor alarm (digital input) (" + std::to_string(i) + ")");
    }
    capped.emplace_back("OutputPort.0", "Output port state (0)");
    const char *io_port_topic = "root.Event.E3.Topic=tns1:Device/tnsaxis:IO/Port\n";
    expect_events(
        camera_, attrs_,
        {
            {"counts with the root. prefix, supervised inputs supported",
             {nullptr, nullptr, "SupervisedIO=yes", nullptr, "root.Input.NbrOfInputs=2\nroot.Output.NbrOfOutputs=1\n"},
             {{"IO.0", "Sensor alarm (digital input) (0)"},
              {"SupervisedPort.0", "Supervised input (0)"},
              {"IO.1", "Sensor alarm (digital input) (1)"},
              {"SupervisedPort.1", "Supervised input (1)"},
              {"OutputPort.0", "Output port state (0)"}},
             k_all_steps},
            {"counts without the prefix",
             {nullptr, nullptr, nullptr, nullptr, "Output.NbrOfOutputs=2\nInput.NbrOfInputs=1\n"},
             {{"IO.0", "Sensor alarm (digital input) (0)"},
              {"OutputPort.0", "Output port state (0)"},
              {"OutputPort.1", "Output port state (1)"}},
             k_all_steps},
            {"counts are capped at 256",
             {nullptr, nullptr, nullptr, nullptr, "Input.NbrOfInputs=4294967296\nOutput.NbrOfOutputs=1\n"},
             capped,
             k_all_steps},
            {"no port information, the digital-input event named: the fallback port",
             {io_port_topic},
             {{"IO", "Sensor alarm (digital input)"}, {"IO.0", "Sensor alarm (digital input) (port 0)"}},
             k_all_steps},
            {"both counts 0 give the fallback too",
             {io_port_topic, nullptr, nullptr, nullptr, "Input.NbrOfInputs=0\nOutput.NbrOfOutputs=0\n"},
             {{"IO", "Sensor alarm (digital input)"}, {"IO.0", "Sensor alarm (digital input) (port 0)"}},
             k_all_steps},
            {"an output count alone: no fallback",
             {io_port_topic, nullptr, nullptr, nullptr, "Output.NbrOfOutputs=1\n"},
             {{"IO", "Sensor alarm (digital input)"}, {"OutputPort.0", "Output port state (0)"}},
             k_all_steps},
            {"no fallback without the digital-input event",
             {"root.Event.E0.Topic=tns1:RuleEngine/CellMotion/Motion\n"},
             {{"MotionDetection", "Motion detection"}},
             k_all_steps},
            {"nothing at all", {}, {}, k_all_steps},
        });
}

// ---- the CLI command -----------------------------------------------------------------------

// Runs the CLI handler with the words, its output going to a pipe that a reader drains.
std::string run_cli(std::vector<const char *> words, char **result)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "<no pipe>";
    }
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
    });
    quex_cli_args args{fds[1], static_cast<int>(words.size()), words.data()};
    char *r = cli_handle_probe(&cli_probe_entry, QUEX_CLI_HANDLER, &args);
    if (result) {
        *result = r;
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return out;
}

TEST_F(ProbeTest, CliPrintsTheProbe)
{
    camera_.set_auth({FakeCamera::AuthKind::both, "admin", "se:c@ret"});
    camera_.set_device_info(k_info_json);
    camera_.set_event_params("root.Event.E0.Topic=tns1:RuleEngine/CellMotion/Motion\n");
    camera_.set_gpio_ports(R"({"Port":[{"PortId":"1","SupportedModes":["RelayOutput"]}]})");
    std::string url = "http://admin:se:c@ret@127.0.0.1:" + camera_.port() + "/";
    std::string out = run_cli({"sensor", "probe", "axis", url.c_str()});
    EXPECT_EQ(out, "Probing 'http://127.0.0.1:" + camera_.port() +
                       "/'. Please wait...\n"
                       "Model:        'P3245-LVE'\n"
                       "Firmware:     '10.12.114'\n"
                       "Serial:       'ACCC8E123456'\n"
                       "Attrs:\n"
                       "   SENSOREVENTS: '" +
                       events_text({{"MotionDetection", "Motion detection"}, {"Relay.1", "Relay output (1)"}}) +
                       "'\n");
    auto auth = camera_.auth_log();
    ASSERT_FALSE(auth.empty());
    EXPECT_FALSE(auth.back().scheme.empty()) << "the URL's user information reached the camera";
}

TEST_F(ProbeTest, CliErrorsAndUsage)
{
    camera_.set_auth({FakeCamera::AuthKind::basic, "admin", "pw"});
    camera_.set_device_info(k_info_json);
    std::string port = camera_.port();

    char *result = nullptr;
    EXPECT_EQ(run_cli({"sensor", "probe", "axis"}, &result), "");
    EXPECT_EQ(result, QUEX_CLI_SHOWUSAGE);

    // User information without ":" gives no credentials; the camera refuses the probe.
    std::string out = run_cli({"sensor", "probe", "axis", ("http://admin@127.0.0.1:" + port + "/").c_str()}, &result);
    EXPECT_EQ(result, QUEX_CLI_SUCCESS);
    EXPECT_EQ(out, "Probing 'http://127.0.0.1:" + port +
                       "/'. Please wait...\n"
                       "ERROR: 'Could not get device information. Response code: 401'\n");
    for (auto &r : camera_.requests()) {
        EXPECT_FALSE(r.has_header("Authorization"));
    }

    out = run_cli({"sensor", "probe", "axis", "ftp://admin:pw@127.0.0.1/"});
    EXPECT_EQ(out, "Probing 'ftp://127.0.0.1/'. Please wait...\nWrong url: ftp://127.0.0.1/\n");
}

TEST(ProbeIpv6, CliProbesACameraAddressedByAnIpv6Literal)
{
    std::unique_ptr<FakeCamera> camera;
    try {
        camera = std::make_unique<FakeCamera>(quex_fixture::HttpServer::Loopback::ipv6);
    } catch (const std::system_error &e) {
        GTEST_SKIP() << "this machine has no IPv6 loopback to put the camera on (" << e.what() << ")";
    }
    camera->set_auth({FakeCamera::AuthKind::digest, "admin", "pw"});
    camera->set_device_info(k_info_json);
    camera->set_gpio_ports(R"({"Port":[]})");
    std::string url = "http://admin:pw@[::1]:" + camera->port() + "/";
    std::string out = run_cli({"sensor", "probe", "axis", url.c_str()});
    EXPECT_EQ(out, "Probing 'http://[::1]:" + camera->port() +
                       "/'. Please wait...\n"
                       "Model:        'P3245-LVE'\n"
                       "Firmware:     '10.12.114'\n"
                       "Serial:       'ACCC8E123456'\n"
                       "Attrs:\n"
                       "   SENSOREVENTS: '[]'\n");
    auto seen = camera->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().header("Host"), "[::1]:" + camera->port());
}

TEST_F(ProbeTest, CliHidesUserInformationWhateverThePasswordHolds)
{
    RefusingPort refusing;
    const std::string p = refusing.port();
    const std::string refused = "ERROR: '" + std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + "'\n";
    struct Case {
        std::string url;
        std::string shown;
        bool parses;
    };
    const std::vector<Case> cases = {
        {"http://admin:secret@127.0.0.1:" + p + "/", "http://127.0.0.1:" + p + "/", true},
        {"http://admin:se@cr@t@127.0.0.1:" + p + "/", "http://127.0.0.1:" + p + "/", true},
        {"http://admin:secret/x@127.0.0.1:" + p + "/", "http://127.0.0.1:" + p + "/", false},
        {"http://admin:s?e#c/r@127.0.0.1:" + p + "/a/b", "http://127.0.0.1:" + p + "/a/b", false},
        {"admin:secret@127.0.0.1:" + p + "/", "127.0.0.1:" + p + "/", true},
        {"http://admin:secret@/", "http:///", false},
        {"http://127.0.0.1:" + p + "/", "http://127.0.0.1:" + p + "/", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string out = run_cli({"sensor", "probe", "axis", c.url.c_str()});
        std::string want = "Probing '" + c.shown + "'. Please wait...\n";
        if (!c.parses) {
            want += "Wrong url: " + c.shown + "\n";
        }
        EXPECT_EQ(out.substr(0, want.size()), want);
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        if (c.parses) {
            EXPECT_EQ(out.substr(want.size()), refused);
        }
    }
}

} // namespace
