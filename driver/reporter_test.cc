// The run's lines on the console and in the log, a continued line included.
#include "driver/reporter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "platform/mem_platform.h"
#include "util/errors.h"

namespace vandrel {
namespace {

// Drives a Reporter against an in-memory file system and a string console, then compares the whole
// console and log texts, so the order of lines counts as much as their wording. One test mixes the
// calls that write to both outputs with those that write to one. The others follow causes and
// warnings: how their text is built, when a line in progress holds them back, and how control
// bytes are shown. The clock stands still, which makes the log stamps fixed text.
TEST(ReporterTest, ConsoleAndLogTogetherAndApart) {
  MemPlatform fs;  // its clock stands at 12:00:00
  StringConsole console;
  Reporter reporter(console);
  reporter.Line("before the log");  // no log yet: the console alone
  reporter.SetLog(std::make_unique<Log>(fs, "/run.log", OpenMode::kCreate));
  reporter.LogLine("header");
  reporter.BeginLine("Check... ");
  reporter.EndLine("3 found");
  reporter.ConsolePiece("piece ");
  reporter.ConsoleLine("line");
  // The stamp comes with LogBegin alone; LogEnd appends bare text, so the two calls make one
  // stamped line.
  reporter.LogBegin("Loading...");
  reporter.LogEnd("Ok");
  reporter.Line("Done.");
  reporter.CloseLog();
  reporter.Line("after the log");
  reporter.CloseLog();  // a second close has nothing to close
  EXPECT_EQ(console.text(), "before the log\nCheck... 3 found\npiece line\nDone.\nafter the log\n");
  // The last line end is the empty line of the first CloseLog; a second one here would mean that
  // closing twice writes twice.
  EXPECT_EQ(fs.ReadFile("/run.log"),
            "12:00:00 header\r\n12:00:00 Check... 3 found\r\n"
            "12:00:00 Loading...Ok\r\n12:00:00 Done.\r\n\r\n");
}

TEST(ReporterTest, CausesGoToStandardErrorAlone) {
  MemPlatform fs;
  StringConsole console;
  Reporter reporter(console);
  reporter.SetLog(std::make_unique<Log>(fs, "/run.log", OpenMode::kCreate));
  reporter.Cause("in/a.pkt", "message 2 at offset 221: unknown message type 3");
  // The error's own path "in/" replaces the argument, which must not show up in the output.
  reporter.Cause(FileError("Cannot list directory", "in/", EIO), "ignored: the error has a path");
  // With error number 0 the reason ends after the action, without any words of the host.
  reporter.Cause(FileError("Cannot find a free file name", "out/", 0));
  reporter.Cause(StreamError(), "out/x.pdb");
  reporter.Cause(Error("no path known"));
  EXPECT_EQ(console.errors(),
            "vandrel: in/a.pkt: message 2 at offset 221: unknown message type 3\n"
            "vandrel: in/: cannot list directory: Input/output error\n"
            "vandrel: out/: cannot find a free file name\n"
            "vandrel: out/x.pdb: Invalid stream format.\n"
            "vandrel: no path known\n");
  EXPECT_EQ(console.text(), "");
  reporter.CloseLog();
  // SetLog was called without log_causes, so the five causes leave no trace and only the closing
  // line end is written.
  EXPECT_EQ(fs.ReadFile("/run.log"), "\r\n");
}

// A cause told inside a line waits for its end, on the console and in the log each; with causes
// in the log, each becomes a stamped line of its own after the fixed text it explains.
TEST(ReporterTest, CausesWaitForTheLineInProgress) {
  for (bool log_causes : {false, true}) {
    SCOPED_TRACE(log_causes);
    MemPlatform fs;
    StringConsole console;
    {
      Reporter reporter(console);
      // Held until SetLog decides: without causes in the log it is dropped there, with them it
      // follows "header", the first log line that ends.
      reporter.Warning("toss_cfg.ini", "before the log");
      reporter.SetLog(std::make_unique<Log>(fs, "/run.log", OpenMode::kCreate), log_causes);
      reporter.LogLine("header");
      reporter.ConsolePiece("Tossing packet: bad.pkt - ");
      reporter.Cause("in/bad.pkt", "cut");
      // This log line ends while the console line is still open, so the log gets the cause now and
      // standard error only after "Error.".
      reporter.LogLine("Processing inbound packet bad.pkt - Error");
      reporter.ConsoleLine("Error.");
      reporter.BeginLine("Check... ");
      reporter.Cause("db", "in the middle");
      reporter.EndLine("0 found");
      reporter.ConsolePiece("Tossing packet: b.pkt - ");
      reporter.Cause("in/b.pkt", "console only");
      // No log line goes with this text, so the end of the console line is what releases the cause
      // into the log.
      reporter.ConsoleLine("Read & not deleted.");
      reporter.Warning("toss_cfg.ini", "no fixed text");
      reporter.Line("Done.");
      reporter.CloseLog();
      reporter.ConsolePiece("never ended ");
      // CloseLog has already turned causes in the log off, so this one is held for the console
      // only and the destructor writes it.
      reporter.Cause("", "at the end");
    }  // held causes are written on the way out
    // The merged text shows both streams in the order written, which separate texts could not
    // prove.
    EXPECT_EQ(console.merged(),
              "vandrel: toss_cfg.ini: before the log\n"
              "Tossing packet: bad.pkt - Error.\nvandrel: in/bad.pkt: cut\n"
              "Check... 0 found\nvandrel: db: in the middle\n"
              "Tossing packet: b.pkt - Read & not deleted.\nvandrel: in/b.pkt: console only\n"
              "vandrel: toss_cfg.ini: no fixed text\n"
              "Done.\nnever ended vandrel: at the end\n");
    EXPECT_EQ(fs.ReadFile("/run.log"),
              log_causes ? "12:00:00 header\r\n12:00:00 vandrel: toss_cfg.ini: before the log\r\n"
                           "12:00:00 Processing inbound packet bad.pkt - Error\r\n"
                           "12:00:00 vandrel: in/bad.pkt: cut\r\n"
                           "12:00:00 Check... 0 found\r\n12:00:00 vandrel: db: in the middle\r\n"
                           "12:00:00 vandrel: in/b.pkt: console only\r\n"
                           "12:00:00 vandrel: toss_cfg.ini: no fixed text\r\n"
                           "12:00:00 Done.\r\n\r\n"
                         : "12:00:00 header\r\n"
                           "12:00:00 Processing inbound packet bad.pkt - Error\r\n"
                           "12:00:00 Check... 0 found\r\n12:00:00 Done.\r\n\r\n");
  }
}

TEST(ReporterTest, ControlBytesOfNamesFromOutsideAreShownEscaped) {
  using namespace std::string_literals;
  StringConsole console;
  Reporter reporter(console);
  // The s suffix keeps the length of the literal; a plain C string would end at the NUL after "x".
  const std::string member = "x\0y\r\n\x1b[2J\x7f\t.pkt"s;
  const std::string bundle("in/a\nb.su0");
  reporter.Cause(bundle, "member \"" + member + "\" is not a packet");
  reporter.Cause(FileError("Cannot open file", std::string("in/\x01.pkt"), EACCES));
  reporter.Warning("toss_cfg.ini", "[output_filters] line \"\0\" is dropped"s);
  // Bytes of code page 1251 and backslashes are no control bytes.
  reporter.Cause("C:\\in\\\xcf\xf0\xe8.pkt", "\xc5\xf9\xb8");
  // Five bytes such as the line feed in the bundle's name become four characters each (0x0a gives
  // \x0a), so every call still yields exactly one line.
  EXPECT_EQ(console.errors(),
            "vandrel: in/a\\x0ab.su0: member \"x\\x00y\\x0d\\x0a\\x1b[2J\\x7f\\x09.pkt\" is not "
            "a packet\n"
            "vandrel: in/\\x01.pkt: cannot open file: Permission denied\n"
            "vandrel: toss_cfg.ini: [output_filters] line \"\\x00\" is dropped\n"
            "vandrel: C:\\in\\\xcf\xf0\xe8.pkt: \xc5\xf9\xb8\n");
}

}  // namespace
}  // namespace vandrel
