// The in-memory file system: the platform contract, and what only it has: lexical paths, locks
// that fail instead of waiting, hard links made at set-up, and what a power cut leaves behind.
#include "platform/mem_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/testing/platform_contract.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using Files = std::map<std::string, std::string>;
using testing::ExpectThrowMsg;

// The scratch directory is the root, the file system's fixed current directory.
class MemHost : public PlatformHost {
 public:
  Platform& platform() override { return mem_; }
  std::string AbsolutePath(const std::string& name) override { return "/" + name; }
  void MakeDir(const std::string& path) override { mem_.MakeDir(path); }
  void WriteFile(const std::string& path, const std::string& bytes) override {
    mem_.WriteFile(path, bytes);
  }
  std::map<std::string, std::string> AllFiles() override {
    std::map<std::string, std::string> out;
    // The map's keys are absolute, so dropping the first character turns "/d/a" into "d/a", the
    // name relative to the scratch directory.
    for (const auto& [path, bytes] : mem_.AllFiles()) out[path.substr(1)] = bytes;
    return out;
  }
  std::vector<std::string> List(const std::string& dir) override { return mem_.List(dir); }
  void SetMtime(const std::string& path, int64_t seconds) override {
    // A failed ASSERT in this helper returns from the helper only; the test that called it runs on
    // with the failure recorded.
    ASSERT_TRUE(mem_.SetMtime(path, seconds)) << path;
  }
  bool OthersCanLockDir(const std::string& dir) override {
    try {
      // The lock is a temporary that dies at the end of the statement, so a probe that succeeds
      // leaves the directory free again. Since LockDir throws on a conflict instead of waiting,
      // the probe can run on the same thread as the holder.
      mem_.LockDir(dir);
      return true;
    } catch (const FileError&) {
      return false;
    }
  }

 private:
  MemPlatform mem_;
};

INSTANTIATE_TEST_SUITE_P(Mem, PlatformContractTest,
                         ::testing::Values(PlatformParam{
                             "Mem", [] { return std::make_unique<MemHost>(); }}),
                         PlatformParamName);

// Writes at the stream's current position and checks nothing itself; callers judge a write by the
// content they find afterwards.
void Put(Stream& s, const std::string& bytes) { s.WriteBuffer(bytes.data(), bytes.size()); }

TEST(MemPlatformTest, PathsAreLexical) {
  // ".." goes up one level without looking at the component it leaves, and a leading '/' names
  // the same file as none.
  MemPlatform mem;
  mem.WriteFile("d/run.log", "x");
  struct Case {
    const char* path;
    Presence want;
  };
  // Names are reduced before anything is looked up. "d/x/../run.log" becomes "d/run.log" although
  // no "d/x" exists, ".." at the root stays at the root, and "d/run.log/.." becomes "d" although
  // run.log is a file, where a POSIX host would fail with ENOTDIR.
  const Case cases[] = {
      {"/d/run.log", Presence::kExists},     {"/", Presence::kExists},
      {"d/x/../run.log", Presence::kExists}, {"../d/run.log", Presence::kExists},
      {"d/run.log/..", Presence::kExists},
  };
  for (const auto& c : cases) EXPECT_EQ(mem.LookUp(c.path), c.want) << c.path;
  EXPECT_EQ(mem.ReadFile("d/x/../run.log"), "x");
}

TEST(MemPlatformTest, SecondLockOfADirectoryFailsInsteadOfWaiting) {
  MemPlatform mem;
  mem.MakeDir("d");
  // Locked as "d/" and asked for again as "d": the lock belongs to the directory, not to the
  // spelling of its path. The error text shows the spelling of the failing call.
  auto lock = mem.LockDir("d/");
  ExpectThrowMsg<FileError>([&] { mem.LockDir("d"); },
                            "Cannot lock directory \"d\". Resource temporarily unavailable");
  lock.reset();
  EXPECT_NO_THROW(mem.LockDir("d"));
}

TEST(MemPlatformTest, ModesKindsAndTheSteadyClock) {
  MemPlatform mem;
  mem.SetUmask(077);
  // The returned stream is destroyed at once, which releases its exclusive lock and leaves an
  // empty file. Its mode is 0666 less 077, so 0600.
  mem.OpenFile("new", OpenMode::kCreate);
  EXPECT_EQ(mem.ModeOf("new"), 0600u);
  mem.SetUmask(022);
  mem.WriteFile("original", "o");
  // WriteFile applies the umask to a new file too: 0666 less 022 is 0644.
  EXPECT_EQ(mem.ModeOf("original"), 0644u);
  mem.SetMode("original", 0640);
  mem.SetGroup("original", 7);
  // The copy starts as 0644 with group 0, so the 0640 and 7 expected below can only have come from
  // CopyMode.
  mem.OpenFile("copy", OpenMode::kCreate);
  ASSERT_TRUE(mem.CopyMode("original", "copy"));
  EXPECT_EQ(mem.ModeOf("copy"), 0640u);
  EXPECT_EQ(mem.GroupOf("copy"), 7u);
  EXPECT_EQ(mem.CopyMode("missing", "copy").err(), ENOENT);

  // Nothing has made "d" yet, so MakeSpecial has to create the missing parent as well.
  mem.MakeSpecial("d/fifo.pkt", FileKind::kOther);
  mem.MakeSpecial("d/link.pkt", FileKind::kLink);
  mem.WriteFile("d/a.pkt", "a");
  EXPECT_EQ(mem.KindOf("d/fifo.pkt"), FileKind::kOther);
  EXPECT_EQ(mem.KindOf("d/link.pkt"), FileKind::kLink);
  EXPECT_EQ(mem.LookUp("d/fifo.pkt"), Presence::kExists);
  std::vector<std::string> listed;
  for (const auto& e : mem.FindFiles("d/*.pkt", false)) listed.push_back(e.name);
  // The FIFO is left out of the listing although LookUp has just found it; the link is listed like
  // a file.
  EXPECT_EQ(listed, (std::vector<std::string>{"a.pkt", "link.pkt"}));
  // A rename replaces a special file as any other: a test sees it as a plain file after.
  ASSERT_TRUE(mem.RenameFile("d/a.pkt", "d/fifo.pkt", true));
  EXPECT_EQ(mem.KindOf("d/fifo.pkt"), FileKind::kRegular);

  MemPlatform image = mem.Snapshot();
  EXPECT_EQ(image.ModeOf("copy"), 0640u);
  EXPECT_EQ(image.GroupOf("copy"), 7u);
  EXPECT_EQ(image.KindOf("d/link.pkt"), FileKind::kLink);

  const uint64_t start = mem.SteadyMilliseconds();
  mem.Pause(600000);  // no time passes for the test
  EXPECT_EQ(mem.SteadyMilliseconds(), start + 600000);
}

TEST(MemPlatformTest, FileIdsAreKeptByImages) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  const std::optional<FileId> a = mem.FileIdOf("d/a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->dev, 1u);
  ASSERT_TRUE(mem.RenameFile("d/a", "d/c", false));
  MemPlatform image = mem.CrashImage();
  // The image's files are copies but carry the same numbers, so an id taken from the original can
  // be compared with one from an image.
  EXPECT_EQ(image.FileIdOf("d/a"), a);  // the rename was not synced
  EXPECT_EQ(mem.Snapshot().FileIdOf("d/c"), a);
}

TEST(MemPlatformTest, LinkGivesOneFileTwoNames) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  // Link needs the target's directory to exist, unlike WriteFile, which creates it; the last check
  // below shows the failure.
  mem.MakeDir("e");
  mem.Link("d/a", "e/b");
  EXPECT_EQ(mem.FileIdOf("e/b"), mem.FileIdOf("d/a"));
  EXPECT_EQ(mem.CrashImage().AllFiles(), (Files{{"/d/a", "A"}, {"/e/b", "A"}}));  // durable
  // Renaming one name onto the other, as rename(2) does, changes nothing.
  EXPECT_TRUE(mem.RenameFile("d/a", "e/b", true));
  EXPECT_EQ(mem.AllFiles(), (Files{{"/d/a", "A"}, {"/e/b", "A"}}));
  // Deleting takes away one name only; the content stays for as long as another name refers to it.
  ASSERT_TRUE(mem.DeleteFile("d/a"));
  EXPECT_EQ(mem.ReadFile("e/b"), "A");
  ExpectThrowMsg<FileError>([&] { mem.Link("e/b", "e/b"); },
                            "Cannot link file \"e/b\". File exists");
  // A fault in the source is reported under the source's name and one in the target under the
  // target's, hence "e" here and "x/y" below.
  ExpectThrowMsg<FileError>([&] { mem.Link("e", "x"); },
                            "Cannot link file \"e\". Operation not permitted");
  ExpectThrowMsg<FileError>([&] { mem.Link("e/b", "x/y"); },
                            "Cannot link file \"x/y\". No such file or directory");
}

TEST(MemPlatformTest, FlushFilesMakesExactlyItsStreamsDurable) {
  MemPlatform mem;
  mem.MakeDir("d");
  auto a = mem.OpenFile("d/a", OpenMode::kCreate);
  auto b = mem.OpenFile("d/b", OpenMode::kCreate);
  auto c = mem.OpenFile("d/c", OpenMode::kCreate);
  Put(*a, "A");
  Put(*b, "B");
  Put(*c, "C");
  // Out of creation order and without `b`, so that neither the order of opening nor a flush of
  // every open stream could give the expected result.
  Stream* const both[] = {c.get(), a.get()};
  EXPECT_EQ(mem.FlushFiles(both).size(), 2u);
  // Makes all three names durable. Without it the image would hold none of them; with it, `b`
  // appears but empty, because its content was never flushed.
  EXPECT_TRUE(mem.SyncDir("d"));
  EXPECT_EQ(mem.CrashImage().AllFiles(), (Files{{"/d/a", "A"}, {"/d/b", ""}, {"/d/c", "C"}}));
}

TEST(MemPlatformTest, CrashImageHoldsOnlyWhatWasDurable) {
  // Each `act` runs on a fresh file system holding only `base`, which is durable from the start.
  // `want` is the whole set of files left after the cut, so a file not named there must be gone.
  struct Case {
    const char* name;
    std::function<void(MemPlatform&)> act;
    Files want;
  };
  // The stream closes when the helper returns, which frees the file's lock but does not make its
  // content durable; only the explicit Flush does that.
  auto create = [](MemPlatform& m, const char* path, const char* bytes, bool flush) {
    auto s = m.OpenFile(path, OpenMode::kCreate);
    Put(*s, bytes);
    if (flush) {
      ASSERT_TRUE(s->Flush());
    }
  };
  const Files base = {{"/d/old", "OLD"}};
  const Case cases[] = {
      {"nothing done", [](MemPlatform&) {}, base},
      {"unflushed data lost, name kept",
       [&](MemPlatform& m) {
         create(m, "d/f", "abc", false);
         EXPECT_TRUE(m.SyncDir("d"));
       },
       {{"/d/f", ""}, {"/d/old", "OLD"}}},
      {"flushed but directory not synced: absent",
       [&](MemPlatform& m) { create(m, "d/f", "abc", true); }, base},
      {"flushed and synced survives",
       [&](MemPlatform& m) {
         create(m, "d/f", "abc", true);
         EXPECT_TRUE(m.SyncDir("d/"));
       },
       {{"/d/f", "abc"}, {"/d/old", "OLD"}}},
      {"only what was written up to the flush",
       [&](MemPlatform& m) {
         // kReadWrite keeps the content, where kCreate would empty it. Writing at the end gives
         // "OLD+1", which the flush makes durable; "+2" reaches only the current content.
         auto s = m.OpenFile("d/old", OpenMode::kReadWrite);
         s->Seek(0, kFromEnd);
         Put(*s, "+1");
         EXPECT_TRUE(s->Flush());
         Put(*s, "+2");
       },
       {{"/d/old", "OLD+1"}}},
      {"an unflushed create keeps the old content",
       [&](MemPlatform& m) { create(m, "d/old", "new", false); }, base},
      {"syncing another directory does not help",
       [&](MemPlatform& m) {
         // MakeDir is durable at once, but "e" is not in `want` because AllFiles reports files
         // only.
         m.MakeDir("e");
         create(m, "d/f", "abc", true);
         EXPECT_TRUE(m.SyncDir("e"));
         // The empty path is the root. Syncing it covers the root's own entries, such as the name
         // "d", and not the entries inside "d".
         EXPECT_TRUE(m.SyncDir(""));
       },
       base},
      {"renamed then synced: under the new name",
       [](MemPlatform& m) {
         EXPECT_TRUE(m.RenameFile("d/old", "d/new", false));
         EXPECT_TRUE(m.SyncDir("d"));
       },
       {{"/d/new", "OLD"}}},
      {"renamed, not synced: under the old name",
       [](MemPlatform& m) { EXPECT_TRUE(m.RenameFile("d/old", "d/new", false)); }, base},
      {"moved to another directory and only that one synced: under both names",
       [](MemPlatform& m) {
         m.MakeDir("e");
         EXPECT_TRUE(m.RenameFile("d/old", "e/old", false));
         // Adds the new name to the durable entries of "e", while those of "d" still hold the old
         // one. Both lead to the same content until "d" is synced too.
         EXPECT_TRUE(m.SyncDir("e"));
       },
       {{"/d/old", "OLD"}, {"/e/old", "OLD"}}},
      {"deleted then synced: gone",
       [](MemPlatform& m) {
         EXPECT_TRUE(m.DeleteFile("d/old"));
         EXPECT_TRUE(m.SyncDir("d"));
       },
       {}},
      {"deleted, not synced: still there",
       [](MemPlatform& m) { EXPECT_TRUE(m.DeleteFile("d/old")); }, base},
      {"temporary flushed, synced, renamed over the old file, synced",
       [&](MemPlatform& m) {
         // The order keeps a complete file at every step: until the last sync a cut still finds
         // "OLD" under the old name, and after it "new". Flushing before the rename is what the
         // next case leaves out.
         create(m, "d/old.tmp", "new", true);
         EXPECT_TRUE(m.SyncDir("d"));
         EXPECT_TRUE(m.RenameFile("d/old.tmp", "d/old", true));
         EXPECT_TRUE(m.SyncDir("d"));
       },
       {{"/d/old", "new"}}},
      {"rename over the old file synced, temporary never flushed: empty",
       [&](MemPlatform& m) {
         create(m, "d/old.tmp", "new", false);
         // The synced rename puts the old name on a file whose durable content is still empty, so
         // both "OLD" and "new" are lost.
         EXPECT_TRUE(m.RenameFile("d/old.tmp", "d/old", true));
         EXPECT_TRUE(m.SyncDir("d"));
       },
       {{"/d/old", ""}}},
  };
  for (const auto& c : cases) {
    MemPlatform mem;
    for (const auto& [path, bytes] : base) mem.WriteFile(path, bytes);
    c.act(mem);
    MemPlatform image = mem.CrashImage();
    EXPECT_EQ(image.AllFiles(), c.want) << c.name;
    // What an image holds is durable in it.
    EXPECT_EQ(image.CrashImage().AllFiles(), c.want) << c.name;
  }
}

TEST(MemPlatformTest, CrashImageKeepsDirectoriesMadeAtSetUp) {
  MemPlatform mem;
  mem.MakeDir("a/b/c");
  MemPlatform image = mem.CrashImage();
  // Asked with IsDir because AllFiles would not show an empty directory. No SyncDir was needed at
  // any of the three levels.
  EXPECT_TRUE(image.IsDir("a/b/c"));
  EXPECT_EQ(image.List("a"), std::vector<std::string>{"b"});
}

TEST(MemPlatformTest, SnapshotIsAnIndependentCopyWithItsDurableState) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  auto s = mem.OpenFile("d/n", OpenMode::kCreate);
  Put(*s, "unflushed");
  // Taken while `s` is open, holding its exclusive lock, with its data unflushed and "d" unsynced.
  // The snapshot shows "d/n" as current, yet its own crash image must still lack it.
  MemPlatform snap = mem.Snapshot();
  EXPECT_EQ(snap.AllFiles(), mem.AllFiles());
  EXPECT_EQ(snap.CrashImage().AllFiles(), (Files{{"/d/a", "A"}}));
  // The copy has no locks and no link to the original.
  EXPECT_NO_THROW(snap.OpenFile("d/n", OpenMode::kReadWrite));
  mem.WriteFile("d/a", "changed");
  EXPECT_EQ(snap.ReadFile("d/a"), "A");
}

TEST(MemPlatformTest, ASmallDiskStaysSmallInItsImages) {
  MemPlatform mem;
  mem.MakeDir("d");
  EXPECT_GE(mem.FreeSpace("d"), uint64_t{1} << 40);
  mem.SetFreeSpace(4096);
  // One figure serves the whole file system, whichever directory is asked about.
  EXPECT_EQ(mem.FreeSpace(""), 4096u);
  EXPECT_EQ(mem.Snapshot().FreeSpace("d"), 4096u);
  // The size belongs to the disk and not to its content, so a crash image keeps it although
  // nothing was synced.
  EXPECT_EQ(mem.CrashImage().FreeSpace("d/"), 4096u);
  mem.WriteFile("f", "");
  // "f" is a file, so a name below it fails with ENOTDIR and not with ENOENT.
  ExpectThrowMsg<FileError>([&] { mem.FreeSpace("f/x"); },
                            "Cannot examine free space \"f/x\". Not a directory");
}

TEST(MemPlatformTest, ReplacingWithAnImageKeepsOpenStreamsSafe) {
  MemPlatform mem;
  mem.WriteFile("f", "abc");
  auto s = mem.OpenFile("f", OpenMode::kReadWrite);
  // The assignment drops the old tree while `s` is still open. The stream shares ownership of its
  // file and of the clock that stamps mtimes, so the write below still has somewhere to go.
  mem = mem.CrashImage();
  Put(*s, "x");  // writes to the old, now detached file
  EXPECT_EQ(mem.ReadFile("f"), "abc");
  // The lock `s` holds is on the old file; the one in the image has none.
  EXPECT_NO_THROW(mem.OpenFile("f", OpenMode::kReadWrite));
}

TEST(MemPlatformTest, SymbolicLinksAreListedAsSuchUnderEveryName) {
  MemPlatform mem;
  mem.WriteFile("/outside/b.pkt", "b");
  mem.WriteFile("/in/a.pkt", "a");
  mem.Symlink("/outside/b.pkt", "/in/link.pkt");
  const auto links = [&] {
    std::map<std::string, bool> out;
    for (const auto& e : mem.FindFiles("/in/*", false)) out[e.name] = e.is_link;
    return out;
  };
  EXPECT_EQ(links(), (std::map<std::string, bool>{{"a.pkt", false}, {"link.pkt", true}}));
  EXPECT_EQ(mem.ReadFile("/in/link.pkt"), "b");
  EXPECT_TRUE(mem.RenameFile("/in/link.pkt", "/in/moved.pkt", false));
  EXPECT_TRUE(mem.RenameFile("/in/a.pkt", "/in/link.pkt", false));
  // The mark moves with the renamed link, and the plain file that takes over the name "link.pkt"
  // does not inherit it.
  EXPECT_EQ(links(), (std::map<std::string, bool>{{"link.pkt", false}, {"moved.pkt", true}}));
  // Until the directory is synced, a power cut finds the names as they were.
  EXPECT_TRUE(mem.CrashImage().FindFiles("/in/link.pkt", false).at(0).is_link);
  EXPECT_TRUE(mem.SyncDir("/in"));
  EXPECT_TRUE(mem.CrashImage().FindFiles("/in/moved.pkt", false).at(0).is_link);
  // Removes the link's name only; the file it stands for stays.
  EXPECT_TRUE(mem.DeleteFile("/in/moved.pkt"));
  EXPECT_EQ(mem.ReadFile("/outside/b.pkt"), "b");
}

TEST(MemPlatformTest, ClockMtimesAndRandom) {
  MemPlatform mem;
  DateTimeParts start = DecodeDateTime(mem.Now());
  EXPECT_EQ(start.year, 2003);
  DateTime at = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &at));
  mem.SetNow(at);
  EXPECT_EQ(mem.Now(), at);
  auto s = mem.OpenFile("f", OpenMode::kCreate);
  Put(*s, "x");
  // 2003-01-05 14:30:01 read as UTC, in Unix seconds. The write stamped it from the clock set
  // above, with no flush needed.
  EXPECT_EQ(mem.FindFiles("f", false).at(0).mtime, 1041777001);
  ASSERT_TRUE(mem.SetMtime("f", 5));
  EXPECT_EQ(mem.FindFiles("f", false).at(0).mtime, 5);
  EXPECT_FALSE(mem.SetMtime("missing", 5));

  mem.SetMillisecondsSinceBoot(1234);
  EXPECT_EQ(mem.MillisecondsSinceBoot(), std::optional<uint32_t>(1234));
  // Unavailable must answer nullopt, not the 0 passed along with it.
  mem.SetMillisecondsSinceBoot(0, false);
  EXPECT_EQ(mem.MillisecondsSinceBoot(), std::nullopt);

  auto draw = [](MemPlatform& m) {
    std::vector<uint32_t> out;
    for (int i = 0; i < 50; ++i) out.push_back(m.Random(10));
    return out;
  };
  MemPlatform a, b;
  a.SeedRandom(42);
  b.SeedRandom(42);
  std::vector<uint32_t> seq = draw(a);
  EXPECT_EQ(draw(b), seq);
  std::vector<bool> seen(10);
  for (uint32_t v : seq) {
    ASSERT_LT(v, 10u);
    seen[v] = true;
  }
  // The seed fixes the sequence, so this check and the comparison with seed 43 give the same
  // result on every run.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10);  // not stuck on a few values
  b.SeedRandom(43);
  EXPECT_NE(draw(b), seq);
}

TEST(MemPlatformTest, SetUpHelpers) {
  MemPlatform mem;
  mem.WriteFile("a/b/f", "1");
  mem.WriteFile("a/g", "2");
  // Only direct entries are listed, by bare name: "f" lies one level deeper and is absent.
  EXPECT_EQ(mem.List("a/"), (std::vector<std::string>{"b", "g"}));
  EXPECT_EQ(mem.List(""), std::vector<std::string>{"a"});
  EXPECT_EQ(mem.List("missing"), std::vector<std::string>{});
  EXPECT_EQ(mem.ReadFile("/a/b/f"), "1");
  ExpectThrowMsg<FileError>([&] { mem.ReadFile("a"); }, "Cannot open file \"a\". Is a directory");
  ExpectThrowMsg<FileError>([&] { mem.ReadFile("a/x"); },
                            "Cannot open file \"a/x\". No such file or directory");
  // "a/g" is the component in the way, but the error names the whole path asked for.
  ExpectThrowMsg<FileError>([&] { mem.MakeDir("a/g/h"); },
                            "Cannot create directory \"a/g/h\". Not a directory");
  ExpectThrowMsg<FileError>([&] { mem.WriteFile("a/b", "x"); },
                            "Cannot create file \"a/b\". Is a directory");
}

}  // namespace
}  // namespace vandrel
