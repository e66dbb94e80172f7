// Bulk collection of a conjunction of terms: the documents that every term's postings hold,
// each scored with the sum of the terms' scores in the order given (the order the conjunction
// scorer adds them in, so both paths give the same bits). The rarest list leads: it is decoded
// a run at a time and every other list is matched against the run's documents in one call, so
// walking lists that carry no skip data happens in tight loops instead of through scorers.
// Allocates once per call, never per document.
#pragma once

#include <cstdint>
#include <vector>

#include "kesa/core/result.h"
#include "kesa/scoring/term_weight.h"
#include "kesa/scoring/weight.h"

namespace kesa {

// Feeds the common documents of `terms` (at least one) to the collector and returns how many;
// an error only for corrupt postings met on the way.
Result<uint64_t> collect_term_conjunction(std::vector<ScoredTermPostings>& terms,
                                          SegmentCollector& collector);

}  // namespace kesa
