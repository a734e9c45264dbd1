// Ownership and index checks of the message list.
#include "fidopkt/packet_message_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

namespace vandrel {
namespace {

// Records the order in which messages are freed.
class TracedMessage : public PacketMessage {
 public:
  // The vector is borrowed and must outlive the message, since the destructor appends to it; the
  // tests declare it before the list for that reason.
  TracedMessage(int id, std::vector<int>* freed) : id_(id), freed_(freed) {}
  // Runs although the list holds base class pointers, because PacketMessage's destructor is
  // virtual.
  ~TracedMessage() override { freed_->push_back(id_); }

 private:
  int id_;
  std::vector<int>* freed_;
};

// Three traced messages 0, 1, 2 in slots 0, 1, 2.
void Fill(PacketMessageList& list, std::vector<int>* freed) {
  for (int i = 0; i < 3; ++i) {
    // AddNew fills the slot with a plain, untraced message, which SetItem then frees without
    // leaving an entry in `freed`.
    list.AddNew();
    std::unique_ptr<PacketMessage> m = std::make_unique<TracedMessage>(i, freed);
    list.SetItem(i, std::move(m));
  }
  // Drops ids recorded by an earlier list, so a vector that is used twice starts empty the second
  // time.
  freed->clear();
}

// Passes only if `f` throws a ListError whose text matches exactly; an exception of another type
// is not caught here and fails the test through the framework.
template <class F>
void ExpectIndexError(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const ListError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(PacketMessageListTest, AddNewGivesAnEmptyMessage) {
  PacketMessageList list;
  PacketMessage& m = list.AddNew();
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0), &m);
  EXPECT_TRUE(m.lines.empty());
  EXPECT_TRUE(m.kludges.empty());
  EXPECT_TRUE(m.seen_by.empty());
  EXPECT_EQ(m.msg_id, 0u);
  EXPECT_EQ(m.area, "");
}

TEST(PacketMessageListTest, DestroyAndClearFreeEachMessageOnceInOrder) {
  std::vector<int> freed;
  {
    PacketMessageList list;
    Fill(list, &freed);
  }
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));

  PacketMessageList list;
  Fill(list, &freed);
  list.Clear();
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(PacketMessageListTest, SetItemFreesTheOldMessageAndSkipsAnEmptySlot) {
  std::vector<int> freed;
  PacketMessageList list;
  Fill(list, &freed);
  // Frees message 1 but keeps its slot, so messages 0 and 2 stay at their indexes.
  list.SetItem(1, nullptr);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.GetItem(1), nullptr);
  std::unique_ptr<PacketMessage> m = std::make_unique<TracedMessage>(7, &freed);
  PacketMessage* raw = m.get();
  list.SetItem(1, std::move(m));
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.GetItem(1), raw);
  list.Clear();
  // The slots held 0, 7 and 2, so Clear appends those ids after the 1 recorded earlier.
  EXPECT_EQ(freed, (std::vector<int>{1, 0, 7, 2}));
}

TEST(PacketMessageListTest, DeleteFreesAndShifts) {
  std::vector<int> freed;
  PacketMessageList list;
  Fill(list, &freed);
  // This pointer stays good across Delete, which shifts the owning pointers and not the messages
  // themselves.
  PacketMessage* last = list.GetItem(2);
  list.Delete(1);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(1), last);
  list.SetItem(0, nullptr);
  list.Delete(0);  // an empty slot is removed without freeing anything more
  list.Delete(0);
  EXPECT_EQ(freed, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(PacketMessageListTest, IndexErrorsComeBeforeAnyFreeing) {
  std::vector<int> freed;
  PacketMessageList list;
  Fill(list, &freed);
  ExpectIndexError([&] { list.GetItem(3); }, "List index exceeds bounds (3)");
  ExpectIndexError([&] { list.GetItem(-1); }, "List index exceeds bounds (-1)");
  ExpectIndexError([&] { list.Delete(3); }, "List index exceeds bounds (3)");
  std::unique_ptr<PacketMessage> m = std::make_unique<TracedMessage>(9, &freed);
  // SetItem takes an rvalue reference and checks the index before moving from it, so the throw
  // leaves message 9 in `m`.
  ExpectIndexError([&] { list.SetItem(-5, std::move(m)); }, "List index exceeds bounds (-5)");
  EXPECT_TRUE(freed.empty());
  EXPECT_NE(m, nullptr);  // still the caller's
  EXPECT_EQ(list.Count(), 3);

  PacketMessageList empty;
  ExpectIndexError([&] { empty.GetItem(0); }, "List index exceeds bounds (0)");
}

}  // namespace
}  // namespace vandrel
