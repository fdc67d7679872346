// quex-host channel: drives the "Analytics" frame processor with generated pictures.
#include "commands.h"

namespace quexhost {

int cmd_channel(const Args &) {
	return failure("the channel command needs the frame processor of torvane, which is not built yet");
}

}  // namespace quexhost
