// Entry point of vandrel: one run over the directories named in toss_cfg.ini.
#include "driver/console.h"
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  vandrel::Platform& platform = vandrel::HostPlatform();
  vandrel::StdoutConsole console;
  return vandrel::RunVandrel(platform, argc > 0 ? argv[0] : "", console);
}
