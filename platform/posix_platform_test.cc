// The host layer on a real directory: the platform contract, and what only a real host has:
// other kinds of entries, symbolic links, host errors that are not absence, the real clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/host_paths.h"
#include "platform/platform.h"
#include "platform/testing/platform_contract.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;
using testing::TempDir;

// A fresh directory, made the process's current directory while the host lives.
class PosixHost : public PlatformHost {
 public:
  // Members are built before the body runs, so previous_ holds the directory that was current
  // before the process moves into dir_.
  PosixHost() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  // The body runs before dir_ is destroyed, so the process has already left the scratch directory
  // by then.
  ~PosixHost() override { std::filesystem::current_path(previous_); }

  Platform& platform() override { return HostPlatform(); }
  std::string AbsolutePath(const std::string& name) override {
    return name.empty() ? dir_.path() : dir_.Sub(name);
  }
  void MakeDir(const std::string& path) override { testing::MakeDir(dir_.Sub(path)); }
  void WriteFile(const std::string& path, const std::string& bytes) override {
    std::filesystem::create_directories(std::filesystem::path(dir_.Sub(path)).parent_path());
    testing::WriteFile(dir_.Sub(path), bytes);
  }
  std::map<std::string, std::string> AllFiles() override {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      // Reading a FIFO could block until a writer came, so only regular files are read. The test
      // follows symbolic links, so a link to a file counts as one.
      if (e.is_regular_file())
        out[std::filesystem::relative(e.path(), dir_.path()).string()] =
            testing::ReadFile(e.path().string());
    }
    return out;
  }
  std::vector<std::string> List(const std::string& dir) override {
    return testing::ListDir(AbsolutePath(dir));
  }
  void SetMtime(const std::string& path, int64_t seconds) override {
    // utimes takes the access time first and the modification time second; both get the same whole
    // second.
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    // ASSERT_EQ returns from this helper only: the calling test is marked as failed but goes on.
    ASSERT_EQ(::utimes(dir_.Sub(path).c_str(), times), 0) << path;
  }
  bool OthersCanLockDir(const std::string& dir) override {
    // flock locks belong to the open file description: a second open is another holder.
    int fd = ::open(AbsolutePath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened gives the same answer as one that is locked.
    if (fd < 0) return false;
    // LOCK_NB answers at once instead of waiting for the holder. A lock won here goes with the
    // close below, so the probe leaves nothing locked.
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return ok;
  }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

// The contract suite calls the lambda in each test's SetUp, so every test gets a new host and
// directory of its own.
INSTANTIATE_TEST_SUITE_P(Posix, PlatformContractTest,
                         ::testing::Values(PlatformParam{
                             "Posix", [] { return std::make_unique<PosixHost>(); }}),
                         PlatformParamName);

// GoogleTest builds the fixture anew for each test. As host_ changes the current directory, a
// relative path means the same file in direct system calls and in calls on platform(). The current
// directory belongs to the whole process, so two such hosts cannot be used side by side.
class PosixPlatformTest : public ::testing::Test {
 protected:
  Platform& platform() { return host_.platform(); }
  PosixHost host_;
};

// All four names match the mask, so what is left out is left out for its kind: the FIFO is neither
// file nor directory, and the dangling link leads to nothing.
TEST_F(PosixPlatformTest, FindFilesListsOnlyFilesAndDirectories) {
  host_.WriteFile("in/a.pkt", "a");
  ASSERT_EQ(::mkfifo("in/fifo.pkt", 0644), 0);
  ASSERT_EQ(::symlink("a.pkt", "in/link.pkt"), 0);        // followed: a file
  ASSERT_EQ(::symlink("missing", "in/dangling.pkt"), 0);  // a link to nothing: not there
  std::vector<std::string> names;
  for (const auto& e : platform().FindFiles("in/*.pkt", true)) {
    EXPECT_EQ(e.err, 0) << e.name;
    names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.pkt", "link.pkt"}));
}

TEST_F(PosixPlatformTest, FindFilesTellsSymbolicLinksApart) {
  host_.WriteFile("in/a.pkt", "a");
  host_.WriteFile("outside/b.pkt", "b");
  // A relative link target is resolved from the directory that holds the link, hence the "../"
  // although the process stands one level higher.
  ASSERT_EQ(::symlink("../outside/b.pkt", "in/link.pkt"), 0);
  ASSERT_EQ(::symlink("../outside", "in/dir.pkt"), 0);
  std::map<std::string, bool> links;
  // dir.pkt leads to a directory, so directories are asked for as well.
  for (const auto& e : platform().FindFiles("in/*.pkt", true)) links[e.name] = e.is_link;
  EXPECT_EQ(links,
            (std::map<std::string, bool>{{"a.pkt", false}, {"dir.pkt", true}, {"link.pkt", true}}));
}

TEST_F(PosixPlatformTest, AnEntryThatCannotBeExaminedIsListedWithItsError) {
  host_.WriteFile("in/a.pkt", "a");
  // The link points at itself, so following it fails with ELOOP. Unlike a link to nothing, that
  // does not show the entry to be absent, so it is listed and carries the error in err.
  ASSERT_EQ(::symlink("loop.pkt", "in/loop.pkt"), 0);
  std::vector<DirEntry> entries = platform().FindFiles("in/*.pkt", false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.pkt");
  EXPECT_EQ(entries[0].err, 0);
  EXPECT_EQ(entries[1].name, "loop.pkt");
  EXPECT_EQ(entries[1].err, ELOOP);
  EXPECT_EQ(platform().FindFiles("in/a*", false).size(), 1u);  // the mask still applies
}

TEST_F(PosixPlatformTest, HostErrorsThatAreNotAbsenceRaise) {
  // A symbolic link that points at itself cannot be resolved: ELOOP, not "does not exist".
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  // LookUp does not follow a link in the last place, but "loop/x" below needs the link resolved on
  // the way and therefore raises.
  EXPECT_EQ(platform().LookUp("loop"), Presence::kExists);  // the link itself is there
  ExpectThrowMsg<FileError>([&] { platform().LookUp("loop/x"); },
                            FileErrorText("Cannot examine", "loop/x", ELOOP));
  // The error names the directory part of the pattern with its slash, without the mask.
  ExpectThrowMsg<FileError>([&] { platform().FindFiles("loop/*.pkt", false); },
                            FileErrorText("Cannot list directory", "loop/", ELOOP));
  // FileIdOf follows a final link, so the bare name that LookUp accepts fails here.
  ExpectThrowMsg<FileError>([&] { platform().FileIdOf("loop"); },
                            FileErrorText("Cannot examine", "loop", ELOOP));
  // These three report through the returned status instead of raising, with the same errno value.
  EXPECT_EQ(platform().SyncDir("loop").err(), ELOOP);
  EXPECT_EQ(platform().RenameFile("loop/a", "b", false).err(), ELOOP);
  EXPECT_EQ(platform().DeleteFile("loop/a").err(), ELOOP);
  ExpectThrowMsg<FileError>([&] { platform().OpenFile("loop", OpenMode::kRead); },
                            FileErrorText("Cannot open file", "loop", ELOOP));
}

TEST_F(PosixPlatformTest, AnUnreadableDirectoryIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  host_.WriteFile("locked/a.pkt", "a");
  // Mode 0 takes away the search permission as well as the read permission, so even a look-up of a
  // known name inside fails, with EACCES rather than as absent.
  ASSERT_EQ(::chmod("locked", 0), 0);
  EXPECT_THROW(platform().FindFiles("locked/*.pkt", false), FileError);
  ExpectThrowMsg<FileError>([&] { platform().LookUp("locked/a.pkt"); },
                            FileErrorText("Cannot examine", "locked/a.pkt", EACCES));
  // The checks above do not end the test when they fail, so the directory becomes accessible again
  // before the host goes.
  ASSERT_EQ(::chmod("locked", 0755), 0);
}

// Only '/' separates here: a backslash is a byte of the name.
TEST(PosixPathTest, DirectoryPrefixAddsOneSlash) {
  EXPECT_EQ(DirectoryPrefix("in"), "in/");
  EXPECT_EQ(DirectoryPrefix("/var/fido/"), "/var/fido/");
  EXPECT_EQ(DirectoryPrefix("C:\\Fido"), "C:\\Fido/");
  // An empty name becomes the root, not the current directory; a caller that means the latter must
  // handle it before the call.
  EXPECT_EQ(DirectoryPrefix(""), "/");
}

TEST_F(PosixPlatformTest, KindOfDoesNotFollowLinks) {
  host_.WriteFile("f", "x");
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  ASSERT_EQ(::symlink("f", "link"), 0);
  ASSERT_EQ(::symlink("missing", "dangling"), 0);
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  // KindOf judges the entry itself, so the three links give kLink whether they lead to a file, to
  // nothing or to themselves. Only a link in the middle of a path has to be resolved, and can
  // raise.
  EXPECT_EQ(platform().KindOf("fifo"), FileKind::kOther);
  EXPECT_EQ(platform().KindOf("link"), FileKind::kLink);
  EXPECT_EQ(platform().KindOf("dangling"), FileKind::kLink);
  EXPECT_EQ(platform().KindOf("loop"), FileKind::kLink);
  ExpectThrowMsg<FileError>([&] { platform().KindOf("loop/x"); },
                            FileErrorText("Cannot examine", "loop/x", ELOOP));
  if (::access("/dev/null", F_OK) == 0) {
    EXPECT_EQ(platform().KindOf("/dev/null"), FileKind::kOther);
  }
}

TEST_F(PosixPlatformTest, NewFilesTakeTheUmaskAndCopyModeTheModeOfTheOriginal) {
  // A new file asks for 0666, and the mask 027 clears group write and everything for others: 0666
  // & ~027 = 0640. The mask is process-wide, so the old one is put back right after the file is
  // made.
  const mode_t old_mask = ::umask(027);
  platform().OpenFile("new", OpenMode::kCreate);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat("new", &st), 0);
  // st_mode also holds the file type; 07777 keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  host_.WriteFile("original", "o");
  ASSERT_EQ(::chmod("original", 0600), 0);
  // The source comes first and the target second. "new" had 0640, so the 0600 found afterwards can
  // only come from "original".
  ASSERT_TRUE(platform().CopyMode("original", "new"));
  ASSERT_EQ(::stat("new", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat original;
  ASSERT_EQ(::stat("original", &original), 0);
  EXPECT_EQ(st.st_gid, original.st_gid);

  // A missing source and a missing target both give ENOENT, so the code alone does not tell which
  // one it was.
  EXPECT_EQ(platform().CopyMode("missing", "new").err(), ENOENT);
  EXPECT_EQ(platform().CopyMode("original", "missing").err(), ENOENT);
}

TEST_F(PosixPlatformTest, RealClock) {
  // This needs VANDREL_FIXED_TIME unset in the environment of the test run, or set to 2020 or
  // later.
  EXPECT_GE(DecodeDateTime(platform().Now()).year, 2020);
  EXPECT_TRUE(platform().MillisecondsSinceBoot().has_value());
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
    // The child process inherits the variable and makes its own host platform from it; a platform
    // already made in this process would keep what it read before.
    ASSERT_EQ(::setenv("VANDREL_FIXED_TIME", c.value, 1), 0);
    // The comparison runs in the child and comes back as its exit code: 0 when the clock equals
    // `want`, else 1. "soon" is no time, so the real clock runs and 1 is expected.
    EXPECT_EXIT(std::exit(HostPlatform().Now() == want ? 0 : 1),
                ::testing::ExitedWithCode(c.fixed ? 0 : 1), "")
        << c.value;
    ::unsetenv("VANDREL_FIXED_TIME");
  }
}

// --- Programs run for external unpackers ---

class PosixProgramTest : public PosixPlatformTest {
 protected:
  // A script of /bin/sh in the scratch directory, run by its path (the host's exec reads its
  // first line; the run itself uses no shell).
  std::string Script(const std::string& name, const std::string& body) {
    host_.WriteFile(name, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(name.c_str(), 0755), 0);
    // The path is absolute because the child runs in "work", where a relative name would not lead
    // to the script.
    return host_.AbsolutePath(name);
  }
  ProgramRun Run(std::vector<std::string> argv) {
    ProgramRun run;
    run.argv = std::move(argv);
    run.dir = host_.AbsolutePath("work");
    // A minute is far more than these scripts need; tests of a limit set their own.
    run.time_limit_ms = 60000;
    return run;
  }
  void SetUp() override { host_.MakeDir("work"); }
};

TEST_F(PosixProgramTest, ArgumentsReachTheProgramAsTheyAreInItsDirectory) {
  // The script prints its directory, then each argument in brackets, then a line on standard
  // error. Exit code 3 cannot be mistaken for a default 0.
  const std::string program =
      Script("p.sh", "pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo err >&2; exit 3\n");
  // A shell would split, expand or run parts of these words; the brackets show each arriving
  // whole.
  ProgramRun run = Run({program, "-rf", "a b; echo x", "$HOME", "*"});
  run.output_limit = 1000;
  const ProgramOutcome out = platform().RunProgram(run);
  EXPECT_EQ(out.end, ProgramOutcome::End::kExited);
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.output, host_.AbsolutePath("work") + "\n[-rf]\n[a b; echo x]\n[$HOME]\n[*]\nerr\n");
  // The output starts with the path that pwd prints, so a limit of 5 keeps the first five bytes of
  // that path.
  run.output_limit = 5;
  EXPECT_EQ(platform().RunProgram(run).output, host_.AbsolutePath("work").substr(0, 5));
}

TEST_F(PosixProgramTest, AProgramThatCannotStartRaises) {
  ExpectThrowMsg<FileError>(
      [&] { platform().RunProgram(Run({"no-such-unpacker-here"})); },
      "Cannot run program \"no-such-unpacker-here\". " + std::string(std::strerror(ENOENT)));
  ProgramRun run = Run({Script("q.sh", "exit 0\n")});
  // The program itself can be found here; the missing working directory alone makes the start
  // fail.
  run.dir = host_.AbsolutePath("missing");
  EXPECT_THROW(platform().RunProgram(run), FileError);
  // A bare name is never taken from a relative directory of the PATH: not the run's current
  // directory, not the child's.
  Script("here.sh", "exit 0\n");
  Script("work/here.sh", "exit 0\n");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returns.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (".::work:" + path).c_str(), 1);
  try {
    platform().RunProgram(Run({"here.sh"}));
    ADD_FAILURE() << "found in a relative directory";
  } catch (const FileError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
  ::setenv("PATH", (host_.AbsolutePath("") + ":" + path).c_str(), 1);
  // The same name is found once an absolute directory leads the PATH, so the failure above was due
  // to the relative entries and not to the script.
  EXPECT_EQ(platform().RunProgram(Run({"here.sh"})).code, 0);
  ::setenv("PATH", path.c_str(), 1);
}

// The limits end what the program started too: a background child that would write later does
// not.
TEST_F(PosixProgramTest, TheTimeLimitKillsTheWholeProcessGroup) {
  // The background child would write late.txt after one second, while exec turns the script's own
  // process into a long sleep. The limit of 200 ms strikes before either ends, and the two-second
  // wait then outlasts the child, had it survived.
  ProgramRun run = Run({Script("hang.sh", "(sleep 1; echo late > late.txt) &\nexec sleep 100\n")});
  run.time_limit_ms = 200;
  EXPECT_EQ(platform().RunProgram(run).end, ProgramOutcome::End::kTimeLimit);
  ::sleep(2);
  EXPECT_FALSE(testing::FileExists(host_.AbsolutePath("work/late.txt")));
}

TEST_F(PosixProgramTest, OutputIsBoundedWhileItIsWritten) {
  // One byte over the file limit is written and no more: the child fails its next write.
  ProgramRun run = Run({Script("big.sh", "head -c 5000 /dev/zero > big.pkt\n")});
  run.file_size_limit = 1001;
  const ProgramOutcome big = platform().RunProgram(run);
  // The child may be ended by a signal or exit with an error of its own, so only a clean exit is
  // ruled out.
  EXPECT_FALSE(big.end == ProgramOutcome::End::kExited && big.code == 0);
  EXPECT_EQ(testing::ReadFile(host_.AbsolutePath("work/big.pkt")).size(), 1001u);
  // Many files under the limit each: the watch of the total stops it.
  ProgramRun many = Run({Script("many.sh",
                                "mkdir -p sub; i=0\nwhile true; do i=$((i+1)); "
                                "head -c 1000 /dev/zero > sub/$i.pkt; done\n")});
  many.watch_dir = host_.AbsolutePath("work");
  // Files of 1000 bytes reach 100000 with the hundredth, and the next one passes it. The script
  // never ends by itself, so without the watch the run would end as kTimeLimit.
  many.watch_limit = 100000;
  EXPECT_EQ(platform().RunProgram(many).end, ProgramOutcome::End::kOverTotal);
}

TEST_F(PosixProgramTest, ListingAndRemovalNeverFollowLinks) {
  host_.WriteFile("outside/victim.pkt", "v");
  host_.WriteFile("work/a.pkt", "a");
  ASSERT_EQ(::symlink(host_.AbsolutePath("outside").c_str(), "work/link"), 0);
  // Both names now belong to one file, so each is listed with a link count of 2.
  ASSERT_EQ(::link("work/a.pkt", "work/hard.pkt"), 0);
  ASSERT_EQ(::mkfifo("work/fifo", 0600), 0);
  std::vector<std::string> seen;
  for (const DirItem& item : platform().ListDir("work"))
    seen.push_back(item.name + " " + std::to_string(static_cast<int>(item.kind)) + " " +
                   std::to_string(item.links));
  // The numbers are EntryKind values in order of declaration: kFile 0, kDir 1, kLink 2, kOther 3.
  // "fifo 3 1" is thus another kind of entry with one name.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.pkt 0 2", "fifo 3 1", "hard.pkt 0 2", "link 2 1"}));
  ASSERT_EQ(::symlink(host_.AbsolutePath("outside").c_str(), "alias"), 0);
  // A link given as the tree's own root is refused, even though it leads to a directory.
  EXPECT_EQ(platform().RemoveTree("alias").err(), ENOTDIR);
  // "work" still holds a link to "outside"; the link goes as a name, and the victim file read
  // below is still there.
  EXPECT_TRUE(platform().RemoveTree("work").ok());
  EXPECT_FALSE(testing::FileExists(host_.AbsolutePath("work")));
  EXPECT_EQ(testing::ReadFile(host_.AbsolutePath("outside/victim.pkt")), "v");
  // Neither file exists: a relative name is joined to the current directory, an absolute one comes
  // back unchanged.
  EXPECT_EQ(platform().FullPath("x.su0"), host_.AbsolutePath("x.su0"));
  EXPECT_EQ(platform().FullPath("/abs/x.su0"), "/abs/x.su0");
}

}  // namespace
}  // namespace vandrel
