// A reader of the ZIP container as mailers write bundles: one disk, members stored or deflated,
// no encryption, no ZIP64. Everything is checked against the central directory before a byte of
// a member is given out, and nothing outside the stream's size is ever read.
#ifndef VANDREL_BUNDLE_ZIP_READER_H_
#define VANDREL_BUNDLE_ZIP_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {

// The bytes are not an archive this reader takes: not a ZIP archive, damaged, or one that uses
// what it refuses (ZIP64, encryption, several disks, another compression method). The message
// says which, in English.
class ZipError : public Error {
 public:
  using Error::Error;
};

struct ZipMember {
  std::string name;     // the stored bytes, unchecked: a name, not a path
  uint16_t method = 0;  // kZipMethodStored or kZipMethodDeflated
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  int64_t data_offset = 0;  // of its compressed bytes in the stream
};

class ZipReader {
 public:
  // Called with each piece of a member's content, in order.
  using Sink = std::function<void(const char* data, size_t size)>;

  // Reads and checks the end record, the central directory and every member's local header of
  // the whole of `stream`, which must outlive the reader and is not owned. Raises ZipError when
  // the bytes are not an archive it takes (see above), StreamError "Stream read error" when the
  // stream fails to give bytes that lie within its size.
  explicit ZipReader(Stream& stream);

  // In the central directory's order.
  const std::vector<ZipMember>& members() const { return members_; }

  // Gives member `index`'s content to `sink`. Raises ZipError when its data does not inflate,
  // does not end exactly at its compressed size, or does not give exactly its size and CRC-32;
  // part of the content may have gone to `sink` by then. Raises StreamError as above, and
  // whatever `sink` raises. REQUIRES: index < members().size().
  void Extract(size_t index, const Sink& sink);
  // The whole content of member `index`, with the same checks.
  std::string ExtractToString(size_t index);

 private:
  // Exactly `count` bytes at `offset`; ZipError when they do not lie within the stream.
  void ReadAt(int64_t offset, void* buffer, size_t count);
  void ReadDirectory();
  void CheckLocalHeaders();

  Stream& stream_;
  int64_t size_ = 0;
  int64_t directory_offset_ = 0;
  uint32_t directory_size_ = 0;
  uint16_t entries_ = 0;
  std::vector<ZipMember> members_;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_ZIP_READER_H_
