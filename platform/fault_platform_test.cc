// The fault-injecting platform: which operations it counts, and that exactly the chosen ones fail.
#include "platform/fault_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/mem_platform.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using Files = std::map<std::string, std::string>;

// A fixed sequence of eight counted operations, each independent of whether the others failed
// (except the stream operations, which need their open). Returns "ok" or "fail" per operation
// attempted, in order.
std::vector<std::string> Workload(Platform& p) {
  std::vector<std::string> out;
  auto note = [&](bool ok) { out.push_back(ok ? "ok" : "fail"); };
  std::unique_ptr<Stream> w, r;
  try {
    w = p.OpenFile("d/w", OpenMode::kCreate);  // 1
    note(true);
  } catch (const FileError&) {
    note(false);
  }
  if (w) note(w->Write("abc", 3) == 3);  // 2
  if (w) note(w->Flush());               // 3
  try {
    r = p.OpenFile("d/r", OpenMode::kRead);  // 4
    note(true);
  } catch (const FileError&) {
    note(false);
  }
  char buf[4];
  if (r) note(r->Read(buf, 4) == 4);         // 5
  note(p.RenameFile("d/m", "d/m2", false));  // 6
  note(p.DeleteFile("d/x"));                 // 7
  note(p.SyncDir("d"));                      // 8
  return out;
}

void PrepareFiles(MemPlatform& mem) {
  mem.WriteFile("d/r", "read");
  mem.WriteFile("d/m", "move");
  mem.WriteFile("d/x", "delete");
}

constexpr int kWorkloadOps = 8;

TEST(FaultPlatformTest, CountsOnlyFileOperations) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  fault.RecordOps(true);
  EXPECT_EQ(Workload(fault), std::vector<std::string>(kWorkloadOps, "ok"));
  EXPECT_EQ(fault.ops(), kWorkloadOps);
  EXPECT_EQ(fault.failures(), 0);
  EXPECT_EQ(fault.recorded(),
            (std::vector<std::string>{"OpenFile kCreate d/w", "Write d/w 3", "Flush d/w",
                                      "OpenFile kRead d/r", "Read d/r 4", "RenameFile d/m d/m2",
                                      "DeleteFile d/x", "SyncDir d"}));

  // None of these count.
  fault.FindFiles("d/*", true);
  fault.PathExists("d/r");
  uint64_t dev, ino;
  fault.FileIdOf("d/r", &dev, &ino);
  fault.LockDir("d");
  fault.Now();
  uint32_t ms;
  fault.MillisecondsSinceBoot(&ms);
  fault.Random(5);
  auto s = fault.OpenFile("d/r", OpenMode::kRead);
  int64_t before = fault.ops();
  s->Seek(0, kFromEnd);
  s->Size();
  s->Position();
  EXPECT_EQ(fault.ops(), before);
}

TEST(FaultPlatformTest, FailAtFailsOnlyTheNthOperation) {
  // What the failed operation would have done must not have happened.
  struct Case {
    int n;
    Files after;
  };
  const Files done = {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m2", "move"}};
  const Case cases[] = {
      {1, {{"/d/r", "read"}, {"/d/m2", "move"}}},
      {2, {{"/d/w", ""}, {"/d/r", "read"}, {"/d/m2", "move"}}},
      {3, done},
      {4, done},
      {5, done},
      {6, {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m", "move"}}},
      {7, {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m2", "move"}, {"/d/x", "delete"}}},
      {8, done},
  };
  for (const auto& c : cases) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailAt(c.n);
    std::vector<std::string> outcomes = Workload(fault);
    // An open that failed takes its stream's operations with it.
    int skipped = c.n == 1 ? 2 : c.n == 4 ? 1 : 0;
    std::vector<std::string> want(kWorkloadOps - skipped, "ok");
    want[c.n - 1] = "fail";
    EXPECT_EQ(outcomes, want) << c.n;
    EXPECT_EQ(fault.failures(), 1) << c.n;
    EXPECT_EQ(mem.AllFiles(), c.after) << c.n;
  }
}

TEST(FaultPlatformTest, FailedFlushAndSyncLeaveNothingDurable) {
  for (int n : {3, 8}) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailAt(n);
    Workload(fault);
    mem.SyncDir("d");  // the name of d/w becomes durable; its content only if the flush ran
    EXPECT_EQ(mem.CrashImage().ReadFile("d/w"), n == 3 ? "" : "abc") << n;
  }
}

TEST(FaultPlatformTest, FailedOpenRaisesTheHostsError) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  fault.FailAt(1);
  std::string error;
  try {
    fault.OpenFile("d/r", OpenMode::kReadWrite);
  } catch (const FileError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, std::string("Cannot open file \"d/r\". ") + std::strerror(EIO));
  fault.FailAt(2);
  try {
    fault.OpenFile("d/n", OpenMode::kCreate);
  } catch (const FileError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, std::string("Cannot create file \"d/n\". ") + std::strerror(EIO));
  EXPECT_FALSE(mem.Exists("d/n"));
}

TEST(FaultPlatformTest, FailFromFailsEveryLaterOperation) {
  for (int n = 1; n <= kWorkloadOps; ++n) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailFrom(n);
    std::vector<std::string> outcomes = Workload(fault);
    ASSERT_GE(static_cast<int>(outcomes.size()), n);
    for (int i = 0; i < static_cast<int>(outcomes.size()); ++i)
      EXPECT_EQ(outcomes[i], i + 1 < n ? "ok" : "fail") << "FailFrom " << n << ", op " << i + 1;
  }
}

TEST(FaultPlatformTest, KillAtCallsBackOnceBeforeTheOperationThenEverythingFails) {
  for (int n = 1; n <= kWorkloadOps; ++n) {
    SCOPED_TRACE(n);
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    int calls = 0;
    std::optional<MemPlatform> image;
    std::optional<MemPlatform> snapshot;
    fault.KillAt(n, [&] {
      ++calls;
      EXPECT_EQ(fault.ops(), n);
      image = mem.CrashImage();
      snapshot = mem.Snapshot();
    });
    std::vector<std::string> outcomes = Workload(fault);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fault.killed());
    for (int i = 0; i < static_cast<int>(outcomes.size()); ++i)
      EXPECT_EQ(outcomes[i], i + 1 < n ? "ok" : "fail") << "op " << i + 1;
    // Nothing after the kill reached the file system.
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(mem.AllFiles(), snapshot->AllFiles());
    EXPECT_FALSE(fault.RenameFile("d/r", "d/r3", true));
    EXPECT_TRUE(mem.Exists("d/r"));
    EXPECT_EQ(calls, 1);
  }
}

TEST(FaultPlatformTest, KillImageSeesOnlyWhatWasDurableBeforeTheKill) {
  // Killed at the sync (op 8): the flushed d/w is not named durably yet, the rename and the delete
  // are not durable either.
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  std::optional<MemPlatform> image;
  fault.KillAt(8, [&] { image = mem.CrashImage(); });
  Workload(fault);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->AllFiles(), (Files{{"/d/r", "read"}, {"/d/m", "move"}, {"/d/x", "delete"}}));
}

TEST(FaultPlatformTest, ClearFaultsRevives) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  fault.KillAt(1, nullptr);
  EXPECT_FALSE(fault.SyncDir("d"));
  EXPECT_FALSE(fault.SyncDir("d"));
  fault.ClearFaults();
  EXPECT_FALSE(fault.killed());
  EXPECT_TRUE(fault.SyncDir("d"));
  EXPECT_EQ(fault.ops(), 3);
  EXPECT_EQ(fault.failures(), 2);
}

TEST(FaultPlatformTest, StreamsMayOutliveThePlatform) {
  MemPlatform mem;
  std::unique_ptr<Stream> s;
  {
    FaultPlatform fault(mem);
    s = fault.OpenFile("f", OpenMode::kCreate);
  }
  EXPECT_EQ(s->Write("ab", 2), 2);
  EXPECT_TRUE(s->Flush());
  EXPECT_EQ(mem.ReadFile("f"), "ab");
}

}  // namespace
}  // namespace vandrel
