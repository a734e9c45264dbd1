// The Windows host layer on a real directory (run under Wine): share modes as locks, long names
// only in searches, names the file system takes for the same, renames, the lock file, paths.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile

#include <gtest/gtest.h>

#include <cerrno>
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

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(WindowsPlatformTest, FindFilesMatchesLongNamesOnlyInByteOrder) {
  TempDir dir;
  WriteFile(dir.Sub("b.pkt"), "bb");
  WriteFile(dir.Sub("FILE.PKT"), "F");
  WriteFile(dir.Sub("x.pktx"), "");  // its 8.3 name X~1.PKT would match *.pkt
  WriteFile(dir.Sub("long name.pkt"), "");
  WriteFile(dir.Sub("\xE0.pkt"), "");
  WriteFile(dir.Sub("a.pkt.vdtossed"), "");
  MakeDir(dir.Sub("sub.pkt"));
  FILETIME mtime;
  const int64_t ticks = (int64_t{1041777001} + 11644473600) * 10000000;
  mtime.dwLowDateTime = static_cast<DWORD>(ticks);
  mtime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  HANDLE h = ::CreateFileA(dir.Sub("b.pkt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &mtime));
  ::CloseHandle(h);

  struct Case {
    std::string mask;
    bool include_dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*.pkt", false, {"FILE.PKT", "b.pkt", "long name.pkt", "\xE0.pkt"}},
      {"*.PKT", true, {"FILE.PKT", "b.pkt", "long name.pkt", "sub.pkt/", "\xE0.pkt"}},
      {"?.pkt", false, {"b.pkt", "\xE0.pkt"}},
      {"*.pkt*",
       false,
       {"FILE.PKT", "a.pkt.vdtossed", "b.pkt", "long name.pkt", "x.pktx", "\xE0.pkt"}},
  };
  // Both separators, and the search directory written either way.
  for (const std::string& base : {dir.path() + "/", dir.path() + "\\"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Names(HostPlatform().FindFiles(base + c.mask, c.include_dirs)), c.want)
          << base << c.mask;
    }
  }
  EXPECT_TRUE(HostPlatform().FindFiles(dir.Sub("missing\\*"), true).empty());

  auto entries = HostPlatform().FindFiles(dir.Sub("b.pkt"), false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 2);
  EXPECT_EQ(entries[0].mtime, 1041777001);
}

TEST(WindowsPlatformTest, PathExistsAnswersForEveryNameTheFileSystemTakesForTheFile) {
  // A name the program takes for free must not be one that opens an existing file.
  TempDir dir;
  WriteFile(dir.Sub("run.log"), "");
  EXPECT_TRUE(HostPlatform().PathExists(dir.Sub("run.log")));
  EXPECT_TRUE(HostPlatform().PathExists(dir.Sub("RUN.LOG")));
  EXPECT_TRUE(HostPlatform().PathExists(dir.path()));
  EXPECT_TRUE(HostPlatform().PathExists(dir.path() + "\\"));
  EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("run.log\\")));
  EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("missing")));
  EXPECT_FALSE(HostPlatform().PathExists(""));
}

TEST(WindowsPlatformTest, ShareModesConflictWithoutWaitingAndReleaseWithTheStream) {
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
              c.conflict ? Error(what, path, EAGAIN) : "no exception");
    held.reset();
    if (c.held != OpenMode::kCreate) {
      EXPECT_EQ(ReadFile(path), "data");  // a failed create empties nothing
    }
    EXPECT_EQ(FileErrorOf([&] { HostPlatform().OpenFile(path, c.wanted); }), "no exception");
  }
}

TEST(WindowsPlatformTest, OpenFilesMayBeRenamedAndDeleted) {
  // As on POSIX hosts: a run renames a packet it has read while the stream is still alive.
  TempDir dir;
  WriteFile(dir.Sub("a"), "A");
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite}) {
    auto s = HostPlatform().OpenFile(dir.Sub("a"), mode);
    EXPECT_TRUE(HostPlatform().RenameFile(dir.Sub("a"), dir.Sub("b"), false));
    EXPECT_TRUE(HostPlatform().RenameFile(dir.Sub("b"), dir.Sub("a"), false));
  }
  {
    auto s = HostPlatform().OpenFile(dir.Sub("a"), OpenMode::kRead);
    EXPECT_TRUE(HostPlatform().DeleteFile(dir.Sub("a")));
  }
  EXPECT_FALSE(HostPlatform().PathExists(dir.Sub("a")));
}

TEST(WindowsPlatformTest, StreamReadWriteSeekSizeAndCreate) {
  TempDir dir;
  WriteFile(dir.Sub("f"), "old content");
  {
    // A hidden file too is emptied and written, as on POSIX hosts.
    ASSERT_TRUE(::SetFileAttributesA(dir.Sub("f").c_str(), FILE_ATTRIBUTE_HIDDEN));
    auto s = HostPlatform().OpenFile(dir.Sub("f"), OpenMode::kCreate);
    EXPECT_EQ(s->Size(), 0);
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
    EXPECT_TRUE(s->Flush());
  }
  EXPECT_EQ(ReadFile(dir.Sub("f")), "help!");
  auto r = HostPlatform().OpenFile(dir.Sub("f"), OpenMode::kRead);
  EXPECT_EQ(r->Write("x", 1), 0);  // read-only
}

TEST(WindowsPlatformTest, OpenErrors) {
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
      {dir.Sub("no\\x"), OpenMode::kCreate, Error("Cannot create file", dir.Sub("no\\x"), ENOENT)},
      {dir.Sub("d"), OpenMode::kCreate, Error("Cannot create file", dir.Sub("d"), EISDIR)},
      {dir.Sub("d"), OpenMode::kRead, Error("Cannot open file", dir.Sub("d"), EISDIR)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileErrorOf([&] { HostPlatform().OpenFile(c.path, c.mode); }), c.error) << c.path;
}

TEST(WindowsPlatformTest, RenameReplacesOnlyWhenAskedAndDelete) {
  TempDir dir;
  WriteFile(dir.Sub("a"), "A");
  WriteFile(dir.Sub("b"), "B");
  EXPECT_FALSE(HostPlatform().RenameFile(dir.Sub("a"), dir.Sub("b"), false));
  EXPECT_FALSE(HostPlatform().RenameFile(dir.Sub("a"), dir.Sub("B"), false));  // the same name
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
  EXPECT_TRUE(HostPlatform().SyncDir(""));
  EXPECT_FALSE(HostPlatform().SyncDir(dir.Sub("missing")));
}

TEST(WindowsPlatformTest, LockDirHoldsALockFileUntilReleased) {
  TempDir dir;
  WriteFile(dir.Sub("file"), "");
  const std::string lock_file = dir.Sub("vandrel.vdlock");
  auto try_lock = [&] {
    HANDLE h = ::CreateFileA(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  };
  // The directory written with either separator, with or without a trailing one.
  for (const std::string& name : {dir.path(), dir.path() + "\\", dir.path() + "/"}) {
    auto lock = HostPlatform().LockDir(name);
    EXPECT_FALSE(try_lock()) << name;
    // The lock file is nothing the run looks for.
    EXPECT_TRUE(HostPlatform().FindFiles(dir.Sub("*.pkt"), false).empty());
    EXPECT_TRUE(HostPlatform().FindFiles(dir.Sub("*.pdb"), false).empty());
    lock.reset();
    EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"file"}) << name;
    EXPECT_TRUE(try_lock()) << name;
  }
  // A stale lock file (a run that lost power) holds nobody up.
  WriteFile(lock_file, "");
  EXPECT_NE(HostPlatform().LockDir(dir.path()), nullptr);
  EXPECT_EQ(FileErrorOf([&] { HostPlatform().LockDir(dir.Sub("missing")); }),
            Error("Cannot lock directory", dir.Sub("missing"), ENOENT));
  EXPECT_EQ(FileErrorOf([&] { HostPlatform().LockDir(dir.Sub("file")); }),
            Error("Cannot lock directory", dir.Sub("file"), ENOTDIR));
}

TEST(WindowsPlatformTest, LockDirWaitsForTheHolder) {
  TempDir dir;
  auto held = std::make_unique<std::unique_ptr<Lock>>(HostPlatform().LockDir(dir.path()));
  HANDLE release = ::CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        ::Sleep(200);
        static_cast<std::unique_ptr<Lock>*>(p)->reset();
        return 0;
      },
      held.get(), 0, nullptr);
  ASSERT_NE(release, nullptr);
  auto second = HostPlatform().LockDir(dir.path());  // returns once the thread let go
  EXPECT_EQ(*held, nullptr);
  ::WaitForSingleObject(release, INFINITE);
  ::CloseHandle(release);
}

TEST(WindowsPlatformTest, FileIdOfNamesOneEntryWhateverThePathLooksLike) {
  TempDir dir;
  WriteFile(dir.Sub("a"), "");
  WriteFile(dir.Sub("b"), "");
  uint64_t dev_a, ino_a, dev_b, ino_b, dev, ino;
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.Sub("a"), &dev_a, &ino_a));
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.Sub("b"), &dev_b, &ino_b));
  EXPECT_NE(ino_a, ino_b);
  for (const std::string& path : {dir.path() + "\\.\\A", dir.path() + "//a"}) {
    ASSERT_TRUE(HostPlatform().FileIdOf(path, &dev, &ino)) << path;
    EXPECT_EQ(dev, dev_a);
    EXPECT_EQ(ino, ino_a);
  }
  ASSERT_TRUE(HostPlatform().FileIdOf(dir.path(), &dev, &ino));  // a directory
  EXPECT_FALSE(HostPlatform().FileIdOf(dir.Sub("missing"), &dev, &ino));
}

TEST(WindowsPlatformTest, DriveLettersAndUncPaths) {
  TempDir dir;
  WriteFile(dir.Sub("f.pkt"), "x");
  ASSERT_GE(dir.path().size(), 3u);
  ASSERT_EQ(dir.path()[1], ':') << dir.path();
  // Drive-relative: "C:name" is in the current directory of drive C.
  char cwd[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryA(dir.path().c_str()));
  const std::string drive = dir.path().substr(0, 2);
  EXPECT_EQ(Names(HostPlatform().FindFiles(drive + "*.pkt", false)),
            std::vector<std::string>{"f.pkt"});
  EXPECT_TRUE(HostPlatform().PathExists(drive + "f.pkt"));
  { EXPECT_NE(HostPlatform().LockDir(drive), nullptr); }
  ASSERT_TRUE(::SetCurrentDirectoryA(cwd));
  // The same directory through the long-path prefix \\?\ that UNC names share.
  const std::string unc = "\\\\?\\" + dir.path();
  EXPECT_EQ(Names(HostPlatform().FindFiles(unc + "\\*.pkt", false)),
            std::vector<std::string>{"f.pkt"});
  EXPECT_EQ(ReadWholeFile(HostPlatform(), unc + "\\f.pkt"), "x");
  EXPECT_EQ(DirectoryPart("\\\\server\\share\\in\\a.pkt"), "\\\\server\\share\\in\\");
  EXPECT_EQ(DirectoryPart("C:toss_cfg.ini"), "C:");
}

TEST(WindowsPlatformTest, ProgramPathIsTheModulePath) {
  const std::string path = ProgramPath("whatever");
  EXPECT_NE(path, "whatever");
  EXPECT_TRUE(WildcardMatch("*platform_tests.exe", path)) << path;
  EXPECT_TRUE(HostPlatform().PathExists(path));
}

TEST(WindowsPlatformTest, ClockAndRandom) {
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(HostPlatform().MillisecondsSinceBoot(&first));
  ::Sleep(20);
  ASSERT_TRUE(HostPlatform().MillisecondsSinceBoot(&second));
  EXPECT_GE(second - first, 15u);
  bool seen[3] = {};
  for (int i = 0; i < 100; ++i) {
    const uint32_t r = HostPlatform().Random(3);
    ASSERT_LT(r, 3u);
    seen[r] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  const DateTimeParts now = DecodeDateTime(HostPlatform().Now());
  EXPECT_EQ(now.year, t.wYear);
  EXPECT_EQ(now.day, t.wDay);
}

}  // namespace
}  // namespace vandrel
