// The command line of vandrel: a run, or an answer that starts no toss.
#ifndef VANDREL_DRIVER_COMMAND_LINE_H_
#define VANDREL_DRIVER_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace vandrel {

// A command line that cannot be understood; no run starts.
constexpr int kExitUsageError = 2;

enum class CommandAction {
  kRun,         // toss, with the configuration file of ConfigPath
  kHelp,        // print UsageText() to standard output, exit 0
  kVersion,     // print VersionLine() to standard output, exit 0
  kUsageError,  // print `error` and UsageText() to standard error, exit kExitUsageError
};

struct CommandLine {
  CommandAction action = CommandAction::kRun;
  // With kRun: the file given by --config or -c, as written; empty when none was given.
  std::string config_path;
  // With kUsageError: what is wrong, one line without line end.
  std::string error;
};

// Parses the arguments after the program name: none (a run), "--help" (or "-h"), "--version", or
// "--config FILE" / "-c FILE" once. Anything else, a repeated or empty --config included, gives
// kUsageError; otherwise --help wins over --version, and both over a run.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The configuration file of a run: the one given, else toss_cfg.ini in the directory part of
// `argv0` (the current directory when argv0 has none). Relative names stay relative.
std::string ConfigPath(const CommandLine& command_line, const std::string& argv0);

// "vandrel " and the project's version, without line end.
std::string VersionLine();

// The short usage, lines ended by LF.
const char* UsageText();

}  // namespace vandrel

#endif  // VANDREL_DRIVER_COMMAND_LINE_H_
