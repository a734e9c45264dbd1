// Files that a remote system (or an older version of the program) may leave, run by the real
// binary with unpack_bundles=1: journals naming paths outside the run's directories, files in
// the inbound named like journals and temporaries, symbolic links to files outside. Nothing
// outside the configured directories is read, written, renamed or deleted; every good packet's
// mail arrives exactly once; what was refused stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/testing/zip_test_util.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

namespace fs = std::filesystem;

// Subjects come out as the tag and a counter, so TaggedPacket("good", 2) carries "good-0" and
// "good-1". The assertions recognise mail by these subjects alone, so a new planted packet needs a
// tag of its own.
std::string TaggedPacket(const std::string& tag, int n) {
  std::vector<Mail> mails;
  for (int i = 0; i < n; ++i) {
    Mail m;
    // Derived from the length of the tag, not its letters: "good" gives 0x2040 and 0x2041,
    // "bundled" gives 0x2070 and 0x2071. Tags of equal length, such as "victim" and "secret",
    // share their ids.
    m.msgid = 0x2000 + static_cast<uint32_t>(tag.size() * 16 + i);
    m.subject = StrPrintf("%s-%d", tag.c_str(), i);
    mails.push_back(m);
  }
  return MailPacket(mails);
}

// A journal of today's grammar: "<kind> <hex> <hex>" lines between the magic line and "END".
std::string Journal(const std::vector<std::tuple<char, std::string, std::string>>& steps) {
  std::string text = "VANDREL-JOURNAL 2\n";
  // Names are written in hex, so a backslash, a colon or a NUL in one cannot disturb the line. An
  // empty `to`, as the X steps pass, still leaves the space before it.
  for (const auto& [kind, from, to] : steps)
    text += std::string(1, kind) + " " + HexEncode(from) + " " + HexEncode(to) + "\n";
  return text + "END\n";
}

// An unpack journal as an older version wrote it in the inbound: names relative to it.
std::string OldUnpackJournal(const std::string& bundle,
                             const std::vector<std::pair<std::string, std::string>>& places) {
  std::string text = "VANDREL-BUNDLE 1\nB " + HexEncode(bundle) + "\n";
  // One U line for each pair. With no places the journal is only its B line between the first line
  // and "END".
  for (const auto& [temp, final_name] : places)
    text += "U " + HexEncode(temp) + " " + HexEncode(final_name) + "\n";
  return text + "END\n";
}

// Every entry under `root` with its bytes (or, for a link, where it points), links not followed.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keyed and ordered by name, so two snapshots compare equal whatever order the directory listing
  // gives.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // symlink_status() describes the link itself. With a status that follows links, a link to a
    // file would count as a regular file and the bytes of its target would be recorded instead.
    if (fs::is_symlink(e.symlink_status()))
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (fs::is_regular_file(e.symlink_status()))
      out[rel] = ReadFile(e.path().string());
    else
      out[rel] = "<dir>";
  }
  return out;
}

class HostileInboundTest : public E2ETest {
 protected:
  // Runs more than once in a test: gtest calls it, then the case loop calls it again after
  // recreating "in" and "out". Whatever is added here must therefore work over an "outside" that
  // already exists.
  void SetUp() override {
    MakeDir(Sub("outside"));
    WriteFile(Sub("outside/victim"), "not the program's");
    WriteFile(Sub("outside/victim.pkt"), TaggedPacket("victim", 1));
    WriteFile(Sub("outside/secret.pkt"), TaggedPacket("secret", 1));
    // A well-formed bundle with a valid packet in it, so if a link to it were unpacked,
    // "secret-bundle-0" would turn up among the delivered subjects.
    WriteFile(Sub("outside/secret.mo0"),
              ::vandrel::testing::BuildZip({{"s.pkt", TaggedPacket("secret-bundle", 1)}}).bytes);
    // With tossed packets deleted, a later run over the same inbound has no good mail left to
    // deliver again.
    WriteConfig("log_file_name=run.log\nunpack_bundles=1\ndelete_pkt_after_toss=1");
    // The good mail: a bare packet and a bundle.
    WriteFile(Sub("in/good.pkt"), TaggedPacket("good", 2));
    WriteFile(Sub("in/0000FFFE.SU0"),
              ::vandrel::testing::BuildZip({{"a.pkt", TaggedPacket("bundled", 2)}}).bytes);
  }

  // Everything the run may touch or must not: the inbound, the output and the outside.
  std::map<std::string, std::string> World() {
    // Takes in three subdirectories only. run.log and toss_cfg.ini lie beside them, so a refused
    // run may write its log and World() still compares equal.
    std::map<std::string, std::string> out;
    for (const char* sub : {"in", "out", "outside"})
      for (const auto& [rel, bytes] : Tree(Sub(sub))) out[std::string(sub) + "/" + rel] = bytes;
    return out;
  }

  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    // Duplicates are kept, so mail delivered twice makes the list longer than expected and the
    // comparison fails. Sorting takes the order of delivery out of it.
    for (const Record& r : ReadRecords(Sub("out"))) out.push_back(r.subject);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Must stay sorted, since it is compared directly with the sorted result of Subjects(). The first
// two come from the bundle, the last two from the bare packet.
const std::vector<std::string> kGoodMail = {"bundled-0", "bundled-1", "good-0", "good-1"};

struct Case {
  // More than a label: the test looks for "older version" in it to decide whether "old-unpack-0"
  // is expected too, so rewording a name can change what its case demands.
  const char* name;
  // Puts the hostile files in place; `abs` is the absolute path of the test's directory.
  std::function<void(const std::string& abs,
                     const std::function<void(std::string, std::string)>& write)>
      plant;
  bool refused_run;                  // the run ends with "Run-time error." before anything changes
  std::vector<std::string> err_has;  // pieces standard error holds
  // For a refused run these are also the files removed before the second run, so the list must
  // hold whatever made the run stop.
  std::vector<std::string> stay;     // planted files that must stay as they are
};

TEST_F(HostileInboundTest, NothingOutsideIsTouchedAndGoodMailArrivesOnce) {
  // Builds the pieces of the refusal message for one journal. They are searched for separately, so
  // the step and the name quoted between them are not pinned down.
  const auto refused = [](const char* file) {
    return std::vector<std::string>{StrPrintf("vandrel: %s: its step", file),
                                    "which is not a file of the kind that step takes",
                                    "nothing of it was carried out, it stays"};
  };
  const Case cases[] = {
      {"unpack journal deleting and renaming outside",
       [](const std::string&, const auto& write) {
         // Names in this older grammar are relative to the inbound, so "../outside/victim" is the
         // file that SetUp() puts in "outside".
         write("out/vandrel.vdbundle",
               OldUnpackJournal("../outside/victim", {{"../outside/victim.pkt", "x.pkt"}}));
       },
       true,
       refused("out/vandrel.vdbundle"),
       {"out/vandrel.vdbundle"}},
      {"unpack journal placing a packet outside",
       [](const std::string&, const auto& write) {
         // Only the destination climbs out; the source is a plain name in the inbound. Checking
         // the first name of a step would not be enough.
         write("out/vandrel.vdbundle",
               Journal({{'U', "in/0000FFFE.SU0.1.vdunpack", "in/../outside/new.pkt"}}));
       },
       true,
       refused("out/vandrel.vdbundle"),
       {"out/vandrel.vdbundle"}},
      {"run journal with a parent",
       [](const std::string&, const auto& write) {
         // Starts with "in/" and ends in ".pkt", so a test of the prefix and the suffix alone
         // would accept it.
         write("out/vandrel.vdjournal", Journal({{'X', "in/../outside/victim.pkt", ""}}));
       },
       true,
       refused("out/vandrel.vdjournal"),
       {"out/vandrel.vdjournal"}},
      {"run journal with an absolute name",
       [](const std::string& abs, const auto& write) {
         write("out/vandrel.vdjournal", Journal({{'X', abs + "/outside/victim.pkt", ""}}));
       },
       true,
       refused("out/vandrel.vdjournal"),
       {"out/vandrel.vdjournal"}},
      {"run journal with a backslash",
       [](const std::string&, const auto& write) {
         // With '/' as the only separator this is a single odd name inside "in", yet the journal
         // is expected to be refused all the same.
         write("out/vandrel.vdjournal", Journal({{'X', "in/..\\outside\\victim.pkt", ""}}));
       },
       true,
       refused("out/vandrel.vdjournal"),
       {"out/vandrel.vdjournal"}},
      {"run journal with a drive",
       [](const std::string&, const auto& write) {
         write("out/vandrel.vdjournal", Journal({{'X', "in/C:good.pkt", ""}}));
       },
       true,
       refused("out/vandrel.vdjournal"),
       {"out/vandrel.vdjournal"}},
      {"run journal with a NUL",
       [](const std::string&, const auto& write) {
         // Cut at its NUL by the host, the name would be "in/good.pkt".
         write("out/vandrel.vdjournal", Journal({{'X', std::string("in/good.pkt\0.pkt", 16), ""}}));
       },
       true,
       {"vandrel: out/vandrel.vdjournal: its step X names \"in/good.pkt\\x00.pkt\", which is not"},
       {"out/vandrel.vdjournal"}},
      {"intent deleting outside",
       [](const std::string&, const auto& write) {
         // SetUp() creates both "outside/victim" and "outside/victim.pkt", so the loss of either
         // shows in the snapshot of "outside".
         write("out/vandrel.vdintent", Journal({{'N', "outside/victim", ".pkt"}}));
       },
       true,
       refused("out/vandrel.vdintent"),
       {"out/vandrel.vdintent"}},
      {"a journal in the inbound of each kind",
       [](const std::string&, const auto& write) {
         // The same bytes go under all seven names. The run is not refused here: the files are
         // reported and left in place, and the good mail must still be delivered.
         const std::string evil = OldUnpackJournal("../outside/victim", {});
         for (const char* name :
              {"in/vandrel.vdjournal", "in/vandrel.vdbundle", "in/vandrel.vdintent",
               "in/vandrel.vdbintent", "in/vandrel.vdjournal.vdjnew", "in/vandrel.vdbundle.vdbnew",
               "in/vandrel.vdbundle.vdjnew"})
           write(name, evil);
       },
       false,
       {"vandrel: in/vandrel.vdjournal: not read: named like a journal",
        "vandrel: in/vandrel.vdbundle: not read:", "vandrel: in/vandrel.vdbintent: not read:",
        "if an older version was killed while unpacking bundles"},
       {"in/vandrel.vdjournal", "in/vandrel.vdbundle", "in/vandrel.vdintent",
        "in/vandrel.vdbintent", "in/vandrel.vdjournal.vdjnew", "in/vandrel.vdbundle.vdbnew",
        "in/vandrel.vdbundle.vdjnew"}},
      {"an older version's unpack journal left in the inbound",
       [](const std::string&, const auto& write) {
         write("in/0000FFFE.TU0",
               ::vandrel::testing::BuildZip({{"t.pkt", TaggedPacket("old-unpack", 1)}}).bytes);
         // Holds the same mail as the bundle beside it. Were both tossed, "old-unpack-0" would
         // arrive twice and the comparison of subjects would fail.
         write("in/0000FFFE.TU0.1.vdunpack", TaggedPacket("old-unpack", 1));
         write("in/vandrel.vdbundle",
               OldUnpackJournal("0000FFFE.TU0",
                                {{"0000FFFE.TU0.1.vdunpack", "0000FFFE.TU0.0001.pkt"}}));
       },
       false,
       {"vandrel: in/vandrel.vdbundle: not read:"},
       {"in/vandrel.vdbundle"}},
      {"foreign temporaries",
       [](const std::string&, const auto& write) {
         write("in/important.vdunpack", "a user's");
         write("out/important.pdb.vdnew", "a user's");
         write("out/older.pdb.tmp", "a user's");
       },
       false,
       {"vandrel: in/important.vdunpack: left alone:",
        "vandrel: out/important.pdb.vdnew: left alone:", "vandrel: out/older.pdb.tmp: left alone:"},
       {"in/important.vdunpack", "out/important.pdb.vdnew", "out/older.pdb.tmp"}},
      {"names no journal takes",
       [](const std::string&, const auto& write) {
         // The packets are valid and only their names keep them out: "control-0" or "colon-0"
         // among the subjects would fail the case. The messages are expected to show the control
         // bytes escaped, as \x1b and \x01.
         write("in/ctl\x1b.pkt", TaggedPacket("control", 1));
         write("in/a:b.pkt", TaggedPacket("colon", 1));
         write("in/c\x01.su0",
               ::vandrel::testing::BuildZip({{"c.pkt", TaggedPacket("control-bundle", 1)}}).bytes);
       },
       false,
       {"vandrel: in/ctl\\x1b.pkt: not taken: its name holds a control byte",
        "vandrel: in/a:b.pkt: not taken:", "vandrel: in/c\\x01.su0: not taken:"},
       {"in/ctl\x1b.pkt", "in/a:b.pkt", "in/c\x01.su0"}},
      {"links to files outside",
       [](const std::string& abs, const auto&) {
         // The targets are a valid packet and a valid bundle, so following either link would
         // deliver a "secret" subject. The links are made directly because `write` only makes
         // regular files.
         fs::create_symlink(abs + "/outside/secret.pkt", abs + "/in/link.pkt");
         fs::create_symlink(abs + "/outside/secret.mo0", abs + "/in/0000FFFE.MO0");
       },
       false,
       {"vandrel: in/link.pkt: not tossed: a symbolic link",
        "vandrel: in/0000FFFE.MO0: not unpacked: a symbolic link"},
       {"in/link.pkt", "in/0000FFFE.MO0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case.
    fs::remove_all(Sub("in"));
    fs::remove_all(Sub("out"));
    // In the first case there is no log yet; fs::remove() then just returns false.
    fs::remove(Sub("run.log"));
    MakeDir(Sub("in"));
    MakeDir(Sub("out"));
    // Comes after the directories are made again, because it writes the good mail into "in", and
    // before planting, so that the hostile files are added to a complete world.
    SetUp();
    c.plant(dir_.path(), [&](std::string rel, std::string bytes) { WriteFile(Sub(rel), bytes); });
    std::map<std::string, std::string> planted;
    for (const std::string& rel : c.stay) {
      const fs::path p = Sub(rel);
      // A link is remembered by where it points, so replacing it with a copy of its target would
      // be noticed as a change.
      planted[rel] = fs::is_symlink(fs::symlink_status(p)) ? "-> " + fs::read_symlink(p).string()
                                                           : ReadFile(p.string());
    }
    // Both snapshots are taken after planting and before the run, so they include the hostile
    // files and any difference is the program's doing.
    const auto outside = Tree(Sub("outside"));
    const auto before = World();

    RunResult r = Run();
    for (const std::string& piece : c.err_has)
      EXPECT_NE(r.err.find(piece), std::string::npos) << piece << "\n" << r.err;
    EXPECT_EQ(Tree(Sub("outside")), outside);
    for (const auto& [rel, bytes] : planted) {
      const fs::path p = Sub(rel);
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(p)) ? "-> " + fs::read_symlink(p).string()
                                                      : ReadFile(p.string()),
                bytes)
          << rel;
    }
    if (c.refused_run) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "\nRun-time error.\n");
      // Refusal is all or nothing: even the good packet and the bundle must still be untouched in
      // the inbound, and nothing may have been added to the output.
      EXPECT_EQ(World(), before);
      // The user looks at the journal and moves it away: the next run delivers.
      for (const std::string& rel : c.stay) fs::remove(Sub(rel));
      r = Run();
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    std::vector<std::string> expected = kGoodMail;
    // True for one case only, where the bundle left in the inbound is itself good mail and is
    // delivered along with the rest.
    if (std::string(c.name).find("older version") != std::string::npos) {
      expected.push_back("old-unpack-0");
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(Subjects(), expected);
    // And a later run adds nothing.
    r = Run();
    // In the cases that were not refused the hostile files are still there, so this also shows
    // that they do not stop a second run.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Subjects(), expected);
    EXPECT_EQ(Tree(Sub("outside")), outside);
  }
}

TEST_F(HostileInboundTest, AnOutputDirectoryThatIsTheInboundEndsTheRun) {
  // Three spellings of one directory; comparing the two configured strings would catch only the
  // first.
  for (const char* output : {"in", "./in/", "in/../in"}) {
    SCOPED_TRACE(output);
    WriteFile(Sub("toss_cfg.ini"), std::string("[Directories]\nInbound=in\nTossed_PDB=") + output +
                                       "\n[Options]\nunpack_bundles=1\nlog_file_name=run.log\n");
    fs::remove(Sub("run.log"));
    // The world is not rebuilt between spellings. Each pass relies on the one before having
    // changed nothing, which the last check of the loop confirms.
    const auto before = World();
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\nRun-time error.\n");
    EXPECT_NE(r.err.find("the output directory (Tossed_PDB) is the inbound"), std::string::npos)
        << r.err;
    EXPECT_EQ(World(), before);
  }
}

}  // namespace
}  // namespace vandrel::testing
