// A device state of the sensor module, set up through axis_sensor_init for tests that call the
// module's inner functions directly (linked with pelmora_internal), and destroyed with it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pelmora_internal.h"
#include "sensor_test_support.h"

namespace sensor_test {

// A loopback port on which nothing listens: bound but never listening, so a connection is
// refused at once for as long as the object lives.
class RefusingPort {
public:
    RefusingPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = std::to_string(ntohs(a.sin_port));
    }
    ~RefusingPort() { close(fd_); }
    const std::string &port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

// A loopback port whose connection attempts are never answered, as with a camera behind a
// dead route: a listener whose accept queue is kept full by a connection of its own, so
// that the kernel drops every further SYN, for as long as the object lives.
class SilentPort {
public:
    SilentPort()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 0);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = std::to_string(ntohs(a.sin_port));
        // Never accepted: it fills the queue of a listener with backlog 0.
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        connect(filler_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~SilentPort()
    {
        close(filler_);
        close(listener_);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    const std::string &port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::string port_;
};

// Owns one device state made by axis_sensor_init.
class Device {
public:
    Device() = default;
    ~Device() { reset(); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Runs init; the attributes and id must outlive the device.
    int init(Attrs &attrs, const std::string &id)
    {
        reset();
        id_ = id;
        void *out = nullptr;
        int rc = axis_sensor_init(attrs.get(), id_.c_str(), &out);
        state_ = static_cast<axis_sensor *>(out);
        return rc;
    }
    void reset()
    {
        if (state_) {
            axis_sensor_destroy(state_);
            state_ = nullptr;
        }
    }
    axis_sensor *get() const { return state_; }
    axis_sensor *operator->() const { return state_; }

    // Adds a port name as the camera would have reported it.
    void add_port_name(const char *key, const char *name)
    {
        auto *rec = static_cast<port_name *>(
            __ao2_alloc(sizeof(port_name), port_name_destructor, 0, "test port name", __FILE__, __LINE__, __func__));
        rec->key = __quex_strdup(key, __FILE__, __LINE__, __func__);
        rec->name = __quex_strdup(name, __FILE__, __LINE__, __func__);
        __ao2_link(state_->port_names, rec, 0, "test", __FILE__, __LINE__, __func__);
        __ao2_ref(rec, -1, "test", __FILE__, __LINE__, __func__);
    }
    bool subscribed(const char *type) const
    {
        axis_subscribed_event *e = axis_find_subscription(state_, type);
        if (e) {
            __ao2_ref(e, -1, "test", __FILE__, __LINE__, __func__);
        }
        return e != nullptr;
    }
    // The port name of a key, or "<none>".
    std::string port_name_of(const char *key) const
    {
        port_name *p = axis_find_port_name(state_, key);
        if (!p) {
            return "<none>";
        }
        std::string n = p->name;
        __ao2_ref(p, -1, "test", __FILE__, __LINE__, __func__);
        return n;
    }

private:
    std::string id_;
    axis_sensor *state_ = nullptr;
};

} // namespace sensor_test
