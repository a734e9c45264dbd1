// TOfsMaskList: the masks of one filter rule, each four patterns over a record's header fields.
#ifndef VANDREL_FILTER_OFS_MASK_LIST_H_
#define VANDREL_FILTER_OFS_MASK_LIST_H_

#include <string_view>

#include "palmdb/fido_record_header.h"
#include "util/orv_list.h"
#include "util/orv_string_searcher.h"

namespace vandrel {

// One mask line. A searcher the line gave no field for has no pattern and fits every text.
struct TOfsMask {
  TOrvStringSearcher FromName;
  TOrvStringSearcher OriginAddr;
  TOrvStringSearcher ToName;
  TOrvStringSearcher Subject;
};

// The four texts a mask tests, as views into a header.
struct TOfsFields {
  std::string_view FromName, OriginAddr, ToName, Subject;
  // REQUIRES: `header` outlives the views.
  static TOfsFields Of(const TFidoRecordHeader& header) {
    return {header.FromName(), header.OriginAddr(), header.ToName(), header.Subject()};
  }
};

class TOfsMaskList : public TOrvList<TOfsMask> {
 public:
  // Splits `text` at the commas outside bracket groups and not escaped into the patterns of
  // FromName, OriginAddr, ToName and Subject (fields after the fourth are dropped), appends the
  // mask and returns its index. The text is taken as written: blanks belong to the patterns.
  int AddMask(std::string_view text);

  // True when some mask fits all four fields of the header (exact, case-sensitive); an empty
  // list fits nothing.
  bool Matches(const TFidoRecordHeader& header) const { return Matches(TOfsFields::Of(header)); }
  bool Matches(const TOfsFields& fields) const;
};

}  // namespace vandrel

#endif  // VANDREL_FILTER_OFS_MASK_LIST_H_
