// Tests that need an optional peer program (crashwrite, Perl's Palm::PDB, ...) skip where it is
// missing, so that the package builds on a machine without them; CI sets VANDREL_REQUIRE_PEERS=1
// so that there a missing peer fails the test instead.
#ifndef VANDREL_TESTS_TESTING_PEERS_H_
#define VANDREL_TESTS_TESTING_PEERS_H_

#include <gtest/gtest.h>

#include <string>

namespace vandrel::testing {

// True when the environment variable VANDREL_REQUIRE_PEERS is "1".
bool PeersRequired();

// The path of `program` in the first directory of PATH that holds it; "" when none does.
std::string FindOnPath(const std::string& program);

}  // namespace vandrel::testing

// In a test body: unless `present`, ends the test, skipped with `what` (a text saying which peer
// is missing and which package gives it), or failed with it when PeersRequired().
#define VANDREL_NEED_PEER(present, what)                                  \
  do {                                                                    \
    if (!(present)) {                                                     \
      if (::vandrel::testing::PeersRequired())                            \
        GTEST_FAIL() << (what) << " (required: VANDREL_REQUIRE_PEERS=1)"; \
      GTEST_SKIP() << (what);                                             \
    }                                                                     \
  } while (false)

#endif  // VANDREL_TESTS_TESTING_PEERS_H_
