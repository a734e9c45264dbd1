// Arbitrary bytes as a packet: it loads or raises EStreamError "Invalid stream format.", nothing
// else; and a message read from a stream equals the same message read from memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fidopkt/fido_pkt_message.h"
#include "fidopkt/orv_fido_packet.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Touches every byte the views reach, so the sanitizer sees a dangling or overlong view.
size_t Touch(const vandrel::TFidoPktMessage& m) {
  size_t sum =
      m.FromName.size() + m.ToName.size() + m.Subject.size() + m.Area.size() + m.OriginAddr.size();
  for (const auto* list : {&m.Lines, &m.Kludges, &m.SeenBy})
    for (std::string_view line : *list)
      for (char c : line) sum += static_cast<unsigned char>(c);
  Check(m.FromName.size() <= 36 && m.ToName.size() <= 36 && m.Subject.size() <= 72 &&
        m.Area.size() <= 40 && m.OriginAddr.size() <= 16);
  return sum;
}

bool SameMessage(const vandrel::TFidoPktMessage& a, const vandrel::TFidoPktMessage& b) {
  auto same_date = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  return a.OrigNode == b.OrigNode && a.DestNode == b.DestNode && a.OrigNet == b.OrigNet &&
         a.DestNet == b.DestNet && a.Attribute == b.Attribute && a.Cost == b.Cost &&
         a.MsgId == b.MsgId && a.ReplyId == b.ReplyId && same_date(a.DateTime, b.DateTime) &&
         a.FromName == b.FromName && a.ToName == b.ToName && a.Subject == b.Subject &&
         a.Area == b.Area && a.OriginAddr == b.OriginAddr && a.Lines == b.Lines &&
         a.Kludges == b.Kludges && a.SeenBy == b.SeenBy;
}

bool IsFormatError(const vandrel::EStreamError& e) {
  return std::strcmp(e.what(), "Invalid stream format.") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The whole packet. Any exception other than the format error escapes and aborts the run.
  {
    vandrel::MemoryStream stream(bytes);
    vandrel::TOrvFidoPacket packet;
    try {
      packet.LoadFromStream(stream);
      Check(stream.Position() == stream.Size());
    } catch (const vandrel::EStreamError& e) {
      Check(IsFormatError(e));
    }
    for (int i = 0; i < packet.Messages.Count(); ++i) Touch(*packet.Messages.GetItem(i));
  }

  // One message at the start of the bytes, from a stream (read in blocks) and from memory.
  vandrel::TFidoPktMessage from_stream, from_buffer;
  vandrel::MemoryStream stream(bytes);
  bool stream_ok = true, buffer_ok = true;
  try {
    from_stream.LoadFromStream(stream);
  } catch (const vandrel::EStreamError& e) {
    Check(IsFormatError(e));
    stream_ok = false;
  }
  size_t pos = 0;
  try {
    from_buffer.LoadFromBuffer(bytes, &pos);
  } catch (const vandrel::EStreamError& e) {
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
