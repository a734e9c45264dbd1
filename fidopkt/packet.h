// The reader of one FidoNet type 2 packet file: its header and all its packed messages.
#ifndef VANDREL_FIDOPKT_PACKET_H_
#define VANDREL_FIDOPKT_PACKET_H_

#include <cstddef>
#include <memory>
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
};

// The packet ends with this many zero bytes after the last message.
constexpr size_t kPacketTerminatorSize = 2;

// The bytes of a packet file, read whole.
struct PacketBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

class Packet {
 public:
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  virtual ~Packet() = default;

  std::string header;          // the header bytes as read (58 unless the packet is short)
  PacketMessageList messages;  // in file order

  // Reads a packet from the stream's current position to its end and appends its messages to
  // `messages`. Raises StreamError "Invalid stream format." for a malformed packet; messages read
  // before the fault stay in `messages`.
  virtual void LoadFromStream(Stream& stream);
  // Opens the file for reading (others may read, not write), reads it whole with one read and
  // parses it from memory. FileError when it cannot be opened; StreamError as above.
  virtual void LoadFromFile(Platform& platform, const std::string& file_name);

  // Parses a whole packet held in memory, as LoadFromStream does.
  void LoadFromBuffer(std::string_view data);

  // The reads of LoadFromStream and LoadFromFile alone, with the same stream and host operations
  // in the same order, so that the parse (LoadFromBuffer) can run elsewhere. Bytes a short read
  // left out are missing. StreamError "the file is empty" when nothing is left to read;
  // FileError when the file cannot be opened.
  static PacketBytes ReadBytes(Stream& stream);
  static PacketBytes ReadFileBytes(Platform& platform, const std::string& file_name);
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_PACKET_H_
