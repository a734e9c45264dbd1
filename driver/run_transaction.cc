// Journal format: a first line "VANDREL-JOURNAL 1", then one line per step, "<kind> <from> <to>"
// with both paths in hexadecimal (so that any byte of a name survives), and a last line "END".
// A journal without its "END" line is not ours to carry out.
#include "driver/run_transaction.h"

#include <cerrno>
#include <optional>
#include <set>

#include "palmdb/message_store.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kJournalMagic = "VANDREL-JOURNAL 1";

// The directory part, "" meaning the current directory.
std::string DirOf(const std::string& path) { return DirectoryPart(path); }

// A name for a packet coming back whose own name was taken meanwhile: never over a file. Only a
// taken name moves on to the next candidate; any other failure leaves the packet aside, for the
// next run's recovery.
bool RestorePacket(Platform& p, const std::string& aside, const std::string& original) {
  IoStatus status = p.RenameFile(aside, original, false);
  for (int n = 1; !status && status.err() == EEXIST && n < 1000; ++n)
    status = p.RenameFile(aside, StrPrintf("%s.%d.pkt", original.c_str(), n), false);
  return status.ok();
}

void Require(IoStatus status, const char* what, const std::string& path) {
  if (!status) throw FileError(what, path, status.err());
}

void SyncDirs(Platform& p, const std::set<std::string>& dirs) {
  for (const auto& d : dirs) Require(p.SyncDir(d), "Cannot sync directory", d);
}

using Step = RunTransaction::Step;
using StepKind = RunTransaction::StepKind;

std::string EncodeJournal(const std::vector<Step>& steps) {
  std::string text = std::string(kJournalMagic) + "\n";
  for (const auto& s : steps)
    text += std::string(1, static_cast<char>(s.kind)) + " " + HexEncode(s.from) + " " +
            HexEncode(s.to) + "\n";
  return text + "END\n";
}

bool DecodeJournal(const std::string& text, std::vector<Step>* steps) {
  size_t pos = 0;
  bool first = true, ended = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (ended) return false;
    if (first) {
      if (line != kJournalMagic) return false;
      first = false;
      continue;
    }
    if (line == "END") {
      ended = true;
      continue;
    }
    if (line.size() < 4 || line[1] != ' ') return false;
    const auto kind = static_cast<StepKind>(line[0]);
    if (kind != StepKind::kRename && kind != StepKind::kRenameReplacing &&
        kind != StepKind::kDelete)
      return false;
    size_t space = line.find(' ', 2);
    if (space == std::string_view::npos) return false;
    Step step{kind, "", ""};
    if (!HexDecode(line.substr(2, space - 2), &step.from) ||
        !HexDecode(line.substr(space + 1), &step.to))
      return false;
    steps->push_back(std::move(step));
  }
  return ended;
}

// A rename step whose target is already taken. A rename by link and unlink that was cut off
// between the two leaves the file under both names: then only the unlink is missing.
void FinishTakenRename(Platform& p, const Step& s, IoStatus renamed) {
  const std::optional<FileId> from = p.FileIdOf(s.from);
  if (from && from == p.FileIdOf(s.to)) {
    Require(p.DeleteFile(s.from), "Cannot delete file", s.from);
    return;
  }
  throw FileError("Cannot rename file", s.from, renamed.err());
}

// Carries out the steps that are not yet done. Raises at the first step that cannot be done.
void CarryOut(Platform& p, const std::vector<Step>& steps) {
  std::set<std::string> dirs;
  for (const auto& s : steps) {
    if (s.kind == StepKind::kDelete) continue;
    if (p.LookUp(s.from) == Presence::kExists) {
      const IoStatus renamed = p.RenameFile(s.from, s.to, s.kind == StepKind::kRenameReplacing);
      if (!renamed && renamed.err() == EEXIST)
        FinishTakenRename(p, s, renamed);
      else
        Require(renamed, "Cannot rename file", s.from);
    } else if (s.kind == StepKind::kRename && p.LookUp(s.to) == Presence::kAbsent) {
      // Neither the new file nor its final name: nothing to finish it with.
      throw FileError("Cannot rename file", s.from, ENOENT);
    }
    dirs.insert(DirOf(s.to));
  }
  SyncDirs(p, dirs);
  dirs.clear();
  for (const auto& s : steps) {
    if (s.kind != StepKind::kDelete) continue;
    const IoStatus deleted = p.DeleteFile(s.from);
    if (!deleted && !IsAbsentError(deleted.err()))
      throw FileError("Cannot delete file", s.from, deleted.err());
    dirs.insert(DirOf(s.from));
  }
  SyncDirs(p, dirs);
}

}  // namespace

RunTransaction::RunTransaction(Platform& platform, std::string inbound_dir, std::string output_dir,
                               std::string dup_file)
    : platform_(platform),
      inbound_dir_(std::move(inbound_dir)),
      output_dir_(std::move(output_dir)),
      dup_file_(std::move(dup_file)) {}

IoStatus RunTransaction::SetPacketAside(const std::string& packet_path) {
  std::string aside = packet_path + kTossedPacketSuffix;
  if (aside.size() - DirOf(aside).size() > kLongestFileName) {
    // No room for the suffix. Until the journal is on disk the packet is safe under its own name;
    // after that the journal deletes it there, also when the next run has to finish it.
    kept_packets_.push_back(packet_path);
    return IoStatus();
  }
  const IoStatus status = platform_.RenameFile(packet_path, aside, false);
  if (status) aside_packets_.emplace_back(packet_path, aside);
  return status;
}

void RunTransaction::SetAppendedAside(const std::string& pdb_path) {
  Require(platform_.RenameFile(pdb_path, pdb_path + kAppendedSuffix, false), "Cannot rename file",
          pdb_path);
  appended_ = pdb_path;
}

void RunTransaction::AddNewFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  new_files_.insert(new_files_.end(), files.begin(), files.end());
}

std::string RunTransaction::DupTempPath() const { return dup_file_ + kDupDbSuffix; }

void RunTransaction::SetDupWritten() { dup_written_ = true; }

std::vector<Step> RunTransaction::Steps() const {
  std::vector<Step> steps;
  // The reused name of an appended file goes last: until then its old records are safe in ".tmp".
  for (const auto& [temp, final_name] : new_files_)
    if (final_name != appended_) steps.push_back({StepKind::kRename, temp, final_name});
  for (const auto& [temp, final_name] : new_files_)
    if (final_name == appended_) steps.push_back({StepKind::kRename, temp, final_name});
  if (dup_written_) steps.push_back({StepKind::kRenameReplacing, DupTempPath(), dup_file_});
  for (const auto& [original, aside] : aside_packets_)
    steps.push_back({StepKind::kDelete, aside, ""});
  for (const auto& packet : kept_packets_) steps.push_back({StepKind::kDelete, packet, ""});
  if (!appended_.empty()) steps.push_back({StepKind::kDelete, appended_ + kAppendedSuffix, ""});
  return steps;
}

void RunTransaction::SetBad(const std::string& path) { bad_files_.push_back(path); }

void RunTransaction::Commit() {
  CommitSteps();
  RenameBadFiles();
}

void RunTransaction::RenameBadFiles() noexcept {
  for (const std::string& from : bad_files_) {
    BadRename renamed{from, "", IoStatus::Failure(EEXIST)};
    try {
      for (int n = 0; n < 1000 && !renamed.status && renamed.status.err() == EEXIST; ++n) {
        std::string to =
            n == 0 ? from + kBadSuffix : StrPrintf("%s.%d%s", from.c_str(), n, kBadSuffix);
        if (to.size() - DirOf(to).size() > kLongestFileName) {
          renamed.status = IoStatus::Failure(ENAMETOOLONG);
          break;
        }
        renamed.status = platform_.RenameFile(from, to, false);
        if (renamed.status) renamed.to = std::move(to);
      }
      if (renamed.status) platform_.SyncDir(DirOf(from));
    } catch (...) {
      renamed.status = IoStatus::Failure(EIO);
    }
    bad_renamed_.push_back(std::move(renamed));
  }
}

void RunTransaction::CommitSteps() {
  const std::vector<Step> steps = Steps();
  if (steps.empty()) return;  // a run that changed nothing has nothing to commit

  std::string journal = output_dir_ + kJournalName;
  std::string temp = journal + kJournalTempSuffix;
  {
    auto stream = platform_.OpenFile(temp, OpenMode::kCreate);
    std::string text = EncodeJournal(steps);
    stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    Require(stream->Flush(), "Cannot write file", temp);
  }
  // The names the journal relies on must be on disk before the journal is.
  std::set<std::string> dirs = {inbound_dir_, output_dir_};
  if (dup_written_) dirs.insert(DirOf(dup_file_));
  SyncDirs(platform_, dirs);
  Require(platform_.RenameFile(temp, journal, false), "Cannot rename file", temp);
  journal_on_disk_ = true;
  Require(platform_.SyncDir(output_dir_), "Cannot sync directory", output_dir_);

  CarryOut(platform_, steps);
  Require(platform_.DeleteFile(journal), "Cannot delete file", journal);
  Require(platform_.SyncDir(output_dir_), "Cannot sync directory", output_dir_);
}

RunTransaction::Undone RunTransaction::Rollback() noexcept {
  Undone undone;
  if (journal_on_disk_) return undone;
  undone.restored = static_cast<int>(kept_packets_.size());
  undone.left = static_cast<int>(aside_packets_.size());
  try {
    platform_.DeleteFile(output_dir_ + kJournalName + kJournalTempSuffix);
    for (const auto& [temp, final_name] : new_files_) platform_.DeleteFile(temp);
    if (dup_written_) platform_.DeleteFile(DupTempPath());
    if (!appended_.empty()) platform_.RenameFile(appended_ + kAppendedSuffix, appended_, false);
    for (const auto& [original, aside] : aside_packets_) {
      if (!RestorePacket(platform_, aside, original)) continue;
      ++undone.restored;
      --undone.left;
    }
    std::set<std::string> dirs = {inbound_dir_, output_dir_};
    if (!dup_file_.empty()) dirs.insert(DirOf(dup_file_));
    for (const auto& d : dirs) platform_.SyncDir(d);
  } catch (...) {
    // Whatever could not be undone now is undone by the next run's recovery.
  }
  return undone;
}

void RunTransaction::Recover(Platform& p, const std::string& inbound_dir,
                             const std::string& output_dir, const std::string& dup_file) {
  std::string journal = output_dir + kJournalName;
  if (p.LookUp(journal) == Presence::kExists) {
    std::vector<Step> steps;
    if (!DecodeJournal(ReadWholeFile(p, journal), &steps))
      throw FileError("Not a complete commit journal", journal, 0);
    CarryOut(p, steps);
    Require(p.DeleteFile(journal), "Cannot delete file", journal);
    Require(p.SyncDir(output_dir), "Cannot sync directory", output_dir);
  }
  // Leftovers of a run killed before its journal was on disk: undo them. What cannot be undone
  // now stays for the next run; nothing here is in the way of this one.
  for (const auto& e : p.FindFiles(output_dir + "*" + kJournalTempSuffix, false))
    p.DeleteFile(output_dir + e.name);
  for (const auto& e : p.FindFiles(output_dir + "*" + kNewPdbSuffix, false))
    p.DeleteFile(output_dir + e.name);
  for (const auto& e : p.FindFiles(output_dir + "*.pdb" + kAppendedSuffix, false)) {
    std::string name = output_dir + e.name;
    p.RenameFile(name, name.substr(0, name.size() - std::string(kAppendedSuffix).size()), false);
  }
  const std::string tossed = kTossedPacketSuffix;
  for (const auto& e : p.FindFiles(inbound_dir + "*" + tossed, false)) {
    std::string aside = inbound_dir + e.name;
    if (e.name.size() > tossed.size() &&
        e.name.compare(e.name.size() - tossed.size(), tossed.size(), tossed) == 0)
      RestorePacket(p, aside, aside.substr(0, aside.size() - tossed.size()));
  }
  if (!dup_file.empty()) p.DeleteFile(dup_file + kDupDbSuffix);
  std::set<std::string> dirs = {inbound_dir, output_dir};
  if (!dup_file.empty()) dirs.insert(DirOf(dup_file));
  for (const auto& d : dirs) p.SyncDir(d);
}

}  // namespace vandrel
