// The run's lines: the console first, so that a line is seen even when the log cannot take it.
#include "driver/reporter.h"

#include <new>
#include <string>

#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

Reporter::~Reporter() {
  // The run ends with a console line in progress: its causes cannot wait any longer.
  console_open_ = false;
  WriteHeldConsole();
  CloseLog();
}

void Reporter::SetLog(std::unique_ptr<Log> log, bool log_causes, std::string name) {
  log_ = std::move(log);
  log_name_ = std::move(name);
  log_set_ = true;
  log_causes_ = log_causes && log_ != nullptr;
  log_open_ = false;
  if (!log_causes_) held_log_.clear();
}

void Reporter::CloseLog() {
  if (!log_) return;
  // A line left in progress is ended by the closing line end, as always, unless causes follow it.
  if (log_open_ && log_causes_ && !held_log_.empty()) CheckLogWrite(log_->WriteLn(""));
  log_open_ = false;
  WriteHeldLog();
  CheckLogWrite(log_->WriteLn(""));
  log_.reset();
  log_causes_ = false;
}

void Reporter::Line(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteConsole(line, false);
  LogLine(text);
}

void Reporter::BeginLine(std::string_view text) {
  WriteConsole(text, false);
  LogBegin(text);
}

void Reporter::EndLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteConsole(line, false);
  LogEnd(text);
}

void Reporter::ConsoleLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteConsole(line, true);
}

void Reporter::ConsolePiece(std::string_view text) { WriteConsole(text, true); }

void Reporter::WriteConsole(std::string_view text, bool log_may_follow) {
  if (text.empty()) return;
  console_.Write(text);
  console_open_ = text.back() != '\n';
  if (console_open_) return;
  WriteHeldConsole();
  if (log_may_follow && !log_open_) WriteHeldLog();
}

void Reporter::LogLine(std::string_view text) {
  if (!log_) return;
  CheckLogWrite(log_->WriteLnStamped(text));
  if (!log_open_) WriteHeldLog();
}

void Reporter::LogBegin(std::string_view text) {
  if (!log_) return;
  CheckLogWrite(log_->WriteStamped(text));
  log_open_ = true;
}

void Reporter::LogEnd(std::string_view text) {
  if (!log_) return;
  CheckLogWrite(log_->WriteLn(text));
  log_open_ = false;
  WriteHeldLog();
}

void Reporter::CheckLogWrite(bool written) {
  // A full disk fails every line after the first: one warning tells it.
  if (!written) Warning(log_name_, "cannot write the log: lines of this run are missing from it");
}

void Reporter::WriteHeldConsole() {
  std::vector<std::string> held = std::move(held_console_);
  held_console_.clear();
  for (const std::string& line : held) console_.WriteErrorLine(line);
}

void Reporter::WriteHeldLog() {
  if (!log_causes_) return;
  std::vector<std::string> held = std::move(held_log_);
  held_log_.clear();
  for (const std::string& line : held) CheckLogWrite(log_->WriteLnStamped(line));
}

void Reporter::Tell(std::string line, bool explains_text) {
  if (log_causes_ && !explains_text && !log_open_ && held_log_.empty()) {
    CheckLogWrite(log_->WriteLnStamped(line));  // no fixed text of its own to wait for
  } else if (log_causes_ || !log_set_) {
    held_log_.push_back(line);
  }
  if (console_open_) {
    held_console_.push_back(std::move(line));
  } else {
    console_.WriteErrorLine(line);
  }
}

// Paths and reasons hold names from outside (files of the inbound, members of a bundle, area
// tags): their control bytes are shown escaped, so that none cuts a line short or starts another.
std::string Reporter::CauseLine(std::string_view path, std::string_view reason) {
  std::string line = "vandrel: ";
  if (!path.empty()) {
    line += EscapeControlBytes(path);
    line += ": ";
  }
  line += EscapeControlBytes(reason);
  return line;
}

void Reporter::Cause(std::string_view path, std::string_view reason) {
  Tell(CauseLine(path, reason), true);
}

void Reporter::Cause(const std::exception& error, std::string_view path) { Cause(error, path, ""); }

void Reporter::Cause(const std::exception& error, std::string_view path, std::string_view what) {
  std::string reason(what);
  if (!reason.empty()) reason += ": ";
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    if (!own->path().empty()) path = own->path();
    reason += own->Reason();
  } else if (dynamic_cast<const std::bad_alloc*>(&error)) {
    reason += "out of memory";
  } else {
    reason += error.what();
  }
  Cause(path, reason);
}

void Reporter::Warning(std::string_view path, std::string_view reason) {
  std::string line = CauseLine(path, reason);
  if (warned_.insert(line).second) Tell(std::move(line), false);
}

}  // namespace vandrel
