// Work on several threads: every item in exactly one part, the parts in order, errors back on
// the caller.
#include "util/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrel {
namespace {

// Drives RunInParts with parts that record their bounds in slots of their own or count in atomics,
// so the checks after it returns see the finished work, and tests PartsFor by limits that hold for
// whatever number of cores the machine has.
TEST(RunInPartsTest, EveryItemInExactlyOnePartOfConsecutiveRuns) {
  // Seven items in 3 parts are cut at 2 and 4, giving runs of 2, 2 and 3; one item in 3 parts
  // leaves the first two parts empty.
  const struct { size_t n, parts; } cases[] = {{0, 1}, {1, 1}, {1, 3}, {7, 3}, {100000, 8}, {5, 5}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.n);
    std::vector<size_t> begins(c.parts), ends(c.parts);
    RunInParts(c.n, c.parts, [&](size_t part, size_t begin, size_t end) {
      begins[part] = begin;
      ends[part] = end;
      for (size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.n << "/" << c.parts;
    EXPECT_EQ(begins.front(), 0u);
    EXPECT_EQ(ends.back(), c.n);
    for (size_t k = 1; k < c.parts; ++k) EXPECT_EQ(begins[k], ends[k - 1]);
  }
}

TEST(RunInPartsTest, TheFirstFailingPartsErrorReachesTheCallerAfterAllFinished) {
  std::atomic<int> finished = 0;
  try {
    RunInParts(40, 4, [&](size_t part, size_t, size_t) {
      ++finished;
      // Parts 2 and 3 both throw; the lower number must win whichever of them finishes first.
      if (part >= 2) throw std::runtime_error("part " + std::to_string(part));
    });
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "part 2");
  }
  EXPECT_EQ(finished.load(), 4);
}

// As a run nests them: 16 files written side by side, each laid out in parts, many times over.
// Kept threads busy with an outer task take none of the inner ones, which the callers then do
// themselves, so nothing waits for a task that has not begun.
TEST(RunOnThreadsTest, NestedCallsRunEveryTaskOnceAndReturn) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> seen(16 * 100);
    RunOnThreads(16, 16, [&](size_t outer) {
      RunInParts(100, 4, [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) ++seen[outer * 100 + i];
      });
    });
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << round << " " << i;
  }
}

TEST(PartsForTest, OnePartPerMinimumAtMostTheCeiling) {
  EXPECT_EQ(PartsFor(0, 100, 8), 1u);
  EXPECT_EQ(PartsFor(99, 100, 8), 1u);
  EXPECT_LE(PartsFor(1000000, 100, 8), 8u);
  EXPECT_GE(PartsFor(1000000, 100, 8), 1u);
}

}  // namespace
}  // namespace vandrel
