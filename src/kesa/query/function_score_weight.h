// The weight of function_score: the query's documents, rescored by a list of functions (a
// constant weight, a pseudo-random value per document, a numeric field's value through a
// modifier) combined by score_mode, capped by max_boost and merged with the query's score by
// boost_mode; min_score drops the documents that score below it. A function may apply only to
// the documents of its filter and have its value multiplied by its own weight. A
// field_value_factor reads its column once per segment into a flat array when the scorer is
// built, so scoring a document is an array lookup. The weight is immutable and shared; each
// scorer owns its arrays. script_score rescores its query's documents with a compiled script
// (query/script.h), evaluated per document on a value stack the scorer owns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kesa/query/query.h"
#include "kesa/scoring/weight.h"

namespace kesa {

// One function of a function_score with where it applies (the documents of `filter`, compiled
// in filter mode; every document when null) and the weight multiplying its value.
struct ScopedFunction {
  ScoreFunction function;
  float weight = 1.0f;
  std::unique_ptr<Weight> filter;
};

struct FunctionScoreOptions {
  ScoreMode score_mode = ScoreMode::kMultiply;
  BoostMode boost_mode = BoostMode::kMultiply;
  std::optional<float> max_boost;
  std::optional<float> min_score;
};

std::unique_ptr<Weight> make_function_score_weight(std::unique_ptr<Weight> query,
                                                   std::vector<ScopedFunction> functions,
                                                   const FunctionScoreOptions& options);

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
