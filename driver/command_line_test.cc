// Which command lines start a run, and with which configuration file.
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

// Two tables pin how an argument list turns into a configuration path. The first gives
// ParseCommandLine the words after the program's name and checks the action, path and error that
// come back. The second starts from a path already parsed and checks how ConfigPath combines it
// with argv[0]. An empty config_path links the two: it stands for no file named, and ConfigPath
// then falls back to toss_cfg.ini beside the program.
TEST(CommandLineTest, ParsesEachForm) {
  struct Case {
    std::vector<std::string> args;
    CommandAction action;
    std::string config_path;  // with kRun
    std::string error;        // with kUsageError
  };
  // Both spellings count as one option, so "-c a.ini --config b.ini" is a repeat, and the error
  // quotes the spelling met second.
  const Case cases[] = {
      {{}, CommandAction::kRun, "", ""},
      {{"--config", "etc/fido.ini"}, CommandAction::kRun, "etc/fido.ini", ""},
      {{"-c", "/etc/vandrel/toss_cfg.ini"}, CommandAction::kRun, "/etc/vandrel/toss_cfg.ini", ""},
      // The word after --config is its file name, whatever it looks like.
      {{"-c", "--help"}, CommandAction::kRun, "--help", ""},
      {{"--help"}, CommandAction::kHelp, "", ""},
      {{"--version"}, CommandAction::kVersion, "", ""},
      {{"--version", "--help"}, CommandAction::kHelp, "", ""},
      {{"--config", "a.ini", "--version"}, CommandAction::kVersion, "", ""},
      {{"--config"}, CommandAction::kUsageError, "", "--config needs a file name"},
      {{"-c"}, CommandAction::kUsageError, "", "-c needs a file name"},
      {{"--config", ""}, CommandAction::kUsageError, "", "--config needs a file name"},
      {{"-c", "a.ini", "--config", "b.ini"},
       CommandAction::kUsageError,
       "",
       "--config is given twice"},
      {{"toss_cfg.ini"}, CommandAction::kUsageError, "", "unknown argument \"toss_cfg.ini\""},
      {{"-h"}, CommandAction::kHelp, "", ""},
      {{"-hc"}, CommandAction::kUsageError, "", "unknown argument \"-hc\""},
      {{"--config=a.ini"}, CommandAction::kUsageError, "", "unknown argument \"--config=a.ini\""},
      {{""}, CommandAction::kUsageError, "", "unknown argument \"\""},
      // A usage error anywhere wins, so that a typing mistake never runs or answers.
      {{"--help", "--verison"}, CommandAction::kUsageError, "", "unknown argument \"--verison\""},
  };
  for (const Case& c : cases) {
    // Brackets keep an empty argument visible in a failure message: {"--config", ""} prints as
    // [--config][].
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << name;
    // The path has meaning only for a run, so the row with "a.ini" and --version leaves it
    // unchecked.
    if (c.action == CommandAction::kRun) {
      EXPECT_EQ(line.config_path, c.config_path) << name;
    }
    // Compared on every row, so a form that is accepted must also leave the error empty.
    EXPECT_EQ(line.error, c.error) << name;
  }
}

TEST(CommandLineTest, ConfigPathIsTheGivenFileOrTheOneBesideTheProgram) {
  struct Case {
    std::string config_path, argv0, expected;
  };
  // The fallback keeps argv0 up to its last slash: "./vandrel" gives "./" and so "./toss_cfg.ini".
  const Case cases[] = {
      {"", "/opt/fido/vandrel", "/opt/fido/toss_cfg.ini"},
      {"", "./vandrel", "./toss_cfg.ini"},
      {"", "vandrel", "toss_cfg.ini"},  // started by its bare name through PATH
      {"", "", "toss_cfg.ini"},
      {"fido.ini", "/usr/bin/vandrel", "fido.ini"},  // relative stays relative
      {"/etc/fido/toss.ini", "/usr/bin/vandrel", "/etc/fido/toss.ini"},
  };
  for (const Case& c : cases) {
    CommandLine line;
    line.config_path = c.config_path;
    EXPECT_EQ(ConfigPath(line, c.argv0), c.expected) << c.config_path << " " << c.argv0;
  }
}

}  // namespace
}  // namespace vandrel
