// TermTable: the distinct terms of one field while a segment is built, each mapped to a dense
// index in order of first appearance. An open-addressing table of 8-byte slots (32 bits of the
// term's XXH3-64 hash and the term index) over an arena that holds every term's bytes once, so
// a lookup costs one hash, usually one slot probe and one comparison, and adding a term
// allocates only when the arena or the slots grow.
// Not thread-safe. Views returned by term() stay valid until the next add.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kesa {

class TermTable {
 public:
  TermTable() : slots_(kInitialSlots), ends_{0} {}

  // The index of `text`, adding it with the next index when it is new.
  uint32_t find_or_add(std::string_view text) {
    const uint64_t hash = XXH3_64bits(text.data(), text.size());
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.index_plus_one == 0) break;
      if (slot.tag == tag && term(slot.index_plus_one - 1) == text) {
        return slot.index_plus_one - 1;
      }
    }
    const auto index = static_cast<uint32_t>(size());
    arena_.append(text);
    ends_.push_back(arena_.size());
    // Grown at half load, so linear probe runs stay short.
    if (size() * 2 > slots_.size()) {
      rehash(slots_.size() * 2);
    } else {
      insert_slot(hash, index);
    }
    return index;
  }

  size_t size() const { return ends_.size() - 1; }

  std::string_view term(uint32_t index) const {
    return std::string_view(arena_.data() + ends_[index], ends_[index + 1] - ends_[index]);
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t index_plus_one = 0;  // 0 marks an empty slot
  };
  static constexpr size_t kInitialSlots = 16;

  void insert_slot(uint64_t hash, uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots_[i].index_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), index + 1};
  }

  // Slots keep only part of the hash, so every term is hashed again from the arena.
  void rehash(size_t slot_count) {
    slots_.assign(slot_count, Slot{});
    for (uint32_t t = 0; t < size(); ++t) {
      const std::string_view bytes = term(t);
      insert_slot(XXH3_64bits(bytes.data(), bytes.size()), t);
    }
  }

  std::vector<Slot> slots_;     // a power of two in size, at most half full
  std::string arena_;           // every term's bytes, by term index
  std::vector<uint64_t> ends_;  // term t is arena_[ends_[t], ends_[t + 1])
};

}  // namespace kesa
