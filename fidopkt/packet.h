// The reader of one FidoNet type 2 packet file: its header and all its packed messages.
#ifndef VANDREL_FIDOPKT_PACKET_H_
#define VANDREL_FIDOPKT_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Type 2+ has the originating zone again in the fill; used for netmail's origin address.
  static constexpr size_t kOrigZone2PlusOffset = 46;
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

// After the header, a message is read while at least this many bytes (a message head and one
// byte) are left and they do not begin with a zero word; fewer can only be the terminator.
constexpr size_t kMinMessageBytes = PackedMessageHeader::kSize + 1;

// Whether `data` has a zero word at `pos`: where a message would begin, the packet's terminator.
bool IsTerminatorAt(std::string_view data, size_t pos);
// Whether each byte is zero or 0x1A, the padding that transfers in whole blocks leave after a
// packet's end (MessageReadOptions::lenient_packet_end).
bool IsPadding(std::string_view bytes);

// Bytes after the packet's terminator that a PacketReader counted without keeping them.
struct PacketTail {
  uint64_t bytes = 0;
  bool padding = true;  // each of them is padding (IsPadding)
};

// The bytes of one piece of a packet file.
struct PacketBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// A piece of a packet file, cut by PacketReader at message boundaries: the first piece begins
// with the header, each holds whole messages but the last, which holds the packet's end (and any
// message the framing could not close). Parsing the pieces in turn gives the messages and the
// errors of parsing the whole packet.
struct PacketPiece {
  PacketBytes bytes;
  size_t offset = 0;         // of its first byte in the packet file
  size_t first_message = 1;  // the number, from 1, that the packet gives its first message
  bool last = false;         // the end of the packet is in it, and its framing is checked there
  uint16_t zone = 0;         // of the header's originating address (0: none); for netmail
  PacketTail after_end;      // last: what follows the bytes held when they end past a terminator
};

// The parse of a packet's bytes. The program reads a packet in pieces (PacketReader) and hands
// each message on as it is read (ReadPiece); the whole parse (LoadFromBuffer) keeps every message
// and is the reference that the pieces are held to, by the tests and the fuzz target.
class Packet {
 public:
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // As read; a default header when the data is too short to hold one (such a packet fails to
  // load).
  PacketHeader header;
  // In file order: LoadFromBuffer's.
  std::vector<std::unique_ptr<PacketMessage>> messages;
  MessageReadOptions read_options;  // how the parses below read the messages

  // Parses one piece; the first piece also sets `header`. Keeps no message: each is handed to
  // `take` as soon as it is read, in file order, and its object is reused for the next one.
  // Returns how many were read; `messages` is left as it was. Raises StreamError "Invalid stream
  // format." for a malformed packet, as LoadFromBuffer does for the whole of it, with the message
  // numbers and offsets of the whole packet; only the last piece checks the packet's end. A
  // message that fails is not handed on; errors `take` raises pass on. REQUIRES: the pieces of a
  // packet are parsed in file order, each piece as PacketReader cut it.
  size_t ReadPiece(const PacketPiece& piece, const std::function<void(const PacketMessage&)>& take);
  // Where a message handed on lies in the packet file: from its head to just past its text's NUL.
  struct MessagePlace {
    size_t offset = 0;
    size_t size = 0;
  };
  using PlacedTake = std::function<void(const PacketMessage&, MessagePlace)>;
  // ReadPiece, each message handed on with its place, so that its bytes can be read again.
  size_t ReadPiecePlaced(const PacketPiece& piece, const PlacedTake& take);

  // Parses a whole packet held in memory and appends its messages to `messages`. Raises
  // StreamError "Invalid stream format." for a malformed packet; the messages read before the
  // fault, and the one that failed, stay in `messages`.
  void LoadFromBuffer(std::string_view data);

 private:
  // The messages of `data` from `pos` on, where data[0] lies at `offset` of the packet and the
  // first message has the number `first_number`; `last`: the packet ends with `data`. Into
  // `messages`, or to `take` when it is given. Returns how many were read.
  // `after_end`: bytes of the packet after `data`, past its terminator.
  size_t LoadMessages(std::string_view data, size_t pos, size_t offset, size_t first_number,
                      bool last, uint16_t zone, const PacketTail& after_end,
                      const PlacedTake* take = nullptr);
  // Sets `header` from a piece at the start of the packet; returns where its messages begin.
  size_t TakeHeader(std::string_view data);
};

// Reads a packet from a stream in pieces of about `piece_size` bytes, cut after the last message
// whose frame closes inside them (a message longer than a piece makes its piece as long as it
// needs), so that the pieces can be parsed apart and a large packet never sits in memory whole.
// It reads the file's bytes in order to its end, and nothing after a message of a bad type (the
// packet fails there whatever follows). What follows a terminator is read to the end
// but only counted (PacketPiece::after_end), so that padding of any length costs no memory. The
// stream and reads are its own; how much it reads next depends only on the bytes and sizes so
// far.
class PacketReader {
 public:
  static constexpr size_t kDefaultPieceSize = size_t{4} << 20;

  // Reads from the stream's current position to the size it tells. StreamError "the file is
  // empty" when nothing is left to read; FileError when the stream cannot tell its size.
  // REQUIRES: piece_size > 0.
  explicit PacketReader(std::unique_ptr<Stream> stream, size_t piece_size = kDefaultPieceSize);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // Opens the file for reading (others may read, not write) and reads it as above. FileError
  // when it cannot be opened.
  static std::unique_ptr<PacketReader> OpenFile(Platform& platform, const std::string& file_name,
                                                size_t piece_size = kDefaultPieceSize);

  // The last piece has been read.
  bool done() const { return done_; }
  // What the next piece holds at least, unless the file ends first: the bytes carried over and
  // those a read of a piece adds. Known before reading it, for planning how far to read ahead.
  size_t NextPieceBytes() const;
  // Reads on to the next piece. A read that moves nothing ends the packet there, as a short file
  // would. REQUIRES: !done().
  PacketPiece NextPiece();
  // Hands over the stream, for reading the packet's messages again later; the reader reads no
  // more.
  std::unique_ptr<Stream> TakeStream() {
    done_ = true;
    return std::move(stream_);
  }

 private:
  // Reads until `buffer` holds `want` bytes or the file ends.
  void Fill(PacketBytes& buffer, size_t& capacity, size_t want);
  // Where the stream may be read from several threads: Fill's read, in parts side by side, as far
  // as the parts come whole. REQUIRES: the buffer has room for `want` bytes.
  void ReadInParts(PacketBytes& buffer, size_t want);
  // Reads the rest of the file in pieces, counting it into *tail.
  void CountRest(PacketTail* tail);
  // Keeps the bytes of `buffer` from `pos` on as the start of the next piece, and ends it there.
  void CarryFrom(PacketBytes& buffer, size_t pos);

  std::unique_ptr<Stream> stream_;
  size_t piece_size_;
  uint64_t unread_ = 0;  // bytes of the file not read yet
  bool at_end_ = false;  // nothing more comes from the stream
  bool done_ = false;
  PacketBytes carry_;  // read, not yet in a piece: from the first message not yet cut off
  size_t carry_capacity_ = 0;
  size_t offset_ = 0;  // of carry_'s first byte in the packet file
  size_t next_message_ = 1;
  uint16_t zone_ = 0;
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_PACKET_H_
