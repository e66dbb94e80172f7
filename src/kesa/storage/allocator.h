// Hands out whole blocks of the index file: first fit over a sorted list of free runs, otherwise
// appending at the high-water mark. Released runs are coalesced with their neighbours at once.
// A value type (copied by the commit to build the next state); one thread at a time.
// Allocation is a linear scan of the free list, release a binary search.
#pragma once

#include <cstdint>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/storage/directory.h"

namespace kesa {

class BlockAllocator {
 public:
  BlockAllocator() = default;
  // State as committed in a directory: the extents are sorted by start (stably) and extents that
  // overlap each other are merged, so no block can be handed out twice.
  BlockAllocator(std::vector<FreeExtent> free_extents, uint64_t high_water_mark);

  // Start of `count` consecutive free blocks: the first free extent large enough, else the end of
  // the file. InvalidQuery for a count of zero; Io when the file would outgrow its offsets.
  Result<uint64_t> allocate_run(uint64_t count);
  Result<uint64_t> allocate_block() { return allocate_run(1); }

  // Returns a run to the free list, merging it with adjacent free extents. The run must be
  // allocated; a run that overlaps free space or lies past the high-water mark is ignored (and
  // asserts in debug builds), since freeing it could hand the same block out twice.
  void release(uint64_t start, uint32_t count);

  // True when `block` was handed out and not released.
  bool is_allocated(uint64_t block) const;

  // Gives up the free extents that end at the high-water mark, lowering it, so that the file
  // can be cut there.
  void trim_free_tail();
  const std::vector<FreeExtent>& free_extents() const { return free_; }
  uint64_t high_water_mark() const { return high_water_mark_; }

 private:
  std::vector<FreeExtent> free_;  // sorted by start, disjoint
  uint64_t high_water_mark_ = 0;
};

}  // namespace kesa
