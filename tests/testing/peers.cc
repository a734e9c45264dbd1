/*
 * Tells tests, from the environment, whether a missing peer program fails or skips.
 */
#include "tests/testing/peers.h"

#include <cstdlib>
#include <cstring>

namespace vandrel::testing {

bool PeersRequired() {
  const char* value = std::getenv("VANDREL_REQUIRE_PEERS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace vandrel::testing
