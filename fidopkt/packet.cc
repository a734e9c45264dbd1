// Packet framing: header, messages while at least a message head and one byte remain and no zero
// word begins them, and that zero word, which must end the file (or be followed by padding alone,
// when that is allowed).
#include "fidopkt/packet.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/bytes.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// PacketReader::ReadInParts: parts of at least this many bytes, at most kMostReadParts.
constexpr size_t kReadPartSize = size_t{256} << 10;
constexpr size_t kMostReadParts = 4;

// A read the host failed is no short packet: the file is not to blame.
void RequireHostRead(const Stream& stream) {
  if (stream.last_error() != 0)
    throw FileError("Cannot read file", stream.FilePath(), stream.last_error());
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

// The originating zone of type 2, else the one type 2+ repeats in the fill; 0 for none.
uint16_t OriginZone(const PacketHeader& header) {
  if (header.orig_zone != 0) return header.orig_zone;
  return GetLE16(header.fill.data() +
                 (PacketHeader::kOrigZone2PlusOffset - PacketHeader::kFillOffset));
}

// The whole messages at the start of `bytes` from `start` on.
struct WholeMessages {
  size_t count = 0;
  size_t end;               // where the first that is not whole begins
  bool bad_type = false;    // what follows them is no message
  bool terminator = false;  // it is the packet's terminator
};

// Whole messages are framed by the packet's parse exactly as here, wherever the packet ends; a
// bad type fails the packet whatever follows.
WholeMessages FrameWholeMessages(std::string_view bytes, size_t start) {
  WholeMessages framed;
  framed.end = start;
  while (framed.end <= bytes.size() && bytes.size() - framed.end >= kMinMessageBytes) {
    const MessageFrame frame = MessageFrame::Find(bytes, framed.end);
    if (frame.status != MessageFrame::Status::kWhole) {
      framed.bad_type = frame.status == MessageFrame::Status::kBadType;
      framed.terminator = framed.bad_type && frame.type == 0;
      break;
    }
    framed.end = frame.end;
    ++framed.count;
  }
  return framed;
}

}  // namespace

bool IsTerminatorAt(std::string_view data, size_t pos) {
  return pos <= data.size() && data.size() - pos >= kPacketTerminatorSize && data[pos] == 0 &&
         data[pos + 1] == 0;
}

bool IsPadding(std::string_view bytes) {
  for (char c : bytes)
    if (c != '\0' && c != '\x1A') return false;
  return true;
}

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

size_t Packet::TakeHeader(std::string_view data) {
  // Data shorter than a header is no packet; the framing check of the end says so.
  const bool has_header = data.size() >= PacketHeader::kSize;
  header = has_header ? PacketHeader::DecodeFrom(data.data()) : PacketHeader();
  return has_header ? PacketHeader::kSize : data.size();
}

void Packet::LoadFromBuffer(std::string_view data) {
  const size_t pos = TakeHeader(data);
  LoadMessages(data, pos, 0, 1, true, OriginZone(header), {});
}

size_t Packet::ReadPiece(const PacketPiece& piece,
                         const std::function<void(const PacketMessage&)>& take) {
  return ReadPiecePlaced(piece,
                         [&take](const PacketMessage& message, MessagePlace) { take(message); });
}

size_t Packet::ReadPiecePlaced(const PacketPiece& piece, const PlacedTake& take) {
  const std::string_view data = piece.bytes.view();
  const size_t pos = piece.offset == 0 ? TakeHeader(data) : 0;
  return LoadMessages(data, pos, piece.offset, piece.first_message, piece.last, piece.zone,
                      piece.after_end, &take);
}

size_t Packet::LoadMessages(std::string_view data, size_t pos, size_t offset, size_t first_number,
                            bool last, uint16_t zone, const PacketTail& after_end,
                            const PlacedTake* take) {
  // Handed on one by one, a message reuses the buffers of the one before.
  PacketMessage reused;
  size_t count = 0;
  // A zero type word where a message would begin is the terminator, however much follows it.
  for (; data.size() - pos >= kMinMessageBytes && !IsTerminatorAt(data, pos); ++count) {
    PacketMessage* message = &reused;
    if (take == nullptr) message = messages.emplace_back(std::make_unique<PacketMessage>()).get();
    const size_t start = pos;
    try {
      message->LoadFromBuffer(data, &pos, read_options, zone);
    } catch (StreamError& error) {
      // A failed message leaves pos at its start, where the user would look.
      error.AddContext(StrPrintf("message %zu at offset %zu", first_number + count, offset + pos));
      throw;
    }
    if (take != nullptr) (*take)(*message, MessagePlace{offset + start, pos - start});
  }
  const size_t left = data.size() - pos;
  if (!last) {
    // The reader cuts only after whole messages; bytes left here would be lost without a word.
    if (left != 0) throw std::logic_error("a packet piece cut inside a message");
    return count;
  }
  const size_t packet_size = offset + data.size();
  if (packet_size < PacketHeader::kSize)
    throw StreamError::Malformed(StrPrintf("%zu bytes, shorter than a packet header", packet_size));
  if (IsTerminatorAt(data, pos)) {
    const std::string_view rest = data.substr(pos + kPacketTerminatorSize);
    const uint64_t after = rest.size() + after_end.bytes;
    if (after == 0) return count;
    if (read_options.lenient_packet_end && IsPadding(rest) && after_end.padding) return count;
    throw StreamError::Malformed(StrPrintf(
        "at offset %zu: %llu byte%s after the packet's end", offset + pos + kPacketTerminatorSize,
        static_cast<unsigned long long>(after), after == 1 ? "" : "s"));
  }
  if (left == 0) throw StreamError::Malformed("the packet ends without its terminating zero word");
  throw StreamError::Malformed(
      StrPrintf("at offset %zu: %zu byte%s left, not the terminating zero word", offset + pos, left,
                left == 1 ? "" : "s"));
}

PacketReader::PacketReader(std::unique_ptr<Stream> stream, size_t piece_size)
    : stream_(std::move(stream)), piece_size_(piece_size > 0 ? piece_size : 1) {
  assert(piece_size > 0);
  const int64_t start = stream_->Position();
  const int64_t left = stream_->Size() - start;
  if (left <= 0) throw StreamError::Malformed("the file is empty");
  unread_ = static_cast<uint64_t>(left);
}

std::unique_ptr<PacketReader> PacketReader::OpenFile(Platform& platform,
                                                     const std::string& file_name,
                                                     size_t piece_size) {
  return std::make_unique<PacketReader>(platform.OpenFile(file_name, OpenMode::kRead), piece_size);
}

size_t PacketReader::NextPieceBytes() const {
  return carry_.size + static_cast<size_t>(std::min<uint64_t>(piece_size_, unread_));
}

void PacketReader::Fill(PacketBytes& buffer, size_t& capacity, size_t want) {
  // Never more room than the file can still fill: a small packet costs its own size, as whole.
  want = static_cast<size_t>(std::min<uint64_t>(want, buffer.size + unread_));
  if (want > capacity) {
    auto grown = std::make_unique_for_overwrite<char[]>(want);
    if (buffer.size) std::memcpy(grown.get(), buffer.data.get(), buffer.size);
    buffer.data = std::move(grown);
    capacity = want;
  }
  if (want - buffer.size >= 2 * kReadPartSize && stream_->ReadsAtFromThreads())
    ReadInParts(buffer, want);
  while (buffer.size < want && !at_end_) {
    const int64_t got =
        stream_->Read(buffer.data.get() + buffer.size, static_cast<int64_t>(want - buffer.size));
    if (got <= 0) {
      RequireHostRead(*stream_);
      at_end_ = true;
      break;
    }
    buffer.size += static_cast<size_t>(got);
    unread_ -= static_cast<uint64_t>(got);
  }
  if (unread_ == 0) at_end_ = true;
}

void PacketReader::ReadInParts(PacketBytes& buffer, size_t want) {
  // A large packet is read on the thread that cuts its pieces, while the workers parse them:
  // read in one call there, copying it from the host's cache was most of that thread's time.
  // The reads in order go on from the first part that came short, as after a short read.
  const int64_t start = stream_->Position();
  const auto done = static_cast<size_t>(
      ReadAtInParts(*stream_, start, buffer.data.get() + buffer.size,
                    static_cast<int64_t>(want - buffer.size), kReadPartSize, kMostReadParts));
  stream_->Seek(start + static_cast<int64_t>(done), kFromBeginning);
  buffer.size += done;
  unread_ -= std::min<uint64_t>(unread_, done);
}

void PacketReader::CountRest(PacketTail* tail) {
  // Of the bytes after the terminator the parse needs only their number (for its error) and
  // whether all are padding (for whether there is one); kept, they would cost memory for nothing.
  PacketBytes block;
  size_t capacity = 0;
  while (!at_end_) {
    block.size = 0;
    Fill(block, capacity, piece_size_);
    tail->bytes += block.size;
    if (tail->padding) tail->padding = IsPadding(block.view());
  }
}

void PacketReader::CarryFrom(PacketBytes& buffer, size_t pos) {
  const size_t tail = buffer.size - pos;
  carry_capacity_ = tail + static_cast<size_t>(std::min<uint64_t>(piece_size_, unread_));
  carry_.data = std::make_unique_for_overwrite<char[]>(carry_capacity_);
  if (tail) std::memcpy(carry_.data.get(), buffer.data.get() + pos, tail);
  carry_.size = tail;
  buffer.size = pos;
  offset_ += pos;
}

PacketPiece PacketReader::NextPiece() {
  assert(!done_);
  PacketPiece piece;
  piece.offset = offset_;
  piece.first_message = next_message_;
  PacketBytes buffer = std::move(carry_);
  carry_.size = 0;
  size_t capacity = carry_capacity_;
  carry_capacity_ = 0;
  const size_t start = offset_ == 0 ? PacketHeader::kSize : 0;  // where the messages begin
  size_t want = buffer.size + piece_size_;
  for (;;) {
    Fill(buffer, capacity, want);
    if (offset_ == 0 && buffer.size >= PacketHeader::kSize)
      zone_ = OriginZone(PacketHeader::DecodeFrom(buffer.data.get()));
    piece.zone = zone_;
    // The file read to its end is one piece, framed by its parse alone: framed here too, a whole
    // small packet was walked twice, once on the thread that reads.
    const WholeMessages framed =
        at_end_ ? WholeMessages{} : FrameWholeMessages(buffer.view(), start);
    if (at_end_ || framed.bad_type) {
      piece.last = true;
      piece.bytes = std::move(buffer);
      if (framed.terminator) CountRest(&piece.after_end);
      done_ = true;
      return piece;
    }
    if (framed.count > 0) {
      CarryFrom(buffer, framed.end);
      next_message_ += framed.count;
      piece.bytes = std::move(buffer);
      return piece;
    }
    // A message longer than the piece: the room doubles, so that framing it again and again
    // costs no more than reading it.
    want = buffer.size + std::max(buffer.size, piece_size_);
  }
}

}  // namespace vandrel
