// A whole run of the real binary over generated corpora of packets (about 100 messages each),
// against a plain copy of the same files and against the same copy with every file flushed to
// disk. Packets are kept, there is no duplicate check and no filter; the output directory starts
// empty and the cache is warm (one untimed round first). Each figure is the best of --reps.
// The same run with the duplicate check on and with a rule book of 50 blocks, taking turns with
// the plain run, shows what those phases add.
//
// With --chrs-share F, a share F of the corpus's messages is in KOI8-R and UTF-8 with CHRS lines,
// and the run with decode_chrs=1 takes turns with the plain run as well.
//
// Usage: run_bench [--sizes 200M,1G] [--reps N] [--no-phases] [--chrs-share F] [--keep]
// Work files go to a fresh directory under $TMPDIR, or under the build directory when TMPDIR is
// not set, and are removed at the end (--keep leaves them).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kDupRingBytes = 16 << 20;
constexpr size_t kCopyBlock = size_t{1} << 20;

// The work directory, removed on the way out unless --keep was given.
fs::path g_work;
bool g_keep = false;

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

// Writeback of one measurement must not slow the next one down.
void SettleDisk() { ::sync(); }

// Runs argv with `cwd` as current directory and standard output into `out_file`; returns the
// exit status and the child's own resource usage.
int Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_file,
          struct rusage* usage) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) _exit(127);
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

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies every file of `from` into `to` through one buffer; with `flush`, each file is synced
// before it is closed.
void CopyFiles(const fs::path& from, const std::vector<FileInfo>& files, const fs::path& to,
               bool flush) {
  static std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
  for (const auto& f : files) {
    const int in = ::open((from / f.name).c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((to / f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) Fail("cannot open " + f.name + " for the copy");
    for (;;) {
      const ssize_t got = ::read(in, buffer.get(), kCopyBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) Fail("read error in the copy");
      if (got == 0) break;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out, buffer.get() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) Fail("write error in the copy");
        done += put;
      }
    }
    if (flush && ::fsync(out) != 0) Fail("fsync failed in the copy");
    ::close(in);
    ::close(out);
  }
}

// A rule book of 50 blocks of three rules over the corpus's areas (and a few it lacks): spam is
// deleted, mail to or from Sysop copied, robots' mail moved. Few messages match, so the output
// stays about as large as without filters.
std::string RuleBook() {
  static const char* const kStems[] = {"RU.COMPUTERS", "SU.GENERAL",  "RU.OS2",    "SU.HARDW",
                                       "RU.FIDONET",   "SU.BOOKS",    "RU.MODEMS", "N5020.TALK",
                                       "RU.LINUX",     "SU.MAGIC",    "RU.GOLDED", "SU.TALKS",
                                       "RU.SPORT",     "SU.MUSIC.RU", "RU.HUMOR",  "SU.POL"};
  std::string text;
  for (int b = 0; b < 50; ++b) {
    // The corpus names area i after stem i % 16, with ".<i / 16>" from the 17th area on.
    const std::string area =
        b < 16 ? kStems[b] : std::string(kStems[b % 16]) + "." + std::to_string(b / 16);
    text += "area:" + area + "\n";
    text += "mask:*,*,*,[SPAM,Spam,Buy ]*\naction:delete\n";
    text += "mask:*,*,Sysop,*\nmask:Sysop,*,*,*\naction:copy PERSONAL\n";
    text += "mask:Robot*,*,*,*\naction:move ROBOTS\n";
  }
  return text;
}

enum class Phases { kNone, kDupCheck, kFilters, kDecodeChrs };

void WriteConfig(const fs::path& work, Phases phases) {
  std::ofstream ini(work / "toss_cfg.ini", std::ios::binary | std::ios::trunc);
  ini << "[Directories]\nInbound=in\nTossed_PDB=out\n\n[Options]\n"
         "auto_fill_area_list=1\ndelete_pkt_after_toss=0\npkt_size_limit=0\n"
         "append_to_last_file=0\nlog_file_name=vandrel.log\n";
  if (phases == Phases::kDupCheck)
    ini << "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=" << kDupRingBytes
        << "\nDupCheckerAction=delete\n";
  if (phases == Phases::kDecodeChrs) ini << "decode_chrs=1\n";
  if (phases == Phases::kFilters) ini << "\n[output_filters]\n" << RuleBook();
  if (!ini) Fail("cannot write toss_cfg.ini");
}

struct RunFigures {
  double seconds = 0;
  uint64_t max_rss = 0;  // bytes
  uint64_t pdb_bytes = 0;
  long messages = 0;
};

// One run of the binary over work/in into an empty work/out.
RunFigures TimedRun(const fs::path& work) {
  FreshDir(work / "out");
  fs::remove(work / "vandrel.log");
  fs::remove(work / "dupes.dat");
  SettleDisk();
  struct rusage usage {};
  const auto start = Clock::now();
  const int code = Spawn({(work / "vandrel").string()}, work, work / "stdout.txt", &usage);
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
  f.pdb_bytes = TotalSize(ListFiles(work / "out", ".pdb"));
  return f;
}

// The best run of each configuration. The configurations take turns, so that a change in the
// machine's load during the benchmark falls on all of them alike.
std::vector<RunFigures> BestRuns(const fs::path& work, const std::vector<Phases>& configs,
                                 int reps) {
  std::vector<RunFigures> best(configs.size());
  for (int i = -1; i < reps; ++i) {
    for (size_t c = 0; c < configs.size(); ++c) {
      WriteConfig(work, configs[c]);
      RunFigures f = TimedRun(work);
      if (i < 0) continue;  // the first round warms the cache and the binary's pages
      const uint64_t max_rss = std::max(best[c].max_rss, f.max_rss);
      if (i == 0 || f.seconds < best[c].seconds) best[c] = f;
      best[c].max_rss = max_rss;
    }
  }
  return best;
}

double BestCopy(const fs::path& work, const std::vector<FileInfo>& files, bool flush, int reps) {
  double best = 0;
  for (int i = 0; i < reps; ++i) {
    FreshDir(work / "copy");
    SettleDisk();
    const auto start = Clock::now();
    CopyFiles(work / "in", files, work / "copy", flush);
    const double s = Seconds(start);
    if (i == 0 || s < best) best = s;
  }
  fs::remove_all(work / "copy");
  return best;
}

struct CorpusResult {
  double mb = 0;
  double seconds = 0;
};

CorpusResult BenchCorpus(const fs::path& work, uint64_t bytes, int reps, bool phases,
                         const std::string& chrs_share) {
  FreshDir(work / "in");
  struct rusage unused {};
  const std::string size_arg = std::to_string(bytes);
  std::vector<std::string> pktgen = {std::string(VANDREL_TOOLS_DIR) + "/vandrel-pktgen",
                                     "corpus",
                                     "--dir",
                                     (work / "in").string(),
                                     "--bytes",
                                     size_arg,
                                     "--per-packet",
                                     "100"};
  if (!chrs_share.empty()) pktgen.insert(pktgen.end(), {"--chrs-share", chrs_share});
  const int code = Spawn(pktgen, work, work / "pktgen.txt", &unused);
  if (code != 0) Fail("vandrel-pktgen failed: " + ReadText(work / "pktgen.txt"));
  const std::vector<FileInfo> packets = ListFiles(work / "in", ".pkt");
  const uint64_t corpus_bytes = TotalSize(packets);
  uint64_t largest = 0;
  for (const auto& p : packets) largest = std::max(largest, p.size);
  const double mb = static_cast<double>(corpus_bytes) / kMiB;

  std::vector<Phases> configs = {Phases::kNone};
  if (phases) configs.insert(configs.end(), {Phases::kDupCheck, Phases::kFilters});
  if (!chrs_share.empty()) configs.push_back(Phases::kDecodeChrs);
  const std::vector<RunFigures> runs = BestRuns(work, configs, reps);
  const RunFigures& run = runs[0];
  const double plain = BestCopy(work, packets, false, reps);
  const double flushed = BestCopy(work, packets, true, reps);
  const double memory_target =
      2.0 * static_cast<double>(run.pdb_bytes) + static_cast<double>(largest) + 64.0 * kMiB;
  const double ratio = run.seconds / flushed;
  std::printf(
      "%.0f MB, %zu packets, %ld msgs: run %.3f s, %.0f msgs/s, %.0f MB/s; plain copy %.3f s "
      "(%.0f MB/s), ratio %.2f; flushed copy %.3f s (%.0f MB/s), ratio %.2f (target <= 1.5%s); "
      "peak memory %.1f MiB, .pdb bytes %.1f MiB, largest packet %.2f MiB, memory target %.1f "
      "MiB (%s)\n",
      mb, packets.size(), run.messages, run.seconds,
      static_cast<double>(run.messages) / run.seconds, mb / run.seconds, plain, mb / plain,
      run.seconds / plain, flushed, mb / flushed, ratio, ratio <= 1.5 ? ", met" : ", MISSED",
      static_cast<double>(run.max_rss) / kMiB, static_cast<double>(run.pdb_bytes) / kMiB,
      static_cast<double>(largest) / kMiB, memory_target / kMiB,
      static_cast<double>(run.max_rss) <= memory_target ? "met" : "MISSED");

  if (phases) {
    const RunFigures& dup = runs[1];
    const RunFigures& filt = runs[2];
    const double dup_share = dup.seconds / run.seconds - 1;
    const double filt_share = filt.seconds / run.seconds - 1;
    std::printf(
        "%.0f MB, duplicate check on (%d MiB ring, delete): run %.3f s, %ld msgs tossed, %+.1f%% "
        "(target <= +25%%%s); 50-block rule book: run %.3f s, %ld msgs tossed, %+.1f%% "
        "(target <= +10%%%s)\n",
        mb, kDupRingBytes >> 20, dup.seconds, static_cast<long>(dup.messages), 100 * dup_share,
        dup_share <= 0.25 ? ", met" : ", MISSED", filt.seconds, filt.messages, 100 * filt_share,
        filt_share <= 0.10 ? ", met" : ", MISSED");
  }
  if (!chrs_share.empty()) {
    const RunFigures& decode = runs.back();
    const double share = decode.seconds / run.seconds - 1;
    std::printf(
        "%.0f MB, %s of the messages in KOI8-R or UTF-8, decode_chrs=1: run %.3f s, %+.1f%% "
        "(target <= +10%%%s)\n",
        mb, chrs_share.c_str(), decode.seconds, 100 * share, share <= 0.10 ? ", met" : ", MISSED");
  }
  std::fflush(stdout);
  fs::remove_all(work / "in");
  fs::remove_all(work / "out");
  return {mb, run.seconds};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {uint64_t{200} << 20, uint64_t{1} << 30};
  int reps = 3;
  bool phases = true;
  std::string chrs_share;  // empty: none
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
    } else if (arg == "--no-phases") {
      phases = false;
    } else if (arg == "--chrs-share" && i + 1 < argc) {
      chrs_share = argv[++i];
    } else if (arg == "--keep") {
      g_keep = true;
    } else {
      Fail("usage: run_bench [--sizes 200M,1G] [--reps N] [--no-phases] [--chrs-share F] [--keep]");
    }
  }

  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base =
      tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path(VANDREL_TOOLS_DIR).parent_path();
  std::string pattern = (base / "run_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    Fail("cannot create a directory under " + base.string());
  const fs::path work = pattern;
  g_work = work;
  // The binary reads toss_cfg.ini from its own directory.
  fs::create_symlink(VANDREL_BINARY, work / "vandrel");

  // At its fullest the directory holds a corpus, a run's output or a copy of the corpus, and
  // the duplicate database.
  const uint64_t largest_size = *std::max_element(sizes.begin(), sizes.end());
  struct statvfs vfs {};
  if (::statvfs(work.c_str(), &vfs) != 0) Fail("statvfs failed");
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t needed = 3 * largest_size + (uint64_t{256} << 20);
  std::printf("work directory %s, %.1f GiB free, %.1f GiB needed\n", work.c_str(),
              static_cast<double>(free_bytes) / (kMiB * 1024),
              static_cast<double>(needed) / (kMiB * 1024));
  if (free_bytes < needed) Fail("not enough free space");

  std::vector<CorpusResult> results;
  for (uint64_t size : sizes) results.push_back(BenchCorpus(work, size, reps, phases, chrs_share));
  if (results.size() >= 2) {
    const CorpusResult& small = results.front();
    const CorpusResult& big = results.back();
    const double per_small = small.seconds / small.mb * 1000;
    const double per_big = big.seconds / big.mb * 1000;
    const double r = per_big / per_small;
    std::printf(
        "time per MB: %.0f MB %.3f ms, %.0f MB %.3f ms, ratio %.3f (target within 20%%%s)\n",
        big.mb, per_big, small.mb, per_small, r, r <= 1.2 && r >= 1 / 1.2 ? ", met" : ", MISSED");
  }
  RemoveWork();
  return 0;
}
