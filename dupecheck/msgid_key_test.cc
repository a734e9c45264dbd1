// The key of a whole MSGID text: FNV-1a as stated, never 0 for a text, 0 for none.
#include "dupecheck/msgid_key.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(MsgIdKeyTest, HashOfTheText) {
  EXPECT_EQ(MsgIdTextKey(""), 0u);
  EXPECT_EQ(MsgIdTextKey("a"), 0xE40C292Cu);  // FNV-1a's published value
  // A gateway's two messages with one serial get two keys.
  EXPECT_EQ(MsgIdTextKey("2:4500/1.0 effcd9c9"), 0x02146657u);
  EXPECT_EQ(MsgIdTextKey("<87a78uasfdasfdid@localdomain> effcd9c9"), 0xFF9DCDD6u);
  // This text hashes to 0, the key of a message without MSGID.
  EXPECT_EQ(MsgIdTextKey("1:2/3 961a719db"), 1u);
}

}  // namespace
}  // namespace vandrel
