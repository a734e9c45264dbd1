// How the reading options change a packed message: CHRS decoding, line feeds, netmail's area
// and origin; and that without them nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fidopkt/packet.h"
#include "fidopkt/packet_message.h"
#include "fidopkt/testing/packet_test_util.h"
#include "textio/cp866.h"
#include "util/bytes.h"

namespace vandrel {
namespace {

using testing::MessageBytes;
using testing::RawMessage;
using testing::Text;
using Strings = std::vector<std::string>;

Strings Copy(const std::vector<std::string_view>& views) {
  return Strings(views.begin(), views.end());
}

PacketMessage Load(const RawMessage& raw, const MessageReadOptions& options,
                   uint16_t packet_zone = 0) {
  const std::string bytes = MessageBytes(raw);
  PacketMessage m;
  size_t pos = 0;
  m.LoadFromBuffer(bytes, &pos, options, packet_zone);
  EXPECT_EQ(pos, bytes.size());
  return m;
}

MessageReadOptions DecodeChrs() {
  MessageReadOptions o;
  o.decode_chrs = true;
  return o;
}

MessageReadOptions DropLinefeeds() {
  MessageReadOptions o;
  o.drop_linefeeds = true;
  return o;
}

MessageReadOptions NetmailArea(const std::string& area) {
  MessageReadOptions o;
  o.netmail_area = area;
  return o;
}

// Every field a message carries, for comparing two loads.
Strings Fields(const PacketMessage& m) {
  Strings out = {m.from_name,
                 m.to_name,
                 m.subject,
                 m.area,
                 m.origin_addr,
                 std::to_string(m.msg_id),
                 std::to_string(m.reply_id)};
  for (const auto* list : {&m.lines, &m.kludges, &m.seen_by}) {
    out.push_back("--");
    for (std::string_view s : *list) out.emplace_back(s);
  }
  return out;
}

TEST(ReadOptionsTest, DecodeChrsDecodesAllFourStrings) {
  RawMessage raw;
  raw.from = "\xE9\xD7\xC1\xCE";              // "Иван" in KOI8-R
  raw.to = "\xF7\xD3\xC5\xCD";                // "Всем"
  raw.subject = "\xF4\xC5\xCD\xC1";           // "Тема"
  raw.text = "\1CHRS: KOI8-R 2\r\xE4\xC1\r";  // "Да"
  const PacketMessage m = Load(raw, DecodeChrs());
  EXPECT_EQ(m.from_name, "\xC8\xE2\xE0\xED");
  EXPECT_EQ(m.to_name, "\xC2\xF1\xE5\xEC");
  EXPECT_EQ(m.subject, "\xD2\xE5\xEC\xE0");
  EXPECT_EQ(Copy(m.lines), Strings({"\xC4\xE0"}));
  EXPECT_EQ(Copy(m.kludges), Strings({"CHRS: KOI8-R 2"}));
}

// A CODEPAGE line settles IBMPC wherever it stands, before or after it; the first of each line
// counts, and only lines the split takes as control lines.
TEST(ReadOptionsTest, CodepageSettlesIbmpc) {
  const std::string umlauts = "\x84\x94\x81";  // "äöü" in 437, "ДФБ" in 866
  struct Case {
    const char* name;
    std::string kludges;
    const char* want;  // the decoded line
  };
  const Case cases[] = {
      {"CODEPAGE after CHRS", "\1CHRS: IBMPC 2\r\1CODEPAGE: 437\r", "aou"},
      {"CODEPAGE before CHRS", "\1CODEPAGE: 437\r\1PID: x\r\1CHRS: IBMPC 2\r", "aou"},
      {"the first CODEPAGE", "\1CHRS: IBMPC 2\r\1CODEPAGE: 437\r\1CODEPAGE: 866\r", "aou"},
      {"an unknown first CODEPAGE", "\1CHRS: IBMPC 2\r\1CODEPAGE: 1\r\1CODEPAGE: 437\r",
       "\xC4\xD4\xC1"},
      {"the first CHRS", "\1CHRS: CP866 2\r\1CHRS: IBMPC 2\r\1CODEPAGE: 437\r", "\xC4\xD4\xC1"},
      {"a CODEPAGE text line", "\1CHRS: IBMPC 2\rCODEPAGE: 437\r", "\xC4\xD4\xC1"},
  };
  for (const Case& c : cases) {
    RawMessage raw;
    raw.text = c.kludges + umlauts + "\r";
    const PacketMessage m = Load(raw, DecodeChrs());
    ASSERT_FALSE(m.lines.empty()) << c.name;
    EXPECT_EQ(m.lines.back(), c.want) << c.name;
    // Without decode_chrs every text stays in 866.
    EXPECT_EQ(Load(raw, {}).lines.back(), "\xC4\xD4\xC1") << c.name;
  }
}

// Where the options have nothing to do, the message is exactly as without them: the CHRS line
// names the 866 family, is no control line, or is cut off by the text's end; no LF; an AREA line.
TEST(ReadOptionsTest, NothingChangesWithoutCause) {
  MessageReadOptions all;
  all.decode_chrs = all.drop_linefeeds = true;
  all.netmail_area = "NETMAIL";
  const std::string body866 = "\x8F\xE0\xA8\xA2\xA5\xE2 \xB0\xB1\xB2\xDB\xF0\xF1\xFC\xFF";
  const std::string long_body(100, '\xAE');  // long enough for the block conversion's fast path
  const std::string texts[] = {
      "AREA:A\r\1CHRS: IBMPC 2\r" + body866 + "\r" + long_body + "\r",
      "AREA:A\r\1CHRS: +7_FIDO 2\r" + body866 + "\r",
      "AREA:A\r\1CODEPAGE: 866\r" + body866 + "\r",
      "AREA:A\rCHRS: UTF-8 4\r" + body866 + "\r",     // a text line, not a control line
      "AREA:A\rx\1CHRS: UTF-8 4\r" + body866 + "\r",  // byte 1 inside a line
      "AREA:A\r" + body866 + "\r\1CHRS: UTF-8 4",     // after the last CR: no line at all
      "AREA:A\r\1MSGID: 2:5020/1 12345678\r * Origin: x (2:5020/1)\rSEEN-BY: 1/2\r",
  };
  for (const std::string& text : texts) {
    RawMessage raw;
    raw.from = raw.subject = body866;
    raw.text = text;
    EXPECT_EQ(Fields(Load(raw, all)), Fields(Load(raw, {}))) << text;
  }
}

TEST(ReadOptionsTest, DropLinefeeds) {
  struct Case {
    const char* name;
    std::string text;
    Strings lines;
  };
  const Case cases[] = {
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"LF alone", "a\nb\n", {"a", "b"}},
      {"an empty line in CR LF", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"LF CR is two line ends", "a\n\rb\r", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb\r", {"a", "", "b"}},
      {"bytes after the last line end are dropped", "a\nb", {"a"}},
      {"a mix", "a\rb\nc\r\nd\r", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    RawMessage raw;
    raw.text = c.text;
    EXPECT_EQ(Copy(Load(raw, DropLinefeeds()).lines), c.lines) << c.name;
  }
  // Control lines after an LF are recognised, MSGID and Origin included.
  RawMessage raw;
  raw.text = "AREA:a\n\1MSGID: 2:5020/1 0000abcd\n\1PID: x\nHi\n * Origin: o (2:5020/7)\n";
  const PacketMessage m = Load(raw, DropLinefeeds());
  EXPECT_EQ(m.area, "A");
  EXPECT_EQ(m.msg_id, 0xabcdu);
  EXPECT_EQ(m.origin_addr, "2:5020/7");
  EXPECT_EQ(Copy(m.kludges), Strings({"PID: x"}));
  EXPECT_EQ(Copy(m.lines), Strings({"Hi", " * Origin: o (2:5020/7)"}));
}

TEST(ReadOptionsTest, NetmailOrigin) {
  struct Case {
    const char* name;
    std::string kludges;  // control lines before the text
    uint16_t packet_zone;
    std::string want;
  };
  const Case cases[] = {
      {"the head and the packet's zone", "", 2, "2:5020/52"},
      {"FMPT adds the point", "\1FMPT 7\r", 2, "2:5020/52.7"},
      {"INTL's second address", "\1INTL 1:100/200 3:30/40\r", 2, "3:30/40"},
      {"INTL and FMPT", "\1INTL 1:100/200 3:30/40\r\1FMPT 9\r", 2, "3:30/40.9"},
      {"blanks around INTL's addresses", "\1INTL  1:100/200   3:30/40 \r", 2, "3:30/40"},
      {"INTL with one address", "\1INTL 1:100/200\r", 2, "2:5020/52"},
      {"INTL address too large", "\1INTL 1:100/200 3:30/65536\r", 2, "2:5020/52"},
      {"INTL address with a point", "\1INTL 1:100/200 3:30/40.1\r", 2, "2:5020/52"},
      {"the first INTL counts", "\1INTL 1:1/1 3:3/3\r\1INTL 1:1/1 4:4/4\r", 2, "3:3/3"},
      {"FMPT 0 is no point", "\1FMPT 0\r", 2, "2:5020/52"},
      {"FMPT not a number", "\1FMPT x\r", 2, "2:5020/52"},
      {"no zone known", "", 0, "5020/52"},
      {"cut to 16", "\1INTL 1:1/1 65535:65535/65535\r\1FMPT 65535\r", 2, "65535:65535/6553"},
  };
  for (const Case& c : cases) {
    RawMessage raw;
    raw.orig_net = 5020;
    raw.orig_node = 52;
    raw.text = c.kludges + "Hello\r";
    const PacketMessage m = Load(raw, NetmailArea("NETMAIL"), c.packet_zone);
    EXPECT_EQ(m.area, "NETMAIL") << c.name;
    EXPECT_EQ(m.origin_addr, c.want) << c.name;
  }
  // An Origin line, where netmail has one, still gives the address.
  RawMessage raw;
  raw.text = "\1FMPT 7\r * Origin: x (1:2/3)\r";
  EXPECT_EQ(Load(raw, NetmailArea("NETMAIL"), 2).origin_addr, "1:2/3");
}

// The packet hands its header's zone to the messages: type 2's field, else type 2+'s.
TEST(ReadOptionsTest, PacketZone) {
  RawMessage raw;
  raw.orig_net = 5020;
  raw.orig_node = 52;
  for (const auto& [offset, want] : std::vector<std::pair<size_t, std::string>>{
           {PacketHeader::kOrigZoneOffset, "3:5020/52"},
           {PacketHeader::kOrigZone2PlusOffset, "3:5020/52"},
           {0, "5020/52"}}) {
    std::string header(PacketHeader::kSize, '\0');
    if (offset) PutLE16(&header[offset], 3);
    Packet packet;
    packet.read_options = NetmailArea("NETMAIL");
    packet.LoadFromBuffer(header + MessageBytes(raw) + std::string(2, '\0'));
    ASSERT_EQ(packet.messages.size(), 1u);
    EXPECT_EQ(packet.messages[0]->origin_addr, want) << offset;
  }
}

// Reading the lines alone, as the output's writer reads a text again, finds the lines a whole
// read finds, with every option, also when one message is read again and again.
TEST(ReadOptionsTest, LinesAloneAreTheLinesOfAWholeRead) {
  const std::string texts[] = {
      "AREA:R\r\1MSGID: 1:2/3 12345678\rHi\rSEEN-BY: 1/2\r\1PATH: 1/2\r",
      "AREA:\rAREA:second\rAREA:third\rtext\r",
      "\1CHRS: KOI8-R 2\r\xF0\xD2\xC9\rAREA:R\r * Origin: o (2:5020/7)\rtail",
      "\1CHRS: UTF-8 4\rAREA:U\r\xD0\x9F\n\xD0\xB8\r\n",
      "a\nb\r\nSEEN-BY: x\n\1PID: y\nAREA:late\r",
      "no line end",
  };
  MessageReadOptions all;
  all.decode_chrs = all.drop_linefeeds = true;
  all.netmail_area = "NETMAIL";
  PacketMessage again;
  for (const MessageReadOptions& options : {MessageReadOptions{}, DecodeChrs(), all}) {
    for (const std::string& text : texts) {
      RawMessage raw;
      raw.text = text;
      const std::string bytes = MessageBytes(raw);
      size_t pos = 0;
      again.LoadLinesFromBuffer(bytes, &pos, options);
      EXPECT_EQ(pos, bytes.size());
      EXPECT_EQ(Copy(again.lines), Copy(Load(raw, options).lines)) << text;
    }
  }
  size_t pos = 0;
  EXPECT_THROW(again.LoadLinesFromBuffer(MessageBytes(Text("")), &pos, all), StreamError);
  EXPECT_EQ(pos, 0u);
}

}  // namespace
}  // namespace vandrel
