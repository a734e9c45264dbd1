// A whole file in one read.
#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mem_platform.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

TEST(WholeFileTest, ReadsEveryByteOrRaises) {
  MemPlatform mem;
  // The explicit length 3 keeps the NUL byte and the "b" after it; the literal alone would end at
  // "a".
  mem.WriteFile("f", std::string("a\0b", 3));
  EXPECT_EQ(ReadWholeFile(mem, "f"), std::string("a\0b", 3));
  // Size 0 is a valid file and gives an empty string, unlike a missing one, which raises.
  mem.WriteFile("empty", "");
  EXPECT_EQ(ReadWholeFile(mem, "empty"), "");
  testing::ExpectThrowMsg<FileError>([&] { ReadWholeFile(mem, "missing"); },
                                     "Cannot open file \"missing\". No such file or directory");
}

}  // namespace
}  // namespace vandrel
