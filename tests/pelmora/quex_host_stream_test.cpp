// quex-host's device command on both event streams: the program loads pelmora.so, sets an
// "Axis" device up against the fake camera, runs it until an event has come through as an
// "audit" line, and on SIGTERM stops and destroys the device and exits 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/fake_camera.h"
#include "host_program_support.h"

using namespace quex_fixture;
using namespace sensor_test;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 15000;

// quex-host running in the background with its standard output on a pipe.
class HostProcess {
public:
    HostProcess(const std::string &dir, const std::vector<std::string> &args)
    {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::vector<std::string> argv = {std::string(QUEX_BUILD_DIR) + "/quex-host", "--var-dir", dir + "/var",
                                         "--log", dir + "/log"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Everything the child needs is made before the fork: it only execs.
        std::vector<std::string> env = {"QUEX_MODULES=pelmora.so"};
        for (char **e = environ; *e; ++e) {
            if (strncmp(*e, "QUEX_MODULES=", 13) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<char *> raw_argv, raw_env;
        for (auto &a : argv) {
            raw_argv.push_back(a.data());
        }
        raw_argv.push_back(nullptr);
        for (auto &e : env) {
            raw_env.push_back(e.data());
        }
        raw_env.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execve(raw_argv[0], raw_argv.data(), raw_env.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~HostProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Reads the output until it holds `text`; false when the bound passes or the output ends.
    bool wait_output(const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                return false;
            }
        }
        return true;
    }
    // Sends SIGTERM and waits for the exit; the exit status, or -1.
    int terminate()
    {
        kill(pid_, SIGTERM);
        while (read_some(kWaitMs)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string &output() const { return out_; }

private:
    bool read_some(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

class QuexHostStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_dir("pelmora-streams");
        ASSERT_FALSE(dir_.empty());
        camera_.set_io_port_params("root.IOPort.I1.Input.Name=Door\n");
    }
    void TearDown() override { remove_tree(dir_); }
    std::vector<std::string> device_args()
    {
        return {"device", "--type", "Axis", "--attr", "DEVIP=" + camera_.host(), "--attr",
                "HTTP_PORT=" + camera_.port(), "--attr", "USEREVENTS=[\"IO.1\"]"};
    }
    std::string dir_;
    FakeCamera camera_;
};

// The first event of a type inside the connection's grace period is absorbed; the second
// event of a port type is a new incident at once.
TEST_F(QuexHostStreams, DeviceOnTheLegacyStream)
{
    auto feed = camera_.legacy_event_stream();
    feed->push("Event: tns1:Device/tnsaxis:IO/Port;source=1\r\nEvent: tns1:Device/tnsaxis:IO/Port;source=1\r\n");
    HostProcess host(dir_, device_args());
    ASSERT_TRUE(host.wait_output("IO.1 (Door)")) << host.output() << slurp(dir_ + "/log");
    EXPECT_NE(host.output().find("\"kind\":\"audit\""), std::string::npos) << host.output();
    EXPECT_EQ(host.terminate(), 0) << slurp(dir_ + "/log");
    EXPECT_TRUE(camera_.requests_to("/axis-cgi/wssession.cgi").empty());
    feed->close();
}

TEST_F(QuexHostStreams, DeviceOnTheWebsocketStream)
{
    camera_.legacy_event_stream_status(404);
    camera_.set_ws_session_token("host-token\n");
    WsEndpoint &ws = camera_.websocket_stream("host-token");
    const std::string event = "{\"method\":\"events:notify\",\"params\":{\"notification\":{\"topic\":"
                              "\"tns1:Device/tnsaxis:IO/Port\",\"message\":{\"source\":{\"port\":\"1\"},"
                              "\"data\":{\"state\":\"1\"}}}}}";
    ws.send(ws_text(event) + ws_text(event));  // waits for the connection
    HostProcess host(dir_, device_args());
    ASSERT_TRUE(host.wait_output("IO.1 (Door) [state=1]")) << host.output() << slurp(dir_ + "/log");
    EXPECT_EQ(host.terminate(), 0) << slurp(dir_ + "/log");
    ASSERT_TRUE(ws.wait_disconnections(1, 5s));
    auto close = ws.wait_frame(ws_opcode::close, 5s);
    ASSERT_TRUE(close) << "the device's stop closes the websocket";
    EXPECT_EQ(ws.messages().at(0), "{\"apiVersion\":\"1.0\",\"method\":\"events:configure\",\"params\":"
                                   "{\"eventFilterList\":[{\"topicFilter\":\"tns1:Device/tnsaxis:IO/Port\"}]}}");
    std::string log = slurp(dir_ + "/log");
    EXPECT_NE(log.find("switching to WebSocket API"), std::string::npos) << log;
    EXPECT_EQ(log.find("host-token"), std::string::npos) << log;
}

} // namespace
