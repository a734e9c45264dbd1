// Reporter: what a run tells, on standard output and, stamped with the time of day, in the log;
// and why something failed, on standard error.
#ifndef VANDREL_DRIVER_REPORTER_H_
#define VANDREL_DRIVER_REPORTER_H_

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/console.h"
#include "textio/log.h"

namespace vandrel {

// Writes to the console always and to the log while one is open. Log writes never raise (a
// failing log loses its lines, never the run).
//
// A cause never splits a line: one told while a console line is in progress waits on standard
// error until that line ends. With causes in the log, each goes there as a stamped line of its
// own after the next log line that ends (the fixed text it explains, which callers write after
// the cause), or after the next console line that ends while no log line is in progress (the
// fixed text was console only); a warning, which explains no fixed text, goes there at once
// (those told before the log was open after its first line). Whatever still waits is written
// when the log is closed and when the reporter goes, so that no exit path loses a cause.
class Reporter {
 public:
  explicit Reporter(Console& console) : console_(console) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();

  // The log from now on (nullptr: none), named `name` in the warning of a failed write. The
  // reporter owns it. With `log_causes`, the causes and warnings go into it too, those told
  // before it was set included.
  void SetLog(std::unique_ptr<Log> log, bool log_causes = false, std::string name = "");
  // Ends the run's part of the log with an empty line and closes it; nothing without a log.
  void CloseLog();

  // A line on the console and the same text as a stamped log line.
  void Line(std::string_view text);
  // The beginning of a line on both, without a line end (stamped in the log); EndLine completes
  // it on both.
  void BeginLine(std::string_view text);
  void EndLine(std::string_view text);

  // The console alone: a line, or a piece that the next piece continues.
  void ConsoleLine(std::string_view text);
  void ConsolePiece(std::string_view text);
  // The log alone: a stamped line, or a stamped beginning that LogEnd completes.
  void LogLine(std::string_view text);
  void LogBegin(std::string_view text);
  void LogEnd(std::string_view text);

  // Why something failed, on standard error (and, when asked, in the log): "vandrel: PATH:
  // reason", control bytes of both escaped (EscapeControlBytes), so that a name with a NUL is told
  // whole. Call it wherever a failure turns into one of the run's fixed texts ("Run-time
  // error.", "Error.", "Fails", ...), before that text.
  void Cause(std::string_view path, std::string_view reason);
  // The cause an exception carries: an Error that names its own path is told against it, any
  // other against `path` ("vandrel: reason" when that is empty too), with Error::Reason (a
  // FileError's action and the host's words), "out of memory" for std::bad_alloc, what() else.
  void Cause(const std::exception& error, std::string_view path = "");
  // The same with the reason led by what the path is to the run ("duplicate database
  // (DupCheckerFileName)"), for paths that do not tell it themselves.
  void Cause(const std::exception& error, std::string_view path, std::string_view what);
  // A cause given at most once in a run, however often the same line comes up: the warnings
  // about what of toss_cfg.ini is not used as written.
  void Warning(std::string_view path, std::string_view reason);

 private:
  static std::string CauseLine(std::string_view path, std::string_view reason);
  // A cause line to standard error, now or when the console line ends, and to the log: a cause
  // after the fixed text that `explains_text` says follows it, a warning at once (both when no
  // log line is in progress and the log is open).
  void Tell(std::string line, bool explains_text);
  void WriteConsole(std::string_view text, bool log_may_follow);
  void WriteHeldConsole();
  void WriteHeldLog();
  // The warning, once, that the log lost a line; nothing when `written`.
  void CheckLogWrite(bool written);

  Console& console_;
  std::unique_ptr<Log> log_;
  std::string log_name_;
  std::set<std::string> warned_;
  bool console_open_ = false;  // a console line is in progress
  bool log_open_ = false;      // a log line is in progress
  bool log_set_ = false;       // SetLog was called: held_log_ is kept only for causes in the log
  bool log_causes_ = false;
  std::vector<std::string> held_console_;
  std::vector<std::string> held_log_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_REPORTER_H_
