// quex-host device, probe and cli: drive the device interface and the CLI entries of the modules.
#include "commands.h"

namespace quexhost {

int cmd_device(const Args &) {
	return failure("the device command needs the device interface of pelmora, which is not built yet");
}

int cmd_probe(const Args &) {
	return failure("the probe command needs the device interface of pelmora, which is not built yet");
}

int cmd_cli(const Args &) {
	return failure("the cli command needs the CLI entries of the modules, which are not built yet");
}

}  // namespace quexhost
