// The message list's ownership rules.
#include "fidopkt/fido_pkt_message_list.h"

#include "platform/errors.h"

namespace vandrel {

void TFidoPktMessageList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EListError(index);
}

TFidoPktMessage* TFidoPktMessageList::GetItem(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].get();
}

void TFidoPktMessageList::SetItem(int index, std::unique_ptr<TFidoPktMessage>&& message) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)] = std::move(message);
}

TFidoPktMessage& TFidoPktMessageList::AddNew() {
  items_.push_back(std::make_unique<TFidoPktMessage>());
  return *items_.back();
}

void TFidoPktMessageList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TFidoPktMessageList::Clear() {
  // Freed from the first on, as the list has always done.
  for (auto& item : items_) item.reset();
  items_.clear();
}

}  // namespace vandrel
