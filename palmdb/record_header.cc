// Field access of the message record header.
#include "palmdb/record_header.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Reads and writes the fields of a message record's header, which is held as raw bytes in the same
// layout as in the record. Numbers are converted on each access, little-endian except for the
// big-endian text length, and text fields of fixed width go through GetField and SetField. Text
// getters return views into the header's own bytes, so a view must not outlive the header and
// changes when its field is set.
std::string_view GetField(const uint8_t* bytes, size_t offset, size_t size) {
  return FieldText(reinterpret_cast<const char*>(bytes) + offset, size);
}

// Longer text is cut without an error, and text that fills the field has no NUL after it. The rest
// is zeroed so that nothing of a longer earlier value remains: 19 characters in a 20-byte field
// leave one zero byte.
void SetField(uint8_t* bytes, size_t offset, size_t size, std::string_view text) {
  size_t n = std::min(text.size(), size);
  std::memcpy(bytes + offset, text.data(), n);
  std::memset(bytes + offset + n, 0, size - n);
}

}  // namespace

uint32_t RecordHeader::MsgId() const { return GetLE32(bytes + kMsgIdOffset); }
void RecordHeader::SetMsgId(uint32_t value) { PutLE32(bytes + kMsgIdOffset, value); }
uint32_t RecordHeader::ReplyId() const { return GetLE32(bytes + kReplyIdOffset); }
void RecordHeader::SetReplyId(uint32_t value) { PutLE32(bytes + kReplyIdOffset, value); }

std::string_view RecordHeader::Area() const { return GetField(bytes, kAreaOffset, kAreaSize); }
void RecordHeader::SetArea(std::string_view text) { SetField(bytes, kAreaOffset, kAreaSize, text); }
std::string_view RecordHeader::DateText() const {
  return GetField(bytes, kDateTextOffset, kDateTextSize);
}
void RecordHeader::SetDateText(std::string_view text) {
  SetField(bytes, kDateTextOffset, kDateTextSize, text);
}
std::string_view RecordHeader::FromName() const {
  return GetField(bytes, kFromNameOffset, kFromNameSize);
}
void RecordHeader::SetFromName(std::string_view text) {
  SetField(bytes, kFromNameOffset, kFromNameSize, text);
}
std::string_view RecordHeader::OriginAddr() const {
  return GetField(bytes, kOriginAddrOffset, kOriginAddrSize);
}
void RecordHeader::SetOriginAddr(std::string_view text) {
  SetField(bytes, kOriginAddrOffset, kOriginAddrSize, text);
}
std::string_view RecordHeader::ToName() const {
  return GetField(bytes, kToNameOffset, kToNameSize);
}
void RecordHeader::SetToName(std::string_view text) {
  SetField(bytes, kToNameOffset, kToNameSize, text);
}
std::string_view RecordHeader::Subject() const {
  return GetField(bytes, kSubjectOffset, kSubjectSize);
}
void RecordHeader::SetSubject(std::string_view text) {
  SetField(bytes, kSubjectOffset, kSubjectSize, text);
}

uint16_t RecordHeader::Attribute() const { return GetLE16(bytes + kAttributeOffset); }
void RecordHeader::SetAttribute(uint16_t value) { PutLE16(bytes + kAttributeOffset, value); }
uint16_t RecordHeader::TextLength() const { return GetBE16(bytes + kTextLengthOffset); }
// Stores the number as given; the caller keeps it in step with the text that follows the header.
void RecordHeader::SetTextLength(uint16_t value) { PutBE16(bytes + kTextLengthOffset, value); }

// `in` must have kSize readable bytes; no field is checked.
RecordHeader RecordHeader::DecodeFrom(const void* in) {
  RecordHeader header;
  std::memcpy(header.bytes, in, kSize);
  return header;
}

// Overwrites kSize bytes at `out`, including the text length, so that must be set first.
void RecordHeader::EncodeTo(void* out) const { std::memcpy(out, bytes, kSize); }

}  // namespace vandrel
