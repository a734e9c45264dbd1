// The filter pass written out step by step as docs/filter-syntax.md describes it, deleting one
// record at a time: O(n) per delete, only for tests and fuzzing, as the oracle of RuleBook::Apply.
#ifndef VANDREL_FILTER_TESTING_RULE_BOOK_REFERENCE_H_
#define VANDREL_FILTER_TESTING_RULE_BOOK_REFERENCE_H_

#include <string>

#include "filter/rule_book.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"

namespace vandrel {

inline ActionKind ReferenceApplyRule(const Rule& rule, MessageStore& db, int index,
                                     MsgIdSerials& serials) {
  RecordHeader header = db.GetHeader(index);
  if (!rule.masks.Matches(header)) return ActionKind::kNone;
  ActionKind result = ActionKind::kNone;
  for (int a = 0; a < rule.actions.Count(); ++a) {
    const Action action = *rule.actions.Item(a);
    result = action.kind;
    if (action.kind == ActionKind::kCopy) {
      header.SetArea(action.target);
      header.SetMsgId(serials.Next());
      db.AddRecordCopy(index, header);
    } else if (action.kind == ActionKind::kMove) {
      header.SetArea(action.target);
      db.SetHeader(index, header);
      break;
    } else if (action.kind == ActionKind::kDelete) {
      db.Delete(index);
      break;
    }
  }
  return result;
}

// True when the block is done with the record; a delete lowers `index` by one.
inline bool ReferenceApplyBlock(const AreaRules& block, MessageStore& db, int& index,
                                MsgIdSerials& serials) {
  std::string area(db.GetHeader(index).Area());
  for (char& c : area)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool result = area == block.Area();
  if (!result && block.Area() != "$ALL$") return false;
  for (int r = 0; r < block.Count(); ++r) {
    const ActionKind kind = ReferenceApplyRule(*block.Item(r), db, index, serials);
    if (kind == ActionKind::kMove || kind == ActionKind::kDelete) {
      result = true;
      if (kind == ActionKind::kDelete) --index;
      break;
    }
  }
  return result;
}

inline void ReferenceApply(const RuleBook& book, MessageStore& db, MsgIdSerials& serials) {
  int n = db.Count();
  int i = 0;
  while (i < n) {
    const int remembered = i;
    for (int b = 0; b < book.Count(); ++b)
      if (ReferenceApplyBlock(*book.Item(b), db, i, serials)) break;
    ++i;
    if (i == remembered) --n;
  }
}

}  // namespace vandrel

#endif  // VANDREL_FILTER_TESTING_RULE_BOOK_REFERENCE_H_
