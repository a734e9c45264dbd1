// Mail bundles of the inbound turned into packets, without ever losing or doubling one: each
// bundle is checked whole and its packets are written and flushed under temporary names (which
// an intent in the output directory names before the first is made); then one journal of the
// unpack is put on disk in the output directory, and only then are the packets renamed into
// place and the bundles deleted. A journal left by a killed run is carried out by the next run's
// recovery. Nothing in the inbound is ever read as a journal: a remote system writes there.
#ifndef VANDREL_BUNDLE_BUNDLE_UNPACKER_H_
#define VANDREL_BUNDLE_BUNDLE_UNPACKER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_limits.h"
#include "bundle/external_unpacker.h"
#include "bundle/member_source.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace vandrel {

// Names of our own. None of them matches "*.pkt", "*.pdb" or a bundle's name.
constexpr const char* kUnpackTempSuffix = ".vdunpack";  // in the inbound: a packet written
// In the output directory: the unpack's journal, and its intent (which temporaries it makes).
constexpr const char* kBundleJournalName = "vandrel.vdbundle";
constexpr const char* kBundleIntentName = "vandrel.vdbintent";

// True for names ending in ".mo", ".tu", ".we", ".th", ".fr", ".sa" or ".su" and one ASCII digit
// or letter, in any case ("0000FFFE.SU0", "00000411.th1").
bool IsBundleName(std::string_view name);

// True for a member name a bundle may hold: a plain name (no directory part) ending in ".pkt",
// any case.
bool IsPacketMemberName(std::string_view name);

struct StageOutcome {
  bool ok = false;
  int packets = 0;     // written, when ok
  std::string reason;  // why not, when !ok; in English, for standard error
  bool bad = false;    // !ok for the bundle's content, not for a host that failed
};

// Use: Recover, then Stage each bundle, then Commit once.
//
// An external unpacker's members take the ZIP members' way through WriteMembers (a
// MemberSource each). Another source of members plugs in as WriteMembers does: before its first
// temporary, Intend(stem) for the stem its temporaries share; then each member written as
// TempName(stem, n) in the inbound and recorded with AddPlacement; Commit flushes, journals and
// places them all alike.
class BundleUnpacker {
 public:
  // `inbound_dir` and `output_dir` are "" or end in '/'; the journal and the intent lie in the
  // output directory. REQUIRES: the caller holds both directories' locks while it uses the
  // unpacker, and they are not one directory.
  BundleUnpacker(Platform& platform, std::string inbound_dir, std::string output_dir);
  BundleUnpacker(const BundleUnpacker&) = delete;
  BundleUnpacker& operator=(const BundleUnpacker&) = delete;
  // Deletes what was staged and not committed.
  ~BundleUnpacker();

  // Carries out the journal a killed or failed run left, so that each packet of its bundles is
  // in the inbound once and the bundles are gone; without a journal, deletes what the intent of
  // an unpack that never reached its journal names (its bundles are still there, untouched).
  // Temporaries that neither names stay, with a warning to `warn`. Raises JournalRefusedError
  // (nothing touched) when the journal or intent is not ours or names what it may not, FileError
  // when something could not be done; the journal then stays with every file it names, and
  // Stage refuses every bundle of this run.
  void Recover(const JournalWarn& warn);
  // Reads the journal and the intent as Recover does and raises JournalRefusedError for one not
  // to be carried out; touches nothing, and leaves every other failure to Recover.
  static void CheckJournals(Platform& platform, const std::string& inbound_dir,
                            const std::string& output_dir);

  // Bundles that are not ZIP archives go to the first of `rules` whose signature they hold, run
  // with `time_limit_seconds`. Set before the first Stage.
  void SetExternalUnpackers(std::vector<UnpackerRule> rules, uint32_t time_limit_seconds);

  // Removes the holder directories of external unpacks that a killed run left in the inbound,
  // links not followed. Raises FileError for the first one that cannot be listed or removed; it
  // stays for a later run, and unpacking may go on beside it.
  void RemoveStaleHolders();

  // Names (without the directory) of the inbound's bundles, in name order. A bundle that is a
  // symbolic link is left out, with a warning to `warn`: nothing outside the inbound is read
  // through it. Raises FileError when the inbound cannot be listed.
  std::vector<std::string> FindBundles(const JournalWarn& warn = nullptr);

  // Checks the inbound's bundle `name` whole and writes each of its *.pkt members, in the
  // members' order, as a temporary; nothing is in place before Commit. A bundle that is not a
  // ZIP archive and holds an external unpacker's signature is unpacked by that program into a
  // private directory first, and what it left is taken as the members (see ExternalUnpack). A
  // bad bundle (not an archive we take, an external unpack that fails, damaged, a member that is
  // not a packet by its name or its first bytes, one larger than kMaxBundleMemberSize, one that
  // fails to inflate or its CRC-32 check, members that take more than CheckBundleRoom allows)
  // and one that cannot be written (a full disk, any host failure) leaves nothing behind: !ok,
  // and the bundle stays untouched. A bundle whose name leaves no room for the suffixes of the
  // names it gives is unpacked under its name cut short. Never raises but std::bad_alloc.
  StageOutcome Stage(const std::string& name);

  // Flushes the staged bundles' temporaries, then puts their packets in place, each under
  // `bundle` + ".NNNN.pkt" (NNNN from 0001, skipping names that are taken; never over a file),
  // and deletes the bundles. A staged bundle whose temporaries could not be flushed is left out:
  // its temporaries are deleted, the bundle stays untouched, and the answer maps its name to
  // why. Raises Error when the rest failed: before the journal was on disk nothing of it is left
  // and the bundles stay untouched; after, the journal is left to the next run's recovery. When
  // all is done but the journal's deletion may not be on disk, that goes to `warn`.
  std::map<std::string, std::string> Commit(const JournalWarn& warn);

  // The name of the n-th temporary (from 1) of `stem` (a bundle's name).
  static std::string TempName(const std::string& stem, size_t n);
  // Puts the temporaries TempName(stem, n) in the intent, if they are not yet. Raises FileError.
  void Intend(const std::string& stem);
  struct Placement {
    std::string temp, final_name;  // names in the inbound
  };
  // Records a temporary of the last staged bundle, written in the inbound, and its final name.
  void AddPlacement(Placement placement) {
    staged_.back().placements.push_back(std::move(placement));
  }

  // "" when `step` is one an unpack's journal or intent may hold; else why not.
  static std::string CheckStep(const JournalStep& step, const std::string& inbound_dir);

 private:
  struct Staged {
    std::string bundle;
    std::vector<Placement> placements;
    std::string dropped;  // why, when one of its temporaries could not be flushed
  };
  struct Unflushed {
    std::unique_ptr<Stream> stream;
    std::string temp;  // its path
    size_t staged;     // index in staged_
  };

  // The first name `start` + ".NNNN.pkt" from *counter on that does not exist and is not in
  // `avoid`, counting on past it; "" when there is none that a file system takes.
  std::string FreshPacketName(const std::string& start, int* counter,
                              const std::set<std::string>& avoid);
  // The temporaries' and final names that the bundles staged before the last took, where
  // another bundle's names may begin with `start` (the start of the last one's).
  struct TakenNames {
    std::set<std::string> temps, finals;
  };
  TakenNames NamesTakenBefore(const std::string& start) const;
  // Writes the checked members of the last staged bundle as temporaries, each in its
  // placements as soon as it may exist. Raises on failure.
  void WriteMembers(MemberSource& members);
  // The members of the open bundle at `path`, by the built-in reader or an external unpacker,
  // written by WriteMembers.
  void StageMembers(std::unique_ptr<Stream> bundle, const std::string& path);
  // Flushes the unflushed temporaries; a failure drops the bundle it belongs to.
  void FlushWritten();
  // Takes the last staged bundle back, deleting what it wrote.
  void Unstage() noexcept;
  void DeleteTemporaries(const std::vector<Staged>& staged) noexcept;

  Platform& platform_;
  std::string inbound_dir_, output_dir_;
  JournaledChange change_;
  std::vector<std::string> found_;        // the bundles FindBundles listed
  std::set<std::string> intended_stems_;  // whose temporaries the intent names
  std::vector<Staged> staged_;
  std::vector<Unflushed> unflushed_;
  bool blocked_ = false;
  std::vector<UnpackerRule> unpackers_;
  uint32_t unpack_time_limit_ = kDefaultUnpackTimeLimit;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_BUNDLE_UNPACKER_H_
