// The seekable byte-stream abstraction: file streams, an in-memory stream, and the block copy.
#ifndef VANDREL_UTIL_STREAM_H_
#define VANDREL_UTIL_STREAM_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/io_status.h"

namespace vandrel {

enum SeekOrigin : int { kFromBeginning = 0, kFromCurrent = 1, kFromEnd = 2 };

class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Moves up to `count` bytes; returns the number moved, 0 when the system call fails (its errno
  // then in last_error()). Never throws.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. A file stream raises FileError (with the path and the host's
  // error) when the host cannot seek, a seek before the start included.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  // Moves up to `count` bytes from `offset` on, as Seek then Read do (the default). A host's
  // file stream reads there without moving its position, and may be read so from several
  // threads at once; the default may not.
  virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t count) {
    Seek(offset, kFromBeginning);
    return Read(buffer, count);
  }
  // Whether ReadAt may be called from several threads at once; such streams (the hosts' files)
  // may also be destroyed on any thread, side by side with each other.
  virtual bool ReadsAtFromThreads() const { return false; }
  // Makes what was written durable (fsync for files); the failure carries the host's error.
  virtual IoStatus Flush() { return {}; }

  int64_t Position() { return Seek(0, kFromCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, kFromBeginning); }
  // A file stream raises FileError when the host cannot tell the size.
  virtual int64_t Size();

  // Read or write exactly `count` bytes, else raise StreamError "Stream read error" /
  // "Stream write error", naming FilePath() and, when the host gave one, its error ("cannot
  // write file: No space left on device").
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);

  // The host's errno of the last Read or Write, 0 when it failed none (a short read at the end
  // of a file included).
  int last_error() const { return last_error_; }
  // The file the stream moves bytes of, for causes; "" for a stream of no file.
  virtual std::string FilePath() const { return ""; }

 protected:
  // Set by each Read and Write of a host stream: 0 first, the errno when the host fails it.
  void set_last_error(int err) { last_error_ = err; }

 private:
  StreamError ShortTransfer(const char* what, const char* action) const;

  int last_error_ = 0;
};

// The largest piece CopyStream moves at once. Streams that react to the size of each write (the
// duplicate ring places every write on its own) see exactly these pieces.
inline constexpr int64_t kCopyPieceSize = 1024;

// Copies `count` bytes from the current position of `source` to `dest` in pieces of at most
// kCopyPieceSize bytes. Nothing happens for count <= 0. Raises StreamError on a short read or
// write.
void CopyStream(Stream& dest, Stream& source, int64_t count);

// Reads `count` bytes at `offset` into `to` with ReadAt, in parts of at least `part_size` bytes
// side by side (at most `max_parts`), and returns how many came whole from `offset` on: up to the
// first part that came short, the bytes it did bring included. Leaves the position alone. For a
// stream that may be read from several threads (ReadsAtFromThreads), whose new pages cost the
// host more than the copy; a caller reads on in order from what this returns.
int64_t ReadAtInParts(Stream& source, int64_t offset, char* to, int64_t count, size_t part_size,
                      size_t max_parts);

// A growable in-memory stream.
class MemoryStream : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  const std::string& data() const { return data_; }
  std::string& data() { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Whether no stream is listed twice (for the checks of calls that take several at once).
inline bool DistinctStreams(std::span<Stream* const> streams) {
  std::vector<const Stream*> sorted(streams.begin(), streams.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

}  // namespace vandrel

#endif  // VANDREL_UTIL_STREAM_H_
