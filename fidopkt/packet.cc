// Packet framing: header, messages while at least a message head and one byte remain, and the
// zero word that must end the file exactly.
#include "fidopkt/packet.h"

#include <cstring>
#include <memory>

#include "util/bytes.h"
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

// The header's words; its bytes and byte arrays are read and written by hand.
using Header = PacketHeader;
constexpr Le16Field<Header> kHeaderWords[] = {
    {&Header::orig_node, Header::kOrigNodeOffset},
    {&Header::dest_node, Header::kDestNodeOffset},
    {&Header::year, Header::kYearOffset},
    {&Header::month, Header::kMonthOffset},
    {&Header::day, Header::kDayOffset},
    {&Header::hour, Header::kHourOffset},
    {&Header::minute, Header::kMinuteOffset},
    {&Header::second, Header::kSecondOffset},
    {&Header::baud, Header::kBaudOffset},
    {&Header::packet_type, Header::kPacketTypeOffset},
    {&Header::orig_net, Header::kOrigNetOffset},
    {&Header::dest_net, Header::kDestNetOffset},
    {&Header::orig_zone, Header::kOrigZoneOffset},
    {&Header::dest_zone, Header::kDestZoneOffset},
};

}  // namespace

PacketHeader PacketHeader::DecodeFrom(const void* in) {
  auto b = static_cast<const uint8_t*>(in);
  PacketHeader h;
  DecodeLe16Fields(kHeaderWords, in, &h);
  h.product_code = b[kProductCodeOffset];
  h.serial = b[kSerialOffset];
  std::memcpy(h.password.data(), b + kPasswordOffset, kPasswordSize);
  std::memcpy(h.fill.data(), b + kFillOffset, kFillSize);
  return h;
}

void PacketHeader::EncodeTo(void* out) const {
  auto b = static_cast<uint8_t*>(out);
  EncodeLe16Fields(kHeaderWords, *this, out);
  b[kProductCodeOffset] = product_code;
  b[kSerialOffset] = serial;
  std::memcpy(b + kPasswordOffset, password.data(), kPasswordSize);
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
    try {
      messages.back()->LoadFromBuffer(data, &pos);
    } catch (StreamError& error) {
      // A failed message leaves pos at its start, where the user would look.
      error.AddContext(StrPrintf("message %zu at offset %zu", messages.size(), pos));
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

void Packet::LoadFromStream(Stream& stream) {
  const int64_t start = stream.Position();
  const int64_t left = stream.Size() - start;
  if (left <= 0) throw StreamError::Malformed("the file is empty");
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(left));
  const int64_t got = ReadFully(stream, buffer.get(), left);
  LoadFromBuffer(std::string_view(buffer.get(), static_cast<size_t>(got)));
}

void Packet::LoadFromFile(Platform& platform, const std::string& file_name) {
  auto stream = platform.OpenFile(file_name, OpenMode::kRead);
  LoadFromStream(*stream);
}

}  // namespace vandrel
