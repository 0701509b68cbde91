#pragma once

#include <new>
#include <utility>

namespace platform {

// Holds a T that is built when the holder is and never destroyed. Meant
// for a function-local static: the object is built on first use, so other
// files may reach it from their own start-up in any order, and it outlives
// every thread that may still use it while the process ends. What it owns
// stays reachable until the process exits.
template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
