// BoundedHeap: at most `capacity` entries in a binary heap whose root is the entry that ranks
// last (the one a better entry displaces first), under a comparator RanksAfter(a, b) that is
// true when a ranks after b. The collectors keep their best k hits in one. It reserves
// min(capacity, kMaxInitialHeapReserve) entries once and grows only while filling, so replacing
// the root never allocates. One owner; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kesa/scoring/hit.h"

namespace kesa {

template <typename Entry, typename RanksAfter>
class BoundedHeap {
 public:
  BoundedHeap(uint64_t capacity, RanksAfter ranks_after)
      : capacity_(capacity), ranks_after_(std::move(ranks_after)) {
    heap_.reserve(initial_heap_reserve(capacity));
  }

  uint64_t capacity() const { return capacity_; }
  size_t size() const { return heap_.size(); }
  // Holds `capacity` entries (never true for capacity 0, which keeps nothing).
  bool is_full() const { return capacity_ > 0 && heap_.size() >= capacity_; }
  // Whether another entry fits without displacing one.
  bool has_room() const { return heap_.size() < capacity_; }
  const RanksAfter& ranks_after() const { return ranks_after_; }

  // The entry that ranks last. Requires size() > 0.
  const Entry& last() const { return heap_.front(); }
  // Adds an entry; requires has_room().
  void push(Entry entry) {
    heap_.push_back(std::move(entry));
    sift_up(heap_.size() - 1);
  }
  // Lets `update` overwrite the last entry in place (keeping its storage), then restores the
  // heap order. Requires size() > 0.
  template <typename Update>
  void replace_last(Update&& update) {
    update(heap_.front());
    sift_down(0);
  }

  // The entries in heap storage order.
  std::span<const Entry> entries() const { return heap_; }
  // The entries in heap storage order, moved out.
  std::vector<Entry> take() && { return std::move(heap_); }

 private:
  // Kept out of line: inlined into the collectors' offer(), they made offering a hit that
  // replaces the root measurably slower.
  [[gnu::noinline]] void sift_up(size_t i) {
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!ranks_after_(heap_[i], heap_[parent])) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }

  [[gnu::noinline]] void sift_down(size_t i) {
    const size_t n = heap_.size();
    while (true) {
      const size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t last = left;
      if (left + 1 < n && ranks_after_(heap_[left + 1], heap_[left])) last = left + 1;
      if (!ranks_after_(heap_[last], heap_[i])) break;
      std::swap(heap_[i], heap_[last]);
      i = last;
    }
  }

  uint64_t capacity_;
  RanksAfter ranks_after_;
  std::vector<Entry> heap_;
};

}  // namespace kesa
