// The bounds of a bundle as a whole.
#include "bundle/bundle_limits.h"

#include "fidopkt/packet.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Two stateless checks made before a bundle's content is written: one throws when the members'
// total or the free space rules it out, the other returns its reason as text, empty for a good
// start.
static_assert(kMinPacketSize == PacketHeader::kSize + kPacketTerminatorSize);

// Rounds to one decimal from 1 MiB up, so 64 MiB + 1000 bytes reads "64.0 MiB".
std::string Size(uint64_t bytes) {
  if (bytes < (1 << 20)) return StrPrintf("%llu bytes", static_cast<unsigned long long>(bytes));
  return StrPrintf("%.1f MiB", static_cast<double>(bytes) / (1 << 20));
}

}  // namespace

void CheckBundleRoom(Platform& platform, const std::string& inbound_dir, uint64_t total) {
  if (total > kMaxBundleTotalSize)
    throw Error("its members take " + Size(total) + " unpacked, more than the " +
                Size(kMaxBundleTotalSize) + " a bundle may take");
  const uint64_t available = platform.FreeSpace(inbound_dir);
  // The reserve is compared first because the unsigned subtraction would otherwise wrap and admit
  // nearly any total.
  if (available < kInboundSpaceReserve || total > available - kInboundSpaceReserve)
    throw Error("its members take " + Size(total) + " unpacked, and the inbound's file system " +
                "has " + Size(available) + " free, of which " + Size(kInboundSpaceReserve) +
                " are kept for the toss");
}

std::string PacketStartFault(std::string_view head) {
  if (head.size() < kMinPacketSize)
    return StrPrintf("%zu bytes, fewer than a packet's %zu", head.size(), kMinPacketSize);
  // Unsigned bytes keep values from 0x80 up from sign-extending; low byte first, 2 and 1 give 2 |
  // 256 = 258.
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const unsigned version =
      b[PacketHeader::kPacketTypeOffset] | (b[PacketHeader::kPacketTypeOffset + 1] << 8);
  if (version != PacketHeader::kPacketType)
    return StrPrintf("packet version %u, not %u", version, unsigned{PacketHeader::kPacketType});
  return "";
}

}  // namespace vandrel
