// One packed message of a FidoNet type 2 packet, parsed and converted to code page 1251.
#ifndef VANDREL_FIDOPKT_PACKET_MESSAGE_H_
#define VANDREL_FIDOPKT_PACKET_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/date_time.h"
#include "util/stream.h"

namespace vandrel {

class Charset;
struct Cp866BlockCounts;

// How messages are read beyond the packet format itself. The defaults read them as always: every
// string in code page 866, lines ended by CR alone, netmail in the area with the empty name.
struct MessageReadOptions {
  // Sender, addressee, subject and text are decoded from the character set that the text's
  // first CHRS control line names (without one, its CODEPAGE line), instead of from code page
  // 866; an unknown name leaves 866.
  bool decode_chrs = false;
  // In the text an LF right after a CR is dropped, and any other LF ends a line as a CR does.
  bool drop_linefeeds = false;
  // Bytes after the packet's terminator are ignored when each is zero or 0x1A (the padding of
  // transfers in whole blocks); any other byte there still fails the packet.
  bool lenient_packet_end = false;
  // The area of a message without an AREA line, as stored (upper case, at most kAreaLength
  // bytes); such a message without an Origin line gets its origin address from its INTL and
  // FMPT lines or its head. Empty: the area stays empty.
  std::string netmail_area;
};

// The fixed 14-byte head of a packed message (little-endian words).
struct PackedMessageHeader {
  static constexpr size_t kSize = 14;
  static constexpr size_t kTypeOffset = 0;
  static constexpr size_t kOrigNodeOffset = 2;
  static constexpr size_t kDestNodeOffset = 4;
  static constexpr size_t kOrigNetOffset = 6;
  static constexpr size_t kDestNetOffset = 8;
  static constexpr size_t kAttributeOffset = 10;
  static constexpr size_t kCostOffset = 12;
  static constexpr uint16_t kMessageType = 2;

  uint16_t type = kMessageType;
  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attribute = 0, cost = 0;

  // REQUIRES: `in` points at kSize readable bytes.
  static PackedMessageHeader DecodeFrom(const void* in);
  // REQUIRES: `out` points at kSize writable bytes.
  void EncodeTo(void* out) const;
};
static_assert(PackedMessageHeader::kCostOffset + 2 == PackedMessageHeader::kSize);

// Where one packed message lies in a packet's bytes, by the framing alone: the head, then five
// NUL-terminated strings (date, addressee, sender, subject, text). The one statement of these
// rules, for the parser and for readers that cut a packet into pieces at message boundaries.
struct MessageFrame {
  static constexpr int kStringCount = 5;
  enum class Status {
    kWhole,         // the head and every string's NUL lie in the bytes
    kShortHead,     // fewer than PackedMessageHeader::kSize bytes
    kBadType,       // the head's type is not kMessageType
    kUnterminated,  // strings[unterminated] has no NUL before the end of the bytes
  };
  Status status = Status::kShortHead;
  uint16_t type = 0;                       // of the head, unless kShortHead
  int unterminated = 0;                    // kUnterminated: which string
  size_t end = 0;                          // kWhole: just past the text's NUL
  std::string_view strings[kStringCount];  // kWhole: without their NULs

  // Frames the message that starts at `pos` of `data`; reads nothing outside `data` (a `pos`
  // past its end is kShortHead). The frame of bytes that are a prefix of a packet is that of the
  // whole packet wherever it is kWhole or kBadType.
  static MessageFrame Find(std::string_view data, size_t pos);
};

class PacketMessage {
 public:
  // Longest kept value of each string field; longer ones are cut after conversion.
  static constexpr size_t kDateLength = 20;
  static constexpr size_t kToNameLength = 36;
  static constexpr size_t kFromNameLength = 36;
  static constexpr size_t kSubjectLength = 72;
  static constexpr size_t kAreaLength = 40;
  static constexpr size_t kOriginAddrLength = 16;

  PacketMessage() = default;
  PacketMessage(const PacketMessage&) = delete;
  PacketMessage& operator=(const PacketMessage&) = delete;
  // Moving keeps the views valid: they point into heap buffers that move along.
  PacketMessage(PacketMessage&&) noexcept = default;
  PacketMessage& operator=(PacketMessage&&) noexcept = default;
  virtual ~PacketMessage() = default;

  uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attribute = 0, cost = 0;
  uint32_t msg_id = 0, reply_id = 0;
  // The value of the MSGID line that gave msg_id, blanks around it removed (a view into the
  // text, as the lines below); empty without one.
  std::string_view msgid_text;
  DateTime date_time = 0;
  std::string from_name, origin_addr, to_name, subject, area;  // code page 1251, already cut
  // Views into the message's own converted text buffer (valid while the message lives).
  std::vector<std::string_view> lines, kludges, seen_by;

  // Replaces `lines` by copies of the given lines (kept in a buffer the message owns); for tests
  // and tools that build messages by hand.
  void SetLines(const std::vector<std::string>& texts);

  // Reads one packed message from `data` at `*pos` (an in-memory packet) and leaves *pos just
  // past the text's NUL. Raises StreamError "Invalid stream format." on a wrong message type, a
  // string or text without its NUL, or an empty text; never reads outside `data`. After a
  // failure the message is partly filled and *pos is unchanged. `packet_zone` is the zone of
  // the packet header's originating address (0: none), for netmail's origin address.
  void LoadFromBuffer(std::string_view data, size_t* pos, const MessageReadOptions& options = {},
                      uint16_t packet_zone = 0);
  // The same from a stream's current position; leaves the stream just past the text's NUL.
  virtual void LoadFromStream(Stream& stream);
  // Reads only the text's `lines` of the message, as LoadFromBuffer would find them, for a
  // message whose other fields were read before; the other fields are left as they are, but for
  // kludges, seen_by, area, origin_addr and the serials, which are cleared.
  void LoadLinesFromBuffer(std::string_view data, size_t* pos, const MessageReadOptions& options);

 private:
  void ClearTextFields();
  // Converts `text` (decoded by `charset` when not null) and splits it into the lists.
  void LoadText(std::string_view text, const Charset* charset, const MessageReadOptions& options);
  void SplitText(size_t size, const Cp866BlockCounts& counts, const uint16_t* cr_masks);
  // Splits the text at every CR, and with `lf_ends_lines` at LFs too (an LF right after a CR
  // dropped), for texts that were decoded or may hold LFs.
  void SplitTextScanning(size_t size, bool lf_ends_lines);
  void TakeLine(std::string_view line);

  // Kept from one message to the next read into the same object, so that a packet's messages do
  // not cost an allocation each; a move leaves the source without one.
  class TextBuffer {
   public:
    TextBuffer() = default;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(std::move(other.data_)), capacity_(std::exchange(other.capacity_, 0)) {}
    TextBuffer& operator=(TextBuffer&& other) noexcept {
      data_ = std::move(other.data_);
      capacity_ = std::exchange(other.capacity_, 0);
      return *this;
    }
    // Room for `size` bytes (at least one); what it held before is gone.
    char* Room(size_t size) {
      if (size > capacity_ || !data_) {
        capacity_ = size > 0 ? size : 1;
        data_ = std::make_unique_for_overwrite<char[]>(capacity_);
      }
      return data_.get();
    }
    char* get() const { return data_.get(); }

   private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
  };

  TextBuffer text_;  // the converted text; kludges, seen_by and lines point here
  std::unique_ptr<char[]> line_copies_;  // the copies made by SetLines
  bool lines_only_ = false;              // TakeLine keeps only `lines`
  bool area_line_seen_ = false;          // with lines_only_: an AREA line gave a name
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_PACKET_MESSAGE_H_
