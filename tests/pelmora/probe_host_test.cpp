// quex-host probing the fake camera with the pelmora module loaded: the probe command's
// discovery line and exit status, and the "sensor probe axis" CLI command read through a pipe,
// with the credentials of its URL kept out of everything it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/fake_camera.h"
#include "host_program_support.h"
#include "quex/json.h"

using quex_fixture::FakeCamera;
using namespace sensor_test;

namespace {

// Runs the quex-host program against a FakeCamera inside the test process and checks what a user
// of the probe sees. The fixture gives the camera its credentials, device information, event
// topics and ports, and makes a temporary directory for the program's data and error output. run()
// quotes the arguments into a shell command and returns exit status, standard output and standard
// error, which the tests compare with the camera's answers. The password is searched for in the
// output, as it must not be printed.
const char k_info_json[] =
    R"({"apiVersion":"1.0","data":{"propertyList":{"ProdNbr":"M3106-L","SerialNumber":"B8A44F000001","Version":"11.2.3"}}})";

// Result of one run. The status stays -1 when the program could not be started or did not exit by
// itself, for example when a signal ended it.
struct HostRun {
    int status = -1;
    std::string out; // standard output, read through a pipe
    std::string err;
};

class QuexHostProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("pelmora-probe");
        ASSERT_FALSE(dir_.empty());
        camera_.set_auth({FakeCamera::AuthKind::digest, "viewer", password_});
        camera_.set_device_info(k_info_json);
        camera_.set_event_params("root.Event.E0.Topic=tns1:VideoSource/tnsaxis:Tampering\n");
        camera_.set_gpio_ports(R"({"Port":[{"PortId":"0","SupportedModes":["DigitalInput"]}]})");
    }
    void TearDown() override { remove_tree(dir_); }

    HostRun run(const std::vector<std::string> &args)
    {
        // The assignment in front of the command sets QUEX_MODULES for that one process only and
        // leaves the environment of the test alone.
        std::string cmd = "QUEX_MODULES=pelmora.so " + shell_quoted(std::string(QUEX_BUILD_DIR) + "/quex-host") +
                          " --var-dir " + shell_quoted(dir_ + "/var") + " --debug 8";
        for (const auto &a : args) {
            cmd += " " + shell_quoted(a);
        }
        // popen gives only one stream, so standard error goes to a file. Input comes from
        // /dev/null, so the program cannot wait on the terminal of the test.
        cmd += " 2>" + shell_quoted(dir_ + "/err") + " </dev/null";
        HostRun r;
        FILE *pipe = popen(cmd.c_str(), "r");
        if (!pipe) {
            return r;
        }
        char buf[4096];
        size_t n;
        // Reads until end of file before pclose, so the program cannot block on a full pipe while
        // the test waits for it to exit.
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
            r.out.append(buf, n);
        }
        // pclose waits for the command to end, and only then is the error file complete enough to
        // be read.
        int rc = pclose(pipe);
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.err = slurp(dir_ + "/err");
        return r;
    }

    // Holds "@", ":", "/" and "?", which have a meaning of their own in a URL. The probe command
    // takes it as a separate attribute, so none of them needs escaping there.
    const std::string password_ = "p@ss:/w?rd";
    FakeCamera camera_;
    std::string dir_;
};

// The "~" in the raw string delimiter is needed because the text itself contains )" after "(0",
// which would end a plain raw string.
const char k_events[] = R"~([{"type":"TamperDetection","description":"Tampering detection"},)~"
                        R"~({"type":"IO.0","description":"Sensor alarm (digital input) (0)"},)~"
                        R"~({"type":"DigitalInput.0","description":"Digital input (GPIO service) (0)"}])~";

TEST_F(QuexHostProbe, ProbeCommandPrintsTheDiscoveryLine)
{
    HostRun r = run({"probe", "--type", "Axis", "--attr", "host=" + camera_.host(), "--attr", "port=" + camera_.port(),
                     "--attr", "user=viewer", "--attr", "password=" + password_});
    EXPECT_EQ(r.status, 0) << r.err;
    quex_json *line = quex_json_load_string(r.out.c_str(), nullptr);
    ASSERT_NE(line, nullptr) << r.out;
    auto text = [&](quex_json *o, const char *key) {
        const char *s = quex_json_string_get(quex_json_object_get(o, key));
        return std::string(s ? s : "<none>");
    };
    EXPECT_EQ(text(line, "kind"), "discovery");
    EXPECT_EQ(text(line, "vendor"), "Axis");
    EXPECT_EQ(text(line, "model"), "M3106-L");
    EXPECT_EQ(text(line, "firmware"), "11.2.3");
    EXPECT_EQ(text(line, "serial"), "B8A44F000001");
    // The event list travels as a JSON text inside a string attribute, so it is compared byte for
    // byte, order of the events included.
    EXPECT_EQ(text(quex_json_object_get(line, "attrs"), "SENSOREVENTS"), k_events);
    EXPECT_EQ(quex_json_object_get(line, "error"), nullptr);
    quex_json_unref(line);
    EXPECT_NE(r.err.find("Getting GPIO ports: 'http://127.0.0.1:" + camera_.port() + "/vapix/axgpio'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(password_), std::string::npos);
}

TEST_F(QuexHostProbe, ProbeCommandFailures)
{
    // The first case leaves out user and password, so the camera answers 401; the other two are
    // refused for their attributes.
    struct Case {
        std::vector<std::string> attrs;
        const char *error;
    } cases[] = {
        {{"host=" + camera_.host(), "port=" + camera_.port()},
         "Could not get device information. Response code: 401"},
        {{"port=" + camera_.port()}, "No 'host' attribute"},
        {{"host=" + camera_.host(), "port=http"}, "Invalid 'port' attribute"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = {"probe", "--type", "Axis"};
        for (auto &a : c.attrs) {
            args.push_back("--attr");
            args.push_back(a);
        }
        HostRun r = run(args);
        EXPECT_EQ(r.status, 1);
        // A failure is reported twice: as an "error" member on standard output for programs, and
        // as a "probe failed:" message on standard error.
        EXPECT_NE(r.out.find(std::string("\"error\":\"") + c.error + "\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SENSOREVENTS"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("probe failed: ") + c.error), std::string::npos) << r.err;
    }
}

TEST_F(QuexHostProbe, CliCommandHidesTheCredentials)
{
    // The URL as it may be echoed, without the user and password part.
    std::string shown = "http://127.0.0.1:" + camera_.port() + "/";
    // The host's URL parser ends the authority at the first "/", so the password is given
    // without one here; the echo is tested with such passwords as well.
    std::string password = "p@ss:w#rd";
    camera_.set_auth({FakeCamera::AuthKind::digest, "viewer", password});
    // The "#" cuts the authority to "viewer:p@ss:w", so the URL is refused. The exit status is
    // still 0, so only the printed text tells the failure, and the echo must drop the credentials
    // even from a URL that cannot be used.
    HostRun r = run({"cli", "sensor", "probe", "axis", "http://viewer:" + password + "@127.0.0.1:" + camera_.port() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Probing '" + shown +
                         "'. Please wait...\n"
                         "Wrong url: " +
                         shown + "\n")
        << "a '#' ends the authority for the host's URL parser";

    // With ";" in place of "#" the password still contains "@" and ":", yet the probe succeeds, so
    // the host must be what follows the last "@".
    password = "p@ss:w;rd";
    camera_.set_auth({FakeCamera::AuthKind::digest, "viewer", password});
    r = run({"cli", "sensor", "probe", "axis", "http://viewer:" + password + "@127.0.0.1:" + camera_.port() + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Probing '" + shown +
                         "'. Please wait...\n"
                         "Model:        'M3106-L'\n"
                         "Firmware:     '11.2.3'\n"
                         "Serial:       'B8A44F000001'\n"
                         "Attrs:\n"
                         "   SENSOREVENTS: '" +
                         k_events + "'\n");
    // Searches for the start of the password only, so a partly printed one is caught as well.
    EXPECT_EQ(r.out.find("p@ss"), std::string::npos);
    EXPECT_EQ(r.err.find("p@ss"), std::string::npos) << r.err;
}

} // namespace
