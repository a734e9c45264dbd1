// Journal format: a first line "VANDREL-BUNDLE 1"; per bundle a line "B <bundle>" followed by
// one line "U <temporary> <final>" per packet; and a last line "END". Names are relative to the
// inbound and written in hexadecimal (so that any byte of a name survives). A journal without
// its "END" line is not ours to carry out.
//
// A packet's temporary is created by this unpack alone and renamed away only into place, so once
// the journal is on disk a temporary that is gone is a packet in place: that is what makes a
// repeated carry-out safe, whatever name the packet got. One journal serves all bundles of a
// run, so that the directory syncs it takes are paid once a run, not once a bundle.
#include "bundle/bundle_unpacker.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bundle/zip_reader.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kJournalMagic = "VANDREL-BUNDLE 1";
// Members of a bundle up to this total are kept from the check to the write instead of being
// inflated twice.
constexpr uint64_t kKeptContentLimit = kMaxBundleMemberSize;
// Flushing files written together costs much less than flushing each right after its write
// (1389 packets of 150 KiB: 3.2 s to 2.2 s); the group is bounded, since each holds a descriptor.
constexpr size_t kFlushGroup = 64;
// More packets than a bundle can hold members: the search for a fresh name ends.
constexpr int kMaxPacketNumber = 99999;
// The longest suffix an unpack gives the start of its names: a temporary's number and suffix
// (".65535.vdunpack" for the most members a bundle holds) is longer than any packet's
// (".99999.pkt").
constexpr size_t kLongestGeneratedSuffix =
    std::char_traits<char>::length(".99999") + std::char_traits<char>::length(kUnpackTempSuffix);
// The length of a start that was cut.
constexpr size_t kCutStartLength = kLongestFileName - kLongestGeneratedSuffix;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCaseAscii(s.substr(s.size() - suffix.size()), suffix);
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Escaped here already: the reason travels as an exception's what(), which a NUL would cut.
std::string MemberText(const std::string& name) {
  return "member \"" + EscapeControlBytes(name) + "\"";
}

// The start of the names that an unpack of `bundle` into `members` packets gives its temporaries
// and packets: the bundle's name, or, when a name would then be longer than the file system
// takes, the bundle's stem cut (its day extension kept) so that the longest suffix fits.
std::string GeneratedNameStart(const std::string& bundle, size_t members) {
  const size_t suffix = std::max(
      StrPrintf(".%zu", members).size() + std::char_traits<char>::length(kUnpackTempSuffix),
      std::char_traits<char>::length(".0001.pkt"));
  if (bundle.size() + suffix <= kLongestFileName) return bundle;
  const size_t extension = IsBundleName(bundle) ? 4 : 0;
  return bundle.substr(0, kCutStartLength - extension) + bundle.substr(bundle.size() - extension);
}

// Passes a member's content on, its first bytes held back until they show a packet's start: no
// byte of a member that is not a packet reaches its temporary.
class PacketStartCheck {
 public:
  PacketStartCheck(const std::string& member, ZipReader::Sink next)
      : member_(member), next_(std::move(next)) {}

  void Take(const char* data, size_t n) {
    if (!checked_) {
      const size_t k = std::min(n, kMinPacketSize - head_.size());
      head_.append(data, k);
      data += k;
      n -= k;
      if (head_.size() < kMinPacketSize) return;
      Check();
      next_(head_.data(), head_.size());
    }
    if (n > 0) next_(data, n);
  }
  // After the last piece: a member shorter than a packet's header is no packet either.
  void Finish() {
    if (!checked_) Check();
  }

 private:
  void Check() {
    const std::string fault = PacketStartFault(head_);
    if (!fault.empty()) throw ZipError(MemberText(member_) + " is not a packet: " + fault);
    checked_ = true;
  }

  const std::string& member_;
  ZipReader::Sink next_;
  std::string head_;
  bool checked_ = false;
};

// Inflates member `index` through a PacketStartCheck into `sink`.
void ExtractPacket(ZipReader& zip, size_t index, const ZipReader::Sink& sink) {
  PacketStartCheck check(zip.members()[index].name, sink);
  zip.Extract(index, [&](const char* data, size_t n) { check.Take(data, n); });
  check.Finish();
}

struct JournalBundle {
  std::string bundle;
  std::vector<std::pair<std::string, std::string>> placements;  // (temporary, final)
};

std::string EncodeJournal(const std::vector<JournalBundle>& bundles) {
  std::string text = std::string(kJournalMagic) + "\n";
  for (const JournalBundle& b : bundles) {
    text += "B " + HexEncode(b.bundle) + "\n";
    for (const auto& [temp, final_name] : b.placements)
      text += "U " + HexEncode(temp) + " " + HexEncode(final_name) + "\n";
  }
  return text + "END\n";
}

bool DecodeJournal(const std::string& text, std::vector<JournalBundle>* bundles) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    lines.emplace_back(text.data() + pos, end - pos);
    pos = end + 1;
  }
  if (lines.size() < 2 || lines.front() != kJournalMagic || lines.back() != "END") return false;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.substr(0, 2) == "B ") {
      JournalBundle b;
      if (!HexDecode(line.substr(2), &b.bundle) || b.bundle.empty()) return false;
      bundles->push_back(std::move(b));
      continue;
    }
    const size_t space = line.find(' ', 2);
    std::string temp, final_name;
    if (bundles->empty() || line.substr(0, 2) != "U " || space == std::string_view::npos ||
        !HexDecode(line.substr(2, space - 2), &temp) ||
        !HexDecode(line.substr(space + 1), &final_name) || temp.empty() || final_name.empty())
      return false;
    bundles->back().placements.emplace_back(std::move(temp), std::move(final_name));
  }
  return true;
}

// Writes all of it, else raises FileError naming the file.
void WriteAll(Stream& out, const char* data, size_t n, const std::string& path) {
  if (n > 0 && out.Write(data, static_cast<int64_t>(n)) != static_cast<int64_t>(n))
    throw FileError("Cannot write file", path, 0);
}

void Require(IoStatus status, const char* what, const std::string& path) {
  if (!status) throw FileError(what, path, status.err());
}

}  // namespace

bool IsBundleName(std::string_view name) {
  static const char* const kDays[] = {".mo", ".tu", ".we", ".th", ".fr", ".sa", ".su"};
  if (name.size() < 4 || !IsAsciiAlnum(name.back())) return false;
  const std::string_view stem = name.substr(0, name.size() - 1);
  for (const char* day : kDays)
    if (EndsWithNoCase(stem, day)) return true;
  return false;
}

bool IsPacketMemberName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         EndsWithNoCase(name, ".pkt");
}

BundleUnpacker::BundleUnpacker(Platform& platform, std::string inbound_dir)
    : platform_(platform), inbound_dir_(std::move(inbound_dir)) {}

std::vector<std::string> BundleUnpacker::FindBundles() {
  std::vector<std::string> names;
  for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*", false))
    if (IsBundleName(e.name)) names.push_back(e.name);
  return names;  // FindFiles sorts by name
}

std::string BundleUnpacker::FreshPacketName(const std::string& start, int* counter,
                                            const std::set<std::string>& avoid) {
  for (; *counter <= kMaxPacketNumber; ++*counter) {
    std::string candidate = start + StrPrintf(".%04d.pkt", *counter);
    if (candidate.size() > kLongestFileName) return "";  // the later ones are longer still
    if (!avoid.count(candidate) &&
        platform_.LookUp(inbound_dir_ + candidate) == Presence::kAbsent) {
      ++*counter;
      return candidate;
    }
  }
  return "";
}

BundleUnpacker::~BundleUnpacker() {
  unflushed_.clear();  // closed before they are deleted
  DeleteTemporaries(staged_);
}

StageOutcome BundleUnpacker::Stage(const std::string& name) {
  if (blocked_)
    return {false, 0,
            "not unpacked: the unpack journal " + inbound_dir_ + kBundleJournalName +
                " is not finished"};
  staged_.push_back({name, {}, ""});
  try {
    const std::string path = inbound_dir_ + name;
    std::unique_ptr<Stream> bundle = platform_.OpenFile(path, OpenMode::kRead);
    try {
      WriteMembers(*bundle);
    } catch (const StreamError&) {
      // Writes raise FileError of their own.
      throw FileError("Cannot read file", path, bundle->last_error());
    }
    if (!staged_.back().dropped.empty()) throw Error(staged_.back().dropped);
  } catch (const std::bad_alloc&) {
    Unstage();
    throw;
  } catch (const std::exception& e) {
    Unstage();
    return {false, 0, e.what(), dynamic_cast<const ZipError*>(&e) != nullptr};
  }
  // The bundle is closed again: an open file cannot be deleted on every host.
  return {true, static_cast<int>(staged_.back().placements.size()), ""};
}

void BundleUnpacker::Unstage() noexcept {
  const size_t index = staged_.size() - 1;
  std::erase_if(unflushed_, [index](const Unflushed& u) { return u.staged == index; });
  DeleteTemporaries({staged_.back()});
  staged_.pop_back();
}

void BundleUnpacker::WriteMembers(Stream& bundle) {
  ZipReader zip(bundle);
  const std::vector<ZipMember>& members = zip.members();
  uint64_t total = 0;
  for (const ZipMember& m : members) {
    if (!IsPacketMemberName(m.name)) throw ZipError(MemberText(m.name) + " is not a packet");
    if (m.size > kMaxBundleMemberSize)
      throw ZipError(MemberText(m.name) +
                     StrPrintf(" is larger than %u MiB", kMaxBundleMemberSize >> 20));
    if (m.size < kMinPacketSize)
      throw ZipError(MemberText(m.name) +
                     " is not a packet: " + PacketStartFault(std::string(m.size, '\0')));
    total += m.size;
  }
  // The stated sizes bound what is written: the reader refuses content of any other size.
  CheckBundleRoom(platform_, inbound_dir_, total);
  // The whole bundle is checked before anything of it is written.
  const bool keep = total <= kKeptContentLimit;
  std::vector<std::string> contents(keep ? members.size() : 0);
  for (size_t i = 0; i < members.size(); ++i) {
    if (keep) {
      contents[i] = zip.ExtractToString(i);
      const std::string fault =
          PacketStartFault(std::string_view(contents[i]).substr(0, kMinPacketSize));
      if (!fault.empty())
        throw ZipError(MemberText(members[i].name) + " is not a packet: " + fault);
    } else {
      ExtractPacket(zip, i, [](const char*, size_t) {});
    }
  }

  Staged& staged = staged_.back();
  const std::string& name = staged.bundle;
  const std::string start = GeneratedNameStart(name, members.size());
  // A cut start may be another bundle's start too (a cut one's, or the whole name of one that
  // long): the names the bundles staged before it took are not to be taken again. Starts of any
  // other length are bundle names no other start can equal.
  std::set<std::string> temps, finals;
  for (size_t s = 0; start.size() == kCutStartLength && s + 1 < staged_.size(); ++s) {
    for (const Placement& p : staged_[s].placements) {
      temps.insert(p.temp);
      finals.insert(p.final_name);
    }
  }
  int counter = 1;
  size_t number = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    std::string temp_name;
    do {
      temp_name = start + StrPrintf(".%zu", ++number) + kUnpackTempSuffix;
    } while (temps.count(temp_name));
    Placement p{std::move(temp_name), FreshPacketName(start, &counter, finals)};
    if (p.final_name.empty()) throw Error("no free packet name for " + inbound_dir_ + name);
    staged.placements.push_back(p);
    const std::string temp = inbound_dir_ + p.temp;
    std::unique_ptr<Stream> out = platform_.OpenFile(temp, OpenMode::kCreate);
    if (keep) {
      WriteAll(*out, contents[i].data(), contents[i].size(), temp);
      std::string().swap(contents[i]);
    } else {
      ExtractPacket(zip, i, [&](const char* data, size_t n) { WriteAll(*out, data, n, temp); });
    }
    unflushed_.push_back({std::move(out), temp, staged_.size() - 1});
    if (unflushed_.size() == kFlushGroup) FlushWritten();
  }
}

void BundleUnpacker::FlushWritten() {
  std::vector<Unflushed> group;
  group.swap(unflushed_);
  for (Unflushed& u : group) {
    std::string& dropped = staged_[u.staged].dropped;
    if (!dropped.empty()) continue;
    const IoStatus flushed = u.stream->Flush();
    if (!flushed) dropped = FileError("Cannot write file", u.temp, flushed.err()).what();
  }
}

bool BundleUnpacker::Commit(std::map<std::string, std::string>* dropped, std::string* reason) {
  dropped->clear();
  reason->clear();
  FlushWritten();
  std::vector<Staged> staged, failed;
  for (Staged& s : staged_) (s.dropped.empty() ? staged : failed).push_back(std::move(s));
  staged_.clear();
  for (const Staged& s : failed) (*dropped)[s.bundle] = s.dropped;
  DeleteTemporaries(failed);
  if (staged.empty()) return true;
  try {
    WriteJournal(staged);
  } catch (const std::exception& e) {
    // A rename that reports a failure may still have happened: the temporaries go only when the
    // journal is known not to be there, since a journal without them would delete the bundles.
    Presence journal = Presence::kExists;
    try {
      journal = platform_.LookUp(inbound_dir_ + kBundleJournalName);
    } catch (const FileError&) {
    }
    if (journal == Presence::kAbsent) {
      DeleteTemporaries(staged);
      if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
      *reason = e.what();
      return false;
    }
  }
  if (!FinishJournal(staged, reason)) {
    blocked_ = true;
    return false;
  }
  return true;
}

void BundleUnpacker::WriteJournal(const std::vector<Staged>& staged) {
  std::vector<JournalBundle> journal;
  for (const Staged& s : staged) {
    journal.push_back({s.bundle, {}});
    for (const Placement& p : s.placements)
      journal.back().placements.emplace_back(p.temp, p.final_name);
  }
  const std::string path = inbound_dir_ + kBundleJournalName;
  const std::string temp = path + kBundleJournalTempSuffix;
  {
    std::unique_ptr<Stream> out = platform_.OpenFile(temp, OpenMode::kCreate);
    const std::string text = EncodeJournal(journal);
    WriteAll(*out, text.data(), text.size(), temp);
    Require(out->Flush(), "Cannot write file", temp);
  }
  // The temporaries the journal names must be on disk before the journal is.
  Require(platform_.SyncDir(inbound_dir_), "Cannot sync directory", DirName());
  Require(platform_.RenameFile(temp, path, false), "Cannot rename file", temp);
}

void BundleUnpacker::DeleteTemporaries(const std::vector<Staged>& staged) noexcept {
  // What cannot be deleted now is deleted by the next run's recovery; none of it is a packet.
  try {
    bool any = false;
    platform_.DeleteFile(inbound_dir_ + kBundleJournalName + kBundleJournalTempSuffix);
    for (const Staged& s : staged) {
      for (const Placement& p : s.placements) {
        platform_.DeleteFile(inbound_dir_ + p.temp);
        any = true;
      }
    }
    if (any) platform_.SyncDir(inbound_dir_);
  } catch (...) {
  }
}

std::string BundleUnpacker::DirName() const { return inbound_dir_.empty() ? "." : inbound_dir_; }

void BundleUnpacker::PlacePacket(const Staged& staged, const Placement& p,
                                 const std::set<std::string>& planned, int* counter) {
  const std::string temp = inbound_dir_ + p.temp;
  if (platform_.LookUp(temp) == Presence::kAbsent) return;  // in place since an earlier carry-out
  std::string final_name = inbound_dir_ + p.final_name;
  for (;;) {
    const IoStatus renamed = platform_.RenameFile(temp, final_name, false);
    if (renamed) return;
    if (renamed.err() != EEXIST) throw FileError("Cannot rename file", temp, renamed.err());
    const std::optional<FileId> id = platform_.FileIdOf(temp);
    if (id && id == platform_.FileIdOf(final_name)) {
      // A rename done as link and unlink was cut between the two: only the unlink is missing.
      Require(platform_.DeleteFile(temp), "Cannot delete file", temp);
      return;
    }
    // Another file took the name since the journal was written: any fresh name will do, but not
    // one that a later packet of the journal is to get.
    const std::string fresh = FreshPacketName(
        GeneratedNameStart(staged.bundle, staged.placements.size()), counter, planned);
    if (fresh.empty()) throw FileError("No free packet name for", temp, EEXIST);
    final_name = inbound_dir_ + fresh;
  }
}

void BundleUnpacker::CarryOut(const std::vector<Staged>& staged) {
  // Not one packet may be in place on disk before the journal is: they share a directory, and
  // without this sync a power cut could keep the renames and lose the journal.
  Require(platform_.SyncDir(inbound_dir_), "Cannot sync directory", DirName());
  std::set<std::string> planned;
  for (const Staged& s : staged)
    for (const Placement& p : s.placements) planned.insert(p.final_name);
  for (const Staged& s : staged) {
    int counter = 1;
    for (const Placement& p : s.placements) PlacePacket(s, p, planned, &counter);
  }
  // A bundle deleted on disk before its packets' renames are is no loss: the journal still
  // names the temporaries. The journal goes only once both are on disk.
  for (const Staged& s : staged) {
    const std::string bundle = inbound_dir_ + s.bundle;
    const IoStatus deleted = platform_.DeleteFile(bundle);
    if (!deleted && !IsAbsentError(deleted.err()))
      throw FileError("Cannot delete file", bundle, deleted.err());
  }
  Require(platform_.SyncDir(inbound_dir_), "Cannot sync directory", DirName());
  Require(platform_.DeleteFile(inbound_dir_ + kBundleJournalName), "Cannot delete file",
          inbound_dir_ + kBundleJournalName);
}

bool BundleUnpacker::FinishJournal(const std::vector<Staged>& staged, std::string* reason) {
  try {
    CarryOut(staged);
  } catch (const FileError& e) {
    *reason = std::string(e.what()) + "; the unpack journal stays for the next run";
    return false;
  }
  // Done: only the journal's deletion may not be on disk, and a journal whose work is done is
  // harmless. That is worth a warning, not an error.
  const IoStatus synced = platform_.SyncDir(inbound_dir_);
  if (!synced) *reason = FileError("Cannot sync directory", DirName(), synced.err()).what();
  return true;
}

bool BundleUnpacker::Recover(std::string* path, std::string* reason) {
  const std::string journal_path = inbound_dir_ + kBundleJournalName;
  *path = journal_path;
  reason->clear();
  try {
    if (platform_.LookUp(journal_path) == Presence::kExists) {
      // Whatever goes wrong, no bundle is unpacked before this journal is finished.
      blocked_ = true;
      std::vector<JournalBundle> journal;
      if (!DecodeJournal(ReadWholeFile(platform_, journal_path), &journal)) {
        *reason = "not an unpack journal of ours; it stays with the files it names";
        return false;
      }
      std::vector<Staged> staged;
      for (JournalBundle& b : journal) {
        staged.push_back({std::move(b.bundle), {}, ""});
        for (auto& [temp, final_name] : b.placements)
          staged.back().placements.push_back({std::move(temp), std::move(final_name)});
      }
      if (!FinishJournal(staged, reason)) return false;
      blocked_ = false;
      return reason->empty();
    }
    // No journal: an unpack that was cut short before its journal; its bundles are untouched,
    // and what it wrote is no packet yet.
    std::vector<std::string> leftovers = {journal_path + kBundleJournalTempSuffix};
    for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*" + kUnpackTempSuffix, false))
      if (EndsWithNoCase(e.name, kUnpackTempSuffix)) leftovers.push_back(inbound_dir_ + e.name);
    bool deleted = false;
    for (const std::string& leftover : leftovers) {
      const IoStatus status = platform_.DeleteFile(leftover);
      if (!status && !IsAbsentError(status.err()))
        throw FileError("Cannot delete file", leftover, status.err());
      deleted = deleted || status.ok();
    }
    if (deleted) Require(platform_.SyncDir(inbound_dir_), "Cannot sync directory", DirName());
  } catch (const FileError& e) {
    *path = e.path();
    *reason = e.what();
    if (blocked_) *reason += "; the unpack journal stays for the next run";
    return false;
  } catch (const StreamError& e) {
    *reason = std::string(e.what()) + "; the unpack journal stays for the next run";
    return false;
  }
  return true;
}

}  // namespace vandrel
