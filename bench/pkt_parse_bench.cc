// Packet parsing speed: a generated corpus read whole (the floor), read in pieces and parsed as
// the program does, and parsed whole from memory.
// Usage: pkt_parse_bench [MEGABYTES] (default 200); the corpus lives in a temporary directory.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fidopkt/packet.h"
#include "platform/platform.h"
#include "platform/whole_file.h"
#include "tools/lib/pkt_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The meaning of `messages` depends on the pass: the parsing passes count messages in it, while
// ReadAll stores a byte checksum there, so for a read pass only `seconds` can be reported.
struct Pass {
  double seconds = 0;
  uint64_t messages = 0;
};

// The floor: every file opened and read whole into a fresh buffer, as the reader does.
Pass ReadAll(vandrel::Platform& platform, const std::vector<std::string>& files) {
  const auto start = Clock::now();
  uint64_t checksum = 0;
  for (const auto& f : files) {
    auto stream = platform.OpenFile(f, vandrel::OpenMode::kRead);
    const int64_t size = stream->Size();
    // Left uninitialised on purpose: zeroing the buffer first would add a second walk over its
    // memory to the time of the floor.
    auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    if (stream->Read(buffer.get(), size) != size) std::abort();
    // Taking one byte of each buffer makes the result depend on what was read.
    checksum += static_cast<unsigned char>(buffer[static_cast<size_t>(size) - 1]);
  }
  Pass p;
  p.seconds = Seconds(start);
  p.messages = checksum;  // keeps the reads from being optimised away
  return p;
}

Pass ParseAll(vandrel::Platform& platform, const std::vector<std::string>& files) {
  const auto start = Clock::now();
  Pass p;
  for (const auto& f : files) {
    auto reader = vandrel::PacketReader::OpenFile(platform, f);
    // One Packet takes all the pieces of a file in order, so it must outlive the inner loop; the
    // next file starts with a new one.
    vandrel::Packet packet;
    while (!reader->done())
      p.messages += packet.ReadPiece(reader->NextPiece(), [](const vandrel::PacketMessage&) {});
  }
  p.seconds = Seconds(start);
  return p;
}

// Parsing alone, from packets already in memory.
Pass ParseInMemory(const std::vector<std::string>& images) {
  const auto start = Clock::now();
  Pass p;
  for (const auto& image : images) {
    // Built and destroyed inside the loop, so the time includes freeing the parsed messages as
    // well as making them.
    vandrel::Packet packet;
    packet.LoadFromBuffer(image);
    p.messages += packet.messages.size();
  }
  p.seconds = Seconds(start);
  return p;
}

// Keeps the whole Pass of the fastest round, so the count and the time divided later belong to the
// same round. Rounds of 0.9, 0.7 and 0.8 s give the 0.7 s one; `rounds` must be at least 1, or the
// result stays all zeros.
template <class F>
Pass Best(int rounds, F f) {
  Pass best;
  for (int i = 0; i < rounds; ++i) {
    const Pass p = f();
    if (i == 0 || p.seconds < best.seconds) best = p;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `dir` holds the real
  // path afterwards.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vandrel-pktbench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  vandrel::CorpusOptions options;
  options.bytes = megabytes << 20;
  options.per_packet = 100;
  options.dup_share = 0.1;
  options.seed = 1;
  const auto gen_start = Clock::now();
  const vandrel::CorpusStats stats = vandrel::GenerateCorpus(dir, options);
  std::printf("corpus: %d packets, %llu messages, %.1f MB, generated in %.1f s\n", stats.packets,
              static_cast<unsigned long long>(stats.messages), stats.bytes / 1048576.0,
              Seconds(gen_start));

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  vandrel::Platform& platform = vandrel::HostPlatform();
  // Loaded before any timed pass, so ParseInMemory touches no files; the whole corpus stays in
  // memory until the end.
  std::vector<std::string> images;
  for (const auto& f : files) images.push_back(vandrel::ReadWholeFile(platform, f));

  const double mb = stats.bytes / 1048576.0;
  const int rounds = 3;
  ReadAll(platform, files);  // warm the page cache
  const Pass read = Best(rounds, [&] { return ReadAll(platform, files); });
  const Pass parse = Best(rounds, [&] { return ParseAll(platform, files); });
  const Pass memory = Best(rounds, [&] { return ParseInMemory(images); });

  std::printf("read whole files: %.0f MB, %.0f MB/s\n", mb, mb / read.seconds);
  // The ratio is parsing time over plain reading time: 0.30 s against 0.10 s prints 3.00, and 1.00
  // would mean that parsing adds nothing to the read.
  std::printf("read in pieces: %.0f MB, %.0f msgs/s, %.0f MB/s, read ratio %.2f\n", mb,
              parse.messages / parse.seconds, mb / parse.seconds, parse.seconds / read.seconds);
  std::printf("parse in memory: %.0f MB, %.0f msgs/s, %.0f MB/s\n", mb,
              memory.messages / memory.seconds, mb / memory.seconds);

  std::filesystem::remove_all(dir);
  return 0;
}
