#pragma once

// A first-in first-out queue of at most a fixed number of items, kept in one
// ring of slots allocated up front. It does no locking of its own: its owner
// guards it with a mutex.

#include <cstddef>
#include <utility>
#include <vector>

namespace logger {

template <class T>
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : slots_(capacity) {}

  size_t Size() const { return size_; }

  // Moves value in and returns true, or returns false (value untouched)
  // when the queue holds capacity items.
  bool TryPush(T& value) {
    if (size_ == slots_.size()) return false;
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
    return true;
  }

  // Moves the oldest items, at most max of them, onto the end of out in
  // their order; a moved-out slot keeps nothing of its item.
  void PopInto(std::vector<T>& out, size_t max) {
    for (; size_ > 0 && max > 0; --size_, --max) {
      out.push_back(std::move(slots_[head_]));
      head_ = (head_ + 1) % slots_.size();
    }
  }

 private:
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace logger
