// The filter engine: the rule book of section output_filters (area blocks of rules, each rule
// masks plus actions) and its application to the message store.
#ifndef VANDREL_FILTER_RULE_BOOK_H_
#define VANDREL_FILTER_RULE_BOOK_H_

#include <string>
#include <string_view>
#include <vector>

#include "filter/rule_actions.h"
#include "filter/rule_masks.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "util/owned_list.h"

namespace vandrel {

// The area name of the block whose rules are tried on messages of every area.
inline constexpr std::string_view kAllAreas = "$ALL$";

// A line of the section that the rule book leaves out, and why ("a mask without an action after
// it").
struct DroppedLine {
  size_t index;  // into the lines given
  std::string reason;
};

// One rule: masks and actions.
class Rule {
 public:
  // What a line of the section is to a rule.
  enum class LineKind { kOther, kMask, kAction };

  RuleMasks masks;
  RuleActions actions;

  // kMask for a mask line (its mask added unless `check_only`), kAction for an action line (its
  // action added when valid), kOther for any other line.
  LineKind ParseLine(std::string_view line, bool check_only);

  // Applies the rule to record `index`, whose header (and its fields) were read before: the
  // record's header does not change before a move or delete ends its processing, so one reading
  // serves every rule tried on it. Returns kNone when no mask fits, else the kind of the last
  // action carried out. All actions work on one copy of the header: copies are appended with the
  // next serial of `serials` as MsgId, a move writes the header back and stops, a delete sets
  // deleted[index] and stops (the caller removes the record). REQUIRES: `deleted` covers index.
  ActionKind Apply(MessageStore& db, int index, const RecordHeader& header,
                   const MessageFields& fields, MsgIdSerials& serials,
                   std::vector<bool>& deleted) const;
};

// The rules of one area, or of every area under kAllAreas.
class AreaRules : public OwnedList<Rule> {
 public:
  static constexpr size_t kMaxAreaLength = 40;

  // An empty block; its area is `area_name` upper-cased (ASCII) and cut to 40 characters.
  explicit AreaRules(std::string_view area_name);

  const std::string& Area() const { return area_; }

  // Reads the rules of this block from lines[*index] on and appends them; leaves *index at the
  // line where the block ends (an area line, a line beginning with '[', or the end). The lines
  // that make no rule are appended to `dropped` when it is given.
  void ParseRules(const std::vector<std::string>& lines, size_t* index,
                  std::vector<DroppedLine>* dropped = nullptr);

  // The rules in order, without looking at the area, on record `index` whose header was read
  // (see Rule::Apply): true after a move or a delete, which end the record's processing.
  bool ApplyRules(MessageStore& db, int index, const RecordHeader& header,
                  const MessageFields& fields, MsgIdSerials& serials,
                  std::vector<bool>& deleted) const;

 private:
  std::string area_;
};

// The rule book.
class RuleBook : public OwnedList<AreaRules> {
 public:
  // Adds the rules of the section's lines to the rule book. A block whose area is already in
  // the book gets the new rules after its old ones; a new block is appended only when it holds
  // a rule. Lines of no meaning are left out; when `dropped` is given, each of them (empty and
  // ';' lines aside) is appended to it, in line order.
  void LoadFromStrings(const std::vector<std::string>& lines,
                       std::vector<DroppedLine>* dropped = nullptr);

  // Index of the first block whose area equals `name` upper-cased, or -1.
  int IndexOfArea(std::string_view name) const;

  // Visits once each, in store order, the records present when it starts, trying for each the
  // blocks in book order up to the first that is done with it: a block of the record's area
  // (upper-cased), or one whose rule moved or deleted it. Copies are appended, get their MsgId
  // from `serials` and are never visited. Deleted records are removed in one pass at the end,
  // leaving the store exactly as deleting them one by one would. Errors of the store pass on,
  // the records deleted so far removed first.
  void Apply(MessageStore& db, MsgIdSerials& serials) const;

 private:
  class OwnBlocks;
  // The blocks of area "$ALL$", in book order.
  std::vector<int> AllAreaBlocks() const;
};

}  // namespace vandrel

#endif  // VANDREL_FILTER_RULE_BOOK_H_
