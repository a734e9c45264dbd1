// Test helpers for bundles: ZIP byte images built in the test, and Info-ZIP's zip command.
#ifndef VANDREL_TESTS_TESTING_ZIP_TEST_UTIL_H_
#define VANDREL_TESTS_TESTING_ZIP_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bundle/zip_format.h"
#include "tests/testing/test_util.h"

namespace vandrel::testing {

inline uint32_t Crc32Of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw deflate, as ZIP members hold it.
inline std::string RawDeflate(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A member's content already deflated, for content too large to hold in a test.
struct PackedContent {
  std::string deflated;
  uint32_t size = 0;
  uint32_t crc32 = 0;
};

// `size` bytes that begin as a packet does (a header of packet version 2) and go on with zeros,
// deflated piece by piece: about 1 KiB for each MiB.
inline PackedContent DeflatedPacketOfZeros(uint32_t size) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  PackedContent packed;
  packed.size = size;
  std::string piece(1 << 20, '\0');
  piece[18] = 2;  // the packet version, in the first piece only
  char out[1 << 16];
  uint32_t left = size;
  uLong crc = crc32(0, nullptr, 0);
  int flush = Z_NO_FLUSH;
  do {
    const uInt n = left < piece.size() ? left : static_cast<uInt>(piece.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), n);
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = n;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      if (deflate(&z, flush) == Z_STREAM_ERROR) std::abort();
      packed.deflated.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
    piece[18] = 0;
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  packed.crc32 = static_cast<uint32_t>(crc);
  return packed;
}

struct ZipEntry {
  std::string name;
  std::string content;
  uint16_t method = kZipMethodDeflated;
  // When set, a deflated member of this content instead of `content`; not owned.
  const PackedContent* packed = nullptr;
};

// An archive as Info-ZIP lays it out, with the places of its records, so that tests can damage
// them.
struct ZipImage {
  std::string bytes;
  std::vector<size_t> local_offsets;    // each member's local header
  std::vector<size_t> data_offsets;     // each member's compressed data
  std::vector<size_t> central_offsets;  // each member's central directory entry
  size_t end_offset = 0;                // the end record
};

inline ZipImage BuildZip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
  ZipImage image;
  std::string directory;
  for (const ZipEntry& e : entries) {
    const std::string data = e.packed                         ? e.packed->deflated
                             : e.method == kZipMethodDeflated ? RawDeflate(e.content)
                                                              : e.content;
    ZipEntryFields fields;
    fields.method = e.packed ? kZipMethodDeflated : e.method;
    fields.crc32 = e.packed ? e.packed->crc32 : Crc32Of(e.content);
    fields.compressed_size = static_cast<uint32_t>(data.size());
    fields.size = e.packed ? e.packed->size : static_cast<uint32_t>(e.content.size());
    fields.name_length = static_cast<uint16_t>(e.name.size());
    ZipLocalHeader local;
    local.fields = fields;
    ZipCentralHeader central;
    central.fields = fields;
    central.local_header_offset = static_cast<uint32_t>(image.bytes.size());

    char raw[ZipCentralHeader::kSize];
    image.local_offsets.push_back(image.bytes.size());
    local.EncodeTo(raw);
    image.bytes.append(raw, ZipLocalHeader::kSize);
    image.bytes += e.name;
    image.data_offsets.push_back(image.bytes.size());
    image.bytes += data;
    central.EncodeTo(raw);
    directory.append(raw, ZipCentralHeader::kSize);
    directory += e.name;
  }
  ZipEndRecord end;
  end.disk_entries = end.total_entries = static_cast<uint16_t>(entries.size());
  end.directory_size = static_cast<uint32_t>(directory.size());
  end.directory_offset = static_cast<uint32_t>(image.bytes.size());
  end.comment_length = static_cast<uint16_t>(comment.size());
  size_t central_offset = image.bytes.size();
  for (const ZipEntry& e : entries) {
    image.central_offsets.push_back(central_offset);
    central_offset += ZipCentralHeader::kSize + e.name.size();
  }
  image.bytes += directory;
  image.end_offset = image.bytes.size();
  char raw[ZipEndRecord::kSize];
  end.EncodeTo(raw);
  image.bytes.append(raw, ZipEndRecord::kSize);
  image.bytes += comment;
  return image;
}

// The path of Info-ZIP's zip on PATH, or "".
inline std::string FindZipCommand() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/zip";
    if (FileExists(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace vandrel::testing

#endif  // VANDREL_TESTS_TESTING_ZIP_TEST_UTIL_H_
