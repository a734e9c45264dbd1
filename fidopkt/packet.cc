// Packet framing: header, messages while at least a message head and one byte remain, and the
// zero word that must end the file exactly.
#include "fidopkt/packet.h"

#include <memory>

#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Reads up to `count` bytes, going on after short reads; returns how many arrived.
int64_t ReadFully(Stream& stream, char* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const int64_t got = stream.Read(buffer + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

}  // namespace

void Packet::LoadFromBuffer(std::string_view data) {
  const size_t header_size = data.size() < PacketHeader::kSize ? data.size() : PacketHeader::kSize;
  header.assign(data.substr(0, header_size));
  size_t pos = header_size;
  // 15 = a message head plus at least one byte; fewer can only be the terminator.
  while (data.size() - pos >= PackedMessageHeader::kSize + 1) {
    try {
      messages.AddNew().LoadFromBuffer(data, &pos);
    } catch (StreamError& error) {
      // A failed message leaves pos at its start, where the user would look.
      error.AddContext(StrPrintf("message %d at offset %zu", messages.Count(), pos));
      throw;
    }
  }
  const size_t left = data.size() - pos;
  if (left == kPacketTerminatorSize && data[pos] == 0 && data[pos + 1] == 0) return;
  if (data.size() < PacketHeader::kSize)
    throw StreamError::Malformed(StrPrintf("%zu bytes, shorter than a packet header", data.size()));
  if (left == 0) throw StreamError::Malformed("the packet ends without its terminating zero word");
  throw StreamError::Malformed(
      StrPrintf("at offset %zu: %zu byte%s left, not the terminating zero word", pos, left,
                left == 1 ? "" : "s"));
}

PacketBytes Packet::ReadBytes(Stream& stream) {
  const int64_t start = stream.Position();
  const int64_t left = stream.Size() - start;
  if (left <= 0) throw StreamError::Malformed("the file is empty");
  PacketBytes bytes{std::make_unique_for_overwrite<char[]>(static_cast<size_t>(left)), 0};
  bytes.size = static_cast<size_t>(ReadFully(stream, bytes.data.get(), left));
  return bytes;
}

PacketBytes Packet::ReadFileBytes(Platform& platform, const std::string& file_name) {
  auto stream = platform.OpenFile(file_name, OpenMode::kRead);
  return ReadBytes(*stream);
}

void Packet::LoadFromStream(Stream& stream) { LoadFromBuffer(ReadBytes(stream).view()); }

void Packet::LoadFromFile(Platform& platform, const std::string& file_name) {
  auto stream = platform.OpenFile(file_name, OpenMode::kRead);
  LoadFromStream(*stream);
}

}  // namespace vandrel
