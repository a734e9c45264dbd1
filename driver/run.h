// One run of the program: start-up, the toss pipeline under its catch-all handler, clean-up.
#ifndef VANDREL_DRIVER_RUN_H_
#define VANDREL_DRIVER_RUN_H_

#include <string>

#include "driver/console.h"
#include "platform/platform.h"

namespace vandrel {

constexpr int kExitOk = 0;
constexpr int kExitRunTimeError = 1;
constexpr int kExitConfigError = 28;

// Runs once with the configuration file `config_path` (named in messages as given) and returns
// the exit code. The run's MSGID serials are seeded from `platform` (MsgIdSerials::FromPlatform).
int RunVandrel(Platform& platform, const std::string& config_path, Console& console);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_H_
