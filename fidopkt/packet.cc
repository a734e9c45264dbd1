// Packet framing: header, messages while at least a message head and one byte remain, and the
// zero word that must end the file exactly.
#include "fidopkt/packet.h"

#include <cstring>
#include <memory>

#include "util/bytes.h"
#include "util/errors.h"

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

PacketHeader PacketHeader::DecodeFrom(const void* in) {
  auto b = static_cast<const uint8_t*>(in);
  PacketHeader h;
  h.orig_node = GetLE16(b + kOrigNodeOffset);
  h.dest_node = GetLE16(b + kDestNodeOffset);
  h.year = GetLE16(b + kYearOffset);
  h.month = GetLE16(b + kMonthOffset);
  h.day = GetLE16(b + kDayOffset);
  h.hour = GetLE16(b + kHourOffset);
  h.minute = GetLE16(b + kMinuteOffset);
  h.second = GetLE16(b + kSecondOffset);
  h.baud = GetLE16(b + kBaudOffset);
  h.packet_type = GetLE16(b + kPacketTypeOffset);
  h.orig_net = GetLE16(b + kOrigNetOffset);
  h.dest_net = GetLE16(b + kDestNetOffset);
  h.product_code = b[kProductCodeOffset];
  h.serial = b[kSerialOffset];
  std::memcpy(h.password.data(), b + kPasswordOffset, kPasswordSize);
  h.orig_zone = GetLE16(b + kOrigZoneOffset);
  h.dest_zone = GetLE16(b + kDestZoneOffset);
  std::memcpy(h.fill.data(), b + kFillOffset, kFillSize);
  return h;
}

void PacketHeader::EncodeTo(void* out) const {
  auto b = static_cast<uint8_t*>(out);
  PutLE16(b + kOrigNodeOffset, orig_node);
  PutLE16(b + kDestNodeOffset, dest_node);
  PutLE16(b + kYearOffset, year);
  PutLE16(b + kMonthOffset, month);
  PutLE16(b + kDayOffset, day);
  PutLE16(b + kHourOffset, hour);
  PutLE16(b + kMinuteOffset, minute);
  PutLE16(b + kSecondOffset, second);
  PutLE16(b + kBaudOffset, baud);
  PutLE16(b + kPacketTypeOffset, packet_type);
  PutLE16(b + kOrigNetOffset, orig_net);
  PutLE16(b + kDestNetOffset, dest_net);
  b[kProductCodeOffset] = product_code;
  b[kSerialOffset] = serial;
  std::memcpy(b + kPasswordOffset, password.data(), kPasswordSize);
  PutLE16(b + kOrigZoneOffset, orig_zone);
  PutLE16(b + kDestZoneOffset, dest_zone);
  std::memcpy(b + kFillOffset, fill.data(), kFillSize);
}

void Packet::LoadFromBuffer(std::string_view data) {
  // Data shorter than a header is no packet; the framing check below says so.
  const bool has_header = data.size() >= PacketHeader::kSize;
  header = has_header ? PacketHeader::DecodeFrom(data.data()) : PacketHeader();
  size_t pos = has_header ? PacketHeader::kSize : data.size();
  // 15 = a message head plus at least one byte; fewer can only be the terminator.
  while (data.size() - pos >= PackedMessageHeader::kSize + 1) {
    messages.push_back(std::make_unique<PacketMessage>());
    messages.back()->LoadFromBuffer(data, &pos);
  }
  if (data.size() - pos != kPacketTerminatorSize || data[pos] != 0 || data[pos + 1] != 0)
    throw StreamError();
}

void Packet::LoadFromStream(Stream& stream) {
  const int64_t start = stream.Position();
  const int64_t left = stream.Size() - start;
  if (left <= 0) throw StreamError();
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(left));
  const int64_t got = ReadFully(stream, buffer.get(), left);
  LoadFromBuffer(std::string_view(buffer.get(), static_cast<size_t>(got)));
}

void Packet::LoadFromFile(Platform& platform, const std::string& file_name) {
  auto stream = platform.OpenFile(file_name, OpenMode::kRead);
  LoadFromStream(*stream);
}

}  // namespace vandrel
