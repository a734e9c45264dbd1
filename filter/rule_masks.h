// RuleMasks: the masks of one filter rule, each four patterns over a record's header fields.
#ifndef VANDREL_FILTER_RULE_MASKS_H_
#define VANDREL_FILTER_RULE_MASKS_H_

#include <string_view>

#include "filter/mask.h"
#include "palmdb/record_header.h"
#include "util/owned_list.h"

namespace vandrel {

// One mask line. A searcher the line gave no field for has no pattern and fits every text.
struct FieldMask {
  Mask from_name;
  Mask origin_addr;
  Mask to_name;
  Mask subject;
};

// The four texts a mask tests, as views into a header.
struct MessageFields {
  std::string_view from_name, origin_addr, to_name, subject;
  // REQUIRES: `header` outlives the views.
  static MessageFields Of(const RecordHeader& header) {
    return {header.FromName(), header.OriginAddr(), header.ToName(), header.Subject()};
  }
};

class RuleMasks : public OwnedList<FieldMask> {
 public:
  // Splits `text` at the commas outside bracket groups and not escaped into the patterns of
  // FromName, OriginAddr, ToName and Subject (fields after the fourth are dropped), appends the
  // mask and returns its index. The text is taken as written: blanks belong to the patterns.
  int AddMask(std::string_view text);

  // True when some mask fits all four fields of the header (exact, case-sensitive); an empty
  // list fits nothing.
  bool Matches(const RecordHeader& header) const { return Matches(MessageFields::Of(header)); }
  bool Matches(const MessageFields& fields) const;
};

}  // namespace vandrel

#endif  // VANDREL_FILTER_RULE_MASKS_H_
