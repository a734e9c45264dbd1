// Entry point of vandrel: one run over the directories named in the configuration file.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/console.h"
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in LF on every host; text mode would make them CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const vandrel::CommandLine command_line = vandrel::ParseCommandLine(args);
  switch (command_line.action) {
    case vandrel::CommandAction::kHelp:
      std::fputs(vandrel::UsageText(), stdout);
      return vandrel::kExitOk;
    case vandrel::CommandAction::kVersion:
      std::printf("%s\n", vandrel::VersionLine().c_str());
      return vandrel::kExitOk;
    case vandrel::CommandAction::kUsageError:
      std::fprintf(stderr, "vandrel: %s\n%s", command_line.error.c_str(), vandrel::UsageText());
      return vandrel::kExitUsageError;
    case vandrel::CommandAction::kRun:
      break;
  }

  const std::string config_path =
      vandrel::ConfigPath(command_line, vandrel::ProgramPath(argc > 0 ? argv[0] : ""));
  vandrel::Platform& platform = vandrel::HostPlatform();
  vandrel::StdoutConsole console;
  return vandrel::RunVandrel(platform, config_path, console);
}
