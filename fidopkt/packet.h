// The reader of one FidoNet type 2 packet file: its header and all its packed messages.
#ifndef VANDREL_FIDOPKT_PACKET_H_
#define VANDREL_FIDOPKT_PACKET_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "fidopkt/packet_message_list.h"
#include "platform/platform.h"
#include "util/stream.h"

namespace vandrel {

// The 58-byte packet header. It is kept as read and never interpreted, so every header variant
// of this size (type 2, 2+, 2.2) is accepted.
struct PacketHeader {
  static constexpr size_t kSize = 58;
  // The originating zone: where type 2 has it, and where type 2+ has it again (for netmail's
  // origin address only).
  static constexpr size_t kOrigZoneOffset = 34;
  static constexpr size_t kOrigZone2PlusOffset = 46;
};

// The packet ends with this many zero bytes after the last message.
constexpr size_t kPacketTerminatorSize = 2;

class Packet {
 public:
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  virtual ~Packet() = default;

  std::string header;               // the header bytes as read (58 unless the packet is short)
  PacketMessageList messages;       // in file order
  MessageReadOptions read_options;  // how the loads below read the messages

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
