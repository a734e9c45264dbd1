// Entry point of vandrel: one run over the directories named in toss_cfg.ini.
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return vandrel::RunVandrel(vandrel::HostPlatform(), argc > 0 ? argv[0] : "");
}
