// What a bundle may ask of the inbound, whoever unpacks it: the ZIP reader of our own and the
// external unpackers keep the same bounds, checked before anything of the bundle is written.
#ifndef VANDREL_BUNDLE_BUNDLE_LIMITS_H_
#define VANDREL_BUNDLE_BUNDLE_LIMITS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vandrel {

// The largest member a bundle may hold, unpacked: a larger one makes the bundle bad.
constexpr uint32_t kMaxBundleMemberSize = 64 << 20;
// The most a bundle's members may take together, unpacked. Mailers close a bundle at a few MiB
// of packed mail; four members of the largest size is far beyond that, and small enough that a
// bundle of deflated zeros (about 1 KiB per MiB) cannot fill a disk of today.
constexpr uint64_t kMaxBundleTotalSize = uint64_t{256} << 20;
// Room the inbound's file system keeps after a bundle is unpacked: the toss that follows still
// writes its databases, its journal and the log, which often share that file system.
constexpr uint64_t kInboundSpaceReserve = uint64_t{64} << 20;
// The fewest bytes a packet has: its header and the terminating zero word.
constexpr size_t kMinPacketSize = 60;

// Raises Error, saying why in English, when members that take `total` bytes unpacked may not be
// unpacked into `inbound_dir` now: more than kMaxBundleTotalSize, or more than the free space of
// its file system less kInboundSpaceReserve. Raises FileError when the free space cannot be told.
void CheckBundleRoom(Platform& platform, const std::string& inbound_dir, uint64_t total);

// "" when `head` (a member's first kMinPacketSize bytes, or all of it when it is shorter) begins
// as a packet does: at least kMinPacketSize bytes, and packet version 2 in the little-endian word
// at offset 18. Else why not, in English, to follow "is not a packet: ".
std::string PacketStartFault(std::string_view head);

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_BUNDLE_LIMITS_H_
