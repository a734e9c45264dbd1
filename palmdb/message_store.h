// MessageStore: the message store, a Palm database whose records are FidoNet messages (a
// 232-byte RecordHeader and the NUL-terminated text), with its output into .pdb files.
#ifndef VANDREL_PALMDB_MESSAGE_STORE_H_
#define VANDREL_PALMDB_MESSAGE_STORE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/palm_database.h"
#include "palmdb/record_header.h"
#include "platform/platform.h"

namespace vandrel {

// kNewPdbSuffix (".vdnew", declared in palm_database.h) is the suffix of the temporaries below.

// What SaveToFiles wrote.
struct SaveResult {
  // The names without directory, each followed by ';', separated by one blank:
  // "fido3E1A2B3C.pdb;" or "fido3E1A2B3C.pdb; fido3E1A2B3D.pdb;". Empty for an empty store.
  std::string names;
  // (temporary path, final path) in save order; the temporaries are complete and flushed and
  // nothing is renamed yet.
  std::vector<std::pair<std::string, std::string>> files;
};

class MessageStore : public PalmDatabase {
 public:
  // The longest text a record can hold: with its NUL it must fit TextLength's 16 bits.
  static constexpr size_t kMaxTextSize = 65534;

  explicit MessageStore(Platform& platform);
  ~MessageStore() override;

  // Builds a record from the message and appends it; returns its index. A text longer than
  // kMaxTextSize is cut at the last line feed that fits (at kMaxTextSize bytes when there is
  // none).
  int AddMessage(const PacketMessage& message);
  // The record AddMessage appends for `message`. It touches no store, so that several threads
  // may build records at once.
  static std::unique_ptr<PalmRecord> MakeRecord(const PacketMessage& message);

  // Where described records' texts are read again when they are written: a packet, whose
  // message's lines alone are read again (with the store's read options; the header's fields are
  // in the description) and laid out as MakeRecord lays them out, or a database, whose record's
  // text is taken as it is.
  struct TextSource {
    std::string path;
    bool packet = true;
    uint16_t zone = 0;  // of the packet header's originating address
  };
  // Sources are numbered from 0 in the order they are added. `stream`, when given, is the
  // source's open file, kept and read from (ReadAt) until the store goes, so that a source set
  // aside under another name, or read by several writers at once, is read without being opened
  // again; without one the source is opened under its path when it is read.
  uint32_t AddTextSource(TextSource source, std::unique_ptr<Stream> stream = nullptr);
  void SetReadOptions(const MessageReadOptions& read) { read_ = read; }
  // The record MakeRecord makes, but described: its header, and its text as the place of
  // `bytes` (the whole packed message, at `offset` of its packet) with their hash; the caller
  // sets place.source. Only the header is held, so a store of descriptions grows with the
  // number of messages, not with their size. When the record is written, or its text asked for,
  // the bytes are read again; bytes whose hash differs fail it (FileError, detail "... changed
  // after it was read").
  static std::unique_ptr<PalmRecord> MakeDescription(const PacketMessage& message,
                                                     std::string_view bytes, uint64_t offset);

  // Every operation that takes an index raises ListError "List index exceeds bounds (%d)"
  // for an index outside 0 .. Count() - 1, before anything changes.

  // A copy of the record's first 232 bytes.
  RecordHeader GetHeader(int index) const;
  // Overwrites the record's first 232 bytes with `header`. TextLength always keeps describing
  // the record's own text, so the value in `header` is not taken over. Callers pass a header from
  // GetHeader of the same record with other fields changed.
  void SetHeader(int index, const RecordHeader& header);
  // The record's text: the bytes from offset 232 up to the first NUL (read again for a
  // described record).
  std::string GetText(int index) const;
  int GetTextLength(int index) const;
  // Appends `header` (its TextLength replaced by that of record `index`) followed by a copy of
  // the text of record `index`. Returns the new index.
  int AddRecordCopy(int index, const RecordHeader& header);

  // Orders the records by area (bytes as unsigned, a prefix first), then by the date of
  // DateText; records that compare equal keep their order. Each record's key is computed once.
  void Sort();

  // Writes the store, in store order, into files of at most size_limit bytes (0 = no limit;
  // a record alone larger than the limit gets a file of its own) and at most 65535 records.
  // Each file is written completely under directory + name + kNewPdbSuffix and flushed; nothing
  // is renamed. Files are flushed in groups through one Platform::FlushFiles, each group's files
  // held open from their writing to their flush (at most 64 at a time). File k is named
  // first_file_name when k = 0 and first_file_name is not empty, else "fido" + H + ".pdb", H being
  // 8 upper-case hex digits of the first value >= t + k, above the H of file k - 1, whose name is
  // neither in the directory nor taken by this save nor first_file_name (t = Unix time of
  // platform.Now()); the database name is "fido_" + H + "_base". `directory` is put unchanged in
  // front of the names. A name whose look-up fails raises FileError. On failure the temporaries
  // written are closed and deleted and the error of the first file in save order that failed passes
  // on (a failed flush as FileError "Cannot write file" with the temporary's path).
  // With `first_mode_of`, file 0 takes the mode of that file, when it exists, before anything is
  // written into it (the file an append replaces; a failure raises FileError). With
  // WrittenRecords::kFreed each file's records are freed once it is written (their places stay,
  // empty: the store is then only good for destroying), so that a run that writes its store once
  // frees it while the disk catches up rather than after.
  enum class WrittenRecords { kKept, kFreed };
  SaveResult SaveToFiles(const std::string& directory, const std::string& first_file_name,
                         uint32_t size_limit, const std::string& first_mode_of = "",
                         WrittenRecords written = WrittenRecords::kKept);

  // RemoveMarked, the records removed freed on several threads: one by one they cost more than
  // the rest of a duplicate check (13,500 of 139,000 records: 5.5 ms).
  void RemoveMarkedSideBySide(const std::vector<bool>& marked);

  std::unique_ptr<RecordLayout> NewLayout() const override;
  // Loads as PalmDatabase does, but keeps each record described by its header, its text read
  // again from the file (named `aside_path` from then on, where the caller will have moved it)
  // when it is written.
  void LoadDescribed(const std::string& file_name, const std::string& aside_path);

 protected:
  // A record shorter than 233 bytes or whose TextLength disagrees with its size fails the load.
  void CheckLoadedRecord(const uint8_t* data, uint32_t size) const override;

 private:
  class TextLayout;
  struct PlannedFile;
  class FileNamer;

  // SaveToFiles' steps: names and cuts the files of the next group from record `next` on, at
  // most kFilesPerFlush and at least one (REQUIRES: next < Count()); writes a group side by
  // side, adding to `created` each temporary made, whatever fails after, before the first
  // error in save order passes on.
  std::vector<PlannedFile> PlanGroup(FileNamer& namer, const std::string& directory,
                                     uint32_t size_limit, uint32_t next);
  void WriteGroup(const std::vector<PlannedFile>& group, const std::string& first_mode_of,
                  WrittenRecords written, std::vector<std::string>& created);

  std::vector<TextSource> sources_;
  std::vector<std::unique_ptr<Stream>> source_streams_;  // by source; null: opened when read
  MessageReadOptions read_;
};

}  // namespace vandrel

#endif  // VANDREL_PALMDB_MESSAGE_STORE_H_
