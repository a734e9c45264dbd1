// Key and word tests of the filter lines; ASCII case only.
#include "filter/filter_syntax.h"

#include "util/strutil.h"

namespace vandrel {

bool HasKey(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line[key.size()] == ':' &&
         EqualsNoCaseAscii(line.substr(0, key.size()), key);
}

bool StartsWithWord(std::string_view text, std::string_view word, bool allow_bare) {
  if (text.size() < word.size() || !EqualsNoCaseAscii(text.substr(0, word.size()), word))
    return false;
  if (text.size() == word.size()) return allow_bare;
  return text[word.size()] == ' ' || text[word.size()] == '\t';
}

}  // namespace vandrel
