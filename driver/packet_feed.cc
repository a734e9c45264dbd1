// Reading runs ahead of the packet being told by a fixed rule on sizes, never on the workers'
// progress, so a run's host operations always come in one order.
#include "driver/packet_feed.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "dupecheck/msgid_key.h"
#include "util/errors.h"

namespace vandrel {
namespace {

// How far reading runs ahead: enough to keep every worker busy, little enough that the pieces
// in flight stay a small part of a run's memory. Fixed, not derived from the number of cores or
// the workers' progress, so that a run's host operations come in the same order on every
// machine. A piece is 1 MiB, so that one large packet keeps every worker busy too within a
// read-ahead small beside a store of descriptions (with 4 MiB pieces and 48 MiB ahead, one
// packet of 200 MB took 1.6 times the memory of the same mail in 2,000 packets).
constexpr size_t kPacketsAhead = 32;
// How many packets are opened and read at once (the parallel I/O floor of run_bench reads with
// as many readers).
constexpr size_t kPacketsSideBySide = 8;
constexpr int64_t kBytesAhead = int64_t{16} << 20;
constexpr size_t kPieceSize = size_t{1} << 20;

// Read without drop_linefeeds, a text with CR LF line ends keeps its LFs inside the lines, and
// one with LF ends has no line at all. A packet's messages come from one writer, so the text of
// the first message of each piece tells for the rest, at no cost to the others.
bool FirstTextHasLinefeeds(const PacketPiece& piece) {
  const size_t start = piece.offset == 0 ? PacketHeader::kSize : 0;
  const MessageFrame frame = MessageFrame::Find(piece.bytes.view(), start);
  return frame.status == MessageFrame::Status::kWhole &&
         frame.strings[4].find('\n') != std::string_view::npos;
}

}  // namespace

PacketFeed::PacketFeed(Platform& platform, const FeedOptions& options,
                       const std::vector<DirEntry>& packets, size_t to_hold, size_t workers)
    : platform_(platform),
      options_(options),
      packets_(packets),
      to_hold_(to_hold),
      pool_(workers, [&platform] { platform.PrepareWorkerHeap(); }) {}

PacketInFlight PacketFeed::TakeNext() {
  while (in_flight_.empty() || !in_flight_.front().read_done) ReadStep();
  while (CanReadAhead()) ReadStep();
  while (in_flight_.front().pieces_pending > 0) CollectOldest();
  PacketInFlight packet = std::move(in_flight_.front());
  in_flight_.pop_front();
  return packet;
}

void PacketFeed::ParseInto(const PacketPiece& piece, bool described, ParsedPiece& parsed) const {
  parsed.zone = piece.zone;
  Packet packet;
  packet.read_options = options_.read;
  if (!options_.read.drop_linefeeds)
    parsed.linefeeds = parsed.linefeeds || FirstTextHasLinefeeds(piece);
  // Each message becomes its record at once: the piece's bytes and its records are all that it
  // holds, never its messages' converted text beside them.
  const std::string_view bytes = piece.bytes.view();
  const auto take = [&](const PacketMessage& message, Packet::MessagePlace place) {
    if (!options_.areas.empty() && !options_.areas.count(message.area)) return;
    if (described) {
      parsed.records.push_back(MessageStore::MakeDescription(
          message, bytes.substr(place.offset - piece.offset, place.size), place.offset));
    } else {
      parsed.records.push_back(MessageStore::MakeRecord(message));
    }
    if (options_.text_keys) parsed.keys.push_back(MsgIdTextKey(message.msgid_text));
  };
  parsed.messages += static_cast<int>(packet.ReadPiecePlaced(piece, take));
}

// The piece parsed, or the parse's error, by a worker. With `described` its records are
// descriptions whose texts are read again from the packet when they are written.
std::future<ParsedPiece> PacketFeed::Parse(PacketPiece piece, bool described) {
  std::packaged_task<ParsedPiece()> task([this, piece = std::move(piece), described]() mutable {
    ParsedPiece parsed;
    ParseInto(piece, described, parsed);
    piece.bytes.data.reset();
    return parsed;
  });
  return pool_.Run(std::move(task));
}

// As the driving thread reads and parses a packet piece by piece: a failing parse raises (the
// packet's pieces after it are not read), a failing read ends the packet with read_error. A
// packet that has grown since it was listed is read on to its end here, a piece at a time.
std::future<ParsedPiece> PacketFeed::ReadAndParse(const DirEntry& entry, bool held) {
  std::packaged_task<ParsedPiece()> task([this, &entry, held] {
    ParsedPiece parsed;
    const std::string path = options_.inbound_dir + entry.name;
    std::unique_ptr<PacketReader> reader;
    try {
      if (entry.err != 0) throw FileError("Cannot examine", path, entry.err);
      reader = PacketReader::OpenFile(platform_, path, kPieceSize);
    } catch (...) {
      parsed.read_error = std::current_exception();
      return parsed;
    }
    while (!reader->done()) {
      PacketPiece piece;
      try {
        piece = reader->NextPiece();
      } catch (...) {
        parsed.read_error = std::current_exception();
        return parsed;
      }
      ParseInto(piece, held, parsed);
    }
    if (held) parsed.stream = reader->TakeStream();
    return parsed;
  });
  return pool_.Run(std::move(task));
}

// What the next read step reads at least, unless its file ends first.
int64_t PacketFeed::NextStepBytes() const {
  if (Reading()) return static_cast<int64_t>(in_flight_.back().reader->NextPieceBytes());
  return std::min<int64_t>(std::max<int64_t>(packets_[next_read_].size, 0),
                           static_cast<int64_t>(kPieceSize));
}

bool PacketFeed::CanReadAhead() const {
  if (!Reading() && (next_read_ >= packets_.size() || in_flight_.size() >= kPacketsAhead))
    return false;
  return bytes_pending_ + NextStepBytes() <= kBytesAhead;
}

// Opens the next packets or reads the next piece of the one being read. Collects the oldest
// pieces first while the new one would not fit beside them.
void PacketFeed::ReadStep() {
  while (!pending_.empty() && bytes_pending_ + NextStepBytes() > kBytesAhead) CollectOldest();
  if (Reading()) {
    ReadPiece(in_flight_.back());
  } else {
    OpenSideBySide();
  }
}

// Opens the next packet and those after it that fit beside it (by the rule on sizes, at most
// kPacketsSideBySide, a packet of several pieces only last), so that their pieces are parsed side
// by side. Where the platform lets several threads read, the workers read the small ones.
void PacketFeed::OpenSideBySide() {
  const size_t n = CountSideBySide();
  if (!platform_.ReadsFromThreads()) {
    OpenHere(n);
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    const DirEntry& entry = packets_[next_read_];
    if (entry.size > static_cast<int64_t>(kPieceSize)) {
      OpenHere(1);  // the last of the group
      return;
    }
    PacketInFlight& packet = TakeInFlight();
    packet.read_done = true;  // as far as this thread goes: a worker reads it
    const int64_t bytes = std::max<int64_t>(entry.size, 0);
    pending_.push_back({&packet, ReadAndParse(entry, packet.held), bytes});
    bytes_pending_ += bytes;
    ++packet.pieces_pending;
  }
}

// Opens the next `n` packets here and reads each one's first piece, in order, and hands the
// pieces to the workers.
void PacketFeed::OpenHere(size_t n) {
  struct Opened {
    std::unique_ptr<PacketReader> reader;
    PacketPiece piece;
    std::exception_ptr error;
  };
  std::vector<Opened> opened(n);
  for (size_t k = 0; k < n; ++k) {
    Opened& out = opened[k];
    const DirEntry& entry = packets_[next_read_ + k];
    const std::string path = options_.inbound_dir + entry.name;
    try {
      if (entry.err != 0) throw FileError("Cannot examine", path, entry.err);
      out.reader = PacketReader::OpenFile(platform_, path, kPieceSize);
      out.piece = out.reader->NextPiece();
    } catch (...) {
      out.error = std::current_exception();
    }
  }
  for (Opened& out : opened) {
    PacketInFlight& packet = TakeInFlight();
    if (out.error) {
      packet.read_error = out.error;
      packet.read_done = true;
      continue;
    }
    packet.reader = std::move(out.reader);
    Dispatch(packet, std::move(out.piece));
    // A packet that has grown since it was listed is read to its end before the next one
    // joins, since only the last packet in flight may be left half read.
    while (&out != &opened.back() && !packet.read_done) {
      while (!pending_.empty() && bytes_pending_ + NextStepBytes() > kBytesAhead) CollectOldest();
      ReadPiece(packet);
    }
  }
}

PacketInFlight& PacketFeed::TakeInFlight() {
  PacketInFlight& packet = in_flight_.emplace_back();
  packet.held = next_read_ < to_hold_;
  ++next_read_;
  return packet;
}

size_t PacketFeed::CountSideBySide() const {
  int64_t planned = 0;
  size_t n = 0;
  while (next_read_ + n < packets_.size() && n < kPacketsSideBySide &&
         (n == 0 || in_flight_.size() + n < kPacketsAhead)) {
    const DirEntry& entry = packets_[next_read_ + n];
    const int64_t bytes =
        std::min<int64_t>(std::max<int64_t>(entry.size, 0), static_cast<int64_t>(kPieceSize));
    if (n > 0 && bytes_pending_ + planned + bytes > kBytesAhead) break;
    planned += bytes;
    ++n;
    if (entry.size > static_cast<int64_t>(kPieceSize)) break;
  }
  return n;
}

void PacketFeed::ReadPiece(PacketInFlight& packet) {
  try {
    Dispatch(packet, packet.reader->NextPiece());
  } catch (...) {
    packet.read_error = std::current_exception();
    packet.read_done = true;
    packet.reader.reset();
  }
}

// Hands a piece read to the pool.
void PacketFeed::Dispatch(PacketInFlight& packet, PacketPiece piece) {
  const auto bytes = static_cast<int64_t>(piece.bytes.size);
  pending_.push_back({&packet, Parse(std::move(piece), packet.held), bytes});
  bytes_pending_ += bytes;
  ++packet.pieces_pending;
  if (packet.reader->done()) {
    packet.read_done = true;
    if (packet.held) packet.stream = packet.reader->TakeStream();
    packet.reader.reset();  // closes the file unless it is held
  }
}

void PacketFeed::CollectOldest() {
  PendingPiece piece = std::move(pending_.front());
  pending_.pop_front();
  bytes_pending_ -= piece.bytes;
  PacketInFlight& packet = *piece.packet;
  --packet.pieces_pending;
  try {
    ParsedPiece parsed = piece.parsed.get();
    if (packet.parse_error) return;  // the packet fails; its later records go
    packet.messages += parsed.messages;
    packet.zone = parsed.zone;
    packet.linefeeds = packet.linefeeds || parsed.linefeeds;
    if (packet.records.empty()) {
      packet.records = std::move(parsed.records);
    } else {
      packet.records.insert(packet.records.end(), std::make_move_iterator(parsed.records.begin()),
                            std::make_move_iterator(parsed.records.end()));
    }
    packet.keys.insert(packet.keys.end(), parsed.keys.begin(), parsed.keys.end());
    if (parsed.read_error) packet.read_error = parsed.read_error;
    if (parsed.stream) packet.stream = std::move(parsed.stream);
  } catch (...) {
    if (!packet.parse_error) packet.parse_error = std::current_exception();
    packet.records.clear();
    packet.keys.clear();
  }
}

}  // namespace vandrel
