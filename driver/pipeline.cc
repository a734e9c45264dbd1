// The toss pipeline. Nothing here is final: packets are set aside and files written under
// temporary names, and only the commit at the end puts them in place.
#include "driver/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "driver/bundle_phase.h"
#include "driver/dup_phase.h"
#include "dupecheck/msgid_key.h"
#include "fidopkt/packet.h"
#include "journal/journal.h"
#include "palmdb/message_store.h"
#include "util/errors.h"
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

// The messages of one piece of a packet, and those of the areas tossed laid out as the store's
// records.
struct ParsedPiece {
  int messages = 0;
  uint16_t zone = 0;  // of the packet header's originating address
  std::vector<std::unique_ptr<PalmRecord>> records;
  std::vector<uint32_t> keys;  // with TossOptions::text_keys: one per record
  bool linefeeds = false;      // the text of its first message holds an LF
};

// Read without drop_linefeeds, a text with CR LF line ends keeps its LFs inside the lines, and
// one with LF ends has no line at all. A packet's messages come from one writer, so the text of
// the first message of each piece tells for the rest, at no cost to the others.
bool FirstTextHasLinefeeds(const PacketPiece& piece) {
  const size_t start = piece.offset == 0 ? PacketHeader::kSize : 0;
  const MessageFrame frame = MessageFrame::Find(piece.bytes.view(), start);
  return frame.status == MessageFrame::Status::kWhole &&
         frame.strings[4].find('\n') != std::string_view::npos;
}

// Pieces of packets parsed, and their records laid out, by a pool of workers while this thread
// reads the next ones. Only this thread touches the host (a worker asks it for nothing but the
// heap hint of its start), and it reads and reports strictly in name order, so every operation,
// line and record comes in the order of a run that parses one packet after another. `areas`
// (empty: every area) and `platform` must outlive the pool.
class ParsePool {
 public:
  // With no worker (none asked for, or the host refused threads) Parse works on the caller's
  // thread.
  ParsePool(size_t workers, const std::unordered_set<std::string>& areas,
            const MessageReadOptions& read, bool text_keys, Platform& platform)
      : areas_(areas), read_(read), text_keys_(text_keys) {
    try {
      for (size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this, &platform] {
          platform.PrepareWorkerHeap();
          Work();
        });
      }
    } catch (const std::system_error&) {
    }
  }
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;
  ~ParsePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }  // the jthreads join here, after the queue has run dry

  // The piece parsed, or the parse's error. With `described` its records are descriptions whose
  // texts are read again from the packet when they are written.
  std::future<ParsedPiece> Parse(PacketPiece piece, bool described) {
    std::packaged_task<ParsedPiece()> task([this, piece = std::move(piece), described]() mutable {
      ParsedPiece parsed;
      parsed.zone = piece.zone;
      Packet packet;
      packet.read_options = read_;
      if (!read_.drop_linefeeds) parsed.linefeeds = FirstTextHasLinefeeds(piece);
      // Each message becomes its record at once: the piece's bytes and its records are all
      // that it holds, never its messages' converted text beside them.
      const std::string_view bytes = piece.bytes.view();
      const auto take = [&](const PacketMessage& message, Packet::MessagePlace place) {
        if (!areas_.empty() && !areas_.count(message.area)) return;
        if (described) {
          parsed.records.push_back(MessageStore::MakeDescription(
              message, bytes.substr(place.offset - piece.offset, place.size), place.offset));
        } else {
          parsed.records.push_back(MessageStore::MakeRecord(message));
        }
        if (text_keys_) parsed.keys.push_back(MsgIdTextKey(message.msgid_text));
      };
      parsed.messages = static_cast<int>(packet.ReadPiecePlaced(piece, take));
      piece.bytes.data.reset();
      return parsed;
    });
    auto result = task.get_future();
    if (threads_.empty()) {
      task();
      return result;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result;
  }

 private:
  void Work() {
    for (;;) {
      std::packaged_task<ParsedPiece()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const std::unordered_set<std::string>& areas_;
  const MessageReadOptions& read_;
  const bool text_keys_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<ParsedPiece()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the queue goes
};

// How far reading runs ahead: enough to keep every worker busy, little enough that the pieces
// in flight stay a small part of a run's memory. Fixed, not derived from the number of cores or
// the workers' progress, so that a run's host operations come in the same order on every
// machine. A piece is 1 MiB, so that one large packet keeps every worker busy too within a
// read-ahead small beside a store of descriptions (with 4 MiB pieces and 48 MiB ahead, one
// packet of 200 MB took 1.6 times the memory of the same mail in 2,000 packets).
constexpr size_t kPacketsAhead = 32;
// How many packets are opened and read at once (the parallel I/O floor of run_bench reads with
// as many readers).
constexpr size_t kPacketsSideBySide = 8;
constexpr int64_t kBytesAhead = int64_t{16} << 20;
constexpr size_t kPieceSize = size_t{1} << 20;

// A packet being read and parsed. Its pieces' records gather here in file order until the
// packet is told, so that its mail goes into the store whole or not at all.
struct PacketInFlight {
  std::unique_ptr<PacketReader> reader;  // while pieces are left to read
  // Its records are descriptions, and its file is held open from its reading to the end of the
  // run, to read their texts again.
  bool held = false;
  std::unique_ptr<Stream> stream;  // held, once read
  uint16_t zone = 0;
  bool read_done = false;
  std::exception_ptr read_error;
  std::exception_ptr parse_error;  // of the first piece in file order that failed
  int pieces_pending = 0;          // read, not yet collected
  int messages = 0;
  std::vector<std::unique_ptr<PalmRecord>> records;
  std::vector<uint32_t> keys;  // with TossOptions::text_keys: one per record
  bool linefeeds = false;      // a piece's first message keeps LFs in its text
};

// Reads the packets in name order, piece by piece, hands the pieces to the pool and collects
// what it made. How far it reads is decided by sizes alone: the listed sizes of the packets not
// yet opened, the bytes each piece will read, and the bytes of the pieces not yet collected.
class PacketFeed {
 public:
  // The first `to_hold` packets are held open (their records described), the others read whole.
  PacketFeed(Platform& platform, const TossOptions& options, const std::vector<DirEntry>& packets,
             ParsePool& pool, size_t to_hold)
      : platform_(platform), options_(options), packets_(packets), pool_(pool), to_hold_(to_hold) {}

  // The next packet in name order, read to its end and every piece collected; the packets after
  // it are read ahead by the rule on sizes. REQUIRES: a packet is left.
  PacketInFlight TakeNext() {
    while (in_flight_.empty() || !in_flight_.front().read_done) ReadStep();
    while (CanReadAhead()) ReadStep();
    while (in_flight_.front().pieces_pending > 0) CollectOldest();
    PacketInFlight packet = std::move(in_flight_.front());
    in_flight_.pop_front();
    return packet;
  }

 private:
  struct PendingPiece {
    PacketInFlight* packet;  // in in_flight_, whose elements stay in place
    std::future<ParsedPiece> parsed;
    int64_t bytes;
  };

  bool Reading() const { return !in_flight_.empty() && !in_flight_.back().read_done; }

  // What the next read step reads at least, unless its file ends first.
  int64_t NextStepBytes() const {
    if (Reading()) return static_cast<int64_t>(in_flight_.back().reader->NextPieceBytes());
    return std::min<int64_t>(std::max<int64_t>(packets_[next_read_].size, 0),
                             static_cast<int64_t>(kPieceSize));
  }

  bool CanReadAhead() const {
    if (!Reading() && (next_read_ >= packets_.size() || in_flight_.size() >= kPacketsAhead))
      return false;
    return bytes_pending_ + NextStepBytes() <= kBytesAhead;
  }

  // Opens the next packets or reads the next piece of the one being read. Collects the oldest
  // pieces first while the new one would not fit beside them.
  void ReadStep() {
    while (!pending_.empty() && bytes_pending_ + NextStepBytes() > kBytesAhead) CollectOldest();
    if (Reading()) {
      ReadPiece(in_flight_.back());
    } else {
      OpenSideBySide();
    }
  }

  // Opens the next packet and those after it that fit beside it (by the rule on sizes, at most
  // kPacketsSideBySide, a packet of several pieces only last) and reads each one's first piece,
  // all in one host call, so that a host may read them side by side.
  void OpenSideBySide() {
    struct Opened {
      std::unique_ptr<PacketReader> reader;
      PacketPiece piece;
      std::exception_ptr error;
    };
    int64_t planned = 0;
    size_t n = 0;
    while (next_read_ + n < packets_.size() && n < kPacketsSideBySide &&
           (n == 0 || in_flight_.size() + n < kPacketsAhead)) {
      const DirEntry& entry = packets_[next_read_ + n];
      const int64_t bytes =
          std::min<int64_t>(std::max<int64_t>(entry.size, 0), static_cast<int64_t>(kPieceSize));
      if (n > 0 && bytes_pending_ + planned + bytes > kBytesAhead) break;
      planned += bytes;
      ++n;
      if (entry.size > static_cast<int64_t>(kPieceSize)) break;
    }
    std::vector<Opened> opened(n);
    std::vector<std::function<void()>> reads;
    for (size_t k = 0; k < n; ++k) {
      reads.push_back([this, &opened, k, &entry = packets_[next_read_ + k]] {
        Opened& out = opened[k];
        const std::string path = options_.inbound_dir + entry.name;
        try {
          if (entry.err != 0) throw FileError("Cannot examine", path, entry.err);
          out.reader = PacketReader::OpenFile(platform_, path, kPieceSize);
          out.piece = out.reader->NextPiece();
        } catch (...) {
          out.error = std::current_exception();
        }
      });
    }
    platform_.ReadFiles(reads);
    for (Opened& out : opened) {
      PacketInFlight& packet = in_flight_.emplace_back();
      packet.held = next_read_ < to_hold_;
      ++next_read_;
      if (out.error) {
        packet.read_error = out.error;
        packet.read_done = true;
        continue;
      }
      packet.reader = std::move(out.reader);
      Dispatch(packet, std::move(out.piece));
      // A packet that has grown since it was listed is read to its end before the next one
      // joins, since only the last packet in flight may be left half read.
      while (&out != &opened.back() && !packet.read_done) {
        while (!pending_.empty() && bytes_pending_ + NextStepBytes() > kBytesAhead) CollectOldest();
        ReadPiece(packet);
      }
    }
  }

  void ReadPiece(PacketInFlight& packet) {
    try {
      Dispatch(packet, packet.reader->NextPiece());
    } catch (...) {
      packet.read_error = std::current_exception();
      packet.read_done = true;
      packet.reader.reset();
    }
  }

  // Hands a piece read to the pool.
  void Dispatch(PacketInFlight& packet, PacketPiece piece) {
    const auto bytes = static_cast<int64_t>(piece.bytes.size);
    pending_.push_back({&packet, pool_.Parse(std::move(piece), packet.held), bytes});
    bytes_pending_ += bytes;
    ++packet.pieces_pending;
    if (packet.reader->done()) {
      packet.read_done = true;
      if (packet.held) packet.stream = packet.reader->TakeStream();
      packet.reader.reset();  // closes the file unless it is held
    }
  }

  void CollectOldest() {
    PendingPiece piece = std::move(pending_.front());
    pending_.pop_front();
    bytes_pending_ -= piece.bytes;
    PacketInFlight& packet = *piece.packet;
    --packet.pieces_pending;
    try {
      ParsedPiece parsed = piece.parsed.get();
      if (packet.parse_error) return;  // the packet fails; its later records go
      packet.messages += parsed.messages;
      packet.zone = parsed.zone;
      packet.linefeeds = packet.linefeeds || parsed.linefeeds;
      if (packet.records.empty()) {
        packet.records = std::move(parsed.records);
      } else {
        packet.records.insert(packet.records.end(), std::make_move_iterator(parsed.records.begin()),
                              std::make_move_iterator(parsed.records.end()));
      }
      packet.keys.insert(packet.keys.end(), parsed.keys.begin(), parsed.keys.end());
    } catch (...) {
      if (!packet.parse_error) packet.parse_error = std::current_exception();
      packet.records.clear();
      packet.keys.clear();
    }
  }

  Platform& platform_;
  const TossOptions& options_;
  const std::vector<DirEntry>& packets_;
  ParsePool& pool_;
  std::deque<PacketInFlight> in_flight_;  // the packet to tell next, then those read ahead
  std::deque<PendingPiece> pending_;      // in file order, across packets
  int64_t bytes_pending_ = 0;
  size_t next_read_ = 0;
  size_t to_hold_;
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
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
  ParsePool pool(workers, options.areas, options.read, options.text_keys, platform);
  tossed.store->SetReadOptions(options.read);
  PacketFeed feed(platform, options, packets, pool, to_hold);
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
    result =
        store.SaveToFiles(dir, last_file_name, run.config.settings.pkt_size_limit,
                          last_file_name.empty() ? "" : dir + last_file_name + kAppendedSuffix);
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
