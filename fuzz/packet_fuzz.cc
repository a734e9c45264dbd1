// Arbitrary bytes as a packet: it loads or raises StreamError "Invalid stream format.", nothing
// else; and a message read from a stream equals the same message read from memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
         a.msg_id == b.msg_id && a.reply_id == b.reply_id && same_date(a.date_time, b.date_time) &&
         a.from_name == b.from_name && a.to_name == b.to_name && a.subject == b.subject &&
         a.area == b.area && a.origin_addr == b.origin_addr && a.lines == b.lines &&
         a.kludges == b.kludges && a.seen_by == b.seen_by;
}

bool IsFormatError(const vandrel::StreamError& e) {
  return std::strcmp(e.what(), "Invalid stream format.") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The whole packet. Any exception other than the format error escapes and aborts the run.
  {
    vandrel::MemoryStream stream(bytes);
    vandrel::Packet packet;
    try {
      packet.LoadFromStream(stream);
      Check(stream.Position() == stream.Size());
    } catch (const vandrel::StreamError& e) {
      Check(IsFormatError(e));
    }
    for (const auto& message : packet.messages) Touch(*message);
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
