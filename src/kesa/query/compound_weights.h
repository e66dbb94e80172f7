// Weights that wrap or combine other weights: a boost multiplies the child's scores and score
// bounds; constant_score gives every match of its filter the same score; dis_max matches the
// union of its queries and scores the best of them plus a share of the others; boosting keeps
// the positive query's matches and scales down those the negative query also matches.
#pragma once

#include <memory>

#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/weight.h"

namespace kesa {

std::unique_ptr<Weight> make_boosted_weight(std::unique_ptr<Weight> child, float boost);
std::unique_ptr<Weight> make_constant_score_weight(std::unique_ptr<Weight> filter, float score);
// Score: m + tie_breaker x s, m the largest score among the queries matching the document
// (at least 0) and s the sum of the others.
std::unique_ptr<Weight> make_dis_max_weight(WeightList queries, float tie_breaker);
// The positive query's documents and scores, multiplied by negative_boost where the negative
// query matches too.
std::unique_ptr<Weight> make_boosting_weight(std::unique_ptr<Weight> positive,
                                             std::unique_ptr<Weight> negative,
                                             float negative_boost);

}  // namespace kesa
