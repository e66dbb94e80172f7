// A disjunction that requires at least `required` of its clauses to match a document: the weight
// of match queries with "operator": "and" or a minimum_should_match, of bool queries with a
// minimum_should_match, and (with required 1 and the best-clause combination) of best_fields
// multi_match. A document's score sums its matching clauses' scores, or takes the best one plus
// tie_breaker times the others. Immutable and shared; each scorer keeps one cursor per clause
// and costs O(clauses) per candidate document.
#pragma once

#include <cstdint>
#include <memory>

#include "kesa/scoring/bool_weight.h"

namespace kesa {

enum class ClauseScoreMode : uint8_t { kSum, kBestPlusTie };

// required 0 is read as 1; more than the clauses matches nothing.
std::unique_ptr<Weight> make_min_should_match_weight(WeightList clauses, uint64_t required,
                                                     ClauseScoreMode mode = ClauseScoreMode::kSum,
                                                     float tie_breaker = 0.0f);

}  // namespace kesa
