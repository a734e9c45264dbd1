// The host layer on a real directory: search order and case, exact names, flock, renames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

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

std::string Error(const char* what, const std::string& path, int err) {
  return std::string(what) + " \"" + path + "\". " + std::strerror(err);
}

void SetMtime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(PosixPlatformTest, FindFiles) {
  TempDir dir;
  WriteFile(dir.Sub("b.pkt"), "bb");
  WriteFile(dir.Sub("FILE.PKT"), "F");
  WriteFile(dir.Sub(".hidden.pkt"), "");
  WriteFile(dir.Sub("\xE0.pkt"), "");
  WriteFile(dir.Sub("a.txt"), "");
  WriteFile(dir.Sub("a.pkt.bak"), "");
  MakeDir(dir.Sub("sub.pkt"));
  SetMtime(dir.Sub("b.pkt"), 1041777001);

  auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
  };
  struct Case {
    std::string mask;
    bool include_dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*.pkt", false, {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"*.pkt", true, {".hidden.pkt", "FILE.PKT", "b.pkt", "sub.pkt/", "\xE0.pkt"}},
      {"*.PKT", false, {".hidden.pkt", "FILE.PKT", "b.pkt", "\xE0.pkt"}},
      {"?.pkt", false, {"b.pkt", "\xE0.pkt"}},
      {"*", false, {".hidden.pkt", "FILE.PKT", "a.pkt.bak", "a.txt", "b.pkt", "\xE0.pkt"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(HostPlatform().FindFiles(dir.Sub(c.mask), c.include_dirs)), c.want) << c.mask;
  EXPECT_TRUE(HostPlatform().FindFiles(dir.Sub("missing/*"), true).empty());

  auto entries = HostPlatform().FindFiles(dir.Sub("b.pkt"), false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 2);
  EXPECT_EQ(entries[0].mtime, 1041777001);
}

TEST(PosixPlatformTest, PathExistsIsExactAndCaseSensitive) {
  TempDir dir;
  WriteFile(dir.Sub("run.log"), "");
  EXPECT_TRUE(HostPlatform().PathExists(dir.Sub("run.log")));
  EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("RUN.LOG")));
  EXPECT_TRUE(HostPlatform().PathExists(dir.path()));
  EXPECT_TRUE(HostPlatform().PathExists(dir.path() + "/"));
  EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("run.log/")));
  EXPECT_FALSE(HostPlatform().PathExists(""));
}

TEST(PosixPlatformTest, LocksConflictWithoutWaitingAndReleaseWithTheStream) {
  // flock locks belong to the open file description, so two opens in one process conflict.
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
  TempDir dir;
  const std::string path = dir.Sub("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.held) * 10 + static_cast<int>(c.wanted));
    WriteFile(path, "data");
    auto held = HostPlatform().OpenFile(path, c.held);
    const char* what = c.wanted == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
    EXPECT_EQ(FileErrorOf([&] { HostPlatform().OpenFile(path, c.wanted); }),
              c.conflict ? Error(what, path, EWOULDBLOCK) : "no exception");
    if (c.held != OpenMode::kCreate) {
      EXPECT_EQ(ReadFile(path), "data");  // a failed create empties nothing
    }
    held.reset();
    EXPECT_EQ(FileErrorOf([&] { HostPlatform().OpenFile(path, c.wanted); }), "no exception");
  }
}

TEST(PosixPlatformTest, CreateReplacesContent) {
  TempDir dir;
  WriteFile(dir.Sub("f"), "old content");
  {
    auto s = HostPlatform().OpenFile(dir.Sub("f"), OpenMode::kCreate);
    EXPECT_EQ(s->Size(), 0);
    s->WriteBuffer("new", 3);
    EXPECT_TRUE(s->Flush());
  }
  EXPECT_EQ(ReadFile(dir.Sub("f")), "new");
}

TEST(PosixPlatformTest, StreamReadWriteSeekSize) {
  TempDir dir;
  auto s = HostPlatform().OpenFile(dir.Sub("f"), OpenMode::kCreate);
  s->WriteBuffer("hello", 5);
  EXPECT_EQ(s->Seek(-2, kFromEnd), 3);
  s->WriteBuffer("p!", 2);
  EXPECT_EQ(s->Size(), 5);
  EXPECT_EQ(s->Position(), 5);
  s->SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(s->Read(buf, sizeof buf), 4);  // a short read at the end, not a failure
  EXPECT_EQ(std::string(buf, 4), "elp!");
  EXPECT_EQ(s->Seek(-1, kFromBeginning), -1);
  s.reset();
  auto r = HostPlatform().OpenFile(dir.Sub("f"), OpenMode::kRead);
  EXPECT_EQ(r->Write("x", 1), 0);  // read-only
}

TEST(PosixPlatformTest, OpenErrors) {
  TempDir dir;
  MakeDir(dir.Sub("d"));
  struct Case {
    std::string path;
    OpenMode mode;
    std::string error;
  };
  const Case cases[] = {
      {dir.Sub("missing"), OpenMode::kRead, Error("Cannot open file", dir.Sub("missing"), ENOENT)},
      {dir.Sub("missing"), OpenMode::kReadWrite,
       Error("Cannot open file", dir.Sub("missing"), ENOENT)},
      {dir.Sub("no/x"), OpenMode::kCreate, Error("Cannot create file", dir.Sub("no/x"), ENOENT)},
      {dir.Sub("d"), OpenMode::kCreate, Error("Cannot create file", dir.Sub("d"), EISDIR)},
      {dir.Sub("d"), OpenMode::kRead, Error("Cannot open file", dir.Sub("d"), EISDIR)},
  };
  for (const auto& c : cases) {
    // A failed look-up just before must not colour the error of the open.
    EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("nothing")));
    EXPECT_EQ(FileErrorOf([&] { HostPlatform().OpenFile(c.path, c.mode); }), c.error) << c.path;
  }
}

TEST(PosixPlatformTest, RenameAndDelete) {
  TempDir dir;
  WriteFile(dir.Sub("a"), "A");
  WriteFile(dir.Sub("b"), "B");
  EXPECT_FALSE(HostPlatform().RenameFile(dir.Sub("a"), dir.Sub("b"), false));
  EXPECT_EQ(ReadFile(dir.Sub("a")), "A");
  EXPECT_EQ(ReadFile(dir.Sub("b")), "B");
  EXPECT_TRUE(HostPlatform().RenameFile(dir.Sub("a"), dir.Sub("c"), false));
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(HostPlatform().RenameFile(dir.Sub("c"), dir.Sub("b"), true));
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(ReadFile(dir.Sub("b")), "A");
  EXPECT_FALSE(HostPlatform().RenameFile(dir.Sub("missing"), dir.Sub("x"), true));
  EXPECT_TRUE(HostPlatform().DeleteFile(dir.Sub("b")));
  EXPECT_FALSE(HostPlatform().DeleteFile(dir.Sub("b")));
  EXPECT_TRUE(HostPlatform().SyncDir(dir.path()));
  EXPECT_FALSE(HostPlatform().SyncDir(dir.Sub("missing")));
}

TEST(PosixPlatformTest, LockDirExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  auto try_lock = [&] {
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  };
  auto lock = HostPlatform().LockDir(dir.path());
  EXPECT_FALSE(try_lock());
  lock.reset();
  EXPECT_TRUE(try_lock());
  EXPECT_EQ(FileErrorOf([&] { HostPlatform().LockDir(dir.Sub("missing")); }),
            Error("Cannot lock directory", dir.Sub("missing"), ENOENT));
}

TEST(PosixPlatformTest, FileIdOf) {
  TempDir dir;
  WriteFile(dir.Sub("a"), "");
  WriteFile(dir.Sub("b"), "");
  uint64_t dev_a, ino_a, dev_b, ino_b, dev, ino;
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.Sub("a"), &dev_a, &ino_a));
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.Sub("b"), &dev_b, &ino_b));
  EXPECT_NE(ino_a, ino_b);
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.path() + "//./a", &dev, &ino));
  EXPECT_EQ(dev, dev_a);
  EXPECT_EQ(ino, ino_a);
  EXPECT_FALSE(HostPlatform().FileIdOf(dir.Sub("missing"), &dev, &ino));
}

TEST(PosixPlatformTest, ClockAndRandom) {
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(HostPlatform().MillisecondsSinceBoot(&first));
  ASSERT_TRUE(HostPlatform().MillisecondsSinceBoot(&second));
  EXPECT_GE(second, first);
  for (int i = 0; i < 100; ++i) EXPECT_LT(HostPlatform().Random(3), 3u);
  EXPECT_GE(DecodeDateTime(HostPlatform().Now()).year, 2020);
}

// The host platform reads VANDREL_FIXED_TIME once, when it is made; a death test in the
// "threadsafe" style runs its statement in a freshly started copy of this program.
TEST(PosixPlatformDeathTest, FixedTimeFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    bool fixed;
  };
  const Case cases[] = {
      {"2003-01-05 14:30:01", true},
      {"2003-02-29 14:30:01", false},  // not a date: the real clock
      {"soon", false},
  };
  DateTime want = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &want));
  for (const auto& c : cases) {
    ASSERT_EQ(::setenv("VANDREL_FIXED_TIME", c.value, 1), 0);
    EXPECT_EXIT(std::exit(HostPlatform().Now() == want ? 0 : 1),
                ::testing::ExitedWithCode(c.fixed ? 0 : 1), "")
        << c.value;
    ::unsetenv("VANDREL_FIXED_TIME");
  }
}

}  // namespace
}  // namespace vandrel
