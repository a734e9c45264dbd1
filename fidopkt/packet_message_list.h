// The packed messages of one packet, in file order, owned by the list.
#ifndef VANDREL_FIDOPKT_PACKET_MESSAGE_LIST_H_
#define VANDREL_FIDOPKT_PACKET_MESSAGE_LIST_H_

#include <memory>
#include <vector>

#include "fidopkt/packet_message.h"

namespace vandrel {

// Every index-taking operation raises ListError "List index exceeds bounds (%d)" for an index
// outside 0 .. Count() - 1, before anything is freed. Slots may hold no message (nullptr).
class PacketMessageList {
 public:
  PacketMessageList() = default;
  PacketMessageList(const PacketMessageList&) = delete;
  PacketMessageList& operator=(const PacketMessageList&) = delete;
  virtual ~PacketMessageList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  // The message at `index` (nullptr for an empty slot); the list keeps ownership.
  virtual PacketMessage* GetItem(int index) const;
  // Frees the message at `index`, then takes ownership of `message` there. On an index error
  // `message` is left with the caller.
  virtual void SetItem(int index, std::unique_ptr<PacketMessage>&& message);
  // Appends a new empty message and returns it; the list owns it.
  virtual PacketMessage& AddNew();
  // Frees the message at `index` and closes the gap.
  virtual void Delete(int index);
  // Frees every message, from the first on, and empties the list.
  virtual void Clear();

 private:
  void CheckIndex(int index) const;

  std::vector<std::unique_ptr<PacketMessage>> items_;
};

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_PACKET_MESSAGE_LIST_H_
