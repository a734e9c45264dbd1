// Mail bundles made by Info-ZIP's zip, unpacked by the real binary with unpack_bundles=1: what
// is printed, logged and tossed, what stays when a bundle is bad, and (in process) that a run
// failing or killed at any file operation, and the run after it, toss each message exactly once.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "bundle/bundle_unpacker.h"
#include "driver/console.h"
#include "driver/run.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/testing/peers.h"
#include "tests/testing/zip_test_util.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

// A packet of `n` messages whose subjects are tag + "-0", tag + "-1", ...
std::string TaggedPacket(const std::string& tag, int n) {
  std::vector<Mail> mails;
  for (int i = 0; i < n; ++i) {
    Mail m;
    // Ids start at 0x1000 in each packet and so repeat between packets; the subjects are what
    // tells the messages apart.
    m.msgid = 0x1000 + i;
    m.subject = StrPrintf("%s-%d", tag.c_str(), i);
    mails.push_back(m);
  }
  return MailPacket(mails);
}

// The bundles come from the installed zip command, not from the test's own ZIP builder, so the
// unpacker is tried on archives that an independent program wrote.
class BundleTest : public E2ETest {
 protected:
  void SetUp() override {
    zip_ = FindZipCommand();
    VANDREL_NEED_PEER(!zip_.empty(), "zip is not installed (Debian package zip)");
    MakeDir(Sub("stage"));
  }

  // The bundle in/`bundle` made by zip from the members (name, content), in that order.
  void MakeBundle(const std::string& bundle,
                  const std::vector<std::pair<std::string, std::string>>& members,
                  const std::string& options = "-q") {
    // Each bundle gets a stage directory of its own, because several bundles hold members of the
    // same name with different content.
    const std::string stage = Sub("stage/" + bundle);
    MakeDir(stage);
    // zip updates an archive that already exists, so a bundle name can be used again only once the
    // earlier bundle has left the inbound. -X leaves out the extra file attributes; `options` is
    // passed as one argument, such as "-q0" for quiet and stored without compression.
    std::vector<std::string> argv = {zip_, options, "-X", Sub("in/" + bundle)};
    for (const auto& [name, content] : members) {
      WriteFile(stage + "/" + name, content);
      argv.push_back(name);
    }
    // Run inside the stage directory, so that members are stored under their bare names, without a
    // path.
    RunResult r = RunProgram(argv, stage);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void Config(const std::string& options) {
    WriteConfig("log_file_name=run.log\nunpack_bundles=1\n" + options);
  }

  // Subjects of every record of the output, sorted, each as often as it is there.
  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const Record& r : ReadRecords(Sub("out"))) out.push_back(r.subject);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string zip_;
};

// The expected counterpart of Subjects(), in the same form and order: {"su-a", 2} gives "su-a-0"
// and "su-a-1". A pair listed twice expects its messages twice.
std::vector<std::string> Tagged(const std::vector<std::pair<std::string, int>>& tags) {
  std::vector<std::string> out;
  for (const auto& [tag, n] : tags)
    for (int i = 0; i < n; ++i) out.push_back(StrPrintf("%s-%d", tag.c_str(), i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BundleTest, BundlesWithClashingMemberNamesAndBarePackets) {
  Config("delete_pkt_after_toss=1");
  MakeBundle("0000FFFE.SU0", {{"0001ABCD.PKT", TaggedPacket("su-a", 2)},
                              {"0002ABCD.PKT", TaggedPacket("su-b", 3)}});
  // Stored instead of deflated, so one run meets both methods. This bundle, the one before it and
  // the bare packet below all use the name 0001ABCD.PKT; the unpacked names, built from the
  // bundle's name and a number, keep them apart.
  MakeBundle("0000FFFE.mo1", {{"0001ABCD.PKT", TaggedPacket("mo-a", 1)}}, "-q0");
  WriteFile(Sub("in/0001ABCD.PKT"), TaggedPacket("bare", 2));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = SplitLines(r.out);
  // The last line counts bare and unpacked packets alike: 2 + 1 + 1 = 4 packets with 2 + 3 + 1 + 2
  // = 8 messages.
  const std::vector<std::string> head = {
      "",
      "Unpacking bundle: 0000FFFE.SU0 - Ok. (2 packet(s))",
      "Unpacking bundle: 0000FFFE.mo1 - Ok. (1 packet(s))",
      "Tossing packet: 0000FFFE.SU0.0001.pkt - Read & deleted. (   2 message(s) is read)",
      "Tossing packet: 0000FFFE.SU0.0002.pkt - Read & deleted. (   3 message(s) is read)",
      "Tossing packet: 0000FFFE.mo1.0001.pkt - Read & deleted. (   1 message(s) is read)",
      "Tossing packet: 0001ABCD.PKT - Read & deleted. (   2 message(s) is read)",
      "Inbound packets: 4, messages: 8",
  };
  // Has to be fatal: with fewer lines than `head`, the iterator range below would run past the end
  // of `lines`.
  ASSERT_GE(lines.size(), head.size()) << r.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head) << r.out;
  const std::string log = ReadFile(Sub("run.log"));
  // The log has the same unpacking lines as the console, but with a time in front and CR LF at the
  // end, and they come before the first packet is processed.
  EXPECT_NE(log.find("14:30:01 Unpacking bundle: 0000FFFE.SU0 - Ok. (2 packet(s))\r\n"
                     "14:30:01 Unpacking bundle: 0000FFFE.mo1 - Ok. (1 packet(s))\r\n"
                     "14:30:01 Processing inbound packet 0000FFFE.SU0.0001.pkt"),
            std::string::npos)
      << log;
  EXPECT_EQ(Subjects(), Tagged({{"su-a", 2}, {"su-b", 3}, {"mo-a", 1}, {"bare", 2}}));
  EXPECT_TRUE(Files("in").empty());
}

TEST_F(BundleTest, UnpackedPacketsStayAndAreTossedAgainWithoutDeletion) {
  Config("");
  MakeBundle("00000411.TH0", {{"a.pkt", TaggedPacket("th", 2)}});
  RunResult first = Run();
  EXPECT_EQ(first.exit_code, 0);
  // The bundle goes once it is unpacked even though deletion of tossed packets is off; only its
  // packet stays.
  EXPECT_EQ(Files("in"), std::vector<std::string>{"00000411.TH0.0001.pkt"});
  // The same bundle name again next week: its packet gets the next free name.
  MakeBundle("00000411.TH0", {{"a.pkt", TaggedPacket("th2", 1)}});
  RunResult second = Run({{"VANDREL_FIXED_TIME", "2003-01-12 14:30:01"}});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_NE(
      second.out.find("\nUnpacking bundle: 00000411.TH0 - Ok. (1 packet(s))\n"
                      "Tossing packet: 00000411.TH0.0001.pkt - Ok. (   2 message(s) is read)\n"
                      "Tossing packet: 00000411.TH0.0002.pkt - Ok. (   1 message(s) is read)\n"),
      std::string::npos)
      << second.out;
  // The first packet is tossed by both runs and the second by the later run only, so the output
  // holds 2 + 2 + 1 = 5 records.
  EXPECT_EQ(Subjects(), Tagged({{"th", 2}, {"th", 2}, {"th2", 1}}));
}

TEST_F(BundleTest, BadBundlesStayUntouchedAndTheRunGoesOn) {
  Config("delete_pkt_after_toss=1");
  // Stored, so that a changed byte of the archive is a changed byte of the packet. The length
  // stays right and no deflate stream breaks, which leaves the CRC-32 check to notice it.
  MakeBundle("00000001.SU0", {{"0001.PKT", TaggedPacket("damaged", 1)}}, "-q0");
  std::string damaged = ReadFile(Sub("in/00000001.SU0"));
  // The local header takes 30 bytes and the name "0001.PKT" 8, so this is archive offset 108 and
  // byte 70 of the packet. The sum counts on there being no extra field after the name, hence -X
  // in MakeBundle.
  damaged[30 + 8 + 70] ^= 0x20;  // a byte of the stored packet, behind header and name
  WriteFile(Sub("in/00000001.SU0"), damaged);
  // The first four characters, "Not ", are the 4E 6F 74 20 of the expected error.
  WriteFile(Sub("in/00000002.TU0"), "Not an archive, just a file with a bundle's name.\r\n");
  // The first member is a good packet, but one member that is no packet refuses the whole bundle,
  // so "lost?" must not turn up in the output.
  MakeBundle("00000003.WE0", {{"0001.PKT", TaggedPacket("lost?", 1)}, {"readme.txt", "hello"}});
  MakeBundle("00000004.FR0", {{"0001.PKT", TaggedPacket("good", 2)}});
  WriteFile(Sub("in/bare.pkt"), TaggedPacket("bare", 1));
  // Taken after the damage was done and before any run, so each run is compared with the bundles
  // as they arrived.
  std::map<std::string, std::string> bad;
  for (const char* name : {"00000001.SU0", "00000002.TU0", "00000003.WE0"})
    bad[name] = ReadFile(Sub(std::string("in/") + name));

  // The second run finds just the three bad bundles: it has to report them in the same words and
  // still leave them alone.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0);
    const std::string unpacking =
        run == 0 ? "Unpacking bundle: 00000004.FR0 - Ok. (1 packet(s))\n" : "";
    // The first run has packets to toss, so its unpacking part ends at "Tossing". The second has
    // none, and cutting at "Done." would let an unexpected tossing line show up in the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find(run == 0 ? "Tossing" : "Done.")),
              "\nUnpacking bundle: 00000001.SU0 - Error.\n"
              "Unpacking bundle: 00000002.TU0 - Error.\n"
              "Unpacking bundle: 00000003.WE0 - Error.\n" +
                  unpacking);
    EXPECT_EQ(
        r.err,
        "vandrel: in/00000001.SU0: damaged archive: member \"0001.PKT\" fails its CRC-32 "
        "check\n"
        "vandrel: in/00000002.TU0: not a ZIP archive, nor of a kind an unpacker is configured for "
        "(it starts with 4E 6F 74 20)\n"
        "vandrel: in/00000003.WE0: member \"readme.txt\" is not a packet\n");
    for (const auto& [name, bytes] : bad) EXPECT_EQ(ReadFile(Sub("in/" + name)), bytes) << name;
    EXPECT_EQ(Files("in"),
              (std::vector<std::string>{"00000001.SU0", "00000002.TU0", "00000003.WE0"}));
  }
  // Read after both runs: the good messages are there once, so the second run did not toss them
  // again.
  EXPECT_EQ(Subjects(), Tagged({{"good", 2}, {"bare", 1}}));
}

TEST_F(BundleTest, WithoutTheSettingBundlesAreLeftAlone) {
  WriteConfig("log_file_name=run.log");
  MakeBundle("0000FFFE.SU0", {{"0001ABCD.PKT", TaggedPacket("su", 1)}});
  // Names that belong to unpacking itself. With the setting off even these are left in place,
  // neither cleaned up nor acted upon.
  WriteFile(Sub("in/leftover.vdunpack"), "an unpack's leftover");
  WriteFile(Sub("in/vandrel.vdbundle"), "an unpack journal");
  WriteFile(Sub("in/a.pkt"), TaggedPacket("bare", 1));
  const std::string bundle = ReadFile(Sub("in/0000FFFE.SU0"));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Unpacking"), std::string::npos) << r.out;
  // 30 is the length of the expected text with its leading newline, so nothing may be printed
  // ahead of the first packet.
  EXPECT_EQ(r.out.substr(0, 30), "\nTossing packet: a.pkt - Ok. (");
  EXPECT_EQ(ReadFile(Sub("in/0000FFFE.SU0")), bundle);
  EXPECT_EQ(Files("in"), (std::vector<std::string>{"0000FFFE.SU0", "a.pkt", "leftover.vdunpack",
                                                   "vandrel.vdbundle"}));
}

// --- Whole runs in process, over bundles made by zip, with every file operation failing. ---

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

// zip writes the bundles to the real disk once, and SetUp copies them into the in-memory `world_`.
// Each run then works on a snapshot, so `world_` stays the common starting point and keeps the
// original bytes for comparison.
class BundleFaultTest : public BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    // A skip or a fatal failure returns only from the base SetUp, not from this one; going on
    // without zip would try to run an empty program name.
    if (IsSkipped() || HasFatalFailure()) return;
    MakeBundle("0000FFFE.SU0", {{"0001ABCD.PKT", TaggedPacket("su-a", 3)},
                                {"0002ABCD.PKT", TaggedPacket("su-b", 2)}});
    MakeBundle("0000FFFE.TH0", {{"0001ABCD.PKT", TaggedPacket("th-a", 2)}}, "-q0");
    world_.MakeDir("/prog");
    world_.MakeDir("/out");
    world_.WriteFile("/prog/toss_cfg.ini",
                     "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
                     "unpack_bundles=1\ndelete_pkt_after_toss=1\nlog_file_name=/log.txt\n");
    for (const char* name : {"0000FFFE.SU0", "0000FFFE.TH0"})
      world_.WriteFile(std::string("/in/") + name, ReadFile(Sub(std::string("in/") + name)));
    world_.WriteFile("/in/0001ABCD.PKT", TaggedPacket("bare", 2));
    // This one stays refused throughout, so it has to be the one file left in the inbound after
    // each recovery.
    world_.WriteFile("/in/00000411.MO0", "a bad bundle");
  }

  struct Outcome {
    int exit_code;
    std::string out;
  };
  // Only the text output and the exit code are kept; errors are dropped, since which ones appear
  // depends on the operation that failed.
  static Outcome RunOn(Platform& platform) {
    StringConsole console;
    const int exit_code = RunVandrel(platform, kConfigPath, console);
    return {exit_code, console.text()};
  }

  // A run without faults, on a snapshot, gives the number of operations. The tests below use it as
  // the bound for n, which relies on a run doing the same operations each time up to the one that
  // fails.
  int64_t CountOps() {
    MemPlatform fs = world_.Snapshot();
    FaultPlatform counting(fs);
    EXPECT_EQ(RunOn(counting).exit_code, 0);
    return counting.ops();
  }

  // After the run that follows a failed or killed one (whose output was `failed_out`): every
  // message once in the output, and nothing in the inbound but the bad bundle. A packet that the
  // failed run read but could not set aside ("Read & not deleted.") is tossed again by the next
  // run, as any packet that stays: its messages may be there twice.
  void ExpectEverythingOnce(MemPlatform& fs, const std::string& failed_out,
                            const std::string& context) {
    const std::map<std::string, std::string> packet_tags = {{"0000FFFE.SU0.0001.pkt", "su-a"},
                                                            {"0000FFFE.SU0.0002.pkt", "su-b"},
                                                            {"0000FFFE.TH0.0001.pkt", "th-a"},
                                                            {"0001ABCD.PKT", "bare"}};
    // Nine subjects in all, 3 + 2 + 2 + 2, each expected once until the allowance below.
    std::map<std::string, int> expected;
    for (const auto& [tag, n] : std::vector<std::pair<std::string, int>>{
             {"su-a", 3}, {"su-b", 2}, {"th-a", 2}, {"bare", 2}}) {
      for (int i = 0; i < n; ++i) expected[StrPrintf("%s-%d", tag.c_str(), i)] = 1;
    }
    std::map<std::string, int> found;
    // Counts over all databases in the output, so a message that the failed run and the next one
    // put into different files still counts as two.
    for (const DirEntry& e : fs.FindFiles("/out/*.pdb", false)) {
      MessageStore db(fs);
      db.LoadFromFile("/out/" + e.name);
      for (int i = 0; i < db.Count(); ++i) ++found[std::string(db.GetHeader(i).Subject())];
    }
    for (const auto& [packet, tag] : packet_tags) {
      if (failed_out.find("Tossing packet: " + packet + " - Read & not deleted.") ==
          std::string::npos)
        continue;
      // Accepts two copies but does not demand them: the expected count rises only if exactly two
      // were found, so none or three still fails. For a bare packet that could not be deleted,
      // "bare-0" may thus be there once or twice. Looking up a missing subject adds it to `found`
      // with 0, which still differs from the expected 1.
      for (auto& [subject, count] : expected)
        if (subject.rfind(tag + "-", 0) == 0 && found[subject] == 2) count = 2;
    }
    EXPECT_EQ(found, expected) << context << "\n" << failed_out;
    // The exact list also rules out a journal, a half-written packet or a bundle that recovery
    // left behind.
    EXPECT_EQ(fs.List("/in"), std::vector<std::string>{"00000411.MO0"}) << context;
  }

  MemPlatform world_;
};

TEST_F(BundleFaultTest, EveryFailingOperationAndTheNextRunTossEachMessageOnce) {
  const int64_t total = CountOps();
  // Guards the loops: if the count came out tiny, they would pass while trying next to nothing.
  ASSERT_GT(total, 30);
  for (bool full_disk : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      const std::string context = StrPrintf(
          "%s at operation %lld", full_disk ? "full disk" : "failure", static_cast<long long>(n));
      MemPlatform fs = world_.Snapshot();
      // Outlives the faulty platform on purpose: the next run goes straight to `fs`, without
      // faults, while the check still needs to know what the failed run printed.
      std::string failed_out;
      {
        FaultPlatform faulty(fs);
        if (full_disk)
          faulty.FailFrom(n);
        else
          faulty.FailAt(n);
        // The exit code is not checked, as a failure may be fatal to the run or cost it a single
        // bundle.
        failed_out = RunOn(faulty).out;
      }
      // A bundle still there is the one that arrived, or one whose journal the next run finishes.
      for (const char* name : {"/in/0000FFFE.SU0", "/in/0000FFFE.TH0"}) {
        // Has to be looked at before the next run, which unpacks and removes these bundles.
        if (fs.Exists(name) && !fs.Exists("/in/vandrel.vdbundle")) {
          EXPECT_EQ(fs.ReadFile(name), world_.ReadFile(name)) << context;
        }
      }
      EXPECT_EQ(RunOn(fs).exit_code, 0) << context;
      ExpectEverythingOnce(fs, failed_out, context);
    }
  }
}

TEST_F(BundleFaultTest, EveryKillAndTheNextRunTossEachMessageOnce) {
  const int64_t total = CountOps();
  for (bool power_cut : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      const std::string context = StrPrintf(
          "%s at operation %lld", power_cut ? "power cut" : "kill", static_cast<long long>(n));
      MemPlatform fs = world_.Snapshot();
      // Filled by the callback at the moment of the kill. The next run works on this copy, so
      // whatever still happens to `fs` while the killed run unwinds cannot count.
      std::optional<MemPlatform> after;
      {
        FaultPlatform faulty(fs);
        faulty.KillAt(n, [&] { after = power_cut ? fs.CrashImage() : fs.Snapshot(); });
        RunOn(faulty);
      }
      // Shows that operation n was reached, and guards the dereference below.
      ASSERT_TRUE(after.has_value()) << context;
      EXPECT_EQ(RunOn(*after).exit_code, 0) << context;
      // The empty output grants no allowance for packets that were not deleted: after a kill each
      // message has to be there exactly once.
      ExpectEverythingOnce(*after, "", context);
    }
  }
}

}  // namespace
}  // namespace vandrel::testing
