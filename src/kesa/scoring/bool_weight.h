// BoolWeight: the weight of a boolean query, built from the compiled weights of its must, should,
// must_not and filter clauses (must_not and filter clauses compiled in filter mode by the
// caller). Per segment it combines the clauses' suppliers: required clauses (must, then filter,
// each by cost) form a conjunction led by the cheapest, must_not clauses exclude, should clauses
// add their scores to a required scorer or, alone, form a MaxScore disjunction. A should-only bool
// of several clauses is collected in bulk by collect_all. Immutable and shared by the threads
// that score segments.
#pragma once

#include <memory>
#include <vector>

#include "kesa/scoring/weight.h"

namespace kesa {

using WeightList = std::vector<std::unique_ptr<Weight>>;

class BoolWeight final : public Weight {
 public:
  BoolWeight(WeightList must, WeightList should, WeightList must_not, WeightList filter);

  // Null when a must or filter clause cannot match the segment, or when no must, filter or
  // should clause can (a bool of only must_not clauses matches nothing).
  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override;
  // Takes only a bool of should clauses alone, of which at least two match the segment.
  Result<std::optional<uint64_t>> collect_all(const SegmentReader& segment,
                                              SegmentCollector& collector,
                                              uint32_t segment_ordinal) const override;

 private:
  WeightList must_;
  WeightList should_;
  WeightList must_not_;
  WeightList filter_;
};

}  // namespace kesa
