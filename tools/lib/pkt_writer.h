// Writing FidoNet type 2 packets for tests, the bundled example and benchmark corpora.
#ifndef VANDREL_TOOLS_LIB_PKT_WRITER_H_
#define VANDREL_TOOLS_LIB_PKT_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fidopkt/packet_message.h"

namespace vandrel {

// One packed message as it goes into the packet: its head (type 2 unless changed) and its
// strings. Strings are bytes as written (code page 866); the text's lines end with CR. Nothing is
// checked, so damaged messages can be built too.
struct PktMessageFields : PackedMessageHeader {
  std::string date = "01 Jan 03  12:00:00";
  std::string to_name = "All";
  std::string from_name;
  std::string subject;
  std::string text;
};

// What the writer puts into the 58-byte packet header (PacketHeader, FTS-0001 type 2); every
// other field is zero but the packet type, 2.
struct PktHeaderFields {
  uint16_t orig_zone = 2, orig_net = 5020, orig_node = 1;
  uint16_t dest_zone = 2, dest_net = 5020, dest_node = 2;
  uint16_t year = 2003, month = 0, day = 1, hour = 12, minute = 0, second = 0;  // month 0-based
  std::string password;  // at most 8 bytes are written
};

std::string BuildPacketHeader(const PktHeaderFields& header);
// Appends one packed message: the 14-byte head, date, addressee, sender, subject, text, each
// with its NUL.
void AppendPackedMessage(const PktMessageFields& message, std::string* out);
// Header, the messages in order, and the terminating zero word.
std::string BuildPacket(const std::vector<PktMessageFields>& messages,
                        const PktHeaderFields& header = {});

// An echomail text. Every string is bytes as written; an empty optional part is left out.
struct EchoTextFields {
  std::string area;                  // "AREA:" + area; none when empty (netmail)
  std::string msgid;                 // "\1MSGID: " + msgid, e.g. "2:5020/12.3 1a2b3c4d"
  std::string reply;                 // "\1REPLY: " + reply
  std::string pid;                   // "\1PID: " + pid
  std::vector<std::string> kludges;  // further control lines, without the byte 1
  std::vector<std::string> body;     // text lines
  std::string tear;                  // the tear line as written, e.g. "--- GoldED+/LNX 1.1.5"
  std::string origin_text;           // " * Origin: " + origin_text + " (" + origin_address + ")"
  std::string origin_address;        // without an origin_text no origin line is written
  std::vector<std::string> seen_by;  // "SEEN-BY: " + each
  std::vector<std::string> path;     // "\1PATH: " + each
};
// The lines in the order above, each ended by CR.
std::string ComposeEchoText(const EchoTextFields& text);

// '01 Jan 86  02:34:56': the date form of packed messages (two-digit year).
std::string FormatFidoDate(int year, int month, int day, int hour, int minute, int second);

// UTF-8 to code page 866 for Cyrillic (А-я, Ё, ё) and ASCII; anything else becomes '?'.
std::string Utf8ToCp866(std::string_view utf8);

// A deterministic corpus of packet files.
struct CorpusOptions {
  uint64_t bytes = 0;      // stop once the packets written reach this many bytes
  int per_packet = 100;    // messages per packet
  double dup_share = 0.1;  // share of messages that repeat an earlier message (same MSGID)
  uint64_t seed = 1;       // the same seed and options give the same files
  int areas = 40;          // number of echo areas
};

struct CorpusStats {
  int packets = 0;
  uint64_t messages = 0;
  uint64_t duplicates = 0;  // messages that repeat an earlier one
  uint64_t bytes = 0;
};

// Writes packets named 00000001.pkt, 00000002.pkt, ... into the existing directory `dir`.
// Throws std::runtime_error when a file cannot be written.
CorpusStats GenerateCorpus(const std::string& dir, const CorpusOptions& options);

// The fixed sample set of the bundled example: three packets, a few areas, Cyrillic text, one
// message repeated under the same MSGID and one message without MSGID. Returns the file names.
std::vector<std::string> WriteSamplePackets(const std::string& dir);

}  // namespace vandrel

#endif  // VANDREL_TOOLS_LIB_PKT_WRITER_H_
