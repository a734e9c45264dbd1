// The reader of one FidoNet type 2 packet file: its header and all its packed messages.
#ifndef VANDREL_FIDOPKT_PACKET_H_
#define VANDREL_FIDOPKT_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fidopkt/packet_message.h"
#include "platform/platform.h"
#include "util/stream.h"

namespace vandrel {

// The 58-byte packet header, in the fields of type 2 (little-endian words). The reader keeps it
// as read and checks nothing in it, so every variant of this size (type 2, 2+, 2.2) is accepted:
// the variants' extra fields stay in `fill`, and decoding then encoding gives back every byte.
struct PacketHeader {
  static constexpr size_t kSize = 58;

  static constexpr size_t kOrigNodeOffset = 0;
  static constexpr size_t kDestNodeOffset = 2;
  static constexpr size_t kYearOffset = 4;
  static constexpr size_t kMonthOffset = 6;  // 0-based
  static constexpr size_t kDayOffset = 8;
  static constexpr size_t kHourOffset = 10;
  static constexpr size_t kMinuteOffset = 12;
  static constexpr size_t kSecondOffset = 14;
  static constexpr size_t kBaudOffset = 16;
  static constexpr size_t kPacketTypeOffset = 18;
  static constexpr size_t kOrigNetOffset = 20;
  static constexpr size_t kDestNetOffset = 22;
  static constexpr size_t kProductCodeOffset = 24;  // one byte
  static constexpr size_t kSerialOffset = 25;       // one byte
  static constexpr size_t kPasswordOffset = 26;
  static constexpr size_t kPasswordSize = 8;
  static constexpr size_t kOrigZoneOffset = 34;
  static constexpr size_t kDestZoneOffset = 36;
  static constexpr size_t kFillOffset = 38;
  static constexpr size_t kFillSize = 20;
  static constexpr uint16_t kPacketType = 2;

  uint16_t orig_node = 0, dest_node = 0;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint16_t baud = 0, packet_type = kPacketType;
  uint16_t orig_net = 0, dest_net = 0;
  uint8_t product_code = 0, serial = 0;
  std::array<uint8_t, kPasswordSize> password = {};  // NUL-padded
  uint16_t orig_zone = 0, dest_zone = 0;
  std::array<uint8_t, kFillSize> fill = {};

  // REQUIRES: `in` points at kSize readable bytes.
  static PacketHeader DecodeFrom(const void* in);
  // REQUIRES: `out` points at kSize writable bytes.
  void EncodeTo(void* out) const;
};
static_assert(PacketHeader::kFillOffset + PacketHeader::kFillSize == PacketHeader::kSize);

// The packet ends with this many zero bytes after the last message.
constexpr size_t kPacketTerminatorSize = 2;

class Packet {
 public:
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  virtual ~Packet() = default;

  // As read; a default header when the data is too short to hold one (such a packet fails to
  // load).
  PacketHeader header;
  // In file order.
  std::vector<std::unique_ptr<PacketMessage>> messages;

  // Reads a packet from the stream's current position to its end and appends its messages to
  // `messages`. Raises StreamError "Invalid stream format." for a malformed packet; messages read
  // before the fault stay in `messages`.
  virtual void LoadFromStream(Stream& stream);
  // Opens the file for reading (others may read, not write), reads it whole with one read and
  // parses it from memory. FileError when it cannot be opened; StreamError as above.
  virtual void LoadFromFile(Platform& platform, const std::string& file_name);

  // Parses a whole packet held in memory, as LoadFromStream does.
  void LoadFromBuffer(std::string_view data);
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_PACKET_H_
