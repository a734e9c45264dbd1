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
#include <string_view>
#include <utility>

#include "bundle/zip_reader.h"
#include "platform/host_paths.h"
#include "platform/whole_file.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Members of a bundle up to this total are kept from the check to the write instead of being
// inflated twice.
constexpr uint64_t kKeptContentLimit = kMaxBundleMemberSize;
// Flushing files written together costs much less than flushing each right after its write
// (1389 packets of 150 KiB: 3.2 s to 2.2 s); the group is bounded, since each holds a descriptor.
constexpr size_t kFlushGroup = 64;
// More packets than a bundle can hold members: the search for a fresh name ends.
constexpr int kMaxPacketNumber = 99999;
// What the built-in reader says of bytes that are no ZIP archive at all.
constexpr std::string_view kNotZip = "not a ZIP archive";
// A file of this name in the inbound may come from anywhere: it is never read, carried out or
// deleted, and it stops nothing.
constexpr const char* kJournalInInbound =
    "not read: named like a journal of this program, which keeps its journals in the output "
    "directory; if an older version was killed while unpacking bundles, this is its unfinished "
    "unpack journal: move it into the output directory between runs and the next run finishes "
    "it";
constexpr const char* kForeignTemporary =
    "left alone: named like a temporary of this program, but no journal or intent of it names "
    "it (an older version killed while unpacking leaves such files; look at it, then move it "
    "away)";
// The longest suffix an unpack gives the start of its names: a temporary's number and suffix
// (".65535.vdunpack" for the most members a bundle holds) is longer than any packet's
// (".99999.pkt").
constexpr size_t kLongestGeneratedSuffix =
    std::char_traits<char>::length(".99999") + std::char_traits<char>::length(kUnpackTempSuffix);
// The length of a start that was cut.
constexpr size_t kCutStartLength = kLongestFileName - kLongestGeneratedSuffix;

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
  PacketStartCheck(const std::string& member, MemberSource::Sink next)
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
  MemberSource::Sink next_;
  std::string head_;
  bool checked_ = false;
};

// Inflates member `index` through a PacketStartCheck into `sink`.
void ExtractPacket(MemberSource& zip, size_t index, const MemberSource::Sink& sink) {
  PacketStartCheck check(zip.members()[index].name, sink);
  zip.Extract(index, [&](const char* data, size_t n) { check.Take(data, n); });
  check.Finish();
}

// Writes all of it, else raises FileError naming the file.
void WriteAll(Stream& out, const char* data, size_t n, const std::string& path) {
  if (n > 0 && out.Write(data, static_cast<int64_t>(n)) != static_cast<int64_t>(n))
    throw FileError("Cannot write file", path, 0);
}

class ZipSource : public MemberSource {
 public:
  explicit ZipSource(Stream& bundle) : zip_(bundle) {
    for (const ZipMember& m : zip_.members()) members_.push_back({m.name, m.size});
  }
  const std::vector<Member>& members() const override { return members_; }
  void Extract(size_t index, const Sink& sink) override { zip_.Extract(index, sink); }

 private:
  ZipReader zip_;
  std::vector<Member> members_;
};

// The members' stated sizes added up, each member checked to be a packet by its name and size.
uint64_t StatedTotal(const std::vector<MemberSource::Member>& members) {
  uint64_t total = 0;
  for (const MemberSource::Member& m : members) {
    if (!IsPacketMemberName(m.name)) throw ZipError(MemberText(m.name) + " is not a packet");
    if (m.size > kMaxBundleMemberSize)
      throw ZipError(MemberText(m.name) +
                     StrPrintf(" is larger than %u MiB", kMaxBundleMemberSize >> 20));
    if (m.size < kMinPacketSize)
      throw ZipError(MemberText(m.name) +
                     " is not a packet: " + PacketStartFault(std::string(m.size, '\0')));
    total += m.size;
  }
  return total;
}

// Reads every member through to check that it starts as a packet; with `keep`, returns their
// contents (else nothing).
std::vector<std::string> CheckedContents(MemberSource& zip, bool keep) {
  const std::vector<MemberSource::Member>& members = zip.members();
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
  return contents;
}

bool IsZipHead(std::string_view head) {
  return head.substr(0, 4) == "PK\x03\x04" || head.substr(0, 4) == "PK\x05\x06";
}

// The bundle's first bytes, as many as a signature may reach.
std::string ReadHead(Stream& bundle, const std::string& path) {
  const int64_t size = bundle.Size();
  std::string head(static_cast<size_t>(std::min<int64_t>(size, kMaxSignatureEnd)), '\0');
  bundle.SetPosition(0);
  if (!head.empty() && bundle.Read(head.data(), static_cast<int64_t>(head.size())) !=
                           static_cast<int64_t>(head.size()))
    throw FileError("Cannot read file", path, EIO);
  return head;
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

BundleUnpacker::BundleUnpacker(Platform& platform, std::string inbound_dir, std::string output_dir)
    : platform_(platform),
      inbound_dir_(std::move(inbound_dir)),
      output_dir_(std::move(output_dir)),
      change_(
          platform_, output_dir_, kBundleJournalName, kBundleIntentName,
          [this](const JournalStep& s) { return CheckStep(s, inbound_dir_); }, inbound_dir_) {}

std::string BundleUnpacker::CheckStep(const JournalStep& step, const std::string& inbound_dir) {
  const std::optional<std::string> from = PlainNameIn(step.from, inbound_dir);
  const std::optional<std::string> to = PlainNameIn(step.to, inbound_dir);
  bool ok = false;
  switch (step.kind) {
    case JournalStepKind::kPlace:
      ok = from && to && from->size() > std::string_view(kUnpackTempSuffix).size() &&
           EndsWithNoCase(*from, kUnpackTempSuffix) && IsPacketMemberName(*to);
      break;
    case JournalStepKind::kDelete:
      ok = from && IsBundleName(*from);
      break;
    case JournalStepKind::kDeleteNumbered:
      ok = from && from->back() == '.' && step.to == kUnpackTempSuffix;
      break;
    default:
      break;
  }
  return ok ? "" : RefusedStepReason(step, "the inbound");
}

std::string BundleUnpacker::TempName(const std::string& stem, size_t n) {
  return stem + StrPrintf(".%zu", n) + kUnpackTempSuffix;
}

void BundleUnpacker::Intend(const std::string& stem) {
  if (intended_stems_.count(stem)) return;
  // One intent for all the bundles listed, so that it is written once a run.
  std::set<std::string> stems = intended_stems_;
  stems.insert(stem);
  for (const std::string& name : found_) stems.insert(name);
  std::vector<JournalStep> undo;
  for (const std::string& s : stems)
    undo.push_back({JournalStepKind::kDeleteNumbered, inbound_dir_ + s + ".", kUnpackTempSuffix});
  change_.Intend(undo);
  intended_stems_ = std::move(stems);
}

std::vector<std::string> BundleUnpacker::FindBundles(const JournalWarn& warn) {
  std::vector<std::string> names;
  for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*", false)) {
    if (!IsBundleName(e.name)) continue;
    if (e.is_link) {
      if (warn)
        warn(inbound_dir_ + e.name,
             "not unpacked: a symbolic link, and nothing outside the inbound is read through one");
      continue;
    }
    names.push_back(e.name);
  }
  found_ = names;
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
  if (staged_.empty()) return;
  DeleteTemporaries(staged_);
  change_.Abandon();  // what it named is gone
}

StageOutcome BundleUnpacker::Stage(const std::string& name) {
  if (blocked_)
    return {false, 0,
            "not unpacked: the unpack journal " + change_.journal_path() + " is not finished"};
  // Its packets' names come from its own, and would go into the journal.
  if (!IsPlainJournalName(name)) return {false, 0, kNotAJournalName, true};
  staged_.push_back({name, {}, ""});
  try {
    const std::string path = inbound_dir_ + name;
    StageMembers(platform_.OpenFile(path, OpenMode::kRead), path);
    if (!staged_.back().dropped.empty()) throw Error(staged_.back().dropped);
  } catch (const std::bad_alloc&) {
    Unstage();
    throw;
  } catch (const std::exception& e) {
    Unstage();
    return {false, 0, e.what(),
            dynamic_cast<const ZipError*>(&e) != nullptr ||
                dynamic_cast<const UnpackedContentError*>(&e) != nullptr};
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

void BundleUnpacker::SetExternalUnpackers(std::vector<UnpackerRule> rules,
                                          uint32_t time_limit_seconds) {
  unpackers_ = std::move(rules);
  unpack_time_limit_ = time_limit_seconds;
}

void BundleUnpacker::RemoveStaleHolders() {
  for (const DirItem& item : platform_.ListDir(inbound_dir_.empty() ? "." : inbound_dir_)) {
    if (item.kind != EntryKind::kDir || !IsHolderName(item.name)) continue;
    const IoStatus removed = platform_.RemoveTree(inbound_dir_ + item.name);
    if (!removed && !IsAbsentError(removed.err()))
      throw FileError("Cannot remove directory", inbound_dir_ + item.name, removed.err());
  }
}

void BundleUnpacker::StageMembers(std::unique_ptr<Stream> bundle, const std::string& path) {
  // Only a bundle that is no ZIP archive is looked at for another kind: what the built-in reader
  // takes (a ZIP after a prefix too) it keeps.
  std::string head;
  const UnpackerRule* rule = nullptr;
  if (!unpackers_.empty()) {
    head = ReadHead(*bundle, path);
    if (!IsZipHead(head)) rule = MatchUnpacker(unpackers_, head);
  }
  if (rule == nullptr) {
    try {
      ZipSource zip(*bundle);
      WriteMembers(zip);
      return;
    } catch (const StreamError&) {
      // Writes raise FileError of their own.
      throw FileError("Cannot read file", path, bundle->last_error());
    } catch (const ZipError& e) {
      if (std::string_view(e.what()) != kNotZip) throw;
      if (head.empty()) head = ReadHead(*bundle, path);
      // A ZIP's start that the reader still refuses is no other archiver's to unpack.
      if (IsZipHead(head)) throw ZipError(std::string(kNotZip) + ", though it starts as one");
      // A kind that has unpackers waits for one to be configured; anything else is no bundle.
      if (ArchiveKindOf(head).empty()) throw ZipError(NoUnpackerCause(head));
      throw Error(NoUnpackerCause(head));
    }
  }
  // The program opens the bundle itself: an open file cannot be read by others on every host.
  bundle.reset();
  ExternalUnpack external(platform_, inbound_dir_, unpack_time_limit_, kMaxBundleMemberSize,
                          kMaxBundleTotalSize);
  external.Run(*rule, staged_.back().bundle);
  WriteMembers(external);
}

BundleUnpacker::TakenNames BundleUnpacker::NamesTakenBefore(const std::string& start) const {
  // A cut start may be another bundle's start too (a cut one's, or the whole name of one that
  // long): the names the bundles staged before it took are not to be taken again. Starts of any
  // other length are bundle names no other start can equal.
  TakenNames taken;
  for (size_t s = 0; start.size() == kCutStartLength && s + 1 < staged_.size(); ++s) {
    for (const Placement& p : staged_[s].placements) {
      taken.temps.insert(p.temp);
      taken.finals.insert(p.final_name);
    }
  }
  return taken;
}

void BundleUnpacker::WriteMembers(MemberSource& zip) {
  const std::vector<MemberSource::Member>& members = zip.members();
  const uint64_t total = StatedTotal(members);
  // The stated sizes bound what is written: the reader refuses content of any other size.
  CheckBundleRoom(platform_, inbound_dir_, total);
  // The whole bundle is checked before anything of it is written.
  const bool keep = total <= kKeptContentLimit;
  std::vector<std::string> contents = CheckedContents(zip, keep);

  const std::string name = staged_.back().bundle;
  const std::string start = GeneratedNameStart(name, members.size());
  if (!members.empty()) Intend(start);
  const TakenNames taken = NamesTakenBefore(start);
  int counter = 1;
  size_t number = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    std::string temp_name;
    do {
      temp_name = TempName(start, ++number);
    } while (taken.temps.count(temp_name));
    Placement p{std::move(temp_name), FreshPacketName(start, &counter, taken.finals)};
    if (p.final_name.empty()) throw Error("no free packet name for " + inbound_dir_ + name);
    AddPlacement(p);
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

std::map<std::string, std::string> BundleUnpacker::Commit(const JournalWarn& warn) {
  std::map<std::string, std::string> dropped;
  FlushWritten();
  std::vector<Staged> staged, failed;
  for (Staged& s : staged_) (s.dropped.empty() ? staged : failed).push_back(std::move(s));
  staged_.clear();
  for (const Staged& s : failed) dropped[s.bundle] = s.dropped;
  DeleteTemporaries(failed);
  if (staged.empty()) {
    change_.Abandon();  // what its intent names is gone
    return dropped;
  }
  std::vector<JournalStep> steps;
  for (const Staged& s : staged)
    for (const Placement& p : s.placements)
      steps.push_back(
          {JournalStepKind::kPlace, inbound_dir_ + p.temp, inbound_dir_ + p.final_name});
  // A bundle deleted on disk before its packets' renames are is no loss: the journal still names
  // the temporaries.
  for (const Staged& s : staged)
    steps.push_back({JournalStepKind::kDelete, inbound_dir_ + s.bundle, ""});
  try {
    // The temporaries the journal names must be on disk before the journal is.
    change_.Commit(steps, {inbound_dir_});
  } catch (const JournalUnsyncedError& e) {
    // Done: only the journal's deletion may not be on disk, and a journal whose work is done is
    // harmless. That is worth a warning, not an error.
    if (warn) warn(e.path(), e.Reason());
  } catch (const std::exception& e) {
    if (change_.journal_on_disk()) {
      blocked_ = true;
      throw Error(std::string(e.what()) + "; the unpack journal stays for the next run");
    }
    // The journal is known not to be there, so its temporaries may go: a journal without them
    // would delete the bundles.
    DeleteTemporaries(staged);
    change_.Abandon();
    if (dynamic_cast<const std::bad_alloc*>(&e)) throw;
    throw Error(e.what());
  }
  return dropped;
}

void BundleUnpacker::DeleteTemporaries(const std::vector<Staged>& staged) noexcept {
  // What cannot be deleted now is deleted by the next run's recovery, as the intent names it;
  // none of it is a packet.
  try {
    bool any = false;
    for (const Staged& s : staged) {
      for (const Placement& p : s.placements) {
        (void)platform_.DeleteFile(inbound_dir_ + p.temp);
        any = true;
      }
    }
    if (any) (void)platform_.SyncDir(inbound_dir_);
  } catch (...) {
  }
}

void BundleUnpacker::CheckJournals(Platform& platform, const std::string& inbound_dir,
                                   const std::string& output_dir) {
  for (const char* name : {kBundleJournalName, kBundleIntentName}) {
    Journal journal(platform, output_dir + name);
    try {
      (void)journal.Read([&](const JournalStep& s) { return CheckStep(s, inbound_dir); },
                         inbound_dir);
    } catch (const JournalRefusedError&) {
      throw;
    } catch (const FileError&) {
      // Recover meets it again and tells it.
    }
  }
}

void BundleUnpacker::Recover(const JournalWarn& warn) {
  // Whatever goes wrong, no bundle is unpacked before the journal is finished.
  blocked_ = true;
  try {
    change_.Recover();
  } catch (const JournalUnsyncedError& e) {
    if (warn) warn(e.path(), e.Reason());
  } catch (FileError& e) {
    bool journal = false;
    try {
      journal = platform_.LookUp(change_.journal_path()) == Presence::kExists;
    } catch (const FileError&) {
    }
    if (journal && !dynamic_cast<JournalRefusedError*>(&e))
      e.set_detail(e.Reason() + "; the unpack journal stays for the next run");
    throw;
  }
  blocked_ = false;
  if (!warn) return;
  for (const DirEntry& e : platform_.FindFiles(inbound_dir_ + "*.vd*", false)) {
    if (EndsWithNoCase(e.name, kUnpackTempSuffix))
      warn(inbound_dir_ + e.name, kForeignTemporary);
    else if (IsJournalFileName(e.name))
      warn(inbound_dir_ + e.name, kJournalInInbound);
  }
}

}  // namespace vandrel
