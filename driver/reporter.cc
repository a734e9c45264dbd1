// The run's lines: the console first, so that a line is seen even when the log cannot take it.
#include "driver/reporter.h"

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

}  // namespace vandrel
