/*
 * Adapts a search's segment collectors to aggregations. for_segment wraps one segment's
 * aggregation collector in a SegmentFeed, which drops scores and nested child documents.
 * finish_segment harvests that collector's partial into the segment's slot. merge and encode then
 * read the slots the segments filled.
 */
#include "kesa/search/aggregation_collectors.h"

#include <utility>

#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// Hands one segment's matches to its aggregation collector, dropping nested child documents
// when the segment has any. Scores play no part in aggregations.
class SegmentFeed final : public SegmentCollector {
 public:
  SegmentFeed(const SegmentReader& segment, std::unique_ptr<SegmentAggCollector> target)
      : segment_(segment),
        has_children_(segment.header().root_bitmap.has_value()),
        target_(std::move(target)) {}

  void collect(uint32_t doc, float /*score*/) override {
    if (!has_children_ || segment_.is_root(doc)) target_->collect(doc);
  }
  void collect_batch(const uint32_t* docs, const float* /*scores*/, size_t n) override {
    // Without children, whole batches and ranges pass through untouched; otherwise each document
    // costs one root test.
    if (!has_children_) return target_->collect_batch(docs, n);
    for (size_t i = 0; i < n; ++i) {
      if (segment_.is_root(docs[i])) target_->collect(docs[i]);
    }
  }
  void collect_range(uint32_t first, uint32_t end, float /*score*/) override {
    if (!has_children_) return target_->collect_range(first, end);
    for (uint32_t doc = first; doc < end; ++doc) {
      if (segment_.is_root(doc)) target_->collect(doc);
    }
  }

  Result<std::unique_ptr<AggPartial>> harvest() { return target_->harvest(); }

 private:
  const SegmentReader& segment_;
  bool has_children_;
  std::unique_ptr<SegmentAggCollector> target_;
};

}  // namespace

Result<std::unique_ptr<AggregationCollectors>> AggregationCollectors::build(
    const std::vector<NamedAggregation>& aggregations, const SearchSnapshot& snapshot) {
  KESA_ASSIGN_OR_RETURN(AggregationSet set,
                        AggregationSet::build(aggregations, AggContext{snapshot}));
  // One partial slot per snapshot segment, indexed by segment ordinal.
  return std::unique_ptr<AggregationCollectors>(
      new AggregationCollectors(std::move(set), snapshot.segments.size()));
}

Result<std::unique_ptr<SegmentCollector>> AggregationCollectors::for_segment(
    const SegmentReader& segment, uint32_t /*segment_ordinal*/) {
  KESA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentAggCollector> collector,
                        set_.for_segment(segment));
  return std::unique_ptr<SegmentCollector>(
      std::make_unique<SegmentFeed>(segment, std::move(collector)));
}

Result<void> AggregationCollectors::finish_segment(uint32_t segment_ordinal,
                                                   std::unique_ptr<SegmentCollector> collector) {
  // The collector must be one returned by for_segment, because it is cast back to SegmentFeed
  // unchecked.
  KESA_ASSIGN_OR_RETURN(partials_[segment_ordinal],
                        static_cast<SegmentFeed&>(*collector).harvest());
  return {};
}

std::vector<NamedAggResult> AggregationCollectors::merge() {
  // Hands the partials over by move; encode only reads them, so it has to run first to see them.
  return set_.merge(std::move(partials_));
}

Result<std::string> AggregationCollectors::encode() const { return set_.encode(partials_); }

}  // namespace kesa
