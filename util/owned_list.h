// OwnedList: an ordered list that owns its items and frees each exactly once.
#ifndef VANDREL_UTIL_OWNED_LIST_H_
#define VANDREL_UTIL_OWNED_LIST_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vandrel {

template <class T>
class OwnedList {
 public:
  OwnedList() = default;
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  OwnedList(OwnedList&&) noexcept = default;
  OwnedList& operator=(OwnedList&&) noexcept = default;
  virtual ~OwnedList() { ClearItems(); }

  int Count() const { return static_cast<int>(items_.size()); }

  // REQUIRES nothing: an index outside 0 .. Count - 1 raises "List index exceeds bounds (%d)".
  T* Item(int index) const {
    CheckIndex(index);
    return items_[index].get();
  }

  // Appends; the list owns the item from now on. Returns its index.
  int Add(std::unique_ptr<T> item) {
    items_.push_back(std::move(item));
    return Count() - 1;
  }

  // Frees the item at `index` and removes it; later items move down by one. The index is
  // checked before anything is freed.
  void Delete(int index) {
    CheckIndex(index);
    items_[index].reset();
    items_.erase(items_.begin() + index);
  }

  // Frees the items from index 0 upward, then empties the list.
  void Clear() { ClearItems(); }

  // Removes, in one pass, every item whose entry in `marked` is true, keeping the order of the
  // others. Freed in ascending index order. `marked` may be shorter than the list.
  void RemoveMarked(const std::vector<bool>& marked) { TakeMarked(marked, nullptr); }

 protected:
  // RemoveMarked, but the removed items are appended to *taken (when given) in ascending index
  // order instead of being freed. Room is made first, so that a failure changes nothing.
  void TakeMarked(const std::vector<bool>& marked, std::vector<std::unique_ptr<T>>* taken) {
    if (taken != nullptr) {
      size_t removed = 0;
      for (size_t i = 0; i < items_.size() && i < marked.size(); ++i) removed += marked[i];
      taken->reserve(taken->size() + removed);
    }
    size_t out = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i < marked.size() && marked[i]) {
        if (taken != nullptr)
          taken->push_back(std::move(items_[i]));
        else
          items_[i].reset();
      } else {
        if (out != i) items_[out] = std::move(items_[i]);
        ++out;
      }
    }
    items_.resize(out);
  }

  void CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw ListError(index);
  }
  std::vector<std::unique_ptr<T>>& items() { return items_; }
  const std::vector<std::unique_ptr<T>>& items() const { return items_; }

 private:
  void ClearItems() {
    for (auto& item : items_) item.reset();
    items_.clear();
  }

  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_OWNED_LIST_H_
