// The in-memory file system: POSIX-like semantics, locks, and what a power cut leaves behind.
#include "platform/mem_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "util/errors.h"

namespace vandrel {
namespace {

using Files = std::map<std::string, std::string>;

template <class F>
std::string FileErrorOf(F&& f) {
  try {
    f();
  } catch (const FileError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

std::string Text(Stream& s) {
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.SetPosition(0);
  s.ReadBuffer(out.data(), s.Size());
  return out;
}

void Put(Stream& s, const std::string& bytes) { s.WriteBuffer(bytes.data(), bytes.size()); }

const char* Name(OpenMode m) {
  return m == OpenMode::kCreate ? "kCreate" : m == OpenMode::kRead ? "kRead" : "kReadWrite";
}

TEST(MemPlatformTest, LocksConflictWithoutWaitingAndReleaseWithTheStream) {
  struct Case {
    OpenMode held, wanted;
    bool conflict;
  };
  const Case cases[] = {
      {OpenMode::kRead, OpenMode::kRead, false},
      {OpenMode::kRead, OpenMode::kReadWrite, true},
      {OpenMode::kRead, OpenMode::kCreate, true},
      {OpenMode::kReadWrite, OpenMode::kRead, true},
      {OpenMode::kReadWrite, OpenMode::kReadWrite, true},
      {OpenMode::kCreate, OpenMode::kRead, true},
      {OpenMode::kCreate, OpenMode::kCreate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(Name(c.held)) + " then " + Name(c.wanted));
    MemPlatform mem;
    mem.WriteFile("/d/f", "data");
    auto held = mem.OpenFile("d/f", c.held);
    const std::string want_error =
        std::string(c.wanted == OpenMode::kCreate ? "Cannot create file" : "Cannot open file") +
        " \"d/f\". " + std::strerror(EAGAIN);
    EXPECT_EQ(FileErrorOf([&] { mem.OpenFile("d/f", c.wanted); }),
              c.conflict ? want_error : "no exception");
    held.reset();
    EXPECT_EQ(FileErrorOf([&] { mem.OpenFile("d/f", c.wanted); }), "no exception");
  }
}

TEST(MemPlatformTest, CreateEmptiesOnlyOnceItHasTheLock) {
  MemPlatform mem;
  mem.WriteFile("f", "old");
  uint64_t dev = 0, ino = 0, ino_after = 0;
  ASSERT_TRUE(mem.FileIdOf("f", &dev, &ino));
  {
    auto reader = mem.OpenFile("f", OpenMode::kRead);
    EXPECT_EQ(FileErrorOf([&] { mem.OpenFile("f", OpenMode::kCreate); }),
              "Cannot create file \"f\". Resource temporarily unavailable");
    EXPECT_EQ(mem.ReadFile("f"), "old");
  }
  auto created = mem.OpenFile("f", OpenMode::kCreate);
  EXPECT_EQ(created->Size(), 0);
  EXPECT_EQ(mem.ReadFile("f"), "");
  ASSERT_TRUE(mem.FileIdOf("f", &dev, &ino_after));
  EXPECT_EQ(ino_after, ino);  // the same file, emptied
}

TEST(MemPlatformTest, OpenErrors) {
  struct Case {
    const char* path;
    OpenMode mode;
    std::string error;
  };
  const Case cases[] = {
      {"missing", OpenMode::kRead, "Cannot open file \"missing\". No such file or directory"},
      {"missing", OpenMode::kReadWrite, "Cannot open file \"missing\". No such file or directory"},
      {"nodir/x", OpenMode::kCreate, "Cannot create file \"nodir/x\". No such file or directory"},
      {"d", OpenMode::kRead, "Cannot open file \"d\". Is a directory"},
      {"d/", OpenMode::kCreate, "Cannot create file \"d/\". Is a directory"},
      {"f/x", OpenMode::kCreate, "Cannot create file \"f/x\". Not a directory"},
      {"f/", OpenMode::kRead, "Cannot open file \"f/\". Not a directory"},
      {"", OpenMode::kCreate, "Cannot create file \"\". No such file or directory"},
  };
  for (const auto& c : cases) {
    MemPlatform mem;
    mem.MakeDir("d");
    mem.WriteFile("f", "x");
    EXPECT_EQ(FileErrorOf([&] { mem.OpenFile(c.path, c.mode); }), c.error) << c.path;
    EXPECT_EQ(mem.AllFiles(), (Files{{"/f", "x"}})) << c.path;
  }
}

TEST(MemPlatformTest, StreamReadWriteSeekSize) {
  MemPlatform mem;
  auto s = mem.OpenFile("f", OpenMode::kCreate);
  Put(*s, "hello");
  EXPECT_EQ(s->Seek(-2, kFromEnd), 3);
  Put(*s, "p!");
  EXPECT_EQ(s->Seek(7, kFromBeginning), 7);  // past the end: a write fills the gap with zeros
  Put(*s, "x");
  EXPECT_EQ(s->Size(), 8);
  EXPECT_EQ(Text(*s), std::string("help!\0\0x", 8));
  EXPECT_EQ(s->Seek(-1, kFromBeginning), -1);
  EXPECT_EQ(s->Position(), 8);
  char buf[4];
  EXPECT_EQ(s->Read(buf, sizeof buf), 0);  // at the end

  auto r = mem.OpenFile("g", OpenMode::kCreate);
  r.reset();
  r = mem.OpenFile("g", OpenMode::kRead);
  EXPECT_EQ(r->Write("abc", 3), 0);  // a read-only stream writes nothing
  EXPECT_EQ(mem.ReadFile("g"), "");
}

TEST(MemPlatformTest, OpenStreamOutlivesItsName) {
  MemPlatform mem;
  mem.WriteFile("f", "abc");
  auto s = mem.OpenFile("f", OpenMode::kReadWrite);
  ASSERT_TRUE(mem.DeleteFile("f"));
  EXPECT_FALSE(mem.Exists("f"));
  EXPECT_EQ(Text(*s), "abc");
  Put(*s, "d");
  EXPECT_EQ(mem.OpenFile("f", OpenMode::kCreate)->Size(), 0);  // a new file under the old name
}

TEST(MemPlatformTest, RenameFile) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    bool replace;
    bool ok;
    Files after;
  };
  const Files before = {{"/d/a", "A"}, {"/d/b", "B"}, {"/e/c", "C"}};
  const Case cases[] = {
      {"no replace onto an existing file", "d/a", "d/b", false, false, before},
      {"replace", "d/a", "d/b", true, true, {{"/d/b", "A"}, {"/e/c", "C"}}},
      {"no replace to a free name",
       "d/a",
       "/d/n",
       false,
       true,
       {{"/d/n", "A"}, {"/d/b", "B"}, {"/e/c", "C"}}},
      {"into another directory",
       "d/a",
       "e/a",
       false,
       true,
       {{"/e/a", "A"}, {"/d/b", "B"}, {"/e/c", "C"}}},
      {"missing source", "d/x", "d/y", true, false, before},
      {"missing target directory", "d/a", "x/a", true, false, before},
      {"onto itself without replace", "d/a", "d//a", false, false, before},
      {"onto itself with replace", "d/a", "d/a", true, true, before},
      {"a file over a directory", "d/a", "e", true, false, before},
      {"a directory into itself", "d", "d/sub", false, false, before},
      {"a directory", "e", "f", false, true, {{"/d/a", "A"}, {"/d/b", "B"}, {"/f/c", "C"}}},
  };
  for (const auto& c : cases) {
    MemPlatform mem;
    for (const auto& [path, bytes] : before) mem.WriteFile(path, bytes);
    EXPECT_EQ(mem.RenameFile(c.from, c.to, c.replace), c.ok) << c.name;
    EXPECT_EQ(mem.AllFiles(), c.after) << c.name;
  }
}

TEST(MemPlatformTest, DeleteFile) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  EXPECT_FALSE(mem.DeleteFile("d"));  // directories are not files
  EXPECT_FALSE(mem.DeleteFile("d/missing"));
  EXPECT_FALSE(mem.DeleteFile("d/a/"));
  EXPECT_TRUE(mem.DeleteFile("d/a"));
  EXPECT_EQ(mem.List("d"), std::vector<std::string>{});
  EXPECT_TRUE(mem.IsDir("d/"));
}

TEST(MemPlatformTest, FindFiles) {
  MemPlatform mem;
  mem.WriteFile("in/b.pkt", "bb");
  mem.WriteFile("in/FILE.PKT", "F");
  mem.WriteFile("in/.hidden.pkt", "");
  mem.WriteFile("in/\xE0.pkt", "");
  mem.WriteFile("in/a.txt", "");
  mem.WriteFile("in/a.pkt.bak", "");
  mem.MakeDir("in/sub.pkt");
  mem.WriteFile("top.pkt", "");
  mem.SetMtime("in/b.pkt", 1041777001);

  auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  };
  struct Case {
    std::string pattern;
    bool include_dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"in/*.pkt", false, {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"in/*.pkt", true, {".hidden.pkt", "FILE.PKT", "b.pkt", "sub.pkt/", "\xE0.pkt"}},
      {"/in/*.PKT", false, {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"in//?.pkt", false, {"b.pkt", "\xE0.pkt"}},
      {"*", true, {"in/", "top.pkt"}},
      {"*.pkt", false, {"top.pkt"}},
      {"missing/*", true, {}},
      {"top.pkt/*", true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(mem.FindFiles(c.pattern, c.include_dirs)), c.want) << c.pattern;

  auto entries = mem.FindFiles("in/b.pkt", false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 2);
  EXPECT_EQ(entries[0].mtime, 1041777001);
}

TEST(MemPlatformTest, PathExistsIsExactAndCaseSensitive) {
  MemPlatform mem;
  mem.WriteFile("d/run.log", "");
  struct Case {
    const char* path;
    bool exists;
  };
  const Case cases[] = {
      {"d/run.log", true}, {"/d/run.log", true},  {"d/RUN.LOG", false},     {"D/run.log", false},
      {"d", true},         {"d/", true},          {"d/run.log/", false},    {"", false},
      {"/", true},         {"d/./run.log", true}, {"d/x/../run.log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mem.PathExists(c.path), c.exists) << c.path;
}

TEST(MemPlatformTest, LockDirIsExclusiveAndReleased) {
  MemPlatform mem;
  mem.MakeDir("d");
  auto lock = mem.LockDir("d/");
  EXPECT_EQ(FileErrorOf([&] { mem.LockDir("d"); }),
            "Cannot lock directory \"d\". Resource temporarily unavailable");
  EXPECT_EQ(FileErrorOf([&] { mem.LockDir(""); }), "no exception");  // another directory
  lock.reset();
  EXPECT_EQ(FileErrorOf([&] { mem.LockDir("d"); }), "no exception");
  EXPECT_EQ(FileErrorOf([&] { mem.LockDir("x"); }),
            "Cannot lock directory \"x\". No such file or directory");
}

TEST(MemPlatformTest, FileIdsAreStablePerNode) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  mem.WriteFile("d/b", "B");
  uint64_t dev_a, ino_a, dev_b, ino_b, dev_d, ino_d, dev, ino;
  ASSERT_TRUE(mem.FileIdOf("d/a", &dev_a, &ino_a));
  ASSERT_TRUE(mem.FileIdOf("d/b", &dev_b, &ino_b));
  ASSERT_TRUE(mem.FileIdOf("d/", &dev_d, &ino_d));
  EXPECT_NE(ino_a, ino_b);
  EXPECT_NE(ino_a, ino_d);
  ASSERT_TRUE(mem.FileIdOf("/d", &dev, &ino));
  EXPECT_EQ(ino, ino_d);
  ASSERT_TRUE(mem.RenameFile("d/a", "d/c", false));
  ASSERT_TRUE(mem.FileIdOf("d/c", &dev, &ino));
  EXPECT_EQ(ino, ino_a);
  MemPlatform image = mem.CrashImage();
  ASSERT_TRUE(image.FileIdOf("d/a", &dev, &ino));  // the rename was not synced
  EXPECT_EQ(ino, ino_a);
  EXPECT_FALSE(mem.FileIdOf("d/a", &dev, &ino));
}

TEST(MemPlatformTest, CrashImageHoldsOnlyWhatWasDurable) {
  struct Case {
    const char* name;
    std::function<void(MemPlatform&)> act;
    Files want;
  };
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
         m.SyncDir("d");
       },
       {{"/d/f", ""}, {"/d/old", "OLD"}}},
      {"flushed but directory not synced: absent",
       [&](MemPlatform& m) { create(m, "d/f", "abc", true); }, base},
      {"flushed and synced survives",
       [&](MemPlatform& m) {
         create(m, "d/f", "abc", true);
         m.SyncDir("d/");
       },
       {{"/d/f", "abc"}, {"/d/old", "OLD"}}},
      {"only what was written up to the flush",
       [&](MemPlatform& m) {
         auto s = m.OpenFile("d/old", OpenMode::kReadWrite);
         s->Seek(0, kFromEnd);
         Put(*s, "+1");
         s->Flush();
         Put(*s, "+2");
       },
       {{"/d/old", "OLD+1"}}},
      {"an unflushed create keeps the old content",
       [&](MemPlatform& m) { create(m, "d/old", "new", false); }, base},
      {"syncing another directory does not help",
       [&](MemPlatform& m) {
         m.MakeDir("e");
         create(m, "d/f", "abc", true);
         m.SyncDir("e");
         m.SyncDir("");
       },
       base},
      {"renamed then synced: under the new name",
       [](MemPlatform& m) {
         m.RenameFile("d/old", "d/new", false);
         m.SyncDir("d");
       },
       {{"/d/new", "OLD"}}},
      {"renamed, not synced: under the old name",
       [](MemPlatform& m) { m.RenameFile("d/old", "d/new", false); }, base},
      {"moved to another directory and only that one synced: under both names",
       [](MemPlatform& m) {
         m.MakeDir("e");
         m.RenameFile("d/old", "e/old", false);
         m.SyncDir("e");
       },
       {{"/d/old", "OLD"}, {"/e/old", "OLD"}}},
      {"deleted then synced: gone",
       [](MemPlatform& m) {
         m.DeleteFile("d/old");
         m.SyncDir("d");
       },
       {}},
      {"deleted, not synced: still there", [](MemPlatform& m) { m.DeleteFile("d/old"); }, base},
      {"temporary flushed, synced, renamed over the old file, synced",
       [&](MemPlatform& m) {
         create(m, "d/old.tmp", "new", true);
         m.SyncDir("d");
         m.RenameFile("d/old.tmp", "d/old", true);
         m.SyncDir("d");
       },
       {{"/d/old", "new"}}},
      {"rename over the old file synced, temporary never flushed: empty",
       [&](MemPlatform& m) {
         create(m, "d/old.tmp", "new", false);
         m.RenameFile("d/old.tmp", "d/old", true);
         m.SyncDir("d");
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
  EXPECT_TRUE(image.IsDir("a/b/c"));
  EXPECT_EQ(image.List("a"), std::vector<std::string>{"b"});
}

TEST(MemPlatformTest, SnapshotIsAnIndependentCopyWithItsDurableState) {
  MemPlatform mem;
  mem.WriteFile("d/a", "A");
  auto s = mem.OpenFile("d/n", OpenMode::kCreate);
  Put(*s, "unflushed");
  MemPlatform snap = mem.Snapshot();
  EXPECT_EQ(snap.AllFiles(), mem.AllFiles());
  EXPECT_EQ(snap.CrashImage().AllFiles(), (Files{{"/d/a", "A"}}));
  // The copy has no locks and no link to the original.
  EXPECT_EQ(FileErrorOf([&] { snap.OpenFile("d/n", OpenMode::kReadWrite); }), "no exception");
  mem.WriteFile("d/a", "changed");
  EXPECT_EQ(snap.ReadFile("d/a"), "A");
}

TEST(MemPlatformTest, ReplacingWithAnImageKeepsOpenStreamsSafe) {
  MemPlatform mem;
  mem.WriteFile("f", "abc");
  auto s = mem.OpenFile("f", OpenMode::kReadWrite);
  mem = mem.CrashImage();
  Put(*s, "x");  // writes to the old, now detached file
  EXPECT_EQ(mem.ReadFile("f"), "abc");
  EXPECT_EQ(FileErrorOf([&] { mem.OpenFile("f", OpenMode::kReadWrite); }), "no exception");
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
  EXPECT_EQ(mem.FindFiles("f", false).at(0).mtime, 1041777001);
  ASSERT_TRUE(mem.SetMtime("f", 5));
  EXPECT_EQ(mem.FindFiles("f", false).at(0).mtime, 5);
  EXPECT_FALSE(mem.SetMtime("missing", 5));

  uint32_t ms = 0;
  mem.SetMillisecondsSinceBoot(1234);
  ASSERT_TRUE(mem.MillisecondsSinceBoot(&ms));
  EXPECT_EQ(ms, 1234u);
  mem.SetMillisecondsSinceBoot(0, false);
  EXPECT_FALSE(mem.MillisecondsSinceBoot(&ms));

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
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10);  // not stuck on a few values
  b.SeedRandom(43);
  EXPECT_NE(draw(b), seq);
}

TEST(MemPlatformTest, SetUpHelpers) {
  MemPlatform mem;
  mem.WriteFile("a/b/f", "1");
  mem.WriteFile("a/g", "2");
  EXPECT_EQ(mem.List("a/"), (std::vector<std::string>{"b", "g"}));
  EXPECT_EQ(mem.List(""), std::vector<std::string>{"a"});
  EXPECT_EQ(mem.List("missing"), std::vector<std::string>{});
  EXPECT_EQ(mem.ReadFile("/a/b/f"), "1");
  EXPECT_EQ(FileErrorOf([&] { mem.ReadFile("a"); }), "Cannot open file \"a\". Is a directory");
  EXPECT_EQ(FileErrorOf([&] { mem.ReadFile("a/x"); }),
            "Cannot open file \"a/x\". No such file or directory");
  EXPECT_EQ(FileErrorOf([&] { mem.MakeDir("a/g/h"); }),
            "Cannot create directory \"a/g/h\". Not a directory");
  EXPECT_EQ(FileErrorOf([&] { mem.WriteFile("a/b", "x"); }),
            "Cannot create file \"a/b\". Is a directory");
}

}  // namespace
}  // namespace vandrel
