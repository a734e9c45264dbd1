// Entry point of vandrel: one run over the directories named in the configuration file.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/command_line.h"
#include "driver/console.h"
#include "driver/run.h"
#include "platform/platform.h"
#include "util/errors.h"

namespace {

// The run turns any failure to read its configuration into one fixed message; this remembers
// the host's reason, so that it can be told on standard error.
class ConfigOpenWatch : public vandrel::PlatformWrapper {
 public:
  ConfigOpenWatch(vandrel::Platform& target, std::string config_path)
      : PlatformWrapper(target), config_path_(std::move(config_path)) {}

  std::unique_ptr<vandrel::Stream> OpenFile(const std::string& path,
                                            vandrel::OpenMode mode) override {
    try {
      return PlatformWrapper::OpenFile(path, mode);
    } catch (const vandrel::FileError& error) {
      if (path == config_path_ && reason_.empty())
        reason_ = error.err() ? std::strerror(error.err()) : error.what();
      throw;
    }
  }

  // Empty when every open of the configuration file succeeded.
  const std::string& reason() const { return reason_; }

 private:
  std::string config_path_;
  std::string reason_;
};

}  // namespace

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
  ConfigOpenWatch platform(vandrel::HostPlatform(), config_path);
  vandrel::StdoutConsole console;
  const int exit_code = vandrel::RunVandrel(platform, config_path, console);
  if (exit_code == vandrel::kExitConfigError && !platform.reason().empty())
    std::fprintf(stderr, "vandrel: %s: %s\n", config_path.c_str(), platform.reason().c_str());
  return exit_code;
}
