// The bounds of a bundle as a whole: its members' total, the room on the inbound's file system,
// and the first bytes a packet has.
#include "bundle/bundle_limits.h"

#include <gtest/gtest.h>

#include "platform/mem_platform.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

TEST(BundleLimitsTest, TheTotalAndTheFreeSpaceLessTheReserveBoundABundle) {
  MemPlatform mem;
  mem.MakeDir("/in");
  mem.SetFreeSpace(kInboundSpaceReserve + 1000);
  EXPECT_NO_THROW(CheckBundleRoom(mem, "/in/", 0));
  EXPECT_NO_THROW(CheckBundleRoom(mem, "/in/", 1000));
  ExpectThrowMsg<Error>([&] { CheckBundleRoom(mem, "/in/", 1001); },
                        "its members take 1001 bytes unpacked, and the inbound's file system has "
                        "64.0 MiB free, of which 64.0 MiB are kept for the toss");
  mem.SetFreeSpace(kInboundSpaceReserve - 1);  // less than the reserve: not even an empty bundle
  EXPECT_THROW(CheckBundleRoom(mem, "/in/", 0), Error);

  mem.SetFreeSpace(uint64_t{1} << 40);
  EXPECT_NO_THROW(CheckBundleRoom(mem, "/in/", kMaxBundleTotalSize));
  // The bundle of deflated zeros that once filled an inbound: 40 members of the largest size.
  static_assert(40 * uint64_t{kMaxBundleMemberSize} > kMaxBundleTotalSize);
  ExpectThrowMsg<Error>(
      [&] { CheckBundleRoom(mem, "/in/", 40 * uint64_t{kMaxBundleMemberSize}); },
      "its members take 2560.0 MiB unpacked, more than the 256.0 MiB a bundle may take");
  ExpectThrowMsg<FileError>([&] { CheckBundleRoom(mem, "/missing/", 1); },
                            "Cannot examine free space \"/missing/\". No such file or directory");
}

TEST(BundleLimitsTest, APacketStartsWithItsHeaderOfVersionTwo) {
  std::string header(kMinPacketSize, '\0');
  header[18] = 2;
  EXPECT_EQ(PacketStartFault(header), "");
  EXPECT_EQ(PacketStartFault(header + "more"), "");
  EXPECT_EQ(PacketStartFault(header.substr(0, 59)), "59 bytes, fewer than a packet's 60");
  EXPECT_EQ(PacketStartFault(""), "0 bytes, fewer than a packet's 60");
  struct Case {
    char low, high;
    const char* fault;
  };
  for (const Case& c :
       {Case{1, 0, "packet version 1, not 2"}, Case{2, 1, "packet version 258, not 2"},
        Case{0, 2, "packet version 512, not 2"}}) {
    header[18] = c.low;
    header[19] = c.high;
    EXPECT_EQ(PacketStartFault(header), c.fault);
  }
}

}  // namespace
}  // namespace vandrel
