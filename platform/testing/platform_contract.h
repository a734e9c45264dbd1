// The contract every Platform implementation keeps, as one value-parameterised GoogleTest suite.
// A host's test file gives the suite a PlatformHost factory and instantiates it:
//
//   INSTANTIATE_TEST_SUITE_P(Posix, PlatformContractTest,
//                            ::testing::Values(PlatformParam{"Posix", MakePosixHost}),
//                            PlatformParamName);
#ifndef VANDREL_PLATFORM_TESTING_PLATFORM_CONTRACT_H_
#define VANDREL_PLATFORM_TESTING_PLATFORM_CONTRACT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// One platform under test and a scratch directory of its own, empty at the start, which is also
// the platform's current directory: the suite's relative paths ("d/f") then mean the same file on
// every host, and so do the paths in the expected error texts. '/' separates the helpers' paths.
// The helpers set up and inspect the scratch directory by the host's own means where it has
// them, so that a platform is never checked only against itself.
class PlatformHost {
 public:
  virtual ~PlatformHost() = default;
  virtual Platform& platform() = 0;
  // The absolute path of a name in the scratch directory ("" gives the directory itself).
  virtual std::string AbsolutePath(const std::string& name) = 0;
  // Creates the directory and its missing parents.
  virtual void MakeDir(const std::string& path) = 0;
  // Creates or replaces a file (missing parents are created).
  virtual void WriteFile(const std::string& path, const std::string& bytes) = 0;
  // Every file below the scratch directory by relative path ("d/f"), with its content.
  virtual std::map<std::string, std::string> AllFiles() = 0;
  // Sorted names of a directory's entries; empty when it is missing.
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  virtual void SetMtime(const std::string& path, int64_t seconds) = 0;
  // True when a holder other than platform() could take the directory's exclusive lock now.
  virtual bool OthersCanLockDir(const std::string& dir) = 0;
  // True where the file system takes names differing only in ASCII case for the same (Windows).
  virtual bool NamesIgnoreCase() { return false; }
};

struct PlatformParam {
  const char* name;
  std::function<std::unique_ptr<PlatformHost>()> make;
};

// Names the instantiated tests after PlatformParam::name.
std::string PlatformParamName(const ::testing::TestParamInfo<PlatformParam>& info);

class PlatformContractTest : public ::testing::TestWithParam<PlatformParam> {
 protected:
  void SetUp() override { host_ = GetParam().make(); }
  void TearDown() override { host_.reset(); }

  Platform& platform() { return host_->platform(); }
  PlatformHost& host() { return *host_; }

  std::unique_ptr<PlatformHost> host_;
};

// The text of a FileError: what + " \"" + path + "\". " + the host's text for err.
std::string FileErrorText(const std::string& what, const std::string& path, int err);

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_TESTING_PLATFORM_CONTRACT_H_
