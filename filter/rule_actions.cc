// Action lines.
#include "filter/rule_actions.h"

#include <memory>

#include "filter/filter_syntax.h"
#include "util/strutil.h"

namespace vandrel {

namespace {

struct ActionWord {
  std::string_view word;
  ActionKind kind;
  bool may_stand_alone;
  bool takes_target;
};

constexpr ActionWord kActionWords[] = {
    {"copy", ActionKind::kCopy, false, true},
    {"move", ActionKind::kMove, false, true},
    {"delete", ActionKind::kDelete, true, false},
};

}  // namespace

int RuleActions::AddAction(std::string_view text) {
  auto action = std::make_unique<Action>();
  for (const ActionWord& row : kActionWords) {
    if (!StartsWithWord(text, row.word, row.may_stand_alone)) continue;
    action->kind = row.kind;
    if (row.takes_target) {
      // The word is followed by a blank here, so the target starts after that blank.
      action->target = std::string(
          TrimChars(text.substr(row.word.size() + 1), kFilterBlanks).substr(0, kMaxTargetLength));
    }
  }
  if (action->kind == ActionKind::kNone) return -1;
  return Add(std::move(action));
}

}  // namespace vandrel
