// Section reader for the configuration's raw sections (area list, filter rules).
#include "textio/section_reader.h"

#include "util/strutil.h"

namespace vandrel {

void SectionReader::ReadSection(std::string_view name, std::vector<std::string>& lines) {
  SetPosition(0);
  const size_t header_length = name.size() + 2;
  bool inside = false;
  bool first = true;
  while (!Eof()) {
    std::string line = ReadLn();
    // A UTF-8 byte-order mark, as Windows editors write one, is no part of the first line.
    if (first && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    first = false;
    if (line.empty() || line[0] == ';') continue;
    if (!inside) {
      // The closing bracket is not looked at: "[name" plus any one character opens the section.
      inside = line[0] == '[' && line.size() == header_length &&
               EqualsNoCaseAscii(std::string_view(line).substr(1, name.size()), name);
    } else if (line[0] == '[') {
      return;
    } else {
      lines.push_back(std::move(line));
    }
  }
}

}  // namespace vandrel
