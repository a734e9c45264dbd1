// Field-by-field coding of the ZIP records.
#include "bundle/zip_format.h"

#include "util/bytes.h"

namespace vandrel {
namespace {

// Converts ZIP records between raw bytes and structs one field at a time, through little-endian
// accessors at named offsets, so struct padding and host byte order play no part. The block that
// local and central headers have in common is coded once and reached through a pointer moved to
// where it starts in each record. Decoding looks at neither signature nor buffer length, so the
// caller has to check both first; encoding writes the signature itself. Names, extra data and
// comments are left to the caller, and only their lengths pass through here.
const uint8_t* At(const void* bytes, size_t offset) {
  return static_cast<const uint8_t*>(bytes) + offset;
}
// Overloading on const keeps the decoders from writing into the bytes they read.
uint8_t* At(void* bytes, size_t offset) { return static_cast<uint8_t*>(bytes) + offset; }

}  // namespace

// Offsets here count from the start of the shared block, not of the record. The flags, 2 bytes
// into the block, are at byte 6 of a local header and at byte 8 of a central one.
ZipEntryFields ZipEntryFields::Decode(const void* bytes) {
  ZipEntryFields f;
  f.version_needed = GetLE16(At(bytes, kVersionNeededOffset));
  f.flags = GetLE16(At(bytes, kFlagsOffset));
  f.method = GetLE16(At(bytes, kMethodOffset));
  f.mod_time = GetLE16(At(bytes, kModTimeOffset));
  f.mod_date = GetLE16(At(bytes, kModDateOffset));
  f.crc32 = GetLE32(At(bytes, kCrc32Offset));
  f.compressed_size = GetLE32(At(bytes, kCompressedSizeOffset));
  f.size = GetLE32(At(bytes, kSizeOffset));
  f.name_length = GetLE16(At(bytes, kNameLengthOffset));
  f.extra_length = GetLE16(At(bytes, kExtraLengthOffset));
  return f;
}

// Must stay the mirror of Decode: a field added to only one of them is lost on a round trip.
void ZipEntryFields::EncodeTo(void* bytes) const {
  PutLE16(At(bytes, kVersionNeededOffset), version_needed);
  PutLE16(At(bytes, kFlagsOffset), flags);
  PutLE16(At(bytes, kMethodOffset), method);
  PutLE16(At(bytes, kModTimeOffset), mod_time);
  PutLE16(At(bytes, kModDateOffset), mod_date);
  PutLE32(At(bytes, kCrc32Offset), crc32);
  PutLE32(At(bytes, kCompressedSizeOffset), compressed_size);
  PutLE32(At(bytes, kSizeOffset), size);
  PutLE16(At(bytes, kNameLengthOffset), name_length);
  PutLE16(At(bytes, kExtraLengthOffset), extra_length);
}

ZipLocalHeader ZipLocalHeader::Decode(const void* bytes) {
  ZipLocalHeader h;
  h.fields = ZipEntryFields::Decode(At(bytes, kFieldsOffset));
  return h;
}

void ZipLocalHeader::EncodeTo(void* bytes) const {
  // The signature is not a member of the struct, so each record's EncodeTo puts in its own
  // constant.
  PutLE32(At(bytes, 0), kSignature);
  fields.EncodeTo(At(bytes, kFieldsOffset));
}

ZipCentralHeader ZipCentralHeader::Decode(const void* bytes) {
  ZipCentralHeader h;
  h.version_made_by = GetLE16(At(bytes, kVersionMadeByOffset));
  // The block starts 2 bytes later than in a local header, as version_made_by comes first.
  h.fields = ZipEntryFields::Decode(At(bytes, kFieldsOffset));
  h.comment_length = GetLE16(At(bytes, kCommentLengthOffset));
  h.disk_start = GetLE16(At(bytes, kDiskStartOffset));
  h.internal_attributes = GetLE16(At(bytes, kInternalAttributesOffset));
  h.external_attributes = GetLE32(At(bytes, kExternalAttributesOffset));
  h.local_header_offset = GetLE32(At(bytes, kLocalHeaderOffsetOffset));
  return h;
}

void ZipCentralHeader::EncodeTo(void* bytes) const {
  PutLE32(At(bytes, 0), kSignature);
  PutLE16(At(bytes, kVersionMadeByOffset), version_made_by);
  fields.EncodeTo(At(bytes, kFieldsOffset));
  PutLE16(At(bytes, kCommentLengthOffset), comment_length);
  PutLE16(At(bytes, kDiskStartOffset), disk_start);
  PutLE16(At(bytes, kInternalAttributesOffset), internal_attributes);
  PutLE32(At(bytes, kExternalAttributesOffset), external_attributes);
  PutLE32(At(bytes, kLocalHeaderOffsetOffset), local_header_offset);
}

ZipEndRecord ZipEndRecord::Decode(const void* bytes) {
  ZipEndRecord r;
  r.disk = GetLE16(At(bytes, kDiskOffset));
  r.directory_disk = GetLE16(At(bytes, kDirectoryDiskOffset));
  // Both entry counts are kept as stored, so a caller can compare them.
  r.disk_entries = GetLE16(At(bytes, kDiskEntriesOffset));
  r.total_entries = GetLE16(At(bytes, kTotalEntriesOffset));
  r.directory_size = GetLE32(At(bytes, kDirectorySizeOffset));
  r.directory_offset = GetLE32(At(bytes, kDirectoryOffsetOffset));
  r.comment_length = GetLE16(At(bytes, kCommentLengthOffset));
  return r;
}

void ZipEndRecord::EncodeTo(void* bytes) const {
  PutLE32(At(bytes, 0), kSignature);
  PutLE16(At(bytes, kDiskOffset), disk);
  PutLE16(At(bytes, kDirectoryDiskOffset), directory_disk);
  PutLE16(At(bytes, kDiskEntriesOffset), disk_entries);
  PutLE16(At(bytes, kTotalEntriesOffset), total_entries);
  PutLE32(At(bytes, kDirectorySizeOffset), directory_size);
  PutLE32(At(bytes, kDirectoryOffsetOffset), directory_offset);
  PutLE16(At(bytes, kCommentLengthOffset), comment_length);
}

}  // namespace vandrel
