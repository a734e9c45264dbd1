// The files the settings name, on the host and on the platforms that stage its faults: a file a
// run replaces keeps its mode, a name that is no regular file is refused before anything
// changes, an old record without its NUL ends every append until it is moved away, a duplicate
// database that cannot be read ends the run untouched, and another run's locks are waited for
// only as long as lock_wait_seconds says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "driver/console.h"
#include "driver/run.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

using HostFilesTest = E2ETest;

// The permission bits of a name, a final link not followed; -1 when it cannot be examined.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The file type bits (S_IFMT) of a name, a final link not followed; 0 when it is missing.
mode_t TypeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Every file below `dir` with its bytes; empty when there is no such directory.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = ReadFile(e.path().string());
  return out;
}

// The process's umask for as long as it lives; the programs it starts inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(HostFilesTest, FilesARunReplacesKeepTheirModeAndNewOnesTakeTheUmask) {
  ScopedUmask mask(027);
  WriteConfig(
      "log_file_name=run.log\nappend_to_last_file=1\ndelete_pkt_after_toss=1\n"
      "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=64");
  WriteFile(Sub("in/a.pkt"), MailPacket({{.msgid = 0x11, .subject = "one"}}));
  ASSERT_EQ(Run().exit_code, 0);
  const std::string pdb = Sub("out/" + FirstPdbName());
  EXPECT_EQ(ModeOf(pdb), 0640);
  EXPECT_EQ(ModeOf(Sub("dupes.dat")), 0640);

  // The user closes both; the next run rewrites both and leaves them closed.
  ASSERT_EQ(::chmod(pdb.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(Sub("dupes.dat").c_str(), 0600), 0);
  // A group of the user's other than the one new files get, where there is one.
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  gid_t other = ::getegid();
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) other = groups[i];
  ASSERT_EQ(::chown(Sub("dupes.dat").c_str(), static_cast<uid_t>(-1), other), 0);
  WriteFile(Sub("in/b.pkt"), MailPacket({{.msgid = 0x12, .subject = "two"}}));
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Files("out"), std::vector<std::string>{FirstPdbName()});
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))),
            (std::vector<std::string>{"TEST.ECHO|one", "TEST.ECHO|two"}));
  EXPECT_EQ(ReadFile(Sub("dupes.dat")).size(), 8u);
  EXPECT_EQ(ModeOf(pdb), 0600);
  EXPECT_EQ(ModeOf(Sub("dupes.dat")), 0600);
  struct stat st;
  ASSERT_EQ(::stat(Sub("dupes.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
}

// Each case sets up the name in a fresh installation and says what the run must come to.
struct NonRegularCase {
  const char* name;
  std::string options;
  std::function<void()> make;
  std::string special;  // the name made, relative to the installation
  int exit_code;
  std::string out;  // standard output begins so
  std::string err;  // standard error holds this
};

// A FIFO whose other end this process keeps open: a run that opened it anyway would not hang.
class Fifo {
 public:
  explicit Fifo(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

TEST_F(HostFilesTest, NamesThatAreNoRegularFilesAreRefusedBeforeAnythingChanges) {
  const std::string dup = "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=64\n";
  const std::string log_disabled =
      "\nError. Can`t read \"log_file_name\" parameter from ini file or create the file. "
      "Loging is disabled.\nTossing packet: a.pkt - Read & deleted.";
  std::unique_ptr<Fifo> fifo;
  const NonRegularCase cases[] = {
      {"database a FIFO", dup, [&] { fifo = std::make_unique<Fifo>(Sub("dupes.dat")); },
       "dupes.dat", 1, "\nRun-time error.\n",
       "vandrel: dupes.dat: the duplicate database cannot be read (not a file but a device, FIFO "
       "or socket)"},
      {"database a link", dup,
       [&] {
         MakeDir(Sub("elsewhere"));
         WriteFile(Sub("elsewhere/keys"), std::string(8, '\1'));
         ASSERT_EQ(::symlink("elsewhere/keys", Sub("dupes.dat").c_str()), 0);
       },
       "dupes.dat", 1, "\nRun-time error.\n",
       "vandrel: dupes.dat: the duplicate database cannot be read (not a file but a symbolic "
       "link)"},
      {"log a FIFO", "", [&] { fifo = std::make_unique<Fifo>(Sub("run.log")); }, "run.log", 0,
       log_disabled,
       "vandrel: run.log: log (log_file_name): not a file but a device, FIFO or socket\n"},
      {"log a link", "",
       [&] {
         MakeDir(Sub("elsewhere"));
         WriteFile(Sub("elsewhere/log"), "someone else's\n");
         ASSERT_EQ(::symlink("elsewhere/log", Sub("run.log").c_str()), 0);
       },
       "run.log", 0, log_disabled,
       "vandrel: run.log: log (log_file_name): not a file but a symbolic link\n"},
      {"file to append to a link", "append_to_last_file=1\n",
       [&] {
         MessageStore old(HostPlatform());
         PacketMessage m;
         m.area = "OLD";
         m.subject = "old";
         old.AddMessage(m);
         MakeDir(Sub("elsewhere"));
         old.SaveToFile(Sub("elsewhere/real.pdb"));
         ASSERT_EQ(::symlink("../elsewhere/real.pdb", Sub("out/old.pdb").c_str()), 0);
       },
       "out/old.pdb", 1, "\nRun-time error.\n",
       "vandrel: out/old.pdb: not a file but a symbolic link\n"},
  };
  for (const NonRegularCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"in", "out", "elsewhere", "run.log", "dupes.dat"})
      std::filesystem::remove_all(Sub(name));
    MakeDir(Sub("in"));
    MakeDir(Sub("out"));
    WriteFile(Sub("in/a.pkt"), MailPacket({{.msgid = 0x11, .subject = "one"}}));
    WriteConfig("log_file_name=run.log\ndelete_pkt_after_toss=1\n" + c.options);
    c.make();
    const mode_t type = TypeOf(Sub(c.special));
    const std::map<std::string, std::string> elsewhere = Contents(Sub("elsewhere"));
    const std::vector<std::string> out_before = Files("out");
    RunResult r = Run();
    fifo.reset();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(TypeOf(Sub(c.special)), type);
    EXPECT_EQ(Contents(Sub("elsewhere")), elsewhere);
    if (c.exit_code != 0) {
      EXPECT_EQ(Files("in"), std::vector<std::string>{"a.pkt"});
      EXPECT_EQ(Files("out"), out_before);
    }
  }
}

TEST_F(HostFilesTest, ACharacterDeviceOfTheTestsOwnIsNeverReplaced) {
  // A node of the null device's numbers, made here: never the machine's own.
  if (::mknod(Sub("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  WriteFile(Sub("in/a.pkt"), MailPacket({{.msgid = 0x11, .subject = "one"}}));
  WriteConfig("log_file_name=null\nDupCheckerFileName=null\nDupCheckerFileSize=64");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "\nError. Can`t read \"log_file_name\" parameter from ini file or create the file. "
            "Loging is disabled.\nRun-time error.\n");
  EXPECT_EQ(TypeOf(Sub("null")), S_IFCHR);
  EXPECT_EQ(Files("in"), std::vector<std::string>{"a.pkt"});
  EXPECT_TRUE(Files("out").empty());
}

TEST_F(HostFilesTest, AnOldRecordWithoutItsNulEndsEveryAppendUntilItIsMovedAway) {
  WriteConfig("log_file_name=run.log\nappend_to_last_file=1\ndelete_pkt_after_toss=1");
  WriteFile(Sub("in/a.pkt"), MailPacket({{.subject = "one"}}));
  ASSERT_EQ(Run().exit_code, 0);
  const std::string pdb = Sub("out/" + FirstPdbName());
  // The last record ends the file: its last byte is its text's NUL.
  std::string damaged = ReadFile(pdb);
  ASSERT_EQ(damaged.back(), '\0');
  damaged.back() = '!';
  WriteFile(pdb, damaged);
  WriteFile(Sub("in/b.pkt"), MailPacket({{.subject = "two"}}));
  for (int run = 0; run < 2; ++run) {
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 1) << run;
    EXPECT_EQ(r.err, "vandrel: out/" + FirstPdbName() +
                         ": record 1: not a message: its text has no terminating NUL; every run "
                         "that appends will end so until the file is moved away\n"
                         "vandrel: rolled back: 1 packet(s) restored, no output kept\n")
        << run;
    EXPECT_EQ(ReadFile(pdb), damaged) << run;
    EXPECT_EQ(Files("in"), std::vector<std::string>{"b.pkt"}) << run;
  }
  std::filesystem::rename(pdb, Sub("damaged.pdb"));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))), std::vector<std::string>{"TEST.ECHO|two"});
}

// The lock another run would hold: flock on the directory, taken by this process.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(HostFilesTest, ARunGivesUpOnAHeldLockAfterTheWaitAndTouchesNothing) {
  WriteFile(Sub("in/a.pkt"), MailPacket({{.subject = "one"}}));
  WriteFile(Sub("run.log"), "the other run's\r\n");
  struct Case {
    int seconds;
    std::string err;
  };
  const Case cases[] = {
      {0,
       "vandrel: out: another run holds the lock of this directory, and lock_wait_seconds=0 "
       "says not to wait\n"},
      {1,
       "vandrel: out: another run still holds the lock of this directory after 1 seconds of "
       "waiting (lock_wait_seconds); the run gives up\n"},
  };
  {
    HeldLock held(Sub("out"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.seconds);
      WriteConfig(StrPrintf("log_file_name=run.log\ndelete_pkt_after_toss=1\nlock_wait_seconds=%d",
                            c.seconds));
      RunResult r = Run();
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "\nRun-time error.\n");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(ReadFile(Sub("run.log")), "the other run's\r\n");
      EXPECT_EQ(Files("in"), std::vector<std::string>{"a.pkt"});
      EXPECT_TRUE(Files("out").empty());
    }
  }
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))), std::vector<std::string>{"TEST.ECHO|one"});
}

// ---- The same rules where the platform stages the host ----

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

struct Outcome {
  int exit_code;
  std::string out, errors;
};

Outcome RunOn(Platform& platform) {
  StringConsole console;
  const int code = RunVandrel(platform, kConfigPath, console);
  return {code, console.text(), console.errors()};
}

// An inbound of two packets kept after the toss (delete_pkt_after_toss=0: the next run reads
// them again, and only the duplicate database keeps their mail from arriving twice), an output
// directory to append to, and a duplicate database.
MemPlatform MakeWorld(const std::string& more_options = "") {
  MemPlatform fs;
  fs.MakeDir("/out");
  fs.MakeDir("/db");
  fs.WriteFile(kConfigPath,
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\nappend_to_last_file=1\n"
               "log_file_name=/log.txt\nDupCheckerFileName=/db/dupes.dat\n"
               "DupCheckerFileSize=4096\n" +
                   more_options);
  fs.WriteFile("/in/a.pkt",
               MailPacket({{.msgid = 0x11, .subject = "one"}, {.msgid = 0x12, .subject = "two"}}));
  fs.WriteFile("/in/b.pkt", MailPacket({{.msgid = 0x13, .subject = "three"}}));
  return fs;
}

std::vector<std::string> Subjects(MemPlatform& fs) {
  std::vector<std::string> out;
  for (const auto& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    for (int i = 0; i < db.Count(); ++i) out.emplace_back(db.GetHeader(i).Subject());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> AllButLog(const MemPlatform& fs) {
  auto files = fs.AllFiles();
  files.erase("/log.txt");
  return files;
}

TEST(StagedHostFilesTest, ModesAndGroupsOfReplacedFilesAreKept) {
  MemPlatform fs = MakeWorld();
  ASSERT_EQ(RunOn(fs).exit_code, 0);
  const std::vector<DirEntry> pdbs = fs.FindFiles("/out/*.pdb", false);
  ASSERT_EQ(pdbs.size(), 1u);
  const std::string pdb = "/out/" + pdbs[0].name;
  EXPECT_EQ(fs.ModeOf(pdb), 0644u);
  for (const std::string& file : {pdb, std::string("/db/dupes.dat")}) {
    fs.SetMode(file, 0600);
    fs.SetGroup(file, 42);
  }
  fs.WriteFile("/in/c.pkt", MailPacket({{.msgid = 0x14, .subject = "four"}}));
  fs.SetUmask(077);
  Outcome r = RunOn(fs);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.errors;
  EXPECT_EQ(Subjects(fs), (std::vector<std::string>{"four", "one", "three", "two"}));
  for (const std::string& file : {pdb, std::string("/db/dupes.dat")}) {
    EXPECT_EQ(fs.ModeOf(file), 0600u) << file;
    EXPECT_EQ(fs.GroupOf(file), 42u) << file;
  }
}

TEST(StagedHostFilesTest, ADatabaseThatCannotBeReadChangesNothingAndTheNextRunDeliversOnce) {
  // What the failing run is told, by the first operation of its kind on the database.
  const char* const failing[] = {"KindOf /db/dupes.dat", "OpenFile kRead /db/dupes.dat",
                                 "Size /db/dupes.dat", "Read /db/dupes.dat"};
  for (const char* op : failing) {
    SCOPED_TRACE(op);
    MemPlatform fs = MakeWorld();
    ASSERT_EQ(RunOn(fs).exit_code, 0);
    ASSERT_EQ(Subjects(fs), (std::vector<std::string>{"one", "three", "two"}));
    const auto before = AllButLog(fs);
    const std::string log_before = fs.ReadFile("/log.txt");

    std::vector<std::string> ops;
    {
      MemPlatform counted = fs.Snapshot();
      FaultPlatform counting(counted);
      counting.RecordOps(true);
      ASSERT_EQ(RunOn(counting).exit_code, 0);
      ops = counting.recorded();
    }
    const auto at = std::find_if(ops.begin(), ops.end(),
                                 [&](const std::string& o) { return o.rfind(op, 0) == 0; });
    ASSERT_TRUE(at != ops.end());
    FaultPlatform faulty(fs);
    faulty.FailAt(at - ops.begin() + 1);
    Outcome r = RunOn(faulty);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nRun-time error.\n");
    EXPECT_NE(r.errors.find("vandrel: /db/dupes.dat: the duplicate database cannot be read ("),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("move it away to start a new ring\n"), std::string::npos);
    EXPECT_EQ(AllButLog(fs), before);
    EXPECT_EQ(fs.ReadFile("/log.txt"),
              log_before +
                  "12:00:00 05 Jan 2003, \r\n12:00:00 Loading Duplicates Database...Fails\r\n"
                  "12:00:00 Run-time error.\r\n\r\n");

    // The host has recovered: the packets, still there, are all duplicates.
    Outcome next = RunOn(fs);
    EXPECT_EQ(next.exit_code, 0) << next.errors;
    EXPECT_NE(next.out.find("Check for duplicates... 3 duplicates is found\n"), std::string::npos)
        << next.out;
    EXPECT_EQ(Subjects(fs), (std::vector<std::string>{"one", "three", "two"}));
  }
}

// Releases a held lock after a few of the run's pauses, as another run that finishes would.
class ReleasingPlatform : public PlatformWrapper {
 public:
  ReleasingPlatform(Platform& target, std::unique_ptr<Lock> held, int pauses)
      : PlatformWrapper(target), held_(std::move(held)), pauses_left_(pauses) {}
  void Pause(uint32_t ms) override {
    PlatformWrapper::Pause(ms);
    if (--pauses_left_ == 0) held_.reset();
  }

 private:
  std::unique_ptr<Lock> held_;
  int pauses_left_;
};

TEST(StagedHostFilesTest, TheLockWaitRunsOnThePlatformsClock) {
  {
    MemPlatform fs = MakeWorld();
    const auto before = fs.AllFiles();
    auto held = fs.LockDir("/db");
    const uint64_t start = fs.SteadyMilliseconds();
    Outcome r = RunOn(fs);  // the default wait: 600 seconds, which take no time here
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nRun-time error.\n");
    EXPECT_EQ(r.errors,
              "vandrel: /db/: another run still holds the lock of this directory after 600 "
              "seconds of waiting (lock_wait_seconds); the run gives up\n");
    EXPECT_EQ(fs.SteadyMilliseconds() - start, 600000u);
    EXPECT_EQ(fs.AllFiles(), before);  // no log either
  }
  {
    MemPlatform fs = MakeWorld("lock_wait_seconds=2\n");
    ReleasingPlatform releasing(fs, fs.LockDir("/out"), 3);
    Outcome r = RunOn(releasing);
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(Subjects(fs), (std::vector<std::string>{"one", "three", "two"}));
  }
}

}  // namespace
}  // namespace vandrel::testing
