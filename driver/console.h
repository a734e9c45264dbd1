// Standard output and standard error of a run; tests running the program in-process capture
// them instead.
#ifndef VANDREL_DRIVER_CONSOLE_H_
#define VANDREL_DRIVER_CONSOLE_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace vandrel {

class Console {
 public:
  virtual ~Console() = default;
  // Pieces without a line end stay on the current line; the next piece continues it.
  virtual void Write(std::string_view text) = 0;
  // One line on standard error (the line end is added): the causes of failures, never the run's
  // own report.
  virtual void WriteErrorLine(std::string_view text) = 0;
  void WriteLn(std::string_view text) {
    std::string line(text);
    line += '\n';
    Write(line);
  }
};

// Writes to the process's standard output, flushed at once so progress shows while a run works.
class StdoutConsole : public Console {
 public:
  void Write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void WriteErrorLine(std::string_view text) override {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

class StringConsole : public Console {
 public:
  void Write(std::string_view text) override {
    text_ += text;
    merged_ += text;
  }
  void WriteErrorLine(std::string_view text) override {
    errors_ += text;
    errors_ += '\n';
    merged_ += text;
    merged_ += '\n';
  }
  const std::string& text() const { return text_; }
  // What went to standard error.
  const std::string& errors() const { return errors_; }
  // Both in the order written, as a console that shows both (2>&1) has them.
  const std::string& merged() const { return merged_; }

 private:
  std::string text_;
  std::string errors_;
  std::string merged_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_CONSOLE_H_
