// Recovery of what a killed run left behind, and a journal that cannot be finished.
#include "driver/run_transaction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "driver/console.h"
#include "driver/run.h"
#include "platform/fault_platform.h"
#include "platform/host_paths.h"
#include "platform/mem_platform.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Lays out the directories on which the tests build their scenes: files are placed by hand, then
// Recover, a commit or rollback, or a whole run works on them. Most checks compare the complete
// file map rather than single files, so a stray leftover or a lost file fails as surely as wrong
// contents. Being in memory and returned by value, a world can be thrown away and rebuilt within a
// test.
MemPlatform World() {
  MemPlatform fs;
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.MakeDir("/db");
  return fs;
}

// A journal as a commit writes it: "VANDREL-JOURNAL 1", steps with hex paths, "END".
std::string Journal(const std::vector<std::tuple<char, std::string, std::string>>& steps,
                    bool complete = true) {
  // Hex keeps a blank or line break inside a path from splitting a step. A step with one path
  // still writes both fields, so an X line ends in a blank before its newline.
  std::string text = "VANDREL-JOURNAL 1\n";
  for (const auto& [kind, from, to] : steps)
    text += std::string(1, kind) + " " + HexEncode(from) + " " + HexEncode(to) + "\n";
  // Without the END line the text stands for a journal cut off while it was being written, which
  // recovery must not carry out.
  return complete ? text + "END\n" : text;
}

// What a run killed before its journal leaves: its temporaries, and the intent that names them
// (or, from an older version, none).
MemPlatform Leftovers() {
  MemPlatform fs = World();
  fs.WriteFile("/in/a.pkt.vdtossed", "A");
  fs.WriteFile("/in/b.pkt.vdtossed", "B");
  fs.WriteFile("/in/b.pkt", "newer B");  // arrived meanwhile: never overwritten
  fs.WriteFile("/in/notes.txt", "user's");
  fs.WriteFile("/out/fido00000001.pdb.vdnew", "partial");
  fs.WriteFile("/out/last.pdb.vdnew", "partial last");
  // There is no /out/last.pdb in this world: the old records exist under the .tmp name alone, so
  // recovery must give them back and not delete them as a temporary.
  fs.WriteFile("/out/last.pdb.tmp", "old records");
  fs.WriteFile("/out/vandrel.vdjournal.vdjnew", "half a journal");
  fs.WriteFile("/out/keep.pdb", "K");
  fs.WriteFile("/db/dupes.dat.vddupe", "new keys");
  fs.WriteFile("/db/dupes.dat", "old keys");
  return fs;
}

// Same step lines as Journal, under the version 2 header. It serves both as the intent file and,
// in the refusal cases, as the contents of the journal itself.
std::string Intent(const std::vector<std::tuple<char, std::string, std::string>>& steps) {
  std::string text = "VANDREL-JOURNAL 2\n";
  for (const auto& [kind, from, to] : steps)
    text += std::string(1, kind) + " " + HexEncode(from) + " " + HexEncode(to) + "\n";
  return text + "END\n";
}

TEST(RecoverTest, RollsBackWhatTheIntentNamesAndNothingElse) {
  MemPlatform fs = Leftovers();
  // X names one file to delete. N names new files by the start and end of their path, so
  // "/out/fido" with ".pdb.vdnew" covers fido00000001.pdb.vdnew without knowing its number. G
  // gives a file back: last.pdb.tmp returns to last.pdb.
  fs.WriteFile("/out/vandrel.vdintent", Intent({{'X', "/db/dupes.dat.vddupe", ""},
                                                {'N', "/out/fido", ".pdb.vdnew"},
                                                {'X', "/out/last.pdb.vdnew", ""},
                                                {'G', "/out/last.pdb.tmp", "/out/last.pdb"}}));
  std::vector<std::string> warned;
  const JournalWarn warn = [&](const std::string& path, const std::string&) {
    warned.push_back(path);
  };
  ASSERT_NO_THROW(RunTransaction::Recover(fs, "/in/", "/out/", "/db/dupes.dat", warn));
  // The name b.pkt was taken by a newer packet, so the older one comes back as b.pkt.1.pkt, still
  // ending in .pkt. The intent is absent from the map because recovery removes it once its steps
  // are done.
  EXPECT_EQ(fs.AllFiles(), (std::map<std::string, std::string>{
                               {"/in/a.pkt", "A"},
                               {"/in/b.pkt", "newer B"},
                               {"/in/b.pkt.1.pkt", "B"},
                               {"/in/notes.txt", "user's"},
                               {"/out/keep.pdb", "K"},
                               {"/out/last.pdb", "old records"},
                               {"/db/dupes.dat", "old keys"},
                           }));
  EXPECT_TRUE(warned.empty());

  // Without an intent only the set-aside packets come back; the rest is not known to be ours.
  fs = Leftovers();
  const auto before = fs.AllFiles();
  ASSERT_NO_THROW(RunTransaction::Recover(fs, "/in/", "/out/", "/db/dupes.dat", warn));
  // Starting from the full listing means that whatever is not edited below must survive unchanged,
  // including the temporaries that recovery only warns about.
  auto expected = before;
  expected.erase("/in/a.pkt.vdtossed");
  expected.erase("/in/b.pkt.vdtossed");
  expected.erase("/out/vandrel.vdjournal.vdjnew");  // a fixed name of this program's own
  expected["/in/a.pkt"] = "A";
  expected["/in/b.pkt.1.pkt"] = "B";
  EXPECT_EQ(fs.AllFiles(), expected);
  // The vector still held nothing after the first recovery, so these are the second one's warnings
  // alone, and their order is checked too.
  EXPECT_EQ(warned, (std::vector<std::string>{"/out/fido00000001.pdb.vdnew", "/out/last.pdb.vdnew",
                                              "/out/last.pdb.tmp", "/db/dupes.dat.vddupe"}));
}

TEST(RecoverTest, FinishesAJournal) {
  MemPlatform fs = World();
  // Killed after the first rename: the second new file and the clean-up remain to be done.
  fs.WriteFile("/out/fido00000001.pdb", "new 1");
  fs.WriteFile("/out/last.pdb.vdnew", "new last");
  fs.WriteFile("/out/last.pdb.tmp", "old last");
  fs.WriteFile("/in/a.pkt.vdtossed", "A");
  fs.WriteFile("/db/dupes.dat.vddupe", "new keys");
  fs.WriteFile("/db/dupes.dat", "old keys");
  // The first R step has no source left but its target is there, so it counts as done. P differs
  // from R in that it replaces an existing target: dupes.dat goes from "old keys" to "new keys".
  // The X steps come last, so a packet is deleted only after the output made from it has its final
  // name.
  fs.WriteFile("/out/vandrel.vdjournal",
               Journal({{'R', "/out/fido00000001.pdb.vdnew", "/out/fido00000001.pdb"},
                        {'R', "/out/last.pdb.vdnew", "/out/last.pdb"},
                        {'P', "/db/dupes.dat.vddupe", "/db/dupes.dat"},
                        {'X', "/in/a.pkt.vdtossed", ""},
                        {'X', "/out/last.pdb.tmp", ""}}));
  ASSERT_NO_THROW(RunTransaction::Recover(fs, "/in/", "/out/", "/db/dupes.dat"));
  EXPECT_EQ(fs.AllFiles(), (std::map<std::string, std::string>{
                               {"/out/fido00000001.pdb", "new 1"},
                               {"/out/last.pdb", "new last"},
                               {"/db/dupes.dat", "new keys"},
                           }));
}

TEST(RecoverTest, AStepWhoseTwoNamesAreOneFileCountsAsDone) {
  // What a rename by link and unlink leaves when it is cut off between the two.
  MemPlatform fs = World();
  fs.WriteFile("/out/fido00000001.pdb", "new 1");
  // Both names now lead to one file, so the target of the R step exists without being foreign.
  // Recovery has to tell this from a different file under the final name, which the next test
  // expects to fail with "File exists"; here just the temporary name goes.
  fs.Link("/out/fido00000001.pdb", "/out/fido00000001.pdb.vdnew");
  fs.WriteFile("/db/dupes.dat", "new keys");
  fs.Link("/db/dupes.dat", "/db/dupes.dat.vddupe");
  fs.WriteFile("/in/a.pkt.vdtossed", "A");
  fs.WriteFile("/out/vandrel.vdjournal",
               Journal({{'R', "/out/fido00000001.pdb.vdnew", "/out/fido00000001.pdb"},
                        {'P', "/db/dupes.dat.vddupe", "/db/dupes.dat"},
                        {'X', "/in/a.pkt.vdtossed", ""}}));
  ASSERT_NO_THROW(RunTransaction::Recover(fs, "/in/", "/out/", "/db/dupes.dat"));
  EXPECT_EQ(fs.AllFiles(), (std::map<std::string, std::string>{
                               {"/out/fido00000001.pdb", "new 1"},
                               {"/db/dupes.dat", "new keys"},
                           }));
}

// Each case puts one bad journal into the same world and does a whole run, which must stop before
// tossing and change nothing but its log.
TEST(RecoverTest, RefusedOrUnfinishableJournalIsLeftAndTheRunStops) {
  struct Case {
    const char* name;
    std::string journal;
    std::string cause;
  };
  const std::string refused =
      ", which is not a file of the kind that step takes in the run's directories; nothing of "
      "it was carried out, it stays\n";
  // A well-formed, complete journal with a single delete step, so that the path it names is the
  // one reason left to refuse it.
  const auto deleting = [](const std::string& path) { return Intent({{'X', path, ""}}); };
  const Case cases[] = {
      {"a parent", deleting("/in/../outside/victim.pkt"),
       "vandrel: /out/vandrel.vdjournal: its step X names \"/in/../outside/victim.pkt\"" + refused},
      {"absolute", deleting("/etc/victim.pkt"),
       "vandrel: /out/vandrel.vdjournal: its step X names \"/etc/victim.pkt\"" + refused},
      {"a backslash", deleting("/in/..\\victim.pkt"),
       "vandrel: /out/vandrel.vdjournal: its step X names \"/in/..\\victim.pkt\"" + refused},
      {"a drive", deleting("/in/C:victim.pkt"),
       "vandrel: /out/vandrel.vdjournal: its step X names \"/in/C:victim.pkt\"" + refused},
      {"another kind", deleting("/out/fido00000001.pdb"),
       "vandrel: /out/vandrel.vdjournal: its step X names \"/out/fido00000001.pdb\"" + refused},
      {"a rename into the inbound",
       Intent({{'R', "/out/fido00000001.pdb.vdnew", "/in/fido00000001.pdb"}}),
       "vandrel: /out/vandrel.vdjournal: its step R names \"/out/fido00000001.pdb.vdnew\" and "
       "\"/in/fido00000001.pdb\"" +
           refused},
      {"final name taken by a foreign file",
       Journal({{'R', "/out/fido00000001.pdb.vdnew", "/out/fido00000001.pdb"},
                {'X', "/in/a.pkt.vdtossed", ""}}),
       "vandrel: /out/fido00000001.pdb.vdnew: cannot rename file: File exists\n"},
      {"journal without its end", Journal({{'X', "/in/a.pkt.vdtossed", ""}}, false),
       "vandrel: /out/vandrel.vdjournal: not a complete journal of this program; it stays with the "
       "files it names\n"},
  };
  // Both the source and the target of the R step exist here with different contents. In the case
  // of the taken final name that step fails, and the X step after it must not run, or
  // a.pkt.vdtossed would be deleted although its output never got its name.
  for (const auto& c : cases) {
    MemPlatform fs = World();
    fs.MakeDir("/prog");
    fs.WriteFile("/prog/toss_cfg.ini",
                 "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
                 "delete_pkt_after_toss=1\nlog_file_name=/log.txt\n");
    fs.WriteFile("/out/fido00000001.pdb.vdnew", "new 1");
    fs.WriteFile("/out/fido00000001.pdb", "foreign");
    fs.WriteFile("/in/a.pkt.vdtossed", "A");
    fs.WriteFile("/in/b.pkt", "a packet that must not be tossed now");
    fs.WriteFile("/out/vandrel.vdjournal", c.journal);
    // The snapshot includes the journal, so the comparison after the run also proves that it was
    // left in place.
    auto before = fs.AllFiles();
    StringConsole console;
    EXPECT_EQ(RunVandrel(fs, "/prog/toss_cfg.ini", console), 1) << c.name;
    // The console text is the same for every case; the specific cause goes to the error stream
    // alone.
    EXPECT_EQ(console.text(), "\nRun-time error.\n") << c.name;
    EXPECT_EQ(console.errors(), c.cause) << c.name;
    auto after = fs.AllFiles();
    // The run itself creates the log, so it is taken out before the comparison and checked
    // separately.
    after.erase("/log.txt");
    EXPECT_EQ(after, before) << c.name;
    EXPECT_NE(fs.ReadFile("/log.txt").find("Run-time error.\r\n\r\n"), std::string::npos);
  }
}

// A packet name with no room for the set-aside suffix: the packet keeps its name until the commit
// deletes it there, and no moment of the commit leaves both the packet and the output, or neither.
TEST(RunTransactionTest, PacketNameWithoutRoomForTheSuffixIsDeletedByTheJournal) {
  const std::string packet = "/in/" + std::string(kLongestFileName - 4, 'p') + ".pkt";
  // The 4 taken off is the length of "/in/", leaving the file name alone. That name is exactly
  // kLongestFileName long before the suffix is added.
  ASSERT_GT((packet + kTossedPacketSuffix).size() - 4, kLongestFileName);
  auto world = [&] {
    MemPlatform fs = World();
    fs.WriteFile(packet, "mail");
    return fs;
  };
  // Takes a run up to the point just before its commit, on a plain or a faulty platform. Intend
  // must precede the creation of the .vdnew file: a kill between the two would otherwise leave a
  // temporary that no intent names, and recovery would only warn about it.
  auto start = [&](Platform& p) {
    auto txn = std::make_unique<RunTransaction>(p, "/in/", "/out/", "");
    EXPECT_TRUE(txn->SetPacketAside(packet));
    txn->Intend();
    {
      auto out = p.OpenFile("/out/fido00000001.pdb.vdnew", OpenMode::kCreate);
      out->WriteBuffer("records", 7);
      // A flush reports failure by its result, so it is turned into an exception here; going on
      // would let the commit publish an incomplete file.
      if (!out->Flush()) throw FileError("Cannot write file", "/out/fido00000001.pdb.vdnew", EIO);
    }
    txn->AddNewFiles({{"/out/fido00000001.pdb.vdnew", "/out/fido00000001.pdb"}});
    return txn;
  };
  const std::map<std::string, std::string> committed = {{"/out/fido00000001.pdb", "records"}};
  const std::map<std::string, std::string> untouched = {{packet, "mail"}};

  MemPlatform fs = world();
  start(fs)->Commit();
  EXPECT_EQ(fs.AllFiles(), committed);

  fs = world();
  auto txn = start(fs);
  EXPECT_TRUE(fs.Exists(packet));  // kept under its name until the commit
  txn->Rollback();
  EXPECT_EQ(fs.AllFiles(), untouched);

  int outcomes[2] = {0, 0};  // committed, untouched
  // Kills the run at its first operation, then at its second, and so on, each time from a fresh
  // world, until n exceeds the number of operations a run makes.
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs = world();
    std::optional<MemPlatform> after;
    {
      FaultPlatform faulty(fs);
      // The image is taken at the moment of the kill. Whatever the transaction's destructor or the
      // unwinding does afterwards to fs is not in it, just as a killed process would do nothing
      // more.
      faulty.KillAt(n, [&] { after = fs.CrashImage(); });
      try {
        start(faulty)->Commit();
      } catch (const std::exception&) {
      }
    }
    if (!after) break;  // the commit was done before the n-th operation
    RunTransaction::Recover(*after, "/in/", "/out/", "");
    const auto files = after->AllFiles();
    EXPECT_TRUE(files == committed || files == untouched);
    ++outcomes[files == committed ? 0 : 1];
  }
  // Both outcomes must have occurred, or the loop would pass without having killed the run on both
  // sides of the point where it becomes final.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

// Bad files are renamed by the commit alone, each to a name that is free, never over a file; one
// that cannot be renamed is told and keeps its name.
TEST(BadFilesTest, RenamedByTheCommitToFreeNames) {
  MemPlatform fs = World();
  fs.WriteFile("/in/a.pkt", "bad A");
  fs.WriteFile("/in/a.pkt.bad", "an earlier bad A");
  fs.WriteFile("/in/b.su0", "bad bundle");
  const std::string long_name = "/in/" + std::string(252, 'x') + ".pkt";  // no room for ".bad"
  fs.WriteFile(long_name, "bad");
  {
    RunTransaction txn(fs, "/in/", "/out/", "");
    txn.SetBad("/in/a.pkt");
    txn.Rollback();  // an undone run renames nothing
  }
  EXPECT_TRUE(fs.Exists("/in/a.pkt"));
  RunTransaction txn(fs, "/in/", "/out/", "");
  // Nothing was ever written as /in/gone.pkt, so its rename fails with ENOENT at the commit;
  // SetBad itself does not object.
  for (const char* path : {"/in/a.pkt", "/in/b.su0", "/in/gone.pkt"}) txn.SetBad(path);
  txn.SetBad(long_name);
  EXPECT_TRUE(fs.Exists("/in/a.pkt"));  // nothing before the commit
  txn.Commit();
  const std::vector<RunTransaction::BadRename>& renamed = txn.bad_renamed();
  // Failed renames are listed too, in the order of the SetBad calls, and neither failure makes
  // Commit throw. The count is asserted because the lines below index into the list.
  ASSERT_EQ(renamed.size(), 4u);
  // a.pkt.bad is already taken, so a number goes in before the suffix; b.su0 has no such rival and
  // simply gains .bad.
  EXPECT_EQ(renamed[0].to, "/in/a.pkt.1.bad");
  EXPECT_EQ(renamed[1].to, "/in/b.su0.bad");
  EXPECT_EQ(renamed[2].status.err(), ENOENT);
  EXPECT_EQ(renamed[3].status.err(), ENAMETOOLONG);
  EXPECT_EQ(fs.AllFiles(), (std::map<std::string, std::string>{
                               {"/in/a.pkt.1.bad", "bad A"},
                               {"/in/a.pkt.bad", "an earlier bad A"},
                               {"/in/b.su0.bad", "bad bundle"},
                               {long_name, "bad"},
                           }));
}

}  // namespace
}  // namespace vandrel
