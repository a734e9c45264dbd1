// Entry point of vandrel: one run over the directories named in toss_cfg.ini.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>

#include "driver/console.h"
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in LF on every host; text mode would make them CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  vandrel::Platform& platform = vandrel::HostPlatform();
  vandrel::StdoutConsole console;
  return vandrel::RunVandrel(platform, vandrel::ProgramPath(argc > 0 ? argv[0] : ""), console);
}
