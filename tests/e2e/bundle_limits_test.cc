// Bundles that ask more of the inbound than a bundle may, run by the real binary with
// unpack_bundles=1: refused whole before anything of them is written, left as they came, with a
// cause whose names show their control bytes escaped; a name too long for its packets' names
// unpacks under a shorter one; and (in process) a disk without room refuses a bundle until it
// has room.
#include "bundle/bundle_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "palmdb/message_store.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/testing/zip_test_util.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

using namespace std::string_literals;

// A packet of one message whose subject is `tag`.
std::string TaggedPacket(const std::string& tag) {
  Mail m;
  // The id follows from the tag's length alone, so "good one" and "good two" both get 0x2008; the
  // tests tell messages apart by subject.
  m.msgid = 0x2000 + static_cast<uint32_t>(tag.size());
  m.subject = tag;
  return MailPacket({m});
}

// With delete_pkt_after_toss=1 a tossed packet leaves the inbound, so the tests can compare what
// remains in "in" with exactly the bundles that were refused.
class BundleLimitsTest : public E2ETest {
 protected:
  void SetUp() override {
    WriteConfig(
        "log_file_name=run.log\nunpack_bundles=1\n"
        "delete_pkt_after_toss=1\n");
  }

  // Sorted, so the order of tossing does not matter, and with duplicates kept, so a message tossed
  // twice would show.
  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const Record& r : ReadRecords(Sub("out"))) out.push_back(r.subject);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BundleLimitsTest, BundlesBeyondTheirBoundsStayWholeAndTellWhyWithTheirNamesEscaped) {
  // 40 members of 64 MiB of zeros: 2.5 GiB unpacked, 2.6 MB in the inbound.
  const PackedContent zeros = DeflatedPacketOfZeros(kMaxBundleMemberSize);
  // All forty entries point at the one `zeros`, which therefore has to outlive the BuildZip call
  // below.
  std::vector<ZipEntry> forty;
  for (int i = 1; i <= 40; ++i)
    forty.push_back({StrPrintf("%04d.pkt", i), "", kZipMethodDeflated, &zeros});
  std::string version3 = TaggedPacket("v3");
  // Byte 18 is the low byte of the packet version; the rest of the packet stays as it was, so the
  // version alone gets it refused.
  version3[18] = 3;
  // The map sorts by name, digits before "bad", which is also the order of the output and of the
  // listing expected below. Bundles 3 and 4 begin with a good packet, to show that it is not kept
  // when a later member is refused. The s suffix keeps the NUL inside the name; without it the
  // string would end after "x".
  const std::map<std::string, std::string> bad = {
      {"00000001.SU0", BuildZip(forty).bytes},
      {"00000002.MO0", BuildZip({{"readme.pkt",
                                  "Not a packet, but a text of a packet's size: "
                                  "sixty bytes and more."}})
                           .bytes},
      {"00000003.TU0",
       BuildZip({{"1.pkt", TaggedPacket("lost with its bundle")}, {"2.pkt", version3}}).bytes},
      {"00000004.WE0",
       BuildZip({{"1.pkt", TaggedPacket("kept")}, {"x\0y\x1b[2J\r\n.pkt"s, TaggedPacket("nul")}})
           .bytes},
      {"00000005.TH0", BuildZip({{"a\tb\x7f.pkt", "\x01"s + std::string(59, 'z')}}).bytes},
      {"bad\x1b[31m\n.FR0", "Not an archive."},
  };
  for (const auto& [name, bytes] : bad) WriteFile(Sub("in/" + name), bytes);
  // The archive itself is under 3 MiB, so its size on disk cannot be what gets it refused.
  ASSERT_LT(ReadFile(Sub("in/00000001.SU0")).size(), 3u << 20);
  // A good bundle that comes after five bad ones and before the sixth shows that a refusal does
  // not end the run.
  WriteFile(
      Sub("in/00000006.SA0"),
      BuildZip({{"1.pkt", TaggedPacket("good one")}, {"2.pkt", TaggedPacket("good two")}}).bytes);

  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Standard output carries the last name with its raw control bytes; the escaped form is expected
  // on standard error only.
  EXPECT_EQ(r.out.substr(0, r.out.find("Tossing")),
            "\nUnpacking bundle: 00000001.SU0 - Error.\n"
            "Unpacking bundle: 00000002.MO0 - Error.\n"
            "Unpacking bundle: 00000003.TU0 - Error.\n"
            "Unpacking bundle: 00000004.WE0 - Error.\n"
            "Unpacking bundle: 00000005.TH0 - Error.\n"
            "Unpacking bundle: 00000006.SA0 - Ok. (2 packet(s))\n"
            "Unpacking bundle: bad\x1b[31m\n.FR0 - Error.\n");
  // The total is 40 * 64 MiB = 2560 MiB. The version is read from bytes 18 and 19, low byte first:
  // the readme has "a " there, 0x2061 = 8289, and the run of z gives 0x7A7A = 31354.
  EXPECT_EQ(r.err,
            "vandrel: in/00000001.SU0: its members take 2560.0 MiB unpacked, more than the "
            "256.0 MiB a bundle may take\n"
            "vandrel: in/00000002.MO0: member \"readme.pkt\" is not a packet: packet version "
            "8289, not 2\n"
            "vandrel: in/00000003.TU0: member \"2.pkt\" is not a packet: packet version 3, not 2\n"
            "vandrel: in/00000004.WE0: member \"x\\x00y\\x1b[2J\\x0d\\x0a.pkt\" is not a packet\n"
            "vandrel: in/00000005.TH0: member \"a\\x09b\\x7f.pkt\" is not a packet: packet "
            "version 31354, not 2\n"
            "vandrel: in/bad\\x1b[31m\\x0a.FR0: not taken: its name holds a control byte, "
            "'\\' or ':', which no journal of this program takes\n");
  // Nothing of the refused bundles reached the inbound or the output; they stay as they came.
  for (const auto& [name, bytes] : bad) EXPECT_EQ(ReadFile(Sub("in/" + name)), bytes) << name;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : bad) names.push_back(name);
  // An exact listing, so a packet unpacked from a refused bundle or a leftover work file would
  // fail it too.
  EXPECT_EQ(Files("in"), names);
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"good one", "good two"}));

  // The next run refuses them again, and changes nothing.
  RunResult again = Run();
  EXPECT_EQ(again.err, r.err);
  for (const auto& [name, bytes] : bad) EXPECT_EQ(ReadFile(Sub("in/" + name)), bytes) << name;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"good one", "good two"}));
}

TEST_F(BundleLimitsTest, ABundleWhosePacketNamesWouldBeTooLongUnpacksUnderAShorterName) {
  // The bundle's own 251 bytes fit the usual limit of 255 for a file name, but with the nine bytes
  // of ".0001.pkt" added they would make 260.
  const std::string bundle = std::string(247, 'b') + ".SU0";
  ASSERT_EQ(bundle.size(), 251u);
  // Eleven of the b's go and the extension stays: 236 + 4 = 240 bytes, or 249 with ".0001.pkt".
  const std::string cut = std::string(236, 'b') + ".SU0";
  WriteFile(
      Sub("in/" + bundle),
      BuildZip({{"1.pkt", TaggedPacket("long one")}, {"2.pkt", TaggedPacket("long two")}}).bytes);
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The unpacking line still names the bundle as it arrived; the shorter name shows only in its
  // packets.
  EXPECT_NE(r.out.find("\nUnpacking bundle: " + bundle +
                       " - Ok. (2 packet(s))\n"
                       "Tossing packet: " +
                       cut +
                       ".0001.pkt - Read & deleted. (   1 message(s) is read)\n"
                       "Tossing packet: " +
                       cut + ".0002.pkt - Read & deleted. (   1 message(s) is read)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"long one", "long two"}));
  EXPECT_TRUE(Files("in").empty());
}

// --- In process: an inbound on a small disk. ---

TEST(BundleSmallDiskTest, ABundleWithoutRoomOnTheDiskWaitsForRoom) {
  MemPlatform fs;
  fs.MakeDir("/out");
  fs.WriteFile("/prog/toss_cfg.ini",
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\nunpack_bundles=1\n"
               "delete_pkt_after_toss=1\n");
  const std::string one = TaggedPacket("one"), two = TaggedPacket("two");
  const std::string bundle = BuildZip({{"1.pkt", one}, {"2.pkt", two}}).bytes;
  fs.WriteFile("/in/a.su0", bundle);
  fs.WriteFile("/in/b.pkt", TaggedPacket("bare"));
  // Room for one of its packets beyond the reserve, not for both.
  fs.SetFreeSpace(kInboundSpaceReserve + one.size() + 1);
  StringConsole console;
  // A bundle that has to wait is no failure of the run: the exit code is 0 and the bare packet is
  // tossed.
  EXPECT_EQ(RunVandrel(fs, "/prog/toss_cfg.ini", console), 0);
  EXPECT_NE(console.text().find("\nUnpacking bundle: a.su0 - Error.\n"
                                "Tossing packet: b.pkt - Read & deleted."),
            std::string::npos)
      << console.text();
  // Both figures read 64.0 MiB because the space beyond the reserve, one packet and a byte, is
  // lost in the rounding.
  EXPECT_EQ(console.errors(),
            StrPrintf("vandrel: /in/a.su0: its members take %zu bytes unpacked, and the inbound's "
                      "file system has 64.0 MiB free, of which 64.0 MiB are kept for the toss\n",
                      one.size() + two.size()));
  // One packet would have fitted, yet none was left behind: the room is judged for the bundle as a
  // whole.
  EXPECT_EQ(fs.List("/in"), std::vector<std::string>{"a.su0"});
  EXPECT_EQ(fs.ReadFile("/in/a.su0"), bundle);

  // Exactly the reserve plus both packets, with no byte to spare, so this also pins down that an
  // exact fit is enough.
  fs.SetFreeSpace(kInboundSpaceReserve + one.size() + two.size());
  // A fresh console, so that the empty error text below speaks of the second run alone.
  StringConsole later;
  EXPECT_EQ(RunVandrel(fs, "/prog/toss_cfg.ini", later), 0);
  EXPECT_EQ(later.errors(), "");
  EXPECT_NE(later.text().find("\nUnpacking bundle: a.su0 - Ok. (2 packet(s))\n"), std::string::npos)
      << later.text();
  EXPECT_TRUE(fs.List("/in").empty());
}

}  // namespace
}  // namespace vandrel::testing
