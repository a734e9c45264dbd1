// The message store: records built from packed messages, their sort, and the output files.
#include "palmdb/message_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fidopkt/fido_date.h"
#include "util/bytes.h"
#include "util/date_time.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Records per thread when a store is freed or its sort keys are read, and the most threads.
// Below that many records the thread costs more than it saves (the sort's threads are kept ones,
// so they cost less than the free's: 200 MB, 139,000 records, sort 13 ms -> 11 ms at 8,192).
constexpr size_t kRecordsPerFreePart = 65536;
constexpr size_t kRecordsPerKeyPart = 8192;
constexpr size_t kRecordsPerRemovePart = 1024;
// Held packets closed per thread when the store goes.
constexpr size_t kStreamsPerClosePart = 1024;
constexpr size_t kMaxParts = 8;
// How far past t + k a save looks for a free generated name before it gives up.
constexpr uint64_t kMaxNameProbes = 1000000;
// How many written files a save keeps open to flush them together: enough for the flushes to
// overlap (at pkt_size_limit=1048576, 32 was slower and 128 not clearly faster), few enough for
// any limit on open files.
constexpr size_t kFilesPerFlush = 64;
// How many records ahead the sort asks for the next records' keys (palmdb_bench, sort).
constexpr int kSortReadAhead = 8;
// The bytes of a record that hold its sort key: its area and its date text.
constexpr size_t kSortKeyBytes = RecordHeader::kDateTextOffset + RecordHeader::kDateTextSize;

constexpr size_t kDateTextLength = 19;

// Frees the first `count` records, on several threads for many.
void FreeInParts(std::vector<std::unique_ptr<PalmRecord>>& records, size_t count, size_t per_part) {
  RunInParts(count, PartsFor(count, per_part, kMaxParts),
             [&records](size_t, size_t begin, size_t end) {
               for (size_t i = begin; i < end; ++i) records[i].reset();
             });
}

// REQUIRES: 0 <= value <= 99.
void PutTwoDigits(int value, char* out) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// "05 Jan 03  09:07:03": 19 characters, so the NUL exactly fills the 20-byte field. Written by
// hand: this runs once per tossed message, and a printf costs more than the rest of the header.
// Every part DecodeDateTime gives fits two digits once the year is taken modulo 100, also for the
// values it decodes as 1899-12-30.
std::string_view FormatDateText(DateTime value, char (&out)[kDateTextLength]) {
  const DateTimeParts p = DecodeDateTime(value);
  std::memcpy(out, "dd Mon yy  hh:mm:ss", kDateTextLength);
  PutTwoDigits(p.day, out);
  std::memcpy(out + 3, kMonthNames[p.month - 1], 3);
  PutTwoDigits(p.year % 100, out + 7);
  PutTwoDigits(p.hour, out + 11);
  PutTwoDigits(p.minute, out + 14);
  PutTwoDigits(p.second, out + 17);
  return {out, kDateTextLength};
}

std::string Hex8(uint32_t value) { return StrPrintf("%08X", value); }

// How much of a joined text fits, with its NUL, into TextLength: all of it, else up to the last
// line feed that fits (the line feed dropped), else as many bytes as fit.
size_t FittingTextSize(const std::string& text) {
  if (text.size() <= MessageStore::kMaxTextSize) return text.size();
  size_t lf = text.rfind('\n', MessageStore::kMaxTextSize);
  return lf == std::string::npos ? MessageStore::kMaxTextSize : lf;
}

// The size of the message's lines joined by line feeds.
size_t JoinedSize(const PacketMessage& message) {
  size_t size = message.lines.empty() ? 0 : message.lines.size() - 1;
  for (std::string_view line : message.lines) size += line.size();
  return size;
}

// Joins the lines into `out`, which has room for JoinedSize bytes.
void JoinLines(const PacketMessage& message, char* out) {
  for (size_t i = 0; i < message.lines.size(); ++i) {
    if (i > 0) *out++ = '\n';
    const std::string_view line = message.lines[i];
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out += line.size();
  }
}

// Appends the record's text of the message and its NUL: the joined lines, cut as FittingTextSize
// cuts them.
void AppendRecordText(const PacketMessage& message, std::string& out) {
  const size_t start = out.size();
  const size_t joined = JoinedSize(message);
  out.resize(start + joined);
  JoinLines(message, out.data() + start);
  if (joined > MessageStore::kMaxTextSize) {
    const std::string text = out.substr(start);
    out.resize(start + FittingTextSize(text));
  }
  out.push_back('\0');
}

// A hash of bytes read, to tell when they are read again whether they are still the same; not
// meant to withstand a chosen collision, only a file changed by accident. Four lanes of eight
// bytes each, independent until the end, so that a step does not wait for the multiply of the one
// before (one lane made the hash the largest part of parsing a packet).
uint64_t HashBytes(std::string_view bytes) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  const auto mix = [](uint64_t h, uint64_t word) {
    h = (h ^ word) * kMul;
    return h ^ (h >> 31);
  };
  const auto word_at = [](const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  };
  uint64_t lane[4] = {bytes.size() * kMul, ~bytes.size() * kMul, kMul, ~kMul};
  const char* p = bytes.data();
  size_t left = bytes.size();
  for (; left >= 32; p += 32, left -= 32)
    for (int k = 0; k < 4; ++k) lane[k] = mix(lane[k], word_at(p + 8 * k));
  uint64_t h = mix(mix(mix(lane[0], lane[1]), lane[2]), lane[3]);
  for (; left >= 8; p += 8, left -= 8) h = mix(h, word_at(p));
  uint64_t tail = 0;
  if (left > 0) std::memcpy(&tail, p, left);
  h = (h ^ tail) * kMul;
  return h ^ (h >> 29);
}

// The mode_of of the files of a save but its first.
const std::string kNoModeToCopy;

// How many sources a writer keeps open that the store does not hold open itself.
constexpr size_t kSourcesOpenPerWriter = 8;

// The two parts of a record's sort key. Records that came in through AddRecord may be short;
// only the bytes they have are taken.
std::string_view AreaOf(const PalmRecord& record) {
  if (record.size <= RecordHeader::kAreaOffset) return {};
  const auto* chars = reinterpret_cast<const char*>(record.data.get());
  return FieldText(
      chars + RecordHeader::kAreaOffset,
      std::min<size_t>(record.size - RecordHeader::kAreaOffset, RecordHeader::kAreaSize));
}

DateTime DateOf(const PalmRecord& record) {
  if (record.size <= RecordHeader::kDateTextOffset) return 0;
  const auto* chars = reinterpret_cast<const char*>(record.data.get());
  // ParseFidoDate never throws; a text that does not parse gives 0 and sorts first.
  return ParseFidoDate(FieldText(
      chars + RecordHeader::kDateTextOffset,
      std::min<size_t>(record.size - RecordHeader::kDateTextOffset, RecordHeader::kDateTextSize)));
}

// A record's place in the order: the rank of its area among the store's areas, then its date,
// then its index, which makes the order total and so the sort stable.
struct SortKey {
  uint32_t area_rank;
  uint32_t index;
  DateTime date;
};

// The sort keys of a store's records, each key's area_rank the number of its area in `areas`.
struct SortKeys {
  std::vector<SortKey> keys;
  std::vector<std::string_view> areas;  // by number, in the order the records first name them
};

// Reading the keys waits on memory for every record, so it runs in `parts` parts on several
// threads. Each part numbers the areas it meets in its own order; afterwards the parts' numbers
// are mapped onto one numbering.
SortKeys ReadSortKeys(const MessageStore& store,
                      const std::vector<std::unique_ptr<PalmRecord>>& records, size_t parts) {
  const size_t n = records.size();
  SortKeys read;
  read.keys.resize(n);
  struct PartAreas {
    std::unordered_map<std::string_view, uint32_t> slot_of_area;
    std::vector<std::string_view> areas;
  };
  std::vector<PartAreas> part_areas(parts);
  RunInParts(n, parts, [&](size_t part, size_t begin, size_t end) {
    PartAreas& local = part_areas[part];
    for (size_t i = begin; i < end; ++i) {
      store.PrefetchAhead(static_cast<int>(i), kSortReadAhead, kSortKeyBytes);
      auto [it, fresh] = local.slot_of_area.try_emplace(AreaOf(*records[i]),
                                                        static_cast<uint32_t>(local.areas.size()));
      if (fresh) local.areas.push_back(it->first);
      read.keys[i] = {it->second, static_cast<uint32_t>(i), DateOf(*records[i])};
    }
  });
  std::unordered_map<std::string_view, uint32_t> slot_of_area;
  for (size_t part = 0; part < parts; ++part) {
    std::vector<uint32_t> slot_of_local;
    for (std::string_view area : part_areas[part].areas) {
      auto [it, fresh] = slot_of_area.try_emplace(area, static_cast<uint32_t>(read.areas.size()));
      if (fresh) read.areas.push_back(area);
      slot_of_local.push_back(it->second);
    }
    for (size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i)
      read.keys[i].area_rank = slot_of_local[read.keys[i].area_rank];
  }
  return read;
}

// The rank of each area (by number) in byte order; string_view compares its bytes as unsigned
// char, a prefix first.
std::vector<uint32_t> RankAreas(const std::vector<std::string_view>& areas) {
  std::vector<uint32_t> by_area(areas.size());
  std::iota(by_area.begin(), by_area.end(), 0u);
  std::sort(by_area.begin(), by_area.end(),
            [&](uint32_t a, uint32_t b) { return areas[a] < areas[b]; });
  std::vector<uint32_t> rank(areas.size());
  for (uint32_t r = 0; r < by_area.size(); ++r) rank[by_area[r]] = r;
  return rank;
}

// Sort keys grouped by the rank of their area; those of rank r lie from bucket_start[r] up to
// bucket_start[r + 1].
struct ByArea {
  std::vector<SortKey> ordered;
  std::vector<size_t> bucket_start;
};

// A counting sort by area rank, which keeps the store order within an area; each key's
// area_rank becomes its rank in `rank`.
ByArea BucketByArea(std::vector<SortKey>& keys, const std::vector<uint32_t>& rank) {
  ByArea by_area;
  by_area.bucket_start.assign(rank.size() + 1, 0);
  std::vector<size_t>& bucket_start = by_area.bucket_start;
  for (SortKey& key : keys) {
    key.area_rank = rank[key.area_rank];
    ++bucket_start[key.area_rank + 1];
  }
  for (size_t r = 1; r <= rank.size(); ++r) bucket_start[r] += bucket_start[r - 1];
  by_area.ordered.resize(keys.size());
  std::vector<size_t> fill(bucket_start.begin(), bucket_start.end() - 1);
  for (const SortKey& key : keys) by_area.ordered[fill[key.area_rank]++] = key;
  return by_area;
}

// Orders each area by date; the index breaks ties, so equal records keep their order. The areas
// are sorted side by side, each of up to `parts` parts taking a run of them.
void SortEachArea(ByArea& by_area, size_t parts) {
  const size_t areas = by_area.bucket_start.size() - 1;
  std::vector<SortKey>& ordered = by_area.ordered;
  RunInParts(areas, std::clamp<size_t>(areas, 1, parts), [&](size_t, size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      std::sort(ordered.begin() + static_cast<std::ptrdiff_t>(by_area.bucket_start[r]),
                ordered.begin() + static_cast<std::ptrdiff_t>(by_area.bucket_start[r + 1]),
                [](const SortKey& a, const SortKey& b) {
                  return a.date != b.date ? a.date < b.date : a.index < b.index;
                });
    }
  });
}

}  // namespace

MessageStore::MessageStore(Platform& platform) : PalmDatabase(platform) {}

MessageStore::~MessageStore() {
  // After the sort the records lie all over the heap (and over the heaps of the threads that made
  // them), and freeing them in store order makes the allocator wait on memory for each one. In
  // address order each free lands beside the one before. A record's block follows it closely.
  auto& records = items();
  // Those freed as their file was written (WrittenRecords::kFreed) are left out first.
  const auto held = static_cast<size_t>(
      std::partition(records.begin(), records.end(),
                     [](const std::unique_ptr<PalmRecord>& record) { return record != nullptr; }) -
      records.begin());
  std::sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(held),
            [](const std::unique_ptr<PalmRecord>& a, const std::unique_ptr<PalmRecord>& b) {
              return std::less<const PalmRecord*>()(a.get(), b.get());
            });
  // A large store is freed on several threads, each taking a run of addresses, which mostly lies
  // in the heap of one of the threads that made the records, so they seldom wait for each other.
  FreeInParts(records, held, kRecordsPerFreePart);
  Clear();
  // The held packets are closed side by side where their streams allow it (a toss of 10,000
  // packets: 12 ms one after another); the others in order, on this thread.
  const bool side_by_side = std::all_of(source_streams_.begin(), source_streams_.end(),
                                        [](const std::unique_ptr<Stream>& stream) {
                                          return !stream || stream->ReadsAtFromThreads();
                                        });
  if (side_by_side)
    RunInParts(source_streams_.size(),
               PartsFor(source_streams_.size(), kStreamsPerClosePart, kMaxParts),
               [this](size_t, size_t begin, size_t end) {
                 for (size_t i = begin; i < end; ++i) source_streams_[i].reset();
               });
  source_streams_.clear();
}

void MessageStore::RemoveMarkedSideBySide(const std::vector<bool>& marked) {
  std::vector<std::unique_ptr<PalmRecord>> removed;
  TakeMarked(marked, &removed);
  FreeInParts(removed, removed.size(), kRecordsPerRemovePart);
}

int MessageStore::AddMessage(const PacketMessage& message) {
  return AddRecord(MakeRecord(message));
}

namespace {

RecordHeader HeaderOf(const PacketMessage& message) {
  RecordHeader header;
  header.SetMsgId(message.msg_id);
  header.SetReplyId(message.reply_id);
  header.SetAttribute(message.attribute);
  header.SetArea(message.area);
  char date_text[kDateTextLength];
  header.SetDateText(FormatDateText(message.date_time, date_text));
  header.SetFromName(message.from_name);
  header.SetOriginAddr(message.origin_addr);
  header.SetToName(message.to_name);
  header.SetSubject(message.subject);
  return header;
}

}  // namespace

std::unique_ptr<PalmRecord> MessageStore::MakeRecord(const PacketMessage& message) {
  RecordHeader header = HeaderOf(message);
  size_t text_size = JoinedSize(message);
  std::unique_ptr<PalmRecord> record;
  if (text_size <= kMaxTextSize) {
    // The usual case: join straight into the record, one allocation.
    record = PalmRecord::Allocate(static_cast<uint32_t>(RecordHeader::kSize + text_size + 1));
    uint8_t* out = record->data.get() + RecordHeader::kSize;
    JoinLines(message, reinterpret_cast<char*>(out));
    out[text_size] = 0;
  } else {
    std::string text(text_size, '\0');
    JoinLines(message, text.data());
    text_size = FittingTextSize(text);
    record = PalmRecord::Allocate(static_cast<uint32_t>(RecordHeader::kSize + text_size + 1));
    std::memcpy(record->data.get() + RecordHeader::kSize, text.data(), text_size);
    record->data[RecordHeader::kSize + text_size] = 0;
  }
  header.SetTextLength(static_cast<uint16_t>(text_size + 1));
  header.EncodeTo(record->data.get());
  return record;
}

std::unique_ptr<PalmRecord> MessageStore::MakeDescription(const PacketMessage& message,
                                                          std::string_view bytes, uint64_t offset) {
  RecordHeader header = HeaderOf(message);
  size_t text_size = JoinedSize(message);
  if (text_size > kMaxTextSize) {
    std::string text(text_size, '\0');
    JoinLines(message, text.data());
    text_size = FittingTextSize(text);
  }
  header.SetTextLength(static_cast<uint16_t>(text_size + 1));
  auto record = PalmRecord::Allocate(RecordHeader::kSize);
  header.EncodeTo(record->data.get());
  record->outside = static_cast<uint32_t>(text_size + 1);
  record->place.offset = offset;
  record->place.size = static_cast<uint32_t>(bytes.size());
  record->place.hash = HashBytes(bytes);
  return record;
}

uint32_t MessageStore::AddTextSource(TextSource source, std::unique_ptr<Stream> stream) {
  sources_.push_back(std::move(source));
  source_streams_.push_back(std::move(stream));
  return static_cast<uint32_t>(sources_.size() - 1);
}

// Lays out described records: their bytes read again from their sources (ReadAt of a held
// stream, or of one this layout opened), checked against their hash, a packet's message's lines
// read again and laid out by the code that lays out a record made whole. A file's records
// are laid out a batch at a time, on a few threads, which touch no host but to read bytes from a
// held stream that allows it; all other bytes are read on the writer's thread in record order,
// so the host sees its reads in one order. While one batch is laid out, the writer writes the
// one before it.
class MessageStore::TextLayout : public PalmDatabase::RecordLayout {
 public:
  static constexpr size_t kMostPartsPerFile = 16;

  // A batch is laid out on up to `max_parts` threads.
  TextLayout(const MessageStore& store, size_t max_parts)
      : store_(store), max_parts_(std::clamp<size_t>(max_parts, 1, kMostPartsPerFile)) {}

  std::string_view Image(const PalmRecord& record) override {
    if (record.outside == 0) return record.bytes();
    const uint32_t size = record.place.size;
    if (lone_raw_.size() < size) lone_raw_.resize(size);
    ReadBytes(record, lone_raw_.data());
    lone_.image.clear();
    LayOut(record, {lone_raw_.data(), size}, lone_);
    return lone_.image;
  }

  bool WriteImages(std::span<const std::unique_ptr<PalmRecord>> records,
                   const ImageSink& write) override {
    Batch* ready = nullptr;  // laid out, not yet written
    for (size_t from = 0; from < records.size();) {
      Batch& next = ready == &batches_[0] ? batches_[1] : batches_[0];
      Plan(records, from, next);
      from = next.from + next.count;
      ReadInOrder(records, next);
      LayOutWhileWriting(records, next, ready, write);
      ready = &next;
      // On one thread there is nothing to overlap; written at once, it is still in the cache.
      if (next.used_parts == 1) {
        Hand(next, write);
        ready = nullptr;
      }
    }
    if (ready != nullptr) Hand(*ready, write);
    return true;
  }

 private:
  // One thread's share of a batch: the images of consecutive records, one after another.
  struct Part {
    std::string image;
    PacketMessage message;
  };

  struct Batch {
    size_t from = 0, count = 0;
    size_t raw_size = 0;  // the bytes its described records read
    std::string raw;
    std::vector<size_t> raw_at;
    std::vector<bool> read_later;  // read by the thread that lays it out
    std::vector<Part> parts;
    size_t used_parts = 0;
  };

  // The raw bytes a batch reads at most for each thread that lays it out (one record may pass
  // it alone): few per writer, so that 16 writers side by side stay a small part of a run's
  // memory, and enough per thread that handing out the parts costs little beside the parse.
  static constexpr size_t kBatchBytes = size_t{128} << 10;
  static constexpr size_t kRecordsPerPart = 64;

  static FileError Changed(const TextSource& source, const TextPlace& place) {
    FileError error("Cannot read file", source.path, 0);
    error.set_detail(StrPrintf("the %zu bytes at offset %llu changed after they were read",
                               size_t{place.size}, static_cast<unsigned long long>(place.offset)));
    return error;
  }

  void ReadBytes(const PalmRecord& record, char* out) {
    const TextPlace& place = record.place;
    const TextSource& source = store_.sources_.at(place.source);
    Stream& stream = StreamOf(place.source, source);
    if (stream.ReadAt(static_cast<int64_t>(place.offset), out, place.size) !=
        static_cast<int64_t>(place.size))
      throw Changed(source, place);
  }

  // Appends the record's image to part.image. Touches no host.
  void LayOut(const PalmRecord& record, std::string_view bytes, Part& part) const {
    const TextPlace& place = record.place;
    const TextSource& source = store_.sources_.at(place.source);
    if (HashBytes(bytes) != place.hash) throw Changed(source, place);
    const size_t start = part.image.size();
    part.image.append(reinterpret_cast<const char*>(record.data.get()), record.size);
    if (source.packet) {
      size_t pos = 0;
      try {
        // The header's fields are in the description already; only the text is laid out.
        part.message.LoadLinesFromBuffer(bytes, &pos, store_.read_);
      } catch (Error&) {
        throw Changed(source, place);
      }
      if (pos != bytes.size()) throw Changed(source, place);
      AppendRecordText(part.message, part.image);
    } else {
      part.image.append(bytes);
    }
    if (part.image.size() - start != record.FileSize()) throw Changed(source, place);
  }

  // The records from `from` on that fit a batch's bytes (at least one), and how many parts lay
  // them out.
  void Plan(std::span<const std::unique_ptr<PalmRecord>> records, size_t from, Batch& batch) const {
    size_t end = from, raw_size = 0;
    while (end < records.size()) {
      const PalmRecord& record = *records[end];
      const size_t size = record.outside > 0 ? record.place.size : 0;
      if (end > from && raw_size + size > kBatchBytes * max_parts_) break;
      raw_size += size;
      ++end;
    }
    batch.from = from;
    batch.count = end - from;
    batch.raw_size = raw_size;
    batch.used_parts = PartsFor(batch.count, kRecordsPerPart, max_parts_);
    if (batch.parts.size() < batch.used_parts) batch.parts.resize(batch.used_parts);
  }

  // Places the batch's raw bytes in batch.raw: those of a held stream that can be read from
  // several threads are left to the threads that lay them out, all others read here.
  void ReadInOrder(std::span<const std::unique_ptr<PalmRecord>> records, Batch& batch) {
    if (batch.raw.size() < batch.raw_size) batch.raw.resize(batch.raw_size);
    batch.raw_at.resize(batch.count);
    batch.read_later.assign(batch.count, false);
    size_t at = 0;
    for (size_t i = 0; i < batch.count; ++i) {
      const PalmRecord& record = *records[batch.from + i];
      batch.raw_at[i] = at;
      if (record.outside == 0) continue;
      const Stream* held = store_.source_streams_[record.place.source].get();
      if (held != nullptr && held->ReadsAtFromThreads()) {
        batch.read_later[i] = true;
      } else {
        ReadBytes(record, batch.raw.data() + at);
      }
      at += record.place.size;
    }
  }

  // Part k of the batch: its records' images one after another in parts[k].image.
  void LayOutPart(std::span<const std::unique_ptr<PalmRecord>> records, Batch& batch, size_t k) {
    Part& part = batch.parts[k];
    part.image.clear();
    const size_t parts = batch.used_parts;
    for (size_t i = batch.count * k / parts, stop = batch.count * (k + 1) / parts; i < stop; ++i) {
      const PalmRecord& record = *records[batch.from + i];
      if (record.outside == 0) {
        part.image.append(record.bytes());
        continue;
      }
      char* raw = batch.raw.data() + batch.raw_at[i];
      if (batch.read_later[i]) ReadBytes(record, raw);
      LayOut(record, {raw, record.place.size}, part);
    }
  }

  // Lays out `next` on up to its parts' threads while this thread first hands `ready` (when
  // given) to `write`, then joins in. The first error in that order passes on.
  void LayOutWhileWriting(std::span<const std::unique_ptr<PalmRecord>> records, Batch& next,
                          Batch* ready, const ImageSink& write) {
    const size_t parts = next.used_parts;
    std::vector<std::exception_ptr> errors(parts + 1);
    std::atomic<size_t> taken{0};
    const std::thread::id writer = std::this_thread::get_id();
    const std::function<void()> work = [&] {
      if (ready != nullptr && std::this_thread::get_id() == writer) {
        try {
          Hand(*ready, write);
        } catch (...) {
          errors[0] = std::current_exception();
        }
      }
      for (size_t k; (k = taken.fetch_add(1)) < parts;) {
        try {
          LayOutPart(records, next, k);
        } catch (...) {
          errors[k + 1] = std::current_exception();
        }
      }
    };
    // The writer counts among the file's threads: a thread more for each file written side by side
    // outnumbered the cores, and the thread that flushes while they are written waited for one
    // (run_bench, 1 GB in 11 files of one thread each: the write phase 1.19 s -> 1.36 s).
    if (parts == 1)
      work();
    else
      RunWithKeptThreads(parts - 1, work);
    for (const auto& error : errors)
      if (error) std::rethrow_exception(error);
  }

  static void Hand(const Batch& batch, const ImageSink& write) {
    for (size_t k = 0; k < batch.used_parts; ++k) write(batch.parts[k].image);
  }

  // The held stream, else one opened here; the last few opened stay open.
  Stream& StreamOf(uint32_t id, const TextSource& source) {
    if (Stream* held = store_.source_streams_[id].get()) return *held;
    for (size_t i = 0; i < opened_.size(); ++i) {
      if (opened_[i].first == id) {
        std::rotate(opened_.begin(), opened_.begin() + static_cast<std::ptrdiff_t>(i),
                    opened_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return *opened_.front().second;
      }
    }
    if (opened_.size() == kSourcesOpenPerWriter) opened_.pop_back();
    opened_.emplace(opened_.begin(), id, store_.platform().OpenFile(source.path, OpenMode::kRead));
    return *opened_.front().second;
  }

  const MessageStore& store_;
  const size_t max_parts_;
  Batch batches_[2];
  Part lone_;  // a record laid out alone, from lone_raw_
  std::string lone_raw_;
  std::vector<std::pair<uint32_t, std::unique_ptr<Stream>>> opened_;  // the last used first
};

std::unique_ptr<PalmDatabase::RecordLayout> MessageStore::NewLayout() const {
  return std::make_unique<TextLayout>(*this, TextLayout::kMostPartsPerFile);
}

RecordHeader MessageStore::GetHeader(int index) const {
  const PalmRecord& record = RecordAt(index);
  if (record.size >= RecordHeader::kSize) return RecordHeader::DecodeFrom(record.data.get());
  // A short record (only AddRecord makes one) reads as if zeros followed it.
  RecordHeader header;
  std::memcpy(header.bytes, record.data.get(), record.size);
  return header;
}

void MessageStore::SetHeader(int index, const RecordHeader& header) {
  PalmRecord& record = RecordAt(index);
  // Every byte but TextLength, which belongs to the record's text and must keep agreeing with it.
  std::memcpy(record.data.get(), header.bytes,
              std::min<size_t>(record.size, RecordHeader::kTextLengthOffset));
}

std::string MessageStore::GetText(int index) const {
  const PalmRecord& record = RecordAt(index);
  if (record.outside > 0) {
    TextLayout layout(*this, 1);
    const std::string_view image = layout.Image(record);
    return std::string(FieldText(image.data() + record.size, image.size() - record.size));
  }
  if (record.size <= RecordHeader::kSize) return {};
  const auto* text = reinterpret_cast<const char*>(record.data.get()) + RecordHeader::kSize;
  return std::string(FieldText(text, record.size - RecordHeader::kSize));
}

int MessageStore::GetTextLength(int index) const { return GetHeader(index).TextLength(); }

int MessageStore::AddRecordCopy(int index, const RecordHeader& header) {
  const PalmRecord& source = RecordAt(index);
  if (source.outside > 0) {
    // A description copies the description: the text is read again for each.
    auto record = PalmRecord::Allocate(source.size);
    RecordHeader copy = header;
    copy.SetTextLength(static_cast<uint16_t>(source.outside));
    copy.EncodeTo(record->data.get());
    record->outside = source.outside;
    record->place = source.place;
    return AddRecord(std::move(record));
  }
  const uint32_t text_size =
      source.size > RecordHeader::kSize ? source.size - RecordHeader::kSize : 0;
  auto record = PalmRecord::Allocate(RecordHeader::kSize + text_size);
  RecordHeader copy = header;
  copy.SetTextLength(static_cast<uint16_t>(text_size));
  copy.EncodeTo(record->data.get());
  if (text_size > 0)
    std::memcpy(record->data.get() + RecordHeader::kSize, source.data.get() + RecordHeader::kSize,
                text_size);
  return AddRecord(std::move(record));
}

void MessageStore::Sort() {
  auto& records = items();
  // Each record is read once. A store holds few distinct areas, so they are ranked once and the
  // sort compares small numbers instead of reaching into the records.
  const size_t parts = PartsFor(records.size(), kRecordsPerKeyPart, kMaxParts);
  SortKeys read = ReadSortKeys(*this, records, parts);
  ByArea by_area = BucketByArea(read.keys, RankAreas(read.areas));
  SortEachArea(by_area, parts);
  std::vector<std::unique_ptr<PalmRecord>> sorted;
  sorted.reserve(records.size());
  for (const SortKey& key : by_area.ordered) sorted.push_back(std::move(records[key.index]));
  records.swap(sorted);
}

// One file of a save, named and cut before it is written.
struct MessageStore::PlannedFile {
  std::string temp_path, final_path, name;
  PdbHeader header;
  uint32_t first, n;
  uint64_t size;  // of the file
};

// Names the files one after another: file k is named by the time t + k, or later when that name
// is taken or the previous file's name went further.
class MessageStore::FileNamer {
 public:
  FileNamer(Platform& platform, const std::string& directory, const std::string& first_file_name)
      : platform_(platform),
        directory_(directory),
        first_file_name_(first_file_name),
        t_(UnixTimeOf(platform.Now())) {
    if (!first_file_name.empty()) taken_.insert(first_file_name);
  }

  // The name of the next file, and its header's name of the same time.
  std::pair<std::string, std::string> Next() {
    uint64_t distance = k_;
    std::string name;
    if (k_ == 0 && !first_file_name_.empty()) {
      name = first_file_name_;
    } else {
      if (k_ > 0 && distance <= previous_) distance = previous_ + 1;
      // Runs that follow each other within seconds would otherwise overwrite a file.
      for (uint64_t probes = 0;; ++distance, ++probes) {
        if (probes > kMaxNameProbes) throw FileError("Cannot find a free file name", directory_, 0);
        name = "fido" + Hex8(static_cast<uint32_t>(t_ + distance)) + ".pdb";
        // A name the host cannot look up raises: taking it as free could make the commit fail
        // on a file that is there.
        if (taken_.count(name) == 0 && platform_.LookUp(directory_ + name) == Presence::kAbsent)
          break;
      }
    }
    ++k_;
    previous_ = distance;
    taken_.insert(name);
    return {name, "fido_" + Hex8(static_cast<uint32_t>(t_ + distance)) + "_base"};
  }

 private:
  Platform& platform_;
  const std::string& directory_;
  const std::string& first_file_name_;
  const uint32_t t_;
  std::set<std::string> taken_;
  uint64_t k_ = 0;
  uint64_t previous_ = 0;  // distance of the previous file's H from t
};

SaveResult MessageStore::SaveToFiles(const std::string& directory,
                                     const std::string& first_file_name, uint32_t size_limit,
                                     const std::string& first_mode_of, WrittenRecords written) {
  SaveResult result;
  if (Count() == 0) return result;
  FileNamer namer(platform(), directory, first_file_name);

  PdbHeader& header = Header();
  header.Set16(PdbHeader::kAttributesOffset, 0x0008);  // the backup bit
  header.Set16(PdbHeader::kVersionOffset, 1);
  header.SetType("fido");
  header.SetCreator("DeVe");

  // The temporaries created so far, deleted again when the save fails.
  std::vector<std::string> created;
  try {
    for (uint32_t next = 0; next < static_cast<uint32_t>(Count());) {
      // A group of files is named and cut first, then written side by side by one host call;
      // held open from their writing to their flush, their waits for the disk overlap.
      const std::vector<PlannedFile> group = PlanGroup(namer, directory, size_limit, next);
      next = group.back().first + group.back().n;
      WriteGroup(group, first_mode_of, written, created);
      for (const PlannedFile& file : group) {
        result.files.emplace_back(file.temp_path, file.final_path);
        result.names += file.name;
        result.names += "; ";
      }
    }
  } catch (...) {
    // Best effort: the error raised is what counts; what stays the run's intent names.
    for (const auto& path : created) (void)platform().DeleteFile(path);
    throw;
  }
  result.names.pop_back();
  return result;
}

std::vector<MessageStore::PlannedFile> MessageStore::PlanGroup(FileNamer& namer,
                                                               const std::string& directory,
                                                               uint32_t size_limit, uint32_t next) {
  PdbHeader& header = Header();
  std::vector<PlannedFile> group;
  while (group.size() < kFilesPerFlush && next < static_cast<uint32_t>(Count())) {
    auto [name, base_name] = namer.Next();
    header.SetName(base_name);
    uint64_t size = 0;
    const uint32_t n = RecordsToSave(next, size_limit, &size);
    header.SetNumRecords(static_cast<uint16_t>(n));
    const std::string final_path = directory + name;
    group.push_back({final_path + kNewPdbSuffix, final_path, name, header, next, n, size});
    next += n;
  }
  return group;
}

void MessageStore::WriteGroup(const std::vector<PlannedFile>& group,
                              const std::string& first_mode_of, WrittenRecords records,
                              std::vector<std::string>& created) {
  // The files may be written side by side; each one's records are laid out on its share of the
  // cores by its bytes, so that a small file beside large ones leaves its cores to them.
  uint64_t group_size = 0;
  for (const PlannedFile& file : group) group_size += file.size;
  std::vector<FileWrite> writes;
  for (const PlannedFile& file : group) {
    // File 0 of an append takes the mode of the file it replaces before anything is in it.
    const std::string& mode_of = file.first == 0 ? first_mode_of : kNoModeToCopy;
    const size_t parts =
        static_cast<size_t>(CoreCount() * file.size / std::max<uint64_t>(group_size, 1));
    writes.push_back({file.temp_path, [this, &file, &mode_of, parts, records](Stream& stream) {
                        if (!mode_of.empty()) CopyModeOf(mode_of, file.temp_path);
                        TextLayout layout(*this, parts);
                        WriteDatabase(stream, file.header, file.first, file.n, layout);
                        // On the writer's thread, while the host flushes what it wrote.
                        if (records == WrittenRecords::kFreed)
                          for (uint32_t i = file.first; i < file.first + file.n; ++i)
                            items()[i].reset();
                      }});
  }
  const std::vector<FileWritten> written = platform().WriteFiles(writes);
  for (size_t i = 0; i < group.size(); ++i)
    if (written[i].created) created.push_back(group[i].temp_path);
  for (const FileWritten& file : written)
    if (file.error) std::rethrow_exception(file.error);
}

void MessageStore::LoadDescribed(const std::string& file_name, const std::string& aside_path) {
  std::unique_ptr<Stream> stream = platform().OpenFile(file_name, OpenMode::kRead);
  const int before = Count();
  LoadFromStream(*stream);
  // The records were loaded whole and checked; each keeps its header, and its text becomes the
  // place where it lies in the file, whose records follow each other from the end of the list.
  auto& records = items();
  const auto n = static_cast<uint32_t>(records.size() - static_cast<size_t>(before));
  const uint32_t source = AddTextSource({aside_path, /*packet=*/false, 0}, std::move(stream));
  uint64_t offset = PdbHeader::kSize + uint64_t{PdbRecordEntry::kSize} * n + 2;
  for (size_t i = static_cast<size_t>(before); i < records.size(); ++i) {
    PalmRecord& record = *records[i];
    const uint32_t text_size = record.size - static_cast<uint32_t>(RecordHeader::kSize);
    auto described = PalmRecord::Allocate(RecordHeader::kSize);
    std::memcpy(described->data.get(), record.data.get(), RecordHeader::kSize);
    described->outside = text_size;
    described->place.offset = offset + RecordHeader::kSize;
    described->place.size = text_size;
    described->place.source = source;
    described->place.hash = HashBytes(
        {reinterpret_cast<const char*>(record.data.get()) + RecordHeader::kSize, text_size});
    offset += record.size;
    records[i] = std::move(described);
  }
}

void MessageStore::CheckLoadedRecord(const uint8_t* data, uint32_t size) const {
  if (size <= RecordHeader::kSize)
    throw StreamError::Malformed(
        StrPrintf("not a message: %u bytes, at least %zu needed", size, RecordHeader::kSize + 1));
  const uint16_t text_length = GetBE16(data + RecordHeader::kTextLengthOffset);
  if (text_length != size - RecordHeader::kSize)
    throw StreamError::Malformed(
        StrPrintf("not a message: its text length %u does not fit its %u bytes",
                  unsigned{text_length}, size));
  // The text is read up to its first NUL: one before the end would hide bytes a save copies
  // out again, none would leave it unterminated in every file it is copied into.
  const void* nul = std::memchr(data + RecordHeader::kSize, 0, text_length);
  if (nul != data + size - 1)
    throw StreamError::Malformed(
        nul == nullptr
            ? std::string("not a message: its text has no terminating NUL")
            : StrPrintf("not a message: the first NUL of its text is byte %u of %u, not the last",
                        static_cast<unsigned>(static_cast<const uint8_t*>(nul) -
                                              (data + RecordHeader::kSize)) +
                            1,
                        unsigned{text_length}));
}

}  // namespace vandrel
