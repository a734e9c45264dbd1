// vandrel-pktgen: writes FidoNet type 2 packets, a fixed sample set or a generated corpus.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/lib/pkt_writer.h"

namespace {

// Parses a command and its flag and value pairs, then has the packet writer library fill a
// directory. The help flag is looked for first, the command is checked next, and the options are
// read last because their validity depends on the command. Values are checked as they are read,
// and required options once all are known, before anything is written. Usage errors return status
// 2 through UsageError, while exceptions from the library end in status 1.
constexpr const char kUsage[] =
    "Usage:\n"
    "  vandrel-pktgen sample --dir DIR\n"
    "  vandrel-pktgen corpus --dir DIR --bytes N [--per-packet M] [--dup-share F]\n"
    "                        [--seed S] [--areas A] [--chrs-share C]\n"
    "  vandrel-pktgen --help\n"
    "\n"
    "Writes FidoNet packets (FTS-0001 type 2, text in code page 866) into the existing\n"
    "directory DIR, named 00000001.pkt, 00000002.pkt, ...; files of those names are replaced.\n"
    "\n"
    "sample   The fixed packets of the bundled example: three packets of echomail\n"
    "         in RU.OS2, SU.GENERAL and RU.FIDONET, Cyrillic and Latin\n"
    "         text, one message that arrives twice under the same MSGID, and one message\n"
    "         without a MSGID line.\n"
    "\n"
    "corpus   A deterministic corpus for benchmarks: packets of M messages (default 100)\n"
    "         until N bytes are written (the last packet may pass N). N may end in K, M or G\n"
    "         (powers of 1024). Messages are echomail in A areas (default 40) with MSGID,\n"
    "         REPLY, PID, PATH and other control lines, Cyrillic text, tear, origin and\n"
    "         SEEN-BY lines. A share F (default 0.1) of the messages repeats an earlier\n"
    "         message with its MSGID, as a message that came over two links. A share C\n"
    "         (default 0) of the other messages is written in KOI8-R and UTF-8, by turns,\n"
    "         with a CHRS line naming the set, as gateways write them. The same seed S\n"
    "         (default 1) and options give the same bytes.\n"
    "\n"
    "Exit code 0 on success, 2 for a usage error, 1 when a file cannot be written.\n";

// Returns the exit status, so that main can report and leave in one statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "vandrel-pktgen: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// Reads a decimal count with an optional K, M or G in either case: 64K gives 64 * 1024 = 65536.
// *out is set only on success.
bool ParseSize(const std::string& text, uint64_t* out) {
  // strtoull accepts a minus sign and wraps the value round to a huge one, so a leading minus is
  // refused beforehand.
  if (text.empty() || text[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a new one.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return false;
  uint64_t scale = 1;
  // The whole rest of the text must be the suffix, so 64KB and 1.5M are refused.
  const std::string suffix(end);
  if (suffix == "K" || suffix == "k") {
    scale = 1ull << 10;
  } else if (suffix == "M" || suffix == "m") {
    scale = 1ull << 20;
  } else if (suffix == "G" || suffix == "g") {
    scale = 1ull << 30;
  } else if (!suffix.empty()) {
    return false;
  }
  *out = value * scale;
  return true;
}

// Unlike ParseSize this writes *out even when it fails; main gives up at once in that case.
bool ParseDouble(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(text.c_str(), &end);
  // Some text must be consumed and none left over: an empty string fails the second test and 0.5x
  // the third.
  return errno == 0 && end != text.c_str() && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  // Help is looked for in every position before anything is checked, so it works without a command
  // and beside wrong options.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const std::string command = args[0];
  if (command != "sample" && command != "corpus") return UsageError("unknown command " + command);

  std::string dir;
  // Set by the option itself, so that a given size of 0 is told apart from a missing one.
  bool have_bytes = false;
  vandrel::CorpusOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Every option takes a value, so this test can come before the name is looked at; a misspelled
    // last flag is therefore reported as lacking its value.
    if (i + 1 >= args.size()) return UsageError("missing value after " + flag);
    const std::string& value = args[++i];
    uint64_t number = 0;
    if (flag == "--dir") {
      dir = value;
    } else if (command == "corpus" && flag == "--bytes") {
      if (!ParseSize(value, &options.bytes)) return UsageError("bad --bytes " + value);
      have_bytes = true;
    } else if (command == "corpus" && flag == "--per-packet") {
      // The range is checked on the 64-bit number, before the cast to int could change it.
      // Suffixes count here too: 2K means 2048 messages.
      if (!ParseSize(value, &number) || number < 1 || number > 1000000)
        return UsageError("bad --per-packet " + value);
      options.per_packet = static_cast<int>(number);
    } else if (command == "corpus" && flag == "--areas") {
      if (!ParseSize(value, &number) || number < 1 || number > 100000)
        return UsageError("bad --areas " + value);
      options.areas = static_cast<int>(number);
    } else if (command == "corpus" && flag == "--chrs-share") {
      if (!ParseDouble(value, &options.chrs_share) || options.chrs_share < 0 ||
          options.chrs_share > 1)
        return UsageError("bad --chrs-share " + value);
    } else if (command == "corpus" && flag == "--dup-share") {
      if (!ParseDouble(value, &options.dup_share) || options.dup_share < 0 || options.dup_share > 1)
        return UsageError("bad --dup-share " + value);
    } else if (command == "corpus" && flag == "--seed") {
      // Any number that ParseSize takes is a valid seed, 0 included.
      if (!ParseSize(value, &options.seed)) return UsageError("bad --seed " + value);
    } else {
      return UsageError("unknown option " + flag);
    }
  }
  if (dir.empty()) return UsageError("--dir is required");

  try {
    if (command == "sample") {
      // The names are printed after the whole set is written, since the call returns them
      // together.
      for (const auto& name : vandrel::WriteSamplePackets(dir)) {
        std::printf("%s/%s\n", dir.c_str(), name.c_str());
      }
    } else {
      if (!have_bytes) return UsageError("--bytes is required");
      const vandrel::CorpusStats stats = vandrel::GenerateCorpus(dir, options);
      // The casts match the format: uint64_t is unsigned long on some hosts and unsigned long long
      // on others.
      std::printf("%d packets, %llu messages (%llu repeated), %llu bytes\n", stats.packets,
                  static_cast<unsigned long long>(stats.messages),
                  static_cast<unsigned long long>(stats.duplicates),
                  static_cast<unsigned long long>(stats.bytes));
      // This count is of interest only when such messages were asked for, so the default output
      // stays one line.
      if (options.chrs_share > 0)
        std::printf("%llu messages in KOI8-R or UTF-8\n",
                    static_cast<unsigned long long>(stats.other_chrs));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vandrel-pktgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
