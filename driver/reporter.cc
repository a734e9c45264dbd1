// The run's lines: the console first, so that a line is seen even when the log cannot take it.
#include "driver/reporter.h"

#include <new>
#include <string>

#include "util/errors.h"

namespace vandrel {

void Reporter::CloseLog() {
  if (!log_) return;
  CheckLogWrite(log_->WriteLn(""));
  log_.reset();
}

void Reporter::Line(std::string_view text) {
  console_.WriteLn(text);
  LogLine(text);
}

void Reporter::BeginLine(std::string_view text) {
  console_.Write(text);
  LogBegin(text);
}

void Reporter::EndLine(std::string_view text) {
  console_.WriteLn(text);
  LogEnd(text);
}

void Reporter::LogLine(std::string_view text) {
  if (log_) CheckLogWrite(log_->WriteLnStamped(text));
}

void Reporter::LogBegin(std::string_view text) {
  if (log_) CheckLogWrite(log_->WriteStamped(text));
}

void Reporter::LogEnd(std::string_view text) {
  if (log_) CheckLogWrite(log_->WriteLn(text));
}

void Reporter::CheckLogWrite(bool written) {
  // A full disk fails every line after the first: one warning tells it.
  if (!written) Warning(log_name_, "cannot write the log: lines of this run are missing from it");
}

std::string Reporter::CauseLine(std::string_view path, std::string_view reason) {
  std::string line = "vandrel: ";
  if (!path.empty()) {
    line += path;
    line += ": ";
  }
  line += reason;
  return line;
}

void Reporter::Cause(std::string_view path, std::string_view reason) {
  console_.WriteErrorLine(CauseLine(path, reason));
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
  if (warned_.insert(line).second) console_.WriteErrorLine(line);
}

}  // namespace vandrel
