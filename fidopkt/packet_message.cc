// Parsing of a packed message: fixed head, four strings, and the text split into its lines.
#include "fidopkt/packet_message.h"

#include <cstring>

#include "fidopkt/cp866_block.h"
#include "fidopkt/fido_date.h"
#include "textio/cp866.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// NUL-terminated strings of a packed message: date, addressee, sender, subject, text.
constexpr int kStringCount = 5;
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

void PacketMessage::LoadFromBuffer(std::string_view data, size_t* pos) {
  size_t p = *pos;
  if (p > data.size() || data.size() - p < PackedMessageHeader::kSize)
    throw StreamError::Malformed(StrPrintf("%zu bytes, shorter than a message header",
                                           p > data.size() ? size_t{0} : data.size() - p));
  const PackedMessageHeader header = PackedMessageHeader::DecodeFrom(data.data() + p);
  if (header.type != PackedMessageHeader::kMessageType)
    throw StreamError::Malformed(StrPrintf("unknown message type %u", unsigned{header.type}));
  p += PackedMessageHeader::kSize;

  std::string_view strings[kStringCount];
  for (int s = 0; s < kStringCount; ++s) {
    const char* start = data.data() + p;
    const void* nul = std::memchr(start, 0, data.size() - p);
    if (nul == nullptr)
      throw StreamError::Malformed(StrPrintf("the %s has no terminating NUL", kStringNames[s]));
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - start);
    strings[s] = std::string_view(start, length);
    p += length + 1;
  }
  const std::string_view text = strings[4];
  if (text.empty()) throw StreamError::Malformed("the text is empty");

  orig_node = header.orig_node;
  dest_node = header.dest_node;
  orig_net = header.orig_net;
  dest_net = header.dest_net;
  attribute = header.attribute;
  cost = header.cost;
  to_name = ConvertCut(strings[1], kToNameLength);
  from_name = ConvertCut(strings[2], kFromNameLength);
  subject = ConvertCut(strings[3], kSubjectLength);
  char date[kDateLength];
  const size_t date_length = strings[0].size() < kDateLength ? strings[0].size() : kDateLength;
  Cp866ToCp1251Buf(strings[0].data(), date, static_cast<long long>(date_length));
  date_time = ParseFidoDate(std::string_view(date, date_length));

  // The text is converted once, as one block; the lists are views into it.
  text_ = std::make_unique_for_overwrite<char[]>(text.size());
  std::vector<uint16_t> big_masks;
  std::vector<uint16_t>& masks =
      CrMaskWords(text.size()) <= kKeptMaskWords ? CrMaskScratch() : big_masks;
  if (masks.size() < CrMaskWords(text.size())) masks.resize(CrMaskWords(text.size()));
  const Cp866BlockCounts counts =
      ConvertCp866Block(text.data(), text_.get(), text.size(), masks.data());
  SplitText(text.size(), counts, masks.data());
  *pos = p;
}

void PacketMessage::SplitText(size_t size, const Cp866BlockCounts& counts,
                              const uint16_t* cr_masks) {
  area.clear();
  origin_addr.clear();
  msg_id = 0;
  reply_id = 0;
  lines.clear();
  kludges.clear();
  seen_by.clear();
  line_copies_.reset();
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

void PacketMessage::TakeLine(std::string_view line) {
  if (!line.empty() && line[0] == '\x01') {
    const std::string_view rest = line.substr(1);
    if (rest.starts_with("MSGID:")) {
      msg_id = SerialOf(line);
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
  // Gathers the message in blocks until its head and five NULs are in memory (or the stream
  // ends), then parses it from there: the buffer never grows beyond what the stream holds.
  const int64_t start = stream.Position();
  int64_t left = stream.Size() - start;
  std::string buffer;
  int nuls = 0;
  while (left > 0) {
    const int64_t block = left < kReadBlock ? left : kReadBlock;
    const size_t old_size = buffer.size();
    buffer.resize(old_size + static_cast<size_t>(block));
    const int64_t got = stream.Read(buffer.data() + old_size, block);
    buffer.resize(old_size + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
    left -= got;
    if (buffer.size() >= PackedMessageHeader::kSize &&
        GetLE16(buffer.data() + PackedMessageHeader::kTypeOffset) !=
            PackedMessageHeader::kMessageType)
      break;
    size_t scan = old_size < PackedMessageHeader::kSize ? PackedMessageHeader::kSize : old_size;
    while (nuls < kStringCount && scan < buffer.size()) {
      const void* nul = std::memchr(buffer.data() + scan, 0, buffer.size() - scan);
      if (nul == nullptr) break;
      ++nuls;
      scan = static_cast<size_t>(static_cast<const char*>(nul) - buffer.data()) + 1;
    }
    if (nuls == kStringCount) break;
  }
  size_t pos = 0;
  LoadFromBuffer(buffer, &pos);
  stream.SetPosition(start + static_cast<int64_t>(pos));
}

}  // namespace vandrel
