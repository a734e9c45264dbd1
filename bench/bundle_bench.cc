// Unpacking a set of ZIP bundles made by Info-ZIP's zip from a vandrel-pktgen corpus, as the run
// does it (each bundle checked whole, its packets written and flushed, journal, renames, bundle
// deleted), against what it costs at least: `unzip -p` of the bundles to /dev/null plus `cp` of
// the packets and `sync FILE...` of the copies. The two take turns, the cache is warm (one
// untimed round first), and each figure is the median of --reps rounds.
//
// Usage: bundle_bench [--bytes 200M] [--per-bundle 10] [--reps 5] [--keep]
// Needs zip and unzip on PATH. Work files go to a fresh directory under $TMPDIR, or under the
// build directory when TMPDIR is not set, and are removed at the end (--keep leaves them).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle/bundle_unpacker.h"
#include "platform/platform.h"
#include "util/strutil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_work;
bool g_keep = false;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bundle_bench: %s\n", what.c_str());
  std::error_code ignored;
  if (!g_work.empty() && !g_keep) fs::remove_all(g_work, ignored);
  std::exit(1);
}

// Runs argv (argv[0] looked up on PATH) in `cwd` with standard output to `out` ("" keeps it);
// fails the benchmark unless it exits with 0.
void Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const char* out = "") {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    if (*out && !std::freopen(out, "w", stdout)) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(argv[0] + " failed");
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void FreshDir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bytes = "200M";
  int per_bundle = 10, reps = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bytes" && i + 1 < argc) {
      bytes = argv[++i];
    } else if (arg == "--per-bundle" && i + 1 < argc) {
      per_bundle = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--keep") {
      g_keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: bundle_bench [--bytes 200M] [--per-bundle 10] [--reps 5]"
                   " [--keep]\n");
      return 2;
    }
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base = tmpdir ? fs::path(tmpdir) : fs::path(VANDREL_TOOLS_DIR).parent_path();
  char pattern[] = "bundle_bench.XXXXXX";
  g_work = base / pattern;
  std::string templ = g_work.string();
  if (!::mkdtemp(templ.data())) Fail("cannot make a work directory under " + base.string());
  g_work = templ;

  // The corpus, and bundles of --per-bundle packets each.
  const fs::path corpus = g_work / "corpus", bundles = g_work / "bundles";
  fs::create_directories(bundles);
  fs::create_directories(corpus);
  Spawn({std::string(VANDREL_TOOLS_DIR) + "/vandrel-pktgen", "corpus", "--dir", corpus.string(),
         "--bytes", bytes},
        g_work, "/dev/null");
  const std::vector<std::string> packets = Names(corpus);
  uint64_t packet_bytes = 0;
  for (const auto& p : packets) packet_bytes += fs::file_size(corpus / p);
  for (size_t first = 0, n = 0; first < packets.size(); first += per_bundle, ++n) {
    std::vector<std::string> args = {"zip", "-q", "-X", "-j",
                                     (bundles / vandrel::StrPrintf("%08zX.SU0", n)).string()};
    for (size_t i = first; i < std::min(packets.size(), first + per_bundle); ++i)
      args.push_back((corpus / packets[i]).string());
    Spawn(args, g_work);
  }
  const std::vector<std::string> bundle_names = Names(bundles);
  uint64_t bundle_bytes = 0;
  for (const auto& b : bundle_names) bundle_bytes += fs::file_size(bundles / b);

  const fs::path in = g_work / "in", out = g_work / "out", copy = g_work / "copy";
  std::vector<double> ours, reference;
  for (int round = 0; round <= reps; ++round) {
    // Ours: the unpacker over the host, as a run with unpack_bundles=1 calls it.
    FreshDir(in);
    FreshDir(out);
    for (const auto& b : bundle_names) fs::copy_file(bundles / b, in / b);
    ::sync();
    auto start = Clock::now();
    {
      vandrel::BundleUnpacker unpacker(vandrel::HostPlatform(), in.string() + "/",
                                       out.string() + "/");
      const vandrel::JournalWarn fail = [](const std::string& path, const std::string& reason) {
        Fail(path + ": " + reason);
      };
      try {
        unpacker.Recover(fail);
        for (const std::string& name : unpacker.FindBundles(fail)) {
          const vandrel::StageOutcome outcome = unpacker.Stage(name);
          if (!outcome.ok) Fail(name + ": " + outcome.reason);
        }
        if (!unpacker.Commit(fail).empty()) Fail("the commit dropped a bundle");
      } catch (const vandrel::Error& e) {
        Fail(e.what());
      }
    }
    const double ours_s = Seconds(start);
    if (Names(in).size() != packets.size()) Fail("the unpack left other files than its packets");

    // The least it costs: inflate everything, then copy and flush the packets.
    FreshDir(copy);
    ::sync();
    start = Clock::now();
    Spawn({"unzip", "-p", "-qq", (bundles / "*.SU0").string()}, g_work, "/dev/null");
    std::vector<std::string> cp = {"cp"}, sync = {"sync"};
    for (const auto& p : packets) {
      cp.push_back((corpus / p).string());
      sync.push_back((copy / p).string());
    }
    cp.push_back(copy.string());
    Spawn(cp, g_work);
    Spawn(sync, g_work);
    const double reference_s = Seconds(start);
    if (round == 0) continue;  // warms the cache
    ours.push_back(ours_s);
    reference.push_back(reference_s);
  }

  std::printf("bundles: %zu (%.1f MiB), packets: %zu (%.1f MiB), %d a bundle, median of %d\n",
              bundle_names.size(), bundle_bytes / 1048576.0, packets.size(),
              packet_bytes / 1048576.0, per_bundle, reps);
  const double o = Median(ours), r = Median(reference);
  std::printf("unpack (vandrel):                   %.3f s  %.0f MiB/s of packets\n", o,
              packet_bytes / 1048576.0 / o);
  std::printf("unzip -p + cp + sync FILE...:       %.3f s  %.0f MiB/s of packets\n", r,
              packet_bytes / 1048576.0 / r);
  std::printf("vandrel / reference:                %.2f\n", o / r);
  std::error_code ignored;
  if (!g_keep) fs::remove_all(g_work, ignored);
  return 0;
}
