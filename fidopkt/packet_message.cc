// Parsing of a packed message: fixed head, four strings, and the text split into its lines.
#include "fidopkt/packet_message.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "fidopkt/fido_date.h"
#include "textio/charset.h"
#include "textio/cp866.h"
#include "textio/cp866_block.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// The strings of a packed message, in order, as errors name them.
constexpr int kStringCount = MessageFrame::kStringCount;
constexpr const char* kStringNames[kStringCount] = {"date", "addressee", "sender", "subject",
                                                    "text"};

// CR masks of texts up to this many words (1 MB of text) are kept between messages, so that
// parsing allocates nothing for them in the steady state.
constexpr size_t kKeptMaskWords = size_t{1} << 16;

std::vector<uint16_t>& CrMaskScratch() {
  thread_local std::vector<uint16_t> masks;
  return masks;
}

// Block size for reading a message from a stream.
constexpr int64_t kReadBlock = 4096;

std::string ConvertCut(std::string_view field, size_t length) {
  std::string out(field.substr(0, length));
  Cp866ToCp1251Buf(out.data(), out.data(), static_cast<long long>(out.size()));
  return out;
}

// Decoding comes first: a UTF-8 letter is two bytes of the field, a 1251 one.
std::string DecodeCut(const Charset& charset, std::string_view field, size_t length) {
  std::string out = charset.Decode(field);
  if (out.size() > length) out.resize(length);
  return out;
}

// The decoded text before it gets a buffer of its own size; kept between messages.
char* DecodeScratch(size_t size) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (size > capacity) {
    capacity = size > 2 * capacity ? size : 2 * capacity;
    buffer = std::make_unique_for_overwrite<char[]>(capacity);
  }
  return buffer.get();
}

bool IsLineEnd(char c, bool lf_ends_lines) { return c == '\r' || (lf_ends_lines && c == '\n'); }

// Where the line that begins at `from` ends: its CR (or LF), npos when no line end follows.
size_t LineEnd(std::string_view text, size_t from, bool lf_ends_lines) {
  if (!lf_ends_lines) {
    const void* cr = std::memchr(text.data() + from, '\r', text.size() - from);
    return cr ? static_cast<size_t>(static_cast<const char*>(cr) - text.data())
              : std::string_view::npos;
  }
  for (size_t i = from; i < text.size(); ++i) {
    if (IsLineEnd(text[i], true)) return i;
  }
  return std::string_view::npos;
}

// The character set of a raw text by its first CHRS and first CODEPAGE control lines
// (Charset::FromControlLines); nullptr for none or an unknown name. Control lines are found where
// the line split finds them: a byte 1 at the start of the text or after a line end, in a line that
// a line end closes.
const Charset* FindTextCharset(std::string_view text, bool lf_ends_lines) {
  std::optional<std::string_view> chrs, codepage;
  for (size_t at = 0; at < text.size();) {
    const void* soh = std::memchr(text.data() + at, 1, text.size() - at);
    if (soh == nullptr) break;
    const size_t start = static_cast<size_t>(static_cast<const char*>(soh) - text.data());
    at = start + 1;
    if (start > 0 && !IsLineEnd(text[start - 1], lf_ends_lines)) continue;
    // The name first: most control lines are neither, and need not be measured.
    const std::string_view rest = text.substr(at);
    const bool is_chrs = !chrs && rest.starts_with("CHRS:");
    if (!is_chrs && (codepage || !rest.starts_with("CODEPAGE:"))) continue;
    const size_t end = LineEnd(text, at, lf_ends_lines);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end - at);
    if (is_chrs) {
      chrs = line.substr(5);
      // Only IBMPC lets a CODEPAGE line have a say; any other CHRS decides alone.
      if (codepage || !Charset::ChrsYieldsToCodepage(*chrs)) break;
    } else {
      codepage = line.substr(9);
      if (chrs) break;
    }
    at = end;
  }
  return Charset::FromControlLines(chrs, codepage);
}

// A decimal number of 1 to 5 digits that fits 16 bits, at the front of `*text`.
bool TakeNumber(std::string_view* text, uint16_t* value) {
  uint32_t number = 0;
  size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9' && digits < 6) {
    number = number * 10 + static_cast<uint32_t>((*text)[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 5 || number > 0xFFFF) return false;
  text->remove_prefix(digits);
  *value = static_cast<uint16_t>(number);
  return true;
}

bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

struct NodeAddress {
  uint16_t zone = 0, net = 0, node = 0;
};

// "ZONE:NET/NODE", the whole of `text`.
bool ParseNodeAddress(std::string_view text, NodeAddress* address) {
  NodeAddress a;
  if (!TakeNumber(&text, &a.zone) || !TakeChar(&text, ':') || !TakeNumber(&text, &a.net) ||
      !TakeChar(&text, '/') || !TakeNumber(&text, &a.node) || !text.empty())
    return false;
  *address = a;
  return true;
}

// Netmail's origin: the originating address of the first INTL line ("INTL DEST ORIG"), else the
// message's own net and node in the packet header's zone; the point of the first FMPT line.
std::string NetmailOrigin(const std::vector<std::string_view>& kludges, uint16_t orig_net,
                          uint16_t orig_node, uint16_t packet_zone) {
  NodeAddress origin{packet_zone, orig_net, orig_node};
  uint16_t point = 0;
  bool intl_seen = false, fmpt_seen = false;
  for (std::string_view line : kludges) {
    if (!intl_seen && line.starts_with("INTL ")) {
      intl_seen = true;
      std::string_view rest = TrimChars(line.substr(5), " ");
      const size_t blank = rest.find(' ');
      if (blank != std::string_view::npos)
        ParseNodeAddress(TrimChars(rest.substr(blank), " "), &origin);
    } else if (!fmpt_seen && line.starts_with("FMPT ")) {
      fmpt_seen = true;
      std::string_view rest = TrimChars(line.substr(5), " ");
      if (!TakeNumber(&rest, &point) || !rest.empty()) point = 0;
    }
  }
  std::string text = origin.zone ? StrPrintf("%u:%u/%u", origin.zone, origin.net, origin.node)
                                 : StrPrintf("%u/%u", origin.net, origin.node);
  if (point) text += StrPrintf(".%u", point);
  if (text.size() > PacketMessage::kOriginAddrLength) text.resize(PacketMessage::kOriginAddrLength);
  return text;
}

// The serial of a MSGID or REPLY line: the hexadecimal digits that begin its last eight
// characters.
uint32_t SerialOf(std::string_view line) {
  if (line.size() > 8) line.remove_prefix(line.size() - 8);
  uint32_t value = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

// Every word of the head, in order.
using Head = PackedMessageHeader;
constexpr Le16Field<Head> kHeadWords[] = {
    {&Head::type, Head::kTypeOffset},          {&Head::orig_node, Head::kOrigNodeOffset},
    {&Head::dest_node, Head::kDestNodeOffset}, {&Head::orig_net, Head::kOrigNetOffset},
    {&Head::dest_net, Head::kDestNetOffset},   {&Head::attribute, Head::kAttributeOffset},
    {&Head::cost, Head::kCostOffset},
};

}  // namespace

PackedMessageHeader PackedMessageHeader::DecodeFrom(const void* in) {
  PackedMessageHeader h;
  DecodeLe16Fields(kHeadWords, in, &h);
  return h;
}

void PackedMessageHeader::EncodeTo(void* out) const { EncodeLe16Fields(kHeadWords, *this, out); }

void PacketMessage::SetLines(const std::vector<std::string>& texts) {
  size_t total = 0;
  for (const auto& line : texts) total += line.size();
  auto buffer = std::make_unique_for_overwrite<char[]>(total ? total : 1);
  std::vector<std::string_view> views;
  views.reserve(texts.size());
  char* p = buffer.get();
  for (const auto& line : texts) {
    if (!line.empty()) std::memcpy(p, line.data(), line.size());
    views.emplace_back(p, line.size());
    p += line.size();
  }
  line_copies_ = std::move(buffer);
  lines = std::move(views);
}

MessageFrame MessageFrame::Find(std::string_view data, size_t pos) {
  MessageFrame frame;
  if (pos > data.size() || data.size() - pos < PackedMessageHeader::kSize) return frame;
  frame.type = GetLE16(data.data() + pos + PackedMessageHeader::kTypeOffset);
  if (frame.type != PackedMessageHeader::kMessageType) {
    frame.status = Status::kBadType;
    return frame;
  }
  size_t p = pos + PackedMessageHeader::kSize;
  for (int s = 0; s < kStringCount; ++s) {
    const char* start = data.data() + p;
    const void* nul = std::memchr(start, 0, data.size() - p);
    if (nul == nullptr) {
      frame.status = Status::kUnterminated;
      frame.unterminated = s;
      return frame;
    }
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - start);
    frame.strings[s] = std::string_view(start, length);
    p += length + 1;
  }
  frame.status = Status::kWhole;
  frame.end = p;
  return frame;
}

namespace {

// The frame of the message at `pos`, kWhole with a text that is not empty; raises otherwise.
MessageFrame WholeFrame(std::string_view data, size_t pos) {
  const MessageFrame frame = MessageFrame::Find(data, pos);
  switch (frame.status) {
    case MessageFrame::Status::kShortHead:
      throw StreamError::Malformed(StrPrintf("%zu bytes, shorter than a message header",
                                             pos > data.size() ? size_t{0} : data.size() - pos));
    case MessageFrame::Status::kBadType:
      throw StreamError::Malformed(StrPrintf("unknown message type %u", unsigned{frame.type}));
    case MessageFrame::Status::kUnterminated:
      throw StreamError::Malformed(
          StrPrintf("the %s has no terminating NUL", kStringNames[frame.unterminated]));
    case MessageFrame::Status::kWhole:
      break;
  }
  if (frame.strings[4].empty()) throw StreamError::Malformed("the text is empty");
  return frame;
}

}  // namespace

void PacketMessage::LoadFromBuffer(std::string_view data, size_t* pos,
                                   const MessageReadOptions& options, uint16_t packet_zone) {
  const MessageFrame frame = WholeFrame(data, *pos);
  const PackedMessageHeader header = PackedMessageHeader::DecodeFrom(data.data() + *pos);
  const size_t p = frame.end;
  const std::string_view* const strings = frame.strings;
  const std::string_view text = strings[4];
  lines_only_ = false;

  orig_node = header.orig_node;
  dest_node = header.dest_node;
  orig_net = header.orig_net;
  dest_net = header.dest_net;
  attribute = header.attribute;
  cost = header.cost;
  const Charset* charset =
      options.decode_chrs ? FindTextCharset(text, options.drop_linefeeds) : nullptr;
  if (charset != nullptr && charset->IsCp866()) charset = nullptr;  // the usual way is the same
  if (charset != nullptr) {
    to_name = DecodeCut(*charset, strings[1], kToNameLength);
    from_name = DecodeCut(*charset, strings[2], kFromNameLength);
    subject = DecodeCut(*charset, strings[3], kSubjectLength);
  } else {
    to_name = ConvertCut(strings[1], kToNameLength);
    from_name = ConvertCut(strings[2], kFromNameLength);
    subject = ConvertCut(strings[3], kSubjectLength);
  }
  char date[kDateLength];
  const size_t date_length = strings[0].size() < kDateLength ? strings[0].size() : kDateLength;
  Cp866ToCp1251Buf(strings[0].data(), date, static_cast<long long>(date_length));
  date_time = ParseFidoDate(std::string_view(date, date_length));

  LoadText(text, charset, options);
  if (area.empty() && !options.netmail_area.empty()) {
    area = options.netmail_area;
    if (origin_addr.empty()) origin_addr = NetmailOrigin(kludges, orig_net, orig_node, packet_zone);
  }
  *pos = p;
}

void PacketMessage::LoadLinesFromBuffer(std::string_view data, size_t* pos,
                                        const MessageReadOptions& options) {
  const MessageFrame frame = WholeFrame(data, *pos);
  const std::string_view text = frame.strings[4];
  const Charset* charset =
      options.decode_chrs ? FindTextCharset(text, options.drop_linefeeds) : nullptr;
  if (charset != nullptr && charset->IsCp866()) charset = nullptr;
  lines_only_ = true;
  LoadText(text, charset, options);
  lines_only_ = false;
  *pos = frame.end;
}

void PacketMessage::LoadText(std::string_view text, const Charset* charset,
                             const MessageReadOptions& options) {
  // The text is converted once, as one block; the lists are views into it.
  const bool lf_lines =
      options.drop_linefeeds && std::memchr(text.data(), '\n', text.size()) != nullptr;
  if (charset != nullptr) {
    char* const decoded = DecodeScratch(text.size() * Charset::kMaxExpansion);
    const size_t size = charset->DecodeTo(text, decoded);
    char* const kept = text_.Room(size);
    if (size) std::memcpy(kept, decoded, size);
    SplitTextScanning(size, lf_lines);
  } else {
    text_.Room(text.size());
    std::vector<uint16_t> big_masks;
    std::vector<uint16_t>& masks =
        CrMaskWords(text.size()) <= kKeptMaskWords ? CrMaskScratch() : big_masks;
    if (masks.size() < CrMaskWords(text.size())) masks.resize(CrMaskWords(text.size()));
    const Cp866BlockCounts counts =
        ConvertCp866Block(text.data(), text_.get(), text.size(), masks.data());
    if (lf_lines) {
      SplitTextScanning(text.size(), true);
    } else {
      SplitText(text.size(), counts, masks.data());
    }
  }
}

void PacketMessage::ClearTextFields() {
  area.clear();
  origin_addr.clear();
  msg_id = 0;
  reply_id = 0;
  msgid_text = {};
  lines.clear();
  kludges.clear();
  seen_by.clear();
  line_copies_.reset();
  area_line_seen_ = false;
}

void PacketMessage::SplitText(size_t size, const Cp866BlockCounts& counts,
                              const uint16_t* cr_masks) {
  ClearTextFields();
  // One allocation each instead of a growth: a line per CR at most, a control line per byte 1.
  lines.reserve(counts.cr);
  kludges.reserve(counts.soh < counts.cr ? counts.soh : counts.cr);

  // lines end at the CRs the conversion marked; bytes after the last CR form no line.
  const char* const text = text_.get();
  size_t line_start = 0;
  for (size_t word = 0; word < CrMaskWords(size); ++word) {
    for (uint32_t bits = cr_masks[word]; bits != 0; bits &= bits - 1) {
      const size_t cr = word * 16 + static_cast<size_t>(__builtin_ctz(bits));
      TakeLine(std::string_view(text + line_start, cr - line_start));
      line_start = cr + 1;
    }
  }
}

void PacketMessage::SplitTextScanning(size_t size, bool lf_ends_lines) {
  ClearTextFields();
  const std::string_view text(text_.get(), size);
  for (size_t start = 0;;) {
    const size_t end = LineEnd(text, start, lf_ends_lines);
    if (end == std::string_view::npos) break;  // bytes after the last line end form no line
    TakeLine(text.substr(start, end - start));
    start = end + 1;
    if (lf_ends_lines && text[end] == '\r' && start < size && text[start] == '\n') ++start;
  }
}

void PacketMessage::TakeLine(std::string_view line) {
  if (lines_only_) {
    // The same lines as below, without the fields the other lines fill. An AREA line whose name
    // is empty leaves the area empty, so that a later one is taken as well.
    if (!line.empty() && line[0] == '\x01') return;
    if (!area_line_seen_ && line.starts_with("AREA:")) {
      area_line_seen_ = line.size() > 5;
      return;
    }
    if (!line.starts_with("SEEN-BY: ")) lines.push_back(line);
    return;
  }
  if (!line.empty() && line[0] == '\x01') {
    const std::string_view rest = line.substr(1);
    if (rest.starts_with("MSGID:")) {
      msg_id = SerialOf(line);
      msgid_text = TrimChars(rest.substr(6), " \t");
    } else if (rest.starts_with("REPLY:")) {
      reply_id = SerialOf(line);
    } else {
      kludges.push_back(rest);
    }
  } else if (area.empty() && line.starts_with("AREA:")) {
    area = UpperAscii(line.substr(5, kAreaLength));
  } else if (line.starts_with("SEEN-BY: ")) {
    seen_by.push_back(line.substr(9));
  } else if (line.starts_with(" * Origin:")) {
    lines.push_back(line);
    const size_t open = line.rfind('(');
    if (open != std::string_view::npos) {
      std::string_view address = line.substr(open + 1);
      address = address.substr(0, address.find_first_of(")@"));
      origin_addr.assign(address.substr(0, kOriginAddrLength));
    }
  } else {
    lines.push_back(line);
  }
}

void PacketMessage::LoadFromStream(Stream& stream) {
  // Gathers the message until its frame is whole or known to be bad (or the stream ends), then
  // parses it from there: the buffer never grows beyond what the stream holds. Blocks grow with
  // the buffer, so that framing it again after each one costs no more than reading it.
  const int64_t start = stream.Position();
  int64_t left = stream.Size() - start;
  std::string buffer;
  while (left > 0) {
    const int64_t want = std::max<int64_t>(kReadBlock, static_cast<int64_t>(buffer.size()));
    const int64_t block = left < want ? left : want;
    const size_t old_size = buffer.size();
    buffer.resize(old_size + static_cast<size_t>(block));
    const int64_t got = stream.Read(buffer.data() + old_size, block);
    buffer.resize(old_size + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
    left -= got;
    const MessageFrame::Status status = MessageFrame::Find(buffer, 0).status;
    if (status == MessageFrame::Status::kWhole || status == MessageFrame::Status::kBadType) break;
  }
  size_t pos = 0;
  LoadFromBuffer(buffer, &pos);
  stream.SetPosition(start + static_cast<int64_t>(pos));
}

}  // namespace vandrel
