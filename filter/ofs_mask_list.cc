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

bool TOfsMaskList::Matches(const TFidoRecordHeader& header) const {
  const std::string_view from_name = header.FromName();
  const std::string_view origin_addr = header.OriginAddr();
  const std::string_view to_name = header.ToName();
  const std::string_view subject = header.Subject();
  for (const auto& mask : items()) {
    if (mask->FromName.Match(from_name) && mask->OriginAddr.Match(origin_addr) &&
        mask->ToName.Match(to_name) && mask->Subject.Match(subject))
      return true;
  }
  return false;
}

}  // namespace vandrel
