// A request's aggregations as the every-match collector of a search. The aggregators are built
// once, before the segments are searched; each segment task creates, feeds and harvests its own
// aggregation collector (creation may evaluate filter queries, so it runs in the task too), and
// merge combines the partials in segment order on the calling thread once every task finished.
//
// Only top-level documents are aggregated: nested child documents are not matches of a
// top-level query, so a segment with children has them passed over (one bit test a document).
// The deleted documents never arrive: the searcher filters them before any collector.
//
// Thread-safety: for_segment and finish_segment may run concurrently for different segments;
// each writes only its segment's slot. merge runs after them, on one thread, while the segment
// readers are alive (partials may point into segment bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesa/agg/aggregator.h"
#include "kesa/agg/definition.h"
#include "kesa/agg/result.h"
#include "kesa/core/result.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/search/searcher.h"

namespace kesa {

class AggregationCollectors final : public MatchCollectorFactory {
 public:
  // Fails only when a filter query of an aggregation cannot run (a query kind not built yet).
  [[nodiscard]] static Result<std::unique_ptr<AggregationCollectors>> build(
      const std::vector<NamedAggregation>& aggregations, const SearchSnapshot& snapshot);

  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& segment,
                                                        uint32_t segment_ordinal) override;
  // Harvests the segment's partial. Fails only for corrupt segment bytes met under a filter.
  Result<void> finish_segment(uint32_t segment_ordinal,
                              std::unique_ptr<SegmentCollector> collector) override;

  // The final results in ascending name order; consumes the partials.
  std::vector<NamedAggResult> merge();
  // The partials as bytes (AggregationSet::encode), for merging with other indexes' partials.
  [[nodiscard]] Result<std::string> encode() const;

 private:
  AggregationCollectors(AggregationSet set, size_t segments)
      : set_(std::move(set)), partials_(segments) {}

  AggregationSet set_;
  std::vector<std::unique_ptr<AggPartial>> partials_;  // by segment ordinal
};

}  // namespace kesa
