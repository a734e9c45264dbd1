// The reader trusts nothing in the archive: every offset and length is checked against the
// stream's size and the central directory before it is used, and the local headers must agree
// with the directory, so that a member cannot be read from anywhere but its own place.
#include "bundle/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bundle/zip_format.h"
#include "util/bytes.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Extract reads and inflates in buffers of this size, so a member of any length needs at most two
// of them besides zlib's own state.
constexpr size_t kPieceSize = 64 * 1024;
// The union is 0x2041, so one test finds any of the three bits: flags 0x0041 match, 0x0008 (a data
// descriptor) does not.
constexpr uint16_t kEncryptionFlags =
    kZipFlagEncrypted | kZipFlagStrongEncryption | kZipFlagMaskedHeaders;
constexpr uint16_t kMethodAes = 99;  // WinZip's AES: an encrypted member

[[noreturn]] void Damaged(const std::string& what) { throw ZipError("damaged archive: " + what); }

[[noreturn]] void Zip64() { throw ZipError("ZIP64 archives are not supported"); }

// True when the extra field holds a ZIP64 block; a malformed field is the directory's damage.
bool HasZip64Extra(const uint8_t* extra, size_t length) {
  // Each block starts with a 4-byte head, id and size. An 8-byte field with id 1 and size 4
  // returns true at once, and a 3-byte field has no room for a head. A size that runs past the
  // field only ends the loop, so no head is read beyond `length`.
  size_t pos = 0;
  while (pos + 4 <= length) {
    uint16_t id = GetLE16(extra + pos);
    uint16_t size = GetLE16(extra + pos + 2);
    if (id == kZip64ExtraId) return true;
    pos += 4 + size;
  }
  return false;
}

// Escaped here already: the message travels as what(), which a NUL would cut.
std::string Quoted(const std::string& name) {
  return "member \"" + EscapeControlBytes(name) + "\"";
}

// Owns a raw-deflate inflate stream.
class Inflater {
 public:
  Inflater() {
    // Zeroed allocator pointers make zlib use its own allocator; they must be set before
    // inflateInit2 reads them.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw deflate, without zlib's header and checksum, which is why
    // Extract computes the CRC-32 itself. After a throw here the destructor does not run, so
    // inflateEnd never sees an uninitialised stream.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z_); }
  // A copy would end the same zlib state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& z() { return z_; }

 private:
  z_stream z_;
};

// Where in `tail` (the file's last bytes) its end record starts: the last one whose comment
// reaches exactly to the end of the file.
std::optional<size_t> EndRecordIndex(std::string_view tail) {
  const auto* t = reinterpret_cast<const uint8_t*>(tail.data());
  for (size_t i = tail.size() - ZipEndRecord::kSize + 1; i-- > 0;) {
    if (GetLE32(t + i) == ZipEndRecord::kSignature &&
        ZipEndRecord::Decode(t + i).comment_length == tail.size() - i - ZipEndRecord::kSize)
      return i;
  }
  return std::nullopt;
}

// Raises for an end record (at `end_pos`; `zip64_locator`: a ZIP64 locator comes before it) of
// an archive this reader does not read.
void CheckEndRecord(const ZipEndRecord& end, bool zip64_locator, int64_t end_pos) {
  if (zip64_locator) Zip64();
  if (end.disk_entries == kZip64Marker16 || end.total_entries == kZip64Marker16 ||
      end.directory_size == kZip64Marker32 || end.directory_offset == kZip64Marker32)
    Zip64();
  if (end.disk != 0 || end.directory_disk != 0 || end.disk_entries != end.total_entries)
    throw ZipError("archives on several disks are not supported");
  if (static_cast<int64_t>(end.directory_offset) + end.directory_size != end_pos)
    Damaged("the central directory does not end at the end record");
}

struct CentralEntry {
  ZipMember member;  // its data_offset that of its local header
  size_t end;        // where the next entry starts
};

// The central directory's entry at `pos`, checked to be one this reader can extract.
CentralEntry ParseCentralEntry(std::string_view directory, size_t pos) {
  const auto* d = reinterpret_cast<const uint8_t*>(directory.data());
  if (directory.size() - pos < ZipCentralHeader::kSize ||
      GetLE32(d + pos) != ZipCentralHeader::kSignature)
    Damaged("a central directory entry is missing");
  const ZipCentralHeader entry = ZipCentralHeader::Decode(d + pos);
  const ZipEntryFields& h = entry.fields;
  pos += ZipCentralHeader::kSize;
  const size_t variable = size_t{h.name_length} + h.extra_length + entry.comment_length;
  if (directory.size() - pos < variable) Damaged("a central directory entry is cut short");
  ZipMember m;
  m.name.assign(directory.data() + pos, h.name_length);
  const bool zip64_extra = HasZip64Extra(d + pos + h.name_length, h.extra_length);
  pos += variable;

  if (h.flags & kEncryptionFlags || h.method == kMethodAes)
    throw ZipError(Quoted(m.name) + " is encrypted");
  if (zip64_extra || h.compressed_size == kZip64Marker32 || h.size == kZip64Marker32 ||
      entry.local_header_offset == kZip64Marker32 || entry.disk_start == kZip64Marker16)
    Zip64();
  if (entry.disk_start != 0) throw ZipError("archives on several disks are not supported");
  if (h.method != kZipMethodStored && h.method != kZipMethodDeflated)
    throw ZipError(Quoted(m.name) + StrPrintf(" uses compression method %u", h.method));
  if (h.method == kZipMethodStored && h.compressed_size != h.size)
    Damaged(Quoted(m.name) + " is stored with two sizes");
  m.method = h.method;
  m.crc32 = h.crc32;
  m.compressed_size = h.compressed_size;
  m.size = h.size;
  m.data_offset = entry.local_header_offset;  // until CheckLocalHeaders finds the data
  return {std::move(m), pos};
}

}  // namespace

// The order is fixed: ReadAt needs `size_`, and CheckLocalHeaders needs the members and
// `directory_offset_` that ReadDirectory sets. A constructed reader therefore holds only members
// whose headers passed both steps.
ZipReader::ZipReader(Stream& stream) : stream_(stream) {
  size_ = stream_.Size();
  if (size_ < 0) throw StreamError("Stream read error");
  ReadDirectory();
  CheckLocalHeaders();
}

void ZipReader::ReadAt(int64_t offset, void* buffer, size_t count) {
  // Testing `offset > size_` first keeps the subtraction from going negative, and comparing with
  // the difference avoids an overflow in offset + count.
  if (offset < 0 || offset > size_ || static_cast<int64_t>(count) > size_ - offset)
    Damaged("a record reaches beyond the end of the file");
  if (count == 0) return;
  if (stream_.Seek(offset, kFromBeginning) != offset) throw StreamError("Stream read error");
  stream_.ReadBuffer(buffer, static_cast<int64_t>(count));
}

void ZipReader::ReadDirectory() {
  if (size_ < static_cast<int64_t>(ZipEndRecord::kSize)) throw ZipError("not a ZIP archive");
  const size_t tail_size = static_cast<size_t>(
      std::min<int64_t>(size_, ZipEndRecord::kSize + ZipEndRecord::kMaxCommentLength));
  const int64_t tail_offset = size_ - static_cast<int64_t>(tail_size);
  std::string tail(tail_size, '\0');
  ReadAt(tail_offset, tail.data(), tail_size);
  const auto* t = reinterpret_cast<const uint8_t*>(tail.data());
  const std::optional<size_t> end_index = EndRecordIndex(tail);
  if (!end_index) {
    uint8_t head[4];
    ReadAt(0, head, sizeof head);
    if (GetLE32(head) == ZipLocalHeader::kSignature) Damaged("its end record is missing");
    throw ZipError("not a ZIP archive");
  }
  const ZipEndRecord end = ZipEndRecord::Decode(t + *end_index);
  const bool zip64_locator = *end_index >= kZip64LocatorSize &&
                             GetLE32(t + *end_index - kZip64LocatorSize) == kZip64LocatorSignature;
  CheckEndRecord(end, zip64_locator, tail_offset + static_cast<int64_t>(*end_index));

  directory_offset_ = end.directory_offset;
  directory_size_ = end.directory_size;
  entries_ = end.total_entries;
  std::string directory(directory_size_, '\0');
  ReadAt(directory_offset_, directory.data(), directory.size());
  size_t pos = 0;
  members_.reserve(entries_);
  for (uint16_t n = 0; n < entries_; ++n) {
    CentralEntry entry = ParseCentralEntry(directory, pos);
    pos = entry.end;
    members_.push_back(std::move(entry.member));
  }
  if (pos != directory.size()) Damaged("the central directory holds more than its entries");
}

void ZipReader::CheckLocalHeaders() {
  struct Extent {
    int64_t begin, end;
  };
  std::vector<Extent> extents;
  extents.reserve(members_.size());
  for (ZipMember& m : members_) {
    // Until this loop replaces it, `data_offset` holds the local header's offset. A second run
    // over the same members would misread it.
    const int64_t header_offset = m.data_offset;
    uint8_t raw[ZipLocalHeader::kSize];
    if (header_offset + static_cast<int64_t>(ZipLocalHeader::kSize) > directory_offset_)
      Damaged(Quoted(m.name) + " lies outside the members' part of the file");
    ReadAt(header_offset, raw, sizeof raw);
    if (GetLE32(raw) != ZipLocalHeader::kSignature)
      Damaged(Quoted(m.name) + " has no local header");
    const ZipEntryFields h = ZipLocalHeader::Decode(raw).fields;
    const int64_t name_offset = header_offset + static_cast<int64_t>(ZipLocalHeader::kSize);
    const int64_t data_offset = name_offset + h.name_length + h.extra_length;
    // The local name and extra lengths place the data, since the local extra field may differ in
    // length from the directory's.
    if (data_offset + static_cast<int64_t>(m.compressed_size) > directory_offset_)
      Damaged(Quoted(m.name) + " lies outside the members' part of the file");
    std::string name(h.name_length, '\0');
    ReadAt(name_offset, name.data(), name.size());

    if (name != m.name) Damaged(Quoted(m.name) + " has another name in its local header");
    if (h.method != m.method) Damaged(Quoted(m.name) + " has another method in its local header");
    if (h.flags & kEncryptionFlags) throw ZipError(Quoted(m.name) + " is encrypted");
    if (h.compressed_size == kZip64Marker32 || h.size == kZip64Marker32) Zip64();
    // With a data descriptor the local header may leave any of CRC and sizes zero (Info-ZIP,
    // writing to a pipe, gives the size but neither of the others).
    const bool deferred = h.flags & kZipFlagDataDescriptor;
    auto agrees = [deferred](uint32_t local, uint32_t central) {
      return local == central || (deferred && local == 0);
    };
    if (!agrees(h.crc32, m.crc32) || !agrees(h.compressed_size, m.compressed_size) ||
        !agrees(h.size, m.size))
      Damaged(Quoted(m.name) + " has other sizes or CRC-32 in its local header");
    m.data_offset = data_offset;
    // The extent starts at the header, so even an empty member covers at least 30 bytes and two
    // entries for one header overlap.
    extents.push_back({header_offset, data_offset + m.compressed_size});
  }
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  // Once sorted by start, comparing neighbours is enough. Extents may touch or leave gaps, as a
  // data descriptor does.
  for (size_t i = 1; i < extents.size(); ++i)
    if (extents[i].begin < extents[i - 1].end) Damaged("two members overlap");
}

void ZipReader::Extract(size_t index, const Sink& sink) {
  const ZipMember& m = members_.at(index);
  std::unique_ptr<char[]> in(new char[kPieceSize]);
  int64_t offset = m.data_offset;
  uint32_t left = m.compressed_size;  // compressed bytes not yet read
  uint64_t given = 0;
  uLong crc = ::crc32(0, Z_NULL, 0);
  auto give = [&](const char* data, size_t n) {
    given += n;
    // The check comes before the sink call, so the sink never receives more than the stated size.
    if (given > m.size) Damaged(Quoted(m.name) + " is larger than its stated size");
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    sink(data, n);
  };
  auto read_piece = [&]() -> size_t {
    const size_t n = std::min<size_t>(left, kPieceSize);
    ReadAt(offset, in.get(), n);
    offset += static_cast<int64_t>(n);
    left -= static_cast<uint32_t>(n);
    return n;
  };

  if (m.method == kZipMethodStored) {
    while (left > 0) {
      const size_t n = read_piece();
      give(in.get(), n);
    }
  } else {
    std::unique_ptr<char[]> out(new char[kPieceSize]);
    Inflater inflater;
    z_stream& z = inflater.z();
    int status = Z_OK;
    while (status != Z_STREAM_END) {
      if (z.avail_in == 0) {
        if (left == 0) Damaged(Quoted(m.name) + " ends before its compressed data does");
        z.avail_in = static_cast<uInt>(read_piece());
        z.next_in = reinterpret_cast<Bytef*>(in.get());
      }
      // The whole output buffer is offered again on each call, because `give` has already passed
      // on what the last call wrote.
      z.next_out = reinterpret_cast<Bytef*>(out.get());
      z.avail_out = kPieceSize;
      status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      if (status != Z_OK && status != Z_STREAM_END) Damaged(Quoted(m.name) + " does not inflate");
      // The count may be zero, for instance for an empty deflated member, so a sink must accept an
      // empty piece.
      give(out.get(), kPieceSize - z.avail_out);
    }
    // The deflate stream marks its own end. Input left in the buffer or unread in the file means
    // that the stated compressed size is too large.
    if (z.avail_in != 0 || left != 0)
      Damaged(Quoted(m.name) + " has bytes after its compressed data");
  }
  if (given != m.size) Damaged(Quoted(m.name) + " is smaller than its stated size");
  if (static_cast<uint32_t>(crc) != m.crc32) Damaged(Quoted(m.name) + " fails its CRC-32 check");
}

std::string ZipReader::ExtractToString(size_t index) {
  const ZipMember& m = members_.at(index);
  // Deflate expands a byte to at most 1032, so a stated size beyond that is not reserved.
  std::string content;
  // Ten compressed bytes reserve at most 10,384 bytes, even when the stated size is near 4 GiB.
  content.reserve(std::min<uint64_t>(m.size, uint64_t{m.compressed_size} * 1032 + 64));
  Extract(index, [&](const char* data, size_t n) { content.append(data, n); });
  return content;
}

}  // namespace vandrel
