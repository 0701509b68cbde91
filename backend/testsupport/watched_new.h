#pragma once

// Test support: replaces the global operator new and delete of the program
// that includes this header (in one of its files only), so that a test or
// benchmark can count allocations and make large ones fail.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testsupport {

// Every allocation through operator new, counted.
inline std::atomic<long> allocationCount{0};
// Allocations of at least this many bytes throw std::bad_alloc, on every
// thread, while it is set lower than SIZE_MAX.
inline std::atomic<size_t> failingAllocationSize{SIZE_MAX};

}  // namespace testsupport

void* operator new(std::size_t n) {
  testsupport::allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (n >= testsupport::failingAllocationSize.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc, so free is the
// matching release; GCC cannot see that once it inlines a library's
// allocation into these and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
