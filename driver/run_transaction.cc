// Journal format: a first line "VANDREL-JOURNAL 1", then one line per step, "<kind> <from> <to>"
// with both paths in hexadecimal (so that any byte of a name survives), and a last line "END".
// A journal without its "END" line is not ours to carry out.
#include "driver/run_transaction.h"

#include <set>

#include "palmdb/message_store.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kJournalMagic = "VANDREL-JOURNAL 1";

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = hex[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *out += static_cast<char>(v);
  }
  return true;
}

// The directory part, "" meaning the current directory.
std::string DirOf(const std::string& path) { return DirectoryPart(path); }

// A name for a packet coming back whose own name was taken meanwhile: never over a file.
bool RestorePacket(Platform& p, const std::string& aside, const std::string& original) {
  if (p.RenameFile(aside, original, false)) return true;
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = StrPrintf("%s.%d.pkt", original.c_str(), n);
    if (!p.PathExists(candidate) && p.RenameFile(aside, candidate, false)) return true;
  }
  return false;
}

using Step = RunTransaction::Step;
using StepKind = RunTransaction::StepKind;

std::string EncodeJournal(const std::vector<Step>& steps) {
  std::string text = std::string(kJournalMagic) + "\n";
  for (const auto& s : steps)
    text += std::string(1, static_cast<char>(s.kind)) + " " + Hex(s.from) + " " + Hex(s.to) + "\n";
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
    if (!Unhex(line.substr(2, space - 2), &step.from) || !Unhex(line.substr(space + 1), &step.to))
      return false;
    steps->push_back(std::move(step));
  }
  return ended;
}

// Carries out the steps that are not yet done. False at the first step that cannot be done.
bool CarryOut(Platform& p, const std::vector<Step>& steps) {
  std::set<std::string> dirs;
  for (const auto& s : steps) {
    if (s.kind == StepKind::kDelete) continue;
    if (p.PathExists(s.from)) {
      if (!p.RenameFile(s.from, s.to, s.kind == StepKind::kRenameReplacing)) return false;
    } else if (s.kind == StepKind::kRename && !p.PathExists(s.to)) {
      return false;  // neither the new file nor its final name: nothing to finish it with
    }
    dirs.insert(DirOf(s.to));
  }
  for (const auto& d : dirs)
    if (!p.SyncDir(d)) return false;
  dirs.clear();
  for (const auto& s : steps) {
    if (s.kind != StepKind::kDelete) continue;
    if (p.PathExists(s.from) && !p.DeleteFile(s.from)) return false;
    dirs.insert(DirOf(s.from));
  }
  for (const auto& d : dirs)
    if (!p.SyncDir(d)) return false;
  return true;
}

}  // namespace

RunTransaction::RunTransaction(Platform& platform, std::string inbound_dir, std::string output_dir,
                               std::string dup_file)
    : platform_(platform),
      inbound_dir_(std::move(inbound_dir)),
      output_dir_(std::move(output_dir)),
      dup_file_(std::move(dup_file)) {}

bool RunTransaction::SetPacketAside(const std::string& packet_path) {
  std::string aside = packet_path + kTossedPacketSuffix;
  if (!platform_.RenameFile(packet_path, aside, false)) return false;
  aside_packets_.emplace_back(packet_path, aside);
  return true;
}

void RunTransaction::SetAppendedAside(const std::string& pdb_path) {
  if (!platform_.RenameFile(pdb_path, pdb_path + kAppendedSuffix, false))
    throw Error("Can't rename " + pdb_path);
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
  if (!appended_.empty()) steps.push_back({StepKind::kDelete, appended_ + kAppendedSuffix, ""});
  return steps;
}

void RunTransaction::Commit() {
  const std::vector<Step> steps = Steps();
  if (steps.empty()) return;  // a run that changed nothing has nothing to commit

  std::string journal = output_dir_ + kJournalName;
  std::string temp = journal + kJournalTempSuffix;
  {
    auto stream = platform_.OpenFile(temp, OpenMode::kCreate);
    std::string text = EncodeJournal(steps);
    stream->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    if (!stream->Flush()) throw FileError("Cannot write file", temp, 0);
  }
  // The names the journal relies on must be on disk before the journal is.
  std::set<std::string> dirs = {inbound_dir_, output_dir_};
  if (dup_written_) dirs.insert(DirOf(dup_file_));
  for (const auto& d : dirs)
    if (!platform_.SyncDir(d)) throw FileError("Cannot sync directory", d, 0);
  if (!platform_.RenameFile(temp, journal, false)) throw FileError("Cannot rename file", temp, 0);
  journal_on_disk_ = true;
  if (!platform_.SyncDir(output_dir_)) throw FileError("Cannot sync directory", output_dir_, 0);

  if (!CarryOut(platform_, steps)) throw Error("Cannot finish the commit journal " + journal);
  if (!platform_.DeleteFile(journal) || !platform_.SyncDir(output_dir_))
    throw FileError("Cannot delete file", journal, 0);
}

void RunTransaction::Rollback() noexcept {
  if (journal_on_disk_) return;
  try {
    std::string journal_temp = output_dir_ + kJournalName + kJournalTempSuffix;
    if (platform_.PathExists(journal_temp)) platform_.DeleteFile(journal_temp);
    for (const auto& [temp, final_name] : new_files_) platform_.DeleteFile(temp);
    if (dup_written_) platform_.DeleteFile(DupTempPath());
    if (!appended_.empty()) platform_.RenameFile(appended_ + kAppendedSuffix, appended_, false);
    for (const auto& [original, aside] : aside_packets_) RestorePacket(platform_, aside, original);
    std::set<std::string> dirs = {inbound_dir_, output_dir_};
    if (!dup_file_.empty()) dirs.insert(DirOf(dup_file_));
    for (const auto& d : dirs) platform_.SyncDir(d);
  } catch (...) {
    // Whatever could not be undone now is undone by the next run's recovery.
  }
}

bool RunTransaction::Recover(Platform& p, const std::string& inbound_dir,
                             const std::string& output_dir, const std::string& dup_file) {
  std::string journal = output_dir + kJournalName;
  if (p.PathExists(journal)) {
    std::vector<Step> steps;
    std::string text;
    try {
      text = ReadWholeFile(p, journal);
    } catch (const std::exception&) {
      return false;
    }
    if (!DecodeJournal(text, &steps) || !CarryOut(p, steps)) return false;
    if (!p.DeleteFile(journal) || !p.SyncDir(output_dir)) return false;
  }
  // Leftovers of a run killed before its journal was on disk: undo them.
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
  if (!dup_file.empty() && p.PathExists(dup_file + kDupDbSuffix))
    p.DeleteFile(dup_file + kDupDbSuffix);
  std::set<std::string> dirs = {inbound_dir, output_dir};
  if (!dup_file.empty()) dirs.insert(DirOf(dup_file));
  for (const auto& d : dirs) p.SyncDir(d);
  return true;
}

}  // namespace vandrel
