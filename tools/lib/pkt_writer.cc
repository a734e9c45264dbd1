// Packet bytes from message descriptions, echomail composition and the corpus generator.
#include "tools/lib/pkt_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fidopkt/packet.h"
#include "fidopkt/packet_message.h"
#include "util/date_time.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Builds FidoNet packet files in memory and writes them to disk. ComposeEchoText turns the parts
// of an echomail into CR-ended lines, AppendPackedMessage puts that text behind an encoded head
// and the other strings, and BuildPacket encloses the messages between a packet header and a zero
// word. WriteSamplePackets feeds fixed samples through this path; GenerateCorpus feeds it random
// messages from one seeded generator and lays out each packet itself, so that it can repeat packed
// messages byte for byte. Cyrillic source texts are UTF-8 and pass through Utf8ToCp866 before they
// enter a message.
void AppendLine(std::string* out, std::string_view prefix, std::string_view line) {
  out->append(prefix);
  out->append(line);
  out->push_back('\r');
}

void WriteFileOrThrow(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as they are; text mode on some platforms would change line feeds.
  // An existing file is replaced.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed after a failed write too. Its
  // result counts because buffered bytes may reach the disk only then.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

// The number is written in hexadecimal: packet 10 is 0000000a.pkt and packet 16 is 00000010.pkt.
std::string PacketName(int number) { return StrPrintf("%08x.pkt", number); }

// splitmix64: small, fast and the same on every platform (unlike the standard distributions).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state moves by an odd constant modulo 2^64, so it takes every value before it repeats,
    // and a seed of 0 works like any other. The lines below only mix a copy.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. range - 1
  uint32_t Below(uint32_t range) { return static_cast<uint32_t>((Next() >> 32) * range >> 32); }
  // Both ends are included: Between(8, 40) is 8 + Below(33), hence 8..40. low must not exceed
  // high.
  int Between(int low, int high) { return low + static_cast<int>(Below(high - low + 1)); }
  // The top 53 bits divided by 2^53 fit a double exactly and give 0 <= x < 1, so a test "Unit() <
  // share" never holds for share 0 and always holds for share 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

// UTF-8 here, converted in MakeVocabulary. Words are picked by index, so adding, removing or
// reordering entries in these tables changes the corpus that a given seed produces.
const char* const kCyrillicWords[] = {
    "привет",    "всем",      "как",    "дела",      "сегодня", "вчера",   "модем",    "нода",
    "поинт",     "эха",       "письмо", "сообщение", "файл",    "система", "работает", "не",
    "да",        "нет",       "когда",  "почему",    "это",     "хорошо",  "плохо",    "тоже",
    "только",    "можно",     "нужно",  "очень",     "просто",  "сеть",    "линк",     "босс",
    "ёлка",      "Москва",    "Питер",  "Фидо",      "обмен",   "почта",   "ответ",    "вопрос",
    "компьютер", "программа", "версия", "ошибка",    "новый",   "старый",  "друзья",   "ЖЁЛТЫЙ"};
const char* const kLatinWords[] = {"FidoNet", "BinkD", "GoldED", "OS/2", "modem",  "ZMODEM",
                                   "node",    "point", "echo",   "Warp", "tosser", "the",
                                   "and",     "is",    "not",    "with", "today",  "mail"};
const char* const kAreaStems[] = {"RU.COMPUTERS", "SU.GENERAL",  "RU.OS2",    "SU.HARDW",
                                  "RU.FIDONET",   "SU.BOOKS",    "RU.MODEMS", "N5020.TALK",
                                  "RU.LINUX",     "SU.MAGIC",    "RU.GOLDED", "SU.TALKS",
                                  "RU.SPORT",     "SU.MUSIC.RU", "RU.HUMOR",  "SU.POL"};
const char* const kNames[] = {
    "Ivan Petrov",     "Sergey Ivanov", "Alex Smirnov",  "Oleg Kuznetsov",
    "Дмитрий Соколов", "Андрей Попов",  "Pavel Lebedev", "Мария Козлова",
    "Nikolay Novikov", "All",           "Юрий Морозов",  "Vladimir Volkov"};

// The strings from which RandomMessage draws. No list may be empty, since an index is drawn from
// each list's size.
struct Vocabulary {
  std::vector<std::string> words;  // code page 866
  std::vector<std::string> names;
  std::vector<std::string> areas;
};

// area_count must be at least 1, or areas stays empty; GenerateCorpus sees to that.
Vocabulary MakeVocabulary(int area_count) {
  Vocabulary v;
  for (const char* w : kCyrillicWords) v.words.push_back(Utf8ToCp866(w));
  for (const char* w : kLatinWords) v.words.push_back(w);
  for (const char* n : kNames) v.names.push_back(Utf8ToCp866(n));
  const int stems = static_cast<int>(sizeof(kAreaStems) / sizeof(kAreaStems[0]));
  for (int i = 0; i < area_count; ++i) {
    // After the 16 stems the names go round again with a number: index 17 gives "SU.GENERAL.1".
    // The default 40 areas are 16 plain names, 16 ending in ".1" and 8 ending in ".2".
    v.areas.push_back(i < stems ? std::string(kAreaStems[i])
                                : StrPrintf("%s.%d", kAreaStems[i % stems], i / stems));
  }
  return v;
}

// Point 0 means the node itself and is left out: 5020, 1, 0 gives "2:5020/1", while point 3 gives
// "2:5020/1.3".
std::string Address(int net, int node, int point) {
  return point ? StrPrintf("2:%d/%d.%d", net, node, point) : StrPrintf("2:%d/%d", net, node);
}

// One random echomail message; `serial` is its MSGID serial.
PktMessageFields RandomMessage(Rng& rng, const Vocabulary& v, uint32_t serial) {
  // Each draw advances the shared generator, so one draw more or less here changes everything
  // generated after it for the same seed.
  const int net = rng.Between(5000, 5099);
  const int node = rng.Between(1, 999);
  const int point = rng.Below(3) == 0 ? rng.Between(1, 99) : 0;
  const std::string address = Address(net, node, point);

  EchoTextFields text;
  text.area = v.areas[rng.Below(static_cast<uint32_t>(v.areas.size()))];
  text.msgid = StrPrintf("%s %08x", address.c_str(), serial);
  // The replied-to id is made up from the sender's own net and node with a random serial; it does
  // not point at a message generated earlier.
  if (rng.Below(3) == 0) text.reply = StrPrintf("2:%d/%d %08x", net, node, rng.Below(~0u));
  text.pid = "GoldED+/LNX 1.1.5";
  text.kludges.push_back("TZUTC: 0300");
  text.kludges.push_back("CHRS: CP866 2");
  const int lines = rng.Between(8, 40);
  for (int i = 0; i < lines; ++i) {
    if (rng.Below(7) == 0) {
      text.body.emplace_back();  // paragraph break
      continue;
    }
    std::string line = rng.Below(5) == 0 ? " XX> " : "";
    const size_t width = static_cast<size_t>(rng.Between(30, 76));
    // The width is a lower bound: words are added while the line is shorter, so the last one may
    // run past it. At 75 bytes with width 76, a space and a nine-letter word still follow, giving
    // 85.
    while (line.size() < width) {
      // The quote prefix already ends in a space, so no second one is put after it.
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
      line += v.words[rng.Below(static_cast<uint32_t>(v.words.size()))];
    }
    text.body.push_back(std::move(line));
  }
  text.tear = "--- GoldED+/LNX 1.1.5";
  text.origin_text = Utf8ToCp866("Станция на краю сети");
  text.origin_address = address;
  text.seen_by.push_back(StrPrintf("%d/%d 5020/1 2 3 4", net, node));
  text.seen_by.push_back("5030/1 5040/1 5050/1");
  text.path.push_back(StrPrintf("%d/%d 5020/1", net, node));

  PktMessageFields m;
  // The head gets only net and node; a point shows up just in the MSGID and the Origin line.
  m.orig_net = static_cast<uint16_t>(net);
  m.orig_node = static_cast<uint16_t>(node);
  m.dest_net = 5020;
  m.dest_node = 2;
  // Days stop at 28 so that every drawn date exists, February included.
  m.date = FormatFidoDate(rng.Between(1999, 2004), rng.Between(1, 12), rng.Between(1, 28),
                          rng.Between(0, 23), rng.Between(0, 59), rng.Between(0, 59));
  m.from_name = v.names[rng.Below(static_cast<uint32_t>(v.names.size()))];
  m.to_name = v.names[rng.Below(static_cast<uint32_t>(v.names.size()))];
  std::string subject = rng.Below(3) == 0 ? "Re: " : "";
  const int subject_words = rng.Between(1, 5);
  for (int i = 0; i < subject_words; ++i) {
    if (i) subject.push_back(' ');
    subject += v.words[rng.Below(static_cast<uint32_t>(v.words.size()))];
  }
  // The text is one byte per character, so a cut cannot split a letter. With the present words it
  // has no effect: "Re: " and five nine-letter words with their spaces make 53 bytes.
  m.subject = subject.substr(0, 72);
  m.text = ComposeEchoText(text);
  return m;
}

}  // namespace

std::string BuildPacketHeader(const PktHeaderFields& fields) {
  PacketHeader h;
  h.orig_node = fields.orig_node;
  h.dest_node = fields.dest_node;
  h.year = fields.year;
  h.month = fields.month;
  h.day = fields.day;
  h.hour = fields.hour;
  h.minute = fields.minute;
  h.second = fields.second;
  h.orig_net = fields.orig_net;
  h.dest_net = fields.dest_net;
  // Limits the copy to the header's password field; a longer password is cut, a shorter one
  // overwrites only as many bytes as it has.
  const size_t password_size = std::min(fields.password.size(), PacketHeader::kPasswordSize);
  std::memcpy(h.password.data(), fields.password.data(), password_size);
  h.orig_zone = fields.orig_zone;
  h.dest_zone = fields.dest_zone;
  // The string must have its full size before EncodeTo writes the header into its buffer.
  std::string out(PacketHeader::kSize, '\0');
  h.EncodeTo(out.data());
  return out;
}

void AppendPackedMessage(const PktMessageFields& m, std::string* out) {
  char bytes[PackedMessageHeader::kSize];
  m.EncodeTo(bytes);
  out->append(bytes, sizeof bytes);
  // The order is fixed by the packet format, and the addressee comes before the sender. Readers
  // find the end of each string by its NUL, so a NUL inside a string would shift all that follows.
  for (const std::string* s : {&m.date, &m.to_name, &m.from_name, &m.subject, &m.text}) {
    out->append(*s);
    out->push_back('\0');
  }
}

std::string BuildPacket(const std::vector<PktMessageFields>& messages,
                        const PktHeaderFields& header) {
  std::string out = BuildPacketHeader(header);
  for (const auto& m : messages) AppendPackedMessage(m, &out);
  // A reader expects the next message's type word here; zero in its place ends the packet.
  out.append(2, '\0');
  return out;
}

std::string ComposeEchoText(const EchoTextFields& s) {
  std::string out;
  if (!s.area.empty()) AppendLine(&out, "AREA:", s.area);
  // A \x escape takes in all hex digits after it. M, R and P are not hex digits, so these literals
  // work; a name starting with A to F would have to be split from the \x01.
  if (!s.msgid.empty()) AppendLine(&out, "\x01MSGID: ", s.msgid);
  if (!s.reply.empty()) AppendLine(&out, "\x01REPLY: ", s.reply);
  if (!s.pid.empty()) AppendLine(&out, "\x01PID: ", s.pid);
  for (const auto& k : s.kludges) AppendLine(&out, "\x01", k);
  // Unlike the optional parts, an empty body line is written, as a lone CR: it is a paragraph
  // break.
  for (const auto& line : s.body) AppendLine(&out, "", line);
  if (!s.tear.empty()) AppendLine(&out, "", s.tear);
  if (!s.origin_text.empty()) {
    AppendLine(&out, " * Origin: ", s.origin_text + " (" + s.origin_address + ")");
  }
  for (const auto& line : s.seen_by) AppendLine(&out, "SEEN-BY: ", line);
  for (const auto& line : s.path) AppendLine(&out, "\x01PATH: ", line);
  return out;
}

std::string FormatFidoDate(int year, int month, int day, int hour, int minute, int second) {
  const char* name = month >= 1 && month <= 12 ? kMonthNames[month - 1] : "???";
  return StrPrintf("%02d %s %02d  %02d:%02d:%02d", day, name, year % 100, hour, minute, second);
}

std::string Utf8ToCp866(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte tells the sequence length. Only two-byte sequences are decoded, as all
    // Cyrillic handled here has that form; longer ones keep 0xFFFF and become a single '?'.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t code = 0xFFFF;
    // A two-byte sequence cut off at the end of the input is not read past; it too ends as '?',
    // and the step below leaves the loop.
    if (length == 2 && i + 1 < utf8.size()) {
      code = ((c & 0x1Fu) << 6) | (static_cast<uint8_t>(utf8[i + 1]) & 0x3Fu);
    }
    i += length;
    // Code page 866 keeps the alphabet in two runs: А to п at 0x80..0xAF and р to я at 0xE0..0xEF.
    // Ж is D0 96 in UTF-8, code 0x416, and becomes 0x86; р is 0x440 and becomes 0xE0. Ё and ё lie
    // outside both runs.
    if (code >= 0x410 && code <= 0x43F) {
      out.push_back(static_cast<char>(0x80 + (code - 0x410)));
    } else if (code >= 0x440 && code <= 0x44F) {
      out.push_back(static_cast<char>(0xE0 + (code - 0x440)));
    } else if (code == 0x401) {
      out.push_back(static_cast<char>(0xF0));
    } else if (code == 0x451) {
      out.push_back(static_cast<char>(0xF1));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

CorpusStats GenerateCorpus(const std::string& dir, const CorpusOptions& options) {
  const Vocabulary v = MakeVocabulary(options.areas > 0 ? options.areas : 1);
  Rng rng(options.seed);
  // Taken before any message is made, so the serials start at a place that depends on the seed.
  const uint32_t serial_base = static_cast<uint32_t>(rng.Next());
  const int per_packet = options.per_packet > 0 ? options.per_packet : 1;
  // Recent messages, as packed bytes, for the repeats: a repeat is an exact copy, as when the
  // same message arrives over two links.
  constexpr size_t kRecent = 256;
  std::vector<std::string> recent;
  recent.reserve(kRecent);

  CorpusStats stats;
  uint64_t serial_index = 0;
  std::string packet;
  // Tested only between packets: the last packet is always completed and may carry the total past
  // the limit. With a limit of 0 nothing is written.
  while (stats.bytes < options.bytes) {
    PktHeaderFields header;
    // The day runs from 1 to 28 and starts again: packet count 27 gives 28, count 28 gives 1.
    header.day = static_cast<uint16_t>(1 + stats.packets % 28);
    packet = BuildPacketHeader(header);
    for (int i = 0; i < per_packet; ++i) {
      // With nothing to repeat yet, the first message is always a new one. Later repeats may copy
      // a message of the same packet or of an earlier one.
      if (!recent.empty() && rng.Unit() < options.dup_share) {
        packet += recent[rng.Below(static_cast<uint32_t>(recent.size()))];
        ++stats.duplicates;
      } else {
        // Serials walk by an odd step, so no two new messages share one.
        const uint32_t serial = serial_base + static_cast<uint32_t>(serial_index++) * 0x9E3779B1u;
        std::string packed;
        AppendPackedMessage(RandomMessage(rng, v, serial), &packed);
        // Has to come before the moves below, which take the bytes out of packed.
        packet += packed;
        if (recent.size() < kRecent) {
          recent.push_back(std::move(packed));
        } else {
          // When the pool is full a random entry gives way, so memory stays bounded and some old
          // messages remain available for repeats over a long stretch.
          recent[rng.Below(kRecent)] = std::move(packed);
        }
      }
      ++stats.messages;
    }
    packet.append(2, '\0');
    // Counted before the name is made, so the first file is number 1.
    ++stats.packets;
    WriteFileOrThrow(dir + "/" + PacketName(stats.packets), packet);
    stats.bytes += packet.size();
  }
  return stats;
}

std::vector<std::string> WriteSamplePackets(const std::string& dir) {
  struct Sample {
    const char* area;
    const char* msgid;  // "" for none
    const char* from;
    const char* to;
    const char* subject;
    const char* date;
    std::vector<const char*> body;
    const char* origin;
    const char* address;
  };
  // Texts are UTF-8 and converted in the loop below; area, msgid, date and address are used as
  // they stand and so must be ASCII.
  const std::vector<std::vector<Sample>> packets = {
      {
          {"RU.OS2",
           "2:5020/52.3 3f1a0001",
           "Ivan Petrov",
           "All",
           "Warp 4 and modems",
           "12 Mar 03  10:15:00",
           {"Hello All!", "", "Does anyone run a V.92 modem under Warp 4?", "", "Ivan"},
           "OS/2 forever",
           "2:5020/52.3"},
          {"SU.GENERAL",
           "2:5030/1 3f1a0002",
           "Дмитрий Соколов",
           "Всем",
           "Привет из Питера",
           "12 Mar 03  11:20:30",
           {"Привет, все!", "", "Сегодня в Питере идёт снег.", "Как у вас погода?"},
           "Питерская станция",
           "2:5030/1"},
          {"RU.FIDONET",
           "2:5020/1 3f1a0003",
           "Sergey Ivanov",
           "Ivan Petrov",
           "Nodelist",
           "13 Mar 03  08:00:00",
           {"The new nodelist is out.", "Segment 5020 changed."},
           "Moscow hub",
           "2:5020/1"},
      },
      {
          {"SU.GENERAL",
           "2:5040/7 3f1a0010",
           "Андрей Попов",
           "Дмитрий Соколов",
           "Re: Привет из Питера",
           "13 Mar 03  09:45:10",
           {" ДС> Сегодня в Питере идёт снег.", "", "А у нас тепло, +5."},
           "Тёплая станция",
           "2:5040/7"},
          {"RU.OS2",
           "",
           "Pavel Lebedev",
           "All",
           "Message without MSGID",
           "14 Mar 03  17:30:00",
           {"This editor writes no MSGID line."},
           "Old editor",
           "2:5050/3"},
      },
      {
          // The same message as the first of the first packet, arrived over another link.
          {"RU.OS2",
           "2:5020/52.3 3f1a0001",
           "Ivan Petrov",
           "All",
           "Warp 4 and modems",
           "12 Mar 03  10:15:00",
           {"Hello All!", "", "Does anyone run a V.92 modem under Warp 4?", "", "Ivan"},
           "OS/2 forever",
           "2:5020/52.3"},
          {"RU.FIDONET",
           "2:5020/1 3f1a0004",
           "Sergey Ivanov",
           "All",
           "Новый нодлист",
           "15 Mar 03  07:05:00",
           {"Вышел новый нодлист.", "Изменений немного."},
           "Moscow hub",
           "2:5020/1"},
      },
  };

  std::vector<std::string> names;
  int number = 0;
  for (const auto& samples : packets) {
    std::vector<PktMessageFields> messages;
    for (const Sample& s : samples) {
      EchoTextFields text;
      text.area = s.area;
      // For the sample with "" ComposeEchoText writes no MSGID line at all.
      text.msgid = s.msgid;
      text.pid = "vandrel-pktgen";
      for (const char* line : s.body) text.body.push_back(Utf8ToCp866(line));
      text.tear = "--- vandrel-pktgen";
      text.origin_text = Utf8ToCp866(s.origin);
      text.origin_address = s.address;
      // The routing lines and the head are the same for every sample, whatever its origin address,
      // so the repeated message comes out byte for byte equal to the first.
      text.seen_by.push_back("5020/1 52 5030/1 5040/7 5050/3");
      text.path.push_back("5020/1");
      PktMessageFields m;
      m.orig_net = 5020;
      m.orig_node = 1;
      m.dest_net = 5020;
      m.dest_node = 52;
      m.date = s.date;
      m.from_name = Utf8ToCp866(s.from);
      m.to_name = Utf8ToCp866(s.to);
      m.subject = Utf8ToCp866(s.subject);
      m.text = ComposeEchoText(text);
      messages.push_back(std::move(m));
    }
    PktHeaderFields header;
    // Uses the number before it is raised on the next line: the three packets get days 12, 13 and
    // 14 and the names 00000001.pkt to 00000003.pkt.
    header.day = static_cast<uint16_t>(12 + number);
    const std::string name = PacketName(++number);
    WriteFileOrThrow(dir + "/" + name, BuildPacket(messages, header));
    // The bare name without dir is returned; the caller has to add the directory to open the file.
    names.push_back(name);
  }
  return names;
}

}  // namespace vandrel
