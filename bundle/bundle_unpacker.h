// Mail bundles of the inbound turned into packets, without ever losing or doubling one: each
// bundle is checked whole, its packets are written and flushed under temporary names, a journal
// of the unpack is put on disk, and only then are the packets renamed into place and the bundle
// deleted. A journal left by a killed run is carried out to its end by the next run's recovery.
#ifndef VANDREL_BUNDLE_BUNDLE_UNPACKER_H_
#define VANDREL_BUNDLE_BUNDLE_UNPACKER_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// The largest member a bundle may hold, unpacked: a larger one makes the bundle bad.
constexpr uint32_t kMaxBundleMemberSize = 64 << 20;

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

struct UnpackOutcome {
  bool ok = false;
  int packets = 0;  // placed in the inbound, when ok
  // Why not, when !ok; when ok, a warning or "". In English, for standard error.
  std::string reason;
};

class BundleUnpacker {
 public:
  // `inbound_dir` is "" or ends in '/'. REQUIRES: the caller holds the inbound's lock while it
  // uses the unpacker, and runs Recover before the first Unpack.
  BundleUnpacker(Platform& platform, std::string inbound_dir);
  BundleUnpacker(const BundleUnpacker&) = delete;
  BundleUnpacker& operator=(const BundleUnpacker&) = delete;

  // Carries out the journal a killed or failed run left, so that each packet of its bundle is in
  // the inbound once and the bundle is gone; without a journal, deletes the leftovers of an
  // unpack that never reached its journal (its bundle is still there, untouched). False when
  // something could not be done, with the file it concerns in `path` and why in `reason`; when
  // that is the journal, it stays with every file it names, and Unpack refuses every bundle until
  // a later run finishes it.
  bool Recover(std::string* path, std::string* reason);

  // Names (without the directory) of the inbound's bundles, in name order.
  std::vector<std::string> FindBundles();

  // Unpacks the inbound's bundle `name`. Each *.pkt member becomes a packet named
  // `name` + ".NNNN.pkt" (NNNN from 0001, skipping names that are taken; never over a file), in
  // the members' order, and the bundle is deleted once all of them are in place. A bad bundle
  // (not an archive we take, damaged, a member that is not a packet, one larger than
  // kMaxBundleMemberSize, one that fails to inflate or its CRC-32 check) and one that could not
  // be written (a full disk, any host failure before its journal was on disk) stays untouched and
  // nothing of it is left in the inbound. A failure after that leaves the journal to the next
  // run's recovery and blocks further unpacks of this unpacker. Never raises but std::bad_alloc.
  UnpackOutcome Unpack(const std::string& name);

 private:
  struct Placement {
    std::string temp, final_name;  // names in the inbound
  };

  // The first name `bundle` + ".NNNN.pkt" from *counter on that does not exist and is not in
  // `avoid`, counting on past it; "" when there is none.
  std::string FreshPacketName(const std::string& bundle, int* counter,
                              const std::set<std::string>& avoid = {});
  // Checks the bundle whole, writes its members as flushed temporaries (each in `placements` as
  // soon as it may exist), then puts the journal on disk. Raises on failure.
  void WriteTemporaries(const std::string& name, std::vector<Placement>* placements);
  void WriteMembers(Stream& bundle, const std::string& name, std::vector<Placement>* placements);
  void WriteJournal(const std::string& name, const std::vector<Placement>& placements);
  void DeleteTemporaries(const std::vector<Placement>& placements) noexcept;
  // Renames what is not yet in place, deletes the bundle and then the journal. False, with
  // `reason`, at the first step that fails; true with a warning in `reason` when only the last
  // sync failed.
  bool CarryOut(const std::string& bundle, const std::vector<Placement>& placements,
                std::string* reason);

  Platform& platform_;
  std::string inbound_dir_;
  bool blocked_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_BUNDLE_UNPACKER_H_
