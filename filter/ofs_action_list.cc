// Action lines.
#include "filter/ofs_action_list.h"

#include <memory>

#include "filter/filter_syntax.h"
#include "platform/strutil.h"

namespace vandrel {

namespace {

struct ActionWord {
  std::string_view word;
  int32_t kind;
  bool may_stand_alone;
  bool takes_target;
};

constexpr ActionWord kActionWords[] = {
    {"copy", akCopy, false, true},
    {"move", akMove, false, true},
    {"delete", akDelete, true, false},
};

}  // namespace

int TOfsActionList::AddAction(std::string_view text) {
  auto action = std::make_unique<TOfsAction>();
  for (const ActionWord& row : kActionWords) {
    if (!StartsWithWord(text, row.word, row.may_stand_alone)) continue;
    action->Kind = row.kind;
    if (row.takes_target) {
      // The word is followed by a blank here, so the target starts after that blank.
      action->Target = std::string(
          TrimChars(text.substr(row.word.size() + 1), kFilterBlanks).substr(0, kMaxTargetLength));
    }
  }
  if (action->Kind == 0) return -1;
  return Add(std::move(action));
}

}  // namespace vandrel
