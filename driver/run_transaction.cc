// The journal's grammar and how it is carried out are the journal module's (journal/journal.h);
// what a run's journal and intent may name is decided here.
#include "driver/run_transaction.h"

#include <cerrno>
#include <optional>
#include <set>

#include "palmdb/message_store.h"
#include "platform/host_paths.h"
#include "platform/whole_file.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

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

// The family of the new .pdb files of fresh names (MessageStore::SaveToFiles).
constexpr const char* kFreshPdbPrefix = "fido";
constexpr const char* kFreshPdbSuffix = ".pdb.vdnew";
constexpr const char* kForeignTemporary =
    "left alone: named like a temporary of this program, but no journal or intent of it names "
    "it (an older version killed in a run leaves such files; look at it, then move it away)";
}  // namespace

RunTransaction::RunTransaction(Platform& platform, std::string inbound_dir, std::string output_dir,
                               std::string dup_file)
    : platform_(platform),
      inbound_dir_(std::move(inbound_dir)),
      output_dir_(std::move(output_dir)),
      dup_file_(std::move(dup_file)),
      change_(
          platform_, output_dir_, kJournalName, kIntentName,
          [this](const Step& s) { return CheckStep(s, inbound_dir_, output_dir_, dup_file_); },
          inbound_dir_) {}

std::string RunTransaction::CheckStep(const Step& step, const std::string& inbound_dir,
                                      const std::string& output_dir, const std::string& dup_file) {
  const auto in = [&](const std::string& path, const std::string& dir, const char* suffix) {
    const std::optional<std::string> name = PlainNameIn(path, dir);
    return name && name->size() > std::string_view(suffix).size() && EndsWithNoCase(*name, suffix);
  };
  const std::string dup_temp = dup_file.empty() ? "" : dup_file + kDupDbSuffix;
  const std::string tossed = std::string(".pkt") + kTossedPacketSuffix;
  const std::string appended = std::string(".pdb") + kAppendedSuffix;
  const std::string& from = step.from;
  bool ok = false;
  switch (step.kind) {
    case StepKind::kRename:  // a new .pdb into place
      ok = in(step.to, output_dir, ".pdb") && from == step.to + kNewPdbSuffix;
      break;
    case StepKind::kRenameReplacing:  // the new duplicate database
      ok = !dup_file.empty() && from == dup_temp && step.to == dup_file;
      break;
    case StepKind::kDelete:
      ok = in(from, inbound_dir, tossed.c_str()) || in(from, inbound_dir, ".pkt") ||
           in(from, output_dir, appended.c_str()) ||
           in(from, output_dir, (std::string(".pdb") + kNewPdbSuffix).c_str()) ||
           (!dup_temp.empty() && from == dup_temp);
      break;
    case StepKind::kGiveBack:  // an appended .pdb back from aside
      ok = in(from, output_dir, appended.c_str()) &&
           step.to == from.substr(0, from.size() - std::string_view(kAppendedSuffix).size());
      break;
    case StepKind::kDeleteNumbered:
      ok = from == output_dir + kFreshPdbPrefix && step.to == kFreshPdbSuffix;
      break;
    case StepKind::kPlace:
      break;
  }
  return ok ? "" : RefusedStepReason(step, "the run's directories");
}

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

std::vector<RunTransaction::Step> RunTransaction::UndoSteps() const {
  std::vector<Step> steps;
  if (!dup_file_.empty()) steps.push_back({StepKind::kDelete, DupTempPath(), ""});
  steps.push_back({StepKind::kDeleteNumbered, output_dir_ + kFreshPdbPrefix, kFreshPdbSuffix});
  if (!appended_.empty()) {
    steps.push_back({StepKind::kDelete, appended_ + kNewPdbSuffix, ""});
    steps.push_back({StepKind::kGiveBack, appended_ + kAppendedSuffix, appended_});
  }
  return steps;
}

void RunTransaction::Intend() {
  if (!change_.intended()) WriteIntent(UndoSteps());
}

void RunTransaction::WriteIntent(const std::vector<Step>& undo) {
  try {
    change_.Intend(undo);
  } catch (FileError& error) {
    // The intent is the first file made in the output directory, so only the directory can be
    // no directory.
    if (error.err() == ENOTDIR) {
      std::string output = output_dir_;
      if (!output.empty()) output.pop_back();
      error.set_path(output);
      error.set_detail("Tossed_PDB is not a directory");
    }
    throw;
  }
}

void RunTransaction::SetAppendedAside(const std::string& pdb_path) {
  const std::string before = appended_;
  appended_ = pdb_path;
  try {
    // Its way back is in the intent before it is set aside.
    WriteIntent(UndoSteps());
    Require(platform_.RenameFile(pdb_path, pdb_path + kAppendedSuffix, false), "Cannot rename file",
            pdb_path);
  } catch (...) {
    appended_ = before;
    throw;
  }
}

void RunTransaction::AddNewFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  new_files_.insert(new_files_.end(), files.begin(), files.end());
}

std::string RunTransaction::DupTempPath() const { return dup_file_ + kDupDbSuffix; }

void RunTransaction::SetDupWritten() { dup_written_ = true; }

std::vector<RunTransaction::Step> RunTransaction::Steps() const {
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
      // Best effort: a rename that is lost costs only the same line in the next run.
      if (renamed.status) (void)platform_.SyncDir(DirOf(from));
    } catch (...) {
      renamed.status = IoStatus::Failure(EIO);
    }
    bad_renamed_.push_back(std::move(renamed));
  }
}

void RunTransaction::CommitSteps() {
  const std::vector<Step> steps = Steps();
  if (steps.empty()) {
    // A run that changed nothing has nothing to commit; what its intent names is gone.
    change_.Abandon();
    return;
  }
  // The names the journal relies on must be on disk before the journal is.
  std::set<std::string> dirs = {inbound_dir_, output_dir_};
  if (dup_written_) dirs.insert(DirOf(dup_file_));
  change_.Commit(steps, dirs);
}

RunTransaction::Undone RunTransaction::Rollback() noexcept {
  Undone undone;
  if (change_.journal_on_disk()) return undone;
  undone.restored = static_cast<int>(kept_packets_.size());
  undone.left = static_cast<int>(aside_packets_.size());
  try {
    // Best effort throughout: whatever cannot be undone now is undone by the next run's
    // recovery, as the intent says.
    for (const auto& [temp, final_name] : new_files_) (void)platform_.DeleteFile(temp);
    if (dup_written_) (void)platform_.DeleteFile(DupTempPath());
    change_.Abandon();
    for (const auto& [original, aside] : aside_packets_) {
      if (!RestorePacket(platform_, aside, original)) continue;
      ++undone.restored;
      --undone.left;
    }
    std::set<std::string> dirs = {inbound_dir_, output_dir_};
    if (!dup_file_.empty()) dirs.insert(DirOf(dup_file_));
    for (const auto& d : dirs) (void)platform_.SyncDir(d);
  } catch (...) {
  }
  return undone;
}

void RunTransaction::Recover(Platform& p, const std::string& inbound_dir,
                             const std::string& output_dir, const std::string& dup_file,
                             const JournalWarn& warn) {
  JournaledChange change(
      p, output_dir, kJournalName, kIntentName,
      [&](const Step& s) { return CheckStep(s, inbound_dir, output_dir, dup_file); }, inbound_dir);
  change.Recover();
  const auto tell = [&](const std::string& path, const char* reason) {
    if (warn) warn(path, reason);
  };
  // What the intent did not name is not ours to touch.
  for (const std::string& pattern :
       {std::string("*") + kNewPdbSuffix, std::string("*.pdb") + kAppendedSuffix})
    for (const auto& e : p.FindFiles(output_dir + pattern, false))
      tell(output_dir + e.name, kForeignTemporary);
  if (!dup_file.empty()) {
    const std::string dup_temp = dup_file + kDupDbSuffix;
    const std::string dir = DirOf(dup_temp);
    for (const auto& e : p.FindFiles(dup_temp, false))
      if (dir + e.name == dup_temp) tell(dup_temp, kForeignTemporary);
  }
  // A set-aside packet that no journal names can only become a packet to toss again: it is given
  // its name back, also when an older version set it aside.
  const std::string tossed = kTossedPacketSuffix;
  bool restored = false;
  for (const auto& e : p.FindFiles(inbound_dir + "*" + tossed, false)) {
    const std::string path = inbound_dir + e.name;
    if (e.name.size() > tossed.size() &&
        e.name.compare(e.name.size() - tossed.size(), tossed.size(), tossed) == 0)
      restored = RestorePacket(p, path, path.substr(0, path.size() - tossed.size())) || restored;
  }
  if (restored) (void)p.SyncDir(inbound_dir);  // best effort: a name given back twice is harmless
}

}  // namespace vandrel
