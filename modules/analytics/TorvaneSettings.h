// Settings of torvane that tests must be able to change.
//
// Each setting is an environment variable read once, on first use, whose
// default is the value the system uses in production. The returned texts live
// for the whole process. Any thread may call these; the first call wins.
#ifndef TORVANE_SETTINGS_H
#define TORVANE_SETTINGS_H

#include <string>

namespace ostravine {
namespace settings {

// TORVANE_OPT_DIR: root of the engines' installed programs (discovery
// programs, launchers); default "/opt/vae". No trailing slash.
const std::string& optDir();

// TORVANE_TMP_DIR: directory of diagnostic files, engine sockets and the
// metadata schema directory; default "/tmp". No trailing slash.
const std::string& tmpDir();

// TORVANE_DISCOVERY_TIMEOUT: seconds (a decimal number) an engine's discovery
// program may run before it is killed; default 10.
double discoveryTimeoutSeconds();

} // namespace settings
} // namespace ostravine

#endif
