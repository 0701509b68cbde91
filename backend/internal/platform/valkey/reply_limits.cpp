#include "internal/platform/valkey/reply_limits.h"

#include <string>

namespace platform::valkey {

bool ReplyLimits::TakeArray(long long count) {
  // Each element takes 3 bytes at least ("+\r\n"): more than the largest
  // reply can hold are refused as too large, whatever the element bound.
  if (count < 0 || size_t(count) > maxBytes_ / 3 - elements_) {
    refusal_ = Refusal::Bytes;
    return false;
  }
  elements_ += size_t(count);
  if (elements_ > maxElements_) {
    refusal_ = Refusal::Elements;
    return false;
  }
  return true;
}

Error ReplyLimits::TooLarge() const { return Error("reply larger than " + std::to_string(maxBytes_ >> 20) + " MiB"); }

Error ReplyLimits::TooManyElements() const {
  return Error("reply of more than " + std::to_string(maxElements_) + " elements");
}

}  // namespace platform::valkey
