// PalmDatabase: the records of one Palm OS database in memory, and the PDB file format.
#ifndef VANDREL_PALMDB_PALM_DATABASE_H_
#define VANDREL_PALMDB_PALM_DATABASE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/bytes.h"
#include "util/owned_list.h"
#include "util/stream.h"

namespace vandrel {

// Suffix of the temporary name a database file is written under before it is put in place. It
// matches neither *.pdb nor *.pkt, so a half-written file is never taken for a finished one.
inline constexpr char kNewPdbSuffix[] = ".vdnew";

// A file holds at most this many records: numRecords is 16 bits.
inline constexpr uint32_t kMaxRecordsPerDatabase = 65535;

// The unit in which the memory system fetches; PalmDatabase::PrefetchAhead asks for one per 64
// bytes wanted.
inline constexpr size_t kCacheLineSize = 64;

// The 78-byte database header, kept byte for byte in file form (every number big-endian), so that
// the fields the program does not set (the name's bytes after its NUL, the IDs, the seed) go out
// as they came in.
struct PdbHeader {
  static constexpr size_t kSize = 78;

  static constexpr size_t kNameOffset = 0;
  static constexpr size_t kNameSize = 32;
  static constexpr size_t kAttributesOffset = 32;
  static constexpr size_t kVersionOffset = 34;
  static constexpr size_t kCreationDateOffset = 36;
  static constexpr size_t kModificationDateOffset = 40;
  static constexpr size_t kLastBackupDateOffset = 44;
  static constexpr size_t kModificationNumberOffset = 48;
  static constexpr size_t kAppInfoIdOffset = 52;
  static constexpr size_t kSortInfoIdOffset = 56;
  static constexpr size_t kTypeOffset = 60;
  static constexpr size_t kCreatorOffset = 64;
  static constexpr size_t kUniqueIdSeedOffset = 68;
  static constexpr size_t kNextRecordListIdOffset = 72;
  static constexpr size_t kNumRecordsOffset = 76;

  uint8_t bytes[kSize] = {};

  uint16_t Get16(size_t offset) const { return GetBE16(bytes + offset); }
  uint32_t Get32(size_t offset) const { return GetBE32(bytes + offset); }
  void Set16(size_t offset, uint16_t value) { PutBE16(bytes + offset, value); }
  void Set32(size_t offset, uint32_t value) { PutBE32(bytes + offset, value); }

  uint16_t NumRecords() const { return Get16(kNumRecordsOffset); }
  void SetNumRecords(uint16_t n) { Set16(kNumRecordsOffset, n); }
  // The name up to its first NUL (or the field's end).
  std::string_view Name() const;
  // Writes `name` (cut to 31 bytes) and one NUL; the bytes after that NUL are kept.
  void SetName(std::string_view name);
  // Four bytes at kTypeOffset / kCreatorOffset, as they are.
  std::string_view Type() const { return {reinterpret_cast<const char*>(bytes) + kTypeOffset, 4}; }
  std::string_view Creator() const {
    return {reinterpret_cast<const char*>(bytes) + kCreatorOffset, 4};
  }
  // REQUIRES: exactly 4 bytes.
  void SetType(std::string_view four);
  void SetCreator(std::string_view four);

  // REQUIRES: `in` points at kSize readable bytes.
  static PdbHeader DecodeFrom(const void* in);
  // REQUIRES: `out` points at kSize writable bytes.
  void EncodeTo(void* out) const;
};
static_assert(PdbHeader::kNumRecordsOffset + 2 == PdbHeader::kSize);
static_assert(sizeof(PdbHeader) == PdbHeader::kSize);

// One 8-byte entry of the record list: the record's offset (32 bits), its attributes (8 bits) and
// its unique ID (24 bits), big-endian.
struct PdbRecordEntry {
  static constexpr size_t kSize = 8;
  static constexpr size_t kOffsetOffset = 0;
  static constexpr size_t kAttributesOffset = 4;
  static constexpr size_t kUniqueIdOffset = 5;
  static constexpr uint8_t kDirtyAttributes = 0x40;  // dirty bit set, category 0
  static constexpr uint32_t kUniqueIdBase = 0x4B5300;

  uint32_t offset = 0;  // from the start of the database
  uint8_t attributes = 0;
  uint32_t unique_id = 0;  // 24 bits; EncodeTo drops the top 8

  // REQUIRES: `in` points at kSize readable bytes.
  static PdbRecordEntry DecodeFrom(const void* in);
  // REQUIRES: `out` points at kSize writable bytes.
  void EncodeTo(void* out) const;
};
static_assert(PdbRecordEntry::kUniqueIdOffset + 3 == PdbRecordEntry::kSize);

// Where the bytes of a record that are not in its block lie: `size` bytes at `offset` of a source
// its database names, with a hash of them taken when they were first read.
struct TextPlace {
  uint64_t offset = 0;
  uint64_t hash = 0;
  uint32_t source = 0;
  uint32_t size = 0;
};

// One record: a block of `size` bytes, allocated for exactly its size, followed in the file by
// `outside` bytes that its database lays out from `place` when it writes the record (none for a
// record held whole).
struct PalmRecord {
  uint32_t size = 0;
  uint32_t outside = 0;
  std::unique_ptr<uint8_t[]> data;
  TextPlace place;

  // What the record takes in a file.
  uint32_t FileSize() const { return size + outside; }

  // A record of `size` bytes whose content the caller fills in.
  static std::unique_ptr<PalmRecord> Allocate(uint32_t size);
  // A record holding a copy of `bytes` (for tests and tools).
  static std::unique_ptr<PalmRecord> FromBytes(std::string_view bytes);
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

class PalmDatabase : public OwnedList<PalmRecord> {
 public:
  // Gives the bytes records have in a file. One serves one writer at a time; several may write
  // side by side, each with its own.
  class RecordLayout {
   public:
    // Takes the images of a database's records in order, on the thread that writes it; each is
    // valid only during its call.
    using ImageSink = std::function<void(std::string_view)>;

    virtual ~RecordLayout() = default;
    // All FileSize() bytes of `record`, valid until the next call. Raises when they cannot be
    // had.
    virtual std::string_view Image(const PalmRecord& record) = 0;
    // Hands the images of `records`, one after another, to `write` and returns true; a layout
    // that lays out several records at once may lay out what follows while `write` runs. Raises
    // when they cannot be had, or what `write` raised. False: the writer asks Image for each
    // record instead.
    virtual bool WriteImages(std::span<const std::unique_ptr<PalmRecord>> records,
                             const ImageSink& write) {
      (void)records;
      (void)write;
      return false;
    }
  };

  // An empty store: Header all zero except creationDate and modificationDate (two readings of
  // the clock) and creator "ORV\0". File operations go through `platform`, which must outlive
  // the store.
  explicit PalmDatabase(Platform& platform);
  ~PalmDatabase() override;

  PdbHeader& Header() { return header_; }
  const PdbHeader& Header() const { return header_; }

  // Appends; the store owns the record from now on. Returns its index.
  int AddRecord(std::unique_ptr<PalmRecord> record);
  // The bytes of record `index`; they belong to the store and are valid until the record is
  // deleted. Raises ListError for a bad index.
  std::string_view GetRecord(int index) const;

  // For a walk over the records in index order that has reached `index`: asks the memory system
  // early for the record object 2 * distance ahead and for the first `bytes` bytes of the record
  // distance ahead (whose place the object tells), with `block_end` also for the byte just past
  // that record's block, so that a walk over records scattered on the heap seldom waits for
  // memory. Changes nothing, raises nothing; positions past the last record are left out. Each
  // walk passes the distance its benchmark chose. REQUIRES: index >= 0, distance > 0.
  //
  // Always inlined: g++ takes a function whose only effect is a prefetch for one without any and
  // drops the calls to it before it would inline them, and the walks lose their prefetches
  // without a word.
  __attribute__((always_inline)) void PrefetchAhead(int index, int distance, size_t bytes,
                                                    bool block_end = false) const {
    assert(index >= 0 && distance > 0);
    const auto& records = items();
    const size_t at = static_cast<size_t>(index), step = static_cast<size_t>(distance);
    if (at + 2 * step < records.size()) __builtin_prefetch(records[at + 2 * step].get());
    if (at + step < records.size() && records[at + step] != nullptr) {
      const PalmRecord& ahead = *records[at + step];
      for (size_t line = 0; line < bytes; line += kCacheLineSize)
        __builtin_prefetch(ahead.data.get() + line);
      if (block_end) __builtin_prefetch(ahead.data.get() + ahead.size);
    }
  }

  // A layout for one writer. The default gives each record's block, so it serves only records
  // held whole.
  virtual std::unique_ptr<RecordLayout> NewLayout() const;

  // Writes records first, first + 1, ... as one database at the stream's current position and
  // returns the index of the first record not written. size_limit 0 means no limit; otherwise as
  // many records as fit into size_limit bytes of file, always at least one. Never more than
  // kMaxRecordsPerDatabase. Sets numRecords in Header. Raises ListError when first >= Count,
  // StreamError "Stream write error" on a short write.
  virtual uint32_t SaveToStream(Stream& stream, uint32_t first, uint32_t size_limit);
  // Writes all records into one file: under file_name + kNewPdbSuffix, with the mode of the
  // file it replaces, flushed, then renamed over file_name. REQUIRES a non-empty store; raises
  // Error for more than kMaxRecordsPerDatabase records, FileError / StreamError on file errors (the
  // temporary is removed).
  virtual void SaveToFile(const std::string& file_name);
  // Reads one database from the stream's current position to its end and appends its records.
  // Header is replaced by the file's. On any error (StreamError "Invalid stream format." for a
  // damaged layout, a short read, ...) the store is cleared — also the records held before — and
  // the error passes on.
  virtual void LoadFromStream(Stream& stream);
  // Reads the whole file (OpenMode::kRead) and loads it as LoadFromStream does. A file that
  // cannot be opened raises FileError and leaves the store unchanged.
  virtual void LoadFromFile(const std::string& file_name);

 protected:
  // Checks one loaded record before it is added; raises StreamError to fail the load.
  virtual void CheckLoadedRecord(const uint8_t* data, uint32_t size) const;
  // Parses one database image; the error contract of LoadFromStream.
  void LoadFromBuffer(std::string_view image);
  // Number of records SaveToStream takes from `first`; *file_size (when given) gets the size of
  // the database they make.
  uint32_t RecordsToSave(uint32_t first, uint32_t size_limit, uint64_t* file_size = nullptr) const;
  // Writes the n records from `first` as one database with `header` (its numRecords set to n) at
  // the stream's position, their bytes from `layout`; changes nothing of the store, so several
  // may run at once. Raises StreamError "Stream write error" on a short write.
  void WriteDatabase(Stream& stream, PdbHeader header, uint32_t first, uint32_t n,
                     RecordLayout& layout) const;
  // Creates `temp_path`, writes records from `first` into it, flushes and closes it. Returns
  // the next index. Deletes the file on failure and raises. `mode_of` as for WriteUnflushedFile.
  uint32_t WriteTemporaryFile(const std::string& temp_path, uint32_t first, uint32_t size_limit,
                              const std::string& mode_of = "");
  // Creates `temp_path` and writes records from `first` into it, as SaveToStream does, leaving
  // it open and not flushed in *stream. Returns the next index. On failure the file is closed and
  // deleted, *stream is left unchanged, and the error passes on. With `mode_of`, the file takes
  // the mode of that one, when it exists, before anything is written (Platform::CopyMode; a
  // failure raises FileError): the file it is to replace.
  uint32_t WriteUnflushedFile(const std::string& temp_path, uint32_t first, uint32_t size_limit,
                              std::unique_ptr<Stream>* stream, const std::string& mode_of = "");
  // Gives `temp_path` the mode of `mode_of` when that exists (Platform::CopyMode); raises
  // FileError "Cannot copy the mode of file" on any other failure.
  void CopyModeOf(const std::string& mode_of, const std::string& temp_path) const;

  PalmRecord& RecordAt(int index) { return *items()[CheckedIndex(index)]; }
  const PalmRecord& RecordAt(int index) const { return *items()[CheckedIndex(index)]; }
  Platform& platform() const { return platform_; }

 private:
  size_t CheckedIndex(int index) const {
    CheckIndex(index);
    return static_cast<size_t>(index);
  }

  Platform& platform_;
  PdbHeader header_;
};

}  // namespace vandrel

#endif  // VANDREL_PALMDB_PALM_DATABASE_H_
