// Packet framing: header, messages, terminator and what may follow it.
#include "fidopkt/packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fidopkt/testing/packet_test_util.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"
#include "util/stream.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;
using testing::HeaderBytes;
using testing::MessageBytes;
using testing::PacketBytes;
using testing::RawMessage;
using testing::Text;

// Feeds hand-built byte images to the packet parser and checks what it keeps, what it rejects and
// which offset its errors name. Framing and padding run through tables of cases that
// Packet::LoadFromBuffer loads whole. ReadInPieces drives a PacketReader instead, passing its
// pieces to one Packet and reducing the messages to short strings. HeaderBytes supplies 58
// distinct non-zero bytes, so Encoded can show whether a header survived decoding. The offsets in
// the expected errors are counted by hand from the sizes of that header and of the message images.
struct FramingCase {
  std::string name;
  std::string bytes;
  std::string detail;  // of the StreamError; empty: the packet is valid
  size_t messages;     // in `messages` afterwards, also after a failure
};

std::vector<FramingCase> FramingCases() {
  // The 54 bytes are the head (14), the date (20), "All" (4), "Sysop" (6), "Test" (5) and the text
  // (5), each string with its NUL. The message therefore ends at 58 + 54 = 112, and a changed
  // default in RawMessage would shift the offsets expected below.
  const std::string one = MessageBytes(Text("One\r"));  // 54 bytes, at offset 58
  const std::string two = MessageBytes(Text("Two\r"));
  const std::string header = HeaderBytes();
  RawMessage type3 = Text("Three\r");
  // The rest of the message stays well formed, so the type word alone causes the rejection.
  type3.type = 3;
  // Keeps the head, the date, "All" and "Sysop" with their NULs, then just "Te" of the subject, 46
  // bytes in all.
  const std::string no_subject_end = MessageBytes(Text("x\r")).substr(0, 14 + 20 + 4 + 6 + 2);
  // Strings with a NUL inside are given an explicit length. Without it "\0\1" would become an
  // empty string and its case would turn into "no terminator".
  std::vector<FramingCase> cases = {
      {"header and terminator only", header + std::string(2, '\0'), "", 0},
      {"nothing", "", "0 bytes, shorter than a packet header", 0},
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
  // Bytes after a terminator are told as such, however many: too few for a message head or
  // enough for one, since a zero type word begins no message.
  for (size_t n : {1, 2, 12, 13, 14, 40}) {
    // Of the n + 2 zeros the first two, at 112 and 113, are the terminator, so the surplus is
    // counted from 114.
    cases.push_back({"terminator and " + std::to_string(n) + " zero bytes",
                     header + one + std::string(n + 2, '\0'),
                     "at offset 114: " + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
                         " after the packet's end",
                     1});
  }
  // Too few for a terminator and a message, and no zero word.
  cases.push_back({"3 bytes, not zero", header + one + std::string("\0\1\0", 3),
                   "at offset 112: 3 bytes left, not the terminating zero word", 1});
  return cases;
}

TEST(PacketTest, Framing) {
  for (const auto& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    Packet packet;
    if (c.detail.empty()) {
      EXPECT_NO_THROW(packet.LoadFromBuffer(c.bytes));
    } else {
      try {
        packet.LoadFromBuffer(c.bytes);
        // This records a failure without throwing, so the handler is skipped and the message count
        // below is still checked.
        ADD_FAILURE() << "no error";
      } catch (const StreamError& e) {
        // The text of what() is the same for these errors; the detail tells them apart.
        EXPECT_STREQ(e.what(), "Invalid stream format.");
        EXPECT_EQ(e.detail(), c.detail);
      }
    }
    // A message that fails halfway counts too: "bad second message" leaves 2, while "no
    // terminator" leaves the 1 that was complete.
    EXPECT_EQ(packet.messages.size(), c.messages);
  }
}

// What may follow the terminator when padding is allowed: zeros and 0x1A in any mix, nothing
// else; without the setting nothing may.
TEST(PacketTest, PaddingAfterTheEnd) {
  const std::string ended =
      HeaderBytes() + MessageBytes(Text("One\r")) + std::string(2, '\0');  // ends at 114
  struct Case {
    std::string name, tail;
    bool lenient_loads;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"18 zeros", std::string(18, '\0'), true},
      {"one 0x1A", "\x1A", true},
      {"0x1A then zeros", "\x1A" + std::string(200, '\0'), true},
      {"a mix", std::string("\0\x1A\x1A\0\0\x1A\0", 7), true},
      {"zeros and a space", std::string(20, '\0') + " ", false},
      {"0xFF", "\xFF", false},
      {"a second packet's header", HeaderBytes(), false},
      {"another message", MessageBytes(Text("Two\r")) + std::string(2, '\0'), false},
  };
  for (const Case& c : cases) {
    for (bool lenient : {false, true}) {
      SCOPED_TRACE(c.name + (lenient ? ", lenient" : ""));
      Packet packet;
      // Must be set before the load, which works by the packet's own options.
      packet.read_options.lenient_packet_end = lenient;
      // An empty tail loads under both settings. Any other tail needs the setting and a case that
      // permits it: "18 zeros" fails when strict and loads when lenient.
      const bool loads = c.tail.empty() || (lenient && c.lenient_loads);
      try {
        packet.LoadFromBuffer(ended + c.tail);
        EXPECT_TRUE(loads);
      } catch (const StreamError& e) {
        EXPECT_FALSE(loads);
        // The count covers the whole tail and the offset is where it starts, not where the
        // offending byte is: 20 zeros and a space are reported as 21 bytes at 114, even when
        // lenient.
        EXPECT_EQ(e.detail(), "at offset 114: " + std::to_string(c.tail.size()) +
                                  (c.tail.size() == 1 ? " byte" : " bytes") +
                                  " after the packet's end");
      }
      EXPECT_EQ(packet.messages.size(), 1u);
    }
  }
}

std::string Encoded(const PacketHeader& header) {
  std::string bytes(PacketHeader::kSize, '\0');
  // EncodeTo gets a bare pointer, so the buffer must already have its full size.
  header.EncodeTo(bytes.data());
  return bytes;
}

TEST(PacketTest, HeaderKeptAsReadAndMessagesInOrder) {
  const std::string bytes = PacketBytes({Text("One\r"), Text("Two\r"), Text("Three\r")});
  Packet packet;
  packet.LoadFromBuffer(bytes);
  EXPECT_EQ(Encoded(packet.header), HeaderBytes());
  ASSERT_EQ(packet.messages.size(), 3u);
  const char* want[] = {"One", "Two", "Three"};
  for (int i = 0; i < 3; ++i) {
    // A CR ends a line and is not part of it, so "One\r" is one line with no empty one after it.
    // The assertion also guards the access to lines[0].
    ASSERT_EQ(packet.messages[i]->lines.size(), 1u);
    EXPECT_EQ(packet.messages[i]->lines[0], want[i]);
  }
}

TEST(PacketTest, AnyHeaderContentIsAccepted) {
  // With 'P' every header word reads 0x5050, the packet type included, and the load must still
  // succeed.
  for (char fill : {'\0', '\xFF', 'P'}) {
    const std::string bytes =
        std::string(58, fill) + MessageBytes(Text("x\r")) + std::string(2, '\0');
    Packet packet;
    packet.LoadFromBuffer(bytes);
    EXPECT_EQ(packet.messages.size(), 1u);
  }
}

// Each field of the header comes from its own bytes (byte k of HeaderBytes is 0xA0 + k).
TEST(PacketTest, HeaderFieldsAtTheirOffsets) {
  const PacketHeader h = PacketHeader::DecodeFrom(HeaderBytes().data());
  // Words are little-endian: bytes 0xA0 and 0xA1 give 0xA1A0. The values are compared as int, so a
  // field of a signed type would come out negative and fail.
  const std::pair<const char*, std::pair<int, int>> words[] = {
      {"orig_node", {h.orig_node, 0xA1A0}},
      {"dest_node", {h.dest_node, 0xA3A2}},
      {"year", {h.year, 0xA5A4}},
      {"month", {h.month, 0xA7A6}},
      {"day", {h.day, 0xA9A8}},
      {"hour", {h.hour, 0xABAA}},
      {"minute", {h.minute, 0xADAC}},
      {"second", {h.second, 0xAFAE}},
      {"baud", {h.baud, 0xB1B0}},
      {"packet_type", {h.packet_type, 0xB3B2}},
      {"orig_net", {h.orig_net, 0xB5B4}},
      {"dest_net", {h.dest_net, 0xB7B6}},
      {"product_code", {h.product_code, 0xB8}},
      {"serial", {h.serial, 0xB9}},
      {"password[0]", {h.password[0], 0xBA}},
      {"password[7]", {h.password[7], 0xC1}},
      {"orig_zone", {h.orig_zone, 0xC3C2}},
      {"dest_zone", {h.dest_zone, 0xC5C4}},
      {"fill[0]", {h.fill[0], 0xC6}},
      {"fill[19]", {h.fill[19], 0xD9}},
  };
  for (const auto& [name, got_want] : words) EXPECT_EQ(got_want.first, got_want.second) << name;
}

// What the program takes from a packet file: it is read in pieces and each is parsed in turn.
struct Read {
  std::vector<std::string> messages;  // "AREA msgid first-line"
  std::string header;
};

Read ReadInPieces(PacketReader& reader) {
  Read out;
  Packet packet;
  while (!reader.done()) {
    packet.ReadPiece(reader.NextPiece(), [&](const PacketMessage& m) {
      // The first line is a string view, which need not end in a NUL, so it is copied for %s. The
      // temporary copy lives until StrPrintf has returned.
      out.messages.push_back(StrPrintf("%s %u %s", m.area.c_str(), m.msg_id,
                                       m.lines.empty() ? "" : std::string(m.lines[0]).c_str()));
    });
  }
  out.header = Encoded(packet.header);
  return out;
}

// The packet starts at the stream's current position, not at its beginning, and runs to its end;
// a stream with nothing left is no packet.
TEST(PacketTest, ReaderStartsAtThePosition) {
  const std::string packet_bytes = PacketBytes({Text("One\r")});
  auto stream = std::make_unique<MemoryStream>("prefix" + packet_bytes);
  stream->SetPosition(6);
  // The reader takes over the stream below; this reference lets the test look at the position
  // afterwards, while the reader is still alive.
  Stream& held = *stream;
  PacketReader reader(std::move(stream));
  const Read read = ReadInPieces(reader);
  EXPECT_EQ(read.header, HeaderBytes());
  // The area is empty and the id 0 because the text has neither an AREA nor a MSGID line.
  EXPECT_EQ(read.messages, (std::vector<std::string>{" 0 One"}));
  EXPECT_EQ(held.Position(), held.Size());

  auto spent = std::make_unique<MemoryStream>(packet_bytes);
  // The bytes form a valid packet, so the position at their end is what makes the constructor
  // throw.
  spent->SetPosition(static_cast<int64_t>(packet_bytes.size()));
  ExpectThrowMsg<StreamError>([&] { PacketReader reader(std::move(spent)); },
                              "Invalid stream format.");
}

TEST(PacketTest, ReaderOpensTheFile) {
  testing::TempDir dir;
  const std::string bytes =
      PacketBytes({Text("AREA:a\r\1MSGID: 1:1/1 0000000a\rOne\r"), Text("AREA:b\rTwo\r")});
  testing::WriteFile(dir.Sub("0001.pkt"), bytes);
  for (int round = 0; round < 2; ++round) {  // a fresh reader gives the same result again
    const Read read = ReadInPieces(*PacketReader::OpenFile(HostPlatform(), dir.Sub("0001.pkt")));
    // The area comes out in upper case, and the MSGID serial is read as hexadecimal: 0000000a
    // gives 10.
    EXPECT_EQ(read.messages, (std::vector<std::string>{"A 10 One", "B 0 Two"}));
  }

  // The extra byte stands after the terminator. Opening and reading are wrapped together below, so
  // the test does not fix which of them throws.
  testing::WriteFile(dir.Sub("bad.pkt"), bytes + "x");
  ExpectThrowMsg<StreamError>(
      [&] { ReadInPieces(*PacketReader::OpenFile(HostPlatform(), dir.Sub("bad.pkt"))); },
      "Invalid stream format.");
  EXPECT_THROW(PacketReader::OpenFile(HostPlatform(), dir.Sub("missing.pkt")), FileError);
}

}  // namespace
}  // namespace vandrel
