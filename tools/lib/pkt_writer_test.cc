// The packet writer: its packets read back through the real reader, and the generators are
// deterministic and give what they promise.
#include "tools/lib/pkt_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fidopkt/fido_date.h"
#include "fidopkt/packet.h"
#include "platform/whole_file.h"
#include "tests/testing/test_util.h"
#include "textio/charset.h"
#include "textio/cp866.h"
#include "util/bytes.h"

namespace vandrel {
namespace {

using Strings = std::vector<std::string>;

// Packets built by the writer are checked in two ways: byte by byte for the header and the text
// layout, and by loading them with Packet, whose fields must match what went in. The generator
// tests write whole directories and load them through LoadAll, then compare message ids, areas and
// counts with the statistics the generator returned. Text goes in as UTF-8 or code page 866 and
// comes out of the reader in 1251, which is why expected strings are 1251 bytes. The last test
// runs the command-line tool itself.
Strings Copy(const std::vector<std::string_view>& v) { return Strings(v.begin(), v.end()); }

void Parse(const std::string& bytes, Packet* packet) { packet->LoadFromBuffer(bytes); }

TEST(PktWriterTest, HeaderLayout) {
  PktHeaderFields h;
  // Origin and destination get different nets and nodes, so fields written in each other's place
  // would be noticed. dest_zone keeps its default.
  h.orig_zone = 2;
  h.orig_net = 5020;
  h.orig_node = 52;
  h.dest_net = 5030;
  h.dest_node = 1;
  // Longer than the eight-byte field on purpose: the writer cuts it to "secret-t", and the zone
  // that follows at offset 34 must stay intact.
  h.password = "secret-too-long";
  const std::string bytes = BuildPacketHeader(h);
  // Asserted before the reads at fixed offsets below, which need the full length.
  ASSERT_EQ(bytes.size(), 58u);
  // Both nodes come first and the nets follow at 20 and 22, behind the packet type. Words are
  // stored low byte first: 5020 is 0x139C, so the bytes are 9C 13.
  EXPECT_EQ(GetLE16(&bytes[0]), 52);
  EXPECT_EQ(GetLE16(&bytes[2]), 1);
  EXPECT_EQ(GetLE16(&bytes[18]), 2);  // packet type
  EXPECT_EQ(GetLE16(&bytes[20]), 5020);
  EXPECT_EQ(GetLE16(&bytes[22]), 5030);
  EXPECT_EQ(bytes.substr(26, 8), "secret-t");
  EXPECT_EQ(GetLE16(&bytes[34]), 2);
}

TEST(PktWriterTest, EchoTextLayout) {
  EchoTextFields t;
  t.area = "RU.OS2";
  t.msgid = "2:5020/52 3f1a0001";
  t.reply = "2:5020/1 00000002";
  t.pid = "ed";
  // Given without the leading byte 1, which the writer adds, whereas the tear line below is given
  // complete.
  t.kludges = {"TZUTC: 0300"};
  // The empty second line must survive as a bare CR, which makes "Hello\r\r".
  t.body = {"Hello", ""};
  t.tear = "--- ed";
  t.origin_text = "Home";
  t.origin_address = "2:5020/52";
  t.seen_by = {"5020/1 52"};
  t.path = {"5020/52"};
  EXPECT_EQ(ComposeEchoText(t),
            "AREA:RU.OS2\r\1MSGID: 2:5020/52 3f1a0001\r\1REPLY: 2:5020/1 00000002\r\1PID: ed\r"
            "\1TZUTC: 0300\rHello\r\r--- ed\r * Origin: Home (2:5020/52)\rSEEN-BY: 5020/1 52\r"
            "\1PATH: 5020/52\r");
  // With all parts empty nothing is written, not even a line end.
  EXPECT_EQ(ComposeEchoText(EchoTextFields{}), "");
}

TEST(PktWriterTest, PacketReadsBackThroughTheReader) {
  EchoTextFields t;
  // Lower case on purpose: the reader gives the area name in upper case.
  t.area = "su.general";
  // The reader takes the hexadecimal serial after the address as the message id, here 0xABCD.
  t.msgid = "2:5030/1 0000abcd";
  t.body = {Utf8ToCp866("Привет, всем!")};
  t.origin_text = "X";
  t.origin_address = "2:5030/1";
  PktMessageFields m;
  m.orig_node = 1;
  m.orig_net = 5030;
  m.dest_node = 2;
  m.dest_net = 5020;
  m.attribute = 0x100;
  m.date = FormatFidoDate(2003, 3, 12, 10, 15, 0);
  m.from_name = Utf8ToCp866("Дмитрий Соколов");
  m.to_name = "All";
  m.subject = "Test";
  m.text = ComposeEchoText(t);
  // A text without an AREA line stands for netmail. The other fields keep their defaults, so
  // sender and subject are empty strings and the reader must still find where the text starts.
  PktMessageFields netmail;
  netmail.text = "Hi\r";

  Packet packet;
  Parse(BuildPacket({m, netmail}), &packet);
  ASSERT_EQ(packet.messages.size(), 2u);
  const PacketMessage& a = *packet.messages[0];
  EXPECT_EQ(a.orig_node, 1);
  EXPECT_EQ(a.orig_net, 5030);
  EXPECT_EQ(a.dest_node, 2);
  EXPECT_EQ(a.dest_net, 5020);
  EXPECT_EQ(a.attribute, 0x100);
  EXPECT_EQ(a.area, "SU.GENERAL");
  EXPECT_EQ(a.msg_id, 0xABCDu);
  EXPECT_EQ(a.from_name, "\xC4\xEC\xE8\xF2\xF0\xE8\xE9 \xD1\xEE\xEA\xEE\xEB\xEE\xE2");  // cp1251
  EXPECT_EQ(a.origin_addr, "2:5030/1");
  // The area and MSGID lines have been taken out of the text, while the origin line stays in it
  // and also supplies origin_addr.
  EXPECT_EQ(Copy(a.lines),
            (Strings{"\xCF\xF0\xE8\xE2\xE5\xF2, \xE2\xF1\xE5\xEC!", " * Origin: X (2:5030/1)"}));
  // The expected date is computed with the same encoder, and the comparison allows for the last
  // bits of the double.
  DateTime want = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 3, 12, 10, 15, 0, 0}, &want));
  EXPECT_DOUBLE_EQ(a.date_time, want);
  EXPECT_EQ(Copy(packet.messages[1]->lines), Strings{"Hi"});
}

TEST(PktWriterTest, FormatFidoDate) {
  // The century is dropped, single digits are padded with zeros, and two blanks separate date and
  // time.
  EXPECT_EQ(FormatFidoDate(1986, 1, 1, 2, 34, 56), "01 Jan 86  02:34:56");
  EXPECT_EQ(FormatFidoDate(2003, 12, 31, 23, 5, 9), "31 Dec 03  23:05:09");
}

TEST(PktWriterTest, Utf8ToCp866) {
  // The first A is Latin and stays as it is; the second is Cyrillic and becomes 0x80. The
  // lower-case letters are split in 866, so п is 0xAF but the next letter, р, is 0xE0.
  EXPECT_EQ(Utf8ToCp866("AАЯаяпрЁё"), "A\x80\x9F\xA0\xEF\xAF\xE0\xF0\xF1");
  // The euro sign takes three bytes in UTF-8 but gives a single '?', so replacement goes by
  // character and not by byte.
  EXPECT_EQ(Utf8ToCp866("€x"), "?x");
}

// The recoding is undone by the reader's decoding of the set's CHRS name.
TEST(PktWriterTest, Cp866ToKoi8RAndUtf8) {
  // The two ranges hold 48 + 18 = 66 bytes, the 33 Russian letters in both cases. The line-drawing
  // bytes between them are left out because they do not survive the recoding.
  std::string letters;
  for (int b = 0x80; b <= 0xAF; ++b) letters += static_cast<char>(b);
  for (int b = 0xE0; b <= 0xF1; ++b) letters += static_cast<char>(b);
  // Punctuation, CR and the control byte 1 are included because packet texts depend on them
  // passing through unchanged.
  const std::string text = "Hi, " + letters + "!\r\1";
  // Both sides are 1251: one took the way through KOI8-R, the other was converted directly from
  // 866.
  EXPECT_EQ(Charset::FromChrs("KOI8-R")->Decode(Cp866ToKoi8R(text)), Cp866ToCp1251(text));
  EXPECT_EQ(Charset::FromChrs("UTF-8")->Decode(Cp866ToUtf8(text)), Cp866ToCp1251(text));
  EXPECT_EQ(Cp866ToKoi8R(Utf8ToCp866("Привет")), "\xF0\xD2\xC9\xD7\xC5\xD4");
  EXPECT_EQ(Cp866ToUtf8(Utf8ToCp866("Привет")), "Привет");
  // Bytes that are neither ASCII nor letters become one '?' each.
  EXPECT_EQ(Cp866ToKoi8R("\xB0\xFF"), "??");
  EXPECT_EQ(Cp866ToUtf8("\xB0\xFF"), "??");
}

// Loads every packet of a directory; returns the messages' MsgIds in order.
std::vector<uint32_t> LoadAll(const std::string& dir, int* packets, std::set<std::string>* areas,
                              bool* cyrillic) {
  std::vector<uint32_t> ids;
  for (const auto& name : testing::ListDir(dir)) {
    Packet packet;
    packet.LoadFromBuffer(ReadWholeFile(HostPlatform(), dir + "/" + name));
    // The counter, the area set and the flag are added to and never reset here, so callers start
    // them at zero, empty and false.
    ++*packets;
    for (const auto& message : packet.messages) {
      const PacketMessage& m = *message;
      ids.push_back(m.msg_id);
      areas->insert(m.area);
      EXPECT_NE(m.date_time, 0.0);
      // In 1251 the letters А to я fill 0xC0..0xFF. The cast is needed because a signed char would
      // be negative there and the comparison would never hold.
      for (auto line : m.lines)
        for (char c : line) *cyrillic |= static_cast<unsigned char>(c) >= 0xC0;
    }
  }
  return ids;
}

TEST(PktWriterTest, CorpusIsDeterministicAndKeepsItsOptions) {
  // Directories a and b get the same seed and must match byte for byte; c gets another seed and
  // must differ.
  testing::TempDir a, b, c;
  CorpusOptions options;
  options.bytes = 300000;
  options.per_packet = 20;
  options.dup_share = 0.25;
  options.seed = 7;
  options.areas = 30;
  const CorpusStats stats = GenerateCorpus(a.path(), options);
  GenerateCorpus(b.path(), options);
  options.seed = 8;
  GenerateCorpus(c.path(), options);

  const Strings names = testing::ListDir(a.path());
  ASSERT_EQ(names, testing::ListDir(b.path()));
  // Asserted because names[0] is used further down.
  ASSERT_EQ(static_cast<int>(names.size()), stats.packets);
  uint64_t total = 0;
  for (const auto& name : names) {
    const std::string bytes = testing::ReadFile(a.Sub(name));
    EXPECT_EQ(bytes, testing::ReadFile(b.Sub(name))) << name;
    total += bytes.size();
  }
  EXPECT_EQ(total, stats.bytes);
  // Writing stops after the requested size has been reached, so the total may lie above it but not
  // below.
  EXPECT_GE(stats.bytes, options.bytes);
  EXPECT_NE(testing::ReadFile(a.Sub(names[0])), testing::ReadFile(c.Sub(names[0])));

  int packets = 0;
  std::set<std::string> areas;
  bool cyrillic = false;
  const std::vector<uint32_t> ids = LoadAll(a.path(), &packets, &areas, &cyrillic);
  EXPECT_EQ(ids.size(), stats.messages);
  // Packets are filled completely, the last one included, so the number of messages is an exact
  // multiple of 20.
  EXPECT_EQ(stats.messages, static_cast<uint64_t>(packets) * 20);
  std::set<uint32_t> seen;
  uint64_t repeats = 0;
  for (uint32_t id : ids) {
    EXPECT_NE(id, 0u);
    // insert reports false in second for an id already present, so the negation adds 1 for a
    // repeat and 0 for a first appearance.
    repeats += !seen.insert(id).second;
  }
  EXPECT_EQ(repeats, stats.duplicates);  // new messages never share a serial by chance
  // Repeats are a share and not an exact count, so 20 to 30 percent is accepted. The seed is
  // fixed, so the outcome does not vary from run to run.
  EXPECT_NEAR(static_cast<double>(repeats) / static_cast<double>(ids.size()), 0.25, 0.05);
  EXPECT_GT(areas.size(), 20u);
  EXPECT_TRUE(cyrillic);
}

TEST(PktWriterTest, CorpusInOtherCharacterSets) {
  testing::TempDir dir;
  CorpusOptions options;
  options.bytes = 400000;
  // No repeats here, so the shares below are those of new messages.
  options.dup_share = 0;
  options.chrs_share = 0.2;
  const CorpusStats stats = GenerateCorpus(dir.path(), options);
  std::map<std::string, int> sets;  // CHRS line -> messages
  uint64_t messages = 0;
  for (const auto& name : testing::ListDir(dir.path())) {
    Packet packet;
    // Set before loading, since it governs how the load treats the text of messages that name
    // their character set.
    packet.read_options.decode_chrs = true;
    packet.LoadFromBuffer(ReadWholeFile(HostPlatform(), dir.Sub(name)));
    for (const auto& message : packet.messages) {
      const PacketMessage& m = *message;
      ++messages;
      for (std::string_view k : m.kludges)
        if (k.starts_with("CHRS: ")) ++sets[std::string(k)];
      // Decoded, every message is letters again, in whatever set it was written.
      for (const std::string_view s : {std::string_view(m.from_name), std::string_view(m.subject)})
        EXPECT_EQ(s.find('?'), std::string_view::npos) << s;
      for (std::string_view line : m.lines) EXPECT_EQ(line.find('?'), std::string_view::npos);
    }
  }
  EXPECT_EQ(messages, stats.messages);
  // operator[] creates a missing key with the value 0, so a set that never occurs counts as none
  // and fails the comparison instead of the lookup.
  EXPECT_EQ(static_cast<uint64_t>(sets["CHRS: KOI8-R 2"] + sets["CHRS: UTF-8 4"]),
            stats.other_chrs);
  EXPECT_NEAR(static_cast<double>(stats.other_chrs) / static_cast<double>(messages), 0.2, 0.05);
  // The two other sets may differ by one message at most, so their numbers have to be balanced and
  // not merely similar.
  EXPECT_NEAR(sets["CHRS: KOI8-R 2"], sets["CHRS: UTF-8 4"], 1);
  // The remaining messages must all name CP866, which means that none goes without a CHRS line.
  EXPECT_EQ(sets["CHRS: CP866 2"], static_cast<int>(messages - stats.other_chrs));
}

TEST(PktWriterTest, SamplePackets) {
  testing::TempDir dir;
  const Strings names = WriteSamplePackets(dir.path());
  // The returned names must also be in the order in which the directory is listed.
  EXPECT_EQ(names, testing::ListDir(dir.path()));
  EXPECT_EQ(names.size(), 3u);
  int packets = 0;
  std::set<std::string> areas;
  bool cyrillic = false;
  const std::vector<uint32_t> ids = LoadAll(dir.path(), &packets, &areas, &cyrillic);
  std::map<uint32_t, int> count;
  // An id of 0 stands for a message without MSGID, so it is counted under key 0 and must be kept
  // apart from real repeats.
  for (uint32_t id : ids) ++count[id];
  EXPECT_EQ(count[0], 1);  // one message without MSGID
  int repeated = 0;
  // Counts ids and not messages: an id that occurs two or more times adds 1, and 0 is excluded.
  for (const auto& [id, n] : count) repeated += id != 0 && n > 1;
  EXPECT_EQ(repeated, 1);
  EXPECT_EQ(areas, (std::set<std::string>{"RU.OS2", "SU.GENERAL", "RU.FIDONET"}));
  EXPECT_TRUE(cyrillic);
}

TEST(PktgenToolTest, CommandLine) {
  testing::TempDir dir;
  const std::string tool = testing::ToolPath("vandrel-pktgen");
  testing::RunResult r = testing::RunProgram({tool, "--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("vandrel-pktgen corpus --dir DIR --bytes N"), std::string::npos);

  r = testing::RunProgram({tool, "corpus", "--dir", dir.path()}, dir.path());
  // Exit code 2 marks a wrong command line, here a missing option; 1 is for a run that fails
  // later, as with the missing directory below.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--bytes is required"), std::string::npos) << r.err;
  r = testing::RunProgram({tool, "corpus", "--dir", dir.path(), "--bytes", "x"}, dir.path());
  EXPECT_EQ(r.exit_code, 2);
  r = testing::RunProgram({tool, "frobnicate"}, dir.path());
  EXPECT_EQ(r.exit_code, 2);
  // The tool does not create the target directory, so a path that does not exist makes the run
  // fail.
  r = testing::RunProgram({tool, "sample", "--dir", dir.Sub("missing")}, dir.path());
  EXPECT_EQ(r.exit_code, 1);

  // The suffix K counts 1024 bytes, so 64K asks for 64 * 1024 = 65536, the lower limit checked at
  // the end.
  r = testing::RunProgram({tool, "corpus", "--dir", dir.path(), "--bytes", "64K", "--per-packet",
                           "10", "--dup-share", "0", "--seed", "3"},
                          dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(0 repeated)"), std::string::npos) << r.out;
  uint64_t total = 0;
  for (const auto& name : testing::ListDir(dir.path()))
    total += testing::ReadFile(dir.Sub(name)).size();
  EXPECT_GE(total, 65536u);
}

}  // namespace
}  // namespace vandrel
