#pragma once

// An owner of one file descriptor.

#include <unistd.h>

#include <utility>

namespace platform::fs {

// Owns a file descriptor (or none, -1) and closes it exactly once: when the
// owner goes away, on Reset, or when a moved-in descriptor replaces it.
// Move-only; a moved-from owner holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1; it stays owned.
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who must close it; the owner then
  // holds none.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now; later calls do nothing.
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace platform::fs
