// A bounded cache of data derived in memory from one segment's posting lists (skip indexes,
// frequency copies), keyed by the list's first byte: the segment owns the bytes, so the address
// is stable and unique for its lifetime.
//
// Entries are built on a miss outside the lock (of two racing builds the first stored is kept)
// and shared read-only with every search; beyond the byte bound the least recently used entries
// are dropped (a caller holding one keeps it alive). A build error is returned and not cached.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kesa/core/result.h"

namespace kesa {

// Derived must have `size_t memory_bytes() const`.
template <typename Derived>
class DerivedListCache {
 public:
  explicit DerivedListCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The entry of the list starting at `key`; `build()` returns Result<Derived> on a miss.
  template <typename Build>
  Result<std::shared_ptr<const Derived>> get(const uint8_t* key, Build&& build) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = slots_.find(key); it != slots_.end()) {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        return it->second.entry;
      }
    }
    Result<Derived> built = std::forward<Build>(build)();
    if (!built.ok()) return std::move(built).error();
    auto entry = std::make_shared<const Derived>(std::move(built).value());
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(key); it != slots_.end()) return it->second.entry;
    recency_.push_front(key);
    slots_.emplace(key, Slot{entry, recency_.begin()});
    bytes_ += entry->memory_bytes();
    evict_locked();
    return entry;
  }

  // Bytes held by the cached entries.
  size_t memory_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Slot {
    std::shared_ptr<const Derived> entry;
    std::list<const uint8_t*>::iterator recency;
  };

  void evict_locked() {
    // The newest entry stays even when it alone exceeds the bound: its caller is using it.
    while (bytes_ > max_bytes_ && recency_.size() > 1) {
      auto it = slots_.find(recency_.back());
      bytes_ -= it->second.entry->memory_bytes();
      slots_.erase(it);
      recency_.pop_back();
    }
  }

  size_t max_bytes_;
  mutable std::mutex mutex_;
  size_t bytes_ = 0;
  std::list<const uint8_t*> recency_;  // most recently used first
  std::unordered_map<const uint8_t*, Slot> slots_;
};

}  // namespace kesa
