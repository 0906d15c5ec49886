#pragma once
// Replaces the global allocation functions so that a test or benchmark can count the allocations
// of a stretch of code on its thread. Include in exactly one source file of a binary.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zorvi::test_support {

inline thread_local bool g_count_allocations = false;
inline thread_local std::size_t g_allocations = 0;

// Counts while alive.
class AllocationCount {
 public:
  AllocationCount() {
    g_allocations = 0;
    g_count_allocations = true;
  }
  ~AllocationCount() { g_count_allocations = false; }
  std::size_t value() const { return g_allocations; }
};

inline void* counted_malloc(std::size_t size) noexcept {
  if (g_count_allocations) ++g_allocations;
  return std::malloc(size ? size : 1);
}

}  // namespace zorvi::test_support

// Every replaceable form that is not over-aligned, so that each allocation and its release meet
// in the same pair of functions (malloc and free).
void* operator new(std::size_t size) {
  if (void* p = zorvi::test_support::counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = zorvi::test_support::counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return zorvi::test_support::counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return zorvi::test_support::counted_malloc(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
