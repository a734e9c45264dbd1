// The PDB container: saving with the size limit, loading with the layout checks.
#include "palmdb/palm_database.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/host_paths.h"
#include "util/date_time.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr size_t kGapSize = 2;
constexpr size_t kListStart = PdbHeader::kSize;
constexpr size_t kChunkSize = size_t{1} << 20;
// Offsets are 32 bits, so no database may grow past this.
constexpr uint64_t kMaxDatabaseSize = 0xFFFFFFFFu;
// How many records ahead a save asks for the next records' bytes, and freeing the store for their
// blocks (palmdb_bench: save, and freeing the sorted store).
constexpr int kSaveReadAhead = 8;
constexpr int kFreeReadAhead = 8;

// A layout fault of a database being loaded.
StreamError Damaged(const std::string& what_is_wrong) {
  return StreamError::Malformed("not a Palm database: " + what_is_wrong);
}

uint64_t DataStart(uint32_t n) {
  return kListStart + uint64_t{PdbRecordEntry::kSize} * n + kGapSize;
}

// Gathers the many small pieces of a save into large writes.
class ChunkWriter {
 public:
  // `expected` bytes will be written: a small database gets a small buffer.
  ChunkWriter(Stream& stream, uint64_t expected)
      : stream_(stream),
        capacity_(static_cast<size_t>(std::min<uint64_t>(expected, kChunkSize))),
        buffer_(new uint8_t[capacity_]) {}

  void Write(const void* data, size_t size) {
    if (used_ + size > capacity_) Flush();
    if (size >= capacity_) {
      stream_.WriteBuffer(data, static_cast<int64_t>(size));
      return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  void Flush() {
    if (used_ == 0) return;
    stream_.WriteBuffer(buffer_.get(), static_cast<int64_t>(used_));
    used_ = 0;
  }

 private:
  Stream& stream_;
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
};

}  // namespace

std::string_view PdbHeader::Name() const {
  return FieldText(reinterpret_cast<const char*>(bytes) + kNameOffset, kNameSize);
}

void PdbHeader::SetName(std::string_view name) {
  size_t n = std::min(name.size(), kNameSize - 1);
  std::memcpy(bytes + kNameOffset, name.data(), n);
  bytes[kNameOffset + n] = 0;
}

void PdbHeader::SetType(std::string_view four) {
  assert(four.size() == 4);
  std::memcpy(bytes + kTypeOffset, four.data(), std::min<size_t>(four.size(), 4));
}

void PdbHeader::SetCreator(std::string_view four) {
  assert(four.size() == 4);
  std::memcpy(bytes + kCreatorOffset, four.data(), std::min<size_t>(four.size(), 4));
}

PdbHeader PdbHeader::DecodeFrom(const void* in) {
  PdbHeader header;
  std::memcpy(header.bytes, in, kSize);
  return header;
}

void PdbHeader::EncodeTo(void* out) const { std::memcpy(out, bytes, kSize); }

PdbRecordEntry PdbRecordEntry::DecodeFrom(const void* in) {
  auto b = static_cast<const uint8_t*>(in);
  PdbRecordEntry entry;
  entry.offset = GetBE32(b + kOffsetOffset);
  entry.attributes = b[kAttributesOffset];
  const uint8_t* id = b + kUniqueIdOffset;
  entry.unique_id = (uint32_t{id[0]} << 16) | (uint32_t{id[1]} << 8) | id[2];
  return entry;
}

void PdbRecordEntry::EncodeTo(void* out) const {
  auto b = static_cast<uint8_t*>(out);
  PutBE32(b + kOffsetOffset, offset);
  b[kAttributesOffset] = attributes;
  uint8_t* id = b + kUniqueIdOffset;
  id[0] = static_cast<uint8_t>(unique_id >> 16);
  id[1] = static_cast<uint8_t>(unique_id >> 8);
  id[2] = static_cast<uint8_t>(unique_id);
}

std::unique_ptr<PalmRecord> PalmRecord::Allocate(uint32_t size) {
  auto record = std::make_unique<PalmRecord>();
  record->size = size;
  record->data.reset(new uint8_t[size]);
  return record;
}

std::unique_ptr<PalmRecord> PalmRecord::FromBytes(std::string_view bytes) {
  auto record = Allocate(static_cast<uint32_t>(bytes.size()));
  std::memcpy(record->data.get(), bytes.data(), bytes.size());
  return record;
}

PalmDatabase::PalmDatabase(Platform& platform) : platform_(platform) {
  header_.Set32(PdbHeader::kCreationDateOffset, UnixTimeOf(platform_.Now()));
  header_.Set32(PdbHeader::kModificationDateOffset, UnixTimeOf(platform_.Now()));
  header_.SetCreator(std::string_view("ORV\0", 4));
}

PalmDatabase::~PalmDatabase() {
  // The records are freed from index 0 upward, as the list would free them, but after a sort
  // they lie all over the heap: fetching the blocks of the next ones early (the allocator reads
  // each block's own header, just before it, and that of the block after it) keeps the frees
  // from waiting on memory one by one.
  auto& records = items();
  for (size_t i = 0; i < records.size(); ++i) {
    PrefetchAhead(static_cast<int>(i), kFreeReadAhead, kCacheLineSize, /*block_end=*/true);
    records[i].reset();
  }
}

int PalmDatabase::AddRecord(std::unique_ptr<PalmRecord> record) { return Add(std::move(record)); }

std::string_view PalmDatabase::GetRecord(int index) const { return RecordAt(index).bytes(); }

uint32_t PalmDatabase::RecordsToSave(uint32_t first, uint32_t size_limit,
                                     uint64_t* file_size) const {
  const auto& records = items();
  uint64_t total = DataStart(0);
  uint32_t n = 0;
  for (size_t i = first; i < records.size() && n < kMaxRecordsPerDatabase; ++i) {
    const uint64_t with_this = total + records[i]->FileSize() + PdbRecordEntry::kSize;
    const bool too_big =
        (size_limit != 0 && with_this > size_limit) || with_this > kMaxDatabaseSize;
    // A record that alone breaks the limit still goes out, in a database of its own.
    if (too_big && n > 0) break;
    total = with_this;
    ++n;
    if (too_big) break;
  }
  if (file_size) *file_size = total;
  return n;
}

namespace {

// The records' own blocks.
class BlockLayout : public PalmDatabase::RecordLayout {
 public:
  std::string_view Image(const PalmRecord& record) override { return record.bytes(); }
};

}  // namespace

std::unique_ptr<PalmDatabase::RecordLayout> PalmDatabase::NewLayout() const {
  return std::make_unique<BlockLayout>();
}

uint32_t PalmDatabase::SaveToStream(Stream& stream, uint32_t first, uint32_t size_limit) {
  if (first > static_cast<uint32_t>(Count())) throw ListError(first);
  const uint32_t n = RecordsToSave(first, size_limit);
  header_.SetNumRecords(static_cast<uint16_t>(n));
  WriteDatabase(stream, header_, first, n, *NewLayout());
  return first + n;
}

void PalmDatabase::WriteDatabase(Stream& stream, PdbHeader header, uint32_t first, uint32_t n,
                                 RecordLayout& layout) const {
  const auto& records = items();
  uint64_t file_size = DataStart(n);
  for (uint32_t i = 0; i < n; ++i) file_size += records[first + i]->FileSize();
  header.SetNumRecords(static_cast<uint16_t>(n));
  ChunkWriter out(stream, file_size);
  uint8_t encoded_header[PdbHeader::kSize];
  header.EncodeTo(encoded_header);
  out.Write(encoded_header, sizeof encoded_header);
  PdbRecordEntry entry;
  entry.offset = static_cast<uint32_t>(DataStart(n));
  entry.attributes = PdbRecordEntry::kDirtyAttributes;
  uint8_t encoded_entry[PdbRecordEntry::kSize];
  for (uint32_t i = 0; i < n; ++i) {
    // IDs come from the index in the store, so they continue across the files of one save.
    entry.unique_id = (PdbRecordEntry::kUniqueIdBase + first + i) & 0xFFFFFF;
    entry.EncodeTo(encoded_entry);
    out.Write(encoded_entry, sizeof encoded_entry);
    entry.offset += records[first + i]->FileSize();
  }
  const uint8_t gap[kGapSize] = {0, 0};
  out.Write(gap, kGapSize);
  if (layout.WriteImages({records.data() + first, n}, [&out](std::string_view image) {
        out.Write(image.data(), image.size());
      })) {
    out.Flush();
    return;
  }
  // After a sort the records lie all over the heap; fetching the next ones early keeps the
  // copy from waiting on memory for every record.
  for (uint32_t i = 0; i < n; ++i) {
    PrefetchAhead(static_cast<int>(first + i), kSaveReadAhead, kCacheLineSize);
    const std::string_view image = layout.Image(*records[first + i]);
    out.Write(image.data(), image.size());
  }
  out.Flush();
}

void PalmDatabase::CopyModeOf(const std::string& mode_of, const std::string& temp_path) const {
  if (const IoStatus copied = platform_.CopyMode(mode_of, temp_path);
      !copied && !IsAbsentError(copied.err()))
    throw FileError("Cannot copy the mode of file", mode_of, copied.err());
}

uint32_t PalmDatabase::WriteUnflushedFile(const std::string& temp_path, uint32_t first,
                                          uint32_t size_limit, std::unique_ptr<Stream>* stream,
                                          const std::string& mode_of) {
  std::unique_ptr<Stream> opened = platform_.OpenFile(temp_path, OpenMode::kCreate);
  try {
    if (!mode_of.empty()) CopyModeOf(mode_of, temp_path);
    const uint32_t next = SaveToStream(*opened, first, size_limit);
    *stream = std::move(opened);
    return next;
  } catch (...) {
    opened.reset();
    // Best effort: the error that matters is the one raised; a temporary that stays is named by
    // the run's intent.
    (void)platform_.DeleteFile(temp_path);
    throw;
  }
}

uint32_t PalmDatabase::WriteTemporaryFile(const std::string& temp_path, uint32_t first,
                                          uint32_t size_limit, const std::string& mode_of) {
  std::unique_ptr<Stream> stream;
  const uint32_t next = WriteUnflushedFile(temp_path, first, size_limit, &stream, mode_of);
  if (const IoStatus flushed = stream->Flush(); !flushed) {
    stream.reset();
    (void)platform_.DeleteFile(temp_path);  // best effort, as above
    throw FileError("Cannot write file", temp_path, flushed.err());
  }
  return next;
}

void PalmDatabase::SaveToFile(const std::string& file_name) {
  assert(Count() > 0);
  if (RecordsToSave(0, 0) != static_cast<uint32_t>(Count()))
    throw Error(StrPrintf("Too many records for one database (%d)", Count()));
  const std::string temp_path = file_name + kNewPdbSuffix;
  WriteTemporaryFile(temp_path, 0, 0, file_name);
  if (const IoStatus renamed = platform_.RenameFile(temp_path, file_name, /*replace=*/true);
      !renamed) {
    (void)platform_.DeleteFile(temp_path);  // best effort, as above
    throw FileError("Cannot rename file", temp_path, renamed.err());
  }
}

void PalmDatabase::CheckLoadedRecord(const uint8_t*, uint32_t) const {}

void PalmDatabase::LoadFromBuffer(std::string_view image) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const size_t size = image.size();
  // Records are numbered from 1 in the details, as a user counts them.
  if (size < PdbHeader::kSize)
    throw Damaged(StrPrintf("%zu bytes, shorter than a database header", size));
  header_ = PdbHeader::DecodeFrom(bytes);

  const uint32_t n = header_.NumRecords();
  if (n == 0) return;
  // Everything below is checked against the image before it is used, so no length can come
  // out negative or point past the end.
  if (size < DataStart(n))
    throw Damaged(StrPrintf("the list of %u records runs past the end of the file", n));
  std::vector<uint32_t> offsets(n);
  for (uint32_t k = 0; k < n; ++k)
    offsets[k] = PdbRecordEntry::DecodeFrom(bytes + kListStart + k * PdbRecordEntry::kSize).offset;
  if (offsets[0] != DataStart(n))
    throw Damaged(
        StrPrintf("record 1 starts at offset %u, not right after the record list", offsets[0]));
  for (uint32_t k = 1; k < n; ++k)
    if (offsets[k] < offsets[k - 1])
      throw Damaged(StrPrintf("record %u starts before record %u", k + 1, k));
  if (offsets[n - 1] > size) {
    // The file was cut in the record before the first one that starts past its end; the first
    // record starts inside it (checked above), so that one exists.
    uint32_t k = n - 1;
    while (offsets[k - 1] > size) --k;
    throw Damaged(StrPrintf("record %u runs past the end of the file", k));
  }

  items().reserve(items().size() + n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t end = k + 1 < n ? offsets[k + 1] : size;
    const auto length = static_cast<uint32_t>(end - offsets[k]);
    try {
      CheckLoadedRecord(bytes + offsets[k], length);
    } catch (StreamError& error) {
      error.AddContext(StrPrintf("record %u", k + 1));
      throw;
    }
    auto record = PalmRecord::Allocate(length);
    if (length > 0) std::memcpy(record->data.get(), bytes + offsets[k], length);
    AddRecord(std::move(record));
  }
}

void PalmDatabase::LoadFromStream(Stream& stream) {
  try {
    const int64_t start = stream.Position();
    const int64_t end = stream.Size();
    if (start < 0 || end < start) throw StreamError("Stream read error");
    // The allocation is bounded by bytes the stream really holds.
    std::string image(static_cast<size_t>(end - start), '\0');
    stream.ReadBuffer(image.data(), static_cast<int64_t>(image.size()));
    LoadFromBuffer(image);
  } catch (...) {
    Clear();
    throw;
  }
}

void PalmDatabase::LoadFromFile(const std::string& file_name) {
  std::unique_ptr<Stream> stream = platform_.OpenFile(file_name, OpenMode::kRead);
  LoadFromStream(*stream);
}

}  // namespace vandrel
