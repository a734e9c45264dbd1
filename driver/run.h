// One run of the program: start-up, the toss pipeline under its catch-all handler, clean-up.
#ifndef VANDREL_DRIVER_RUN_H_
#define VANDREL_DRIVER_RUN_H_

#include <string>

#include "platform/platform.h"

namespace vandrel {

// Runs once with the program path `argv0` (its directory holds toss_cfg.ini) and returns the
// exit code: 0, 1 or 28. Standard output is written through stdout.
int RunVandrel(Platform& platform, const std::string& argv0);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_H_
