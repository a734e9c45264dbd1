// The reader of one FidoNet type 2 packet file: its header and all its packed messages.
#ifndef VANDREL_FIDOPKT_ORV_FIDO_PACKET_H_
#define VANDREL_FIDOPKT_ORV_FIDO_PACKET_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "fidopkt/fido_pkt_message_list.h"
#include "platform/platform.h"
#include "platform/stream.h"

namespace vandrel {

// The 58-byte packet header. It is kept as read and never interpreted, so every header variant
// of this size (type 2, 2+, 2.2) is accepted.
struct TPacketHeaderLayout {
  static constexpr size_t kSize = 58;
};

// The packet ends with this many zero bytes after the last message.
constexpr size_t kPacketTerminatorSize = 2;

class TOrvFidoPacket {
 public:
  TOrvFidoPacket() = default;
  TOrvFidoPacket(const TOrvFidoPacket&) = delete;
  TOrvFidoPacket& operator=(const TOrvFidoPacket&) = delete;
  virtual ~TOrvFidoPacket() = default;

  std::string Header;            // the header bytes as read (58 unless the packet is short)
  TFidoPktMessageList Messages;  // in file order

  // Reads a packet from the stream's current position to its end and appends its messages to
  // Messages. Raises EStreamError "Invalid stream format." for a malformed packet; messages read
  // before the fault stay in Messages.
  virtual void LoadFromStream(Stream& stream);
  // Opens the file for reading (others may read, not write), reads it whole with one read and
  // parses it from memory. EFileError when it cannot be opened; EStreamError as above.
  virtual void LoadFromFile(Platform& platform, const std::string& file_name);

  // Parses a whole packet held in memory, as LoadFromStream does.
  void LoadFromBuffer(std::string_view data);
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_ORV_FIDO_PACKET_H_
