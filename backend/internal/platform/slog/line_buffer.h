#pragma once

// The buffer that a handler builds its lines in. Appending a piece to it is
// a compare and a copy: a std::string also keeps its size and terminator up
// to date through each append, and a line is made of some twenty pieces.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace platform::slog {

class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // Forgets the bytes, keeps the memory: lines built one after another in
  // one buffer allocate only while they outgrow the longest before them.
  void Clear() { size_ = 0; }
  std::string_view View() const { return {data_.get(), size_}; }

  // Makes the buffer n bytes longer and returns where the new bytes go; the
  // caller writes all n of them.
  char* Extend(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
  }
  // Takes back the last n bytes, n <= the size: what an Extend made room
  // for and did not need.
  void Trim(size_t n) { size_ -= n; }

 private:
  // Moves the bytes to new memory with room for n more.
  void grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Appends s to out (see Put for std::string in format.h).
inline void Put(LineBuffer& out, std::string_view s) {
  if (!s.empty()) std::memcpy(out.Extend(s.size()), s.data(), s.size());
}
inline void Put(LineBuffer& out, char c) { *out.Extend(1) = c; }
// Appends before, s and after, in one step.
inline void Put(LineBuffer& out, char before, std::string_view s, char after) {
  char* at = out.Extend(s.size() + 2);
  at[0] = before;
  if (!s.empty()) std::memcpy(at + 1, s.data(), s.size());
  at[s.size() + 1] = after;
}

}  // namespace platform::slog
