// Mail as it arrives from gateways and other software, through the real binary: messages in other
// character sets (decode_chrs), CR LF and LF-only line ends (drop_linefeeds) and netmail
// (netmail_area), each with its setting and without it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/testing/test_util.h"
#include "textio/cp866.h"
#include "tools/lib/cp1251.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

// A record as the handheld shows it: the header's fields and the text, in UTF-8.
struct Shown {
  std::string area, from, to, subject, origin;
  uint32_t msgid = 0;
  std::string text;
  std::string raw;  // header and text bytes as stored

  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{area " << s.area << ", from " << s.from << ", to " << s.to << ", subject "
            << s.subject << ", origin " << s.origin << ", msgid " << s.msgid << ", text \""
            << s.text << "\"}";
}

std::vector<Shown> ReadShown(const std::string& dir) {
  std::vector<Shown> out;
  for (const std::string& name : ListDir(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdb") != 0) continue;
    MessageStore db(HostPlatform());
    db.LoadFromFile(dir + "/" + name);
    for (int i = 0; i < db.Count(); ++i) {
      const RecordHeader h = db.GetHeader(i);
      const std::string text = db.GetText(i);
      out.push_back(
          {Cp1251ToUtf8(h.Area()), Cp1251ToUtf8(h.FromName()), Cp1251ToUtf8(h.ToName()),
           Cp1251ToUtf8(h.Subject()), Cp1251ToUtf8(h.OriginAddr()), h.MsgId(), Cp1251ToUtf8(text),
           std::string(reinterpret_cast<const char*>(h.bytes), RecordHeader::kSize) + text});
    }
  }
  return out;
}

// The record whose MSGID serial is `msgid`; fails when there is not exactly one.
Shown ByMsgId(const std::vector<Shown>& records, uint32_t msgid) {
  const Shown* found = nullptr;
  int count = 0;
  for (const Shown& r : records) {
    if (r.msgid == msgid) {
      found = &r;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << StrPrintf("records with MSGID serial %08x", msgid);
  return found ? *found : Shown{};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string DataFile(const std::string& name) {
  return ReadFile(std::string(VANDREL_SOURCE_DIR) + "/tests/data/" + name);
}

// A message whose strings are bytes as given (no conversion), with an AREA line, a MSGID and
// the given control lines before the body.
PktMessageFields Message(uint32_t msgid, const std::string& from, const std::string& subject,
                         const std::vector<std::string>& kludges,
                         const std::vector<std::string>& body) {
  EchoTextFields text;
  text.area = "RU.TEST";
  text.msgid = StrPrintf("2:5020/1 %08x", msgid);
  text.kludges = kludges;
  text.body = body;
  text.tear = "---";
  text.origin_text = "Test";
  text.origin_address = "2:5020/1";
  PktMessageFields m;
  m.from_name = from;
  m.to_name = "All";
  m.subject = subject;
  m.text = ComposeEchoText(text);
  return m;
}

class CharsetE2ETest : public E2ETest {
 protected:
  // Runs on just these packets (name, bytes) with the given Options lines, into an empty output
  // directory; returns the records. Standard error must be `err`.
  std::vector<Shown> Toss(const std::map<std::string, std::string>& packets,
                          const std::string& options, const std::string& more = "",
                          const std::string& err = "") {
    for (const char* sub : {"in", "out"}) {
      for (const std::string& f : Files(sub)) std::remove(Sub(std::string(sub) + "/" + f).c_str());
    }
    for (const auto& [name, bytes] : packets) WriteFile(Sub("in/" + name), bytes);
    WriteConfig(options, more);
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, err);
    return ReadShown(Sub("out"));
  }
};

// Packets written by ifgate, a real news gateway.
TEST_F(CharsetE2ETest, GatewayPacketsInKoi8RAndUtf8) {
  const std::map<std::string, std::string> packets = {
      {"koi8r.pkt", DataFile("ifgate/koi8r.pkt")},
      {"utf8.pkt", DataFile("ifgate/utf8.pkt")},
      {"koi8def.pkt", DataFile("ifgate/koi8-default.pkt")}};
  const auto on = Toss(packets, "decode_chrs=1");
  ASSERT_EQ(on.size(), 3u);

  const Shown koi8 = ByMsgId(on, 0xd3107882);
  EXPECT_EQ(koi8.from, "Иван Петров");
  EXPECT_EQ(koi8.subject, "Проверка связи");
  EXPECT_EQ(koi8.text,
            Joined({"From: Иван Петров <ivan@example.org>", "", "Привет, мир! Ёлка, ёжик.",
                    "+--+ +--+ #", "--- ifmail v.2.14-tx8.10", " * Origin: Unknown (2:5020/999)"}));

  // The gateway cut the subject inside a letter: the broken letter becomes '?'.
  const Shown utf8 = ByMsgId(on, 0x5798a293);
  EXPECT_EQ(utf8.from, "Иван Петров");
  EXPECT_EQ(utf8.subject, "Длинная тема AB: шлюз режет её посреди б?");
  EXPECT_EQ(utf8.text, Joined({"From: Иван Петров <ivan@example.org>", "",
                               "Привет, «мир»! Ёлка — №5…", "Ґанок, їжак. Grusse, AEro. 1/2 € ?",
                               "--- ifmail v.2.14-tx8.10", " * Origin: Unknown (2:5020/999)"}));

  // Marked CP866, as the gateway recodes by default: the same record as without the setting,
  // the sender that the gateway left in KOI8-R included.
  const auto off = Toss(packets, "");
  ASSERT_EQ(off.size(), 3u);
  const Shown cp866_on = ByMsgId(on, 0xe1145fe2);
  EXPECT_EQ(cp866_on, ByMsgId(off, 0xe1145fe2));
  EXPECT_EQ(cp866_on.subject, "Проверка связи");

  // Without the setting everything is read as code page 866, as it always was.
  const std::string koi8_subject = "\xF0\xD2\xCF\xD7\xC5\xD2\xCB\xC1 \xD3\xD7\xD1\xDA\xC9";
  EXPECT_EQ(ByMsgId(off, 0xd3107882).subject, Cp1251ToUtf8(Cp866ToCp1251(koi8_subject)));
  EXPECT_NE(ByMsgId(off, 0x5798a293).text, utf8.text);
}

TEST_F(CharsetE2ETest, WhichLineNamesTheCharacterSet) {
  const std::string koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";  // "Привет" in KOI8-R
  const std::string utf8 = "Привет";
  const std::string cp866 = Utf8ToCp866("Привет");
  struct Case {
    const char* name;
    std::vector<std::string> kludges;
    std::vector<std::string> body;  // bytes; the last line must show as "Привет"
  };
  const Case cases[] = {
      {"CHRS after other control lines, no level", {"PID: x", "CHRS: UTF-8"}, {utf8}},
      {"CHRS name in lower case", {"CHRS: koi8-r 2"}, {koi8}},
      {"CODEPAGE alone", {"CODEPAGE: 20866"}, {koi8}},
      {"the first CHRS line wins", {"CHRS: KOI8-R 2", "CHRS: UTF-8 4"}, {koi8}},
      {"CHRS wins over an earlier CODEPAGE", {"CODEPAGE: 65001", "CHRS: KOI8-R 2"}, {koi8}},
      {"an unknown CHRS: read as 866", {"CHRS: FOO 2"}, {cp866}},
      {"an unknown CHRS wins over CODEPAGE too", {"CHRS: FOO 2", "CODEPAGE: 20866"}, {cp866}},
      {"no CHRS: read as 866", {}, {cp866}},
      {"a text line is no control line", {}, {"CHRS: UTF-8 4", cp866}},
  };
  std::vector<PktMessageFields> messages;
  uint32_t msgid = 0x100;
  for (const Case& c : cases) messages.push_back(Message(msgid++, "x", c.name, c.kludges, c.body));
  const auto records = Toss({{"a.pkt", BuildPacket(messages)}}, "decode_chrs=1");
  msgid = 0x100;
  for (const Case& c : cases) {
    const Shown r = ByMsgId(records, msgid++);
    const std::string body = r.text.substr(0, r.text.find("\n---"));
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), "Привет") << c.name;
  }
}

// The 36- and 72-byte fields are cut after decoding: a UTF-8 letter is two bytes, a 1251 one.
TEST_F(CharsetE2ETest, FieldsAreCutAfterDecoding) {
  std::string from_utf8, subject_utf8;
  for (int i = 0; i < 40; ++i) from_utf8 += "Ж";
  for (int i = 0; i < 60; ++i) subject_utf8 += "Щ";
  subject_utf8 += "0123456789abcdefghij";  // 80 letters in all
  const auto records = Toss(
      {{"a.pkt", BuildPacket({Message(7, from_utf8, subject_utf8, {"CHRS: UTF-8 4"}, {"x"})})}},
      "decode_chrs=1");
  ASSERT_EQ(records.size(), 1u);
  std::string want_from, want_subject;
  for (int i = 0; i < 36; ++i) want_from += "Ж";
  for (int i = 0; i < 60; ++i) want_subject += "Щ";
  want_subject += "0123456789ab";
  EXPECT_EQ(records[0].from, want_from);
  EXPECT_EQ(records[0].subject, want_subject);
}

// One message as three packets: lines ended by CR, by CR LF and by LF alone.
std::map<std::string, std::string> LineEndPackets(const std::string& extra_kludge = "") {
  std::vector<std::string> kludges = {"PID: x"};
  if (!extra_kludge.empty()) kludges.push_back(extra_kludge);
  const PktMessageFields cr =
      Message(0xabc, "Ivan", "Line ends", kludges, {"First line", "", "Third line"});
  std::map<std::string, std::string> packets;
  for (const auto& [name, end] : std::map<std::string, std::string>{
           {"cr.pkt", "\r"}, {"crlf.pkt", "\r\n"}, {"lf.pkt", "\n"}}) {
    PktMessageFields m = cr;
    m.text.clear();
    for (char c : cr.text) m.text += c == '\r' ? end : std::string(1, c);
    packets[name] = BuildPacket({m});
  }
  return packets;
}

// What a run says of a packet with LF line ends read without drop_linefeeds.
std::string LinefeedWarning(const std::string& name) {
  return "vandrel: in/" + name +
         ": its messages end their lines with LF, which drop_linefeeds=0 keeps in the text "
         "(their AREA, MSGID and other control lines are not read as such); drop_linefeeds=1 "
         "reads it\n";
}

TEST_F(CharsetE2ETest, LineFeeds) {
  const auto packets = LineEndPackets();
  const auto only = [&](const std::string& name) {
    return std::map<std::string, std::string>{{name, packets.at(name)}};
  };
  const auto cr = Toss(only("cr.pkt"), "");
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_EQ(cr[0].msgid, 0xabcu);
  EXPECT_EQ(cr[0].text, "First line\n\nThird line\n---\n * Origin: Test (2:5020/1)");
  for (const char* name : {"crlf.pkt", "lf.pkt"}) {
    const auto on = Toss(only(name), "drop_linefeeds=1");
    ASSERT_EQ(on.size(), 1u) << name;
    EXPECT_EQ(on[0], cr[0]) << name;

    // Without the setting, as before: the MSGID line is not seen, so there is no duplicate check.
    const auto off = Toss(only(name), "", "", LinefeedWarning(name));
    ASSERT_EQ(off.size(), 1u) << name;
    EXPECT_EQ(off[0].msgid, 0u) << name;
    EXPECT_NE(off[0].text, cr[0].text) << name;
  }
  // The CR LF packet without the setting: its control lines are text, its line ends doubled.
  const auto crlf_off = Toss(only("crlf.pkt"), "", "", LinefeedWarning("crlf.pkt"));
  ASSERT_EQ(crlf_off.size(), 1u);
  EXPECT_EQ(crlf_off[0].area, "RU.TEST");
  EXPECT_TRUE(crlf_off[0].text.starts_with("\n\x01MSGID: 2:5020/1 00000abc\n")) << crlf_off[0];
  EXPECT_NE(crlf_off[0].text.find("First line\n\n\n\nThird line"), std::string::npos);
}

// An LF-only packet from a gateway that writes UTF-8: both settings together.
TEST_F(CharsetE2ETest, LineFeedsAndCharacterSetTogether) {
  auto packets = LineEndPackets("CHRS: UTF-8 4");
  const auto records = Toss({{"lf.pkt", packets.at("lf.pkt")}}, "drop_linefeeds=1\ndecode_chrs=1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msgid, 0xabcu);
  EXPECT_EQ(records[0].text, "First line\n\nThird line\n---\n * Origin: Test (2:5020/1)");
}

// A netmail message with a MSGID: no AREA line, no Origin line.
PktMessageFields Netmail(uint32_t msgid, uint16_t orig_net, uint16_t orig_node,
                         const std::vector<std::string>& kludges) {
  std::string text;
  for (const std::string& k : kludges) text += "\x01" + k + "\r";
  text += StrPrintf("\x01MSGID: 2:5020/1 %08x\rHello!\r", msgid);
  PktMessageFields m;
  m.orig_net = orig_net;
  m.orig_node = orig_node;
  m.dest_net = 5020;
  m.dest_node = 1;
  m.from_name = "Ivan";
  m.to_name = "Sysop";
  m.subject = "netmail";
  m.text = text;
  return m;
}

std::map<std::string, std::string> NetmailPackets() {
  PktHeaderFields zone3;
  zone3.orig_zone = 3;
  return {
      {"gate.pkt", DataFile("ifgate/netmail.pkt")},           // TOPT only
      {"gateintl.pkt", DataFile("ifgate/netmail-intl.pkt")},  // INTL and FMPT
      {"own.pkt", BuildPacket({Netmail(1, 100, 200, {"INTL 2:5020/1 1:100/200"}),
                               Netmail(2, 5020, 52, {"FMPT 3"}), Netmail(3, 5020, 52, {}),
                               Netmail(4, 5020, 52, {"INTL 2:5020/1 1:100/200", "FMPT 5"}),
                               Netmail(5, 5020, 52, {"INTL garbage"})},
                              zone3)},
      {"echo.pkt", BuildPacket({Message(0x77, "x", "echo", {}, {"y"})})},
  };
}

TEST_F(CharsetE2ETest, NetmailGetsItsAreaAndOrigin) {
  const auto on = Toss(NetmailPackets(), "netmail_area=NetMail\nauto_fill_area_list=0",
                       "[area_list]\nNETMAIL\n");
  ASSERT_EQ(on.size(), 7u) << "all netmail, and not the echo RU.TEST, which is not listed";
  for (const Shown& r : on) EXPECT_EQ(r.area, "NETMAIL") << r;
  // Without INTL: the message's own net and node and the packet header's zone; FMPT's point.
  EXPECT_EQ(ByMsgId(on, 0xe3b1da31).origin, "2:5020/999");
  EXPECT_EQ(ByMsgId(on, 0xa0e4002e).origin, "2:5020/999.7");
  EXPECT_EQ(ByMsgId(on, 1).origin, "1:100/200");
  EXPECT_EQ(ByMsgId(on, 2).origin, "3:5020/52.3");
  EXPECT_EQ(ByMsgId(on, 3).origin, "3:5020/52");
  EXPECT_EQ(ByMsgId(on, 4).origin, "1:100/200.5");
  EXPECT_EQ(ByMsgId(on, 5).origin, "3:5020/52");

  // Without the setting the area list drops the netmail, as before; so nothing is written.
  EXPECT_TRUE(Toss(NetmailPackets(), "auto_fill_area_list=0", "[area_list]\nNETMAIL\n").empty());
  // And without an area list it lands in the area with the empty name, without an origin.
  const auto off = Toss(NetmailPackets(), "");
  ASSERT_EQ(off.size(), 8u);
  EXPECT_EQ(ByMsgId(off, 2).area, "");
  EXPECT_EQ(ByMsgId(off, 2).origin, "");
}

TEST_F(CharsetE2ETest, NetmailAreaIsFilteredLikeAnyArea) {
  const std::string long_name(45, 'n');
  const auto records = Toss(NetmailPackets(), "netmail_area=" + long_name,
                            "[output_filters]\narea:" + std::string(40, 'N') +
                                "\nmask:*,*,Sysop,*\naction:move PERSONAL\n");
  ASSERT_EQ(records.size(), 8u);
  int personal = 0;
  for (const Shown& r : records) personal += r.area == "PERSONAL";
  EXPECT_EQ(personal, 5) << "the five netmails of our own packet are to Sysop";
  EXPECT_EQ(ByMsgId(records, 0xe3b1da31).area, std::string(40, 'N'));
  EXPECT_EQ(ByMsgId(records, 0x77).area, "RU.TEST");
}

// Every setting on, for mail that none of them concerns (CR line ends, echomail, CHRS lines of
// the 866 family only): the very same bytes as with the settings off.
TEST_F(CharsetE2ETest, SettingsChangeNothingForOrdinaryMail) {
  std::vector<PktMessageFields> messages;
  uint32_t msgid = 0x500;
  for (const char* chrs : {"CP866 2", "IBMPC 2", "+7_FIDO 2", "+7", "RUSSIAN", "ALT 2"}) {
    // Letters, box drawing and the last row of 866.
    messages.push_back(Message(msgid++, Utf8ToCp866("Пётр"),
                               Utf8ToCp866("Тема ") + "\xB1\xDA\xC4\xBF",
                               {std::string("CHRS: ") + chrs},
                               {Utf8ToCp866("Привет, ёжик ") + "\xB0\xB1\xB2\xDB\xB3\xB4\xB5",
                                "\xF0\xF1\xFC\xFD\xFE\xFF"}));
  }
  messages.push_back(Message(msgid++, "a", "b", {"CODEPAGE: 866"}, {"\xE0\xE1"}));
  messages.push_back(Message(msgid++, "a", "b", {}, {"\xE0\xE1"}));
  const std::map<std::string, std::string> packets = {{"a.pkt", BuildPacket(messages)}};
  const auto off = Toss(packets, "");
  const auto on = Toss(packets, "decode_chrs=1\ndrop_linefeeds=1\nnetmail_area=NETMAIL");
  ASSERT_EQ(off.size(), 8u);
  EXPECT_EQ(on, off);
}

}  // namespace
}  // namespace vandrel::testing
