// Mask lines: field splitting and the test of a record header.
#include "filter/ofs_mask_list.h"

#include <memory>

namespace vandrel {

int TOfsMaskList::AddMask(std::string_view text) {
  auto mask = std::make_unique<TOfsMask>();
  TOrvStringSearcher* fields[] = {&mask->FromName, &mask->OriginAddr, &mask->ToName,
                                  &mask->Subject};
  bool escape = false;
  bool bracket = false;
  int field = 0;
  size_t start = 0;
  auto take_field = [&](size_t end) {
    if (field < 4) fields[field]->SetMask(text.substr(start, end - start));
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

bool TOfsMaskList::Matches(const TOfsFields& fields) const {
  for (const auto& mask : items()) {
    if (mask->FromName.Match(fields.FromName) && mask->OriginAddr.Match(fields.OriginAddr) &&
        mask->ToName.Match(fields.ToName) && mask->Subject.Match(fields.Subject))
      return true;
  }
  return false;
}

}  // namespace vandrel
