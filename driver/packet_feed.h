// The packets of a toss read in name order, ahead of the one being told, and parsed by a pool of
// workers.
#ifndef VANDREL_DRIVER_PACKET_FEED_H_
#define VANDREL_DRIVER_PACKET_FEED_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "util/ordered_pool.h"
#include "util/stream.h"

namespace vandrel {

// What reading and parsing the packets needs of the configuration; the sets and strings named
// must outlive the feed.
struct FeedOptions {
  const std::string& inbound_dir;
  const std::unordered_set<std::string>& areas;  // empty: every area
  const MessageReadOptions& read;
  bool text_keys;  // each record's duplicate key is made from its MSGID text (MsgIdTextKey)
};

// The messages of one piece of a packet, and those of the areas tossed laid out as the store's
// records.
struct ParsedPiece {
  int messages = 0;
  uint16_t zone = 0;  // of the packet header's originating address
  std::vector<std::unique_ptr<PalmRecord>> records;
  std::vector<uint32_t> keys;  // with FeedOptions::text_keys: one per record
  bool linefeeds = false;      // the text of its first message holds an LF
  // Of a packet a worker opened and read itself (Platform::ReadsFromThreads): what failed to
  // open or read it after the pieces above, and its stream when it is held.
  std::exception_ptr read_error;
  std::unique_ptr<Stream> stream;
};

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
  std::vector<uint32_t> keys;  // with FeedOptions::text_keys: one per record
  bool linefeeds = false;      // a piece's first message keeps LFs in its text
};

// Reads the packets in name order, piece by piece, hands the pieces to a pool of `workers`
// threads and collects what they made. How far it reads is decided by sizes alone: the listed
// sizes of the packets not yet opened, the bytes each piece will read, and the bytes of the
// pieces not yet collected. Where the platform lets several threads read
// (Platform::ReadsFromThreads), a packet listed as no longer than a piece is opened, read and
// parsed by a worker, so that reading a small packet and waking a worker for it does not
// cost this thread more than the packet; otherwise only this thread touches the host, and it reads
// and reports strictly in name order, so every operation, line and record comes in the order of a
// run that parses one packet after another. `platform` and `packets` must outlive the feed.
class PacketFeed {
 public:
  // The first `to_hold` packets are held open (their records described), the others read whole.
  // With no worker the pieces are parsed on this thread.
  PacketFeed(Platform& platform, const FeedOptions& options, const std::vector<DirEntry>& packets,
             size_t to_hold, size_t workers);

  // The next packet in name order, read to its end and every piece collected; the packets after
  // it are read ahead by the rule on sizes. REQUIRES: a packet is left.
  PacketInFlight TakeNext();

 private:
  struct PendingPiece {
    PacketInFlight* packet;  // in in_flight_, whose elements stay in place
    std::future<ParsedPiece> parsed;
    int64_t bytes;
  };

  bool Reading() const { return !in_flight_.empty() && !in_flight_.back().read_done; }
  int64_t NextStepBytes() const;
  bool CanReadAhead() const;
  void ReadStep();
  void OpenSideBySide();
  void OpenHere(size_t n);
  // The next packet in name order, in flight from now on; held when it is among the first
  // to_hold_.
  PacketInFlight& TakeInFlight();
  // How many packets OpenSideBySide opens: at least one. REQUIRES: a packet is left to open.
  size_t CountSideBySide() const;
  std::future<ParsedPiece> Parse(PacketPiece piece, bool described);
  // The packet opened, read to its end and parsed by a worker.
  std::future<ParsedPiece> ReadAndParse(const DirEntry& entry, bool held);
  // The piece's messages into `parsed`. Touches no host.
  void ParseInto(const PacketPiece& piece, bool described, ParsedPiece& parsed) const;
  void ReadPiece(PacketInFlight& packet);
  void Dispatch(PacketInFlight& packet, PacketPiece piece);
  void CollectOldest();

  Platform& platform_;
  const FeedOptions options_;
  const std::vector<DirEntry>& packets_;
  std::deque<PacketInFlight> in_flight_;  // the packet to tell next, then those read ahead
  std::deque<PendingPiece> pending_;      // in file order, across packets
  int64_t bytes_pending_ = 0;
  size_t next_read_ = 0;
  size_t to_hold_;
  // Last: its workers stop before the options they read go.
  OrderedPool<ParsedPiece> pool_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_PACKET_FEED_H_
