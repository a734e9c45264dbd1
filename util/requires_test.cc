// The REQUIRES: conditions of the headers are checked where assertions are on (the sanitizer
// build); a release build defines NDEBUG and checks none.
#include <gtest/gtest.h>

#include <cstddef>

#include "util/io_status.h"
#include "util/parallel.h"

namespace vandrel {
namespace {

#ifndef NDEBUG
TEST(RequiresDeathTest, BrokenConditionsStopTheProgram) {
  EXPECT_DEATH(static_cast<void>(IoStatus::Failure(0)), "err != 0");
  EXPECT_DEATH(RunInParts(4, 0, [](size_t, size_t, size_t) {}), "parts >= 1");
}
#endif

}  // namespace
}  // namespace vandrel
