// The journal module alone: its grammar and the older ones, the names it takes, how each step is
// carried out again, and a change killed or failed at every operation.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using Kind = JournalStepKind;
using Files = std::map<std::string, std::string>;

// Today's format is checked by a round trip through EncodeJournal; the older two are spelled out
// by hand, since that function writes version 2.
TEST(JournalGrammarTest, EveryStepSurvivesTheTextAndOlderJournalsStillRead) {
  // One step of each kind. The length 16 given for the deletion's name takes in the literal's own
  // closing NUL after its 15 bytes, so a control byte, a high byte, a line feed and a NUL must all
  // come back unchanged.
  const std::vector<JournalStep> steps = {
      {Kind::kRename, "/o/a.pdb.vdnew", "/o/a.pdb"},
      {Kind::kRenameReplacing, "/d/x.vddupe", "/d/x"},
      {Kind::kPlace, "/i/b.su0.1.vdunpack", "/i/b.su0.0001.pkt"},
      {Kind::kGiveBack, "/o/a.pdb.tmp", "/o/a.pdb"},
      {Kind::kDelete, std::string("/i/any \x01\xFF\n byte", 16), ""},
      {Kind::kDeleteNumbered, "/o/fido", ".pdb.vdnew"},
  };
  const std::string text = EncodeJournal(steps);
  EXPECT_EQ(text.substr(0, 18), "VANDREL-JOURNAL 2\n");
  EXPECT_EQ(DecodeJournal(text, "/i/"), steps);

  // A deletion keeps the blank before its empty second name, so its line ends in a space and then
  // the line feed.
  const std::string old_run = "VANDREL-JOURNAL 1\nR " + HexEncode("/o/a.pdb.vdnew") + " " +
                              HexEncode("/o/a.pdb") + "\nX " + HexEncode("/i/a.pkt") + " \nEND\n";
  EXPECT_EQ(DecodeJournal(old_run, "/i/"),
            (std::vector<JournalStep>{{Kind::kRename, "/o/a.pdb.vdnew", "/o/a.pdb"},
                                      {Kind::kDelete, "/i/a.pkt", ""}}));
  // The older unpack journal: its names lie in the inbound, its bundles go after all placements.
  const std::string old_unpack =
      "VANDREL-BUNDLE 1\nB " + HexEncode("a.su0") + "\nU " + HexEncode("a.su0.1.vdunpack") + " " +
      HexEncode("a.su0.0001.pkt") + "\nB " + HexEncode("b.mo1") + "\nU " +
      HexEncode("b.mo1.1.vdunpack") + " " + HexEncode("b.mo1.0001.pkt") + "\nEND\n";
  EXPECT_EQ(DecodeJournal(old_unpack, "/i/"),
            (std::vector<JournalStep>{{Kind::kPlace, "/i/a.su0.1.vdunpack", "/i/a.su0.0001.pkt"},
                                      {Kind::kPlace, "/i/b.mo1.1.vdunpack", "/i/b.mo1.0001.pkt"},
                                      {Kind::kDelete, "/i/a.su0", ""},
                                      {Kind::kDelete, "/i/b.mo1", ""}}));

  // Decoding takes a whole journal or nothing: a cut text must not pass as a shorter list of
  // steps. Taking 4 bytes off removes just "END\n", taking 1 off just the final line feed. 41 and
  // 42 are the hex of "A" and "B", well formed in themselves, so those lines fail for the reason
  // beside them.
  for (const std::string& bad : std::vector<std::string>{
           text.substr(0, text.size() - 4),      // no END
           text + "X 41 \n",                     // a step after END
           text.substr(0, text.size() - 1),      // no last line end
           "VANDREL-JOURNAL 3\nEND\n",           // another version
           "VANDREL-JOURNAL 1\nU 41 42\nEND\n",  // a step the older run journal had not
           "VANDREL-JOURNAL 2\nQ 41 42\nEND\n",  // no such step
           "VANDREL-JOURNAL 2\nR 4 42\nEND\n",   // odd hex
           "VANDREL-JOURNAL 2\nR 41 \nEND\n",    // a rename to nothing
           "VANDREL-JOURNAL 2\nX 41 42\nEND\n",  // a deletion with a target
           "VANDREL-BUNDLE 1\nU 41 42\nEND\n",   // a placement of no bundle
           std::string(),
       })
    EXPECT_FALSE(DecodeJournal(bad, "/i/").has_value()) << bad;
}

// Dots are refused only as the exact names "." and "..", so "..." and "x..y" pass; bytes from 0x80
// up are no control bytes and pass too.
TEST(JournalGrammarTest, PlainNames) {
  for (const char* name : {"a.pkt", "vandrel.vdjournal", "x..y", "...", "\xC0\xFF.pkt", "a b"})
    EXPECT_TRUE(IsPlainJournalName(name)) << name;
  // The last name needs its explicit length: without it the string would end at the NUL and be the
  // plain name "a".
  for (const std::string& name : std::vector<std::string>{
           "", ".", "..", "a/b", "a\\b", "C:a", "a\x01", "a\x7F", "a\n", std::string("a\0b", 3)})
    EXPECT_FALSE(IsPlainJournalName(name)) << name;
  EXPECT_EQ(PlainNameIn("/in/a.pkt", "/in/"), "a.pkt");
  EXPECT_EQ(PlainNameIn("a.pkt", ""), "a.pkt");
  // The prefix matches here, but what remains is "../a.pkt", which holds a slash; a mere prefix
  // test would let the path climb out of the directory.
  EXPECT_FALSE(PlainNameIn("/in/../a.pkt", "/in/"));
  EXPECT_FALSE(PlainNameIn("/in/", "/in/"));
  EXPECT_FALSE(PlainNameIn("/inx/a.pkt", "/in/"));
  EXPECT_FALSE(PlainNameIn("/out/a.pkt", "/in/"));
}

TEST(JournalCarryOutTest, EachStepDoneOnceWhateverIsAlreadyDone) {
  MemPlatform fs;
  fs.MakeDir("/d");
  fs.WriteFile("/d/a.new", "A");
  fs.WriteFile("/d/b.pdb", "B placed already");  // its rename is done
  fs.WriteFile("/d/dup.new", "D");
  fs.WriteFile("/d/dup", "old D");
  fs.WriteFile("/d/p.1.tmp", "P1");
  fs.WriteFile("/d/p.0001.pkt", "a stranger");
  fs.WriteFile("/d/p.2.tmp", "P2");
  fs.WriteFile("/d/back.tmp", "K");
  fs.WriteFile("/d/gone", "G");
  fs.WriteFile("/d/t1.v", "n");
  fs.WriteFile("/d/tAbC.v", "n");
  // Near misses of the numbered deletion: no digit, a digit that is not hexadecimal, nine digits
  // where eight are the most, something after the suffix, and a prefix in another case. "t1.v" and
  // "tAbC.v" above do match.
  for (const char* kept : {"/d/t.v", "/d/tx.v", "/d/t123456789.v", "/d/t1.v.bak", "/d/T1.v"})
    fs.WriteFile(kept, "kept");
  const std::vector<JournalStep> steps = {
      {Kind::kRename, "/d/a.new", "/d/a.pdb"},
      {Kind::kRename, "/d/b.new", "/d/b.pdb"},
      {Kind::kRenameReplacing, "/d/dup.new", "/d/dup"},
      // The first placement's name is taken, and the next free one is that of the second.
      {Kind::kPlace, "/d/p.1.tmp", "/d/p.0001.pkt"},
      {Kind::kPlace, "/d/p.2.tmp", "/d/p.0002.pkt"},
      {Kind::kGiveBack, "/d/back.tmp", "/d/back"},
      {Kind::kGiveBack, "/d/never.tmp", "/d/never"},
      {Kind::kDelete, "/d/gone", ""},
      {Kind::kDelete, "/d/never", ""},
      {Kind::kDeleteNumbered, "/d/t", ".v"},
  };
  // No journal is written at this path; CarryOut works from the steps it is handed.
  Journal journal(fs, "/d/j");
  journal.CarryOut(steps);
  // P1 lands on 0003: 0001 holds the stranger, and 0002, though still free at that moment, is the
  // target of the later step, which P2 then gets.
  const Files done = {{"/d/a.pdb", "A"},       {"/d/b.pdb", "B placed already"},
                      {"/d/dup", "D"},         {"/d/p.0001.pkt", "a stranger"},
                      {"/d/p.0002.pkt", "P2"}, {"/d/p.0003.pkt", "P1"},
                      {"/d/back", "K"},        {"/d/t.v", "kept"},
                      {"/d/tx.v", "kept"},     {"/d/t123456789.v", "kept"},
                      {"/d/t1.v.bak", "kept"}, {"/d/T1.v", "kept"}};
  EXPECT_EQ(fs.AllFiles(), done);
  // What a power cut would leave must be the same files, so CarryOut has to have synced the
  // directories it changed before it returns.
  EXPECT_EQ(fs.CrashImage().AllFiles(), done);
  journal.CarryOut(steps);  // again: nothing more
  EXPECT_EQ(fs.AllFiles(), done);
}

// Two ways a rename cannot be finished: both names are there, or neither is. Only `to` alone
// counts as done.
TEST(JournalCarryOutTest, AStepThatCannotBeFinishedRaises) {
  MemPlatform fs;
  fs.MakeDir("/d");
  fs.WriteFile("/d/a.new", "A");
  fs.WriteFile("/d/a.pdb", "foreign");
  Journal journal(fs, "/d/j");
  try {
    journal.CarryOut({{Kind::kRename, "/d/a.new", "/d/a.pdb"}});
    ADD_FAILURE();
  } catch (const FileError& e) {
    // The error names the step's source, although it is the target that is in the way.
    EXPECT_EQ(e.path(), "/d/a.new");
    EXPECT_EQ(e.err(), EEXIST);
  }
  EXPECT_THROW(journal.CarryOut({{Kind::kRename, "/d/none.new", "/d/none.pdb"}}), FileError);
}

// A change of two files: "/d/new" (made under an intent) replaces "/d/old", and "/d/gone" goes.
struct Change {
  // One check serves both files, so it passes the two steps of the commit and also the intent's
  // deletion of the temporary.
  explicit Change(Platform& p)
      : change(
            p, "/j/", "journal", "intent",
            [](const JournalStep& s) {
              const bool ok =
                  (s.kind == Kind::kRenameReplacing && s.from == "/d/new.tmp" &&
                   s.to == "/d/old") ||
                  (s.kind == Kind::kDelete && (s.from == "/d/gone" || s.from == "/d/new.tmp"));
              return ok ? "" : "not this change's";
            },
            "") {}
  void Run(Platform& p) {
    // Written before the file is created: a kill between the two would otherwise leave a temporary
    // that no intent names.
    change.Intend({{Kind::kDelete, "/d/new.tmp", ""}});
    {
      auto out = p.OpenFile("/d/new.tmp", OpenMode::kCreate);
      out->WriteBuffer("new", 3);
      // Flushed and closed before Commit, since the journal's rename puts this content in the
      // place of the old file. A false result becomes an exception, so that the caller sees it
      // like the other failures.
      if (!out->Flush()) throw FileError("Cannot write file", "/d/new.tmp", EIO);
    }
    change.Commit(
        {{Kind::kRenameReplacing, "/d/new.tmp", "/d/old"}, {Kind::kDelete, "/d/gone", ""}},
        {"/d/"});
  }
  JournaledChange change;
};

MemPlatform ChangeWorld() {
  MemPlatform fs;
  fs.MakeDir("/j");
  fs.WriteFile("/d/old", "old");
  fs.WriteFile("/d/gone", "gone");
  return fs;
}

// A run without faults counts the operations; then each one is made to fail or kill in a fresh
// world, and a recovery without faults follows.
TEST(JournaledChangeTest, EveryKillOrFailureIsAllOrNothingAfterRecovery) {
  const Files before = ChangeWorld().AllFiles();
  const Files after = {{"/d/old", "new"}};
  int64_t ops = 0;
  {
    MemPlatform fs = ChangeWorld();
    FaultPlatform fault(fs);
    Change(fault).Run(fault);
    ops = fault.ops();
    EXPECT_EQ(fs.AllFiles(), after);
  }
  int outcomes[2] = {0, 0};
  for (int64_t n = 1; n <= ops; ++n) {
    for (int mode = 0; mode < 3; ++mode) {  // failed, killed, killed with a power cut
      SCOPED_TRACE(StrPrintf("operation %lld, mode %d", static_cast<long long>(n), mode));
      MemPlatform fs = ChangeWorld();
      std::optional<MemPlatform> image;
      {
        FaultPlatform fault(fs);
        if (mode == 0)
          fault.FailAt(n);
        else
          fault.KillAt(n, [&] { image = mode == 2 ? fs.CrashImage() : fs.Snapshot(); });
        Change c(fault);
        try {
          c.Run(fault);
        } catch (const std::exception&) {
          // With the journal on disk the change stands, and undoing it would work against the
          // recovery. A killed run gets no clean-up at all, as its process would be gone.
          if (mode == 0 && !c.change.journal_on_disk()) c.change.Abandon();
        }
      }
      // After a kill, recovery sees the copy taken at that moment; after a plain failure it goes
      // on with the same files.
      MemPlatform& world = image ? *image : fs;
      try {
        Change(world).change.Recover();
      } catch (const JournalUnsyncedError&) {
      }
      const Files files = world.AllFiles();
      // The comparison covers all files, so a leftover journal, intent or temporary fails it as
      // well.
      EXPECT_TRUE(files == before || files == after) << testing::PrintToString(files);
      ++outcomes[files == after ? 1 : 0];
    }
  }
  // Both ends must occur, or a change that did nothing at every fault would pass the loop.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

// Each file is tried with a well-formed journal whose step the check refuses and with one that
// lacks its END.
TEST(JournaledChangeTest, ARefusedJournalOrIntentTouchesNothing) {
  for (const char* file : {"/j/journal", "/j/intent"}) {
    for (const std::string& text :
         {EncodeJournal({{Kind::kDelete, "/d/old", ""}}), std::string("VANDREL-JOURNAL 2\n")}) {
      SCOPED_TRACE(file + (": " + text));
      MemPlatform fs = ChangeWorld();
      fs.WriteFile("/d/new.tmp", "new");
      fs.WriteFile(file, text);
      // Taken after the refused file and the temporary are planted, so both must still be there
      // afterwards.
      const Files before = fs.AllFiles();
      try {
        Change(fs).change.Recover();
        ADD_FAILURE();
      } catch (const JournalRefusedError& e) {
        EXPECT_EQ(e.path(), file);
      }
      EXPECT_EQ(fs.AllFiles(), before);
    }
  }
}

}  // namespace
}  // namespace vandrel
