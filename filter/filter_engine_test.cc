// Tests of the filter pass over a message store.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "filter/rule_book.h"
#include "filter/testing/rule_book_reference.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "palmdb/testing/store_contents.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"

namespace vandrel {
namespace {

using Lines = std::vector<std::string>;

// Runs rule books over small message stores and checks which records remain, in what order and
// with which ids. Rules are text lines: an area line opens a block, mask lines select messages and
// action lines say what happens to them. AddRecords fills a store, RuleBook::Apply makes the pass,
// taking ids for copies from a MsgIdSerials, and DescribeRecords turns the result into "area#id"
// strings. Further tests compare header bytes, call single rules and blocks directly, and set the
// pass against ReferenceApply on random input.
constexpr DateTime kNow = 45000.5;
// AddRecords numbers its records from 1, so an id of 1000 or more in an expected list marks a
// copy, or a record moved after it was copied.
constexpr uint32_t kFirstId = 1000;

// The cases fill this by position: area, subject, from, to, address. As the fields are all
// strings, a changed order would still compile and would silently alter what the masks see.
struct Rec {
  std::string area;
  std::string subject = "Hello";
  std::string from = "Ann";
  std::string to = "All";
  std::string addr = "2:5020/1";
};

void AddRecords(MessageStore& db, const std::vector<Rec>& records) {
  for (const Rec& r : records) {
    // In a store that began empty the nth record gets id n and the text "text n", which lets the
    // tests trace a record back to its source.
    const auto msg_id = static_cast<uint32_t>(db.Count() + 1);
    AddMail(db, {.msg_id = msg_id,
                 .area = r.area,
                 .subject = r.subject,
                 .from = r.from,
                 .to = r.to,
                 .origin = r.addr,
                 .date = 45000.25 + db.Count(),
                 .text = "text " + std::to_string(msg_id)});
  }
}

// Members are built in the order of their declaration, so platform_ must stay ahead of db_, which
// is constructed from it. GoogleTest builds a new fixture for each test, so the store starts empty
// and the ids start at 1000 again.
class FilterEngineTest : public ::testing::Test {
 protected:
  FilterEngineTest() : platform_(HostPlatform(), kNow), db_(platform_) {}
  FixedClockPlatform platform_;
  MessageStore db_;
  MsgIdSerials serials_{kFirstId};
};

struct EngineCase {
  const char* label;
  Lines rules;
  std::vector<Rec> records;
  std::vector<std::string> expected;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// EngineCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.label; }

// The parameter is mixed in here, so FilterEngineTest itself stays usable for the plain TEST_F
// tests below.
class ApplyTest : public FilterEngineTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(ApplyTest, LeavesTheStoreAsExpected) {
  const EngineCase& c = GetParam();
  RuleBook book;
  book.LoadFromStrings(c.rules);
  AddRecords(db_, c.records);
  book.Apply(db_, serials_);
  EXPECT_EQ(DescribeRecords(db_), c.expected);
}

// A record of X meets its own block first: it is copied, and the later delete no longer reaches
// it. A record of Z has no block of its own, falls through to $ALL$ and is deleted.
const Lines kCopyXThenDeleteAll = {"area:X",     "mask:*", "action:copy Y",
                                   "area:$ALL$", "mask:*", "action:delete"};
// The same blocks the other way round: the delete finishes a record of X before its own block gets
// a turn.
const Lines kDeleteAllThenCopyX = {"area:$ALL$", "mask:*", "action:delete",
                                   "area:X",     "mask:*", "action:copy Y"};

// Surviving records keep their places, a moved one included, and copies are appended in the order
// they are made; the pass does not visit them. With "copy A" then "move B", X#1 is copied as
// A#1000 and then becomes B#1000 itself. In the case of two all-areas lines, X#1 stops at its own
// block although nothing fits there, while Z#2 is copied as C#1000 and then deleted by the second
// line's rule. In masks the second field is the origin address and the fourth the subject.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTest,
    ::testing::Values(
        EngineCase{"empty store", kCopyXThenDeleteAll, {}, {}},
        EngineCase{"empty rule book", {}, {{"X"}, {"Z"}}, {"X#1", "Z#2"}},
        EngineCase{"copy X then delete all: the block of X ends its processing",
                   kCopyXThenDeleteAll,
                   {{"X"}, {"Z"}, {"X"}, {"Z"}},
                   {"X#1", "X#3", "Y#1000", "Y#1001"}},
        EngineCase{"delete all then copy X: everything deleted, no copy",
                   kDeleteAllThenCopyX,
                   {{"X"}, {"Z"}, {"X"}},
                   {}},
        EngineCase{"copy A and copy B: two copies with new ids",
                   {"area:X", "mask:*", "action:copy A", "action:copy B"},
                   {{"X"}, {"Z"}},
                   {"X#1", "Z#2", "A#1000", "B#1001"}},
        EngineCase{"copy A then move B: the move takes the copy's id",
                   {"area:X", "mask:*", "action:copy A", "action:move B"},
                   {{"X"}, {"X"}},
                   {"B#1000", "B#1001", "A#1000", "A#1001"}},
        EngineCase{"move A then copy B: only the move",
                   {"area:X", "mask:*", "action:move A", "action:copy B"},
                   {{"X"}, {"Z"}},
                   {"A#1", "Z#2"}},
        EngineCase{
            "a run of deletes: every record still visited once",
            {"area:$ALL$", "mask:*", "action:copy SEEN", "mask:*,*,*,spam*", "action:delete"},
            {{"X", "spam 1"},
             {"X", "spam 2"},
             {"X", "ham"},
             {"Y", "spam 3"},
             {"Y", "spam 4"},
             {"Y", "spam 5"},
             {"X", "ham"}},
            {"X#3", "X#7", "SEEN#1000", "SEEN#1001", "SEEN#1002", "SEEN#1003", "SEEN#1004",
             "SEEN#1005", "SEEN#1006"}},
        EngineCase{"deleting the last records",
                   {"area:Y", "mask:*", "action:delete"},
                   {{"X"}, {"Y"}, {"Y"}},
                   {"X#1"}},
        EngineCase{
            "own block without a fitting rule: no later block tried",
            {"area:X", "mask:nobody", "action:delete", "area:$ALL$", "mask:*", "action:delete"},
            {{"X"}, {"Z"}, {"x"}},
            {"X#1", "x#3"}},
        EngineCase{"an all-areas block that only copies lets the area block run",
                   {"area:$ALL$", "mask:*", "action:copy ALL", "area:X", "mask:*", "action:move M"},
                   {{"X"}, {"Z"}},
                   {"M#1", "Z#2", "ALL#1000", "ALL#1001"}},
        EngineCase{
            "two all-areas lines form one block, tried after a copy, not after the own block",
            {"area:X", "mask:nobody", "action:delete", "area:$ALL$", "mask:*", "action:copy C",
             "area:$all$", "mask:*", "action:delete"},
            {{"X"}, {"Z"}},
            {"X#1", "C#1000"}},
        EngineCase{"a record of area $ALL$ goes through the all-areas block once",
                   {"area:$ALL$", "mask:*", "action:copy C", "area:Q", "mask:*", "action:delete"},
                   {{"$all$"}, {"Q"}},
                   {"$all$#1", "C#1000", "C#1001"}},
        EngineCase{"moved records are not tried under their new area",
                   {"area:X", "mask:*", "action:move Y", "area:Y", "mask:*", "action:delete"},
                   {{"X"}, {"Y"}, {"X"}},
                   {"Y#1", "Y#3"}},
        EngineCase{"case-sensitive masks",
                   {"area:$ALL$", "mask:*,*,*,spam*", "action:delete"},
                   {{"X", "SPAM offer"}, {"X", "spam offer"}, {"X", "Spam"}},
                   {"X#1", "X#3"}},
        EngineCase{"area names compare in upper case",
                   {"area:local.test", "mask:*", "action:move DONE"},
                   {{"LOCAL.TEST"}, {"Local.Test"}, {"LOCAL.TES"}, {"LOCAL.TEST "}},
                   {"DONE#1", "DONE#2", "LOCAL.TES#3", "LOCAL.TEST #4"}},
        EngineCase{"the first fitting mask of several; unset fields fit anything",
                   {"area:LOCAL.TEST", "mask:*,*,Sysop,*", "mask:Sysop", "action:copy PERSONAL"},
                   {{"LOCAL.TEST", "a", "Ann", "Sysop"},
                    {"LOCAL.TEST", "b", "Sysop", "All"},
                    {"LOCAL.TEST", "c", "sysop", "All"},
                    {"OTHER", "d", "Sysop", "Sysop"}},
                   {"LOCAL.TEST#1", "LOCAL.TEST#2", "LOCAL.TEST#3", "OTHER#4", "PERSONAL#1000",
                    "PERSONAL#1001"}},
        EngineCase{"origin address mask",
                   {"area:$ALL$", "mask:*,2:5020/#*,*,*", "action:delete"},
                   {{"X", "a", "Ann", "All", "2:5020/1"}, {"X", "b", "Ann", "All", "2:5030/1"}},
                   {"X#2"}},
        EngineCase{"empty area name block",
                   {"area:", "mask:*", "action:move NONE"},
                   {{""}, {"X"}},
                   {"NONE#1", "X#2"}}));

TEST_F(FilterEngineTest, CopiesKeepTheSourceTextAndHeader) {
  AddRecords(db_, {{"X", "Subj", "Ann", "Bob", "2:5020/9"}});
  RuleBook book;
  book.LoadFromStrings({"area:X", "mask:*", "action:copy Y"});
  book.Apply(db_, serials_);
  ASSERT_EQ(db_.Count(), 2);
  // The text comes from the source unchanged: it still says 1 although the copy's id is 1000.
  EXPECT_EQ(db_.GetText(1), "text 1");
  // The expected header is the source's own with just the area and the id replaced, so a
  // difference anywhere else fails the comparison.
  RecordHeader expected = db_.GetHeader(0);
  expected.SetArea("Y");
  expected.SetMsgId(kFirstId);
  const RecordHeader copy = db_.GetHeader(1);
  // The views are given the full header size, so zero bytes inside the header do not cut the
  // comparison short.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(copy.bytes), RecordHeader::kSize),
            std::string_view(reinterpret_cast<const char*>(expected.bytes), RecordHeader::kSize));
}

TEST_F(FilterEngineTest, FortyCharacterTargetLeavesDateTextIntact) {
  const std::string target(40, 'T');
  AddRecords(db_, {{"C"}, {"M"}});
  // Both dates are taken before the pass, because the move rewrites record 1 in place.
  const std::string date_copy(db_.GetHeader(0).DateText());
  const std::string date_move(db_.GetHeader(1).DateText());
  // If the date text were empty, the comparisons at the end could pass without proving anything.
  ASSERT_FALSE(date_copy.empty());
  RuleBook book;
  // The copy's target has 45 characters and must be cut to 40; the move's target has exactly 40.
  // Both paths write the area field, so both are tried at its limit.
  book.LoadFromStrings({"area:C", "mask:*", "action:copy " + target + "EXTRA", "area:M", "mask:*",
                        "action:move " + target});
  book.Apply(db_, serials_);
  ASSERT_EQ(db_.Count(), 3);
  // Record 1 is the moved one and record 2 the appended copy; record 0, the copy's source, keeps
  // its area.
  for (int i : {1, 2}) {
    const RecordHeader h = db_.GetHeader(i);
    EXPECT_EQ(h.Area(), target) << i;
    // The field is full: no NUL inside it.
    EXPECT_NE(h.bytes[RecordHeader::kAreaOffset + 39], 0) << i;
  }
  EXPECT_EQ(db_.GetHeader(1).DateText(), date_move);  // the moved record
  EXPECT_EQ(db_.GetHeader(2).DateText(), date_copy);  // the copy
  EXPECT_EQ(db_.GetHeader(0).Area(), "C");
}

TEST_F(FilterEngineTest, LevelsGiveTheirResults) {
  AddRecords(db_, {{"X"}, {"X"}});
  RuleBook book;
  // The first block holds three rules, a delete that fits nobody here, a copy and a delete; the
  // second is an all-areas block that only copies.
  book.LoadFromStrings({"area:X", "mask:nobody", "action:delete", "mask:*", "action:copy A",
                        "mask:*", "action:delete", "area:$ALL$", "mask:*", "action:copy B"});
  const AreaRules& block = *book.Item(0);
  // One flag for each record present at the start. Copies are appended behind these and have no
  // flag.
  std::vector<bool> deleted(2, false);
  const RecordHeader first = db_.GetHeader(0);
  const MessageFields first_fields = MessageFields::Of(first);
  // A rule that does not fit reports kNone and uses up no id: the copy made next still gets 1000.
  EXPECT_EQ(block.Item(0)->Apply(db_, 0, first, first_fields, serials_, deleted),
            ActionKind::kNone);
  EXPECT_EQ(block.Item(1)->Apply(db_, 0, first, first_fields, serials_, deleted),
            ActionKind::kCopy);
  // The copy is in the store as soon as the rule returns.
  EXPECT_EQ(db_.Count(), 3);
  const RecordHeader second = db_.GetHeader(1);
  const MessageFields second_fields = MessageFields::Of(second);
  // For record 1 the first rule does not fit, the second makes A#1001 and the third deletes. The
  // result true means that no further block may handle the record.
  EXPECT_TRUE(block.ApplyRules(db_, 1, second, second_fields, serials_, deleted));
  // The delete only marks the record; the copy made before it stays.
  EXPECT_EQ(deleted, (std::vector<bool>{false, true}));
  EXPECT_EQ(DescribeRecords(db_), (std::vector<std::string>{"X#1", "X#2", "A#1000", "A#1001"}));
  // An all-areas block that only copies is not done with the record.
  EXPECT_FALSE(book.Item(1)->ApplyRules(db_, 1, second, second_fields, serials_, deleted));
  // The copy to B is the fifth record. It is made although record 1 is already marked, so
  // ApplyRules does not itself pass over marked records.
  EXPECT_EQ(db_.Count(), 5);
}

// Takes the stored records whole, so the random test also notices differences that "area#id" would
// hide.
std::vector<std::string> Records(const MessageStore& db) {
  std::vector<std::string> out;
  for (int i = 0; i < db.Count(); ++i) out.emplace_back(db.GetRecord(i));
  return out;
}

TEST(FilterEngineRandomTest, MarkedPassEqualsOneByOneDeletes) {
  FixedClockPlatform platform(HostPlatform(), kNow);
  // The standard fixes the output of mt19937, so with a constant seed the round number in a
  // failure leads back to the same input. Adding a draw or a list entry changes the rounds that
  // follow.
  std::mt19937 rng(7);
  // The list must not be empty, or the modulo would divide by zero.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> areas = {"A", "a", "B", "C", "$ALL$", "", "LONG.AREA.NAME"};
  const std::vector<std::string> names = {"Sysop", "sysop", "Ann", "", "Bob Smith"};
  const std::vector<std::string> subjects = {"spam", "SPAM", "Re: hi", "hi", "", "1234"};
  // Lines are drawn independently, so a book may start with a mask or an action, repeat an area or
  // contain unknown lines. Both passes use the same parsed book, so the comparison concerns the
  // pass and not the parsing.
  const std::vector<std::string> rule_lines = {"area:A",
                                               "area:b",
                                               "area:$all$",
                                               "area:C",
                                               "area:",
                                               "area:long.area.name",
                                               "[x]",
                                               "mask:*",
                                               "mask:Sysop",
                                               "mask:*,*,*,spam*",
                                               "mask:[Ann,Bob]*,*",
                                               "mask:*,*,*,#*",
                                               "mask:*,*,[!Sysop]*,Re: *",
                                               "mask:?*",
                                               "action:delete",
                                               "action:copy A",
                                               "action:copy Z",
                                               "action:move B",
                                               "action:move a",
                                               "action:bogus",
                                               "",
                                               ";x"};
  for (int round = 0; round < 400; ++round) {
    std::vector<Rec> records;
    // The count is drawn once, in the initialiser, and lies between 0 and 29, so an empty store
    // can occur as well.
    for (int i = static_cast<int>(rng() % 30); i > 0; --i)
      records.push_back({pick(areas), pick(subjects), pick(names), pick(names), "2:5020/1"});
    Lines lines;
    for (int i = static_cast<int>(rng() % 25); i > 0; --i) lines.push_back(pick(rule_lines));
    RuleBook book;
    book.LoadFromStrings(lines);

    // Each pass changes its store in place, so the two need separate stores with equal contents.
    MessageStore marked(platform), reference(platform);
    AddRecords(marked, records);
    AddRecords(reference, records);
    // With one shared source of ids the second pass would continue where the first stopped, and
    // its copies would differ.
    MsgIdSerials serials(kFirstId), reference_serials(kFirstId);
    book.Apply(marked, serials);
    ReferenceApply(book, reference, reference_serials);
    ASSERT_EQ(Records(marked), Records(reference)) << "round " << round;
    // Equal next ids mean that both passes took the same number of them. Next itself takes one,
    // which does no harm here because both objects end with the round.
    ASSERT_EQ(serials.Next(), reference_serials.Next()) << "round " << round;
  }
}

}  // namespace
}  // namespace vandrel
