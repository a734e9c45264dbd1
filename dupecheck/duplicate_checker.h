// The MSGID duplicate checker: a ring of the keys seen in earlier runs, kept in the duplicate
// database file, and the walk over the message store that deletes or moves duplicates.
#ifndef VANDREL_DUPECHECK_DUPLICATE_CHECKER_H_
#define VANDREL_DUPECHECK_DUPLICATE_CHECKER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dupecheck/msgid_ring.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"

namespace vandrel {

// What Check does with a duplicate.
struct DuplicateAction {
  enum class Kind { kDelete, kMove };
  Kind kind = Kind::kDelete;
  std::string move_to;  // area given to moved duplicates (kMove); cut to 40 bytes when written
};

// The duplicate database file is the ring's keys oldest first and nothing else: N keys of 4
// bytes, little-endian, no header. See docs/dupdb-format.md.
class DuplicateChecker {
 public:
  // A ring of `capacity` bytes (raised to a multiple of 16); raises as MsgIdRing
  // does for a capacity below 1 or too large.
  explicit DuplicateChecker(int32_t capacity);
  DuplicateChecker(const DuplicateChecker&) = delete;
  DuplicateChecker& operator=(const DuplicateChecker&) = delete;
  ~DuplicateChecker() = default;

  MsgIdRing& ring() { return *ring_; }
  const MsgIdRing& ring() const { return *ring_; }
  // Gives the ring's memory back, for a run that has saved it and asks nothing more: the ring is
  // then an empty one of 16 bytes.
  void ReleaseRing();

  // Writes the key's 4 bytes at the ring's position: appended while the ring is not full,
  // otherwise over the oldest entry.
  void Add(uint32_t key);
  // True when one of the ring's entries equals `key`: O(1), once the index has been built (on
  // the first question after a load).
  bool Contains(uint32_t key) const { return ring_->Holds(key); }

  // Seeks the ring to 0 and writes the file's bytes into it (OpenMode::kRead) as
  // RingBuffer::LoadFromStream does, except that a file whose length is not a multiple
  // of 4 is taken without its last 1 to 3 bytes, so every key stays whole and aligned. A file
  // that fits the ring leaves the position at its length (0 when it fills the ring), so the
  // keys that follow overwrite the file's first, oldest, keys first. A file longer than the ring
  // wraps. Raises FileError when the file cannot be opened, StreamError "Stream read error" when
  // it cannot be read whole.
  void LoadFromFile(Platform& platform, const std::string& file_name);
  // Writes the ring's keys into a new file (OpenMode::kCreate, replacing one of that name),
  // then flushes it. With `mode_of`, the new file takes the mode of that file, when it exists,
  // before anything is written into it (Platform::CopyMode), so that the file it is to replace
  // stays no more open than it was. A full ring is written in age order, Items(0) to Items(Count()
  // - 1); one that is not full, its DataSize bytes in storage order (in use the same order). Raises
  // FileError when the file cannot be created or the flush fails, StreamError "Stream write
  // error" on a short write, FileError when the mode cannot be copied. The ring is left as it
  // was.
  void SaveToFile(Platform& platform, const std::string& file_name,
                  const std::string& mode_of = "") const;

  // Walks the store from record 0: a record whose key is in the ring is a duplicate, any other
  // adds its key to the ring. A record's key is its MsgId, or with `keys` (one per record, as
  // MsgIdTextKey gives them) keys[record]. A duplicate is deleted, or with Kind::kMove gets the
  // next serial of `serials` as MsgId and the area move_to and is examined again under that
  // serial as its key (written into `keys` too, so that its old text does not find it again). A
  // record whose key is 0 (a message without MSGID) is never a duplicate and never enters the
  // ring. Deleted records are removed in one pass at the end, the others keeping their order;
  // `keys` keeps its length. Returns the number of duplicates found. Errors of the store's record
  // access pass on (records marked for deletion so far are removed first).
  // REQUIRES: keys is null or holds store.Count() keys.
  int32_t Check(MessageStore& store, const DuplicateAction& action, MsgIdSerials& serials,
                std::vector<uint32_t>* keys = nullptr);

 private:
  // Whether the ring's appends go to consecutive entries from its position, so that
  // WalkWithoutIndex may stand in for the index.
  bool WalkWithoutIndexApplies() const;
  // What a walk without the index did: the record it stopped before, the duplicates it found,
  // and the records it marked for deletion (empty: none).
  struct Walked {
    int stopped_before = 0;
    int32_t duplicates = 0;
    std::vector<bool> marked;
  };
  // Check's walk from record 0 without the ring's index (the ring's writes leave it out of
  // date); gives the same decisions, ring and store. It stops before Count(), or earlier when a
  // walk with the index costs less from there on. On an error the records it marked are removed
  // before the error passes on.
  Walked WalkWithoutIndex(MessageStore& store, const DuplicateAction& action, MsgIdSerials& serials,
                          std::vector<uint32_t>* given_keys);

  std::unique_ptr<MsgIdRing> ring_;  // never null
};

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_DUPLICATE_CHECKER_H_
