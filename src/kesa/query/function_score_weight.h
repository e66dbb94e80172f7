// The weight of function_score: the query's documents, rescored by a list of functions (a
// constant weight, a pseudo-random value per document, a numeric field's value through a
// modifier) combined by score_mode and merged with the query's score by boost_mode. A
// field_value_factor reads its column once per segment into a flat array when the scorer is
// built, so scoring a document is an array lookup. The weight is immutable and shared; each
// scorer owns its arrays. script_score rescores its query's documents with a compiled script
// (query/script.h), evaluated per document on a value stack the scorer owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesa/query/query.h"
#include "kesa/scoring/weight.h"

namespace kesa {

std::unique_ptr<Weight> make_function_score_weight(std::unique_ptr<Weight> query,
                                                   std::vector<ScoreFunction> functions,
                                                   ScoreMode score_mode, BoostMode boost_mode);

std::unique_ptr<Weight> make_script_score_weight(
    std::unique_ptr<Weight> query, std::string_view source,
    const std::unordered_map<std::string, double>& params);

// The value of random_score with `seed` for document `doc` of a segment, in [0, 0.5).
float random_score_value(uint64_t seed, uint32_t doc);
// (modified v) x factor, computed in 64 bits and narrowed.
float field_value_factor_value(double value, FieldValueModifier modifier, float factor);
// The function values combined by score_mode; 1 for an empty list.
float combine_function_values(const float* values, size_t n, ScoreMode mode);
// The query's score merged with the combined function value.
float apply_boost_mode(float query_score, float function_value, BoostMode mode);

}  // namespace kesa
