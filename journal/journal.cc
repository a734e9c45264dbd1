// A rename step's target that another file already holds is a rename done as link and unlink
// and cut off between the two when both names are one file: then only the unlink is missing.
// That, and "done" read off what is on disk, is what makes carrying a journal out again safe.
#include "journal/journal.h"

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "platform/host_paths.h"
#include "platform/whole_file.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kMagic = "VANDREL-JOURNAL 2";
constexpr const char* kOldRunMagic = "VANDREL-JOURNAL 1";
constexpr const char* kOldUnpackMagic = "VANDREL-BUNDLE 1";
constexpr const char* kJournalTempSuffix = ".vdjnew";
// More than a bundle can hold members: the search for a fresh name of a family ends.
constexpr int kMaxFamilyNumber = 99999;

using Kind = JournalStepKind;

void Require(IoStatus status, const char* what, const std::string& path) {
  if (!status) throw FileError(what, path, status.err());
}

std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

void SyncDirs(Platform& p, const std::set<std::string>& dirs) {
  for (const auto& d : dirs) Require(p.SyncDir(d), "Cannot sync directory", Shown(d));
}

bool IsKnownKind(char c) {
  switch (static_cast<Kind>(c)) {
    case Kind::kRename:
    case Kind::kRenameReplacing:
    case Kind::kPlace:
    case Kind::kGiveBack:
    case Kind::kDelete:
    case Kind::kDeleteNumbered:
      return true;
  }
  return false;
}

bool IsRenameKind(Kind kind) { return kind != Kind::kDelete && kind != Kind::kDeleteNumbered; }

// The lines of `text`, each ended by '\n'; nullopt when the last one is not.
std::optional<std::vector<std::string_view>> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// "<kind> <hex> <hex>": today's and the older run journal's step line.
std::optional<JournalStep> DecodeStep(std::string_view line, bool old_run) {
  if (line.size() < 3 || line[1] != ' ' || !IsKnownKind(line[0])) return std::nullopt;
  const auto kind = static_cast<Kind>(line[0]);
  if (old_run && kind != Kind::kRename && kind != Kind::kRenameReplacing && kind != Kind::kDelete)
    return std::nullopt;
  const size_t space = line.find(' ', 2);
  if (space == std::string_view::npos) return std::nullopt;
  JournalStep step{kind, "", ""};
  if (!HexDecode(line.substr(2, space - 2), &step.from) ||
      !HexDecode(line.substr(space + 1), &step.to) || step.from.empty() ||
      step.to.empty() != (kind == Kind::kDelete))
    return std::nullopt;
  return step;
}

// The older unpack journal: "B <bundle>" then its "U <temporary> <final>" lines, names relative
// to the inbound. Its bundles were deleted after all its packets were placed, as today's steps
// are carried out.
std::optional<std::vector<JournalStep>> DecodeOldUnpack(const std::vector<std::string_view>& lines,
                                                        const std::string& inbound_dir) {
  std::vector<JournalStep> places, deletes;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.substr(0, 2) == "B ") {
      std::string bundle;
      if (!HexDecode(line.substr(2), &bundle) || bundle.empty()) return std::nullopt;
      deletes.push_back({Kind::kDelete, inbound_dir + bundle, ""});
      continue;
    }
    const size_t space = line.find(' ', 2);
    std::string temp, final_name;
    if (deletes.empty() || line.substr(0, 2) != "U " || space == std::string_view::npos ||
        !HexDecode(line.substr(2, space - 2), &temp) ||
        !HexDecode(line.substr(space + 1), &final_name) || temp.empty() || final_name.empty())
      return std::nullopt;
    places.push_back({Kind::kPlace, inbound_dir + temp, inbound_dir + final_name});
  }
  places.insert(places.end(), deletes.begin(), deletes.end());
  return places;
}

// The numbered family of a placed name: "x.su0.0001.pkt" is "x.su0" + ".0001" + ".pkt".
struct Family {
  std::string stem, ext;
};

Family FamilyOf(const std::string& path) {
  const size_t ext = path.rfind('.');
  if (ext == std::string::npos || ext == 0) return {path, ""};
  const size_t number = path.rfind('.', ext - 1);
  if (number == std::string::npos || number + 1 == ext)
    return {path.substr(0, ext), path.substr(ext)};
  for (size_t i = number + 1; i < ext; ++i)
    if (path[i] < '0' || path[i] > '9') return {path.substr(0, ext), path.substr(ext)};
  return {path.substr(0, number), path.substr(ext)};
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class CarryingOut {
 public:
  CarryingOut(Platform& p, const std::vector<JournalStep>& steps) : p_(p), steps_(steps) {
    for (const JournalStep& s : steps)
      if (s.kind == Kind::kPlace) planned_.insert(s.to);
  }

  void Run() {
    std::set<std::string> dirs;
    for (const JournalStep& s : steps_) {
      if (!IsRenameKind(s.kind)) continue;
      if (Rename(s)) dirs.insert(DirectoryPart(s.to));
    }
    SyncDirs(p_, dirs);
    dirs.clear();
    for (const JournalStep& s : steps_) {
      if (s.kind == Kind::kDelete) {
        Delete(s.from);
        dirs.insert(DirectoryPart(s.from));
      } else if (s.kind == Kind::kDeleteNumbered) {
        DeleteNumbered(s);
        dirs.insert(DirectoryPart(s.from));
      }
    }
    SyncDirs(p_, dirs);
  }

 private:
  // True when the step touched (or may have touched) its target's directory.
  bool Rename(const JournalStep& s) {
    const bool there = p_.LookUp(s.from) == Presence::kExists;
    switch (s.kind) {
      case Kind::kRename:
      case Kind::kRenameReplacing:
        if (!there) {
          // Neither the new file nor its final name: nothing to finish it with.
          if (s.kind == Kind::kRename && p_.LookUp(s.to) == Presence::kAbsent)
            throw FileError("Cannot rename file", s.from, ENOENT);
          return true;
        }
        RenameOrFinish(s.from, s.to, s.kind == Kind::kRenameReplacing);
        return true;
      case Kind::kGiveBack: {
        if (!there) return false;
        const IoStatus renamed = p_.RenameFile(s.from, s.to, false);
        // A name taken meanwhile keeps the file where it is, for the user to look at.
        if (!renamed && renamed.err() != EEXIST)
          throw FileError("Cannot rename file", s.from, renamed.err());
        return true;
      }
      case Kind::kPlace:
        if (there) Place(s);
        return true;
      default:
        return false;
    }
  }

  // Raises unless `from` ends up under `to` (or, for a taken `to` that is the same file, only
  // under `to`). False when another file holds `to`.
  bool TryRename(const std::string& from, const std::string& to, bool replace) {
    const IoStatus renamed = p_.RenameFile(from, to, replace);
    if (renamed) {
      // A rename over a second name of the same file does nothing and succeeds.
      if (replace && p_.LookUp(from) == Presence::kExists) {
        const std::optional<FileId> id = p_.FileIdOf(from);
        if (id && id == p_.FileIdOf(to)) Require(p_.DeleteFile(from), "Cannot delete file", from);
      }
      return true;
    }
    if (renamed.err() != EEXIST) throw FileError("Cannot rename file", from, renamed.err());
    const std::optional<FileId> id = p_.FileIdOf(from);
    if (id && id == p_.FileIdOf(to)) {
      Require(p_.DeleteFile(from), "Cannot delete file", from);
      return true;
    }
    return false;
  }

  void RenameOrFinish(const std::string& from, const std::string& to, bool replace) {
    if (!TryRename(from, to, replace)) throw FileError("Cannot rename file", from, EEXIST);
  }

  void Place(const JournalStep& s) {
    if (TryRename(s.from, s.to, false)) return;
    // Another file took the name since the journal was written: any fresh name of the family
    // will do, but not one that a later step is to give.
    const Family family = FamilyOf(s.to);
    int& counter = counters_.try_emplace(family.stem, 1).first->second;
    for (; counter <= kMaxFamilyNumber; ++counter) {
      const std::string candidate = family.stem + StrPrintf(".%04d", counter) + family.ext;
      if (planned_.count(candidate) || p_.LookUp(candidate) == Presence::kExists) continue;
      ++counter;
      if (TryRename(s.from, candidate, false)) return;
    }
    throw FileError("No free name for", s.from, EEXIST);
  }

  void Delete(const std::string& path) {
    const IoStatus deleted = p_.DeleteFile(path);
    if (!deleted && !IsAbsentError(deleted.err()))
      throw FileError("Cannot delete file", path, deleted.err());
  }

  void DeleteNumbered(const JournalStep& s) {
    const std::string dir = DirectoryPart(s.from);
    const std::string prefix = s.from.substr(dir.size());
    for (const DirEntry& e : p_.FindFiles(s.from + "*" + s.to, false)) {
      // The listing compares without regard to case; the names must be exactly the family's.
      if (e.name.size() < prefix.size() + s.to.size() + 1 ||
          e.name.compare(0, prefix.size(), prefix) != 0 ||
          e.name.compare(e.name.size() - s.to.size(), s.to.size(), s.to) != 0)
        continue;
      const std::string_view number = std::string_view(e.name).substr(
          prefix.size(), e.name.size() - prefix.size() - s.to.size());
      bool digits = number.size() <= 8;
      for (char c : number) digits = digits && IsHexDigit(c);
      if (digits) Delete(dir + e.name);
    }
  }

  Platform& p_;
  const std::vector<JournalStep>& steps_;
  std::set<std::string> planned_;
  std::map<std::string, int> counters_;
};

}  // namespace

JournalRefusedError::JournalRefusedError(const std::string& path, std::string reason)
    : FileError("Journal not carried out", path, 0) {
  set_detail(std::move(reason));
}

std::string RefusedStepReason(const JournalStep& step, std::string_view where) {
  std::string reason = "its step ";
  reason += static_cast<char>(step.kind);
  reason += " names \"" + EscapeControlBytes(step.from) + "\"";
  if (!step.to.empty()) reason += " and \"" + EscapeControlBytes(step.to) + "\"";
  reason += ", which is not a file of the kind that step takes in ";
  reason += where;
  return reason;
}

bool IsPlainJournalName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

std::optional<std::string> PlainNameIn(std::string_view path, std::string_view dir) {
  if (path.size() <= dir.size() || path.substr(0, dir.size()) != dir) return std::nullopt;
  const std::string_view name = path.substr(dir.size());
  if (!IsPlainJournalName(name)) return std::nullopt;
  return std::string(name);
}

bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         EqualsNoCaseAscii(name.substr(name.size() - suffix.size()), suffix);
}

bool IsJournalFileName(std::string_view name) {
  for (const char* j :
       {"vandrel.vdjournal", "vandrel.vdintent", "vandrel.vdbundle", "vandrel.vdbintent"})
    if (EqualsNoCaseAscii(name, j)) return true;
  // ".vdbnew": an older version's unpack journal while it was written.
  return EndsWithNoCase(name, kJournalTempSuffix) || EndsWithNoCase(name, ".vdbnew");
}

std::string EncodeJournal(const std::vector<JournalStep>& steps) {
  std::string text = std::string(kMagic) + "\n";
  for (const JournalStep& s : steps)
    text += std::string(1, static_cast<char>(s.kind)) + " " + HexEncode(s.from) + " " +
            HexEncode(s.to) + "\n";
  return text + "END\n";
}

std::optional<std::vector<JournalStep>> DecodeJournal(std::string_view text,
                                                      const std::string& inbound_dir) {
  const std::optional<std::vector<std::string_view>> lines = Lines(text);
  // A journal without its "END" line was cut short: not ours to carry out.
  if (!lines || lines->size() < 2 || lines->back() != "END") return std::nullopt;
  const std::string_view magic = lines->front();
  if (magic == kOldUnpackMagic) return DecodeOldUnpack(*lines, inbound_dir);
  if (magic != kMagic && magic != kOldRunMagic) return std::nullopt;
  std::vector<JournalStep> steps;
  for (size_t i = 1; i + 1 < lines->size(); ++i) {
    std::optional<JournalStep> step = DecodeStep((*lines)[i], magic == kOldRunMagic);
    if (!step) return std::nullopt;
    steps.push_back(std::move(*step));
  }
  return steps;
}

Journal::Journal(Platform& platform, std::string path)
    : platform_(platform), path_(std::move(path)) {}

std::string Journal::TempPath() const { return path_ + kJournalTempSuffix; }

std::string Journal::Dir() const { return DirectoryPart(path_); }

void Journal::Write(const std::vector<JournalStep>& steps,
                    const std::set<std::string>& dirs_first) {
  const std::string temp = TempPath();
  {
    std::unique_ptr<Stream> out = platform_.OpenFile(temp, OpenMode::kCreate);
    const std::string text = EncodeJournal(steps);
    if (out->Write(text.data(), static_cast<int64_t>(text.size())) !=
        static_cast<int64_t>(text.size()))
      throw FileError("Cannot write file", temp, out->last_error());
    Require(out->Flush(), "Cannot write file", temp);
  }
  // The names the journal relies on must be on disk before the journal is.
  SyncDirs(platform_, dirs_first);
  // An intent is rewritten as it grows; a journal is written once and never over another.
  const bool replace = on_disk_;
  on_disk_ = true;
  const IoStatus renamed = platform_.RenameFile(temp, path_, replace);
  if (!renamed) {
    // A rename that reports a failure may still have happened.
    try {
      on_disk_ = platform_.LookUp(path_) == Presence::kExists;
    } catch (const FileError&) {
    }
    throw FileError("Cannot rename file", temp, renamed.err());
  }
  Require(platform_.SyncDir(Dir()), "Cannot sync directory", Shown(Dir()));
}

std::optional<std::vector<JournalStep>> Journal::Read(const JournalStepCheck& check,
                                                      const std::string& inbound_dir) {
  if (platform_.LookUp(path_) == Presence::kAbsent) return std::nullopt;
  std::string text;
  try {
    text = ReadWholeFile(platform_, path_);
  } catch (const StreamError&) {
    throw FileError("Cannot read file", path_, EIO);
  }
  std::optional<std::vector<JournalStep>> steps = DecodeJournal(text, inbound_dir);
  if (!steps)
    throw JournalRefusedError(path_,
                              "not a complete journal of this program; it stays with the "
                              "files it names");
  for (const JournalStep& s : *steps) {
    const std::string why = check(s);
    if (!why.empty())
      throw JournalRefusedError(path_, why + "; nothing of it was carried out, it stays");
  }
  on_disk_ = true;
  return steps;
}

void Journal::CarryOut(const std::vector<JournalStep>& steps) {
  CarryingOut(platform_, steps).Run();
}

void Journal::Finish() {
  Require(platform_.DeleteFile(path_), "Cannot delete file", path_);
  on_disk_ = false;
  const IoStatus synced = platform_.SyncDir(Dir());
  if (!synced) throw JournalUnsyncedError("Cannot sync directory", Shown(Dir()), synced.err());
}

void Journal::DiscardTemp() noexcept {
  try {
    // Best effort: a temporary that stays is deleted by the next run's recovery.
    (void)platform_.DeleteFile(TempPath());
  } catch (...) {
  }
}

bool Journal::Recover(const JournalStepCheck& check, const std::string& inbound_dir) {
  const std::optional<std::vector<JournalStep>> steps = Read(check, inbound_dir);
  if (!steps) return false;
  // The journal may have been read before its rename was durable: make it so before any step.
  Require(platform_.SyncDir(Dir()), "Cannot sync directory", Shown(Dir()));
  CarryOut(*steps);
  Finish();
  return true;
}

JournaledChange::JournaledChange(Platform& platform, const std::string& dir,
                                 const std::string& journal_name, const std::string& intent_name,
                                 JournalStepCheck check, std::string inbound_dir)
    : platform_(platform),
      dir_(dir),
      check_(std::move(check)),
      inbound_dir_(std::move(inbound_dir)),
      journal_(platform, dir + journal_name),
      intent_(platform, dir + intent_name) {}

void JournaledChange::Intend(const std::vector<JournalStep>& undo) {
  intended_ = true;
  undo_ = undo;
  intent_.Write(undo, {});
}

void JournaledChange::Commit(const std::vector<JournalStep>& steps,
                             const std::set<std::string>& dirs_first) {
  journal_.Write(steps, dirs_first);
  journal_.CarryOut(steps);
  std::optional<JournalUnsyncedError> unsynced;
  try {
    journal_.Finish();
  } catch (const JournalUnsyncedError& e) {
    unsynced = e;  // all is done; the intent goes all the same
  }
  if (intended_) {
    // The journal is gone, so the intent only names files that are gone or placed.
    intended_ = false;
    intent_.Finish();
  }
  if (unsynced) throw *unsynced;
}

void JournaledChange::Abandon() noexcept {
  if (journal_.on_disk()) return;
  journal_.DiscardTemp();
  if (!intended_) return;
  try {
    journal_.CarryOut(undo_);
    intended_ = false;
    intent_.Finish();
  } catch (...) {
    // Whatever could not be undone now is undone by the next run's recovery, from the intent.
  }
}

void JournaledChange::Recover() {
  // Both are checked before either is carried out.
  const std::optional<std::vector<JournalStep>> steps = journal_.Read(check_, inbound_dir_);
  const std::optional<std::vector<JournalStep>> undo = intent_.Read(check_, inbound_dir_);
  if (steps) {
    Require(platform_.SyncDir(dir_), "Cannot sync directory", Shown(dir_));
    journal_.CarryOut(*steps);
    journal_.Finish();
  } else if (undo) {
    journal_.CarryOut(*undo);
  }
  // The temporaries of both are names of this module's own, in the directory of the journals.
  for (const Journal* j : {&journal_, &intent_}) {
    const IoStatus deleted = platform_.DeleteFile(j->TempPath());
    if (!deleted && !IsAbsentError(deleted.err()))
      throw FileError("Cannot delete file", j->TempPath(), deleted.err());
  }
  if (undo) intent_.Finish();
}

}  // namespace vandrel
