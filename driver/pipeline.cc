// The toss pipeline. Nothing here is final: packets are set aside and files written under
// temporary names, and only the commit at the end puts them in place.
#include "driver/pipeline.h"

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "driver/bundle_phase.h"
#include "driver/dup_phase.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/heap_pages.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

struct Counters {
  int packets_read = 0;
  int messages_tossed = 0;
};

// What tossing a packet needs of the configuration.
struct TossOptions {
  const std::string& inbound_dir;
  const std::unordered_set<std::string>& areas;  // empty: every area
  bool delete_after_toss;
};

void TossPacket(Platform& platform, const TossOptions& options, const DirEntry& entry,
                std::unique_ptr<Packet>& packet, MessageStore& store, Counters& counters,
                RunTransaction& txn, Reporter& reporter) {
  const std::string& name = entry.name;
  const std::string path = options.inbound_dir + name;
  reporter.ConsolePiece("Tossing packet: " + name + " - ");
  IoStatus aside;
  try {
    if (entry.err != 0) throw FileError("Cannot examine", path, entry.err);
    packet.reset();  // one packet in memory at a time
    packet = std::make_unique<Packet>();
    packet->LoadFromFile(platform, path);
    ++counters.packets_read;
    const int n = static_cast<int>(packet->messages.size());
    for (int i = 0; i < n; ++i) {
      const PacketMessage* message = packet->messages[i].get();
      if (options.areas.empty() || options.areas.count(message->area)) {
        store.AddMessage(*message);
        ++counters.messages_tossed;
      }
    }
    reporter.LogLine(
        StrPrintf("Processing inbound packet %s - Ok (%4d message(s) is read)", name.c_str(), n));
    if (options.delete_after_toss) {
      reporter.LogLine(StrPrintf("Delete inbound packet %s", name.c_str()));
      // Set aside now, deleted by the commit: a run that fails later gives it back.
      aside = txn.SetPacketAside(path);
      reporter.ConsolePiece(aside ? "Read & deleted." : "Read & not deleted.");
    } else {
      reporter.ConsolePiece("Ok.");
    }
    reporter.ConsoleLine(StrPrintf(" (%4d message(s) is read)", n));
  } catch (const std::exception& error) {
    reporter.Cause(error, path);
    reporter.LogLine(StrPrintf("Processing inbound packet %s - Error", name.c_str()));
    reporter.ConsoleLine("Error.");
  }
  // A packet that stays in the inbound although its mail is in the store would be tossed again
  // by the next run: the run fails instead, and gives back what it has set aside.
  if (!aside) throw FileError("Cannot set the packet aside", path, aside.err());
}

void RunFilterPhase(const RuleBook& filters, MsgIdSerials& serials, MessageStore& store,
                    Reporter& reporter) {
  reporter.Line("Filtering...");
  filters.Apply(store, serials);
}

// The newest .pdb: later modification time wins, then the smaller size; else the first found.
const DirEntry* ChooseNewest(const std::vector<DirEntry>& files) {
  const DirEntry* best = nullptr;
  for (const auto& f : files) {
    if (!best || f.mtime > best->mtime || (f.mtime == best->mtime && f.size < best->size))
      best = &f;
  }
  return best;
}

// What writing the output needs of the configuration.
struct OutputOptions {
  const std::string& output;      // as the user named it
  const std::string& output_dir;  // the same, ending in "/"
  bool append_to_last_file;
  uint32_t size_limit;  // bytes of one .pdb; 0: none
};

// The files are named by the output phase, not by the errors of the layers below.
void NameTheFile(Error& error, const std::string& path) {
  if (error.path().empty()) error.set_path(path);
}

void RunOutputPhase(Platform& platform, const OutputOptions& options, MessageStore& store,
                    RunTransaction& txn, Reporter& reporter) {
  const std::string& dir = options.output_dir;
  std::string last_file_name;
  if (options.append_to_last_file) {
    auto files = platform.FindFiles(dir + "*.pdb", false);
    // Which file is the newest cannot be told while one of them cannot be examined.
    for (const auto& f : files)
      if (f.err != 0) throw FileError("Cannot examine", dir + f.name, f.err);
    if (const DirEntry* chosen = ChooseNewest(files)) {
      last_file_name = chosen->name;
      const int before = store.Count();
      try {
        store.LoadFromFile(dir + last_file_name);
      } catch (Error& error) {
        NameTheFile(error, dir + last_file_name);
        throw;
      }
      reporter.LogLine(
          StrPrintf("%d pakets is read from %s", store.Count() - before, last_file_name.c_str()));
      txn.SetAppendedAside(dir + last_file_name);
    }
  }
  store.Sort();
  SaveResult result;
  try {
    result = store.SaveToFiles(dir, last_file_name, options.size_limit);
  } catch (FileError& error) {
    // The files are created right in the directory, so only the directory can be no directory.
    if (error.err() == ENOTDIR) {
      error.set_path(options.output);
      error.set_detail("Tossed_PDB is not a directory");
    }
    throw;
  } catch (Error& error) {
    NameTheFile(error, dir);
    throw;
  }
  txn.AddNewFiles(result.files);
  // The ".tmp" file is deleted by the commit, once the new files are in place.
  reporter.Line("Created packets: " + result.names);
}

}  // namespace

void RunPipeline(Platform& platform, const RunConfig& config, DuplicateChecker* dup_checker,
                 MsgIdSerials& serials, Reporter& reporter, RunTransaction& txn) {
  if (config.settings.unpack_bundles) RunBundlePhase(platform, config.inbound_dir, reporter);
  auto packets = platform.FindFiles(config.inbound_dir + "*.pkt", false);
  if (!packets.empty()) {
    auto store = std::make_unique<MessageStore>(platform);
    std::unique_ptr<Packet> packet;
    Counters counters;
    HugePageHeap heap;
    const TossOptions options{config.inbound_dir, config.areas,
                              config.settings.delete_pkt_after_toss};
    for (const auto& entry : packets) {
      TossPacket(platform, options, entry, packet, *store, counters, txn, reporter);
      heap.MarkGrowth();
    }
    packet.reset();
    reporter.Line(StrPrintf("Inbound packets: %d, messages: %d", counters.packets_read,
                            counters.messages_tossed));
    if (dup_checker)
      RunDuplicatePhase(*dup_checker, config.settings, serials, *store, txn, platform, reporter);
    if (counters.messages_tossed != 0) {
      RunFilterPhase(config.filters, serials, *store, reporter);
      const OutputOptions output{config.output, config.output_dir,
                                 config.settings.append_to_last_file,
                                 config.settings.pkt_size_limit};
      RunOutputPhase(platform, output, *store, txn, reporter);
    }
  }
  txn.Commit();
  reporter.ConsoleLine("Done.");
}

}  // namespace vandrel
