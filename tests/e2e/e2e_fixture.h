// A temporary installation of the real binary: the program copied into a directory of its own
// with its toss_cfg.ini, an inbound and an output directory, run with TZ=UTC.
#ifndef VANDREL_TESTS_E2E_E2E_FIXTURE_H_
#define VANDREL_TESTS_E2E_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/testing/test_util.h"

namespace vandrel::testing {

class E2ETest : public ::testing::Test {
 protected:
  E2ETest() {
    CopyFile(VANDREL_BINARY, Sub("vandrel"));
    MakeDir(Sub("in"));
    MakeDir(Sub("out"));
  }

  std::string Sub(const std::string& name) const { return dir_.Sub(name); }

  // Writes toss_cfg.ini with the two directories and the given Options lines (and more sections).
  void WriteConfig(const std::string& options, const std::string& more = "") {
    WriteFile(Sub("toss_cfg.ini"),
              "[Directories]\nInbound=in\nTossed_PDB=out\n[Options]\n" + options + "\n" + more);
  }

  // Runs the copy in the temporary directory, with a fixed clock unless told otherwise.
  RunResult Run(std::map<std::string, std::string> env = {}) {
    if (!env.count("VANDREL_FIXED_TIME")) env["VANDREL_FIXED_TIME"] = "2003-01-05 14:30:01";
    return RunProgram({Sub("vandrel")}, dir_.path(), env);
  }

  std::vector<std::string> Files(const std::string& sub) const { return ListDir(Sub(sub)); }

  TempDir dir_;
};

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_E2E_E2E_FIXTURE_H_
