// IdTable: numbers the distinct keys it is given 0, 1, 2, ... in order of first appearance, in
// an open-addressing table (linear probing, at most half full). Bucket aggregations use it to
// give compact bucket numbers to (enclosing bucket, key) pairs and to numeric keys. A lookup is
// a multiply, a shift and, almost always, one probe; the table allocates only when it doubles.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kesa {

// A key of two 64-bit halves: an enclosing bucket and a key of the aggregation's own.
struct IdKey {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const IdKey& other) const = default;
};

class IdTable {
 public:
  // The id of `key`, numbering it when new (`inserted` tells).
  uint32_t find_or_insert(IdKey key, bool& inserted) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    size_t slot = slot_of(key);
    while (true) {
      const uint32_t held = slots_[slot];
      if (held == kEmpty) break;
      if (keys_[held] == key) {
        inserted = false;
        return held;
      }
      slot = (slot + 1) & mask_;
    }
    const auto id = static_cast<uint32_t>(keys_.size());
    slots_[slot] = id;
    keys_.push_back(key);
    inserted = true;
    return id;
  }
  uint32_t find_or_insert(IdKey key) {
    bool inserted;
    return find_or_insert(key, inserted);
  }

  uint32_t size() const { return static_cast<uint32_t>(keys_.size()); }
  const IdKey& key(uint32_t id) const { return keys_[id]; }
  // The keys by id, released.
  std::vector<IdKey> take_keys() { return std::exchange(keys_, {}); }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  size_t slot_of(const IdKey& key) const {
    uint64_t h = key.low * 0x9E3779B97F4A7C15ull ^ (key.high + 0x632BE59BD9B4E019ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask_;
  }

  void grow() {
    const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(capacity, kEmpty);
    mask_ = capacity - 1;
    for (uint32_t id = 0; id < keys_.size(); ++id) {
      size_t slot = slot_of(keys_[id]);
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
      slots_[slot] = id;
    }
  }

  std::vector<uint32_t> slots_;
  std::vector<IdKey> keys_;
  size_t mask_ = 0;
};

}  // namespace kesa
