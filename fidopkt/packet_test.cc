// Packet framing: header, messages, terminator and what may follow it.
#include "fidopkt/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fidopkt/packet_test_util.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::HeaderBytes;
using testing::MessageBytes;
using testing::PacketBytes;
using testing::RawMessage;

RawMessage Text(const std::string& text) {
  RawMessage m;
  m.text = text;
  return m;
}

struct FramingCase {
  std::string name;
  std::string bytes;
  std::string detail;  // of the StreamError; empty: the packet is valid
  int messages;        // in Messages afterwards, also after a failure
};

std::vector<FramingCase> FramingCases() {
  const std::string one = MessageBytes(Text("One\r"));  // 54 bytes, at offset 58
  const std::string two = MessageBytes(Text("Two\r"));
  const std::string header = HeaderBytes();
  RawMessage type3 = Text("Three\r");
  type3.type = 3;
  const std::string no_subject_end = MessageBytes(Text("x\r")).substr(0, 14 + 20 + 4 + 6 + 2);
  std::vector<FramingCase> cases = {
      {"header and terminator only", header + std::string(2, '\0'), "", 0},
      {"empty file", "", "the file is empty", 0},
      {"10 bytes", header.substr(0, 10), "10 bytes, shorter than a packet header", 0},
      {"header only", header, "the packet ends without its terminating zero word", 0},
      {"59 bytes", header + std::string(1, '\0'),
       "at offset 58: 1 byte left, not the terminating zero word", 0},
      {"one message", header + one + std::string(2, '\0'), "", 1},
      {"two messages", header + one + two + std::string(2, '\0'), "", 2},
      {"no terminator", header + one, "the packet ends without its terminating zero word", 1},
      {"one terminator byte", header + one + std::string(1, '\0'),
       "at offset 112: 1 byte left, not the terminating zero word", 1},
      {"terminator 01 00", header + one + std::string("\1\0", 2),
       "at offset 112: 2 bytes left, not the terminating zero word", 1},
      {"terminator 00 01", header + one + std::string("\0\1", 2),
       "at offset 112: 2 bytes left, not the terminating zero word", 1},
      {"bad second message", header + one + MessageBytes(Text("")) + std::string(2, '\0'),
       "message 2 at offset 112: the text is empty", 2},
      {"second message of type 3", header + one + MessageBytes(type3) + std::string(2, '\0'),
       "message 2 at offset 112: unknown message type 3", 2},
      {"cut in a subject", header + no_subject_end,
       "message 1 at offset 58: the subject has no terminating NUL", 1},
  };
  // 3 to 14 bytes after the last message are too few for a message and too many for the
  // terminator, whatever they hold.
  for (size_t n = 3; n <= 14; ++n) {
    cases.push_back(
        {"terminator and " + std::to_string(n - 2) + " zero bytes",
         header + one + std::string(n, '\0'),
         "at offset 112: " + std::to_string(n) + " bytes left, not the terminating zero word", 1});
  }
  // From 15 bytes on another message is read: a terminator with 13 stray bytes is a bad type.
  cases.push_back({"terminator and 13 zero bytes", header + one + std::string(15, '\0'),
                   "message 2 at offset 112: unknown message type 0", 2});
  cases.push_back({"terminator and 40 zero bytes", header + one + std::string(42, '\0'),
                   "message 2 at offset 112: unknown message type 0", 2});
  return cases;
}

TEST(PacketTest, Framing) {
  for (const auto& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    Packet packet;
    MemoryStream stream(c.bytes);
    if (c.detail.empty()) {
      EXPECT_NO_THROW(packet.LoadFromStream(stream));
    } else {
      try {
        packet.LoadFromStream(stream);
        ADD_FAILURE() << "no error";
      } catch (const StreamError& e) {
        EXPECT_STREQ(e.what(), "Invalid stream format.");
        EXPECT_EQ(e.detail(), c.detail);
      }
    }
    EXPECT_EQ(packet.messages.Count(), c.messages);
  }
}

TEST(PacketTest, HeaderKeptAsReadAndMessagesInOrder) {
  const std::string bytes = PacketBytes({Text("One\r"), Text("Two\r"), Text("Three\r")});
  Packet packet;
  MemoryStream stream(bytes);
  packet.LoadFromStream(stream);
  EXPECT_EQ(packet.header, HeaderBytes());
  ASSERT_EQ(packet.messages.Count(), 3);
  const char* want[] = {"One", "Two", "Three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(packet.messages.GetItem(i)->lines.size(), 1u);
    EXPECT_EQ(packet.messages.GetItem(i)->lines[0], want[i]);
  }
}

TEST(PacketTest, AnyHeaderContentIsAccepted) {
  for (char fill : {'\0', '\xFF', 'P'}) {
    const std::string bytes =
        std::string(58, fill) + MessageBytes(Text("x\r")) + std::string(2, '\0');
    Packet packet;
    MemoryStream stream(bytes);
    packet.LoadFromStream(stream);
    EXPECT_EQ(packet.messages.Count(), 1);
  }
}

// The packet starts at the stream's current position, not at its beginning.
TEST(PacketTest, LoadFromStreamStartsAtThePosition) {
  const std::string packet_bytes = PacketBytes({Text("One\r")});
  MemoryStream stream("prefix" + packet_bytes);
  stream.SetPosition(6);
  Packet packet;
  packet.LoadFromStream(stream);
  EXPECT_EQ(packet.header, HeaderBytes());
  EXPECT_EQ(packet.messages.Count(), 1);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(PacketTest, LoadFromFileReadsTheSameAsTheStream) {
  testing::TempDir dir;
  const std::string bytes =
      PacketBytes({Text("AREA:a\r\1MSGID: 1:1/1 0000000a\rOne\r"), Text("AREA:b\rTwo\r")});
  testing::WriteFile(dir.Sub("0001.pkt"), bytes);
  for (int round = 0; round < 2; ++round) {  // a fresh reader gives the same result again
    Packet packet;
    packet.LoadFromFile(HostPlatform(), dir.Sub("0001.pkt"));
    ASSERT_EQ(packet.messages.Count(), 2);
    EXPECT_EQ(packet.messages.GetItem(0)->area, "A");
    EXPECT_EQ(packet.messages.GetItem(0)->msg_id, 10u);
    EXPECT_EQ(packet.messages.GetItem(1)->area, "B");
    EXPECT_EQ(packet.messages.GetItem(1)->lines[0], "Two");
  }

  testing::WriteFile(dir.Sub("bad.pkt"), bytes + "x");
  Packet bad;
  try {
    bad.LoadFromFile(HostPlatform(), dir.Sub("bad.pkt"));
    ADD_FAILURE() << "no error";
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Invalid stream format.");
  }
  Packet missing;
  EXPECT_THROW(missing.LoadFromFile(HostPlatform(), dir.Sub("missing.pkt")), FileError);
}

}  // namespace
}  // namespace vandrel
