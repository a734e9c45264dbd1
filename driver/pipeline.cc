// The toss pipeline: packets into the store, the duplicate and filter phases, the output phase,
// and the run's commit.
#include <memory>

#include "driver/run_state.h"
#include "driver/run_transaction.h"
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

void TossPacket(RunState& state, RunTransaction& txn, MessageStore& store,
                std::unique_ptr<Packet>& packet, const std::string& name, Counters& counters) {
  state.console.Write("Tossing packet: " + name + " - ");
  try {
    packet.reset();  // one packet in memory at a time
    packet = std::make_unique<Packet>();
    packet->LoadFromFile(state.platform, state.inbound_dir + name);
    ++counters.packets_read;
    const int n = static_cast<int>(packet->messages.size());
    const bool all_areas = state.area_list.empty();
    for (int i = 0; i < n; ++i) {
      const PacketMessage* message = packet->messages[i].get();
      if (all_areas || state.area_set.count(message->area)) {
        store.AddMessage(*message);
        ++counters.messages_tossed;
      }
    }
    state.LogLine(
        StrPrintf("Processing inbound packet %s - Ok (%4d message(s) is read)", name.c_str(), n));
    if (state.settings.delete_pkt_after_toss) {
      state.LogLine(StrPrintf("Delete inbound packet %s", name.c_str()));
      // Set aside now, deleted by the commit: a run that fails later gives it back.
      bool aside = txn.SetPacketAside(state.inbound_dir + name);
      state.console.Write(aside ? "Read & deleted." : "Read & not deleted.");
    } else {
      state.console.Write("Ok.");
    }
    state.console.WriteLn(StrPrintf(" (%4d message(s) is read)", n));
  } catch (const std::exception&) {
    state.LogLine(StrPrintf("Processing inbound packet %s - Error", name.c_str()));
    state.console.WriteLn("Error.");
  }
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

void OutputPhase(RunState& state, RunTransaction& txn, MessageStore& store) {
  std::string last_file_name;
  if (state.settings.append_to_last_file) {
    auto files = state.platform.FindFiles(state.output_dir + "*.pdb", false);
    if (const DirEntry* chosen = ChooseNewest(files)) {
      last_file_name = chosen->name;
      const int before = store.Count();
      store.LoadFromFile(state.output_dir + last_file_name);
      state.LogLine(
          StrPrintf("%d pakets is read from %s", store.Count() - before, last_file_name.c_str()));
      txn.SetAppendedAside(state.output_dir + last_file_name);
    }
  }
  store.Sort();
  SaveResult result =
      store.SaveToFiles(state.output_dir, last_file_name, state.settings.pkt_size_limit);
  txn.AddNewFiles(result.files);
  // The ".tmp" file is deleted by the commit, once the new files are in place.
  state.SayAndLog("Created packets: " + result.names);
}

}  // namespace

void RunPipeline(RunState& state, RunTransaction& txn) {
  auto packets = state.platform.FindFiles(state.inbound_dir + "*.pkt", false);
  if (!packets.empty()) {
    auto store = std::make_unique<MessageStore>(state.platform);
    std::unique_ptr<Packet> packet;
    Counters counters;
    HugePageHeap heap;
    for (const auto& entry : packets) {
      TossPacket(state, txn, *store, packet, entry.name, counters);
      heap.MarkGrowth();
    }
    packet.reset();
    state.SayAndLog(StrPrintf("Inbound packets: %d, messages: %d", counters.packets_read,
                              counters.messages_tossed));
    if (state.dup_checker) RunDuplicatePhase(state, *store, txn);
    if (counters.messages_tossed != 0) {
      RunFilterPhase(state, *store);
      OutputPhase(state, txn, *store);
    }
  }
  txn.Commit();
  state.Say("Done.");
}

}  // namespace vandrel
