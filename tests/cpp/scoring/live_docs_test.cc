#include "kesa/scoring/live_docs.h"

#include <gtest/gtest.h>

namespace kesa {
namespace {

// The per-segment view searches probe: empty for a segment without marks, also when a file
// stored an entry whose bitmap holds nothing.
TEST(DeletionSet, SegmentViewIsEmptyWithoutMarks) {
  DeletionSet set;
  EXPECT_TRUE(set.segment(7).empty());
  EXPECT_TRUE(set.insert(7, 3));
  EXPECT_FALSE(set.segment(7).empty());
  EXPECT_TRUE(set.segment(7).contains(3));
  EXPECT_FALSE(set.segment(7).contains(4));
  EXPECT_TRUE(set.segment(8).empty());

  // One entry for segment 9 holding the empty bitmap (portable format: cookie 12346, 0 keys).
  const Bytes stored = {1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0,
                        0x3a, 0x30, 0, 0, 0, 0, 0, 0};
  auto read = DeletionSet::deserialize(stored);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_TRUE(read->segment(9).empty());
}

}  // namespace
}  // namespace kesa
