/*
 * Keeps the free list sorted by start and disjoint, with each extent short enough for a u32 block
 * count. The constructor normalises committed extents. allocate_run carves from the front of the
 * first extent that fits, or else raises the high-water mark. release reinserts a run and merges
 * it with touching neighbours. trim_free_tail and is_allocated rely on the same sorted order.
 */
#include "kesa/storage/allocator.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "kesa/storage/file_header.h"

namespace kesa {

namespace {

constexpr uint64_t kMaxExtentBlocks = std::numeric_limits<uint32_t>::max();

uint64_t end_of(const FreeExtent& e) { return e.start_block + e.block_count; }

}  // namespace

BlockAllocator::BlockAllocator(std::vector<FreeExtent> free_extents, uint64_t high_water_mark)
    : high_water_mark_(high_water_mark) {
  std::stable_sort(free_extents.begin(), free_extents.end(),
                   [](const FreeExtent& a, const FreeExtent& b) {
                     return a.start_block < b.start_block;
                   });
  for (const FreeExtent& extent : free_extents) {
    // Only overlapping extents merge here, and one starting exactly at the previous end stays
    // separate; e.g. {0,10} then {5,10} becomes {0,15}.
    if (!free_.empty() && extent.start_block < end_of(free_.back())) {
      FreeExtent& last = free_.back();
      const uint64_t end = std::max(end_of(last), end_of(extent));
      if (end - last.start_block <= kMaxExtentBlocks) {
        last.block_count = static_cast<uint32_t>(end - last.start_block);
        continue;
      }
      // Too long for one extent: keep the overlap-free remainder as its own extent.
      free_.push_back({end_of(last), static_cast<uint32_t>(end - end_of(last))});
      continue;
    }
    free_.push_back(extent);
  }
}

Result<uint64_t> BlockAllocator::allocate_run(uint64_t count) {
  if (count == 0) return Error::invalid_query("cannot allocate zero blocks");
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->block_count < count) continue;
    const uint64_t start = it->start_block;
    if (it->block_count == count) {
      free_.erase(it);
    } else {
      // Takes the front of the extent; the cast holds because count is at most its u32
      // block_count.
      it->start_block += count;
      it->block_count -= static_cast<uint32_t>(count);
    }
    return start;
  }
  // Written as a subtraction so that high_water_mark_ + count cannot wrap.
  if (count > kMaxBlockCount - high_water_mark_) {
    return Error::io("index file cannot grow by " + std::to_string(count) + " blocks");
  }
  const uint64_t start = high_water_mark_;
  high_water_mark_ += count;
  return start;
}

void BlockAllocator::release(uint64_t start, uint32_t count) {
  if (count == 0) return;
  // Position after every extent that starts before `start`.
  auto it = std::lower_bound(
      free_.begin(), free_.end(), start,
      [](const FreeExtent& e, uint64_t s) { return e.start_block < s; });
  // Also by subtraction, so start + count cannot wrap in the bounds test.
  const bool past_end = start > high_water_mark_ || count > high_water_mark_ - start;
  const bool overlaps_next = it != free_.end() && start + count > it->start_block;
  const bool overlaps_prev = it != free_.begin() && end_of(*std::prev(it)) > start;
  if (past_end || overlaps_next || overlaps_prev) {
    assert(false && "release of a run that is not allocated");
    return;
  }
  it = free_.insert(it, FreeExtent{start, count});
  auto next = std::next(it);
  // Merges with the next extent, then the previous one, each only when the union fits a u32 count;
  // e.g. free {10,5} and release(15,5) gives {10,10}.
  if (next != free_.end() && end_of(*it) == next->start_block &&
      uint64_t{it->block_count} + next->block_count <= kMaxExtentBlocks) {
    it->block_count += next->block_count;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto prev = std::prev(it);
    if (end_of(*prev) == it->start_block &&
        uint64_t{prev->block_count} + it->block_count <= kMaxExtentBlocks) {
      prev->block_count += it->block_count;
      free_.erase(it);
    }
  }
}

void BlockAllocator::trim_free_tail() {
  // Loops because touching extents can stay separate, either too long to merge or touching as
  // constructed; e.g. hwm 100 with free {90,10} drops the mark to 90.
  while (!free_.empty() && end_of(free_.back()) == high_water_mark_) {
    high_water_mark_ = free_.back().start_block;
    free_.pop_back();
  }
}

bool BlockAllocator::is_allocated(uint64_t block) const {
  if (block >= high_water_mark_) return false;
  auto it = std::upper_bound(
      free_.begin(), free_.end(), block,
      [](uint64_t b, const FreeExtent& e) { return b < e.start_block; });
  // it is the first extent starting after block, so the one before it is the only extent that can
  // hold block; with free {10,5}, block 12 is free and block 15 allocated.
  if (it == free_.begin()) return true;
  return block >= end_of(*std::prev(it));
}

}  // namespace kesa
