// The hosts' conventions for paths.
#include "platform/host_paths.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(HostPathsTest, DirectoryPart) {
  struct Case {
    const char* path;
    const char* dir;
    const char* windows_dir;  // where '\\' and a drive's ':' separate too
  };
  const Case cases[] = {
      // On POSIX hosts only '/' separates: '\\' and ':' are bytes of a name (dupes:v2.dat is one
      // file).
      {"a/b.pkt", "a/", "a/"},
      {"b.pkt", "", ""},
      {"c:x", "", "c:"},
      {"a\\b", "", "a\\"},
      {"/x", "/", "/"},
      {"a/b/", "a/b/", "a/b/"},
      {"", "", ""},
      {"a/b\\c:d", "a/", "a/b\\"},
      {"C:\\in\\a.pkt", "", "C:\\in\\"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(DirectoryPart(c.path), c.windows_dir) << c.path;
#else
    EXPECT_EQ(DirectoryPart(c.path), c.dir) << c.path;
#endif
  }
}

}  // namespace
}  // namespace vandrel
