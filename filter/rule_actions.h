// RuleActions: the actions of one filter rule.
#ifndef VANDREL_FILTER_RULE_ACTIONS_H_
#define VANDREL_FILTER_RULE_ACTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "util/owned_list.h"

namespace vandrel {

// What a rule's action does; kNone is no action (a rule whose masks did not fit).
enum class ActionKind : int32_t {
  kNone = 0,
  kCopy = 1,
  kMove = 2,
  kDelete = 3,
};

struct Action {
  ActionKind kind = ActionKind::kNone;
  std::string target;  // area of a copy or move, as written, at most 40 characters
};

class RuleActions : public OwnedList<Action> {
 public:
  static constexpr size_t kMaxTargetLength = 40;

  // Parses "copy <area>", "move <area>" or "delete [anything]" (words in any ASCII case) and
  // appends the action; returns its index, or -1 (nothing appended) for any other text.
  int AddAction(std::string_view text);
};

}  // namespace vandrel

#endif  // VANDREL_FILTER_RULE_ACTIONS_H_
