#pragma once

// Test support: a meeting of threads that must be at one point at the same
// moment (steps of a walk, statements on their way to servers), for tests
// that need two things at once without leaving it to luck.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testsupport {

// A latch that gives up: each Arrive waits until count arrivals in all,
// or bound has passed, so a fault that keeps the others away fails the
// test instead of hanging it. Any thread.
class Meeting {
 public:
  Meeting(size_t count, std::chrono::milliseconds bound) : left_(count), bound_(bound) {}
  // False when the others did not come within the bound.
  bool Arrive() {
    std::unique_lock lock(mu_);
    if (left_ > 0 && --left_ == 0) met_.notify_all();
    return met_.wait_for(lock, bound_, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable met_;
  size_t left_;
  std::chrono::milliseconds bound_;
};

}  // namespace testsupport
