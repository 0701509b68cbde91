#pragma once

// The bounds of one reply while hiredis parses it. Internal to the valkey
// package.

#include <cstddef>

#include "internal/platform/errors/error.h"

namespace platform::valkey {

// A reply may hold at most maxBytes bytes and at most maxElements elements,
// counted over all its arrays. The bytes are checked by the connection as
// they arrive; the elements here, as each array is announced and before
// hiredis makes room for them, so that a reply of tiny elements is refused
// at its head instead of costing many times its size.
class ReplyLimits {
 public:
  ReplyLimits(size_t maxBytes, size_t maxElements) : maxBytes_(maxBytes), maxElements_(maxElements) {}

  // Starts counting a new reply.
  void Start() {
    elements_ = 0;
    refusal_ = Refusal::None;
  }

  // Counts an array of count elements; false when the reply now passes a
  // bound (a negative count passes them all).
  bool TakeArray(long long count);

  // Whether TakeArray refused an array of this reply.
  bool Refused() const { return refusal_ != Refusal::None; }

  // The error of the bound that TakeArray found passed.
  Error RefusalError() const { return refusal_ == Refusal::Elements ? TooManyElements() : TooLarge(); }

  size_t MaxBytes() const { return maxBytes_; }

  // "reply larger than N MiB"
  Error TooLarge() const;
  // "reply of more than N elements"
  Error TooManyElements() const;

 private:
  enum class Refusal { None, Bytes, Elements };

  size_t maxBytes_;
  size_t maxElements_;
  size_t elements_ = 0;
  Refusal refusal_ = Refusal::None;
};

}  // namespace platform::valkey
