// The message store: records built from packed messages, their sort, and the output files.
#include "palmdb/message_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_map>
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
// Below that many records the thread costs more than it saves.
constexpr size_t kRecordsPerFreePart = 65536;
constexpr size_t kRecordsPerKeyPart = 32768;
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

}  // namespace

MessageStore::MessageStore(Platform& platform) : PalmDatabase(platform) {}

MessageStore::~MessageStore() {
  // After the sort the records lie all over the heap (and over the heaps of the threads that made
  // them), and freeing them in store order makes the allocator wait on memory for each one. In
  // address order each free lands beside the one before. A record's block follows it closely.
  auto& records = items();
  std::sort(records.begin(), records.end(),
            [](const std::unique_ptr<PalmRecord>& a, const std::unique_ptr<PalmRecord>& b) {
              return std::less<const PalmRecord*>()(a.get(), b.get());
            });
  // A large store is freed on several threads, each taking a run of addresses, which mostly lies
  // in the heap of one of the threads that made the records, so they seldom wait for each other.
  RunInParts(records.size(), PartsFor(records.size(), kRecordsPerFreePart, kMaxParts),
             [&records](size_t, size_t begin, size_t end) {
               for (size_t i = begin; i < end; ++i) records[i].reset();
             });
  Clear();
}

int MessageStore::AddMessage(const PacketMessage& message) {
  return AddRecord(MakeRecord(message));
}

std::unique_ptr<PalmRecord> MessageStore::MakeRecord(const PacketMessage& message) {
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

  size_t text_size = message.lines.empty() ? 0 : message.lines.size() - 1;
  for (std::string_view line : message.lines) text_size += line.size();

  std::unique_ptr<PalmRecord> record;
  if (text_size <= kMaxTextSize) {
    // The usual case: join straight into the record, one allocation.
    record = PalmRecord::Allocate(static_cast<uint32_t>(RecordHeader::kSize + text_size + 1));
    uint8_t* out = record->data.get() + RecordHeader::kSize;
    for (size_t i = 0; i < message.lines.size(); ++i) {
      if (i > 0) *out++ = '\n';
      const std::string_view line = message.lines[i];
      if (!line.empty()) std::memcpy(out, line.data(), line.size());
      out += line.size();
    }
    *out = 0;
  } else {
    std::string text;
    text.reserve(text_size);
    for (size_t i = 0; i < message.lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += message.lines[i];
    }
    text_size = FittingTextSize(text);
    record = PalmRecord::Allocate(static_cast<uint32_t>(RecordHeader::kSize + text_size + 1));
    std::memcpy(record->data.get() + RecordHeader::kSize, text.data(), text_size);
    record->data[RecordHeader::kSize + text_size] = 0;
  }
  header.SetTextLength(static_cast<uint16_t>(text_size + 1));
  header.EncodeTo(record->data.get());
  return record;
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
  if (record.size <= RecordHeader::kSize) return {};
  const auto* text = reinterpret_cast<const char*>(record.data.get()) + RecordHeader::kSize;
  return std::string(FieldText(text, record.size - RecordHeader::kSize));
}

int MessageStore::GetTextLength(int index) const { return GetHeader(index).TextLength(); }

int MessageStore::AddRecordCopy(int index, const RecordHeader& header) {
  const PalmRecord& source = RecordAt(index);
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
  const size_t n = records.size();
  // Each record is read once. A store holds few distinct areas, so they are ranked once and the
  // sort compares small numbers instead of reaching into the records.
  std::vector<SortKey> keys(n);
  // Reading the keys waits on memory for every record, so it runs on several threads. Each part
  // numbers the areas it meets in its own order; afterwards the parts' numbers are mapped onto
  // one numbering.
  struct PartAreas {
    std::unordered_map<std::string_view, uint32_t> slot_of_area;
    std::vector<std::string_view> areas;
  };
  const size_t parts = PartsFor(n, kRecordsPerKeyPart, kMaxParts);
  std::vector<PartAreas> part_areas(parts);
  RunInParts(n, parts, [&](size_t part, size_t begin, size_t end) {
    PartAreas& local = part_areas[part];
    for (size_t i = begin; i < end; ++i) {
      PrefetchAhead(static_cast<int>(i), kSortReadAhead, kSortKeyBytes);
      auto [it, fresh] = local.slot_of_area.try_emplace(AreaOf(*records[i]),
                                                        static_cast<uint32_t>(local.areas.size()));
      if (fresh) local.areas.push_back(it->first);
      keys[i] = {it->second, static_cast<uint32_t>(i), DateOf(*records[i])};
    }
  });
  std::unordered_map<std::string_view, uint32_t> slot_of_area;
  std::vector<std::string_view> areas;
  for (size_t part = 0; part < parts; ++part) {
    std::vector<uint32_t> slot_of_local;
    for (std::string_view area : part_areas[part].areas) {
      auto [it, fresh] = slot_of_area.try_emplace(area, static_cast<uint32_t>(areas.size()));
      if (fresh) areas.push_back(area);
      slot_of_local.push_back(it->second);
    }
    for (size_t i = n * part / parts, end = n * (part + 1) / parts; i < end; ++i)
      keys[i].area_rank = slot_of_local[keys[i].area_rank];
  }
  // string_view compares its bytes as unsigned char, a prefix first.
  std::vector<uint32_t> by_area(areas.size());
  std::iota(by_area.begin(), by_area.end(), 0u);
  std::sort(by_area.begin(), by_area.end(),
            [&](uint32_t a, uint32_t b) { return areas[a] < areas[b]; });
  std::vector<uint32_t> rank(areas.size());
  for (uint32_t r = 0; r < by_area.size(); ++r) rank[by_area[r]] = r;
  // Bucket by area rank (a counting sort, which keeps the store order), then order each area
  // by date; the index breaks ties, so equal records keep their order.
  std::vector<size_t> bucket_start(areas.size() + 1, 0);
  for (SortKey& key : keys) {
    key.area_rank = rank[key.area_rank];
    ++bucket_start[key.area_rank + 1];
  }
  for (size_t r = 1; r <= areas.size(); ++r) bucket_start[r] += bucket_start[r - 1];
  std::vector<SortKey> ordered(n);
  {
    std::vector<size_t> fill(bucket_start.begin(), bucket_start.end() - 1);
    for (const SortKey& key : keys) ordered[fill[key.area_rank]++] = key;
  }
  // The areas are sorted side by side, each part taking a run of them.
  RunInParts(areas.size(), std::clamp<size_t>(areas.size(), 1, parts),
             [&](size_t, size_t begin, size_t end) {
               for (size_t r = begin; r < end; ++r) {
                 std::sort(ordered.begin() + static_cast<std::ptrdiff_t>(bucket_start[r]),
                           ordered.begin() + static_cast<std::ptrdiff_t>(bucket_start[r + 1]),
                           [](const SortKey& a, const SortKey& b) {
                             return a.date != b.date ? a.date < b.date : a.index < b.index;
                           });
               }
             });
  std::vector<std::unique_ptr<PalmRecord>> sorted;
  sorted.reserve(n);
  for (const SortKey& key : ordered) sorted.push_back(std::move(records[key.index]));
  records.swap(sorted);
}

SaveResult MessageStore::SaveToFiles(const std::string& directory,
                                     const std::string& first_file_name, uint32_t size_limit,
                                     const std::string& first_mode_of) {
  SaveResult result;
  if (Count() == 0) return result;
  const uint32_t t = UnixTimeOf(platform().Now());

  PdbHeader& header = Header();
  header.Set16(PdbHeader::kAttributesOffset, 0x0008);  // the backup bit
  header.Set16(PdbHeader::kVersionOffset, 1);
  header.SetType("fido");
  header.SetCreator("DeVe");

  std::set<std::string> taken;
  if (!first_file_name.empty()) taken.insert(first_file_name);
  uint64_t previous = 0;  // distance of the previous file's H from t
  // The files written since the last flush, the last ones of result.files, still open: flushed
  // together, their waits for the disk overlap instead of following each other.
  std::vector<std::unique_ptr<Stream>> unflushed;
  const auto flush_unflushed = [&] {
    std::vector<Stream*> streams;
    for (const auto& stream : unflushed) streams.push_back(stream.get());
    const std::vector<IoStatus> flushed = platform().FlushFiles(streams);
    unflushed.clear();
    const size_t first = result.files.size() - streams.size();
    for (size_t i = 0; i < flushed.size(); ++i)
      if (!flushed[i])
        throw FileError("Cannot write file", result.files[first + i].first, flushed[i].err());
  };
  try {
    uint32_t next = 0;
    for (uint64_t k = 0; next < static_cast<uint32_t>(Count()); ++k) {
      uint64_t distance = k;
      std::string name;
      if (k == 0 && !first_file_name.empty()) {
        name = first_file_name;
      } else {
        if (k > 0 && distance <= previous) distance = previous + 1;
        // Runs that follow each other within seconds would otherwise overwrite a file.
        for (uint64_t probes = 0;; ++distance, ++probes) {
          if (probes > kMaxNameProbes)
            throw FileError("Cannot find a free file name", directory, 0);
          name = "fido" + Hex8(static_cast<uint32_t>(t + distance)) + ".pdb";
          // A name the host cannot look up raises: taking it as free could make the commit
          // fail on a file that is there.
          if (taken.count(name) == 0 && platform().LookUp(directory + name) == Presence::kAbsent)
            break;
        }
      }
      previous = distance;
      taken.insert(name);
      header.SetName("fido_" + Hex8(static_cast<uint32_t>(t + distance)) + "_base");
      const std::string final_path = directory + name;
      const std::string temp_path = final_path + kNewPdbSuffix;
      std::unique_ptr<Stream> stream;
      next = WriteUnflushedFile(temp_path, next, size_limit, &stream,
                                k == 0 ? first_mode_of : std::string());
      result.files.emplace_back(temp_path, final_path);
      result.names += name;
      result.names += "; ";
      unflushed.push_back(std::move(stream));
      if (unflushed.size() == kFilesPerFlush || next >= static_cast<uint32_t>(Count()))
        flush_unflushed();
    }
  } catch (...) {
    unflushed.clear();
    // Best effort: the error raised is what counts; what stays the run's intent names.
    for (const auto& file : result.files) (void)platform().DeleteFile(file.first);
    throw;
  }
  result.names.pop_back();
  return result;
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
