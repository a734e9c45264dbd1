// Arbitrary bytes as a packet: it loads or raises StreamError "Invalid stream format.", nothing
// else; read in pieces it gives the same messages and the same error; and a message read from a
// stream equals the same message read from memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fidopkt/packet.h"
#include "fidopkt/packet_message.h"
#include "util/errors.h"
#include "util/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Touches every byte the views reach, so the sanitizer sees a dangling or overlong view.
size_t Touch(const vandrel::PacketMessage& m) {
  size_t sum = m.from_name.size() + m.to_name.size() + m.subject.size() + m.area.size() +
               m.origin_addr.size();
  for (const auto* list : {&m.lines, &m.kludges, &m.seen_by})
    for (std::string_view line : *list)
      for (char c : line) sum += static_cast<unsigned char>(c);
  Check(m.from_name.size() <= 36 && m.to_name.size() <= 36 && m.subject.size() <= 72 &&
        m.area.size() <= 40 && m.origin_addr.size() <= 16);
  return sum;
}

bool SameMessage(const vandrel::PacketMessage& a, const vandrel::PacketMessage& b) {
  auto same_date = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return a.orig_node == b.orig_node && a.dest_node == b.dest_node && a.orig_net == b.orig_net &&
         a.dest_net == b.dest_net && a.attribute == b.attribute && a.cost == b.cost &&
         a.msg_id == b.msg_id && a.reply_id == b.reply_id && a.msgid_text == b.msgid_text &&
         same_date(a.date_time, b.date_time) && a.from_name == b.from_name &&
         a.to_name == b.to_name && a.subject == b.subject && a.area == b.area &&
         a.origin_addr == b.origin_addr && a.lines == b.lines && a.kludges == b.kludges &&
         a.seen_by == b.seen_by;
}

bool IsFormatError(const vandrel::StreamError& e) {
  return std::strcmp(e.what(), "Invalid stream format.") == 0;
}

// The error's detail, "" for none; anything but the format error aborts.
template <typename F>
std::string DetailOf(F load) {
  try {
    load();
  } catch (const vandrel::StreamError& e) {
    Check(IsFormatError(e));
    return e.detail();
  }
  return "";
}

// The packet parsed whole (the reference) and, as the program reads it, in pieces of
// `piece_size` bytes, with `options`: the same header, the same messages in the same order (but
// the one that failed, which the whole parse keeps and the pieces do not hand on), the same error
// text (numbers and offsets included), and every byte read when the packet loads.
void CheckPieces(const std::string& bytes, size_t piece_size,
                 const vandrel::MessageReadOptions& options) {
  vandrel::Packet whole;
  whole.read_options = options;
  const std::string whole_error = DetailOf([&] { whole.LoadFromBuffer(bytes); });
  for (const auto& message : whole.messages) Touch(*message);
  vandrel::Packet pieces;
  pieces.read_options = options;
  size_t read = 0, handed = 0;
  const std::string pieces_error = DetailOf([&] {
    vandrel::PacketReader reader(std::make_unique<vandrel::MemoryStream>(bytes), piece_size);
    while (!reader.done()) {
      const vandrel::PacketPiece piece = reader.NextPiece();
      Check(piece.offset == read && bytes.compare(read, piece.bytes.size, piece.bytes.view()) == 0);
      read += piece.bytes.size;
      pieces.ReadPiece(piece, [&](const vandrel::PacketMessage& message) {
        Check(handed < whole.messages.size() && SameMessage(message, *whole.messages[handed]));
        Touch(message);
        ++handed;
      });
    }
  });
  if (bytes.empty()) return;  // no packet to read: "the file is empty" against no header
  Check(pieces_error == whole_error);
  Check(handed == whole.messages.size() ||
        (!whole_error.empty() && handed + 1 == whole.messages.size()));
  if (pieces_error.empty()) Check(read == bytes.size());
  std::string a(vandrel::PacketHeader::kSize, '\0'), b = a;
  pieces.header.EncodeTo(a.data());
  whole.header.EncodeTo(b.data());
  Check(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Whole and in pieces cut at several sizes, the last byte choosing one more, with no reading
  // option and with every one on: other character sets, LF line ends, netmail. Any exception
  // other than the format error escapes and aborts the run.
  vandrel::MessageReadOptions all;
  all.decode_chrs = true;
  all.drop_linefeeds = true;
  all.netmail_area = "NETMAIL";
  all.lenient_packet_end = true;
  const size_t chosen = size ? 1 + data[size - 1] % 97 : 1;
  for (size_t piece_size : {size_t{1}, size_t{16}, chosen, size_t{4096}}) {
    CheckPieces(bytes, piece_size, {});
    CheckPieces(bytes, piece_size, all);
  }

  // One message at the start of the bytes, from a stream (read in blocks) and from memory.
  vandrel::PacketMessage from_stream, from_buffer;
  vandrel::MemoryStream stream(bytes);
  bool stream_ok = true, buffer_ok = true;
  try {
    from_stream.LoadFromStream(stream);
  } catch (const vandrel::StreamError& e) {
    Check(IsFormatError(e));
    stream_ok = false;
  }
  size_t pos = 0;
  try {
    from_buffer.LoadFromBuffer(bytes, &pos);
  } catch (const vandrel::StreamError& e) {
    Check(IsFormatError(e));
    buffer_ok = false;
  }
  Check(stream_ok == buffer_ok);
  if (stream_ok) {
    Check(static_cast<size_t>(stream.Position()) == pos);
    Check(SameMessage(from_stream, from_buffer));
    Touch(from_stream);
  }
  return 0;
}
