// quex-host's device, probe and cli commands with the pelmora module loaded: exit codes and
// what they print.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/fake_camera.h"
#include "host_program_support.h"

using namespace sensor_test;

namespace {

// The status stays -1 unless the command ended with an exit code of its own, so a crash never
// compares equal to an expected code.
struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

class QuexHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("pelmora-host");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { remove_tree(dir_); }

    // Goes through the shell and waits for the end of the program. Arguments are quoted one by
    // one, so that brackets and quotation marks, as in USEREVENTS=["IO.1"], arrive as a single
    // unchanged argument.
    HostRun run(const std::vector<std::string> &args)
    {
        std::string cmd = "QUEX_MODULES=pelmora.so " + shell_quoted(std::string(QUEX_BUILD_DIR) + "/quex-host") +
                          " --var-dir " + shell_quoted(dir_ + "/var");
        for (const auto &a : args) {
            cmd += " " + shell_quoted(a);
        }
        // The two outputs go to separate files that the next run overwrites, so they are read back
        // before run() returns. Standard input is empty, and the program cannot wait on the
        // terminal.
        cmd += " >" + shell_quoted(dir_ + "/out") + " 2>" + shell_quoted(dir_ + "/err") + " </dev/null";
        HostRun r;
        int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = slurp(dir_ + "/out");
        r.err = slurp(dir_ + "/err");
        return r;
    }
    std::string dir_;
};

TEST_F(QuexHost, DeviceCommand)
{
    quex_fixture::FakeCamera camera;
    camera.set_io_port_params("root.IOPort.I1.Input.Name=Door\n");
    // Status 1 is expected when the device cannot be set up, 2 when the command line itself is
    // wrong. The first row gives a length of 0.2 seconds, so the program ends without a signal.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"device", "--type", "Axis", "--attr", "DEVIP=" + camera.host(), "--attr", "HTTP_PORT=" + camera.port(),
          "--attr", "USEREVENTS=[\"IO.1\"]", "--seconds", "0.2"},
         0, ""},
        {{"device", "--type", "Axis", "--attr", "HTTP_PORT=" + camera.port(), "--attr", "USEREVENTS=[]"},
         1, "No 'DEVIP' attribute"},
        {{"device", "--type", "Axis", "--attr", "DEVIP=a@b", "--attr", "HTTP_PORT=80", "--attr", "USEREVENTS=[]"},
         1, "Invalid 'DEVIP' attribute"},
        {{"device", "--type", "Nope", "--seconds", "0"}, 1, "no device interface 'Nope'"},
        {{"device", "--attr", "DEVIP=x"}, 2, "--type is required"},
        {{"device", "--type", "Axis", "--attr", "novalue"}, 2, "--attr needs NAME=VALUE"},
    };
    for (auto &c : cases) {
        std::string what;
        for (auto &a : c.args) {
            what += a + " ";
        }
        SCOPED_TRACE(what);
        HostRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty expected text is found at position 0 of any output, so the first row is in
        // effect checked by its status alone.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The requests can only stem from the first row: the others name no camera, a bad address or
    // an unknown type, or fail on the command line.
    EXPECT_FALSE(camera.requests_to("/axis-cgi/param.cgi").empty()) << "the device read its port names";
}

TEST_F(QuexHost, CliCommand)
{
    HostRun usage = run({"cli", "sensor", "probe", "axis"});
    EXPECT_EQ(usage.status, 2);
    // rfind with start position 0 can match only at the very beginning, so this asks for a prefix
    // and lets further help text follow.
    EXPECT_EQ(usage.out.rfind("Usage: sensor probe axis <url>\n", 0), 0u) << usage.out;

    HostRun none = run({"cli", "no", "such"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no CLI command"), std::string::npos);

    // The password "pa@ss" has an '@' of its own, which gives the URL two. Status 0 is expected
    // even so, and the password must not be echoed on standard output.
    HostRun wrong = run({"cli", "sensor", "probe", "axis", "http://admin:pa@ss@/x"});
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.out.find("pa@ss"), std::string::npos) << wrong.out;
}

} // namespace
