// Mask lines: field splitting and the test of a record header.
#include "filter/rule_masks.h"

#include <memory>

namespace vandrel {

int RuleMasks::AddMask(std::string_view text) {
  auto mask = std::make_unique<FieldMask>();
  Mask* fields[] = {&mask->from_name, &mask->origin_addr, &mask->to_name, &mask->subject};
  bool escape = false;
  bool bracket = false;
  int field = 0;
  size_t start = 0;
  auto take_field = [&](size_t end) {
    if (field < 4) fields[field]->SetPattern(text.substr(start, end - start));
    ++field;
    start = end + 1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',' && !escape && !bracket) {
      take_field(i);
      continue;
    }
    escape = c == '\\' && !escape;
    // An escaped '[' opens a region too: escapes do not count for brackets here.
    bracket = c != ']' && (bracket || c == '[');
  }
  take_field(text.size());
  return Add(std::move(mask));
}

bool RuleMasks::Matches(const MessageFields& fields) const {
  for (const auto& mask : items()) {
    if (mask->from_name.Match(fields.from_name) && mask->origin_addr.Match(fields.origin_addr) &&
        mask->to_name.Match(fields.to_name) && mask->subject.Match(fields.subject))
      return true;
  }
  return false;
}

}  // namespace vandrel
