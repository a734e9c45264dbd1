/*
 * Reads the environment to tell whether a missing peer fails a test, and tries PATH's directories
 * in order for a program's file.
 */
#include "tests/testing/peers.h"

#include <cstdlib>
#include <cstring>

#include "tests/testing/test_util.h"

namespace vandrel::testing {

bool PeersRequired() {
  const char* value = std::getenv("VANDREL_REQUIRE_PEERS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // For "/a:/b", size 5, start runs 0, 3, 6: the step past the last entry's end is what stops the
  // loop.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (FileExists(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace vandrel::testing
