#include "kesa/scoring/shared_pruning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesa {
namespace {

float just_below(float score) {
  return std::nextafter(score, -std::numeric_limits<float>::infinity());
}

// Ties go to the earlier segment: a segment must exceed a threshold that it or an earlier
// segment published, but only reach one that a later segment published.
TEST(SharedPruning, ThresholdForFollowsThePublisher) {
  SharedPruning shared(0);
  EXPECT_TRUE(shared.open());
  EXPECT_EQ(shared.threshold_for(0), 0.0f) << "nothing published";

  shared.raise(2.5f, 4);
  struct Case {
    uint32_t ordinal;
    float expected;
  };
  for (const Case& c : {Case{0, just_below(2.5f)}, Case{3, just_below(2.5f)}, Case{4, 2.5f},
                        Case{9, 2.5f}}) {
    EXPECT_EQ(shared.threshold_for(c.ordinal), c.expected) << c.ordinal;
  }
  EXPECT_EQ(shared.threshold(), 2.5f);

  shared.raise(2.0f, 1);  // lower: ignored
  shared.raise(2.5f, 1);  // equal: the first publisher stays
  EXPECT_EQ(shared.threshold_for(2), just_below(2.5f));
  shared.raise(3.0f, 1);
  EXPECT_EQ(shared.threshold_for(0), just_below(3.0f));
  EXPECT_EQ(shared.threshold_for(1), 3.0f);
  EXPECT_EQ(shared.threshold_for(7), 3.0f);
}

TEST(SharedPruning, OpensOnceEnoughDocumentsWereCounted) {
  SharedPruning shared(10);
  shared.add_counted(6);
  EXPECT_FALSE(shared.open());
  shared.add_counted(4);
  EXPECT_TRUE(shared.open());
  SharedPruning never(kNeverPrune);
  never.add_counted(1000);
  EXPECT_FALSE(never.open());
}

}  // namespace
}  // namespace kesa
