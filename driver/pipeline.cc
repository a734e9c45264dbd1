// The toss pipeline. Nothing here is final: packets are set aside and files written under
// temporary names, and only the commit at the end puts them in place.
#include "driver/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driver/bundle_phase.h"
#include "driver/dup_phase.h"
#include "driver/packet_feed.h"
#include "journal/journal.h"
#include "palmdb/message_store.h"
#include "util/errors.h"
#include "util/parallel.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// What tossing a packet needs of the configuration.
struct TossOptions {
  const std::string& inbound_dir;
  const std::unordered_set<std::string>& areas;  // empty: every area
  bool delete_after_toss;
  const MessageReadOptions& read;
  bool rename_bad;  // packets refused for their content are renamed by the commit
  bool text_keys;   // each record's duplicate key is made from its MSGID text (MsgIdTextKey)
};

// True for a packet refused for its bytes, false for one the host failed to give (or memory).
bool RefusedForContent(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StreamError& e) {
    return std::string_view(e.what()) == StreamError().what();
  } catch (...) {
    return false;
  }
}

// What the toss gathers.
struct Tossed {
  std::unique_ptr<MessageStore> store;
  std::vector<uint32_t> keys;  // with TossOptions::text_keys: one per record of the store
  int packets_read = 0;
  int messages_tossed = 0;
};

// Takes the packet's messages into the store and tells its line, as a run that read the packet
// just now would. A packet to be deleted is set aside first: one that cannot be set aside would
// be read again by the next run, so its mail waits for that run instead of coming twice.
void TossPacket(const RunContext& run, const TossOptions& options, const DirEntry& entry,
                PacketInFlight& job, Tossed& tossed) {
  Reporter& reporter = run.reporter;
  const std::string& name = entry.name;
  const std::string path = options.inbound_dir + name;
  reporter.ConsolePiece("Tossing packet: " + name + " - ");
  // The pieces read before a failing read come first in the file.
  if (const std::exception_ptr failure = job.parse_error ? job.parse_error : job.read_error) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      reporter.Cause(error, path);
    }
    reporter.LogLine(StrPrintf("Processing inbound packet %s - Error", name.c_str()));
    reporter.ConsoleLine("Error.");
    if (options.rename_bad && RefusedForContent(failure)) run.txn.SetBad(path);
    return;
  }
  const int n = job.messages;
  reporter.LogLine(
      StrPrintf("Processing inbound packet %s - Ok (%4d message(s) is read)", name.c_str(), n));
  const char* told = "Ok.";
  if (options.delete_after_toss) {
    reporter.LogLine(StrPrintf("Delete inbound packet %s", name.c_str()));
    // Set aside now, deleted by the commit: a run that fails later gives it back.
    const IoStatus aside = run.txn.SetPacketAside(path);
    if (!aside) {
      FileError error("Cannot set the packet aside", path, aside.err());
      error.set_detail(error.detail() + "; it stays in the inbound and is not tossed");
      reporter.Cause(error);
      reporter.ConsolePiece("Read & not deleted.");
      reporter.ConsoleLine(StrPrintf(" (%4d message(s) is read)", n));
      job.records.clear();
      return;
    }
    told = "Read & deleted.";
  }
  ++tossed.packets_read;
  // Room first, so that a record never enters the store without its key; doubled, so that many
  // packets do not copy the keys again and again.
  std::vector<uint32_t>& keys = tossed.keys;
  if (options.text_keys && keys.capacity() < keys.size() + job.keys.size())
    keys.reserve(std::max(keys.size() + job.keys.size(), 2 * keys.capacity()));
  // A held packet is the source its records' texts are read again from.
  MessageStore& store = *tossed.store;
  uint32_t source = 0;
  if (job.held) source = store.AddTextSource({path, true, job.zone}, std::move(job.stream));
  for (size_t r = 0; r < job.records.size(); ++r) {
    job.records[r]->place.source = source;
    store.AddRecord(std::move(job.records[r]));
    if (options.text_keys) keys.push_back(job.keys[r]);
    ++tossed.messages_tossed;
  }
  job.records.clear();
  reporter.ConsolePiece(told);
  reporter.ConsoleLine(StrPrintf(" (%4d message(s) is read)", n));
}

// Every packet into the store, in name order. Reading runs ahead by a fixed rule on sizes, never
// on the workers' progress, so a run's host operations always come in one order.
void TossPackets(const RunContext& run, const TossOptions& options,
                 const std::vector<DirEntry>& packets, Tossed& tossed) {
  Platform& platform = run.platform;
  // Asked before the workers start, so that making room for the files costs nothing.
  const size_t to_hold = platform.FilesToHoldOpen(packets.size());
  const FeedOptions feed_options{options.inbound_dir, options.areas, options.read,
                                 options.text_keys};
  PacketFeed feed(platform, feed_options, packets, to_hold, std::min<size_t>(CoreCount(), 16));
  tossed.store->SetReadOptions(options.read);
  for (size_t next_report = 0; next_report < packets.size(); ++next_report) {
    PacketInFlight job = feed.TakeNext();
    TossPacket(run, options, packets[next_report], job, tossed);
    // After the packet's line, which it would split.
    if (job.linefeeds)
      run.reporter.Warning(options.inbound_dir + packets[next_report].name,
                           "its messages end their lines with LF, which drop_linefeeds=0 keeps "
                           "in the text (their AREA, MSGID and other control lines are not read "
                           "as such); drop_linefeeds=1 reads it");
  }
}

void RunFilterPhase(const RunContext& run, MessageStore& store) {
  run.reporter.Line("Filtering...");
  run.config.filters.Apply(store, run.serials);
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

// The files are named by the output phase, not by the errors of the layers below.
void NameTheFile(Error& error, const std::string& path) {
  if (error.path().empty()) error.set_path(path);
}

// The newest .pdb of the output directory, which an append reads and replaces; "" when there is
// none. Chosen before anything changes, so that a name that is no regular file (a link, listed
// as the file it points to) ends the run before anything does.
std::string ChooseAppendTarget(Platform& platform, const std::string& dir) {
  auto files = platform.FindFiles(dir + "*.pdb", false);
  // Which file is the newest cannot be told while one of them cannot be examined.
  for (const auto& f : files)
    if (f.err != 0) throw FileError("Cannot examine", dir + f.name, f.err);
  const DirEntry* chosen = ChooseNewest(files);
  if (!chosen) return "";
  const std::string path = dir + chosen->name;
  if (const FileKind kind = platform.KindOf(path); kind != FileKind::kRegular)
    throw FileError(StrPrintf("Not a file but %s", FileKindName(kind)), path, 0);
  return chosen->name;
}

// The records of the file to append to, `last_file_name` as ChooseAppendTarget gave it, read
// into the store; the file is then set aside for the commit to replace.
void LoadAppended(const RunContext& run, const std::string& last_file_name, MessageStore& store) {
  const std::string& dir = run.config.output_dir;
  const int before = store.Count();
  try {
    // Its old records are read again from where it is set aside below.
    store.LoadDescribed(dir + last_file_name, dir + last_file_name + kAppendedSuffix);
  } catch (Error& error) {
    NameTheFile(error, dir + last_file_name);
    // Damage stays where it is: say so, since the user has to act.
    if (dynamic_cast<StreamError*>(&error) &&
        std::string_view(error.what()) == StreamError().what())
      error.set_detail(error.Reason() +
                       "; every run that appends will end so until the file is moved away");
    throw;
  }
  run.reporter.LogLine(
      StrPrintf("%d pakets is read from %s", store.Count() - before, last_file_name.c_str()));
  run.txn.SetAppendedAside(dir + last_file_name);
}

// The sorted store written as flushed temporaries, named for the commit to put in place; the
// names of the files, as the run tells them.
std::string WriteOutput(const RunContext& run, const std::string& last_file_name,
                        MessageStore& store) {
  const std::string& dir = run.config.output_dir;
  SaveResult result;
  run.txn.Intend();  // names the temporaries SaveToFiles makes
  try {
    // The file of an append keeps the mode of the one it replaces, set aside by now.
    result = store.SaveToFiles(dir, last_file_name, run.config.settings.pkt_size_limit,
                               last_file_name.empty() ? "" : dir + last_file_name + kAppendedSuffix,
                               MessageStore::WrittenRecords::kFreed);
  } catch (FileError& error) {
    // The files are created right in the directory, so only the directory can be no directory.
    if (error.err() == ENOTDIR) {
      error.set_path(run.config.output);
      error.set_detail("Tossed_PDB is not a directory");
    }
    throw;
  } catch (Error& error) {
    NameTheFile(error, dir);
    throw;
  }
  run.txn.AddNewFiles(result.files);
  return result.names;
}

// `last_file_name`: the file to append to, as ChooseAppendTarget gave it ("" for none).
void RunOutputPhase(const RunContext& run, const std::string& last_file_name, MessageStore& store) {
  {
    const PhaseScope phase(run.times, "sort");
    if (!last_file_name.empty()) LoadAppended(run, last_file_name, store);
    store.Sort();
  }
  std::string names;
  {
    const PhaseScope phase(run.times, "write");
    names = WriteOutput(run, last_file_name, store);
  }
  // The ".tmp" file is deleted by the commit, once the new files are in place.
  run.reporter.Line("Created packets: " + names);
}

// Once per bad file: the next runs pass a renamed one by; one the host would not rename is told
// again by each run.
void TellBadRenamed(const RunContext& run) {
  for (const RunTransaction::BadRename& bad : run.txn.bad_renamed()) {
    if (bad.status) {
      run.reporter.Cause(bad.from, "refused for its content; renamed to " + bad.to);
    } else {
      run.reporter.Cause(bad.from, StrPrintf("refused for its content; cannot rename it to *%s: %s",
                                             kBadSuffix, std::strerror(bad.status.err())));
    }
  }
}

// The packets tossed into a store, checked, filtered and written; the store freed.
void TossAndWrite(const RunContext& run, const std::vector<DirEntry>& packets) {
  const Settings& settings = run.config.settings;
  Tossed tossed;
  tossed.store = std::make_unique<MessageStore>(run.platform);
  // The keys of the records, when they are not their MsgIds.
  const bool text_keys = run.dup_checker != nullptr && settings.dup_key == DuplicateKey::kMsgIdText;
  std::string append_to;
  {
    const PhaseScope phase(run.times, "toss");
    const TossOptions options{run.config.inbound_dir,         run.config.areas,
                              settings.delete_pkt_after_toss, settings.read,
                              settings.rename_bad_packets,    text_keys};
    if (settings.append_to_last_file)
      append_to = ChooseAppendTarget(run.platform, run.config.output_dir);
    TossPackets(run, options, packets, tossed);
    run.reporter.Line(StrPrintf("Inbound packets: %d, messages: %d", tossed.packets_read,
                                tossed.messages_tossed));
  }
  if (run.dup_checker) {
    const PhaseScope phase(run.times, "dup-check");
    RunDuplicatePhase(run, *tossed.store, text_keys ? &tossed.keys : nullptr);
  }
  if (tossed.messages_tossed != 0) {
    {
      const PhaseScope phase(run.times, "filter");
      RunFilterPhase(run, *tossed.store);
    }
    RunOutputPhase(run, append_to, *tossed.store);
  }
  const PhaseScope phase(run.times, "free");
  tossed.store.reset();
}

}  // namespace

void RunPipeline(const RunContext& run) {
  if (run.config.settings.unpack_bundles) RunBundlePhase(run);
  auto packets = run.platform.FindFiles(run.config.inbound_dir + "*.pkt", false);
  // Nothing outside the inbound is read through a link that a remote system may have made, and
  // no name goes into a journal that its check would refuse after a kill.
  std::erase_if(packets, [&](const DirEntry& e) {
    if (e.is_link)
      run.reporter.Warning(run.config.inbound_dir + e.name,
                           "not tossed: a symbolic link, and nothing outside the inbound is read "
                           "through one");
    else if (!IsPlainJournalName(e.name))
      run.reporter.Warning(run.config.inbound_dir + e.name, kNotAJournalName);
    return e.is_link || !IsPlainJournalName(e.name);
  });
  if (!packets.empty()) TossAndWrite(run, packets);
  {
    const PhaseScope phase(run.times, "commit");
    run.txn.Commit();
    TellBadRenamed(run);
  }
  run.reporter.ConsoleLine("Done.");
}

}  // namespace vandrel
