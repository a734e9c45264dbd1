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

  // Every operation that takes an index raises ListError "List index exceeds bounds (%d)"
  // for an index outside 0 .. Count() - 1, before anything changes.

  // A copy of the record's first 232 bytes.
  RecordHeader GetHeader(int index) const;
  // Overwrites the record's first 232 bytes with `header`. TextLength always keeps describing
  // the record's own text, so the value in `header` is not taken over. Callers pass a header from
  // GetHeader of the same record with other fields changed.
  void SetHeader(int index, const RecordHeader& header);
  // The record's text: the bytes from offset 232 up to the first NUL.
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
  // written into it (the file an append replaces; a failure raises FileError).
  SaveResult SaveToFiles(const std::string& directory, const std::string& first_file_name,
                         uint32_t size_limit, const std::string& first_mode_of = "");

 protected:
  // A record shorter than 233 bytes or whose TextLength disagrees with its size fails the load.
  void CheckLoadedRecord(const uint8_t* data, uint32_t size) const override;
};

}  // namespace vandrel

#endif  // VANDREL_PALMDB_MESSAGE_STORE_H_
