// Compiles a parsed Query into the Weight that executes it over a snapshot: one overload per
// node kind (std::visit), so a kind that has no weight does not compile. filter_mode true means
// scores are not needed (bool must_not and filter clauses): term weights then score every match
// 1.0. Kinds whose execution is not built yet give the InvalidQuery "{kind} query is not
// supported yet".
#pragma once

#include <memory>

#include "kesa/core/result.h"
#include "kesa/query/query.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/scoring/weight.h"

namespace kesa {

Result<std::unique_ptr<Weight>> create_weight(const Query& query, const SearchSnapshot& snapshot,
                                              bool filter_mode);

}  // namespace kesa
