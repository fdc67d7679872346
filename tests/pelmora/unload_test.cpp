// Unloading pelmora.so: what the load step registered with the host is gone again. A program
// of its own, since the module is loaded and unloaded once per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "quex/cli.h"
#include "quex/device.h"
#include "quex/module.h"

namespace {

// The host's answer to "sensor probe axis" without a URL: 1 when an entry showed its usage,
// -1 when no entry takes the command.
int probe_command_answer()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -99;
    }
    const char *words[] = {"sensor", "probe", "axis"};
    int answer = quex_cli_command(fds[1], 3, words);
    close(fds[1]);
    close(fds[0]);
    return answer;
}

TEST(PelmoraUnload, DeviceInterfaceAndCliCommandGo)
{
    char *why = nullptr;
    int load_result = -99;
    quex_module_info *module = quex_module_load_path(PELMORA_SO, 1, &load_result, &why);
    ASSERT_NE(module, nullptr) << (why ? why : "");
    EXPECT_EQ(load_result, 0);
    EXPECT_NE(quex_device_interface_find("Axis"), nullptr);
    EXPECT_EQ(probe_command_answer(), 1);

    EXPECT_EQ(quex_module_unload(module), 0);
    EXPECT_EQ(quex_device_interface_find("Axis"), nullptr);
    EXPECT_EQ(probe_command_answer(), -1);
}

} // namespace
