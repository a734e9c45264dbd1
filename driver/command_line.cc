// Options are matched whole: no "--config=FILE", no bundled short options, so that nothing a
// user types by mistake is read as a run.
#include "driver/command_line.h"

#include <utility>

#include "platform/host_paths.h"
#include "platform/platform.h"

namespace vandrel {

// The flags are only collected in the loop and weighed after it, so a mistake anywhere wins:
// "--help --bogus" is a usage error, not a help request.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  bool help = false, version = false, config_given = false;
  // Starts from a fresh CommandLine, so a config_path already read does not travel with the error.
  auto usage_error = [](std::string error) {
    CommandLine bad;
    bad.action = CommandAction::kUsageError;
    bad.error = std::move(error);
    return bad;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--config" || arg == "-c") {
      // The end is tested first, which keeps args[i + 1] in range. The next argument is taken
      // whatever it looks like: "-c --help" names a file called "--help".
      if (i + 1 == args.size() || args[i + 1].empty())
        return usage_error(arg + " needs a file name");
      if (config_given) return usage_error(arg + " is given twice");
      config_given = true;
      // Steps over the file name, so the loop does not read it as an option.
      result.config_path = args[++i];
    } else {
      return usage_error("unknown argument \"" + arg + "\"");
    }
  }
  if (help)
    result.action = CommandAction::kHelp;
  else if (version)
    result.action = CommandAction::kVersion;
  return result;
}

std::string ConfigPath(const CommandLine& command_line, const std::string& argv0) {
  // Empty can stand for "not given" because the parser refuses an empty name.
  if (!command_line.config_path.empty()) return command_line.config_path;
  // The directory part keeps its separator: "/opt/vandrel" gives "/opt/toss_cfg.ini", and a bare
  // "vandrel" gives "toss_cfg.ini".
  return DirectoryPart(argv0) + "toss_cfg.ini";
}

// VANDREL_VERSION has to be a string literal, since the two are joined at compile time.
std::string VersionLine() { return "vandrel " VANDREL_VERSION; }

const char* UsageText() {
  return "Usage: vandrel [--config FILE]\n"
         "       vandrel --help | --version\n"
         "\n"
         "Tosses the FidoNet packets (*.pkt) of the inbound directory into Palm OS databases\n"
#ifdef _WIN32
         // The module's own path, however the program was started (platform's ProgramPath).
         "(.pdb) as the configuration file says. Without --config it reads toss_cfg.ini in the\n"
         "folder that holds vandrel.exe, however the program was started.\n"
#else
         "(.pdb) as the configuration file says. Without --config it reads toss_cfg.ini in the\n"
         "directory of the program (the current directory when started by its bare name).\n"
#endif
         "\n"
         "  -c, --config FILE  read FILE instead; relative names in it are relative to the\n"
         "                     current directory\n"
         "  -h, --help         print this text and exit\n"
         "      --version      print the version and exit\n"
         "\n"
         "Exit status: 0 done, 1 run-time error, 2 usage error, 28 unreadable configuration or\n"
         "missing directory. See vandrel(1) and toss_cfg.ini(5).\n";
}

}  // namespace vandrel
