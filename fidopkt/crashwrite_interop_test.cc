// Packets written by crashwrite (CrashMail, an independent FidoNet tosser) load into messages
// that carry exactly what crashwrite was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fidopkt/fido_date.h"
#include "fidopkt/packet.h"
#include "platform/whole_file.h"
#include "tests/testing/peers.h"
#include "tests/testing/test_util.h"

namespace vandrel {
namespace {

using Strings = std::vector<std::string>;

// One crashwrite run and the message its packet must load into. Arguments and text go in as code
// page 866, while the expected strings are what the loader gives after conversion.
struct CrashwriteCase {
  const char* name;
  Strings args;      // after DIR
  std::string text;  // the TEXT file, lines ended by LF
  // Expected, in code page 1251.
  std::string from, to, subject, area, origin_addr;
  uint16_t orig_net, orig_node, dest_net, dest_node;
  // Only the presence of an id is compared, as msg_id != 0, not its value.
  bool has_msgid;
  Strings body;  // the first lines of Lines
};

TEST(CrashwriteInteropTest, PacketsLoadWithTheGivenFields) {
#ifdef _WIN32
  GTEST_SKIP() << "crashwrite is a Linux program";
#endif
  const std::string crashwrite = testing::FindOnPath("crashwrite");
  VANDREL_NEED_PEER(!crashwrite.empty(), "crashwrite is not installed (Debian package crashmail)");

  // Sender 2:5020/52.3 gives net 5020 and node 52, and its point 3 shows up only in origin_addr.
  // The area given as ru.os2 is expected in upper case. In the second case byte 88 of code page
  // 866 must come back as C8 in 1251. The netmail case passes no AREA, so area and origin_addr are
  // expected empty.
  const CrashwriteCase cases[] = {
      {"echomail",
       {"FROMNAME", "Ivan Petrov", "FROMADDR", "2:5020/52.3", "TONAME", "All", "TOADDR", "2:5020/1",
        "SUBJECT", "Warp 4 and modems", "AREA", "ru.os2", "ORIGIN", "OS/2 forever"},
       "Hello All!\n\nDoes anyone run a modem?\n",
       "Ivan Petrov",
       "All",
       "Warp 4 and modems",
       "RU.OS2",
       "2:5020/52.3",
       5020,
       52,
       5020,
       1,
       true,
       {"Hello All!", "", "Does anyone run a modem?"}},
      {"echomail in code page 866, without MSGID",
       {"FROMNAME", "\x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2", "FROMADDR", "2:5030/7.1", "TONAME",
        "\x82\xE1\xA5\xAC", "TOADDR", "2:5030/1", "SUBJECT", "\x8F\xE0\xA8\xA2\xA5\xE2", "AREA",
        "SU.GENERAL", "ORIGIN", "\x91\xE2\xA0\xAD\xE6\xA8\xEF", "NOMSGID"},
       "\x8F\xE0\xA8\xA2\xA5\xE2, \xA2\xE1\xA5!\n",
       "\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2",
       "\xC2\xF1\xE5\xEC",
       "\xCF\xF0\xE8\xE2\xE5\xF2",
       "SU.GENERAL",
       "2:5030/7.1",
       5030,
       7,
       5030,
       1,
       false,
       {"\xCF\xF0\xE8\xE2\xE5\xF2, \xE2\xF1\xE5!"}},
      {"netmail",
       {"FROMNAME", "Sysop", "FROMADDR", "2:5020/52", "TONAME", "Sergey Ivanov", "TOADDR",
        "2:5030/1", "SUBJECT", "Nodelist"},
       "Segment changed.\n",
       "Sysop",
       "Sergey Ivanov",
       "Nodelist",
       "",
       "",
       5020,
       52,
       5030,
       1,
       true,
       {"Segment changed."}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the single packet required below can only come from this
    // run.
    testing::TempDir dir;
    testing::WriteFile(dir.Sub("text.txt"), c.text);
    Strings argv = {crashwrite, "DIR", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"TEXT", dir.Sub("text.txt")});
    const testing::RunResult run = testing::RunProgram(argv, dir.path());
    // A failed ASSERT returns from the whole test, so the cases after this one do not run.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    Strings packets;
    // The directory also holds text.txt, which the suffix check passes over. The size test comes
    // first because size() - 4 would wrap for shorter names and make substr throw.
    for (const auto& name : testing::ListDir(dir.path()))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".pkt") packets.push_back(name);
    ASSERT_EQ(packets.size(), 1u);
    Packet packet;
    packet.LoadFromBuffer(ReadWholeFile(HostPlatform(), dir.Sub(packets[0])));
    ASSERT_EQ(packet.messages.size(), 1u);
    const PacketMessage& m = *packet.messages[0];

    EXPECT_EQ(m.from_name, c.from);
    EXPECT_EQ(m.to_name, c.to);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.area, c.area);
    EXPECT_EQ(m.origin_addr, c.origin_addr);
    EXPECT_EQ(m.orig_net, c.orig_net);
    EXPECT_EQ(m.orig_node, c.orig_node);
    EXPECT_EQ(m.dest_net, c.dest_net);
    EXPECT_EQ(m.dest_node, c.dest_node);
    EXPECT_EQ(m.msg_id != 0, c.has_msgid);

    // Keeps the iterator range below inside m.lines. Lines after the body, such as the origin
    // line, are not compared.
    ASSERT_GE(m.lines.size(), c.body.size());
    EXPECT_EQ(Strings(m.lines.begin(), m.lines.begin() + static_cast<long>(c.body.size())), c.body);
    if (!c.area.empty()) {
      ASSERT_FALSE(m.lines.empty());
      // The prefix is 11 characters long, and in an echomail message it must begin the very last
      // line.
      EXPECT_EQ(m.lines.back().substr(0, 11), " * Origin: ");
    }

    // crashwrite prints the date it wrote as " Date: 23 Dec 26  11:45:13".
    const size_t at = run.out.find("Date: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // Skips the 6 characters of "Date: " and takes the 19 of a date such as "23 Dec 26  11:45:13".
    const std::string date = run.out.substr(at + 6, 19);
    // ParseFidoDate returns 0 for a date it cannot read, so without this check two failed parses
    // would compare equal below.
    EXPECT_NE(m.date_time, 0.0) << date;
    EXPECT_DOUBLE_EQ(m.date_time, ParseFidoDate(date)) << date;
  }
}

}  // namespace
}  // namespace vandrel
