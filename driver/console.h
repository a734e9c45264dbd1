// Standard output of a run; tests running the program in-process capture it instead.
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
};

class StringConsole : public Console {
 public:
  void Write(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_CONSOLE_H_
