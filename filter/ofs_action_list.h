// TOfsActionList: the actions of one filter rule.
#ifndef VANDREL_FILTER_OFS_ACTION_LIST_H_
#define VANDREL_FILTER_OFS_ACTION_LIST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/orv_list.h"

namespace vandrel {

enum : int32_t {
  akCopy = 1,
  akMove = 2,
  akDelete = 3,
};

struct TOfsAction {
  int32_t Kind = 0;
  std::string Target;  // area of a copy or move, as written, at most 40 characters
};

class TOfsActionList : public TOrvList<TOfsAction> {
 public:
  static constexpr size_t kMaxTargetLength = 40;

  // Parses "copy <area>", "move <area>" or "delete [anything]" (words in any ASCII case) and
  // appends the action; returns its index, or -1 (nothing appended) for any other text.
  int AddAction(std::string_view text);
};

}  // namespace vandrel

#endif  // VANDREL_FILTER_OFS_ACTION_LIST_H_
