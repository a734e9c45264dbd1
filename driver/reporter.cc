// The run's lines: the console first, so that a line is seen even when the log cannot take it.
#include "driver/reporter.h"

#include <cstring>
#include <string>

#include "util/errors.h"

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

void Reporter::Cause(std::string_view path, std::string_view reason) {
  std::string line = "vandrel: ";
  if (!path.empty()) {
    line += path;
    line += ": ";
  }
  line += reason;
  console_.WriteErrorLine(line);
}

void Reporter::Cause(const std::exception& error, std::string_view path) {
  if (const auto* file_error = dynamic_cast<const FileError*>(&error)) {
    // "cannot open file: Permission denied": the action as a phrase, then the host's words.
    std::string reason = file_error->action();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
    if (file_error->err() != 0) {
      reason += ": ";
      reason += std::strerror(file_error->err());
    }
    Cause(file_error->path(), reason);
    return;
  }
  Cause(path, error.what());
}

}  // namespace vandrel
