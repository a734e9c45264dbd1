// Whole runs of the real binary over generated corpora of echomail packets, against two
// baselines that write the same amount of mail to disk:
//   cp+sync      `cp` of the packet files, then coreutils `sync FILE...` of the copies (one fsync
//                each), as a user would copy the mail;
//   split floor  the packets' bytes through `cat | split` into as many files as the toss writes,
//                of the same size, each flushed by `sync FILE...`: what one stream costs;
//   I/O floor    the packets read by 8 readers while 16 writers write and fsync as many files
//                as the toss writes, of its files' sizes: what the machine allows, with nothing
//                in the way.
// Every configuration takes its turn in each round (the toss, its variants and the baselines
// alternate, so a change in the machine's load falls on all alike); the figures are medians of
// --reps rounds after one untimed round that warms the cache. The runs' phase times come from the
// binary itself (VANDREL_PHASE_TIMES=1, on standard error); peak memory is the child's maxrss.
//
// Variants of the plain toss: the duplicate check against a full 16 MiB database (load, check,
// save), a rule book of 20 area blocks and $ALL$ rules that copies under 1% of the records,
// pkt_size_limit=1048576, the same mail as one packet, and (with --idle S) the plain toss after S
// idle seconds, as a scheduled run starts.
//
// With --baseline PATH the plain toss of another build of the binary takes its turn as well, so
// that an old and a new build are compared under the same load.
//
// Usage: run_bench [--sizes 200M,1G] [--reps N] [--binary PATH] [--baseline PATH] [--idle S]
//                  [--keep]
// Work files go to a fresh directory under $TMPDIR, or under the build directory when TMPDIR is
// not set, and are removed at the end (--keep leaves them).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint32_t kDupRingBytes = 16 << 20;
constexpr uint32_t kSizeLimit = 1048576;
// Messages per packet: about 10,000 packets at 1 GB.
constexpr int kPerPacket = 70;
constexpr size_t kPacketHeaderSize = 58;

constexpr int kFloorReaders = 8;
constexpr int kFloorWriters = 16;

fs::path g_work;
bool g_keep = false;
bool g_baseline = false;  // work/vandrel.base is another build to compare with
double g_idle = 0;        // seconds

void RemoveWork() {
  std::error_code ignored;
  if (!g_work.empty() && !g_keep) fs::remove_all(g_work, ignored);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "run_bench: %s\n", what.c_str());
  RemoveWork();
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

bool ParseSize(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  const std::string suffix(end);
  uint64_t scale = 1;
  if (suffix == "K" || suffix == "k") {
    scale = uint64_t{1} << 10;
  } else if (suffix == "M" || suffix == "m") {
    scale = uint64_t{1} << 20;
  } else if (suffix == "G" || suffix == "g") {
    scale = uint64_t{1} << 30;
  } else if (!suffix.empty()) {
    return false;
  }
  *out = value * scale;
  return *out > 0;
}

struct FileInfo {
  std::string name;
  uint64_t size;
};

std::vector<FileInfo> ListFiles(const fs::path& dir, const std::string& extension) {
  std::vector<FileInfo> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != extension) continue;
    out.push_back({e.path().filename().string(), static_cast<uint64_t>(e.file_size())});
  }
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

uint64_t TotalSize(const std::vector<FileInfo>& files) {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

void FreshDir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LoadLine() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "load unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

// Writeback of one measurement must not slow the next one down.
void SettleDisk() { ::sync(); }

// Runs argv in `cwd` with standard output and standard error into files and `env` added to the
// environment; returns the exit status and the child's resource usage.
int Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_file,
          const fs::path& err_file, const std::vector<std::string>& env, struct rusage* usage) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage local {};
  if (::wait4(child, &status, 0, usage ? usage : &local) != child) Fail("wait4 failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a shell command in `cwd`; fails the benchmark when it fails.
double TimedShell(const fs::path& cwd, const std::string& command) {
  const auto start = Clock::now();
  const int code =
      Spawn({"/bin/sh", "-c", command}, cwd, cwd / "sh.out", cwd / "sh.err", {}, nullptr);
  const double s = Seconds(start);
  if (code != 0) Fail("`" + command + "` failed: " + ReadText(cwd / "sh.err"));
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A rule book of 20 area blocks and one $ALL$ block over the corpus's areas: spam deleted, mail
// from one name to another copied, robots' mail moved, one network's mail copied. Well under 1%
// of the records are copies, so the output stays about as large as without filters.
std::string RuleBook() {
  static const char* const kStems[] = {"RU.COMPUTERS", "SU.GENERAL",  "RU.OS2",    "SU.HARDW",
                                       "RU.FIDONET",   "SU.BOOKS",    "RU.MODEMS", "N5020.TALK",
                                       "RU.LINUX",     "SU.MAGIC",    "RU.GOLDED", "SU.TALKS",
                                       "RU.SPORT",     "SU.MUSIC.RU", "RU.HUMOR",  "SU.POL"};
  std::string text = "area:$ALL$\nmask:*,*,*,[SPAM,Spam,Buy ]*\naction:delete\n";
  text += "mask:*,2:5000/1*,*,*\naction:copy NET5000\n";
  for (int b = 0; b < 20; ++b) {
    // The corpus names area i after stem i % 16, with ".<i / 16>" from the 17th area on.
    const std::string area =
        b < 16 ? kStems[b] : std::string(kStems[b % 16]) + "." + std::to_string(b / 16);
    text += "area:" + area + "\n";
    text += "mask:Robot*,*,*,*\naction:move ROBOTS\n";
    text += "mask:Ivan Petrov,*,Sergey Ivanov,*\nmask:Sysop,*,*,*\naction:copy PERSONAL\n";
    text += "mask:*,*,*,[Win,DOS]*\naction:delete\n";
  }
  return text;
}

enum class Kind { kPlain, kDupCheck, kFilters, kSizeLimit, kOnePacket, kIdle, kBaseline };

struct Config {
  const char* label;
  Kind kind;
};

void WriteConfig(const fs::path& work, Kind kind) {
  std::ofstream ini(work / "toss_cfg.ini", std::ios::binary | std::ios::trunc);
  ini << "[Directories]\nInbound=" << (kind == Kind::kOnePacket ? "one" : "in")
      << "\nTossed_PDB=out\n\n[Options]\n"
         "auto_fill_area_list=1\ndelete_pkt_after_toss=0\npkt_size_limit="
      << (kind == Kind::kSizeLimit ? kSizeLimit : 0)
      << "\nappend_to_last_file=0\nlog_file_name=vandrel.log\n";
  if (kind == Kind::kDupCheck)
    ini << "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=" << kDupRingBytes
        << "\nDupCheckerAction=delete\n";
  if (kind == Kind::kFilters) ini << "\n[output_filters]\n" << RuleBook();
  if (!ini) Fail("cannot write toss_cfg.ini");
}

// A ring database filled to the last entry with keys no corpus message carries (the corpus
// walks its serials by an odd step from a random base; these walk by another).
void WriteFullDupDatabase(const fs::path& path) {
  std::vector<uint32_t> keys(kDupRingBytes / 4);
  uint32_t key = 0x13572468;
  for (auto& k : keys) {
    key = key * 1664525u + 1013904223u;
    k = key | 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(keys.data()),
            static_cast<std::streamsize>(keys.size() * 4));
  if (!out) Fail("cannot write the duplicate database");
}

// The same mail as one packet: the first packet's header, every packet's messages, one end.
void WriteOnePacket(const fs::path& in, const std::vector<FileInfo>& packets, const fs::path& to) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  bool first = true;
  for (const auto& p : packets) {
    const std::string bytes = ReadText(in / p.name);
    if (bytes.size() < kPacketHeaderSize + 2) Fail("short packet " + p.name);
    if (first) out.write(bytes.data(), kPacketHeaderSize);
    first = false;
    out.write(bytes.data() + kPacketHeaderSize,
              static_cast<std::streamsize>(bytes.size() - kPacketHeaderSize - 2));
  }
  out.write("\0\0", 2);
  if (!out) Fail("cannot write the one-packet corpus");
}

struct RunFigures {
  double seconds = 0;
  uint64_t max_rss = 0;  // bytes
  uint64_t pdb_bytes = 0;
  size_t pdb_files = 0;
  uint64_t largest_pdb = 0;
  std::vector<uint64_t> pdb_sizes;
  uint64_t records = 0;
  long messages = 0;
  double cpus = 0;                       // CPU time over wall time
  std::map<std::string, double> phases;  // seconds, from the binary's phase times
};

uint64_t CountRecords(const fs::path& dir, const std::vector<FileInfo>& files) {
  uint64_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(dir / f.name, std::ios::binary);
    unsigned char header[78];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) Fail("short .pdb " + f.name);
    total += static_cast<uint64_t>(header[76]) << 8 | header[77];
  }
  return total;
}

// "vandrel: phase times: toss 1.234 s, sort 0.012 s, ..., total 2.345 s"
std::map<std::string, double> ParsePhases(const std::string& err) {
  std::map<std::string, double> phases;
  const size_t at = err.find("phase times:");
  if (at == std::string::npos) return phases;
  std::stringstream line(err.substr(at + 12, err.find('\n', at) - at - 12));
  std::string name, value, unit;
  while (line >> name >> value >> unit) phases[name] = std::atof(value.c_str());
  return phases;
}

// One run of the binary into an empty work/out.
RunFigures TimedRun(const fs::path& work, Kind kind) {
  WriteConfig(work, kind == Kind::kBaseline ? Kind::kPlain : kind);
  FreshDir(work / "out");
  fs::remove(work / "vandrel.log");
  fs::remove(work / "dupes.dat");
  if (kind == Kind::kDupCheck) fs::copy_file(work / "dupes.full", work / "dupes.dat");
  SettleDisk();
  if (kind == Kind::kIdle) std::this_thread::sleep_for(std::chrono::duration<double>(g_idle));
  struct rusage usage {};
  const auto start = Clock::now();
  const int code =
      Spawn({(work / (kind == Kind::kBaseline ? "vandrel.base" : "vandrel")).string()}, work,
            work / "stdout.txt", work / "stderr.txt", {"VANDREL_PHASE_TIMES=1"}, &usage);
  RunFigures f;
  f.seconds = Seconds(start);
  const std::string out = ReadText(work / "stdout.txt");
  if (code != 0 || out.find("Done.") == std::string::npos)
    Fail("the run failed with exit code " + std::to_string(code) + ":\n" + out.substr(0, 2000));
  const size_t at = out.find("Inbound packets: ");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "Inbound packets: %*d, messages: %ld", &f.messages) != 1)
    Fail("no totals line in the run's output");
  f.max_rss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  f.cpus = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6) /
           f.seconds;
  const auto files = ListFiles(work / "out", ".pdb");
  f.pdb_bytes = TotalSize(files);
  f.pdb_files = files.size();
  for (const auto& file : files) {
    f.largest_pdb = std::max(f.largest_pdb, file.size);
    f.pdb_sizes.push_back(file.size);
  }
  f.records = CountRecords(work / "out", files);
  f.phases = ParsePhases(ReadText(work / "stderr.txt"));
  return f;
}

struct Samples {
  std::vector<double> seconds;
  std::vector<double> cpus;
  std::map<std::string, std::vector<double>> phases;
  uint64_t max_rss = 0;
  RunFigures last;

  void Add(const RunFigures& f) {
    seconds.push_back(f.seconds);
    cpus.push_back(f.cpus);
    for (const auto& [name, s] : f.phases) phases[name].push_back(s);
    max_rss = std::max(max_rss, f.max_rss);
    last = f;
  }
  double Phase(const std::string& name) const {
    auto it = phases.find(name);
    return it == phases.end() ? 0 : Median(it->second);
  }
};

// The parallel I/O floor: kFloorReaders threads read the packets (each taking the next one)
// while kFloorWriters threads write files of `sizes` (each taking the next one) and fsync each,
// as `dd conv=fsync` would. Returns the wall time of the whole.
double ParallelIoFloor(const fs::path& in, const std::vector<FileInfo>& packets,
                       const fs::path& out, const std::vector<uint64_t>& sizes) {
  FreshDir(out);
  SettleDisk();
  std::atomic<size_t> next_packet{0}, next_file{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < kFloorReaders; ++r) {
    threads.emplace_back([&] {
      std::vector<char> buffer(size_t{1} << 20);
      for (size_t i; (i = next_packet++) < packets.size();) {
        const int fd = ::open((in / packets[i].name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          failed = true;
          return;
        }
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
      }
    });
  }
  for (int w = 0; w < kFloorWriters; ++w) {
    threads.emplace_back([&] {
      std::vector<char> buffer(size_t{1} << 20, 'x');
      for (size_t i; (i = next_file++) < sizes.size();) {
        const fs::path path = out / std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          failed = true;
          return;
        }
        for (uint64_t left = sizes[i]; left > 0;) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
          if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) failed = true;
          left -= n;
        }
        if (::fsync(fd) != 0) failed = true;
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double s = Seconds(start);
  if (failed) Fail("the parallel I/O floor failed to read or write");
  fs::remove_all(out);
  return s;
}

struct CorpusResult {
  double mb = 0;
  double seconds = 0;
};

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

CorpusResult BenchCorpus(const fs::path& work, uint64_t bytes, int reps, bool idle) {
  FreshDir(work / "in");
  const int code = Spawn({std::string(VANDREL_TOOLS_DIR) + "/vandrel-pktgen", "corpus", "--dir",
                          (work / "in").string(), "--bytes", std::to_string(bytes), "--per-packet",
                          std::to_string(kPerPacket)},
                         work, work / "pktgen.txt", work / "pktgen.err", {}, nullptr);
  if (code != 0) Fail("vandrel-pktgen failed: " + ReadText(work / "pktgen.err"));
  const std::vector<FileInfo> packets = ListFiles(work / "in", ".pkt");
  const uint64_t corpus_bytes = TotalSize(packets);
  uint64_t largest = 0;
  for (const auto& p : packets) largest = std::max(largest, p.size);
  const double mb = static_cast<double>(corpus_bytes) / kMiB;
  FreshDir(work / "one");
  WriteOnePacket(work / "in", packets, work / "one" / "00000001.pkt");
  WriteFullDupDatabase(work / "dupes.full");

  std::vector<Config> configs = {{"plain", Kind::kPlain},
                                 {"dup", Kind::kDupCheck},
                                 {"filter", Kind::kFilters},
                                 {"limit", Kind::kSizeLimit},
                                 {"one", Kind::kOnePacket}};
  if (idle) configs.push_back({"idle", Kind::kIdle});
  if (g_baseline) configs.push_back({"baseline", Kind::kBaseline});
  std::vector<Samples> runs(configs.size());
  std::vector<double> copy_s, split_s, floor_s;
  RunFigures shape;  // the plain run's output, which the split floor copies
  const std::string cp_sync = "cp in/*.pkt copy/ && sync copy/*.pkt";
  for (int round = -1; round < reps; ++round) {
    for (size_t c = 0; c < configs.size(); ++c) {
      RunFigures f = TimedRun(work, configs[c].kind);
      if (configs[c].kind == Kind::kPlain) shape = f;
      if (round >= 0) runs[c].Add(f);
    }
    FreshDir(work / "copy");
    SettleDisk();
    const double copy = TimedShell(work, cp_sync);
    fs::remove_all(work / "copy");
    FreshDir(work / "split");
    SettleDisk();
    // As many files as the toss wrote, each as large as its largest (all but its last).
    const uint64_t piece =
        std::max<uint64_t>(shape.largest_pdb, (corpus_bytes + shape.pdb_files - 1) /
                                                  std::max<size_t>(1, shape.pdb_files));
    const double split = TimedShell(work, "cat in/*.pkt | split -a 6 -b " + std::to_string(piece) +
                                              " - split/x && sync split/x*");
    fs::remove_all(work / "split");
    const double io_floor = ParallelIoFloor(work / "in", packets, work / "floor", shape.pdb_sizes);
    if (round >= 0) {
      copy_s.push_back(copy);
      split_s.push_back(split);
      floor_s.push_back(io_floor);
    }
  }

  const Samples& plain = runs[0];
  const Samples& dup = runs[1];
  const Samples& filt = runs[2];
  const Samples& limit = runs[3];
  const Samples& one = runs[4];
  const double run_s = Median(plain.seconds);
  const double copy = Median(copy_s);
  const double split = Median(split_s);
  const double vs_copy = run_s / copy;
  const double vs_split = run_s / split;
  const double io_floor = Median(floor_s);
  const double vs_floor = run_s / io_floor;
  // 96 MiB at 200 MB and 256 MiB at 1 GB, on the line through both.
  const double memory_target = (96.0 + std::max(0.0, mb - 200.0) * 160.0 / 824.0) * kMiB;
  (void)largest;
  std::printf(
      "%.0f MB, %zu packets, %ld msgs, %zu .pdb files: run %.3f s (%.0f MB/s, %.2f CPUs), ratio "
      "vs parallel I/O floor %.2f (target <= 1.25, %s), vs cp+sync %.2f, vs split floor %.2f; "
      "I/O floor (%d readers, %d writers) %.3f s, cp+sync %.3f s, split floor %.3f s; peak memory "
      "%.1f MiB, target %.1f MiB (%s); %s\n",
      mb, packets.size(), plain.last.messages, plain.last.pdb_files, run_s, mb / run_s,
      Median(plain.cpus), vs_floor, Verdict(vs_floor <= 1.25), vs_copy, vs_split, kFloorReaders,
      kFloorWriters, io_floor, copy, split, static_cast<double>(plain.max_rss) / kMiB,
      memory_target / kMiB, Verdict(static_cast<double>(plain.max_rss) <= memory_target),
      LoadLine().c_str());
  std::printf("%.0f MB, plain run phases (median s):", mb);
  for (const auto& [name, values] : plain.phases)
    std::printf(" %s %.3f", name.c_str(), Median(values));
  std::printf("\n");

  const double dup_phase = dup.Phase("dup-load") + dup.Phase("dup-check");
  const double filter_phase = filt.Phase("filter");
  const double copies =
      static_cast<double>(filt.last.records) - static_cast<double>(plain.last.records);
  const double limit_ratio = Median(limit.seconds) / run_s;
  std::printf(
      "%.0f MB, duplicate phase (full %u MiB ring: load, check, save) %.3f s, %.1f%% of the plain "
      "run (target <= 10%%, %s); filter phase (20 blocks + $ALL$, %+.0f records, %.2f%%) %.3f s, "
      "%.1f%% (target <= 10%%, %s); pkt_size_limit=%u: %zu files, run %.3f s, ratio %.2f (target "
      "<= 1.2, %s); peak memory: dup %.1f MiB, filter %.1f MiB, limit %.1f MiB\n",
      mb, kDupRingBytes >> 20, dup_phase, 100 * dup_phase / run_s,
      Verdict(dup_phase <= 0.1 * run_s), copies,
      100 * copies / static_cast<double>(std::max<uint64_t>(1, plain.last.records)), filter_phase,
      100 * filter_phase / run_s, Verdict(filter_phase <= 0.1 * run_s), kSizeLimit,
      limit.last.pdb_files, Median(limit.seconds), limit_ratio, Verdict(limit_ratio <= 1.2),
      static_cast<double>(dup.max_rss) / kMiB, static_cast<double>(filt.max_rss) / kMiB,
      static_cast<double>(limit.max_rss) / kMiB);
  const double one_time = Median(one.seconds) / run_s;
  const double one_memory =
      static_cast<double>(one.max_rss) / static_cast<double>(std::max<uint64_t>(1, plain.max_rss));
  std::printf(
      "%.0f MB, one packet against %zu: run %.3f s, ratio %.2f (target <= 1.2, %s); peak memory "
      "%.1f MiB against %.1f MiB, ratio %.2f (target <= 1.2, %s)\n",
      mb, packets.size(), Median(one.seconds), one_time, Verdict(one_time <= 1.2),
      static_cast<double>(one.max_rss) / kMiB, static_cast<double>(plain.max_rss) / kMiB,
      one_memory, Verdict(one_memory <= 1.2));
  if (g_baseline) {
    const Samples& base = runs.back();
    std::printf(
        "%.0f MB, baseline build, plain run: %.3f s, ratio %.2f of this build to it; peak memory "
        "%.1f MiB, ratio %.2f\n",
        mb, Median(base.seconds), run_s / Median(base.seconds),
        static_cast<double>(base.max_rss) / kMiB,
        static_cast<double>(plain.max_rss) /
            static_cast<double>(std::max<uint64_t>(1, base.max_rss)));
  }
  if (idle) {
    const Samples& after_idle = runs[5];
    std::printf("%.0f MB, plain run after %.0f idle seconds: %.3f s, ratio %.2f to the plain run\n",
                mb, g_idle, Median(after_idle.seconds), Median(after_idle.seconds) / run_s);
  }
  std::fflush(stdout);
  for (const char* dir : {"in", "one", "out"}) fs::remove_all(work / dir);
  fs::remove(work / "dupes.full");
  return {mb, run_s};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {uint64_t{200} << 20, uint64_t{1} << 30};
  int reps = 5;
  std::string binary = VANDREL_BINARY;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        uint64_t v = 0;
        if (!ParseSize(item, &v)) Fail("bad size " + item);
        sizes.push_back(v);
      }
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--binary" && i + 1 < argc) {
      binary = fs::absolute(argv[++i]).string();
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = fs::absolute(argv[++i]).string();
    } else if (arg == "--idle" && i + 1 < argc) {
      g_idle = std::max(0.0, std::atof(argv[++i]));
    } else if (arg == "--keep") {
      g_keep = true;
    } else {
      Fail(
          "usage: run_bench [--sizes 200M,1G] [--reps N] [--binary PATH] [--baseline PATH] "
          "[--idle S] [--keep]");
    }
  }
  if (sizes.empty()) Fail("no sizes");

  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base =
      tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path(VANDREL_TOOLS_DIR).parent_path();
  std::string pattern = (base / "run_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    Fail("cannot create a directory under " + base.string());
  const fs::path work = pattern;
  g_work = work;
  // The binary reads toss_cfg.ini from its own directory.
  fs::create_symlink(binary, work / "vandrel");
  if (!baseline.empty()) {
    fs::create_symlink(baseline, work / "vandrel.base");
    g_baseline = true;
  }

  // At its fullest the directory holds the corpus twice (packets and one packet), a run's output
  // or a copy of the corpus, and the duplicate databases.
  const uint64_t largest_size = *std::max_element(sizes.begin(), sizes.end());
  struct statvfs vfs {};
  if (::statvfs(work.c_str(), &vfs) != 0) Fail("statvfs failed");
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t needed = 4 * largest_size + (uint64_t{256} << 20);
  std::printf("binary %s; work directory %s, %.1f GiB free, %.1f GiB needed; %u cores; %s\n",
              binary.c_str(), work.c_str(), static_cast<double>(free_bytes) / (kMiB * 1024),
              static_cast<double>(needed) / (kMiB * 1024), std::thread::hardware_concurrency(),
              LoadLine().c_str());
  if (free_bytes < needed) Fail("not enough free space");

  std::vector<CorpusResult> results;
  for (uint64_t size : sizes) results.push_back(BenchCorpus(work, size, reps, g_idle > 0));
  if (results.size() >= 2) {
    const CorpusResult& small = results.front();
    const CorpusResult& big = results.back();
    const double per_small = small.seconds / small.mb * 1000;
    const double per_big = big.seconds / big.mb * 1000;
    const double r = per_big / per_small;
    std::printf(
        "time per MB: %.0f MB %.3f ms, %.0f MB %.3f ms, ratio %.3f (target within 20%%, %s)\n",
        big.mb, per_big, small.mb, per_small, r, Verdict(r <= 1.2 && r >= 1 / 1.2));
  }
  RemoveWork();
  return 0;
}
