// Bundles of other archivers than ZIP, unpacked by the program the [unpackers] section names: in
// process with a scripted fake of the unpacker (every failing or killed host operation, then the
// next run: each message once; hostile unpackers: the bundle stays and nothing outside changes),
// and by the real binary with Debian's unpackers and packers, and with hostile scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "driver/console.h"
#include "driver/run.h"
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
std::string TaggedPacket(const std::string& tag, int n, uint32_t first_msgid = 0x1000) {
  std::vector<Mail> mails;
  for (int i = 0; i < n; ++i) {
    Mail m;
    m.msgid = first_msgid + static_cast<uint32_t>(i);
    m.subject = StrPrintf("%s-%d", tag.c_str(), i);
    mails.push_back(m);
  }
  return MailPacket(mails);
}

std::vector<std::string> Tagged(const std::vector<std::pair<std::string, int>>& tags) {
  std::vector<std::string> out;
  for (const auto& [tag, n] : tags)
    for (int i = 0; i < n; ++i) out.push_back(StrPrintf("%s-%d", tag.c_str(), i));
  std::sort(out.begin(), out.end());
  return out;
}

// --- In process, with a scripted fake unpacker ---

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";
const std::string kArjHead = "\x60\xEA";

struct Outcome {
  int exit_code;
  std::string out, err;
};

Outcome RunOn(Platform& platform) {
  StringConsole console;
  const int exit_code = RunVandrel(platform, kConfigPath, console);
  return {exit_code, console.text(), console.errors()};
}

// An inbound with an ARJ bundle, a ZIP-less bare packet, and an unpacker "arj" that writes the
// bundle's two packets into its directory.
MemPlatform MakeWorld() {
  MemPlatform fs;
  fs.MakeDir("/prog");
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.WriteFile(kConfigPath,
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
               "unpack_bundles=1\ndelete_pkt_after_toss=1\nlog_file_name=/log.txt\n"
               "[unpackers]\n0 60EA arj e -y %a\n");
  fs.WriteFile("/in/0000FFFE.SU0", kArjHead + "an ARJ bundle");
  fs.WriteFile("/in/0001ABCD.PKT", TaggedPacket("bare", 2, 0x3000));
  fs.SetProgram("arj", [](MemPlatform& m, const ProgramRun& run) {
    EXPECT_EQ(run.argv, (std::vector<std::string>{"arj", "e", "-y", "/in/0000FFFE.SU0"}));
    EXPECT_EQ(run.file_size_limit, (64u << 20) + 1);
    m.WriteFile(run.dir + "/0001ABCD.PKT", TaggedPacket("arj-a", 3, 0x1000));
    m.WriteFile(run.dir + "/0002ABCD.PKT", TaggedPacket("arj-b", 2, 0x2000));
    return ProgramOutcome{ProgramOutcome::End::kExited, 0, "ARJ 3.10\n"};
  });
  return fs;
}

std::map<std::string, int> Found(MemPlatform& fs) {
  std::map<std::string, int> found;
  for (const DirEntry& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    for (int i = 0; i < db.Count(); ++i) ++found[std::string(db.GetHeader(i).Subject())];
  }
  return found;
}

// After the run that follows a failed or killed one: every message once, the inbound empty (no
// bundle, no holder, no temporary). A packet the failed run read but could not delete is read
// again, as any packet that stays.
void ExpectEverythingOnce(MemPlatform& fs, const std::string& failed_out,
                          const std::string& context) {
  std::map<std::string, int> expected;
  for (const std::string& s : Tagged({{"arj-a", 3}, {"arj-b", 2}, {"bare", 2}})) expected[s] = 1;
  std::map<std::string, int> found = Found(fs);
  for (const auto& [packet, tag] :
       std::map<std::string, std::string>{{"0000FFFE.SU0.0001.pkt", "arj-a"},
                                          {"0000FFFE.SU0.0002.pkt", "arj-b"},
                                          {"0001ABCD.PKT", "bare"}}) {
    if (failed_out.find("Tossing packet: " + packet + " - Read & not deleted.") ==
        std::string::npos)
      continue;
    for (auto& [subject, count] : expected)
      if (subject.rfind(tag + "-", 0) == 0 && found[subject] == 2) count = 2;
  }
  EXPECT_EQ(found, expected) << context << "\n" << failed_out;
  EXPECT_EQ(fs.List("/in"), std::vector<std::string>{}) << context;
}

int64_t CountOps(const MemPlatform& world, std::vector<std::string>* recorded = nullptr) {
  MemPlatform fs = world.Snapshot();
  FaultPlatform counting(fs);
  counting.RecordOps(recorded != nullptr);
  const Outcome r = RunOn(counting);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  if (recorded) *recorded = counting.recorded();
  return counting.ops();
}

TEST(ExternalUnpackTest, AnArjBundleBecomesItsPacketsOnce) {
  MemPlatform fs = MakeWorld();
  const Outcome r = RunOn(fs);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nUnpacking bundle: 0000FFFE.SU0 - Ok. (2 packet(s))\n"
                       "Tossing packet: 0000FFFE.SU0.0001.pkt - Read & deleted."),
            std::string::npos)
      << r.out;
  ExpectEverythingOnce(fs, "", "undisturbed");
  // The loops below reach the unpacker's own host calls.
  std::vector<std::string> ops;
  CountOps(MakeWorld(), &ops);
  for (const char* kind : {"CreateDir ", "FullPath ", "RunProgram ", "ListDir ", "RemoveTree "})
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const std::string& op) {
      return op.rfind(kind, 0) == 0;
    })) << kind;
}

TEST(ExternalUnpackTest, EveryFailingOperationAndTheNextRunTossEachMessageOnce) {
  const MemPlatform world = MakeWorld();
  const int64_t total = CountOps(world);
  for (bool full_disk : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      const std::string context = StrPrintf(
          "%s at operation %lld", full_disk ? "full disk" : "failure", static_cast<long long>(n));
      MemPlatform fs = world.Snapshot();
      std::string failed_out;
      {
        FaultPlatform faulty(fs);
        if (full_disk)
          faulty.FailFrom(n);
        else
          faulty.FailAt(n);
        failed_out = RunOn(faulty).out;
      }
      if (fs.Exists("/in/0000FFFE.SU0") && !fs.Exists("/in/vandrel.vdbundle") &&
          !fs.Exists("/out/vandrel.vdbundle")) {
        EXPECT_EQ(fs.ReadFile("/in/0000FFFE.SU0"), world.ReadFile("/in/0000FFFE.SU0")) << context;
      }
      const Outcome next = RunOn(fs);
      EXPECT_EQ(next.exit_code, 0) << context << next.out << next.err;
      ExpectEverythingOnce(fs, failed_out, context);
    }
  }
}

TEST(ExternalUnpackTest, EveryKillAndTheNextRunTossEachMessageOnce) {
  const MemPlatform world = MakeWorld();
  const int64_t total = CountOps(world);
  for (bool power_cut : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      const std::string context = StrPrintf(
          "%s at operation %lld", power_cut ? "power cut" : "kill", static_cast<long long>(n));
      MemPlatform fs = world.Snapshot();
      std::optional<MemPlatform> after;
      {
        FaultPlatform faulty(fs);
        faulty.KillAt(n, [&] { after = power_cut ? fs.CrashImage() : fs.Snapshot(); });
        RunOn(faulty);
      }
      ASSERT_TRUE(after.has_value()) << context;
      const Outcome next = RunOn(*after);
      EXPECT_EQ(next.exit_code, 0) << context << next.out << next.err;
      ExpectEverythingOnce(*after, "", context);
    }
  }
}

// Unpackers that fail or misbehave: the bundle stays as it came with its cause, nothing of it
// reaches the inbound, the run's own directories are gone, and the rest of the mail is tossed.
TEST(ExternalUnpackTest, AFailingOrHostileUnpackerLeavesTheBundle) {
  using End = ProgramOutcome::End;
  using Script = MemPlatform::ProgramScript;
  const std::string good = TaggedPacket("x", 1);
  struct Case {
    const char* name;
    Script script;
    std::string cause;           // the end of its cause line
    const char* left = nullptr;  // a file it left in the inbound, reported and kept
  };
  auto writes = [](std::vector<std::pair<std::string, std::string>> files, End end = End::kExited,
                   int code = 0) -> Script {
    return [files, end, code](MemPlatform& m, const ProgramRun& run) {
      for (const auto& [name, bytes] : files) m.WriteFile(run.dir + "/" + name, bytes);
      return ProgramOutcome{end, code, "said\r\nso"};
    };
  };
  const Case cases[] = {
      {"exit code", writes({{"a.pkt", good}}, End::kExited, 2),
       "unpacker \"arj\" ended with exit code 2: \"said / so\""},
      {"signal", writes({}, End::kSignal, 11),
       "unpacker \"arj\" was ended by signal 11: \"said / so\""},
      {"hangs", writes({{"a.pkt", good}}, End::kTimeLimit),
       "unpacker \"arj\" was stopped after 7 seconds (unpack_time_limit)"},
      {"nothing", writes({}), "unpacker \"arj\" left nothing: \"said / so\""},
      {"too much", writes({{"a.pkt", std::string(257u << 20, 'x')}}),
       "unpacker \"arj\" was stopped: what it wrote passed 256 MiB"},
      {"not a packet", writes({{"a.pkt", good}, {"readme.txt", good}}),
       "member \"readme.txt\" is not a packet"},
      {"short", writes({{"a.pkt", "tiny"}}),
       "member \"a.pkt\" is not a packet: 4 bytes, fewer than a packet's 60"},
      {"no packet header", writes({{"a.pkt", std::string(100, 'x')}}),
       "member \"a.pkt\" is not a packet: packet version 30840, not 2"},
      {"a directory",
       [good](MemPlatform& m, const ProgramRun& run) {
         m.WriteFile(run.dir + "/sub/a.pkt", good);
         return ProgramOutcome{};
       },
       "member \"sub\" is a directory"},
      {"a hard link",
       [good](MemPlatform& m, const ProgramRun& run) {
         m.WriteFile(run.dir + "/a.pkt", good);
         m.Link(run.dir + "/a.pkt", run.dir + "/b.pkt");
         return ProgramOutcome{};
       },
       "member \"a.pkt\" has more than one name (a hard link)"},
      {"a symbolic link",
       [good](MemPlatform& m, const ProgramRun& run) {
         m.WriteFile("/elsewhere/a.pkt", good);
         m.Symlink("/elsewhere/a.pkt", run.dir + "/a.pkt");
         return ProgramOutcome{};
       },
       "member \"a.pkt\" is a symbolic link"},
      {"into its holder",
       [good](MemPlatform& m, const ProgramRun& run) {
         m.WriteFile(run.dir + "/a.pkt", good);
         m.WriteFile(run.dir + "/../escaped.pkt", good);
         return ProgramOutcome{};
       },
       "unpacker \"arj\" wrote outside its directory: \"escaped.pkt\""},
      {"into the inbound",
       [good](MemPlatform& m, const ProgramRun& run) {
         m.WriteFile(run.dir + "/a.pkt", good);
         m.WriteFile(run.dir + "/../../new\x01.dat", good);
         return ProgramOutcome{};
       },
       "unpacker \"arj\" wrote outside its directory: \"new\\x01.dat\" (in the inbound, left as "
       "it is)",
       "new\x01.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemPlatform fs = MakeWorld();
    fs.WriteFile(kConfigPath,
                 "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\nunpack_bundles=1\n"
                 "delete_pkt_after_toss=1\nunpack_time_limit=7\n[unpackers]\n0 60EA arj e %a\n");
    fs.SetProgram("arj", c.script);
    const Outcome r = RunOn(fs);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nUnpacking bundle: 0000FFFE.SU0 - Error.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "vandrel: /in/0000FFFE.SU0: " + c.cause + "\n");
    std::vector<std::string> left = {"0000FFFE.SU0"};
    if (c.left) left.push_back(c.left);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(fs.List("/in"), left);
    EXPECT_EQ(fs.ReadFile("/in/0000FFFE.SU0"), kArjHead + "an ARJ bundle");
    EXPECT_EQ(Found(fs), (std::map<std::string, int>{{"bare-0", 1}, {"bare-1", 1}}));
  }
}

// With rename_bad_packets=1 a bundle is renamed for what its unpacker left, never for an
// unpacker that failed or a kind without one: those may unpack in a later run.
TEST(ExternalUnpackTest, OnlyWhatTheUnpackerLeftMakesTheBundleBad) {
  for (bool content : {true, false}) {
    SCOPED_TRACE(content ? "a hard link" : "an unpacker that fails");
    MemPlatform fs = MakeWorld();
    fs.WriteFile(kConfigPath,
                 "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
                 "unpack_bundles=1\ndelete_pkt_after_toss=1\nrename_bad_packets=1\n"
                 "[unpackers]\n0 60EA arj e %a\n");
    fs.WriteFile("/in/0000FFFE.MO0", "7z\xBC\xAF\x27\x1C a 7z bundle");
    fs.SetProgram("arj", [content](MemPlatform& m, const ProgramRun& run) {
      m.WriteFile(run.dir + "/a.pkt", TaggedPacket("x", 1));
      if (content) m.Link(run.dir + "/a.pkt", run.dir + "/b.pkt");
      return ProgramOutcome{ProgramOutcome::End::kExited, content ? 0 : 1, ""};
    });
    EXPECT_EQ(RunOn(fs).exit_code, 0);
    EXPECT_EQ(fs.List("/in"), (std::vector<std::string>{
                                  "0000FFFE.MO0", content ? "0000FFFE.SU0.bad" : "0000FFFE.SU0"}));
  }
}

// ZIP keeps the built-in reader whatever is configured; a kind with no unpacker is named; without
// the setting nothing is run.
TEST(ExternalUnpackTest, OnlyBundlesOfAConfiguredKindReachAnUnpacker) {
  MemPlatform fs = MakeWorld();
  fs.WriteFile(kConfigPath, fs.ReadFile(kConfigPath) +
                                "0 504B arj e %a\n0 52617221 unrar\n0 377ABCAF \"7z e %a\n");
  fs.WriteFile("/in/0000FFFE.MO0", "7z\xBC\xAF\x27\x1C a 7z bundle");
  fs.WriteFile("/in/0000FFFE.TU0", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const Outcome r = RunOn(fs);
  EXPECT_EQ(r.err,
            "vandrel: /prog/toss_cfg.ini: [unpackers] line \"0 377ABCAF \"7z e %a\" is dropped: a "
            "quote is not closed\n"
            "vandrel: /in/0000FFFE.MO0: not a ZIP archive but a 7z archive, and no unpacker is "
            "configured for it\n");
  EXPECT_NE(r.out.find("Unpacking bundle: 0000FFFE.SU0 - Ok. (2 packet(s))\n"
                       "Unpacking bundle: 0000FFFE.TU0 - Ok. (0 packet(s))\n"),
            std::string::npos)
      << r.out;
  MemPlatform off = MakeWorld();
  off.WriteFile(kConfigPath,
                "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
                "[unpackers]\n0 60EA arj e -y %a\n");
  off.SetProgram("arj", [](MemPlatform&, const ProgramRun&) -> ProgramOutcome {
    ADD_FAILURE() << "run without unpack_bundles=1";
    return {};
  });
  EXPECT_EQ(RunOn(off).exit_code, 0);
  EXPECT_TRUE(off.Exists("/in/0000FFFE.SU0"));
}

// --- The real binary with Debian's unpackers, and with hostile ones ---

uint16_t Crc16Arc(const std::string& bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// An LHA archive of stored (-lh0-) members with level-0 headers: Debian has unpackers of LHA
// but no packer.
std::string LhaStored(const std::vector<std::pair<std::string, std::string>>& members) {
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
  };
  std::string out;
  for (const auto& [name, data] : members) {
    const std::string body = "-lh0-" + le(data.size(), 4) + le(data.size(), 4) + le(0x3E214E00, 4) +
                             "\x20" + std::string(1, '\0') + static_cast<char>(name.size()) + name +
                             le(Crc16Arc(data), 2);
    uint8_t sum = 0;
    for (unsigned char c : body) sum = static_cast<uint8_t>(sum + c);
    out += static_cast<char>(body.size()) + std::string(1, static_cast<char>(sum)) + body + data;
  }
  return out + std::string(1, '\0');
}

std::string Le(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  return out;
}

// A RAR archive (the format of RAR 2.9 to 4) of stored members: Debian has unpackers of RAR but
// no packer.
std::string RarStored(const std::vector<std::pair<std::string, std::string>>& members) {
  auto block = [](uint8_t type, uint16_t flags, const std::string& body) {
    const std::string rest = std::string(1, static_cast<char>(type)) + Le(flags, 2) +
                             Le(static_cast<uint32_t>(7 + body.size()), 2) + body;
    return Le(Crc32Of(rest) & 0xFFFF, 2) + rest;
  };
  std::string out = std::string("Rar!\x1A\x07", 6) + std::string(1, '\0');
  out += block(0x73, 0, std::string(6, '\0'));
  for (const auto& [name, data] : members) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    out += block(0x74, 0x8000,
                 Le(size, 4) + Le(size, 4) + std::string(1, '\0') + Le(Crc32Of(data), 4) +
                     Le(0x3E214E00, 4) + "\x14\x30" + Le(static_cast<uint32_t>(name.size()), 2) +
                     Le(0x20, 4) + name) +
           data;
  }
  return out + block(0x7B, 0x4000, "");
}

class UnpackerPeerTest : public E2ETest {
 protected:
  void SetUp() override { MakeDir(Sub("stage")); }

  void Config(const std::string& unpackers, const std::string& options = "") {
    WriteConfig("unpack_bundles=1\ndelete_pkt_after_toss=1\n" + options,
                "[unpackers]\n" + unpackers + "\n");
  }

  // A shell script in the test's directory (not the inbound), by its full path.
  std::string Script(const std::string& name, const std::string& body) {
    WriteFile(Sub(name), "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(Sub(name).c_str(), 0755), 0);
    return Sub(name);
  }

  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const Record& r : ReadRecords(Sub("out"))) out.push_back(r.subject);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Nothing of the run's own is left in the inbound: no holder, no temporary.
  void ExpectInbound(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Files("in"), names);
  }
};

TEST_F(UnpackerPeerTest, EachDebianUnpackerTossesItsKindOnce) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"0001ABCD.PKT", TaggedPacket("one", 2, 0x1000)},
      {"0002ABCD.PKT", TaggedPacket("two", 3, 0x2000)}};
  struct Case {
    const char* kind;
    // Run in the stage with the member names appended; {} for LHA and RAR, made here.
    std::vector<std::string> packer;
    const char* archive;  // what the packer writes in the stage
    const char* line;     // the [unpackers] line
    const char* needs;    // program and Debian package
  };
  const Case cases[] = {
      {"ARJ", {"arj", "a", "-y", "b.arj"}, "b.arj", "0 60EA arj e -y %a", "arj (arj)"},
      {"7z", {"7z", "a", "-y", "b.7z"}, "b.7z", "0 377ABCAF271C 7z e -y %a", "7z (p7zip-full)"},
      {"7z", {"7z", "a", "-y", "b.7z"}, "b.7z", "0 377ABCAF271C unar -q -D %a", "unar (unar)"},
      {"ARC", {"arc", "a", "b.arc"}, "b.arc", "0 1A nomarch %a", "nomarch (nomarch)"},
      {"ARC", {"arc", "a", "b.arc"}, "b.arc", "0 1A arc e %a", "arc (arc)"},
      // Not unar for ARC: Debian's unar 1.10 ends by SIGSEGV on crunched members (the bundle
      // then stays, as with any unpacker that fails).
      {"LHA", {}, "b.lzh", "2 2D6C68 lhasa e %a", "lhasa (lhasa)"},
      {"LHA", {}, "b.lzh", "2 2D6C68 unar -q -D %a", "unar (unar)"},
      {"RAR", {}, "b.rar", "0 526172211A07 unar -q -D %a", "unar (unar)"},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " by " + c.line);
    const std::string needs = c.needs;
    const std::string program = needs.substr(0, needs.find(' '));
    const bool present =
        !FindOnPath(program).empty() && (c.packer.empty() || !FindOnPath(c.packer[0]).empty());
    if (!present) {
      if (PeersRequired()) ADD_FAILURE() << c.needs << " or its packer is not installed";
      std::cout << "skipped: " << c.needs << " or its packer is not installed\n";
      continue;
    }
    for (const std::string& name : Files("stage"))
      std::filesystem::remove_all(Sub("stage/" + name));
    for (const std::string& name : Files("out")) std::filesystem::remove(Sub("out/" + name));
    for (const auto& [name, bytes] : members) WriteFile(Sub("stage/" + name), bytes);
    if (c.packer.empty()) {
      WriteFile(Sub(std::string("stage/") + c.archive),
                std::string(c.kind) == "RAR" ? RarStored(members) : LhaStored(members));
    } else {
      std::vector<std::string> argv = c.packer;
      argv[0] = FindOnPath(argv[0]);
      for (const auto& [name, bytes] : members) argv.push_back(name);
      const RunResult packed = RunProgram(argv, Sub("stage"));
      ASSERT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    }
    CopyFile(Sub(std::string("stage/") + c.archive), Sub("in/0000FFFE.SU0"));
    Config(c.line);
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nUnpacking bundle: 0000FFFE.SU0 - Ok. (2 packet(s))\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Subjects(), Tagged({{"one", 2}, {"two", 3}}));
    ExpectInbound({});
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "no unpacker of Debian's is installed";
}

// A bundle whose name reads as an option reaches the unpacker as a full path; the unpacker sees
// a path with blanks as one argument.
TEST_F(UnpackerPeerTest, ABundleNamedAsAnOptionIsOnlyAPath) {
  MakeDir(Sub("my tools"));
  WriteFile(Sub("my tools/unpack.sh"),
            "#!/bin/sh\n[ $# -eq 2 ] && [ \"$1\" = x ] || exit 9\ntail -c +5 \"$2\" > a.pkt\n");
  ASSERT_EQ(::chmod(Sub("my tools/unpack.sh").c_str(), 0755), 0);
  WriteFile(Sub("in/-rf.su0"), "FAKE" + TaggedPacket("rf", 2));
  // Relative to the run's current directory, as every path of toss_cfg.ini.
  Config("0 46414B45 \"my tools/unpack.sh\" x %a");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Subjects(), Tagged({{"rf", 2}}));
  ExpectInbound({});
  if (const std::string arj = FindOnPath("arj"); !arj.empty()) {
    WriteFile(Sub("stage/0001.PKT"), TaggedPacket("arj", 1, 0x5000));
    ASSERT_EQ(RunProgram({arj, "a", "-y", "b.arj", "0001.PKT"}, Sub("stage")).exit_code, 0);
    CopyFile(Sub("stage/b.arj"), Sub("in/-y.su0"));
    Config("0 60EA arj e -y %a");
    r = Run();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Subjects(), Tagged({{"arj", 1}, {"rf", 2}}));
    ExpectInbound({});
  }
}

// Hostile unpackers, each a script: the bundle stays with its cause, the run's holder is gone,
// nothing else in the inbound is touched, and the bare packet beside it is tossed.
TEST_F(UnpackerPeerTest, HostileUnpackersLeaveTheBundleAndNothingElse) {
  struct Case {
    const char* name;
    const char* body;
    const char* cause;           // a part of its cause line
    const char* left = nullptr;  // what it may leave in the inbound
  };
  const Case cases[] = {
      {"writes outside", "tail -c +5 \"$1\" > a.pkt\ntail -c +5 \"$1\" > ../up.pkt\n",
       "wrote outside its directory: \"up.pkt\""},
      {"writes into the inbound", "tail -c +5 \"$1\" > a.pkt\necho x > ../../new.dat\n",
       "wrote outside its directory: \"new.dat\" (in the inbound, left as it is)", "new.dat"},
      {"writes a link", "ln -s ../../../outside/victim.pkt a.pkt\n",
       "member \"a.pkt\" is a symbolic link"},
      {"swaps its directory for a link", "cd ..\nrmdir unpack\nln -s ../../outside unpack\n",
       "wrote outside its directory: \"unpack\""},
      {"swaps its holder for a link",
       "cd ../..\nh=$(ls -d vandrel.*.vdhold)\nmv $h ../moved\nln -s ../outside $h\n",
       "(replaced)"},
      {"writes a hard link", "tail -c +5 \"$1\" > a.pkt\nln a.pkt b.pkt\n",
       "has more than one name (a hard link)"},
      {"hangs", "tail -c +5 \"$1\" > a.pkt\n(sleep 5; echo late > late.pkt) &\nexec sleep 60\n",
       "was stopped after 1 seconds (unpack_time_limit)"},
      {"writes one member past the member limit", "head -c 70000000 /dev/zero > a.pkt\n",
       "unpacker \""},
      {"writes far past the total",
       "i=0\nwhile :; do head -c 50000000 /dev/zero > $i.pkt || exit 1; i=$((i+1)); done\n",
       "was stopped: what it wrote passed 256 MiB"},
      {"fails", "echo 'cannot read it' >&2\nexit 3\n",
       "ended with exit code 3: \"cannot read it\""},
  };
  MakeDir(Sub("outside"));
  WriteFile(Sub("outside/victim.pkt"), TaggedPacket("victim", 1, 0x7000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Files("in")) std::filesystem::remove_all(Sub("in/" + name));
    const std::string bundle = "FAKE" + TaggedPacket("bundle", 1, 0x6000);
    WriteFile(Sub("in/0000FFFE.SU0"), bundle);
    WriteFile(Sub("in/0001ABCD.PKT"), TaggedPacket("bare", 1, 0x8000));
    Config("0 46414B45 " + Script("hostile.sh", c.body) + " %a", "unpack_time_limit=1\n");
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\nUnpacking bundle: 0000FFFE.SU0 - Error.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.rfind("vandrel: in/0000FFFE.SU0: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    std::vector<std::string> left = {"0000FFFE.SU0"};
    if (c.left) left.push_back(c.left);
    ExpectInbound(left);
    EXPECT_EQ(ReadFile(Sub("in/0000FFFE.SU0")), bundle);
    EXPECT_EQ(ReadFile(Sub("outside/victim.pkt")), TaggedPacket("victim", 1, 0x7000));
    EXPECT_EQ(Files("outside"), std::vector<std::string>{"victim.pkt"});
  }
  // The straggler of the hanging unpacker was killed with it: nothing appears later.
  ::sleep(6);
  ExpectInbound({"0000FFFE.SU0"});
}

// A run killed while its unpacker works: the unpacker dies with it, and what the unpacker started
// may write on into the old holder, but the next run unpacks beside it, and a later one removes
// it.
TEST_F(UnpackerPeerTest, AStragglerOfAKilledRunDisturbsNoLaterRun) {
  WriteFile(Sub("first"), "");
  const std::string script =
      Script("unpack.sh",
             "if [ -f ../../../first ]; then\n  rm ../../../first\n"
             "  (i=0; while [ $i -lt 30 ]; do echo x > s$i.pkt; i=$((i+1)); sleep 0.1; done) &\n"
             "  exec sleep 60\nfi\ntail -c +5 \"$1\" > a.pkt\n");
  Config("0 46414B45 " + script + " %a");
  WriteFile(Sub("in/0000FFFE.SU0"), "FAKE" + TaggedPacket("late", 2));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (::chdir(dir_.path().c_str()) == 0) ::execl(Sub("vandrel").c_str(), "vandrel", nullptr);
    ::_exit(127);
  }
  // Until the straggler has begun to write.
  std::string holder;
  for (int tries = 0; tries < 200 && holder.empty(); ++tries) {
    ::usleep(50000);
    for (const std::string& name : Files("in"))
      if (name.rfind("vandrel.", 0) == 0 && FileExists(Sub("in/" + name + "/unpack/s0.pkt")))
        holder = name;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(holder.empty()) << "the unpacker never started";
  const RunResult next = Run();
  EXPECT_EQ(next.exit_code, 0) << next.err;
  if (!next.err.empty()) {
    EXPECT_EQ(next.err.rfind("vandrel: in/" + holder + ": Cannot ", 0), 0u) << next.err;
  }
  EXPECT_NE(next.out.find("\nUnpacking bundle: 0000FFFE.SU0 - Ok. (1 packet(s))\n"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(Subjects(), Tagged({{"late", 2}}));
  ::sleep(4);  // the straggler has ended
  const RunResult later = Run();
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.err, "");
  ExpectInbound({});
}

}  // namespace
}  // namespace vandrel::testing
