// The Windows host layer on a real directory (run under Wine): the platform contract, and what
// only Windows has: 8.3 short names, names that ignore case, share modes that other programs
// meet, the lock file, drive letters and \\?\ paths, the module path.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/host_paths.h"
#include "platform/platform.h"
#include "platform/testing/platform_contract.h"
#include "platform/whole_file.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"
#include "util/strutil.h"
#include "util/wildcard.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;
using testing::TempDir;

// Another program's read: shares everything, as most readers do.
std::string ReadAsOthersDo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(cannot read)";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The layer's name for a file deleted while open, which lingers until its last handle closes.
bool SetAsideForDeletion(const std::string& path) { return WildcardMatch("*.vddeleted", path); }

// A fresh directory, made the process's current directory while the host lives.
class WindowsHost : public PlatformHost {
 public:
  WindowsHost() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~WindowsHost() override { std::filesystem::current_path(previous_); }

  Platform& platform() override { return HostPlatform(); }
  std::string AbsolutePath(const std::string& name) override {
    return name.empty() ? dir_.path() : dir_.Sub(name);
  }
  void MakeDir(const std::string& path) override { testing::MakeDir(dir_.Sub(path)); }
  void WriteFile(const std::string& path, const std::string& bytes) override {
    std::filesystem::create_directories(std::filesystem::path(dir_.Sub(path)).parent_path());
    testing::WriteFile(dir_.Sub(path), bytes);
  }
  // A file deleted while open is gone for the program, though it lingers under another name.
  std::map<std::string, std::string> AllFiles() override {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && !SetAsideForDeletion(e.path().string()))
        out[std::filesystem::relative(e.path(), dir_.path()).generic_string()] =
            ReadAsOthersDo(e.path().string());
    }
    return out;
  }
  std::vector<std::string> List(const std::string& dir) override {
    return testing::ListDir(AbsolutePath(dir));
  }
  void SetMtime(const std::string& path, int64_t seconds) override {
    const int64_t ticks = (seconds + int64_t{11644473600}) * 10000000;
    FILETIME mtime = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    HANDLE h =
        ::CreateFileA(dir_.Sub(path).c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &mtime)) << path;
    ::CloseHandle(h);
  }
  // Another run takes the lock as this layer does: the lock file, opened without sharing.
  bool OthersCanLockDir(const std::string& dir) override {
    const std::string lock_file = AbsolutePath(dir) + "\\vandrel.vdlock";
    HANDLE h = ::CreateFileA(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  }
  bool NamesIgnoreCase() override { return true; }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

INSTANTIATE_TEST_SUITE_P(Windows, PlatformContractTest,
                         ::testing::Values(PlatformParam{
                             "Windows", [] { return std::make_unique<WindowsHost>(); }}),
                         PlatformParamName);

class WindowsPlatformTest : public ::testing::Test {
 protected:
  Platform& platform() { return host_.platform(); }
  WindowsHost host_;
};

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST_F(WindowsPlatformTest, FindFilesMatchesLongNamesOnlyWithEitherSeparator) {
  host_.WriteFile("in/b.pkt", "");
  host_.WriteFile("in/x.pktx", "");  // its 8.3 name X~1.PKT would match *.pkt
  host_.WriteFile("in/long name.pkt", "");
  host_.WriteFile("in/a.pkt.vdtossed", "");
  const std::vector<std::string> want = {"b.pkt", "long name.pkt"};
  for (const std::string& pattern :
       {std::string("in\\*.pkt"), std::string("in/*.PKT"), host_.AbsolutePath("in") + "\\*.pkt"})
    EXPECT_EQ(Names(platform().FindFiles(pattern, false)), want) << pattern;
  EXPECT_EQ(Names(platform().FindFiles("in\\*.pkt*", false)),
            (std::vector<std::string>{"a.pkt.vdtossed", "b.pkt", "long name.pkt", "x.pktx"}));
}

TEST_F(WindowsPlatformTest, NamesThatDifferInCaseAreOneFile) {
  // A name the program takes for free must not be one that opens an existing file.
  host_.WriteFile("out/FIDO3E184169.PDB", "old");
  EXPECT_EQ(platform().LookUp("out/fido3E184169.pdb"), Presence::kExists);
  EXPECT_EQ(platform().RenameFile("out/FIDO3E184169.PDB", "out/fido3E184169.pdb", false).err(),
            EEXIST);
  EXPECT_EQ(platform().FileIdOf("OUT\\fido3e184169.pdb"),
            platform().FileIdOf("out/FIDO3E184169.PDB"));
}

TEST_F(WindowsPlatformTest, OtherProgramsMayReadWhatTheRunHoldsButNotWrite) {
  for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadWrite, OpenMode::kCreate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    host_.WriteFile("f", "data");
    auto held = platform().OpenFile("f", mode);
    EXPECT_EQ(ReadAsOthersDo("f"), mode == OpenMode::kCreate ? "" : "data");
    HANDLE writer = ::CreateFileA("f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  }
}

TEST_F(WindowsPlatformTest, AFileDeletedWhileOpenGoesWhenItsLastHandleCloses) {
  host_.WriteFile("in/a.pkt", "A");
  {
    auto s = platform().OpenFile("in/a.pkt", OpenMode::kRead);
    ASSERT_TRUE(platform().DeleteFile("in/a.pkt"));
    EXPECT_EQ(platform().LookUp("in/a.pkt"), Presence::kAbsent);
    EXPECT_TRUE(platform().FindFiles("in/*.pkt", false).empty());
  }
  EXPECT_EQ(host_.List("in"), std::vector<std::string>{});
  // Not open: deleted at once, nothing set aside.
  host_.WriteFile("in/b.pkt", "B");
  ASSERT_TRUE(platform().DeleteFile("in/b.pkt"));
  EXPECT_EQ(host_.List("in"), std::vector<std::string>{});
}

TEST_F(WindowsPlatformTest, CreateEmptiesAHiddenFileToo) {
  host_.WriteFile("f", "old content");
  ASSERT_TRUE(::SetFileAttributesA("f", FILE_ATTRIBUTE_HIDDEN));
  {
    auto s = platform().OpenFile("f", OpenMode::kCreate);
    s->WriteBuffer("new", 3);
  }
  EXPECT_EQ(host_.AllFiles(), (std::map<std::string, std::string>{{"f", "new"}}));
}

TEST_F(WindowsPlatformTest, TheLockFileGoesWithTheLockAndAStaleOneHoldsNobodyUp) {
  host_.MakeDir("out");
  for (const std::string& dir :
       {std::string("out"), std::string("out\\"), host_.AbsolutePath("out")}) {
    auto lock = platform().LockDir(dir);
    EXPECT_EQ(host_.List("out"), std::vector<std::string>{"vandrel.vdlock"}) << dir;
    // Nothing a run looks for.
    EXPECT_TRUE(platform().FindFiles("out/*.pkt", false).empty());
    EXPECT_TRUE(platform().FindFiles("out/*.pdb", false).empty());
    EXPECT_FALSE(host_.OthersCanLockDir("out"));
    lock.reset();
    EXPECT_EQ(host_.List("out"), std::vector<std::string>{}) << dir;
  }
  host_.WriteFile("out/vandrel.vdlock", "");  // left by a power cut
  EXPECT_NE(platform().LockDir("out"), nullptr);
  EXPECT_EQ(host_.List("out"), std::vector<std::string>{});
}

TEST_F(WindowsPlatformTest, LockDirWaitsForTheHolder) {
  auto held = std::make_unique<std::unique_ptr<Lock>>(platform().LockDir(""));
  HANDLE release = ::CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        ::Sleep(200);
        static_cast<std::unique_ptr<Lock>*>(p)->reset();
        return 0;
      },
      held.get(), 0, nullptr);
  ASSERT_NE(release, nullptr);
  auto second = platform().LockDir("");  // returns once the thread has let go
  EXPECT_EQ(*held, nullptr);
  ::WaitForSingleObject(release, INFINITE);
  ::CloseHandle(release);
}

TEST_F(WindowsPlatformTest, KindOfTellsDevicesAndReparsePoints) {
  // A device name answers the attribute look-up as a file does; its handle tells.
  EXPECT_EQ(platform().KindOf("NUL"), FileKind::kOther);
  host_.MakeDir("target");
  // Making links takes a privilege, and Wine does not keep them as reparse points.
  if (!::CreateSymbolicLinkA("link", host_.AbsolutePath("target").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      !(::GetFileAttributesA("link") & FILE_ATTRIBUTE_REPARSE_POINT) ||
      ::GetFileAttributesA("link") == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no symbolic link can be made here";
  EXPECT_EQ(platform().KindOf("link"), FileKind::kLink);
  EXPECT_EQ(platform().KindOf("target"), FileKind::kDirectory);
}

TEST_F(WindowsPlatformTest, DriveRelativeAndLongPathPrefixedNames) {
  host_.WriteFile("f.pkt", "x");
  const std::string dir = host_.AbsolutePath("");
  ASSERT_EQ(dir[1], ':') << dir;
  // "C:name" is in the current directory of drive C, which is the scratch directory.
  const std::string drive = dir.substr(0, 2);
  EXPECT_EQ(Names(platform().FindFiles(drive + "*.pkt", false)), std::vector<std::string>{"f.pkt"});
  EXPECT_EQ(platform().LookUp(drive + "f.pkt"), Presence::kExists);
  EXPECT_NE(platform().LockDir(drive), nullptr);
  // \\?\ as UNC names are written.
  std::string prefixed = "\\\\?\\" + dir;
  for (char& c : prefixed)
    if (c == '/') c = '\\';
  EXPECT_EQ(Names(platform().FindFiles(prefixed + "\\*.pkt", false)),
            std::vector<std::string>{"f.pkt"});
  EXPECT_EQ(ReadWholeFile(platform(), prefixed + "\\f.pkt"), "x");
  EXPECT_EQ(DirectoryPart("\\\\server\\share\\in\\a.pkt"), "\\\\server\\share\\in\\");
  EXPECT_EQ(DirectoryPart("C:toss_cfg.ini"), "C:");
  EXPECT_EQ(DirectoryPart("C:\\fido/toss_cfg.ini"), "C:\\fido/");
  // Names joined to a directory keep its own separator.
  EXPECT_EQ(DirectoryPrefix("C:\\Fido\\Inbound"), "C:\\Fido\\Inbound\\");
  EXPECT_EQ(DirectoryPrefix("C:/Fido/Inbound"), "C:/Fido/Inbound/");
  EXPECT_EQ(DirectoryPrefix("C:\\Fido/Inbound"), "C:\\Fido/Inbound/");
  EXPECT_EQ(DirectoryPrefix("C:\\Fido\\"), "C:\\Fido\\");
  EXPECT_EQ(DirectoryPrefix("in"), "in\\");
  EXPECT_EQ(DirectoryPrefix("C:"), "C:");
  EXPECT_EQ(DirectoryPrefix(""), "\\");
}

TEST_F(WindowsPlatformTest, HostErrorsThatAreNotAbsenceRaise) {
  // A drive that does not exist is a failure, not an absent file.
  char drive[] = "?:\\in";
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'Z'; letter >= 'D'; --letter) {
    if (!(drives & (1u << (letter - 'A')))) {
      drive[0] = letter;
      break;
    }
  }
  ASSERT_NE(drive[0], '?');
  EXPECT_THROW(platform().LookUp(drive), FileError);
  EXPECT_THROW(platform().FileIdOf(drive), FileError);
}

TEST_F(WindowsPlatformTest, ProgramPathIsTheModulePath) {
  const std::string path = ProgramPath("whatever");
  EXPECT_TRUE(WildcardMatch("?:\\*platform_tests.exe", path)) << path;
  EXPECT_EQ(platform().LookUp(path), Presence::kExists);
}

TEST_F(WindowsPlatformTest, RealClockAndRandom) {
  const std::optional<uint32_t> first = platform().MillisecondsSinceBoot();
  const std::optional<uint32_t> second = platform().MillisecondsSinceBoot();
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second, *first);
  bool seen[3] = {};
  for (int i = 0; i < 100; ++i) {
    const uint32_t r = platform().Random(3);
    ASSERT_LT(r, 3u);
    seen[r] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  // The local time, as the system's own clock tells it just before and after.
  auto local_now = [] {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    DateTime v = 0;
    EXPECT_TRUE(TryEncodeDateTime(
        {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds}, &v));
    return v;
  };
  const DateTime before = local_now();
  const DateTime now = platform().Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, local_now());
}

// --- Programs run for external unpackers; the child is this test program itself ---

// Runs only in a child that the tests below start: it hangs, or writes files until stopped.
TEST(WindowsChildTest, DoesWhatItsParentAsks) {
  const char* ask = std::getenv("VANDREL_TEST_CHILD");
  if (ask == nullptr) GTEST_SKIP() << "run by the tests of RunProgram only";
  if (std::string(ask) == "hang") ::Sleep(60000);
  for (int i = 0; std::string(ask) == "write"; ++i)
    testing::WriteFile(StrPrintf("%d.pkt", i), std::string(100000, 'x'));
}

class WindowsProgramTest : public WindowsPlatformTest {
 protected:
  static ProgramRun Plain(const std::string& program) {
    ProgramRun run;
    run.argv = {program};
    run.time_limit_ms = 1000;
    return run;
  }
  ProgramRun Self(const std::string& filter) {
    ProgramRun run;
    run.argv = {ProgramPath(""), "--gtest_filter=" + filter};
    host_.MakeDir("work");
    run.dir = host_.AbsolutePath("work");
    run.time_limit_ms = 60000;
    return run;
  }
};

TEST_F(WindowsProgramTest, ArgumentsReachTheProgramAsTheyAreWithoutAWindow) {
  ProgramRun run = Self("No Such \"Test\" a\\\\b\\ end\\");
  run.output_limit = 100000;
  const ProgramOutcome out = platform().RunProgram(run);
  EXPECT_EQ(out.end, ProgramOutcome::End::kExited);
  EXPECT_EQ(out.code, 0);
  EXPECT_NE(out.output.find("Note: Google Test filter = No Such \"Test\" a\\\\b\\ end\\"),
            std::string::npos)
      << out.output;
}

TEST_F(WindowsProgramTest, BatchFilesAndMissingProgramsAreRefused) {
  host_.WriteFile("x.bat", "@echo off\r\n");
  host_.WriteFile("y.CMD", "@echo off\r\n");
  for (const char* name : {"x.bat", "y.CMD"}) {
    try {
      platform().RunProgram(Plain(host_.AbsolutePath(name)));
      ADD_FAILURE() << name << " was run";
    } catch (const FileError& e) {
      EXPECT_EQ(e.err(), EACCES) << name;
    }
  }
  // A bare name is looked for in the PATH alone, never in the current directory.
  testing::CopyFile(ProgramPath(""), host_.AbsolutePath("onlyhere.exe"));
  try {
    platform().RunProgram(Plain("onlyhere"));
    ADD_FAILURE() << "a program of the current directory ran";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
  try {
    platform().RunProgram(Plain("no-such-unpacker-here"));
    ADD_FAILURE() << "a missing program ran";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST_F(WindowsProgramTest, TheLimitsEndTheProgram) {
  ::SetEnvironmentVariableA("VANDREL_TEST_CHILD", "hang");
  ProgramRun hang = Self("WindowsChildTest.*");
  hang.time_limit_ms = 300;
  EXPECT_EQ(platform().RunProgram(hang).end, ProgramOutcome::End::kTimeLimit);
  ::SetEnvironmentVariableA("VANDREL_TEST_CHILD", "write");
  ProgramRun write = Self("WindowsChildTest.*");
  write.watch_dir = write.dir;
  write.watch_limit = 1000000;
  EXPECT_EQ(platform().RunProgram(write).end, ProgramOutcome::End::kOverTotal);
  ::SetEnvironmentVariableA("VANDREL_TEST_CHILD", nullptr);
  EXPECT_TRUE(platform().RemoveTree(write.dir).ok());
}

}  // namespace
}  // namespace vandrel
