// One packed message of a FidoNet type 2 packet, parsed and converted to code page 1251.
#ifndef VANDREL_FIDOPKT_FIDO_PKT_MESSAGE_H_
#define VANDREL_FIDOPKT_FIDO_PKT_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/stream.h"

namespace vandrel {

struct Cp866BlockCounts;

// The fixed 14-byte head of a packed message (little-endian words).
struct TPackedMessageHeader {
  static constexpr size_t kSize = 14;
  static constexpr size_t kTypeOffset = 0;
  static constexpr size_t kOrigNodeOffset = 2;
  static constexpr size_t kDestNodeOffset = 4;
  static constexpr size_t kOrigNetOffset = 6;
  static constexpr size_t kDestNetOffset = 8;
  static constexpr size_t kAttributeOffset = 10;
  static constexpr size_t kCostOffset = 12;
  static constexpr uint16_t kMessageType = 2;

  uint16_t Type = 0, OrigNode = 0, DestNode = 0, OrigNet = 0, DestNet = 0, Attribute = 0, Cost = 0;

  // REQUIRES: `bytes` points at kSize readable bytes.
  static TPackedMessageHeader Decode(const void* bytes);
  void EncodeTo(void* bytes) const;
};

class TFidoPktMessage {
 public:
  // Longest kept value of each string field; longer ones are cut after conversion.
  static constexpr size_t kDateLength = 20;
  static constexpr size_t kToNameLength = 36;
  static constexpr size_t kFromNameLength = 36;
  static constexpr size_t kSubjectLength = 72;
  static constexpr size_t kAreaLength = 40;
  static constexpr size_t kOriginAddrLength = 16;

  TFidoPktMessage() = default;
  TFidoPktMessage(const TFidoPktMessage&) = delete;
  TFidoPktMessage& operator=(const TFidoPktMessage&) = delete;
  // Moving keeps the views valid: they point into heap buffers that move along.
  TFidoPktMessage(TFidoPktMessage&&) noexcept = default;
  TFidoPktMessage& operator=(TFidoPktMessage&&) noexcept = default;
  virtual ~TFidoPktMessage() = default;

  uint16_t OrigNode = 0, DestNode = 0, OrigNet = 0, DestNet = 0, Attribute = 0, Cost = 0;
  uint32_t MsgId = 0, ReplyId = 0;
  TDateTime DateTime = 0;
  std::string FromName, OriginAddr, ToName, Subject, Area;  // code page 1251, already cut
  // Views into the message's own converted text buffer (valid while the message lives).
  std::vector<std::string_view> Lines, Kludges, SeenBy;

  // Replaces Lines by copies of the given lines (kept in a buffer the message owns); for tests
  // and tools that build messages by hand.
  void SetLines(const std::vector<std::string>& lines);

  // Reads one packed message from `data` at `*pos` (an in-memory packet) and leaves *pos just
  // past the text's NUL. Raises EStreamError "Invalid stream format." on a wrong message type, a
  // string or text without its NUL, or an empty text; never reads outside `data`. After a
  // failure the message is partly filled and *pos is unchanged.
  void LoadFromBuffer(std::string_view data, size_t* pos);
  // The same from a stream's current position; leaves the stream just past the text's NUL.
  virtual void LoadFromStream(Stream& stream);

 private:
  void SplitText(size_t size, const Cp866BlockCounts& counts, const uint16_t* cr_masks);
  void TakeLine(std::string_view line);

  std::unique_ptr<char[]> text_;   // the converted text; Kludges, SeenBy and Lines point here
  std::unique_ptr<char[]> lines_;  // the copies made by SetLines
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_FIDO_PKT_MESSAGE_H_
