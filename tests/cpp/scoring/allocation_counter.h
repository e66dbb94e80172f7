// Counts the calling thread's global operator new calls while an AllocationCounter is alive, so
// tests can check that a hot path does not allocate. The replacement operators live in
// allocation_counter.cc and serve the whole test binary.
#pragma once

#include <cstddef>

namespace kesa::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t allocations() const;
  size_t bytes() const;
};

}  // namespace kesa::testing
