// The run's commit: nothing a run does is final until its journal is on disk, and a journal,
// once there, is carried out to its end, if need be by the next run.
#ifndef VANDREL_DRIVER_RUN_TRANSACTION_H_
#define VANDREL_DRIVER_RUN_TRANSACTION_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// Suffixes of our own. None of them matches "*.pkt" or "*.pdb", and each kind has its own, so
// that recovery can tell them apart.
constexpr const char* kTossedPacketSuffix = ".vdtossed";  // a read packet, set aside
constexpr const char* kDupDbSuffix = ".vddupe";           // the new duplicate database
constexpr const char* kJournalName = "vandrel.vdjournal";
constexpr const char* kJournalTempSuffix = ".vdjnew";  // the journal while it is written
constexpr const char* kAppendedSuffix = ".tmp";        // the .pdb read back for appending
// New .pdb files are written as name + kNewPdbSuffix (palmdb/palm_database.h).

class RunTransaction {
 public:
  // What a step of a commit does. The values are the letters the journal records, which stay
  // as they are so that journals of earlier runs still recover.
  enum class StepKind : char {
    kRename = 'R',           // from -> to, never over an existing file
    kRenameReplacing = 'P',  // from -> to, replacing it
    kDelete = 'X',           // from; to is empty
  };
  struct Step {
    StepKind kind;
    std::string from, to;
  };

  // `dup_file` may be empty when there is no duplicate database.
  RunTransaction(Platform& platform, std::string inbound_dir, std::string output_dir,
                 std::string dup_file);
  RunTransaction(const RunTransaction&) = delete;
  RunTransaction& operator=(const RunTransaction&) = delete;

  // Renames a read packet aside, to be deleted by the commit; the failure (the packet then stays
  // as it is) carries the host's error. A packet whose name leaves no room for
  // kTossedPacketSuffix keeps its name and is deleted under it by the commit (success).
  IoStatus SetPacketAside(const std::string& packet_path);
  // Gives the chosen .pdb of an append its ".tmp" name; raises FileError on failure.
  void SetAppendedAside(const std::string& pdb_path);
  // New .pdb files written as flushed temporaries: (temporary, final) pairs in save order.
  void AddNewFiles(const std::vector<std::pair<std::string, std::string>>& files);
  // The path of the temporary the duplicate database is to be written to.
  std::string DupTempPath() const;
  // The temporary duplicate database was written completely and is to be put in place.
  void SetDupWritten();

  // Writes the journal, then carries it out. Raises FileError on failure; before the journal is
  // on disk the caller rolls back, after that the journal stays for the next run. A rename step
  // whose target is already the same file as its source (a link-and-unlink rename cut off
  // between the two) counts as done once the source's name is removed.
  void Commit();
  bool committed() const { return journal_on_disk_; }
  // Undoes everything of this run that was not committed. Never raises.
  void Rollback() noexcept;

  // Run at start-up, under the run's directory locks: finishes a journal left by a killed run, or
  // rolls back the leftovers of one that had none. Raises FileError when a journal could not be
  // finished (it is then left with every file it names) or a look-up or listing fails; leftovers
  // that cannot be undone now are left for the next run.
  static void Recover(Platform& platform, const std::string& inbound_dir,
                      const std::string& output_dir, const std::string& dup_file);

 private:
  std::vector<Step> Steps() const;

  Platform& platform_;
  std::string inbound_dir_, output_dir_, dup_file_;
  std::vector<std::pair<std::string, std::string>> aside_packets_;  // (original, aside)
  std::vector<std::string> kept_packets_;  // read packets left under their names
  std::string appended_;                   // original .pdb path
  std::vector<std::pair<std::string, std::string>> new_files_;
  bool dup_written_ = false;
  bool journal_on_disk_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_TRANSACTION_H_
