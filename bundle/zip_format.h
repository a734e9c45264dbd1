// The fixed records of a ZIP archive (little-endian): the local header before each member's
// data, the central directory's entry per member and the end record that locates the directory.
// Decode reads the fields after the signature and does not check it; EncodeTo writes the
// signature too.
#ifndef VANDREL_BUNDLE_ZIP_FORMAT_H_
#define VANDREL_BUNDLE_ZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace vandrel {

// General purpose flag bits and compression methods of the ZIP container.
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;  // sizes and CRC after the data
constexpr uint16_t kZipFlagStrongEncryption = 0x0040;
constexpr uint16_t kZipFlagMaskedHeaders = 0x2000;  // central directory encrypted
constexpr uint16_t kZipMethodStored = 0;
constexpr uint16_t kZipMethodDeflated = 8;
// Fields that hold these values say that the real value is in a ZIP64 record.
constexpr uint16_t kZip64Marker16 = 0xFFFF;
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kZip64LocatorSize = 20;

// The run of fields that a local header and a central directory entry share, in the same order:
// from "version needed" to "extra field length".
struct ZipEntryFields {
  static constexpr size_t kSize = 26;
  static constexpr size_t kVersionNeededOffset = 0;
  static constexpr size_t kFlagsOffset = 2;
  static constexpr size_t kMethodOffset = 4;
  static constexpr size_t kModTimeOffset = 6;
  static constexpr size_t kModDateOffset = 8;
  static constexpr size_t kCrc32Offset = 10;
  static constexpr size_t kCompressedSizeOffset = 14;
  static constexpr size_t kSizeOffset = 18;
  static constexpr size_t kNameLengthOffset = 22;
  static constexpr size_t kExtraLengthOffset = 24;

  uint16_t version_needed = 20, flags = 0, method = 0, mod_time = 0, mod_date = 0;
  uint32_t crc32 = 0, compressed_size = 0, size = 0;
  uint16_t name_length = 0, extra_length = 0;

  // REQUIRES: `bytes` points at kSize readable (writable) bytes.
  static ZipEntryFields Decode(const void* bytes);
  void EncodeTo(void* bytes) const;
};

// The offsets of the shared fields in a record that holds them from `kBase` on.
template <size_t kBase>
struct ZipEntryFieldOffsets {
  static constexpr size_t kFieldsOffset = kBase;
  static constexpr size_t kFlagsOffset = kBase + ZipEntryFields::kFlagsOffset;
  static constexpr size_t kMethodOffset = kBase + ZipEntryFields::kMethodOffset;
  static constexpr size_t kCrc32Offset = kBase + ZipEntryFields::kCrc32Offset;
  static constexpr size_t kCompressedSizeOffset = kBase + ZipEntryFields::kCompressedSizeOffset;
  static constexpr size_t kSizeOffset = kBase + ZipEntryFields::kSizeOffset;
  static constexpr size_t kNameLengthOffset = kBase + ZipEntryFields::kNameLengthOffset;
  static constexpr size_t kExtraLengthOffset = kBase + ZipEntryFields::kExtraLengthOffset;
};

struct ZipLocalHeader : ZipEntryFieldOffsets<4> {
  static constexpr uint32_t kSignature = 0x04034b50;
  static constexpr size_t kSize = 30;

  ZipEntryFields fields;

  // REQUIRES: `bytes` points at kSize readable (writable) bytes.
  static ZipLocalHeader Decode(const void* bytes);
  void EncodeTo(void* bytes) const;
};
static_assert(ZipLocalHeader::kFieldsOffset + ZipEntryFields::kSize == ZipLocalHeader::kSize);

struct ZipCentralHeader : ZipEntryFieldOffsets<6> {
  static constexpr uint32_t kSignature = 0x02014b50;
  static constexpr size_t kSize = 46;
  static constexpr size_t kVersionMadeByOffset = 4;
  static constexpr size_t kCommentLengthOffset = 32;
  static constexpr size_t kDiskStartOffset = 34;
  static constexpr size_t kInternalAttributesOffset = 36;
  static constexpr size_t kExternalAttributesOffset = 38;
  static constexpr size_t kLocalHeaderOffsetOffset = 42;

  uint16_t version_made_by = 20;
  ZipEntryFields fields;
  uint16_t comment_length = 0, disk_start = 0, internal_attributes = 0;
  uint32_t external_attributes = 0, local_header_offset = 0;

  // REQUIRES: `bytes` points at kSize readable (writable) bytes.
  static ZipCentralHeader Decode(const void* bytes);
  void EncodeTo(void* bytes) const;
};
static_assert(ZipCentralHeader::kFieldsOffset + ZipEntryFields::kSize ==
              ZipCentralHeader::kCommentLengthOffset);

struct ZipEndRecord {
  static constexpr uint32_t kSignature = 0x06054b50;
  static constexpr size_t kSize = 22;
  static constexpr size_t kDiskOffset = 4;
  static constexpr size_t kDirectoryDiskOffset = 6;
  static constexpr size_t kDiskEntriesOffset = 8;
  static constexpr size_t kTotalEntriesOffset = 10;
  static constexpr size_t kDirectorySizeOffset = 12;
  static constexpr size_t kDirectoryOffsetOffset = 16;
  static constexpr size_t kCommentLengthOffset = 20;
  static constexpr size_t kMaxCommentLength = 0xFFFF;

  uint16_t disk = 0, directory_disk = 0, disk_entries = 0, total_entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  uint16_t comment_length = 0;

  // REQUIRES: `bytes` points at kSize readable (writable) bytes.
  static ZipEndRecord Decode(const void* bytes);
  void EncodeTo(void* bytes) const;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_ZIP_FORMAT_H_
