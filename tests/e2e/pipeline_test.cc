// The toss pipeline of the real binary: packets in, .pdb files out, what is printed and logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

// n messages of one area with the serials first, first + 1, ...
std::string Packet(int n, const std::string& area = "TEST.ECHO", uint32_t first = 0x100,
                   int day = 1) {
  std::vector<PktMessageFields> messages;
  for (int i = 0; i < n; ++i) {
    EchoTextFields text;
    text.area = area;
    // Consecutive serials make each MSGID in the packet distinct; tests that use several packets
    // pass another `first`, as 0x200 against the default 0x100, so that the ranges do not overlap.
    text.msgid = StrPrintf("2:5020/1 %08x", first + i);
    text.body = {StrPrintf("Body of message %d", i)};
    text.tear = "---";
    text.origin_text = "Test";
    text.origin_address = "2:5020/1";
    PktMessageFields m;
    m.from_name = "Sender";
    m.subject = StrPrintf("Subject %d", i);
    // The remainder keeps the seconds within 0 to 59 for packets of more than 60 messages: message
    // 61 gets second 1 again.
    m.date = FormatFidoDate(2003, 1, day, 10, 0, i % 60);
    m.text = ComposeEchoText(text);
    messages.push_back(m);
  }
  return BuildPacket(messages);
}

// Names of the .pdb files of the first t + k for the fixed clock 2003-01-05 14:30:01.
std::string PdbName(int k) {
  // The name is the clock's Unix time plus k, as eight upper-case hex digits, so each further k
  // stands for the next free number and not for a later clock reading.
  DateTime t = 0;
  TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &t);
  return StrPrintf("fido%08X.pdb", UnixTimeOf(t) + k);
}

// The two vectors run in parallel: index i in both is record i of the file, in stored order.
struct Pdb {
  std::vector<std::string> subjects;
  std::vector<std::string> areas;
};

// Reads the file back through the program's own store, on the real host. The strings are copied
// out because the store is gone when the function returns.
Pdb LoadPdb(const std::string& path) {
  MessageStore db(HostPlatform());
  db.LoadFromFile(path);
  Pdb out;
  for (int i = 0; i < db.Count(); ++i) {
    out.subjects.emplace_back(db.GetHeader(i).Subject());
    out.areas.emplace_back(db.GetHeader(i).Area());
  }
  return out;
}

class PipelineTest : public E2ETest {
 protected:
  // The log name is set in every configuration, else the run would print its warning about
  // disabled logging and the exact output checks would fail. `options` continues the same section;
  // `more` can open sections of its own, as the area list test does.
  void Config(const std::string& options = "", const std::string& more = "") {
    WriteConfig("log_file_name=run.log\n" + options, more);
  }
  std::string Log() { return ReadFile(Sub("run.log")); }
};

TEST_F(PipelineTest, NoPackets) {
  Config();
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // With no packet at all even the totals line is left out; compare a run whose packets all fail,
  // which prints zero totals.
  EXPECT_EQ(r.out, "\nDone.\n");
  EXPECT_TRUE(Files("out").empty());
}

TEST_F(PipelineTest, WholeRunOutputAndLog) {
  Config();
  WriteFile(Sub("in/0001ABCD.PKT"), Packet(12));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nTossing packet: 0001ABCD.PKT - Ok. (  12 message(s) is read)\n"
            "Inbound packets: 1, messages: 12\n"
            "Filtering...\n"
            "Created packets: " +
                PdbName(0) +
                ";\n"
                "Done.\n");
  // The log has its own wording and CR LF line ends, a time before each line of text, and closes
  // with an empty line where the console prints "Done."
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Processing inbound packet 0001ABCD.PKT - Ok (  12 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 12\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Created packets: " +
                PdbName(0) +
                ";\r\n"
                "\r\n");
  EXPECT_EQ(Files("out"), std::vector<std::string>{PdbName(0)});
  EXPECT_EQ(LoadPdb(Sub("out/" + PdbName(0))).subjects.size(), 12u);
  // Without the delete option the tossed packet stays in the inbound directory.
  EXPECT_EQ(Files("in"), std::vector<std::string>{"0001ABCD.PKT"});
}

TEST_F(PipelineTest, BadPacketAmongGoodOnes) {
  Config();
  WriteFile(Sub("in/a.pkt"), Packet(2));
  WriteFile(Sub("in/b.pkt"), "not a packet");
  WriteFile(Sub("in/c.pkt"), Packet(3, "OTHER", 0x200));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // A bad packet gets its own line but does not stop the run or change the exit code. The totals
  // count good packets only: a.pkt and c.pkt make 2 packets and 2 + 3 = 5 messages.
  EXPECT_EQ(r.out,
            "\nTossing packet: a.pkt - Ok. (   2 message(s) is read)\n"
            "Tossing packet: b.pkt - Error.\n"
            "Tossing packet: c.pkt - Ok. (   3 message(s) is read)\n"
            "Inbound packets: 2, messages: 5\n"
            "Filtering...\n"
            "Created packets: " +
                PdbName(0) +
                ";\n"
                "Done.\n");
  EXPECT_NE(Log().find("14:30:01 Processing inbound packet b.pkt - Error\r\n"), std::string::npos);
  // Sorted by area: OTHER before TEST.ECHO.
  EXPECT_EQ(LoadPdb(Sub("out/" + PdbName(0))).areas,
            (std::vector<std::string>{"OTHER", "OTHER", "OTHER", "TEST.ECHO", "TEST.ECHO"}));
}

TEST_F(PipelineTest, EveryPacketFailing) {
  Config("delete_pkt_after_toss=1");
  WriteFile(Sub("in/a.pkt"), "");
  // The count constructor is needed for the zero bytes: a plain literal would end at the first of
  // them. The packet is 61 bytes long.
  WriteFile(Sub("in/b.pkt"), std::string(60, '\0') + "x");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // Zero totals are still printed, but with nothing to store the run skips filtering and creates
  // no file.
  EXPECT_EQ(r.out,
            "\nTossing packet: a.pkt - Error.\n"
            "Tossing packet: b.pkt - Error.\n"
            "Inbound packets: 0, messages: 0\n"
            "Done.\n");
  EXPECT_TRUE(Files("out").empty());
  // Deletion is switched on here, yet packets that could not be read must stay.
  EXPECT_EQ(Files("in"), (std::vector<std::string>{"a.pkt", "b.pkt"}));
}

TEST_F(PipelineTest, DeletionOnAndOff) {
  struct Case {
    const char* option;
    bool deletes;
  };
  // Only the value 1 switches deletion on: 2 counts as off, just like a missing option.
  for (const Case& c : {Case{"delete_pkt_after_toss=1", true},
                        Case{"delete_pkt_after_toss=2", false}, Case{"", false}}) {
    Config(c.option);
    WriteFile(Sub("in/p.pkt"), Packet(1));
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << c.option;
    std::string line = std::string("Tossing packet: p.pkt - ") +
                       (c.deletes ? "Read & deleted." : "Ok.") + " (   1 message(s) is read)\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << c.option << r.out;
    // Comparing two booleans checks both ways: the line must be there when the packet is deleted
    // and must be missing when it is not.
    EXPECT_EQ(Log().find("Delete inbound packet p.pkt\r\n") != std::string::npos, c.deletes);
    EXPECT_EQ(Files("in").empty(), c.deletes) << c.option;
    // The cases share one directory, so each must leave it empty. An output left behind would also
    // occupy the generated name of the next case.
    for (const auto& f : Files("in")) std::remove(Sub("in/" + f).c_str());
    for (const auto& f : Files("out")) std::remove(Sub("out/" + f).c_str());
    // The log is appended to, so the deletion line of the first case would still be found in the
    // later ones, which expect none.
    std::remove(Sub("run.log").c_str());
  }
}

TEST_F(PipelineTest, AreaListThatKeepsNothing) {
  // The list names only an area that the packet does not use, and with automatic filling off
  // TEST.ECHO is not added to it.
  Config("auto_fill_area_list=0", "[area_list]\nnot.this\n");
  WriteFile(Sub("in/p.pkt"), Packet(4));
  RunResult r = Run();
  // The two counts differ on purpose: the packet line tells the 4 messages read, the totals the 0
  // that the area list kept.
  EXPECT_EQ(r.out,
            "\nTossing packet: p.pkt - Ok. (   4 message(s) is read)\n"
            "Inbound packets: 1, messages: 0\n"
            "Done.\n");
  EXPECT_TRUE(Files("out").empty());
}

TEST_F(PipelineTest, SizeLimitSplitsIntoSeveralFiles) {
  // Each record is about 290 bytes; 700 bytes hold two of them.
  Config("pkt_size_limit=700");
  WriteFile(Sub("in/p.pkt"), Packet(5));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // Five messages at two a file give 2 + 2 + 1, hence three files, whose names count up from the
  // clock's second.
  EXPECT_NE(
      r.out.find("Created packets: " + PdbName(0) + "; " + PdbName(1) + "; " + PdbName(2) + ";\n"),
      std::string::npos)
      << r.out;
  size_t total = 0;
  for (int k = 0; k < 3; ++k) {
    std::string path = Sub("out/" + PdbName(k));
    // The limit holds for the whole file, headers included, not just for the records.
    EXPECT_LE(ReadFile(path).size(), 700u);
    total += LoadPdb(path).subjects.size();
  }
  // The sum shows that no message is lost or stored twice where one file ends and the next begins.
  EXPECT_EQ(total, 5u);
}

TEST_F(PipelineTest, AppendsToTheNewestFile) {
  // Three earlier outputs: the newest by time wins; of two with the same time the smaller one.
  Config("append_to_last_file=1");
  WriteFile(Sub("in/p.pkt"), Packet(2, "NEW"));
  // Writes an earlier output of `messages` records. The time is set after the save, since saving
  // would stamp the file with the present.
  auto make = [&](const std::string& name, int messages, int64_t mtime) {
    MessageStore db(HostPlatform());
    PacketMessage m;
    m.area = "OLD";
    for (int i = 0; i < messages; ++i) {
      m.subject = name;
      db.AddMessage(m);
    }
    db.SaveToFile(Sub("out/" + name));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, Sub("out/" + name).c_str(), times, 0);
  };
  // The sizes and times are chosen to test both rules: old.pdb loses by time, and big.pdb ties
  // with small.pdb at 2000 but holds 3 records against 2.
  make("old.pdb", 1, 1000);
  make("big.pdb", 3, 2000);
  make("small.pdb", 2, 2000);
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(Log().find("14:30:01 2 pakets is read from small.pdb\r\n"), std::string::npos) << Log();
  EXPECT_NE(r.out.find("Created packets: small.pdb;\n"), std::string::npos) << r.out;
  // No generated name appears: the new mail went into the existing file.
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"big.pdb", "old.pdb", "small.pdb"}));
  Pdb pdb = LoadPdb(Sub("out/small.pdb"));
  // Old and new records are sorted together, so NEW comes before OLD although it was added later.
  EXPECT_EQ(pdb.areas, (std::vector<std::string>{"NEW", "NEW", "OLD", "OLD"}));
}

TEST_F(PipelineTest, AppendWithoutAnyPdb) {
  Config("append_to_last_file=1");
  WriteFile(Sub("in/p.pkt"), Packet(1));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // With no file to append to, the run falls back to a newly generated name.
  EXPECT_EQ(Files("out"), std::vector<std::string>{PdbName(0)});
  EXPECT_EQ(Log().find("pakets is read"), std::string::npos);
}

TEST_F(PipelineTest, UnreadableAppendTargetFailsWithoutLosingMail) {
  Config("append_to_last_file=1\ndelete_pkt_after_toss=1");
  WriteFile(Sub("in/p.pkt"), Packet(2));
  WriteFile(Sub("out/broken.pdb"), "not a database");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  // The packet line already says "deleted" when the append target fails to load, so the later
  // failure has to undo that deletion.
  EXPECT_EQ(r.out,
            "\nTossing packet: p.pkt - Read & deleted. (   2 message(s) is read)\n"
            "Inbound packets: 1, messages: 2\n"
            "Filtering...\n"
            "Run-time error.\n");
  EXPECT_NE(Log().find("14:30:01 Run-time error.\r\n\r\n"), std::string::npos);
  // The packet is back and the broken file untouched.
  EXPECT_EQ(Files("in"), std::vector<std::string>{"p.pkt"});
  // The failed run leaves no partial or additional output beside the broken file.
  EXPECT_EQ(Files("out"), std::vector<std::string>{"broken.pdb"});
  EXPECT_EQ(ReadFile(Sub("out/broken.pdb")), "not a database");
}

TEST_F(PipelineTest, GeneratedNameNeverReplacesAFile) {
  Config();
  WriteFile(Sub("in/p.pkt"), Packet(1));
  // Occupies the first name the run would generate; it must step on to the next number, not
  // overwrite or append.
  WriteFile(Sub("out/" + PdbName(0)), "someone else's");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(Sub("out/" + PdbName(0))), "someone else's");
  EXPECT_NE(r.out.find("Created packets: " + PdbName(1) + ";"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vandrel::testing
