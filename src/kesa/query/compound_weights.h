// Weights that wrap another weight: a boost multiplies the child's scores and score bounds;
// constant_score gives every match of its filter the same score.
#pragma once

#include <memory>

#include "kesa/scoring/weight.h"

namespace kesa {

std::unique_ptr<Weight> make_boosted_weight(std::unique_ptr<Weight> child, float boost);
std::unique_ptr<Weight> make_constant_score_weight(std::unique_ptr<Weight> filter, float score);

}  // namespace kesa
