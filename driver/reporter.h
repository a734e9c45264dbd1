// Reporter: what a run tells, on standard output and, stamped with the time of day, in the log;
// and why something failed, on standard error.
#ifndef VANDREL_DRIVER_REPORTER_H_
#define VANDREL_DRIVER_REPORTER_H_

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "driver/console.h"
#include "textio/log.h"

namespace vandrel {

// Writes to the console always and to the log while one is open. Log writes never raise (a
// failing log loses its lines, never the run).
class Reporter {
 public:
  explicit Reporter(Console& console) : console_(console) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The log from now on (nullptr: none), named `name` in the warning of a failed write. The
  // reporter owns it.
  void SetLog(std::unique_ptr<Log> log, std::string name = "") {
    log_ = std::move(log);
    log_name_ = std::move(name);
  }
  // Ends the run's part of the log with an empty line and closes it; nothing without a log.
  void CloseLog();

  // A line on the console and the same text as a stamped log line.
  void Line(std::string_view text);
  // The beginning of a line on both, without a line end (stamped in the log); EndLine completes
  // it on both.
  void BeginLine(std::string_view text);
  void EndLine(std::string_view text);

  // The console alone: a line, or a piece that the next piece continues.
  void ConsoleLine(std::string_view text) { console_.WriteLn(text); }
  void ConsolePiece(std::string_view text) { console_.Write(text); }
  // The log alone: a stamped line, or a stamped beginning that LogEnd completes.
  void LogLine(std::string_view text);
  void LogBegin(std::string_view text);
  void LogEnd(std::string_view text);

  // Why something failed, on standard error alone: "vandrel: PATH: reason". Call it wherever a
  // failure turns into one of the run's fixed texts ("Run-time error.", "Error.", "Fails", ...),
  // before that text.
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
  // The warning, once, that the log lost a line; nothing when `written`.
  void CheckLogWrite(bool written);

  Console& console_;
  std::unique_ptr<Log> log_;
  std::string log_name_;
  std::set<std::string> warned_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_REPORTER_H_
