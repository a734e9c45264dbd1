// The run's commit: nothing a run does is final until its journal is on disk, and a journal,
// once there, is carried out to its end, if need be by the next run.
#ifndef VANDREL_DRIVER_RUN_TRANSACTION_H_
#define VANDREL_DRIVER_RUN_TRANSACTION_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal.h"
#include "platform/platform.h"

namespace vandrel {

// Suffixes of our own. None of them matches "*.pkt" or "*.pdb", and each kind has its own, so
// that recovery can tell them apart.
constexpr const char* kTossedPacketSuffix = ".vdtossed";  // a read packet, set aside
constexpr const char* kDupDbSuffix = ".vddupe";           // the new duplicate database
constexpr const char* kJournalName = "vandrel.vdjournal";
// The steps that undo what a run made before its journal, written before its first temporary
// (in the output directory, as the journal).
constexpr const char* kIntentName = "vandrel.vdintent";
constexpr const char* kJournalTempSuffix = ".vdjnew";  // a journal or intent while it is written
constexpr const char* kAppendedSuffix = ".tmp";        // the .pdb read back for appending
constexpr const char* kBadSuffix = ".bad";             // a packet or bundle refused for its content
// New .pdb files are written as name + kNewPdbSuffix (palmdb/palm_database.h), those of fresh
// names as "fido" + 8 hexadecimal digits + ".pdb".

class RunTransaction {
 public:
  using StepKind = JournalStepKind;
  using Step = JournalStep;

  // `dup_file` may be empty when there is no duplicate database.
  RunTransaction(Platform& platform, std::string inbound_dir, std::string output_dir,
                 std::string dup_file);
  RunTransaction(const RunTransaction&) = delete;
  RunTransaction& operator=(const RunTransaction&) = delete;

  // Renames a read packet aside, to be deleted by the commit; the failure (the packet then stays
  // as it is) carries the host's error. A packet whose name leaves no room for
  // kTossedPacketSuffix keeps its name and is deleted under it by the commit (success).
  IoStatus SetPacketAside(const std::string& packet_path);
  // Writes the intent that names the temporaries of the output directory and the duplicate
  // database, once: call it before the first of them is made. Raises FileError.
  void Intend();
  // Gives the chosen .pdb of an append its ".tmp" name, after adding its way back to the
  // intent; raises FileError on failure.
  void SetAppendedAside(const std::string& pdb_path);
  // New .pdb files written as flushed temporaries: (temporary, final) pairs in save order.
  void AddNewFiles(const std::vector<std::pair<std::string, std::string>>& files);
  // The path of the temporary the duplicate database is to be written to.
  std::string DupTempPath() const;
  // The temporary duplicate database was written completely and is to be put in place.
  void SetDupWritten();

  // A packet or bundle refused for its content, to be renamed by the commit to a fresh name
  // ending kBadSuffix, so that later runs pass it by. Nothing happens to it before the commit.
  void SetBad(const std::string& path);
  // What the commit did with each file given to SetBad, in the order given.
  struct BadRename {
    std::string from, to;  // `to` is "" when no fresh name was free
    IoStatus status;       // the rename's; a failure leaves the file under its own name
  };
  const std::vector<BadRename>& bad_renamed() const { return bad_renamed_; }

  // Writes the journal, then carries it out. Raises FileError on failure; before the journal is
  // on disk the caller rolls back, after that the journal stays for the next run. A rename step
  // whose target is already the same file as its source (a link-and-unlink rename cut off
  // between the two) counts as done once the source's name is removed. Once the journal is
  // carried out, renames the bad files (see RenameBadFiles).
  void Commit();
  bool committed() const { return change_.journal_on_disk(); }
  // Undoes everything of this run that was not committed. Never raises.
  struct Undone {
    int restored = 0;  // packets set aside that are back under their names (or a free one)
    int left = 0;      // packets still aside, for the next run's recovery to give back
  };
  Undone Rollback() noexcept;

  // Run at start-up, under the run's directory locks: finishes a journal left by a killed run, or
  // undoes, as its intent says, what one that had none made. Set-aside packets no journal names
  // get their names back. Raises JournalRefusedError, before anything is touched, when the
  // journal or the intent is not ours or names a file outside the run's directories or of
  // another kind than its step takes; FileError when one could not be finished (it is then left
  // with every file it names) or a look-up or listing fails. Files named like our temporaries
  // that nothing names stay, with a warning to `warn`.
  static void Recover(Platform& platform, const std::string& inbound_dir,
                      const std::string& output_dir, const std::string& dup_file,
                      const JournalWarn& warn = nullptr);

  // "" when `step` is one a run's journal or intent may hold with these directories; else why
  // not.
  static std::string CheckStep(const Step& step, const std::string& inbound_dir,
                               const std::string& output_dir, const std::string& dup_file);

 private:
  std::vector<Step> Steps() const;
  std::vector<Step> UndoSteps() const;
  void WriteIntent(const std::vector<Step>& undo);
  void CommitSteps();
  // Each bad file to the first free name of NAME.bad, NAME.1.bad, ..., never over a file. Not a
  // journal step: the files hold no mail of the run, so a rename lost to a kill costs only the
  // same line in the next run, and one the host refuses (a read-only inbound) must not keep a
  // journal from finishing. Never raises.
  void RenameBadFiles() noexcept;

  Platform& platform_;
  std::string inbound_dir_, output_dir_, dup_file_;
  JournaledChange change_;
  std::vector<std::pair<std::string, std::string>> aside_packets_;  // (original, aside)
  std::vector<std::string> kept_packets_;  // read packets left under their names
  std::string appended_;                   // original .pdb path
  std::vector<std::pair<std::string, std::string>> new_files_;
  bool dup_written_ = false;
  std::vector<std::string> bad_files_;
  std::vector<BadRename> bad_renamed_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_TRANSACTION_H_
