// The run's lines: the console first, so that a line is seen even when the log cannot take it.
#include "driver/reporter.h"

#include <new>
#include <string>

#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

void Reporter::CloseLog() {
  if (!log_) return;
  log_->WriteLn("");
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
  if (log_) log_->WriteLnStamped(text);
}

void Reporter::LogBegin(std::string_view text) {
  if (log_) log_->WriteStamped(text);
}

void Reporter::LogEnd(std::string_view text) {
  if (log_) log_->WriteLn(text);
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
  console_.WriteErrorLine(CauseLine(path, reason));
}

void Reporter::Cause(const std::exception& error, std::string_view path) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    Cause(own->path().empty() ? path : std::string_view(own->path()), own->Reason());
  } else if (dynamic_cast<const std::bad_alloc*>(&error)) {
    Cause(path, "out of memory");
  } else {
    Cause(path, error.what());
  }
}

void Reporter::Warning(std::string_view path, std::string_view reason) {
  std::string line = CauseLine(path, reason);
  if (warned_.insert(line).second) console_.WriteErrorLine(line);
}

}  // namespace vandrel
