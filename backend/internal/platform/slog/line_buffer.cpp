#include "internal/platform/slog/line_buffer.h"

#include <algorithm>

namespace platform::slog {

void LineBuffer::grow(size_t n) {
  // Doubling keeps a line that is built piece by piece from copying itself
  // more than twice over; 256 bytes hold most lines at once.
  size_t capacity = std::max({capacity_ * 2, size_ + n, size_t(256)});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace platform::slog
