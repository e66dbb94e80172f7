// BulkDisjunction: collects the union of should clauses straight into a segment collector, 2048
// documents at a time. It applies MaxScore per window: each window bounds every clause over the
// window; with a competitive threshold from the collector, the leading low-bound clauses are
// non-essential and only complete documents found by the others, and candidates that cannot
// beat the threshold are skipped.
// Several essential clauses add their scores into a flat window of accumulators and a bit set of
// touched slots instead of merging iterators. When the collector returns no threshold (an exact
// total is wanted) nothing is skipped and every matching document is offered and counted.
// Owns its scorers and its 16 KiB window; one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kesa/scoring/maxscore.h"

namespace kesa {

class BulkDisjunction {
 public:
  static constexpr uint32_t kWindowSize = 2048;

  explicit BulkDisjunction(ScorerList scorers);

  // Offers the matching documents below doc_count to the collector in increasing order and
  // returns how many it offered. Tells the collector (note_pruned) when pruning passed over
  // matching documents. An error is the first one a scorer met in the segment's bytes.
  Result<uint64_t> collect(uint32_t doc_count, SegmentCollector& collector);

 private:
  float threshold_of(const SegmentCollector& collector) const;

  MaxScoreClauses clauses_;
  bool pruned_ = false;
  std::array<double, kWindowSize> scores_{};  // 64-bit sums: see maxscore.h
  std::array<uint64_t, kWindowSize / 64> touched_{};
};

}  // namespace kesa
