// The duplicate phase against the toss: Check over 1,000,000 records, 30% of them duplicates,
// against a full 16 MiB ring (4,194,304 keys) loaded from a file, with the load and the save.
// The baseline is the toss's own share of the run that builds the store: AddMessage of the same
// 1,000,000 messages (already parsed, in memory) into a fresh in-memory store. Packet parsing is
// left out of the baseline, so the ratios printed are upper bounds of the share in a real run.
// Usage: dupecheck_bench [MESSAGES] (default 1000000).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dupecheck/duplicate_checker.h"
#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "util/bytes.h"
#include "util/stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using vandrel::DuplicateAction;
using vandrel::DuplicateChecker;
using vandrel::MessageStore;
using vandrel::PacketMessage;

constexpr int32_t kRingBytes = 16 << 20;
constexpr uint32_t kRingKeys = kRingBytes / 4;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A bijection on 32 bits (the murmur3 finaliser): distinct inputs give distinct keys, and
// Key(i + 1) is never 0.
uint32_t Key(uint32_t i) {
  i ^= i >> 16;
  i *= 0x85EBCA6Bu;
  i ^= i >> 13;
  i *= 0xC2B2AE35u;
  i ^= i >> 16;
  return i;
}

std::vector<PacketMessage> MakeMessages(uint32_t count) {
  std::mt19937 rng(11);
  std::vector<PacketMessage> out;
  out.reserve(count);
  // Duplicates come from the newer part of the ring, which the new keys of this run do not
  // overwrite before they are examined (the file fills the ring exactly, so its oldest entry is
  // the first one and the run's new keys replace entries from there on).
  const uint32_t safe_from = count;
  for (uint32_t i = 0; i < count; ++i) {
    PacketMessage m;
    if (rng() % 10 < 3) {
      m.msg_id = Key(safe_from + 1 + rng() % (kRingKeys - safe_from));
    } else {
      m.msg_id = Key(kRingKeys + 1 + i);
    }
    m.area = "AREA." + std::to_string(i % 40);
    m.from_name = "Sender " + std::to_string(i % 997);
    m.to_name = "All";
    m.origin_addr = "2:5020/" + std::to_string(i % 5000);
    m.subject = "Re: subject number " + std::to_string(i % 3001);
    m.date_time = 37000.25 + i / 86400.0;
    std::vector<std::string> lines;
    for (int l = 0; l < 12; ++l)
      lines.push_back("Line " + std::to_string(l) + " of message " + std::to_string(i) +
                      ", some ordinary echomail text to give it a body.");
    m.SetLines(lines);
    out.push_back(std::move(m));
  }
  return out;
}

std::string MakeRingFile() {
  std::string bytes(kRingBytes, '\0');
  for (uint32_t i = 0; i < kRingKeys; ++i)
    vandrel::PutLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 * i, Key(i + 1));
  return bytes;
}

struct Phase {
  double toss = 0, load = 0, check = 0, save = 0;
  int32_t found = 0;
  int left = 0;
};

Phase Run(vandrel::Platform& platform, const std::vector<PacketMessage>& messages,
          const std::string& ring_file, const std::string& saved_file,
          DuplicateAction::Kind action) {
  Phase p;
  MessageStore db(platform);
  auto start = Clock::now();
  for (const PacketMessage& m : messages) db.AddMessage(m);
  p.toss = Seconds(start);

  start = Clock::now();
  DuplicateChecker checker(kRingBytes);
  checker.LoadFromFile(platform, ring_file);
  p.load = Seconds(start);

  vandrel::MsgIdSerials serials(0x10000000);
  const DuplicateAction settings{action, "_Duplicates_"};
  start = Clock::now();
  p.found = checker.Check(db, settings, serials);
  p.check = Seconds(start);
  p.left = db.Count();

  start = Clock::now();
  checker.SaveToFile(platform, saved_file);
  p.save = Seconds(start);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count =
      argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
  if (count == 0 || count >= kRingKeys) {
    std::fprintf(stderr, "MESSAGES must be 1 .. %u\n", kRingKeys - 1);
    return 2;
  }
  char dir_template[] = "/tmp/dupecheck_bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  vandrel::FixedClockPlatform platform(vandrel::HostPlatform(), 45000.5);
  const std::string ring_file = std::string(dir) + "/dup.db";
  const std::string saved_file = std::string(dir) + "/dup.new";
  {
    auto out = platform.OpenFile(ring_file, vandrel::OpenMode::kCreate);
    const std::string bytes = MakeRingFile();
    out->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  const std::vector<PacketMessage> messages = MakeMessages(count);

  std::printf(
      "baseline \"toss\": AddMessage of the same %u parsed messages into a fresh "
      "in-memory store; packet reading and parsing are not in it, so the ratios are "
      "upper bounds for a real run\n",
      count);
  // The first store of the process is built in fresh memory, as in a real run (page faults
  // included); later ones reuse the memory the previous store freed, a faster and so stricter
  // baseline.
  const struct {
    DuplicateAction::Kind action;
    const char* name;
  } runs[] = {{DuplicateAction::Kind::kDelete, "delete, cold toss"},
              {DuplicateAction::Kind::kDelete, "delete, warm toss"},
              {DuplicateAction::Kind::kMove, "move, warm toss"}};
  for (const auto& r : runs) {
    const Phase p = Run(platform, messages, ring_file, saved_file, r.action);
    const double phase = p.load + p.check + p.save;
    std::printf(
        "%s: %u records, %d duplicates, %d left, full 16 MiB ring (%u keys): toss %.3f s, "
        "check %.3f s (ratio %.3f), load %.3f s, save+flush %.3f s, "
        "load+check+save %.3f s (ratio %.3f)\n",
        r.name, count, p.found, p.left, kRingKeys, p.toss, p.check, p.check / p.toss, p.load,
        p.save, phase, phase / p.toss);
  }
  unlink(ring_file.c_str());
  unlink(saved_file.c_str());
  rmdir(dir);
  return 0;
}
