// The Windows program under Wine against this one: the bundled sample and a mail bundle (a
// deflated packet, unpacked with unpack_bundles=1), tossed twice (the second run finds every
// message a duplicate and skips the names the first took) by both with the same fixed clock and
// MSGID seed, must give the same standard output, log, exit codes and files, byte for byte. Runs
// when VANDREL_WINDOWS_BINARY (environment, else the CMake cache entry) names vandrel.exe; skipped
// otherwise. Also an external unpacker run by the Windows program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/test_util.h"
#include "tests/testing/zip_test_util.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

std::string WindowsBinary() {
  const char* env = std::getenv("VANDREL_WINDOWS_BINARY");
  return env != nullptr && *env ? env : VANDREL_WINDOWS_BINARY;
}

// Every file a run leaves in its directory and below, by relative name.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"", "in/", "out/"}) {
    for (const auto& name : ListDir(root + "/" + sub)) {
      if (name == "in" || name == "out" || name == "vandrel" || name == "vandrel.exe") continue;
      out[sub + name] = ReadFile(root + "/" + sub + name);
    }
  }
  return out;
}

// A packet of one message in RU.OS2.
std::string OnePacket(const std::string& subject, const std::string& msgid,
                      const std::string& body) {
  EchoTextFields text;
  text.area = "RU.OS2";
  text.msgid = msgid;
  text.body = {body};
  PktMessageFields m;
  m.from_name = "Ivan Petrov";
  m.subject = subject;
  m.date = FormatFidoDate(2003, 1, 4, 12, 0, 0);
  m.text = ComposeEchoText(text);
  return BuildPacket({m});
}

// A bundle of one deflated packet, so that the Windows program's zlib reads it too.
std::string Bundle() {
  return BuildZip(
             {{"00000100.pkt", OnePacket("Bundled", "2:5020/52 5eed0100", "Sent in a bundle.")}})
      .bytes;
}

TEST(WineTest, SampleGivesTheSameBytesAsTheLinuxProgram) {
  const std::string exe = WindowsBinary();
  if (exe.empty()) GTEST_SKIP() << "no Windows program given (VANDREL_WINDOWS_BINARY)";
  ASSERT_TRUE(FileExists(exe)) << exe;
  TempDir dir;
  const std::string linux_dir = dir.Sub("linux"), windows_dir = dir.Sub("windows");
  for (const std::string& root : {linux_dir, windows_dir}) {
    MakeDir(root + "/in");
    MakeDir(root + "/out");
    std::string config = ReadFile(std::string(VANDREL_SOURCE_DIR) + "/examples/toss_cfg.ini");
    const size_t options = config.find("[Options]\n");
    ASSERT_NE(options, std::string::npos);
    // Packets kept, so that the second run tosses them again.
    config.insert(options + 10, "unpack_bundles=1\ndelete_pkt_after_toss=0\n");
    WriteFile(root + "/toss_cfg.ini", config);
    WriteFile(root + "/in/00000100.su0", Bundle());
    const RunResult made =
        RunProgram({ToolPath("vandrel-pktgen"), "sample", "--dir", root + "/in"}, root);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  CopyFile(VANDREL_BINARY, linux_dir + "/vandrel");
  CopyFile(exe, windows_dir + "/vandrel.exe");

  std::map<std::string, std::string> env = {
      {"VANDREL_FIXED_TIME", "2003-01-05 14:30:01"},
      {"VANDREL_FIXED_SEED", "0x5EED0001"},
      {"WINEDLLOVERRIDES", "mscoree,mshtml="},
      {"WINEDEBUG", "-all"},
  };
  // A prefix of the caller's (the mingw build's, already set up), else a scratch one.
  const char* prefix = std::getenv("WINEPREFIX");
  env["WINEPREFIX"] = prefix != nullptr && *prefix ? prefix : dir.Sub("wineprefix");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult on_linux = RunProgram({linux_dir + "/vandrel"}, linux_dir, env);
    const RunResult on_windows =
        RunProgram({"wine", windows_dir + "/vandrel.exe"}, windows_dir, env);
    EXPECT_EQ(on_linux.exit_code, 0) << on_linux.out << on_linux.err;
    EXPECT_EQ(on_windows.exit_code, on_linux.exit_code) << on_windows.err;
    EXPECT_EQ(on_windows.out, on_linux.out);
    EXPECT_NE(on_linux.out.find("Created packets: fido"), std::string::npos) << on_linux.out;
    if (run == 1) {
      EXPECT_NE(on_linux.out.find("Unpacking bundle: 00000100.su0 - Ok."), std::string::npos)
          << on_linux.out;
    }
  }
  const auto linux_files = Files(linux_dir), windows_files = Files(windows_dir);
  auto names = [](const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files) out.push_back(name);
    return out;
  };
  EXPECT_EQ(names(windows_files), names(linux_files));
  ASSERT_TRUE(linux_files.count("vandrel.log") && linux_files.count("dupes.dat"));
  EXPECT_EQ(windows_files.at("vandrel.log"), linux_files.at("vandrel.log"));
  for (const auto& [name, bytes] : linux_files) {
    auto it = windows_files.find(name);
    if (it != windows_files.end()) {
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }
}

// An external unpacker under Windows: a bundle whose name reads as an option reaches it as one
// full path, its packet arrives once, and a batch file is refused rather than run by the shell.
TEST(WineTest, ExternalUnpackersRunAsPrograms) {
  const std::string exe = WindowsBinary();
  if (exe.empty()) GTEST_SKIP() << "no Windows program given (VANDREL_WINDOWS_BINARY)";
  TempDir dir;
  MakeDir(dir.Sub("in"));
  MakeDir(dir.Sub("out"));
  CopyFile(exe, dir.Sub("vandrel.exe"));
  const std::string packet = OnePacket("External", "2:5020/52 5eed0200", "Unpacked by cmd.");
  // The unpacker "copies" the bundle, which is the packet itself; its first bytes are the
  // signature.
  const std::string signature = HexEncode(packet.substr(0, 4));
  WriteFile(dir.Sub("in/-rf.su0"), packet);
  WriteFile(dir.Sub("in/00000002.mo0"), "BATS" + packet);
  WriteFile(dir.Sub("unpack.bat"), "@copy /b %1 a.pkt\r\n");
  WriteFile(dir.Sub("toss_cfg.ini"),
            "[Directories]\r\nInbound=in\r\nTossed_PDB=out\r\n[Options]\r\nunpack_bundles=1\r\n"
            "delete_pkt_after_toss=1\r\n[unpackers]\r\n0 " +
                signature + " cmd /c copy /b %a a.pkt\r\n0 42415453 .\\unpack.bat %a\r\n");
  std::map<std::string, std::string> env = {
      {"VANDREL_FIXED_TIME", "2003-01-05 14:30:01"},
      {"WINEDLLOVERRIDES", "mscoree,mshtml="},
      {"WINEDEBUG", "-all"},
  };
  const char* prefix = std::getenv("WINEPREFIX");
  env["WINEPREFIX"] = prefix != nullptr && *prefix ? prefix : dir.Sub("wineprefix");
  const RunResult r = RunProgram({"wine", dir.Sub("vandrel.exe")}, dir.path(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Unpacking bundle: -rf.su0 - Ok. (1 packet(s))"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("Unpacking bundle: 00000002.mo0 - Error."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("00000002.mo0: Cannot run program"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unpack.bat\". Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(ListDir(dir.Sub("in")), std::vector<std::string>{"00000002.mo0"});
}

}  // namespace
}  // namespace vandrel::testing
