// Sorts and saves a store of 1,000,000 messages of about 1.4 KB and compares the save's byte
// rate with a plain write of as many bytes. Neither side is flushed to disk, so both measure
// the same path into the page cache. Last, the time to free the sorted store.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "util/date_time.h"
#include "util/stream.h"
#include "util/strutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using vandrel::OpenMode;
using vandrel::Platform;
using vandrel::Stream;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Streams whose Flush does not wait for the disk.
class NoSyncPlatform : public vandrel::PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    struct NoSync : Stream {
      explicit NoSync(std::unique_ptr<Stream> s) : inner(std::move(s)) {}
      int64_t Read(void* b, int64_t n) override { return inner->Read(b, n); }
      int64_t Write(const void* b, int64_t n) override { return inner->Write(b, n); }
      int64_t Seek(int64_t o, int w) override { return inner->Seek(o, w); }
      int64_t Size() override { return inner->Size(); }
      std::unique_ptr<Stream> inner;
    };
    return std::make_unique<NoSync>(target().OpenFile(path, mode));
  }
};

uint32_t Next(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 8;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRecords = 1000000;
  Platform& host = vandrel::HostPlatform();
  NoSyncPlatform platform(host);
  char dir_template[] = "/tmp/vandrel-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = std::string(dir_template) + "/";

  // ~16 lines of ~72 bytes: a text of about 1.15 KB, a record of about 1.4 KB.
  std::vector<std::string> areas;
  for (int i = 0; i < 60; ++i) areas.push_back(vandrel::StrPrintf("RU.ECHO.AREA%02d", i));
  auto store = std::make_unique<vandrel::MessageStore>(platform);
  vandrel::MessageStore& db = *store;
  uint32_t seed = 1;
  auto t0 = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    vandrel::PacketMessage m;
    m.area = areas[Next(&seed) % areas.size()];
    m.date_time = 36526 + Next(&seed) % 3650 + (Next(&seed) % 86400) / 86400.0;
    m.from_name = "Some Sender";
    m.to_name = "All";
    m.subject = "A subject line of a typical length";
    m.origin_addr = "2:5020/1234.5";
    m.msg_id = static_cast<uint32_t>(i);
    std::vector<std::string> lines;
    int n = 12 + Next(&seed) % 9;
    for (int l = 0; l < n; ++l)
      lines.push_back(std::string(40 + Next(&seed) % 64, static_cast<char>('a' + l % 26)));
    lines.push_back(" * Origin: A station somewhere (2:5020/1234.5)");
    m.SetLines(lines);
    db.AddMessage(m);
  }
  const double build_s = Seconds(t0);

  t0 = Clock::now();
  db.Sort();
  const double sort_s = Seconds(t0);

  // The save and the plain write take turns, five times each, and the median of each counts:
  // the page cache, writeback and other work on the machine make single runs vary a lot.
  int64_t bytes = 0;
  size_t files = 0;
  std::vector<double> save_runs, plain_runs;
  std::string piece(size_t{1} << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    t0 = Clock::now();
    vandrel::SaveResult saved = db.SaveToFiles(dir, "", 0);
    save_runs.push_back(Seconds(t0));
    files = saved.files.size();
    bytes = 0;
    for (const auto& f : saved.files) {
      bytes += host.OpenFile(f.first, OpenMode::kRead)->Size();
      (void)host.DeleteFile(f.first);  // work files; one left behind changes no figure
    }
    // The same number of bytes in as many files, written in pieces of 1 MiB.
    t0 = Clock::now();
    int64_t left = bytes;
    for (size_t k = 0; k < files; ++k) {
      auto s = host.OpenFile(dir + "plain" + std::to_string(k), OpenMode::kCreate);
      int64_t file_left = k + 1 == files ? left : bytes / static_cast<int64_t>(files);
      left -= file_left;
      while (file_left > 0) {
        int64_t n = std::min<int64_t>(file_left, static_cast<int64_t>(piece.size()));
        s->WriteBuffer(piece.data(), n);
        file_left -= n;
      }
    }
    plain_runs.push_back(Seconds(t0));
    for (size_t k = 0; k < files; ++k) (void)host.DeleteFile(dir + "plain" + std::to_string(k));
  }
  rmdir(dir_template);
  // After the sort the records lie all over the heap, as at the end of a run.
  t0 = Clock::now();
  store.reset();
  const double free_s = Seconds(t0);
  const double save_s = Median(save_runs);
  const double plain_s = Median(plain_runs);

  const double mb = bytes / 1e6;
  std::printf("%d records, %.0f MB in %zu files, build %.0f msgs/s\n", kRecords, mb, files,
              kRecords / build_s);
  std::printf("sort %.0f msgs/s (%.2f s), save %.0f MB/s (%.2f s)\n", kRecords / sort_s, sort_s,
              mb / save_s, save_s);
  std::printf(
      "sort+save %.0f msgs/s, %.0f MB/s, plain write %.0f MB/s, ratio %.2f (target >= 0.70)\n",
      kRecords / (sort_s + save_s), mb / (sort_s + save_s), mb / plain_s,
      (mb / (sort_s + save_s)) / (mb / plain_s));
  std::printf("free the sorted store %.3f s (%.0f ns a record)\n", free_s, free_s * 1e9 / kRecords);
  return 0;
}
