// SectionReader: reads the raw lines of one named section of an INI-style file.
#ifndef VANDREL_TEXTIO_SECTION_READER_H_
#define VANDREL_TEXTIO_SECTION_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include "textio/text_file.h"

namespace vandrel {

class SectionReader : public TextFile {
 public:
  using TextFile::TextFile;

  // Appends to `lines` (not emptied first) the lines of the first section called `name`, byte
  // for byte; empty lines and lines beginning with ';' are left out. Every call reads from the
  // start of the file. A UTF-8 byte-order mark before the first line is skipped. Raises only what
  // the stream raises.
  void ReadSection(std::string_view name, std::vector<std::string>& lines);
};

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_SECTION_READER_H_
