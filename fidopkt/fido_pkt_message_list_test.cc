// Ownership and index checks of the message list.
#include "fidopkt/fido_pkt_message_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace vandrel {
namespace {

// Records the order in which messages are freed.
class TracedMessage : public TFidoPktMessage {
 public:
  TracedMessage(int id, std::vector<int>* freed) : id_(id), freed_(freed) {}
  ~TracedMessage() override { freed_->push_back(id_); }

 private:
  int id_;
  // Not owned: the vector must outlive every message that points to it, so the tests declare it
  // before the list.
  std::vector<int>* freed_;
};

// Three traced messages 0, 1, 2 in slots 0, 1, 2.
void Fill(TFidoPktMessageList& list, std::vector<int>* freed) {
  for (int i = 0; i < 3; ++i) {
    // The list makes plain messages itself, so a traced one has to replace each through SetItem;
    // the plain one freed then records nothing.
    list.AddNew();
    std::unique_ptr<TFidoPktMessage> m = std::make_unique<TracedMessage>(i, freed);
    list.SetItem(i, std::move(m));
  }
  // Drops ids left by an earlier list, so that a test which fills twice with one vector starts
  // from an empty record.
  freed->clear();
}

// Runs f and compares the whole error text, index included; returning without an error is a
// failure too.
template <class F>
void ExpectIndexError(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(FidoPktMessageListTest, AddNewGivesAnEmptyMessage) {
  TFidoPktMessageList list;
  TFidoPktMessage& m = list.AddNew();
  EXPECT_EQ(list.Count(), 1);
  // The list holds pointers, so the reference from AddNew and the pointer from GetItem must be the
  // same object.
  EXPECT_EQ(list.GetItem(0), &m);
  EXPECT_TRUE(m.Lines.empty());
  EXPECT_TRUE(m.Kludges.empty());
  EXPECT_TRUE(m.SeenBy.empty());
  EXPECT_EQ(m.MsgId, 0u);
  EXPECT_EQ(m.Area, "");
}

TEST(FidoPktMessageListTest, DestroyAndClearFreeEachMessageOnceInOrder) {
  std::vector<int> freed;
  {
    TFidoPktMessageList list;
    Fill(list, &freed);
  }
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));

  TFidoPktMessageList list;
  Fill(list, &freed);
  list.Clear();
  EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(FidoPktMessageListTest, SetItemFreesTheOldMessageAndSkipsAnEmptySlot) {
  std::vector<int> freed;
  TFidoPktMessageList list;
  Fill(list, &freed);
  list.SetItem(1, nullptr);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.GetItem(1), nullptr);
  std::unique_ptr<TFidoPktMessage> m = std::make_unique<TracedMessage>(7, &freed);
  // Kept for the comparison below, since m is null once the list has taken the message.
  TFidoPktMessage* raw = m.get();
  list.SetItem(1, std::move(m));
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.GetItem(1), raw);
  list.Clear();
  // Clear goes by slot, not by id: after the earlier 1 come slot 0, then 7 in slot 1, then 2.
  EXPECT_EQ(freed, (std::vector<int>{1, 0, 7, 2}));
}

TEST(FidoPktMessageListTest, DeleteFreesAndShifts) {
  std::vector<int> freed;
  TFidoPktMessageList list;
  Fill(list, &freed);
  TFidoPktMessage* last = list.GetItem(2);
  list.Delete(1);
  EXPECT_EQ(freed, std::vector<int>{1});
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(1), last);
  list.SetItem(0, nullptr);
  list.Delete(0);  // an empty slot is removed without freeing anything more
  // Message 2 has moved down from slot 1 to slot 0 by now, so this call frees it.
  list.Delete(0);
  EXPECT_EQ(freed, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(list.Count(), 0);
}

TEST(FidoPktMessageListTest, IndexErrorsComeBeforeAnyFreeing) {
  std::vector<int> freed;
  TFidoPktMessageList list;
  Fill(list, &freed);
  ExpectIndexError([&] { list.GetItem(3); }, "List index exceeds bounds (3)");
  ExpectIndexError([&] { list.GetItem(-1); }, "List index exceeds bounds (-1)");
  ExpectIndexError([&] { list.Delete(3); }, "List index exceeds bounds (3)");
  std::unique_ptr<TFidoPktMessage> m = std::make_unique<TracedMessage>(9, &freed);
  // SetItem takes an rvalue reference and checks the index before moving from it, so the throw
  // leaves m untouched; a by-value parameter would have freed message 9.
  ExpectIndexError([&] { list.SetItem(-5, std::move(m)); }, "List index exceeds bounds (-5)");
  EXPECT_TRUE(freed.empty());
  EXPECT_NE(m, nullptr);  // still the caller's
  EXPECT_EQ(list.Count(), 3);

  // With a count of 0 even index 0 is out of range.
  TFidoPktMessageList empty;
  ExpectIndexError([&] { empty.GetItem(0); }, "List index exceeds bounds (0)");
}

}  // namespace
}  // namespace vandrel
