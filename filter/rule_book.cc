// Parsing of the rule book and the filter pass over the message store.
#include "filter/rule_book.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "filter/filter_syntax.h"
#include "util/strutil.h"

namespace vandrel {

namespace {

std::string AreaName(std::string_view text) {
  std::string name = UpperAscii(text);
  if (name.size() > AreaRules::kMaxAreaLength) name.resize(AreaRules::kMaxAreaLength);
  return name;
}

// Why a line is dropped.
constexpr const char* kOutsideBlock = "outside an area block";
constexpr const char* kNoRuleLine = "not an area:, mask: or action: line";
constexpr const char* kNoAction = "not an action (copy AREA, move AREA or delete)";
constexpr const char* kMaskWithoutAction = "a mask without an action after it";
constexpr const char* kActionWithoutMask = "an action without a mask before it";

void Drop(std::vector<DroppedLine>* dropped, size_t index, const char* reason) {
  if (dropped) dropped->push_back({index, reason});
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

}  // namespace

Rule::LineKind Rule::ParseLine(std::string_view line, bool check_only) {
  if (HasKey(line, "mask")) {
    if (!check_only) masks.AddMask(KeyValue(line, "mask"));
    return LineKind::kMask;
  }
  if (HasKey(line, "action")) {
    actions.AddAction(TrimChars(KeyValue(line, "action"), kFilterBlanks));
    return LineKind::kAction;
  }
  return LineKind::kOther;
}

ActionKind Rule::Apply(MessageStore& db, int index, const RecordHeader& header,
                       const MessageFields& fields, MsgIdSerials& serials,
                       std::vector<bool>& deleted) const {
  assert(index >= 0 && static_cast<size_t>(index) < deleted.size());
  if (!masks.Matches(fields)) return ActionKind::kNone;
  RecordHeader working = header;
  ActionKind result = ActionKind::kNone;
  for (int a = 0; a < actions.Count(); ++a) {
    const Action& action = *actions.Item(a);
    result = action.kind;
    if (action.kind == ActionKind::kCopy) {
      working.SetArea(action.target);
      working.SetMsgId(serials.Next());
      db.AddRecordCopy(index, working);
    } else if (action.kind == ActionKind::kMove) {
      working.SetArea(action.target);
      db.SetHeader(index, working);
      break;
    } else if (action.kind == ActionKind::kDelete) {
      deleted[index] = true;
      break;
    }
  }
  return result;
}

AreaRules::AreaRules(std::string_view area_name) : area_(AreaName(area_name)) {}

void AreaRules::ParseRules(const std::vector<std::string>& lines, size_t* index,
                           std::vector<DroppedLine>* dropped) {
  auto rule = std::make_unique<Rule>();
  bool in_actions = false;
  // The lines of the rule being read, dropped with it when it lacks masks or actions.
  std::vector<size_t> mask_lines, action_lines;
  auto close_rule = [&] {
    if (rule->masks.Count() > 0 && rule->actions.Count() > 0) {
      Add(std::move(rule));
    } else {
      for (size_t at : mask_lines) Drop(dropped, at, kMaskWithoutAction);
      for (size_t at : action_lines) Drop(dropped, at, kActionWithoutMask);
    }
    mask_lines.clear();
    action_lines.clear();
    rule = std::make_unique<Rule>();
  };
  while (*index < lines.size()) {
    const std::string& line = lines[*index];
    if (line.empty() || line[0] == ';') {
      ++*index;
      continue;
    }
    if (line[0] == '[' || HasKey(line, "area")) break;
    const int actions_before = rule->actions.Count();
    const Rule::LineKind kind = rule->ParseLine(line, in_actions);
    if (kind == Rule::LineKind::kMask && in_actions) {
      // A mask after actions begins the next rule; the same line is read again into it.
      in_actions = false;
      close_rule();
      continue;
    }
    if (kind == Rule::LineKind::kMask) {
      mask_lines.push_back(*index);
    } else if (kind == Rule::LineKind::kAction) {
      in_actions = true;
      if (rule->actions.Count() > actions_before)
        action_lines.push_back(*index);
      else
        Drop(dropped, *index, kNoAction);
    } else {
      Drop(dropped, *index, kNoRuleLine);
    }
    ++*index;
  }
  close_rule();
}

bool AreaRules::ApplyRules(MessageStore& db, int index, const RecordHeader& header,
                           const MessageFields& fields, MsgIdSerials& serials,
                           std::vector<bool>& deleted) const {
  for (const auto& rule : items()) {
    const ActionKind kind = rule->Apply(db, index, header, fields, serials, deleted);
    if (kind == ActionKind::kMove || kind == ActionKind::kDelete) return true;
  }
  return false;
}

void RuleBook::LoadFromStrings(const std::vector<std::string>& lines,
                               std::vector<DroppedLine>* dropped) {
  const size_t dropped_before = dropped ? dropped->size() : 0;
  size_t index = 0;
  while (index < lines.size()) {
    const std::string& line = lines[index];
    if (!HasKey(line, "area")) {
      if (!line.empty() && line[0] != ';') Drop(dropped, index, kOutsideBlock);
      ++index;
      continue;
    }
    const std::string name = AreaName(TrimChars(KeyValue(line, "area"), kFilterBlanks));
    const int existing = IndexOfArea(name);
    std::unique_ptr<AreaRules> fresh;
    AreaRules* block;
    if (existing >= 0) {
      block = Item(existing);
    } else {
      fresh = std::make_unique<AreaRules>(name);
      block = fresh.get();
    }
    ++index;
    block->ParseRules(lines, &index, dropped);
    if (fresh && fresh->Count() > 0) Add(std::move(fresh));
  }
  // A rule's lines are dropped when it closes, after lines that come later.
  if (dropped)
    std::stable_sort(dropped->begin() + static_cast<std::ptrdiff_t>(dropped_before), dropped->end(),
                     [](const DroppedLine& a, const DroppedLine& b) { return a.index < b.index; });
}

int RuleBook::IndexOfArea(std::string_view name) const {
  const std::string upper = UpperAscii(name);
  for (int i = 0; i < Count(); ++i)
    if (items()[i]->Area() == upper) return i;
  return -1;
}

// For a record of area A the blocks tried are the "$ALL$" blocks before A's first block, then
// that block, which ends the record's processing; other blocks never concern it.
std::vector<int> RuleBook::AllAreaBlocks() const {
  std::vector<int> all_blocks;
  for (int b = 0; b < Count(); ++b)
    if (items()[b]->Area() == kAllAreas) all_blocks.push_back(b);
  return all_blocks;
}

// The first block of each area; records of one area usually come together, so the last area's
// block is remembered.
class RuleBook::OwnBlocks {
 public:
  explicit OwnBlocks(const RuleBook& book) : count_(book.Count()) {
    for (int b = 0; b < count_; ++b) first_block_.emplace(book.items()[b]->Area(), b);
  }

  // The block of `area` (any case); the book's Count() for none.
  int Of(std::string_view area) {
    char upper[RecordHeader::kAreaSize];
    for (size_t k = 0; k < area.size(); ++k) upper[k] = UpperAscii(area[k]);
    const std::string_view key(upper, area.size());
    if (last_own_ < 0 || key != std::string_view(last_area_, last_area_size_)) {
      const auto found = first_block_.find(key);
      last_own_ = found == first_block_.end() ? count_ : found->second;
      std::memcpy(last_area_, upper, area.size());
      last_area_size_ = area.size();
    }
    return last_own_;
  }

 private:
  const int count_;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> first_block_;
  char last_area_[RecordHeader::kAreaSize];
  size_t last_area_size_ = 0;
  int last_own_ = -1;
};

// Deleting records one by one would move the rest of the store down each time. Marking them
// keeps every visited record at its original index, so AddRecordCopy sees the same source and
// appends after the whole original range, which is where copies end up either way once the
// marked records are gone.
void RuleBook::Apply(MessageStore& db, MsgIdSerials& serials) const {
  const int count = db.Count();
  if (count == 0 || Count() == 0) return;

  const std::vector<int> all_blocks = AllAreaBlocks();
  OwnBlocks own_blocks(*this);
  std::vector<bool> deleted(count, false);
  try {
    for (int index = 0; index < count; ++index) {
      // Records lie scattered in memory; asking for the next ones' headers ahead hides most of
      // the cache misses of the pass.
      constexpr int kAhead = 8;
      db.PrefetchAhead(index, kAhead, RecordHeader::kSize);
      const RecordHeader header = db.GetHeader(index);
      const int own = own_blocks.Of(header.Area());
      const MessageFields fields = MessageFields::Of(header);
      bool done = false;
      for (const int b : all_blocks) {
        if (b >= own) break;
        if ((done = items()[b]->ApplyRules(db, index, header, fields, serials, deleted))) break;
      }
      if (!done && own < Count())
        items()[own]->ApplyRules(db, index, header, fields, serials, deleted);
    }
  } catch (...) {
    // Leave the store as the one-by-one deletes would have left it so far.
    db.RemoveMarked(deleted);
    throw;
  }
  db.RemoveMarked(deleted);
}

}  // namespace vandrel
