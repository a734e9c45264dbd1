// Mail bundles of the inbound turned into packets, without ever losing or doubling one: each
// bundle is checked whole and its packets are written and flushed under temporary names; then
// one journal of the unpack is put on disk, and only then are the packets renamed into place and
// the bundles deleted. A journal left by a killed run is carried out by the next run's recovery.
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
#include "platform/platform.h"

namespace vandrel {

// Names of our own in the inbound. None of them matches "*.pkt", "*.pdb" or a bundle's name.
constexpr const char* kUnpackTempSuffix = ".vdunpack";  // a packet written, not yet in place
constexpr const char* kBundleJournalName = "vandrel.vdbundle";
constexpr const char* kBundleJournalTempSuffix = ".vdbnew";  // the journal while it is written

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
class BundleUnpacker {
 public:
  // `inbound_dir` is "" or ends in '/'. REQUIRES: the caller holds the inbound's lock while it
  // uses the unpacker.
  BundleUnpacker(Platform& platform, std::string inbound_dir);
  BundleUnpacker(const BundleUnpacker&) = delete;
  BundleUnpacker& operator=(const BundleUnpacker&) = delete;
  // Deletes what was staged and not committed.
  ~BundleUnpacker();

  // Carries out the journal a killed or failed run left, so that each packet of its bundles is
  // in the inbound once and the bundles are gone; without a journal, deletes the leftovers of an
  // unpack that never reached its journal (its bundles are still there, untouched). False when
  // something could not be done, with the file it concerns in `path` and why in `reason`; when
  // that is the journal, it stays with every file it names, and Stage refuses every bundle until
  // a later run finishes it.
  bool Recover(std::string* path, std::string* reason);

  // Names (without the directory) of the inbound's bundles, in name order. Raises FileError when
  // the inbound cannot be listed.
  std::vector<std::string> FindBundles();

  // Checks the inbound's bundle `name` whole and writes each of its *.pkt members, in the
  // members' order, as a temporary; nothing is in place before Commit. A bad bundle (not an
  // archive we take, damaged, a member that is not a packet by its name or its first bytes, one
  // larger than kMaxBundleMemberSize, one that fails to inflate or its CRC-32 check, members
  // that take more than CheckBundleRoom allows) and one that cannot be written (a full disk, any
  // host failure) leaves nothing behind: !ok, and the bundle stays untouched. A bundle whose
  // name leaves no room for the suffixes of the names it gives is unpacked under its name cut
  // short. Never raises but std::bad_alloc.
  StageOutcome Stage(const std::string& name);

  // Flushes the staged bundles' temporaries, then puts their packets in place, each under
  // `bundle` + ".NNNN.pkt" (NNNN from 0001, skipping names that are taken; never over a file),
  // and deletes the bundles. A staged bundle whose temporaries could not be flushed is left out:
  // its temporaries are deleted, the bundle stays untouched, and `dropped` maps its name to why.
  // False, with `reason`, when the rest failed: before the journal was on disk nothing of it is
  // left and the bundles stay untouched; after, the journal is left to the next run's recovery.
  // True with a warning in `reason` when all is done but the journal's deletion may not be on
  // disk.
  bool Commit(std::map<std::string, std::string>* dropped, std::string* reason);

 private:
  struct Placement {
    std::string temp, final_name;  // names in the inbound
  };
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
  // Writes the checked members of the last staged bundle as temporaries, each in its
  // placements as soon as it may exist. Raises on failure.
  void WriteMembers(Stream& bundle);
  // Flushes the unflushed temporaries; a failure drops the bundle it belongs to.
  void FlushWritten();
  // Takes the last staged bundle back, deleting what it wrote.
  void Unstage() noexcept;
  void WriteJournal(const std::vector<Staged>& staged);
  void DeleteTemporaries(const std::vector<Staged>& staged) noexcept;
  // "." for the current directory.
  std::string DirName() const;
  // Renames one temporary into place (`planned`: the final names of the journal). Raises
  // FileError.
  void PlacePacket(const Staged& staged, const Placement& p, const std::set<std::string>& planned,
                   int* counter);
  // Renames what is not yet in place, deletes the bundles and then the journal. Raises FileError
  // at the first step that fails.
  void CarryOut(const std::vector<Staged>& staged);
  // CarryOut, then the last sync. False, with `reason`, when CarryOut failed; true with a warning
  // in `reason` when only the last sync failed.
  bool FinishJournal(const std::vector<Staged>& staged, std::string* reason);

  Platform& platform_;
  std::string inbound_dir_;
  std::vector<Staged> staged_;
  std::vector<Unflushed> unflushed_;
  bool blocked_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_BUNDLE_UNPACKER_H_
