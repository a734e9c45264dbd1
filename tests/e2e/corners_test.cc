// Mail from other software, through the real binary: packets padded after their end, the
// CODEPAGE line beside a generic CHRS, and duplicates keyed by the whole MSGID text. Each with
// and without its setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/testing/peers.h"
#include "tools/lib/pkt_writer.h"

namespace vandrel::testing {
namespace {

// A message with the MSGID value as given ("" for none).
Mail M(const std::string& msgid, const std::string& subject) {
  return {.subject = subject, .msgid_text = msgid};
}

std::string Keys(const std::vector<uint32_t>& keys) {
  std::string out;
  for (uint32_t k : keys)
    for (int b = 0; b < 4; ++b) out += static_cast<char>((k >> (8 * b)) & 0xFF);
  return out;
}

std::vector<uint32_t> KeysOf(const std::string& file) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 4 <= file.size(); at += 4) {
    uint32_t k = 0;
    for (int b = 0; b < 4; ++b) k |= uint32_t{static_cast<uint8_t>(file[at + b])} << (8 * b);
    out.push_back(k);
  }
  return out;
}

std::string OkRun(int messages, int duplicates) {
  return StrPrintf(
             "\nTossing packet: p.pkt - Ok. (%4d message(s) is read)\n"
             "Inbound packets: 1, messages: %d\n"
             "Check for duplicates... %d duplicates is found\n"
             "Filtering...\n"
             "Created packets: ",
             messages, messages, duplicates) +
         FirstPdbName() + ";\nDone.\n";
}

class CornersTest : public E2ETest {
 protected:
  void Config(const std::string& options) { WriteConfig("log_file_name=run.log\n" + options); }
  void ClearOutput() {
    for (const auto& f : Files("out")) std::remove(Sub("out/" + f).c_str());
  }
};

// A packet padded after its terminator, as transfers in whole blocks leave it. Without the
// setting it fails as before, its cause now saying what is wrong; with it, the padding is
// ignored, and any other byte after the end still fails the packet.
TEST_F(CornersTest, PaddedPackets) {
  const std::string packet = MailPacket({{.msgid = 0x101, .subject = "padded"}});
  const size_t end = packet.size();
  const std::string zeros = packet + std::string(18, '\0');
  const std::string mixed = packet + std::string("\x1A\0\0\x1A\x1A", 5) + std::string(40, '\0');
  const std::string other = packet + std::string(18, '\0') + "x";
  // Past the first piece the reader cuts (1 MiB): what follows the end is counted, not kept.
  const std::string long_padding = packet + std::string(size_t{5} << 20, '\x1A');
  for (bool lenient : {false, true}) {
    SCOPED_TRACE(lenient ? "lenient_packet_end=1" : "without the setting");
    ClearOutput();
    WriteFile(Sub("in/a.pkt"), zeros);
    WriteFile(Sub("in/b.pkt"), mixed);
    WriteFile(Sub("in/c.pkt"), other);
    WriteFile(Sub("in/d.pkt"), long_padding);
    Config(lenient ? "lenient_packet_end=1" : "");
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0);
    const std::string after = StrPrintf("at offset %zu: ", end);
    const std::string c_cause = "vandrel: in/c.pkt: " + after + "19 bytes after the packet's end\n";
    if (!lenient) {
      EXPECT_EQ(r.err, "vandrel: in/a.pkt: " + after + "18 bytes after the packet's end\n" +
                           "vandrel: in/b.pkt: " + after + "45 bytes after the packet's end\n" +
                           c_cause + "vandrel: in/d.pkt: " + after +
                           "5242880 bytes after the packet's end\n");
      EXPECT_EQ(r.out,
                "\nTossing packet: a.pkt - Error.\n"
                "Tossing packet: b.pkt - Error.\n"
                "Tossing packet: c.pkt - Error.\n"
                "Tossing packet: d.pkt - Error.\n"
                "Inbound packets: 0, messages: 0\n"
                "Done.\n");
      EXPECT_TRUE(ReadRecords(Sub("out")).empty());
    } else {
      EXPECT_EQ(r.err, c_cause);
      EXPECT_EQ(r.out,
                "\nTossing packet: a.pkt - Ok. (   1 message(s) is read)\n"
                "Tossing packet: b.pkt - Ok. (   1 message(s) is read)\n"
                "Tossing packet: c.pkt - Error.\n"
                "Tossing packet: d.pkt - Ok. (   1 message(s) is read)\n"
                "Inbound packets: 3, messages: 3\n"
                "Filtering...\n"
                "Created packets: " +
                    FirstPdbName() + ";\nDone.\n");
      const std::vector<Record> mail = ReadRecords(Sub("out"));
      ASSERT_EQ(mail.size(), 3u);
      EXPECT_EQ(mail[0].subject, "padded");
    }
  }
}

// A gateway writes CHRS: IBMPC and says in CODEPAGE which IBM PC code page: 437's umlauts become
// their base letters in 1251, not the Cyrillic letters 866 has there. A CHRS that names a code
// page stands; without decode_chrs everything stays in 866.
TEST_F(CornersTest, CodepageSettlesIbmpc) {
  const std::string umlauts = "\x84\x84\x94\x94 \x81";  // "ääöö ü" in 437
  WriteFile(Sub("in/p.pkt"),
            MailPacket({{.subject = "ibmpc 437",
                         .kludges = {"CHRS: IBMPC 2", "CODEPAGE: 437"},
                         .body = {umlauts}},
                        {.subject = "cp866 437",
                         .kludges = {"CHRS: CP866 2", "CODEPAGE: 437"},
                         .body = {umlauts}},
                        {.subject = "ibmpc", .kludges = {"CHRS: IBMPC 2"}, .body = {umlauts}}}));
  const std::string as866 = "\xC4\xC4\xD4\xD4 \xC1";  // "ДДФФ Б" in 1251
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode ? "decode_chrs=1" : "without the setting");
    ClearOutput();
    Config(decode ? "decode_chrs=1" : "");
    const RunResult r = Run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Record> mail = ReadRecords(Sub("out"));
    ASSERT_EQ(mail.size(), 3u);
    for (const Record& m : mail) {
      const std::string body = m.text.substr(0, m.text.find('\n'));
      const bool as437 = decode && m.subject == "ibmpc 437";
      EXPECT_EQ(body, as437 ? "aaoo u" : as866) << m.subject;
    }
  }
}

// The gateway's two messages with one serial: both delivered when the ring keys by the whole
// MSGID text, one lost as a duplicate when it keys by the serial. The records keep the serial
// as their MsgId either way.
TEST_F(CornersTest, EqualSerialsFromTwoSystems) {
  const std::string a = "2:4500/1.0 effcd9c9", b = "<87a78uasfdasfdid@localdomain> effcd9c9";
  WriteFile(Sub("in/p.pkt"), MailPacket({M(a, "first"), M(b, "second")}));
  for (bool by_text : {false, true}) {
    SCOPED_TRACE(by_text ? "DupCheckerKey=msgid" : "without the setting");
    ClearOutput();
    std::remove(Sub("dupes.dat").c_str());
    Config(std::string(by_text ? "DupCheckerKey=msgid\n" : "") +
           "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=4096\nDupCheckerAction=delete");
    const RunResult r = Run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, OkRun(2, by_text ? 0 : 1));
    const std::vector<Record> mail = ReadRecords(Sub("out"));
    ASSERT_EQ(mail.size(), by_text ? 2u : 1u);
    for (const Record& m : mail) EXPECT_EQ(m.msgid, 0xeffcd9c9u);
    // FNV-1a of each text (see docs/dupdb-format.md), or the serial once.
    EXPECT_EQ(ReadFile(Sub("dupes.dat")),
              by_text ? Keys({0x02146657, 0xFF9DCDD6}) : Keys({0xeffcd9c9}));
  }
}

// A true repeat (the same MSGID text again) is a duplicate under either key; messages without
// MSGID never are.
TEST_F(CornersTest, TrueRepeatCaughtEitherWay) {
  const std::string a = "2:4500/1.0 effcd9c9";
  WriteFile(Sub("in/p.pkt"),
            MailPacket({M(a, "first"), M("", "no id"), M(a, "again"), M("", "no id again"),
                        M("  " + a, "again, blanks before")}));
  for (bool by_text : {false, true}) {
    SCOPED_TRACE(by_text ? "DupCheckerKey=msgid" : "without the setting");
    ClearOutput();
    std::remove(Sub("dupes.dat").c_str());
    Config(std::string(by_text ? "DupCheckerKey=MsgId\n" : "") +
           "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=4096");
    const RunResult r = Run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, OkRun(5, 2));
    EXPECT_EQ(
        Placement(ReadRecords(Sub("out"))),
        (std::vector<std::string>{"TEST.ECHO|first", "TEST.ECHO|no id", "TEST.ECHO|no id again"}));
  }
}

// A ring written under the text key catches repeats in a later run; moved repeats get new
// serials as MsgIds and keys, so that their old texts do not find them again.
TEST_F(CornersTest, TextKeysLastAcrossRuns) {
  const std::string a = "2:4500/1.0 effcd9c9", b = "<87a78uasfdasfdid@localdomain> effcd9c9";
  const std::string packet = MailPacket({M(a, "first"), M(b, "second")});
  const std::string config =
      "DupCheckerKey=msgid\nDupCheckerFileName=dupes.dat\nDupCheckerFileSize=4096\n";
  Config(config);
  WriteFile(Sub("in/p.pkt"), packet);
  ASSERT_EQ(Run().exit_code, 0);
  EXPECT_EQ(ReadFile(Sub("dupes.dat")), Keys({0x02146657, 0xFF9DCDD6}));

  ClearOutput();
  Config(config + "DupCheckerAction=move");
  const RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, OkRun(2, 2));
  const std::vector<Record> mail = ReadRecords(Sub("out"));
  ASSERT_EQ(mail.size(), 2u);
  const std::vector<uint32_t> keys = KeysOf(ReadFile(Sub("dupes.dat")));
  ASSERT_EQ(keys.size(), 4u);
  for (const Record& m : mail) {
    EXPECT_EQ(m.area, "_Duplicates_");
    EXPECT_NE(m.msgid, 0xeffcd9c9u);
    EXPECT_TRUE(m.msgid == keys[2] || m.msgid == keys[3]) << m.msgid;
  }
  EXPECT_EQ(std::vector<uint32_t>(keys.begin(), keys.begin() + 2),
            (std::vector<uint32_t>{0x02146657, 0xFF9DCDD6}));

  // Back to the serial: the ring's text keys mean nothing to it, so the pair is new once more.
  ClearOutput();
  Config("DupCheckerFileName=dupes.dat\nDupCheckerFileSize=4096\n");
  const RunResult serial = Run();
  EXPECT_EQ(serial.out, OkRun(2, 1));
}

// The subjects of the *.msg files (FTS-0001 stored messages: the subject at offset 72) of `dir`.
std::vector<std::string> MsgSubjects(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : ListDir(dir)) {
    const std::string bytes = ReadFile(dir + "/" + name);
    if (bytes.size() < 144) continue;
    const std::string field = bytes.substr(72, 72);
    out.push_back(field.substr(0, field.find('\0')));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// crashmail, an independent tosser that compares whole MSGIDs, takes the padded packet as
// lenient_packet_end=1 does, keeps both messages of the gateway's pair and catches the repeat,
// as DupCheckerKey=msgid does.
TEST_F(CornersTest, AgreesWithCrashmail) {
#ifdef _WIN32
  GTEST_SKIP() << "crashmail is a Linux program";
#endif
  const std::string crashmail = FindOnPath("crashmail");
  VANDREL_NEED_PEER(!crashmail.empty(), "crashmail is not installed (Debian package crashmail)");
  const std::string a = "2:4500/1.0 effcd9c9", b = "<87a78uasfdasfdid@localdomain> effcd9c9";
  const std::string packet =
      MailPacket({M(a, "first"), M(b, "second"), M(a, "again")}) + std::string(18, '\0');

  const std::string cm = Sub("cm");
  for (const char* sub : {"", "/in", "/out", "/tmp", "/msg"}) MakeDir(cm + sub);
  WriteFile(cm + "/crashmail.prefs",
            "SYSOP \"Test\"\nLOGFILE \"" + cm + "/log\"\nDUPEFILE \"" + cm +
                "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 2\nINBOUND \"" + cm +
                "/in\"\nOUTBOUND \"" + cm + "/out\"\nTEMPDIR \"" + cm + "/tmp\"\nCREATEPKTDIR \"" +
                cm + "/tmp\"\nPACKETDIR \"" + cm +
                "/out\"\nAKA 2:5020/2\nNODE 2:5020/1 \"\" \"\"\n" + "AREA \"BAD\" 2:5020/2 MSG \"" +
                cm + "/msg/BAD\"\nAREA \"TEST.ECHO\" 2:5020/2 MSG \"" + cm +
                "/msg/TEST.ECHO\"\nEXPORT 2:5020/1\n");
  WriteFile(cm + "/in/00000001.pkt", packet);
  const RunResult peer = RunProgram({crashmail, "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm);
  EXPECT_EQ(MsgSubjects(cm + "/msg/TEST.ECHO"), (std::vector<std::string>{"first", "second"}))
      << peer.out;
  EXPECT_EQ(MsgSubjects(cm + "/msg/BAD"), std::vector<std::string>{"again"}) << peer.out;

  WriteFile(Sub("in/p.pkt"), packet);
  Config(
      "lenient_packet_end=1\nDupCheckerKey=msgid\nDupCheckerFileName=dupes.dat\n"
      "DupCheckerFileSize=4096");
  const RunResult r = Run();
  EXPECT_EQ(r.out, OkRun(3, 1));
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))),
            (std::vector<std::string>{"TEST.ECHO|first", "TEST.ECHO|second"}));
}

}  // namespace
}  // namespace vandrel::testing
