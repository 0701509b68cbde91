#pragma once

// A bounded queue for many producers and many consumers that never blocks:
// a full queue refuses the item, an empty one returns nothing. It is a ring
// of slots, each with a sequence number that tells producers and consumers
// whose turn the slot is, so neither side takes a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace logger {

template <class T>
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;

  // Moves value in and returns true, or returns false (value untouched)
  // when the queue holds capacity items.
  bool TryPush(T& value) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
      slot = &slots_[pos % capacity_];
      size_t seq = slot->seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        // Sequentially consistent, so that a consumer that announces it is
        // about to sleep either sees this item or is seen by the producer.
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    slot->value = std::move(value);
    slot->seq.store(pos + 1, std::memory_order_seq_cst);
    return true;
  }

  // Moves the oldest item out into value and returns true, or returns false
  // when there is none ready.
  bool TryPop(T& value) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
      slot = &slots_[pos % capacity_];
      size_t seq = slot->seq.load(std::memory_order_acquire);
      auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    value = std::move(slot->value);
    slot->value = T{};
    slot->seq.store(pos + capacity_, std::memory_order_release);
    return true;
  }

  // The number of items pushed or being pushed and not yet taken; exact
  // only when nobody is pushing or popping.
  size_t Count() const {
    size_t tail = tail_.load(std::memory_order_seq_cst);
    size_t head = head_.load(std::memory_order_seq_cst);
    return tail > head ? tail - head : 0;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<size_t> seq;
    T value;
  };

  const size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace logger
