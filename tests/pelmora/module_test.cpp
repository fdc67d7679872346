// The pelmora module as the host sees it: loaded with dlopen from pelmora.so, its module
// record, the "Axis" device interface and its call-backs, the CLI entry, and what it leaves
// in the log.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "pelmora_internal.h"
#include "quex/cli.h"
#include "quex/device.h"
#include "quex/module.h"
#include "quex/objects.h"
#include "pelmora_environment.h"
#include "sensor_device.h"

using namespace sensor_test;

namespace {

// Tests pelmora.so from outside, through what the host knows of it: the module record, the "Axis"
// device interface and the CLI command. PelmoraEnvironment loads the module before the first test
// and unloads it after the last, so the tests here find it registered. This lookup gives the
// interface through which the callback tests go from init to destroy, as the host does. One helper
// reads the library's symbol table from disk, to tell which function sits in which slot of the
// interface.
quex_device_interface *axis()
{
    return quex_device_interface_find("Axis");
}

TEST(PelmoraModule, RecordAsRegistered)
{
    // Stops the test here when the module did not load, since the checks below read through this
    // pointer.
    ASSERT_NE(pelmora_module(), nullptr);
    EXPECT_EQ(PelmoraEnvironment::load_result(), 0);
    EXPECT_STREQ(pelmora_module()->name, "pelmora");
    EXPECT_STREQ(pelmora_module()->description, "Axis sensors support");
    EXPECT_EQ(pelmora_module()->flags, 2u);
    EXPECT_STREQ(pelmora_module()->buildopt_sum, QUEX_BUILDOPT_SUM);
    EXPECT_EQ(pelmora_module()->load_pri, 40);
    EXPECT_STREQ(pelmora_module()->required_modules, "extconfig,http_websocket");
    EXPECT_EQ(pelmora_module()->support_level, 2u);
    EXPECT_EQ(pelmora_module()->reload, nullptr);
    // The registry must hand out the very same record, not one with equal contents.
    EXPECT_EQ(quex_module_find("pelmora"), pelmora_module());
}

TEST(PelmoraModule, ExportsOnlyItsSelfHandle)
{
    // RTLD_NOLOAD opens nothing new: it gives a handle to the library already loaded, or null if
    // there is none. It still takes a reference, which the dlclose at the end gives back.
    void *lib = dlopen(PELMORA_SO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto self = reinterpret_cast<quex_module *(*)()>(dlsym(lib, "__internal_pelmora_self"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), pelmora_module()->self);
    // dlsym sees only dynamic symbols, so a function or table with hidden visibility must come
    // back as null.
    for (const char *hidden : {"axis_sensor_init", "emit_axis_event", "axis_event_map", "axis_port_prefixes",
                               "axis_curl_write", "cli_probe_entry", "axis_sensor_destroy"}) {
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    }
    dlclose(lib);
}

// The name of the function of pelmora.so at `address`, from the library's own symbol table:
// the callbacks are hidden, so the dynamic symbols the loader knows do not name them.
std::string function_name_in_module(const void *address)
{
    // dladdr is needed here for dli_fbase, the address the library was loaded at; the name it
    // could offer comes from the dynamic symbols.
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fbase) {
        return "<not in a loaded library>";
    }
    // Read from disk because the full symbol table is not part of what the loader maps into
    // memory.
    std::ifstream file(PELMORA_SO, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr)) {
        return "<unreadable library>";
    }
    const char *base = image.data();
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(base);
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
    // Symbol values in a shared library are relative to its load address. With the library at
    // 0x7f0000000000, a callback at 0x7f0000001230 is looked up as 0x1230.
    const Elf64_Addr offset =
        static_cast<Elf64_Addr>(static_cast<const char *>(address) - static_cast<const char *>(info.dli_fbase));
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) {
            continue;
        }
        // For a symbol table sh_link is the index of the section with its names, and st_name is an
        // offset into that section.
        const char *names = base + sections[sections[i].sh_link].sh_offset;
        const auto *symbols = reinterpret_cast<const Elf64_Sym *>(base + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC && symbols[k].st_value == offset) {
                return names + symbols[k].st_name;
            }
        }
    }
    // Also the answer for a stripped library, which has no SHT_SYMTAB section.
    return "<no symbol>";
}

TEST(PelmoraModule, DeviceInterfaceRecord)
{
    quex_device_interface *i = axis();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->kind, 3);
    EXPECT_STREQ(i->name, "Axis");
    EXPECT_EQ(i->reserved0, nullptr);
    EXPECT_EQ(i->reserved1, nullptr);
    // Each callback in its own slot (stop and destroy could trade places unnoticed by the compiler).
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->probe)), "axis_sensor_probe");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->init)), "axis_sensor_init");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->run)), "axis_sensor_run");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->set_option)), "axis_sensor_set_option");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->get_values)), "axis_sensor_get_values");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->stop)), "axis_sensor_stop");
    EXPECT_EQ(function_name_in_module(reinterpret_cast<void *>(i->destroy)), "axis_sensor_destroy");
}

TEST(PelmoraModule, CliEntryRegistered)
{
    // With too few words the entry asks for its usage.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char *words[] = {"sensor", "probe", "axis"};
    // Three words leave out the URL, which is what makes the command answer with its usage and 1.
    EXPECT_EQ(quex_cli_command(fds[1], 3, words), 1);
    // Closed before reading: with no write end left open, read returns 0 instead of blocking when
    // the command wrote nothing.
    close(fds[1]);
    // One byte is held back from the read, so the text always ends in a zero.
    char buf[1024] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string usage(buf, static_cast<size_t>(n));
    // rfind with position 0 can match only at the very start, so this checks a prefix and leaves
    // the example URL after it open.
    EXPECT_EQ(usage.rfind("Usage: sensor probe axis <url>\n       Probe Axis sensor\n"
                          "       Example: sensor probe axis ",
                          0),
              0u)
        << usage;
}

// Attributes of a device that can be set up, for tests that call the interface themselves or let
// the host's runner do it.
class DeviceCallbacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        quex_auditlog_recorder_reset();
        attrs_.set("DEVIP", "127.0.0.1");
        attrs_.set("HTTP_PORT", refusing_.port());
        attrs_.set("USEREVENTS", "[\"MotionDetection\"]");
    }
    RefusingPort refusing_;
    Attrs attrs_;
    std::string id_ = unique_device_id();
};

TEST_F(DeviceCallbacks, OptionValuesStopAndDestroy)
{
    quex_device_interface *i = axis();
    ASSERT_NE(i, nullptr);
    // Taken before init and compared after destroy, so the whole life of a state must balance.
    long blocks = quex_memory_live_blocks();
    long objects = quex_ao2_live_objects();
    void *state = nullptr;
    ASSERT_EQ(i->init(attrs_.get(), id_.c_str(), &state), 0);
    ASSERT_NE(state, nullptr);
    auto *s = static_cast<axis_sensor *>(state);
    // Compares pointers, not text: the state borrows the id and the attributes, so id_ and attrs_
    // must outlive it.
    EXPECT_EQ(s->id, id_.c_str()) << "the device id is the host's text";
    EXPECT_EQ(s->attrs, attrs_.get());

    struct {
        int32_t id;
        bool with_value;
        int32_t value;
        // Trace value expected after the option. The rows run in order on one state, so this
        // depends on the rows before: option 1 turns trace on, option 2 and option 1 without a
        // value leave it at 1, option 1 with 0 turns it off, and option 7 changes nothing.
        int32_t trace_after;
    } options[] = {{1, true, 1, 1}, {2, true, 0, 1}, {1, false, 0, 1}, {1, true, 0, 0}, {7, true, 5, 0}};
    for (auto &o : options) {
        int32_t v = o.value;
        quex_device_option opt{o.id, o.with_value ? &v : nullptr};
        EXPECT_EQ(i->set_option(state, &opt), 0);
        EXPECT_EQ(s->trace, o.trace_after) << "option " << o.id;
    }
    EXPECT_EQ(i->set_option(state, nullptr), 0);

    quex_device_values values = i->get_values(state);
    EXPECT_EQ(values.ivalue, 0);
    EXPECT_EQ(values.dvalue, 0.0);

    EXPECT_EQ(i->run(state, nullptr, nullptr), 0);
    EXPECT_EQ(s->stop, 0);
    i->stop(state);
    EXPECT_EQ(s->stop, 1);
    // A second stop must be harmless and leave the flag at 1.
    i->stop(state);
    EXPECT_EQ(s->stop, 1);

    i->destroy(state);
    EXPECT_EQ(quex_memory_live_blocks(), blocks);
    EXPECT_EQ(quex_ao2_live_objects(), objects);
}

TEST_F(DeviceCallbacks, RefusalThroughTheInterface)
{
    Attrs attrs{{"DEVIP", "127.0.0.1"}, {"USEREVENTS", "[]"}};
    LogCapture log;
    void *state = nullptr;
    EXPECT_EQ(axis()->init(attrs.get(), id_.c_str(), &state), -1);
    EXPECT_EQ(state, nullptr);
    EXPECT_TRUE(log.contains("No 'HTTP_PORT' attribute\n"));
    EXPECT_TRUE(log.contains("ERROR"));
}

TEST_F(DeviceCallbacks, HostDriverRunsAndStops)
{
    char *error = nullptr;
    quex_device_runner *ds = quex_device_runner_start("Axis", attrs_.get(), id_.c_str(), &error);
    ASSERT_NE(ds, nullptr) << (error ? error : "");
    // Waits for a run before stopping, so the test covers a runner that has really called the
    // module.
    EXPECT_EQ(quex_device_runner_wait_runs(ds, 1, 10000), 0);
    quex_device_runner_stop(ds);

    quex_device_runner *none = quex_device_runner_start("Nope", attrs_.get(), id_.c_str(), &error);
    EXPECT_EQ(none, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "no device interface 'Nope'");
    // The error text belongs to the caller and came from the host's allocator, so it goes back
    // through the host's free function.
    __quex_free(error, __FILE__, __LINE__, __func__);
}

TEST_F(DeviceCallbacks, PasswordNeverPrinted)
{
    const std::string password = "Pw-7f3a9e2b-secret";
    attrs_.set("USRNAME", "operator");
    attrs_.set("PASSWD", password);
    attrs_.set("USEREVENTS", "[\"MotionDetection\",\"IO.1\",\"Nope\"]");
    // Tracing and debugging are both turned up, so that the log holds as much as possible when it
    // is searched for the password.
    HostOptions opts(QUEX_OPT_FLAG_TRACE | QUEX_OPT_FLAG_DEBUG_MODULE, 100);
    quex_debug_set_by_module("pelmora", 100);
    LogCapture log;
    quex_device_interface *i = axis();
    void *state = nullptr;
    ASSERT_EQ(i->init(attrs_.get(), id_.c_str(), &state), 0);
    int32_t on = 1;
    quex_device_option opt{1, &on};
    i->set_option(state, &opt);
    i->run(state, nullptr, nullptr);
    i->stop(state);
    i->destroy(state);
    // This level is set by module name and is not tied to the life of an object, so it has to be
    // put back by hand.
    quex_debug_set_by_module("pelmora", 0);
    std::string text = log.text();
    // An empty log would let the search below pass without proving anything.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(password), std::string::npos) << text;
}

} // namespace
