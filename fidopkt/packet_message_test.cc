// The packed message: head and string fields, the text rules, and malformed messages.
#include "fidopkt/packet_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fidopkt/fido_date.h"
#include "fidopkt/testing/packet_test_util.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;
using testing::MessageBytes;
using testing::RawMessage;
using Strings = std::vector<std::string>;

// Checks how a packed message is parsed from its raw bytes, and that the result stays valid
// afterwards. Most tests fill in a RawMessage, turn it into packet bytes, load those into a
// PacketMessage and compare its fields; some hand damaged, joined or streamed bytes to
// LoadFromBuffer or LoadFromStream directly. A load splits the text at CR and sends each line to
// the text lines, the control lines, the seen-by lines or a single field. The line lists hold
// views, so tests copy them into strings for comparison while the message is still alive.
Strings Copy(const std::vector<std::string_view>& views) {
  return Strings(views.begin(), views.end());
}

// Loads one well-formed message and checks that it used up its bytes exactly, so tests that go
// through here also test where the message ends. The byte string dies on return, so the views in
// the returned message must point into storage the message owns. The check is an EXPECT because a
// fatal ASSERT can't be used in a function that returns a value.
PacketMessage Load(const RawMessage& raw) {
  const std::string bytes = MessageBytes(raw);
  PacketMessage m;
  size_t pos = 0;
  m.LoadFromBuffer(bytes, &pos);
  EXPECT_EQ(pos, bytes.size());
  return m;
}

// One text and what each of the seven outputs must be after loading it. Since all seven are
// compared, a case also proves that a line did not turn up in a second place: a MSGID line, for
// instance, gives a serial and leaves both lines and kludges empty.
struct TextCase {
  const char* name;
  std::string text;  // code page 866, as in the packet
  Strings lines;
  Strings kludges;
  Strings seen_by;
  // Taken from an AREA: line only while the area is still empty, which is why a second such line
  // stays in the text. At most 40 characters are kept: 30 'a' and 20 'b' give 30 'A' and 10 'B'.
  std::string area;
  // What stands after the last '(' of an origin line, up to ')', '@' or the end, and at most 16
  // characters of it: "2:5020/1234.567890" becomes "2:5020/1234.5678". An origin line without '('
  // leaves an earlier address in place.
  std::string origin_addr;
  // Hex value of the last eight characters of the MSGID line, read up to the first character that
  // is not a hex digit. "12x45678" gives 0x12, while "2:463/12 abcd" ends in "/12 abcd", which
  // starts with '/' and so gives 0.
  uint32_t msg_id;
  uint32_t reply_id;
};

TEST(PacketMessageTest, TextRules) {
  const TextCase cases[] = {
      {"no CR: no lines and no fields", "AREA:X\1MSGID: 1:2/3 0000001f", {}, {}, {}, "", "", 0, 0},
      {"bytes after the last CR are dropped", "a\rb", {"a"}, {}, {}, "", "", 0, 0},
      {"AREA: taken out and upper-cased",
       "AREA:net.talk\rHello\r",
       {"Hello"},
       {},
       {},
       "NET.TALK",
       "",
       0,
       0},
      {"second AREA: line stays a text line",
       "AREA:one\rAREA:two\r",
       {"AREA:two"},
       {},
       {},
       "ONE",
       "",
       0,
       0},
      {"AREA: need not come first", "Hi\rAREA:late\r", {"Hi"}, {}, {}, "LATE", "", 0, 0},
      {"space after AREA: is kept", "AREA: ru.os2\r", {}, {}, {}, " RU.OS2", "", 0, 0},
      {"empty AREA: leaves Area empty for the next", "AREA:\rAREA:b\r", {}, {}, {}, "B", "", 0, 0},
      {"AREA: is case-sensitive", "area:x\r", {"area:x"}, {}, {}, "", "", 0, 0},
      {"AREA cut to 40",
       "AREA:" + std::string(30, 'a') + std::string(20, 'b') + "\r",
       {},
       {},
       {},
       std::string(30, 'A') + std::string(10, 'B'),
       "",
       0,
       0},
      // 0xA2 is cp866 'в', 0xE2 in cp1251; case folding leaves it alone.
      {"AREA upper-casing touches ASCII only",
       "AREA:su.\xA2\xA2\r",
       {},
       {},
       {},
       "SU.\xE2\xE2",
       "",
       0,
       0},
      {"control line goes to Kludges without byte 1",
       "\1PATH: 463/12\r",
       {},
       {"PATH: 463/12"},
       {},
       "",
       "",
       0,
       0},
      {"MSGID serial read and line stored nowhere",
       "\1MSGID: 1:2/3 0000001f\r",
       {},
       {},
       {},
       "",
       "",
       31,
       0},
      {"MSGID serial in upper case",
       "\1MSGID: 2:463/12.3 1A2B3E4D\r",
       {},
       {},
       {},
       "",
       "",
       0x1A2B3E4D,
       0},
      {"short serial: last eight characters decide",
       "\1MSGID: 2:463/12 abcd\r",
       {},
       {},
       {},
       "",
       "",
       0,
       0},
      {"serial stops at the first non-hex character",
       "\1MSGID: 2:4/5 12x45678\r",
       {},
       {},
       {},
       "",
       "",
       0x12,
       0},
      {"REPLY serial", "\1REPLY: 2:463/12 deadbeef\r", {}, {}, {}, "", "", 0, 0xDEADBEEF},
      {"lower-case msgid is an ordinary kludge",
       "\1msgid: 1:2/3 1\r",
       {},
       {"msgid: 1:2/3 1"},
       {},
       "",
       "",
       0,
       0},
      {"byte 1 alone is an empty kludge", "\1\r", {}, {""}, {}, "", "", 0, 0},
      {"control lines keep their order",
       "\1PID: a\r\1MSGID: 1:1/1 00000002\r\1TID: b\r",
       {},
       {"PID: a", "TID: b"},
       {},
       "",
       "",
       2,
       0},
      {"a control line is never AREA:", "\1AREA:x\r", {}, {"AREA:x"}, {}, "", "", 0, 0},
      {"SEEN-BY with the space", "SEEN-BY: 463/12 13\r", {}, {}, {"463/12 13"}, "", "", 0, 0},
      {"SEEN-BY without the space is text",
       "SEEN-BY:463/12\r",
       {"SEEN-BY:463/12"},
       {},
       {},
       "",
       "",
       0,
       0},
      {"origin line kept and its address taken",
       " * Origin: Some Station (2:463/12.3)\r",
       {" * Origin: Some Station (2:463/12.3)"},
       {},
       {},
       "",
       "2:463/12.3",
       0,
       0},
      {"origin address without its domain",
       " * Origin: X (2:463/12.3@fidonet)\r",
       {" * Origin: X (2:463/12.3@fidonet)"},
       {},
       {},
       "",
       "2:463/12.3",
       0,
       0},
      {"origin address from the last parenthesis",
       " * Origin: A (b) (2:1/2)\r",
       {" * Origin: A (b) (2:1/2)"},
       {},
       {},
       "",
       "2:1/2",
       0,
       0},
      {"origin address up to the end without ')'",
       " * Origin: A (2:5020/1\r",
       {" * Origin: A (2:5020/1"},
       {},
       {},
       "",
       "2:5020/1",
       0,
       0},
      {"origin address cut at 16",
       " * Origin: A (2:5020/1234.567890)\r",
       {" * Origin: A (2:5020/1234.567890)"},
       {},
       {},
       "",
       "2:5020/1234.5678",
       0,
       0},
      {"the last origin line with '(' decides",
       " * Origin: A (1:1/1)\r * Origin: B (2:2/2)\r * Origin: none\r",
       {" * Origin: A (1:1/1)", " * Origin: B (2:2/2)", " * Origin: none"},
       {},
       {},
       "",
       "2:2/2",
       0,
       0},
      {"origin without the leading space is text",
       "* Origin: A (1:1/1)\r",
       {"* Origin: A (1:1/1)"},
       {},
       {},
       "",
       "",
       0,
       0},
      {"empty lines kept; LF is an ordinary byte",
       "a\r\rb\nc\r",
       {"a", "", "b\nc"},
       {},
       {},
       "",
       "",
       0,
       0},
      {"text converted from 866 to 1251",
       "\x8F\xE0\xA8\xA2\xA5\xE2\r",
       {"\xCF\xF0\xE8\xE2\xE5\xF2"},
       {},
       {},
       "",
       "",
       0,
       0},
      {"a full echomail text",
       "AREA:RU.OS2\r\1MSGID: 2:5020/52 3f1a0001\r\1PID: ed\rHello\r\r--- ed\r"
       " * Origin: Home (2:5020/52)\rSEEN-BY: 5020/1 52\r\1PATH: 5020/52\r",
       {"Hello", "", "--- ed", " * Origin: Home (2:5020/52)"},
       {"PID: ed", "PATH: 5020/52"},
       {"5020/1 52"},
       "RU.OS2",
       "2:5020/52",
       0x3F1A0001,
       0},
  };
  for (const auto& c : cases) {
    // Puts the case name into any failure below; without it the shared comparisons would not tell
    // which text went wrong.
    SCOPED_TRACE(c.name);
    RawMessage raw;
    raw.text = c.text;
    const PacketMessage m = Load(raw);
    EXPECT_EQ(Copy(m.lines), c.lines);
    EXPECT_EQ(Copy(m.kludges), c.kludges);
    EXPECT_EQ(Copy(m.seen_by), c.seen_by);
    EXPECT_EQ(m.area, c.area);
    EXPECT_EQ(m.origin_addr, c.origin_addr);
    EXPECT_EQ(m.msg_id, c.msg_id);
    EXPECT_EQ(m.reply_id, c.reply_id);
  }
}

// The numbers all differ, so two head fields read in the wrong order would show. 0xFFFF also
// catches a node number that is sign-extended on the way.
TEST(PacketMessageTest, HeadAndStringFields) {
  RawMessage raw;
  raw.orig_node = 52;
  raw.dest_node = 0xFFFF;
  raw.orig_net = 5020;
  raw.dest_net = 5030;
  raw.attribute = 0x0181;
  raw.cost = 7;
  raw.from = "\x88\xA2\xA0\xAD";  // cp866 'Иван'
  raw.to = "All";
  raw.subject = "Re: \x8F\xE0\xA8\xA2\xA5\xE2";
  const PacketMessage m = Load(raw);
  EXPECT_EQ(m.orig_node, 52);
  EXPECT_EQ(m.dest_node, 0xFFFF);
  EXPECT_EQ(m.orig_net, 5020);
  EXPECT_EQ(m.dest_net, 5030);
  EXPECT_EQ(m.attribute, 0x0181);
  EXPECT_EQ(m.cost, 7);
  EXPECT_EQ(m.from_name, "\xC8\xE2\xE0\xED");
  EXPECT_EQ(m.to_name, "All");
  EXPECT_EQ(m.subject, "Re: \xCF\xF0\xE8\xE2\xE5\xF2");
  // The date is left at RawMessage's default. Comparing with ParseFidoDate tests that the field
  // reaches the parser unchanged, not what the parser makes of it.
  EXPECT_DOUBLE_EQ(m.date_time, ParseFidoDate("01 Jan 86  02:34:56"));
}

// Limits are 72 characters for the subject, 36 for each name and 20 for the date. The surplus must
// still be skipped up to the NUL, or the next string would start in the middle of this one; the
// position check in Load would notice that.
TEST(PacketMessageTest, LongStringsAreCut) {
  RawMessage raw;
  raw.subject = std::string(72, 's') + "01234567";  // 80 characters
  raw.from = std::string(36, 'f') + "XXXX";
  raw.to = std::string(36, 't') + "\xA0\xA0";
  // Cut to 20 the seconds read "001" (a valid 1); uncut they would read 12345.
  raw.date = "01 Jan 86  02:34:0012345";
  const PacketMessage m = Load(raw);
  EXPECT_EQ(m.subject, std::string(72, 's'));
  EXPECT_EQ(m.from_name, std::string(36, 'f'));
  EXPECT_EQ(m.to_name, std::string(36, 't'));
  EXPECT_DOUBLE_EQ(m.date_time, ParseFidoDate("01 Jan 86  02:34:01"));
}

// A date that can't be parsed becomes 0.0 instead of an error, and the names and subject may be
// empty. The text is left at its default, because an empty text is refused.
TEST(PacketMessageTest, EmptyStringsAndInvalidDateAreAccepted) {
  RawMessage raw;
  raw.date = "";
  raw.to = "";
  raw.from = "";
  raw.subject = "";
  const PacketMessage m = Load(raw);
  EXPECT_EQ(m.date_time, 0.0);
  EXPECT_EQ(m.from_name, "");
  EXPECT_EQ(Copy(m.lines), Strings{"Hello"});
}

// The bytes are a std::string because they contain NULs, at which a C string would end.
struct BadCase {
  const char* name;
  std::string bytes;
};

// Builds eleven malformed messages: six listed by hand and five made by cutting a good message
// short.
std::vector<BadCase> BadMessages() {
  RawMessage wrong_type;
  wrong_type.type = 1;
  RawMessage big_endian_type;
  // The type 2 with its two bytes swapped, which must not be taken for a valid type.
  big_endian_type.type = 0x0200;
  RawMessage empty_text;
  empty_text.text = "";
  const std::string good = MessageBytes(RawMessage());
  std::vector<BadCase> cases = {
      {"message type 1", MessageBytes(wrong_type)},
      {"message type 0x0200", MessageBytes(big_endian_type)},
      {"empty text", MessageBytes(empty_text)},
      {"no bytes", ""},
      {"13 bytes of head", good.substr(0, 13)},
      {"head only", good.substr(0, 14)},
  };
  // Cut just before each of the five NULs: that string runs to the end.
  int field = 0;
  // Starts behind the 14-byte head, whose number fields may hold zero bytes that end no string.
  for (size_t i = 14; i < good.size(); ++i) {
    if (good[i] == '\0') cases.push_back({"string without NUL", good.substr(0, i)});
    field += good[i] == '\0';
  }
  // Guards the loop itself: if the default message had fewer NULs, cut cases would silently be
  // missing. The five belong to the date, the two names, the subject and the text.
  EXPECT_EQ(field, 5);
  return cases;
}

TEST(PacketMessageTest, MalformedMessagesRaiseStreamError) {
  for (const auto& c : BadMessages()) {
    // The size is added because the five cut cases share one name.
    SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    PacketMessage m;
    size_t pos = 0;
    ExpectThrowMsg<StreamError>([&] { m.LoadFromBuffer(c.bytes, &pos); }, "Invalid stream format.");
    // A failed load must leave the position alone, so the caller still knows where the bad message
    // starts.
    EXPECT_EQ(pos, 0u);

    // The same bytes must fail in the same way through a stream. The message object is the one
    // that has just failed, so a failed load must not prevent another attempt.
    MemoryStream stream(c.bytes);
    ExpectThrowMsg<StreamError>([&] { m.LoadFromStream(stream); }, "Invalid stream format.");
  }
}

// Each load moves the position just past its own text's NUL, so messages are read by passing the
// same variable on. The "xyz" in front and the "tail" behind show that a load looks neither before
// its start nor treats what follows as an error.
TEST(PacketMessageTest, LoadFromBufferStartsAtPosAndStopsPastTheText) {
  RawMessage first, second;
  first.text = "One\r";
  second.text = "Two\r";
  const std::string bytes = "xyz" + MessageBytes(first) + MessageBytes(second) + "tail";
  size_t pos = 3;
  PacketMessage a, b;
  a.LoadFromBuffer(bytes, &pos);
  EXPECT_EQ(pos, 3 + MessageBytes(first).size());
  b.LoadFromBuffer(bytes, &pos);
  EXPECT_EQ(bytes.substr(pos), "tail");
  EXPECT_EQ(Copy(a.lines), Strings{"One"});
  EXPECT_EQ(Copy(b.lines), Strings{"Two"});
}

// Messages larger than one read block, and several in a row, come out of a stream whole with
// the stream left just past each text's NUL.
TEST(PacketMessageTest, LoadFromStreamAcrossBlocks) {
  RawMessage big, small;
  big.text.clear();
  for (int i = 0; i < 1000; ++i) big.text += "line " + std::to_string(i) + " of a long text\r";
  // Fatal, because a text that fits in a few blocks would make the test pass without testing
  // anything. The loop gives 23890 bytes against the 12288 required.
  ASSERT_GT(big.text.size(), 3u * 4096);
  small.text = "Short\r";
  const std::string bytes = MessageBytes(small) + MessageBytes(big) + MessageBytes(small);
  MemoryStream stream(bytes);
  PacketMessage m1, m2, m3;
  m1.LoadFromStream(stream);
  // The short message comes first so that a block read for it would reach into the big one; those
  // extra bytes must still be there for the next load.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(MessageBytes(small).size()));
  m2.LoadFromStream(stream);
  m3.LoadFromStream(stream);
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(m2.lines.size(), 1000u);
  EXPECT_EQ(m2.lines[999], "line 999 of a long text");
  EXPECT_EQ(Copy(m3.lines), Strings{"Short"});
}

// Views must survive moving the message, also for texts short enough for a small-string buffer.
TEST(PacketMessageTest, ViewsSurviveMove) {
  RawMessage raw;
  // Gives one line to each of the three lists, so that a view left pointing into the old object
  // shows up whichever list it is in.
  raw.text = "\1K\rSEEN-BY: 1\rab\r";
  std::vector<PacketMessage> moved;
  moved.push_back(Load(raw));
  for (int i = 0; i < 20; ++i) moved.push_back(Load(raw));  // reallocations move the elements
  for (const auto& m : moved) {
    EXPECT_EQ(Copy(m.lines), Strings{"ab"});
    EXPECT_EQ(Copy(m.kludges), Strings{"K"});
    EXPECT_EQ(Copy(m.seen_by), Strings{"1"});
  }
}

TEST(PacketMessageTest, SetLinesKeepsItsOwnCopies) {
  PacketMessage m = Load(RawMessage());
  {
    Strings lines = {"first", "", std::string(100, 'x')};
    m.SetLines(lines);
    // Overwrites the strings before they are destroyed, so a view into the caller's memory would
    // show wrong text instead of perhaps still finding the old bytes.
    lines.assign(3, "overwritten");
  }
  // The extra parentheses are needed: the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(Copy(m.lines), (Strings{"first", "", std::string(100, 'x')}));
  m.SetLines({});
  EXPECT_TRUE(m.lines.empty());
}

// The MSGID text is the value of the line that gave the serial (the last), blanks around it
// removed and those inside kept.
TEST(PacketMessageTest, MsgIdText) {
  // Marks a case whose serial is not compared, so no case can expect 0xFFFFFFFF as a real serial.
  constexpr uint32_t kAnySerial = ~0u;  // not the point here
  const struct {
    const char* text;
    const char* want;
    uint32_t serial;
  } cases[] = {
      {"\1MSGID: 2:4500/1.0 effcd9c9\rx\r", "2:4500/1.0 effcd9c9", 0xeffcd9c9},
      {"\1MSGID: \t<87a78uasfdasfdid@localdomain>  effcd9c9 \t\rx\r",
       "<87a78uasfdasfdid@localdomain>  effcd9c9", kAnySerial},
      {"\1MSGID: 1:1/1 00000001\r\1MSGID: 1:1/2 00000002\rx\r", "1:1/2 00000002", 2},
      {"\1MSGID:\rx\r", "", 0},
      {"x\r", "", 0},
  };
  for (const auto& c : cases) {
    RawMessage raw;
    raw.text = c.text;
    const PacketMessage m = Load(raw);
    EXPECT_EQ(m.msgid_text, c.want) << c.text;
    if (c.serial != kAnySerial) {
      EXPECT_EQ(m.msg_id, c.serial) << c.text;
    }
  }
}

// Loading into a used message must replace everything the earlier text set; otherwise a message
// without an AREA: or MSGID line would inherit those of the one before it.
TEST(PacketMessageTest, ReloadResetsTextFields) {
  RawMessage with, without;
  with.text =
      "AREA:A\r\1MSGID: 1:1/1 00000005\r\1REPLY: 1:1/1 00000006\r\1X\rSEEN-BY: 1\r * Origin: "
      "(1:1/1)\r";
  without.text = "plain\r";
  PacketMessage m;
  size_t pos = 0;
  const std::string bytes = MessageBytes(with) + MessageBytes(without);
  m.LoadFromBuffer(bytes, &pos);
  // Fatal, because the zero checks below mean something only if the first load really set the
  // serial.
  ASSERT_EQ(m.msg_id, 5u);
  m.LoadFromBuffer(bytes, &pos);
  EXPECT_EQ(m.area, "");
  EXPECT_EQ(m.origin_addr, "");
  EXPECT_EQ(m.msg_id, 0u);
  EXPECT_EQ(m.reply_id, 0u);
  EXPECT_EQ(m.msgid_text, "");
  EXPECT_TRUE(m.kludges.empty());
  EXPECT_TRUE(m.seen_by.empty());
  // The first text left its origin line among the lines, so this also shows that lines are
  // replaced and not appended.
  EXPECT_EQ(Copy(m.lines), Strings{"plain"});
}

}  // namespace
}  // namespace vandrel
