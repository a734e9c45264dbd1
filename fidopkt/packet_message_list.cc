// The message list's ownership rules.
#include "fidopkt/packet_message_list.h"

#include "util/errors.h"

namespace vandrel {

void PacketMessageList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw ListError(index);
}

PacketMessage* PacketMessageList::GetItem(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].get();
}

void PacketMessageList::SetItem(int index, std::unique_ptr<PacketMessage>&& message) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)] = std::move(message);
}

PacketMessage& PacketMessageList::AddNew() {
  items_.push_back(std::make_unique<PacketMessage>());
  return *items_.back();
}

void PacketMessageList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void PacketMessageList::Clear() {
  // Freed from the first on, as the list has always done.
  for (auto& item : items_) item.reset();
  items_.clear();
}

}  // namespace vandrel
