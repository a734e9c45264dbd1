// Field access of the message record header.
#include "palmdb/fido_record_header.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/strutil.h"

namespace vandrel {
namespace {

// Gives access by field to a message header kept as one block of raw bytes. Text accessors go
// through GetField and SetField, which work on zero-padded fields of fixed width; number accessors
// convert byte order on each call. DecodeFrom and EncodeTo copy the whole block unchanged, so a
// value is interpreted when its accessor runs. The text getters return views, not copies, so a
// view must not outlive the header or a change of its field.
std::string_view GetField(const uint8_t* bytes, size_t offset, size_t size) {
  return FieldText(reinterpret_cast<const char*>(bytes) + offset, size);
}

// Cuts a text longer than the field and zeroes what a shorter one leaves, so no bytes of an
// earlier value remain: "All" in 36 bytes becomes 3 letters and 33 zeros. A text of `size` bytes
// or more leaves no NUL, so readers must stop at the field's width.
void SetField(uint8_t* bytes, size_t offset, size_t size, std::string_view text) {
  size_t n = std::min(text.size(), size);
  std::memcpy(bytes + offset, text.data(), n);
  std::memset(bytes + offset + n, 0, size - n);
}

}  // namespace

uint32_t TFidoRecordHeader::MsgId() const { return GetLE32(bytes + kMsgIdOffset); }
void TFidoRecordHeader::SetMsgId(uint32_t value) { PutLE32(bytes + kMsgIdOffset, value); }
uint32_t TFidoRecordHeader::ReplyId() const { return GetLE32(bytes + kReplyIdOffset); }
void TFidoRecordHeader::SetReplyId(uint32_t value) { PutLE32(bytes + kReplyIdOffset, value); }

std::string_view TFidoRecordHeader::Area() const { return GetField(bytes, kAreaOffset, kAreaSize); }
void TFidoRecordHeader::SetArea(std::string_view text) {
  SetField(bytes, kAreaOffset, kAreaSize, text);
}
std::string_view TFidoRecordHeader::DateText() const {
  return GetField(bytes, kDateTextOffset, kDateTextSize);
}
void TFidoRecordHeader::SetDateText(std::string_view text) {
  SetField(bytes, kDateTextOffset, kDateTextSize, text);
}
std::string_view TFidoRecordHeader::FromName() const {
  return GetField(bytes, kFromNameOffset, kFromNameSize);
}
void TFidoRecordHeader::SetFromName(std::string_view text) {
  SetField(bytes, kFromNameOffset, kFromNameSize, text);
}
std::string_view TFidoRecordHeader::OriginAddr() const {
  return GetField(bytes, kOriginAddrOffset, kOriginAddrSize);
}
void TFidoRecordHeader::SetOriginAddr(std::string_view text) {
  SetField(bytes, kOriginAddrOffset, kOriginAddrSize, text);
}
std::string_view TFidoRecordHeader::ToName() const {
  return GetField(bytes, kToNameOffset, kToNameSize);
}
void TFidoRecordHeader::SetToName(std::string_view text) {
  SetField(bytes, kToNameOffset, kToNameSize, text);
}
std::string_view TFidoRecordHeader::Subject() const {
  return GetField(bytes, kSubjectOffset, kSubjectSize);
}
void TFidoRecordHeader::SetSubject(std::string_view text) {
  SetField(bytes, kSubjectOffset, kSubjectSize, text);
}

uint16_t TFidoRecordHeader::Attribute() const { return GetLE16(bytes + kAttributeOffset); }
void TFidoRecordHeader::SetAttribute(uint16_t value) { PutLE16(bytes + kAttributeOffset, value); }
// Big-endian, unlike the other numbers here: 2 is stored as 00 02.
uint16_t TFidoRecordHeader::TextLength() const { return GetBE16(bytes + kTextLengthOffset); }
void TFidoRecordHeader::SetTextLength(uint16_t value) { PutBE16(bytes + kTextLengthOffset, value); }

// Requires kSize readable bytes at `record`; the length is not checked here.
TFidoRecordHeader TFidoRecordHeader::DecodeFrom(const uint8_t* record) {
  TFidoRecordHeader header;
  std::memcpy(header.bytes, record, kSize);
  return header;
}

// Overwrites kSize bytes, TextLength included.
void TFidoRecordHeader::EncodeTo(uint8_t* record) const { std::memcpy(record, bytes, kSize); }

}  // namespace vandrel
