// The owned list: every item freed exactly once, in index order, and never before a bad index
// is reported.
#include "util/owned_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

// Writes its id into the log when freed.
struct Tracked {
  // Checks OwnedList with items that record their own destruction. Fill adds items numbered from 0
  // whose destructors append to the fixture's freed_ log, so a test can compare which items were
  // freed and in what order, while Ids reads back the ones still held. The log keeps growing
  // through a test unless the test clears it.
  Tracked(int id, std::vector<int>* log) : id(id), log(log) {}
  ~Tracked() { log->push_back(id); }
  int id;
  std::vector<int>* log;
};

class OwnedListTest : public ::testing::Test {
 protected:
  void Fill(OwnedList<Tracked>& list, int n) {
    for (int i = 0; i < n; ++i) list.Add(std::make_unique<Tracked>(i, &freed_));
  }
  std::vector<int> Ids(const OwnedList<Tracked>& list) {
    std::vector<int> ids;
    for (int i = 0; i < list.Count(); ++i) ids.push_back(list.Item(i)->id);
    return ids;
  }
  // The items hold a pointer to this log, so it must outlive them; the lists are locals of the
  // test bodies and are destroyed before the fixture.
  std::vector<int> freed_;
};

TEST_F(OwnedListTest, ClearOnEmptyFreesNothing) {
  OwnedList<Tracked> list;
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(freed_.empty());
  Fill(list, 2);  // usable again
  EXPECT_EQ(list.Count(), 2);
}

TEST_F(OwnedListTest, ClearFreesInIndexOrderAndListIsReusable) {
  OwnedList<Tracked> list;
  Fill(list, 3);
  list.Clear();
  EXPECT_EQ(freed_, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.Count(), 0);
  Fill(list, 1);
  EXPECT_EQ(Ids(list), (std::vector<int>{0}));
}

TEST_F(OwnedListTest, DeleteLastIndexMovesNothing) {
  OwnedList<Tracked> list;
  Fill(list, 4);
  // Raw pointers taken before the delete show that the remaining items are the same objects, not
  // merely items with equal ids.
  Tracked* first_three[] = {list.Item(0), list.Item(1), list.Item(2)};
  list.Delete(3);
  EXPECT_EQ(freed_, (std::vector<int>{3}));
  ASSERT_EQ(list.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.Item(i), first_three[i]);
}

TEST_F(OwnedListTest, DeleteWhileWalkingVisitsEveryItemOnce) {
  OwnedList<Tracked> list;
  Fill(list, 7);
  std::vector<int> visited;
  // Delete the even ids; after a delete the next item sits at the same index.
  for (int i = 0; i < list.Count();) {
    visited.push_back(list.Item(i)->id);
    // Deleting id 0 leaves id 1 at index 0, so advancing after a delete as well would skip id 1.
    if (list.Item(i)->id % 2 == 0) {
      list.Delete(i);
    } else {
      ++i;
    }
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(freed_, (std::vector<int>{0, 2, 4, 6}));
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 3, 5}));
}

TEST_F(OwnedListTest, DestructionFreesEveryItemInIndexOrder) {
  {
    // The inner scope destroys the list while freed_ can still be read.
    OwnedList<Tracked> list;
    Fill(list, 5);
  }
  EXPECT_EQ(freed_, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(OwnedListTest, BadIndexRaisesBeforeAnythingIsFreed) {
  OwnedList<Tracked> list;
  Fill(list, 2);
  struct Case {
    int index;
    const char* text;
  } cases[] = {
      {2, "List index exceeds bounds (2)"},
      {-1, "List index exceeds bounds (-1)"},
      {1000, "List index exceeds bounds (1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ExpectThrowMsg<ListError>([&] { list.Delete(c.index); }, c.text);
    ExpectThrowMsg<ListError>([&] { list.Item(c.index); }, c.text);
  }
  // Checked once after all the cases, because none of the failed calls may have changed the list.
  EXPECT_TRUE(freed_.empty());
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 1}));

  // With no items, even index 0 is out of range.
  OwnedList<Tracked> empty;
  ExpectThrowMsg<ListError>([&] { empty.Delete(0); }, "List index exceeds bounds (0)");
}

TEST_F(OwnedListTest, RemoveMarkedKeepsOrderOfTheRest) {
  struct Case {
    std::vector<bool> marked;
    std::vector<int> kept;
    std::vector<int> freed;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}, {}},
      {{true, false, true, false, true}, {1, 3}, {0, 2, 4}},
      {{false, true, true}, {0, 3, 4}, {1, 2}},  // shorter than the list: the rest stays
      {{true, true, true, true, true}, {}, {0, 1, 2, 3, 4}},
      {{false, false, false, false, true, true}, {0, 1, 2, 3}, {4}},  // longer: extra ignored
  };
  for (const Case& c : cases) {
    OwnedList<Tracked> list;
    Fill(list, 5);
    // Drops what the previous case logged, including the kept items that its closing Clear freed.
    freed_.clear();
    // With the marks false, true, true, items 1 and 2 are freed, then 3 moves to index 1 and 4 to
    // index 2.
    list.RemoveMarked(c.marked);
    EXPECT_EQ(Ids(list), c.kept);
    EXPECT_EQ(freed_, c.freed);
    list.Clear();
  }
}

}  // namespace
}  // namespace vandrel
