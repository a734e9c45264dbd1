// The 232-byte header of a message record, kept in record (file) form.
#ifndef VANDREL_PALMDB_RECORD_HEADER_H_
#define VANDREL_PALMDB_RECORD_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vandrel {

// Kept in file form, so that a header read, changed in a few fields and written back leaves every
// other byte of the record as it was. Numbers are read and written in place: MsgId, ReplyId and
// Attribute little-endian, TextLength big-endian. Text fields hold their text followed by a NUL
// when shorter than the field, the text alone when exactly as long; getters stop at the first NUL
// or the field's end, setters cut to the field's width and zero-fill the rest of the field.
struct RecordHeader {
  static constexpr size_t kSize = 232;

  static constexpr size_t kMsgIdOffset = 0;
  static constexpr size_t kReplyIdOffset = 4;
  static constexpr size_t kAreaOffset = 8;
  static constexpr size_t kAreaSize = 40;
  static constexpr size_t kDateTextOffset = 48;
  static constexpr size_t kDateTextSize = 20;
  static constexpr size_t kFromNameOffset = 68;
  static constexpr size_t kFromNameSize = 36;
  static constexpr size_t kOriginAddrOffset = 104;
  static constexpr size_t kOriginAddrSize = 16;
  static constexpr size_t kToNameOffset = 120;
  static constexpr size_t kToNameSize = 36;
  static constexpr size_t kSubjectOffset = 156;
  static constexpr size_t kSubjectSize = 72;
  static constexpr size_t kAttributeOffset = 228;
  static constexpr size_t kTextLengthOffset = 230;

  uint8_t bytes[kSize] = {};

  uint32_t MsgId() const;
  void SetMsgId(uint32_t value);
  uint32_t ReplyId() const;
  void SetReplyId(uint32_t value);

  std::string_view Area() const;
  void SetArea(std::string_view text);
  std::string_view DateText() const;
  void SetDateText(std::string_view text);
  std::string_view FromName() const;
  void SetFromName(std::string_view text);
  std::string_view OriginAddr() const;
  void SetOriginAddr(std::string_view text);
  std::string_view ToName() const;
  void SetToName(std::string_view text);
  std::string_view Subject() const;
  void SetSubject(std::string_view text);

  uint16_t Attribute() const;
  void SetAttribute(uint16_t value);
  // Number of text bytes after the header, the terminating NUL included.
  uint16_t TextLength() const;
  void SetTextLength(uint16_t value);

  // REQUIRES: `in` points at kSize readable bytes.
  static RecordHeader DecodeFrom(const void* in);
  // REQUIRES: `out` points at kSize writable bytes.
  void EncodeTo(void* out) const;
};
static_assert(RecordHeader::kTextLengthOffset + 2 == RecordHeader::kSize);
static_assert(sizeof(RecordHeader) == RecordHeader::kSize);

}  // namespace vandrel

#endif  // VANDREL_PALMDB_RECORD_HEADER_H_
