#include "scoring/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
thread_local size_t g_bytes = 0;
}  // namespace

namespace {
void* counted_malloc(size_t n) {
  if (g_counting) {
    ++g_allocations;
    g_bytes += n;
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

// Every replaceable form that pairs with the deletes below, so no allocation made through the
// standard library's own forms (nothrow, arrays) is released with a mismatched function.
void* operator new(size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted_malloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kesa::testing {

AllocationCounter::AllocationCounter() {
  g_allocations = 0;
  g_bytes = 0;
  g_counting = true;
}
AllocationCounter::~AllocationCounter() { g_counting = false; }
size_t AllocationCounter::allocations() const { return g_allocations; }
size_t AllocationCounter::bytes() const { return g_bytes; }

}  // namespace kesa::testing
