// The fault-injecting platform: which operations it counts, and that exactly the chosen ones fail.
#include "platform/fault_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "platform/mem_platform.h"
#include "platform/testing/platform_contract.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using Files = std::map<std::string, std::string>;

// A fixed sequence of counted operations, one of each kind, each independent of whether the
// others failed (except the stream operations, which need their open, and the examination of a
// listed entry, which needs its listing). Returns "ok" or "fail" per operation attempted, in order.
std::vector<std::string> Workload(Platform& p) {
  std::vector<std::string> out;
  // One outcome is noted per counted operation, so while nothing has been skipped, index i holds
  // operation i + 1. The tests below index the result by that rule.
  auto note = [&](bool ok) { out.push_back(ok ? "ok" : "fail"); };
  // For operations that report failure by raising. Only FileError counts as a failure; any other
  // exception leaves Workload and fails the test that called it.
  auto raises = [&](const std::function<void()>& f) {
    try {
      f();
      note(true);
    } catch (const FileError&) {
      note(false);
    }
  };
  // Both stay null when their open raises, and the checks below then leave out the stream
  // operations instead of noting them as failed.
  std::unique_ptr<Stream> w, r;
  raises([&] { w = p.OpenFile("d/w", OpenMode::kCreate); });  // 1
  if (w) note(w->Write("abc", 3) == 3);                       // 2
  if (w) note(static_cast<bool>(w->Flush()));                 // 3
  raises([&] { r = p.OpenFile("d/r", OpenMode::kRead); });    // 4
  char buf[4];
  // d/r holds exactly the 4 bytes "read", so a full count means success, and the 0 bytes a failed
  // Read moves shows up as "fail".
  if (r) note(r->Read(buf, 4) == 4);                            // 5
  if (r) raises([&] { r->Seek(0, kFromBeginning); });           // 6
  if (r) raises([&] { r->Size(); });                            // 7
  // With replace false this needs d/m2 to be absent, so Workload can run only once on a prepared
  // file system.
  note(static_cast<bool>(p.RenameFile("d/m", "d/m2", false)));  // 8
  note(static_cast<bool>(p.DeleteFile("d/x")));                 // 9
  note(static_cast<bool>(p.SyncDir("d")));                      // 10
  raises([&] { p.LookUp("d/r"); });                             // 11
  raises([&] { p.FileIdOf("d/r"); });                           // 12
  // The returned lock is a temporary that dies at the end of this statement, so the directory is
  // not still held when TryLockDir runs as operation 17.
  raises([&] { p.LockDir("d"); });                              // 13
  note(p.MillisecondsSinceBoot().has_value());                  // 14
  raises([&] { p.KindOf("d/r"); });                             // 15
  // The file is its own model, so neither success nor failure here changes what the tests later
  // compare.
  note(static_cast<bool>(p.CopyMode("d/r", "d/r")));            // 16
  raises([&] { p.TryLockDir("d"); });                           // 17
  std::vector<DirEntry> listed;
  // The pattern matches d/r alone, whether or not d/m was renamed or d/x deleted. The listing
  // therefore costs two operations in every run where it succeeds: itself and one Stat.
  raises([&] { listed = p.FindFiles("d/r*", false); });  // 18
  // A failed examination does not raise; it is visible only in the entry's err.
  if (!listed.empty()) note(listed[0].err == 0);         // 19: the examination of d/r
  raises([&] { p.FreeSpace("d"); });                     // 20
  return out;
}

// Writes straight to the MemPlatform, so nothing here is counted and Workload's first open is
// operation 1. The three files are durable from the start: the crash image taken at operation 10
// further down still has them all.
void PrepareFiles(MemPlatform& mem) {
  mem.WriteFile("d/r", "read");
  mem.WriteFile("d/m", "move");
  mem.WriteFile("d/x", "delete");
}

// Must match the numbering in Workload. The tests also name single operations by number (1, 2, 3,
// 4, 8, 9, 10, 18), so inserting one in the middle shifts those as well.
constexpr int kWorkloadOps = 20;

TEST(FaultPlatformTest, CountsEveryOperationThatCanFail) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  fault.RecordOps(true);
  // Comparing whole vectors checks the number of outcomes too: a skipped operation would make the
  // result shorter than 20.
  EXPECT_EQ(Workload(fault), std::vector<std::string>(kWorkloadOps, "ok"));
  EXPECT_EQ(fault.ops(), kWorkloadOps);
  EXPECT_EQ(fault.failures(), 0);
  EXPECT_EQ(fault.recorded(), (std::vector<std::string>{"OpenFile kCreate d/w",
                                                        "Write d/w 3",
                                                        "Flush d/w",
                                                        "OpenFile kRead d/r",
                                                        "Read d/r 4",
                                                        "Seek d/r 0 0",
                                                        "Size d/r",
                                                        "RenameFile d/m d/m2",
                                                        "DeleteFile d/x",
                                                        "SyncDir d",
                                                        "LookUp d/r",
                                                        "FileIdOf d/r",
                                                        "LockDir d",
                                                        "MillisecondsSinceBoot",
                                                        "KindOf d/r",
                                                        "CopyMode d/r d/r",
                                                        "TryLockDir d",
                                                        "FindFiles d/r*",
                                                        "Stat d/r",
                                                        "FreeSpace d"}));

  // Only these never count: they cannot fail.
  fault.Now();
  fault.Random(5);
  fault.SteadyMilliseconds();
  fault.Pause(1);
  EXPECT_EQ(fault.ops(), kWorkloadOps);
}

TEST(FaultPlatformTest, FailAtFailsOnlyTheNthOperation) {
  // What the failed operation would have done must not have happened.
  const Files done = {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m2", "move"}};
  // Final files for those n whose failure shows in them; any other n leaves `done`. For n = 1 d/w
  // is never created, for n = 2 it is created but stays empty, for n = 8 the file keeps its old
  // name, and for n = 9 d/x survives.
  std::map<int, Files> after = {
      {1, {{"/d/r", "read"}, {"/d/m2", "move"}}},
      {2, {{"/d/w", ""}, {"/d/r", "read"}, {"/d/m2", "move"}}},
      {8, {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m", "move"}}},
      {9, {{"/d/w", "abc"}, {"/d/r", "read"}, {"/d/m2", "move"}, {"/d/x", "delete"}}},
  };
  // Each n needs fresh files, since a run renames d/m and deletes d/x.
  for (int n = 1; n <= kWorkloadOps; ++n) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailAt(n);
    std::vector<std::string> outcomes = Workload(fault);
    // A failed open or listing takes the operations that need it with it.
    int skipped = n == 1 ? 2 : n == 4 ? 3 : n == 18 ? 1 : 0;
    // Skipped operations come after the one that failed, so index n - 1 is right even in a shorter
    // result. For n = 4 the Read, Seek and Size of d/r are missing: 17 outcomes, with "fail" at
    // index 3.
    std::vector<std::string> want(kWorkloadOps - skipped, "ok");
    want[n - 1] = "fail";
    EXPECT_EQ(outcomes, want) << n;
    EXPECT_EQ(fault.failures(), 1) << n;
    EXPECT_EQ(mem.AllFiles(), after.count(n) ? after[n] : done) << n;
  }
}

TEST(FaultPlatformTest, FailuresLookLikeTheHostsAndCarryTheChosenErrno) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  // Opened while no fault is set, so that the seek, size and flush further down have a working
  // stream to fail on.
  auto s = fault.OpenFile("d/r", OpenMode::kRead);
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string error;
  };
  const Case cases[] = {
      {"open", [&] { fault.OpenFile("d/r", OpenMode::kReadWrite); },
       FileErrorText("Cannot open file", "d/r", EACCES)},
      {"create", [&] { fault.OpenFile("d/n", OpenMode::kCreate); },
       FileErrorText("Cannot create file", "d/n", EACCES)},
      {"look-up", [&] { fault.LookUp("d/r"); }, FileErrorText("Cannot examine", "d/r", EACCES)},
      {"listing", [&] { fault.FindFiles("d/*", false); },
       FileErrorText("Cannot list directory", "d/", EACCES)},
      {"listing here", [&] { fault.FindFiles("*", false); },
       FileErrorText("Cannot list directory", ".", EACCES)},
      {"identity", [&] { fault.FileIdOf("d"); }, FileErrorText("Cannot examine", "d", EACCES)},
      {"lock", [&] { fault.LockDir("d"); }, FileErrorText("Cannot lock directory", "d", EACCES)},
      {"try lock", [&] { fault.TryLockDir("d"); },
       FileErrorText("Cannot lock directory", "d", EACCES)},
      {"kind", [&] { fault.KindOf("d/r"); }, FileErrorText("Cannot examine", "d/r", EACCES)},
      {"free space", [&] { fault.FreeSpace("d"); },
       FileErrorText("Cannot examine free space", "d", EACCES)},
      {"seek", [&] { s->Seek(1, kFromBeginning); },
       FileErrorText("Cannot seek in file", "d/r", EACCES)},
      {"size", [&] { s->Size(); }, FileErrorText("Cannot examine", "d/r", EACCES)},
  };
  // Differs from the default EIO, so the expected texts also prove that the chosen errno is the
  // one reported.
  fault.SetErrno(EACCES);
  for (const auto& c : cases) {
    // FailAt names an absolute count and hits once, so it is set again before each case, one past
    // whatever has been counted so far.
    fault.FailAt(fault.ops() + 1);
    testing::ExpectThrowMsg<FileError>(c.act, c.error);
    // The address difference gives the case's index, which works only because the loop takes c by
    // reference. Each case must add exactly one failure: after the third case the total is 3.
    EXPECT_EQ(fault.failures(), &c - cases + 1) << c.name;
  }
  EXPECT_FALSE(mem.Exists("d/n"));
  EXPECT_EQ(s->Position(), 0);  // the failed seek moved nothing

  fault.FailAt(fault.ops() + 1);
  EXPECT_EQ(fault.RenameFile("d/m", "d/m2", false).err(), EACCES);
  fault.FailAt(fault.ops() + 1);
  EXPECT_EQ(fault.DeleteFile("d/x").err(), EACCES);
  fault.FailAt(fault.ops() + 1);
  EXPECT_EQ(fault.SyncDir("d").err(), EACCES);
  fault.FailAt(fault.ops() + 1);
  EXPECT_EQ(s->Flush().err(), EACCES);
  fault.FailAt(fault.ops() + 1);
  EXPECT_EQ(fault.CopyMode("d/r", "d/m").err(), EACCES);
  // The examination of the second listed entry fails; the others are listed as they are.
  fault.FailAt(fault.ops() + 3);
  // The three operations ahead are the listing, the Stat of m and the Stat of r, so the third is
  // the one that fails. The listing itself still returns all three entries.
  std::vector<DirEntry> entries = fault.FindFiles("d/*", false);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].err, 0);
  EXPECT_EQ(entries[0].size, 4);
  EXPECT_EQ(entries[1].name, "r");
  EXPECT_EQ(entries[1].err, EACCES);
  // d/r really has 4 bytes; the 0 shows that nothing was learnt about the entry.
  EXPECT_EQ(entries[1].size, 0);
  EXPECT_EQ(entries[2].err, 0);
  EXPECT_EQ(mem.AllFiles(), (Files{{"/d/r", "read"}, {"/d/m", "move"}, {"/d/x", "delete"}}));
}

TEST(FaultPlatformTest, ReportsTheSmallDiskItIsGiven) {
  MemPlatform mem;
  mem.MakeDir("d");
  mem.SetFreeSpace(1000);
  FaultPlatform fault(mem);
  EXPECT_EQ(fault.FreeSpace("d"), 1000u);
  fault.SetFreeSpace(10);
  EXPECT_EQ(fault.FreeSpace("d"), 10u);
  EXPECT_EQ(fault.ops(), 2);
  // Two calls are counted by now, so this hits the next one. A given free space does not shield
  // FreeSpace from faults.
  fault.FailAt(3);
  EXPECT_THROW(fault.FreeSpace("d"), FileError);
}

TEST(FaultPlatformTest, FailedFlushAndSyncLeaveNothingDurable) {
  // Operation 3 is the flush of d/w and operation 10 the sync of its directory.
  for (int n : {3, 10}) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailAt(n);
    Workload(fault);
    EXPECT_TRUE(
        mem.SyncDir("d"));  // the name of d/w becomes durable; its content only if the flush ran
    // With n = 3 the name survives the crash but the unflushed "abc" does not, leaving an empty
    // file. With n = 10 the flush had succeeded, and the direct sync above supplies the missing
    // name.
    EXPECT_EQ(mem.CrashImage().ReadFile("d/w"), n == 3 ? "" : "abc") << n;
  }
}

// Each stream of a batch is an operation of its own, in the order given, and fails alone.
TEST(FaultPlatformTest, FlushFilesCountsAndFailsEachStreamInOrder) {
  for (int k = 1; k <= 3; ++k) {
    MemPlatform mem;
    mem.MakeDir("d");
    FaultPlatform fault(mem);
    std::vector<std::unique_ptr<Stream>> files;
    std::vector<Stream*> streams;
    for (const char* name : {"d/a", "d/b", "d/c"}) {
      files.push_back(fault.OpenFile(name, OpenMode::kCreate));
      // The content is the file's own three-character name, so each file can be told apart in the
      // crash image below.
      files.back()->WriteBuffer(name, 3);
      streams.push_back(files.back().get());
    }
    fault.SetErrno(ENOSPC);
    // Counted from here, after the opens and writes, so k picks the k-th flush whatever those
    // cost. Recording also starts only now and holds nothing but the flushes.
    fault.FailAt(fault.ops() + k);
    fault.RecordOps(true);
    const std::vector<IoStatus> flushed = fault.FlushFiles(streams);
    EXPECT_EQ(fault.recorded(), (std::vector<std::string>{"Flush d/a", "Flush d/b", "Flush d/c"}));
    ASSERT_EQ(flushed.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(flushed[i].err(), i + 1 == k ? ENOSPC : 0) << k;
    // Goes round the fault platform to make all three names durable, so that a lost flush shows as
    // an empty file and not as a missing one. For k = 2 the image has "d/a", "" and "d/c".
    EXPECT_TRUE(mem.SyncDir("d"));
    const MemPlatform image = mem.CrashImage();
    for (int i = 0; i < 3; ++i) {
      const std::string name = std::string("d/") + static_cast<char>('a' + i);
      EXPECT_EQ(image.ReadFile(name), i + 1 == k ? "" : name) << k;
    }
  }
}

TEST(FaultPlatformTest, FailFromFailsEveryLaterOperation) {
  for (int n = 1; n <= kWorkloadOps; ++n) {
    MemPlatform mem;
    PrepareFiles(mem);
    FaultPlatform fault(mem);
    fault.FailFrom(n);
    std::vector<std::string> outcomes = Workload(fault);
    // Nothing before operation n fails, so nothing before it is skipped and at least n outcomes
    // exist.
    ASSERT_GE(static_cast<int>(outcomes.size()), n);
    // Past n, skipped operations make i + 1 drift from the true operation number, which does no
    // harm because everything from there on is expected to fail. FailFrom(1) yields 14 outcomes:
    // 20 less 2, 3 and 1 skipped.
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
      // The operation is already counted when the callback runs, though not yet performed.
      EXPECT_EQ(fault.ops(), n);
      image = mem.CrashImage();
      // Unlike the crash image, this keeps what is not durable yet, so it can be compared with the
      // live files after the run.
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
    // Replacing is allowed and d/r exists, so only the kill can make this fail. It also shows that
    // a later operation does not call back again.
    EXPECT_FALSE(fault.RenameFile("d/r", "d/r3", true));
    EXPECT_TRUE(mem.Exists("d/r"));
    EXPECT_EQ(calls, 1);
  }
}

TEST(FaultPlatformTest, KillImageSeesOnlyWhatWasDurableBeforeTheKill) {
  // Killed at the sync (op 10): the flushed d/w is not named durably yet, the rename and the delete
  // are not durable either.
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  std::optional<MemPlatform> image;
  fault.KillAt(10, [&] { image = mem.CrashImage(); });
  // The callback runs inside this call, after the write, flush, rename and delete have gone
  // through but before the sync is performed.
  Workload(fault);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->AllFiles(), (Files{{"/d/r", "read"}, {"/d/m", "move"}, {"/d/x", "delete"}}));
}

TEST(FaultPlatformTest, ClearFaultsRevives) {
  MemPlatform mem;
  PrepareFiles(mem);
  FaultPlatform fault(mem);
  // A kill needs no callback; an empty one is accepted.
  fault.KillAt(1, nullptr);
  EXPECT_FALSE(fault.SyncDir("d"));
  // Fails although only operation 1 was chosen, because the platform stays dead until ClearFaults.
  EXPECT_FALSE(fault.SyncDir("d"));
  fault.ClearFaults();
  EXPECT_FALSE(fault.killed());
  EXPECT_TRUE(fault.SyncDir("d"));
  // Two failed syncs and one that worked: clearing the faults does not reset either count.
  EXPECT_EQ(fault.ops(), 3);
  EXPECT_EQ(fault.failures(), 2);
}

TEST(FaultPlatformTest, StreamsMayOutliveThePlatform) {
  MemPlatform mem;
  // Declared outside the inner block so that it survives the FaultPlatform, and after mem so that
  // it is destroyed before the file system it writes to.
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
