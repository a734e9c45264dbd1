// A packet read in pieces: the pieces parsed in turn give the messages and the errors of the whole
// parse, wherever the cuts fall, and a piece stays bounded unless one message needs more.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fidopkt/packet.h"
#include "fidopkt/testing/packet_test_util.h"
#include "tests/testing/parts_stream.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::HeaderBytes;
using testing::MessageBytes;
using testing::PacketBytes;
using testing::RawMessage;
using testing::Text;

// Every field of every message, and how the load ended.
struct Outcome {
  std::vector<std::string> messages;
  std::string error;  // "" when the packet loaded
  std::string header;
};

std::string Describe(const PacketMessage& m) {
  std::string out =
      StrPrintf("%u %u %u %u %u %u %08x %08x %.17g|", m.orig_node, m.dest_node, m.orig_net,
                m.dest_net, m.attribute, m.cost, m.msg_id, m.reply_id, m.date_time);
  for (const std::string* s : {&m.from_name, &m.to_name, &m.subject, &m.area, &m.origin_addr})
    out += *s + "|";
  out += std::string(m.msgid_text) + "|";
  for (const auto* list : {&m.lines, &m.kludges, &m.seen_by}) {
    for (std::string_view line : *list) out += std::string(line) + "/";
    out += "|";
  }
  return out;
}

std::string HeaderOf(const Packet& packet) {
  std::string bytes(PacketHeader::kSize, '\0');
  packet.header.EncodeTo(bytes.data());
  return bytes;
}

// The whole parse, which the pieces are held to. `bytes` are the file, and an empty file is
// refused before any parse, as the reader refuses it; with `read` they are what reading the file
// gave, parsed as they are (none read is no packet, not an empty file).
Outcome Whole(const std::string& bytes, const MessageReadOptions& options, bool read = false) {
  Outcome out;
  Packet packet;
  packet.read_options = options;
  try {
    if (!read && bytes.empty()) throw StreamError::Malformed("the file is empty");
    packet.LoadFromBuffer(bytes);
  } catch (const StreamError& e) {
    out.error = e.detail();
  }
  for (const auto& m : packet.messages) out.messages.push_back(Describe(*m));
  out.header = HeaderOf(packet);
  return out;
}

// A stream whose `fail_at`-th read moves nothing, as a failing host read does (0: none fails);
// counts its reads in `*reads`, which outlives it.
class FailingStream : public MemoryStream {
 public:
  FailingStream(std::string data, int fail_at, int* reads)
      : MemoryStream(std::move(data)), fail_at_(fail_at), reads_(reads) {}
  int64_t Read(void* buffer, int64_t count) override {
    ++*reads_;
    if (*reads_ == fail_at_) return 0;
    if (*reads_ > fail_at_ && fail_at_ > 0) ADD_FAILURE() << "read on after a failed read";
    return MemoryStream::Read(buffer, count);
  }

 private:
  int fail_at_;
  int* reads_;
};

struct PieceRun {
  Outcome outcome;
  std::vector<size_t> sizes;  // of the pieces read
  std::string bytes;          // all pieces, in order
};

// Reads `stream` in pieces and parses each in turn, as the program does, until the last piece or
// the first error. Checks what holds for every piece.
PieceRun InPieces(std::unique_ptr<Stream> stream, size_t piece_size,
                  const MessageReadOptions& options) {
  PieceRun run;
  Packet packet;
  packet.read_options = options;
  size_t messages_before = 0;
  try {
    PacketReader reader(std::move(stream), piece_size);
    while (!reader.done()) {
      PacketPiece piece = reader.NextPiece();
      EXPECT_EQ(piece.offset, run.bytes.size());
      EXPECT_EQ(piece.first_message, messages_before + 1);
      EXPECT_EQ(piece.last, reader.done());
      run.sizes.push_back(piece.bytes.size);
      run.bytes += piece.bytes.view();
      const size_t read = packet.ReadPiece(
          piece, [&](const PacketMessage& m) { run.outcome.messages.push_back(Describe(m)); });
      // A piece that is not the last holds at least one whole message.
      if (!piece.last) {
        EXPECT_GT(read, 0u);
      }
      messages_before += read;
    }
  } catch (const StreamError& e) {
    run.outcome.error = e.detail();
  }
  run.outcome.header = HeaderOf(packet);
  return run;
}

PieceRun InPieces(const std::string& bytes, size_t piece_size, const MessageReadOptions& options) {
  return InPieces(std::make_unique<MemoryStream>(bytes), piece_size, options);
}

// The pieces hand on no message that failed; the whole parse keeps it: the same messages but
// that one.
void ExpectSame(const Outcome& pieces, const Outcome& whole) {
  EXPECT_EQ(pieces.error, whole.error);
  EXPECT_EQ(pieces.header, whole.header);
  ASSERT_LE(pieces.messages.size(), whole.messages.size());
  EXPECT_GE(pieces.messages.size() + 1, whole.messages.size());
  if (whole.error.empty()) {
    EXPECT_EQ(pieces.messages.size(), whole.messages.size());
  }
  EXPECT_TRUE(std::equal(pieces.messages.begin(), pieces.messages.end(), whole.messages.begin()));
}

struct PacketCase {
  std::string name;
  std::string bytes;
};

std::vector<PacketCase> Packets() {
  const std::string header = HeaderBytes();
  const std::string one = MessageBytes(Text("One\r"));
  RawMessage type3 = Text("Three\r");
  type3.type = 3;
  RawMessage netmail = Text("\1FMPT 7\rHello\r");  // no INTL: the header's zone is used
  netmail.orig_net = 5020;
  netmail.orig_node = 42;
  std::string zoned = HeaderBytes();
  PutLE16(&zoned[PacketHeader::kOrigZoneOffset], 2);
  std::vector<RawMessage> mixed;
  for (int i = 0; i < 9; ++i) {
    mixed.push_back(Text(StrPrintf("AREA:ECHO.%d\r\1MSGID: 2:5020/1 %08x\r", i % 3, i + 1) +
                         std::string(static_cast<size_t>(i * 23 % 97), 'a' + i) + "\r" +
                         (i % 2 ? "CR LF\r\nline\r\n" : "") + "SEEN-BY: 5020/1\r"));
    mixed.back().subject = std::string(static_cast<size_t>(i * 17 % 90), 's');
  }
  mixed[4].text = "\1CHRS: KOI8-R 2\r\xF0\xD2\xC9\xD7\xC5\xD4\r";
  return {
      {"no messages", header + std::string(2, '\0')},
      {"empty file", ""},
      {"shorter than a header", header.substr(0, 30)},
      {"header only", header},
      {"mixed messages", PacketBytes(mixed)},
      {"no terminator", header + one + one},
      {"one terminator byte", header + one + one + std::string(1, '\0')},
      {"stray bytes after the terminator", header + one + std::string(9, '\0')},
      {"a terminator and 13 stray bytes", header + one + one + std::string(15, '\0')},
      {"padded with zeros", header + one + std::string(2 + 40, '\0')},
      {"padded with 0x1A and zeros",
       header + one + std::string(2, '\0') + "\x1A\x1A" + std::string(30, '\0') + "\x1A"},
      {"padding, then another byte",
       header + one + std::string(2 + 20, '\0') + "x" + std::string(20, '\0')},
      {"empty text in a later message", PacketBytes({Text("a\r"), Text("b\r"), Text("")})},
      {"bad type in a later message",
       header + one + one + one + MessageBytes(type3) + one + std::string(2, '\0')},
      {"cut in the third message",
       PacketBytes({Text("a\r"), Text("b\r"), Text("cc\r")}).substr(0, 58 + 2 * 54 + 30)},
      {"netmail in a zoned packet", zoned + one + MessageBytes(netmail) + std::string(2, '\0')},
  };
}

MessageReadOptions AllOptions() {
  MessageReadOptions options;
  options.decode_chrs = true;
  options.drop_linefeeds = true;
  options.netmail_area = "NETMAIL";
  options.lenient_packet_end = true;
  return options;
}

// Every cut point: piece sizes from one byte to past the whole packet.
TEST(PacketReaderTest, PiecesParseAsTheWholePacket) {
  for (const auto& c : Packets()) {
    for (const MessageReadOptions& options : {MessageReadOptions(), AllOptions()}) {
      const Outcome whole = Whole(c.bytes, options);
      for (size_t piece_size = 1; piece_size <= c.bytes.size() + 1; ++piece_size) {
        SCOPED_TRACE(StrPrintf("%s, pieces of %zu bytes", c.name.c_str(), piece_size));
        const PieceRun run = InPieces(c.bytes, piece_size, options);
        ExpectSame(run.outcome, whole);
        EXPECT_EQ(run.bytes, c.bytes.substr(0, run.bytes.size()));
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
  }
}

TEST(PacketReaderTest, ErrorsNumberAndPlaceMessagesInTheWholePacket) {
  RawMessage type3 = Text("Three\r");
  type3.type = 3;
  std::vector<RawMessage> messages(40, Text(std::string(100, 'x') + "\r"));
  const size_t each = MessageBytes(messages[0]).size();
  messages[30] = type3;
  const std::string bytes = PacketBytes(messages);
  const PieceRun run = InPieces(bytes, 1000, {});
  EXPECT_EQ(run.outcome.error,
            StrPrintf("message 31 at offset %zu: unknown message type 3", 58 + 30 * each));
  EXPECT_GE(run.sizes.size(), 4u);  // the bad message is in a later piece
}

// A message longer than a piece gets a piece of its own size; the others stay near the piece size.
TEST(PacketReaderTest, MessageLongerThanAPiece) {
  std::vector<RawMessage> messages(30, Text("short\r"));
  messages[12] = Text(std::string(5000, 'L') + "\r");
  const std::string bytes = PacketBytes(messages);
  const size_t longest = MessageBytes(messages[12]).size();
  const PieceRun run = InPieces(bytes, 256, {});
  ExpectSame(run.outcome, Whole(bytes, {}));
  EXPECT_EQ(run.bytes, bytes);
  const size_t biggest = *std::max_element(run.sizes.begin(), run.sizes.end());
  EXPECT_GE(biggest, longest);
  EXPECT_LE(biggest, 2 * (longest + 256));
  size_t near_piece_size = 0;
  for (size_t size : run.sizes) near_piece_size += size <= 256 + 64 ? 1 : 0;
  EXPECT_EQ(near_piece_size, run.sizes.size() - 1);
}

// After a message of a bad type the packet fails whatever follows, so the rest is not read.
TEST(PacketReaderTest, StopsReadingAtABadType) {
  RawMessage type3 = Text("Three\r");
  type3.type = 3;
  const std::string bytes = PacketBytes({Text("One\r"), type3}) + std::string(100000, 'j');
  const PieceRun run = InPieces(bytes, 512, {});
  EXPECT_EQ(run.outcome.error, "message 2 at offset 112: unknown message type 3");
  EXPECT_LE(run.bytes.size(), 1024u);
}

// What follows a terminator is read to the end to be counted, never kept: padding of any length
// costs a piece at most.
TEST(PacketReaderTest, CountsWhatFollowsTheEnd) {
  const std::string ended = PacketBytes({Text("One\r")});
  for (bool lenient : {false, true}) {
    SCOPED_TRACE(lenient ? "lenient" : "strict");
    MessageReadOptions options;
    options.lenient_packet_end = lenient;
    const std::string bytes = ended + std::string(100000, '\x1A');
    const PieceRun run = InPieces(bytes, 512, options);
    ExpectSame(run.outcome, Whole(bytes, options));
    EXPECT_EQ(run.outcome.error,
              lenient ? "" : "at offset 114: 100000 bytes after the packet's end");
    EXPECT_LE(run.bytes.size(), 1024u);
  }
}

// A read that fails ends the packet where it failed, as a short file would: never a success, and
// the same error as the whole parse of the bytes that came.
TEST(PacketReaderTest, FailedReadEndsThePacket) {
  std::vector<RawMessage> messages;
  for (int i = 0; i < 12; ++i) messages.push_back(Text(StrPrintf("Message %d\r", i)));
  const std::string bytes = PacketBytes(messages);
  int reads = 0;
  InPieces(std::make_unique<FailingStream>(bytes, 0, &reads), 100, {});
  ASSERT_GT(reads, 3);
  for (int fail_at = 1; fail_at <= reads; ++fail_at) {
    SCOPED_TRACE(StrPrintf("read %d fails", fail_at));
    int ignored = 0;
    const PieceRun run =
        InPieces(std::make_unique<FailingStream>(bytes, fail_at, &ignored), 100, {});
    EXPECT_LT(run.bytes.size(), bytes.size());
    EXPECT_NE(run.outcome.error, "");
    ExpectSame(run.outcome, Whole(run.bytes, {}, true));
  }
}

// Large pieces of a stream that may be read from several threads are read in parts side by side; a
// part that comes short is read again in order. The pieces are those of the reads in order either
// way.
TEST(PacketReaderTest, PiecesReadInPartsAreThePiecesReadInOrder) {
  std::vector<RawMessage> messages;
  for (int i = 0; i < 3000; ++i)
    messages.push_back(Text(StrPrintf("Message %d\r", i) + std::string(900, 'x') + "\r"));
  const std::string bytes = PacketBytes(messages);
  ASSERT_GT(bytes.size(), size_t{2} << 20);
  const PieceRun in_order = InPieces(bytes, size_t{1} << 20, {});
  for (const int64_t short_at : {int64_t{-1}, int64_t{256} << 10, int64_t{1} << 20}) {
    SCOPED_TRACE(short_at);
    std::atomic<int> reads_at = 0;
    const PieceRun run = InPieces(
        std::make_unique<testing::PartsStream>(bytes, short_at, &reads_at), size_t{1} << 20, {});
    EXPECT_GT(reads_at.load(), 4);
    EXPECT_EQ(run.sizes, in_order.sizes);
    EXPECT_EQ(run.bytes, bytes);
    EXPECT_EQ(run.outcome.messages, in_order.outcome.messages);
    EXPECT_EQ(run.outcome.error, "");
  }
}

// A packet no larger than a piece is read with one read of all of it.
TEST(PacketReaderTest, SmallPacketIsOneRead) {
  const std::string bytes = PacketBytes({Text("a\r"), Text("b\r")});
  int reads = 0;
  PacketReader reader(std::make_unique<FailingStream>(bytes, 0, &reads), bytes.size());
  const PacketPiece piece = reader.NextPiece();
  EXPECT_TRUE(reader.done());
  EXPECT_TRUE(piece.last);
  EXPECT_EQ(piece.bytes.view(), bytes);
  EXPECT_EQ(reads, 1);
}

#ifndef NDEBUG
// Reading on after the last piece is the caller's fault, checked where assertions are on.
TEST(PacketReaderDeathTest, NoPieceAfterTheLast) {
  PacketReader reader(std::make_unique<MemoryStream>(PacketBytes({Text("a\r")})));
  reader.NextPiece();
  ASSERT_TRUE(reader.done());
  EXPECT_DEATH(reader.NextPiece(), "done_");
}
#endif

}  // namespace
}  // namespace vandrel
