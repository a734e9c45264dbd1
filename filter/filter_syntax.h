// The small word tests of the filter line syntax.
#ifndef VANDREL_FILTER_FILTER_SYNTAX_H_
#define VANDREL_FILTER_FILTER_SYNTAX_H_

#include <cassert>
#include <string_view>

namespace vandrel {

// The characters stripped from both ends of area names, action texts and targets.
inline constexpr std::string_view kFilterBlanks = " \t\r\n";

// True when `line` is longer than `key`, the character after its first key-length characters is
// ':' and those characters equal `key` without regard to ASCII case. No blank may come first.
bool HasKey(std::string_view line, std::string_view key);
// The text after the key's colon. REQUIRES: HasKey(line, key).
inline std::string_view KeyValue(std::string_view line, std::string_view key) {
  assert(HasKey(line, key));
  return line.substr(key.size() + 1);
}

// True when `text` begins with `word` without regard to ASCII case and then either ends (only
// with `allow_bare`) or goes on with a space or a tab.
bool StartsWithWord(std::string_view text, std::string_view word, bool allow_bare);

}  // namespace vandrel

#endif  // VANDREL_FILTER_FILTER_SYNTAX_H_
