/*
 * Tests BlockAllocator, which tracks free extents of blocks below a high-water mark. allocate_run
 * takes the first free extent large enough and otherwise appends at the mark; release merges freed
 * blocks with adjacent extents; a loaded extent list is sorted and its overlaps merged.
 * Table-driven cases give the starting extents and mark and the expected results.
 */
#include "kesa/storage/allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesa {
namespace {

using Extents = std::vector<FreeExtent>;

// One allocate_run call: the free extents and high-water mark before it, the block count asked
// for, and the start, extents and mark expected afterwards.
struct AllocateCase {
  const char* name;
  Extents free;
  uint64_t high_water_mark;
  uint64_t count;
  uint64_t expected_start;
  Extents expected_free;
  uint64_t expected_high_water_mark;
};

TEST(BlockAllocatorTest, AllocateRunIsFirstFitElseAppends) {
  // Extents are {start, count}. In "first fit", the first extent {1, 5} wins over the exact-size
  // {9, 2} and leaves {3, 3}. When nothing fits, the run starts at the mark 10 and the mark moves
  // to 13.
  const AllocateCase cases[] = {
      {"empty file appends", {}, 0, 1, 0, {}, 1},
      {"exact fit removes the extent", {{2, 3}}, 10, 3, 2, {}, 10},
      {"larger extent keeps its tail", {{0, 1}, {5, 4}}, 10, 3, 5, {{0, 1}, {8, 1}}, 10},
      {"nothing large enough appends", {{0, 1}, {5, 2}}, 10, 3, 10, {{0, 1}, {5, 2}}, 13},
      {"first fit, not best fit", {{1, 5}, {9, 2}}, 12, 2, 1, {{3, 3}, {9, 2}}, 12},
      {"single block takes the lowest extent", {{4, 2}, {7, 1}}, 9, 1, 4, {{5, 1}, {7, 1}}, 9},
  };
  for (const AllocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockAllocator allocator(c.free, c.high_water_mark);
    auto start = allocator.allocate_run(c.count);
    ASSERT_TRUE(start.ok()) << start.error().display();
    EXPECT_EQ(*start, c.expected_start);
    EXPECT_EQ(allocator.free_extents(), c.expected_free);
    EXPECT_EQ(allocator.high_water_mark(), c.expected_high_water_mark);
  }
}

TEST(BlockAllocatorTest, ZeroBlocksIsRefused) {
  BlockAllocator allocator;
  auto start = allocator.allocate_run(0);
  ASSERT_FALSE(start.ok());
  // Zero blocks is an invalid query, not an empty run.
  EXPECT_EQ(start.error().display(), "invalid query: cannot allocate zero blocks");
}

TEST(BlockAllocatorTest, ReleaseCoalescesWithBothNeighbours) {
  struct Release {
    uint64_t start;
    uint32_t count;
  };
  struct Case {
    const char* name;
    Extents initial;
    std::vector<Release> releases;
    Extents expected;
  };
  // Releases take (start, count) and keep extents sorted by start, so releasing 5 then 3 still
  // lists {3, 1} first. The high-water mark stays at 20 through every release.
  const Case cases[] = {
      {"3, 4, then 2 become one extent", {}, {{3, 1}, {4, 1}, {2, 1}}, {{2, 3}}},
      {"gap keeps extents apart", {}, {{5, 1}, {3, 1}}, {{3, 1}, {5, 1}}},
      {"fills the hole between two", {{0, 2}, {3, 2}}, {{2, 1}}, {{0, 5}}},
      {"joins the following only", {{6, 2}}, {{4, 2}}, {{4, 4}}},
      {"joins the preceding only", {{1, 2}}, {{3, 1}}, {{1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockAllocator allocator(c.initial, 20);
    for (const Release& r : c.releases) allocator.release(r.start, r.count);
    EXPECT_EQ(allocator.free_extents(), c.expected);
    EXPECT_EQ(allocator.high_water_mark(), 20u);
  }
}

TEST(BlockAllocatorTest, LoadedExtentsAreSortedAndOverlapsMerged) {
  // Overlapping free extents in a directory must not let one block be handed out twice.
  BlockAllocator allocator({{8, 2}, {0, 3}, {2, 2}, {9, 1}}, 12);
  // {0, 3} and {2, 2} overlap and merge into {0, 4}, and {9, 1} lies inside {8, 2}.
  EXPECT_EQ(allocator.free_extents(), (Extents{{0, 4}, {8, 2}}));
  std::vector<uint64_t> handed_out;
  for (int i = 0; i < 8; ++i) handed_out.push_back(*allocator.allocate_block());
  // Once the free blocks 0-3 and 8-9 are used up, blocks come from the mark 12 onward.
  EXPECT_EQ(handed_out, (std::vector<uint64_t>{0, 1, 2, 3, 8, 9, 12, 13}));
}

TEST(BlockAllocatorTest, IsAllocated) {
  const BlockAllocator allocator({{2, 2}, {6, 1}}, 8);
  // Blocks 2, 3 and 6 are free. Blocks 8 and 9 lie at or beyond the mark 8, so they are not
  // allocated either.
  const bool expected[] = {true, true, false, false, true, true, false, true, false, false};
  for (uint64_t block = 0; block < 10; ++block) {
    EXPECT_EQ(allocator.is_allocated(block), expected[block]) << "block " << block;
  }
}

}  // namespace
}  // namespace kesa
