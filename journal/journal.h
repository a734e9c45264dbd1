// Journals: how a change of several files is made all-or-nothing. What is to be done is written
// down first (the journal, put in place by one rename and made durable), then carried out, then
// the journal is deleted; a journal found at start-up is carried out to its end by that run.
// Beside it an intent lists, before the first temporary of a change is made, the steps that undo
// the change: a run killed before its journal leaves temporaries that only the intent may touch.
// The grammar is docs/journal-format.md. Every name a journal or an intent holds is checked by
// its owner before any step is carried out.
#ifndef VANDREL_JOURNAL_JOURNAL_H_
#define VANDREL_JOURNAL_JOURNAL_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/errors.h"

namespace vandrel {

// What a step does. The values are the letters the journal records.
enum class JournalStepKind : char {
  kRename = 'R',           // from -> to, never over a file; done when only `to` is there
  kRenameReplacing = 'P',  // from -> to, replacing it
  // from -> to, never over a file; when another file holds `to`, the next free name of its
  // numbered family ("x.su0.0001.pkt", "x.su0.0002.pkt", ...). Done when `from` is gone.
  kPlace = 'U',
  kGiveBack = 'G',  // from -> to when `from` is there and `to` is free; else nothing
  kDelete = 'X',    // from; `to` is empty. Done when it is gone
  // Every file named `from` (a path) + 1 to 8 hexadecimal digits + `to` (a plain suffix).
  kDeleteNumbered = 'N',
};

struct JournalStep {
  JournalStepKind kind;
  std::string from, to;
  bool operator==(const JournalStep&) const = default;
};

// An owner's check of one step before anything is carried out: "" when the step is one its
// journal may hold, else why not ("names a file outside the inbound").
using JournalStepCheck = std::function<std::string(const JournalStep&)>;
// Where warnings go (Reporter::Warning in a run): the file, and what it means.
using JournalWarn = std::function<void(const std::string& path, const std::string& reason)>;

// A journal or intent refused before anything of it was carried out: not one of ours, or a name
// its owner does not take. It stays for the user to look at; path() is the journal.
class JournalRefusedError : public FileError {
 public:
  JournalRefusedError(const std::string& path, std::string reason);
};

// A journal whose work is all done but whose deletion may not be durable: only the last sync of
// its directory failed. Harmless, since carrying it out again does nothing.
class JournalUnsyncedError : public FileError {
 public:
  using FileError::FileError;
};

// The reason a check gives for a step it refuses: "its step X names "PATH", which is not a file
// of the kind that step takes in WHERE", its names with their control bytes escaped.
std::string RefusedStepReason(const JournalStep& step, std::string_view where);

// True for a name without a directory: not empty, not "." or "..", no '/', '\\' or ':' (a
// drive), no control byte (below 0x20, or 0x7F).
bool IsPlainJournalName(std::string_view name);
// Why a file of the inbound whose name is no plain name is left alone: its name could not be
// written into a journal that a later run would carry out.
inline constexpr char kNotAJournalName[] =
    "not taken: its name holds a control byte, '\\' or ':', which no journal of this program "
    "takes";
// The name after `dir` when `path` is `dir` followed by a plain name; nullopt otherwise.
std::optional<std::string> PlainNameIn(std::string_view path, std::string_view dir);
// True when `name` ends in `suffix`, ASCII letters compared without regard to case.
bool EndsWithNoCase(std::string_view name, std::string_view suffix);

// True for the name of a journal or intent this program writes or wrote (the run's and the
// unpack's), or of one while it is written, in any case.
bool IsJournalFileName(std::string_view name);

// The text of a journal holding `steps`.
std::string EncodeJournal(const std::vector<JournalStep>& steps);
// The steps of a complete journal in any format this program writes or wrote: today's, the
// older run journal ("VANDREL-JOURNAL 1") and the older unpack journal ("VANDREL-BUNDLE 1",
// whose names are relative to `inbound_dir`); nullopt for anything else.
std::optional<std::vector<JournalStep>> DecodeJournal(std::string_view text,
                                                      const std::string& inbound_dir);

// One journal file. REQUIRES: the caller holds the lock of the journal's directory.
class Journal {
 public:
  // `path`: directory (as the run names it, "" or ending in '/') and file name.
  Journal(Platform& platform, std::string path);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }
  // The name it is written under before its rename.
  std::string TempPath() const;

  // Writes `steps` under TempPath(), flushes it, syncs `dirs_first` (the directories whose
  // entries the steps rely on), renames it into place and syncs its own directory. Raises
  // FileError; on_disk() then tells whether the journal may be in place.
  void Write(const std::vector<JournalStep>& steps, const std::set<std::string>& dirs_first);
  // False only when the journal is known not to be in place: before the rename, or after a
  // failed rename when a look-up finds it absent.
  bool on_disk() const { return on_disk_; }

  // The steps of the journal in place, each passed by `check`; nullopt when there is none.
  // Raises JournalRefusedError for a journal that is not one or holds a step `check` refuses,
  // FileError when it cannot be looked up or read.
  std::optional<std::vector<JournalStep>> Read(const JournalStepCheck& check,
                                               const std::string& inbound_dir);

  // Carries out what of `steps` is not done yet: the renames in order, a sync of their
  // directories, then the deletions, and a sync of theirs. Raises FileError at the first step
  // that cannot be done; carrying the same steps out again finishes them.
  void CarryOut(const std::vector<JournalStep>& steps);
  // Deletes the journal (and a leftover temporary of it) and syncs its directory. Raises
  // FileError, or JournalUnsyncedError when only the last sync failed.
  void Finish();
  // Deletes the temporary of a journal that never reached its place. Best effort: what stays is
  // deleted by the next run's recovery, which the owner's intent names it to.
  void DiscardTemp() noexcept;

  // Read, CarryOut and Finish of a journal a killed run left: false when there is none. Its
  // directory is synced first, so that no step is durable before the journal is.
  bool Recover(const JournalStepCheck& check, const std::string& inbound_dir);

 private:
  std::string Dir() const;

  Platform& platform_;
  std::string path_;
  bool on_disk_ = false;
};

// A change in files of several directories made all-or-nothing: its intent (undo steps, written
// before the first temporary) and its journal (the steps that finish it), side by side in one
// directory.
class JournaledChange {
 public:
  // `dir` is "" or ends in '/'. `check` passes the steps of both; `inbound_dir` is where the
  // names of an older unpack journal lie.
  JournaledChange(Platform& platform, const std::string& dir, const std::string& journal_name,
                  const std::string& intent_name, JournalStepCheck check, std::string inbound_dir);

  // (Re)writes the intent: the steps that undo everything the change may have made so far. Call
  // it before the first temporary it names is made. Raises FileError.
  void Intend(const std::vector<JournalStep>& undo);
  bool intended() const { return intended_; }
  // Writes the journal (after syncing `dirs_first`), carries it out and finishes it, then drops
  // the intent. Raises FileError; journal_on_disk() then tells whether the change stands (the
  // next run finishes it) or is to be undone. A JournalUnsyncedError means all is done.
  void Commit(const std::vector<JournalStep>& steps, const std::set<std::string>& dirs_first);
  bool journal_on_disk() const { return journal_.on_disk(); }
  // Undoes a change whose journal is not on disk: the intent's steps, then the intent. Best
  // effort: what stays is undone by the next run's recovery.
  void Abandon() noexcept;

  // At start-up: checks both files before anything is carried out, then finishes a journal left
  // by a killed change, or undoes one that had only its intent. Raises JournalRefusedError (and
  // nothing is touched) or FileError.
  void Recover();

  const std::string& journal_path() const { return journal_.path(); }
  const std::string& intent_path() const { return intent_.path(); }
  const std::string& dir() const { return dir_; }

 private:
  Platform& platform_;
  std::string dir_;
  JournalStepCheck check_;
  std::string inbound_dir_;
  Journal journal_, intent_;
  std::vector<JournalStep> undo_;
  bool intended_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_JOURNAL_JOURNAL_H_
