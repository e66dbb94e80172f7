/*
 * Wraps an inner query's weight so that its matches are rescored, either by a list of functions
 * (function_score) or by a compiled script (script_score). For each segment,
 * FunctionScoreWeight::scorer gets the inner supplier, reads every field_value_factor column into
 * a per-document array and opens each function's filter supplier. FunctionScoreSupplier::get then
 * builds the filter scorers and a FunctionScoreScorer. That scorer follows the inner scorer's
 * documents and, per document, combines the values of the functions whose filter matches, caps
 * them by max_boost and merges them with the query score by boost_mode. Scorers keep references to
 * their weight's options or script, so the weight must outlive them.
 */
#include "kesa/query/function_score_weight.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kesa/query/script.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/reader.h"

namespace kesa {

// The value depends only on the seed and the document, so scoring a document again gives the same
// number; for example, seed 0 and doc 5 give mixed 5, which shifted right by 33 is 0, so the value
// is 0.0.
float random_score_value(uint64_t seed, uint32_t doc) {
  // Unsigned arithmetic wraps modulo 2^64; the top 31 bits over 2^32 lie in [0, 0.5).
  const uint64_t mixed = seed * 6364136223846793005ull + doc;
  return static_cast<float>(static_cast<double>(mixed >> 33) / 4294967296.0);
}

// The log modifiers use base 10 and the ln ones the natural log; for example, v 9 with kLog1p and
// factor 2 gives log10(10) = 1, then 2.0. Reciprocal clamps v to the smallest positive double, so
// 0 or a negative v gives a very large value instead of dividing by zero.
float field_value_factor_value(double v, FieldValueModifier modifier, float factor) {
  double modified = v;
  switch (modifier) {
    case FieldValueModifier::kNone: break;
    case FieldValueModifier::kLog1p: modified = std::log10(v + 1); break;
    case FieldValueModifier::kLog2p: modified = std::log10(v + 2); break;
    case FieldValueModifier::kLn1p: modified = std::log(v + 1); break;
    case FieldValueModifier::kLn2p: modified = std::log(v + 2); break;
    case FieldValueModifier::kSqrt: modified = std::sqrt(v); break;
    case FieldValueModifier::kSquare: modified = v * v; break;
    case FieldValueModifier::kReciprocal:
      modified = 1.0 / std::max(v, std::numeric_limits<double>::min());
      break;
  }
  return static_cast<float>(modified * static_cast<double>(factor));
}

// With n 0, meaning no function applied to the document, the result is 1.0. kFirst keeps the first
// applying function's value in declaration order, and kAvg divides by the number that applied
// (values 2 and 4 give 3).
float combine_function_values(const float* values, size_t n, ScoreMode mode) {
  if (n == 0) return 1.0f;
  float combined = values[0];
  switch (mode) {
    case ScoreMode::kMultiply:
      for (size_t i = 1; i < n; ++i) combined *= values[i];
      break;
    case ScoreMode::kSum:
    case ScoreMode::kAvg:
      for (size_t i = 1; i < n; ++i) combined += values[i];
      if (mode == ScoreMode::kAvg) combined /= static_cast<float>(n);
      break;
    case ScoreMode::kFirst: break;
    case ScoreMode::kMax:
      for (size_t i = 1; i < n; ++i) combined = std::max(combined, values[i]);
      break;
    case ScoreMode::kMin:
      for (size_t i = 1; i < n; ++i) combined = std::min(combined, values[i]);
      break;
  }
  return combined;
}

// q is the inner query's score and f the combined function value; the final return is reached only
// for a value outside the enumerators.
float apply_boost_mode(float q, float f, BoostMode mode) {
  switch (mode) {
    case BoostMode::kMultiply: return q * f;
    case BoostMode::kReplace: return f;
    case BoostMode::kSum: return q + f;
    case BoostMode::kAvg: return (q + f) * 0.5f;
    case BoostMode::kMax: return std::max(q, f);
    case BoostMode::kMin: return std::min(q, f);
  }
  return q * f;
}

namespace {

// Every document's value of a numeric field in one segment, the missing value where a document
// has none (or the column is not numeric, or the field has no column here).
Result<std::vector<double>> read_field_values(const SegmentReader& segment,
                                              const FieldValueFactor& function) {
  std::vector<double> values(segment.doc_count(), function.missing);
  const std::optional<FieldInfo> info = segment.field_id(function.field);
  if (!info) return values;
  KESA_ASSIGN_OR_RETURN(const std::optional<Column> column, segment.column(info->field_id));
  if (!column) return values;
  switch (column->encoding()) {
    case ColumnEncoding::kPlainI64:
    case ColumnEncoding::kPlainF64:
    case ColumnEncoding::kConstI64:
    case ColumnEncoding::kConstF64:
    case ColumnEncoding::kPackedI64: break;
    default: return values;
  }
  // Documents past the column's value_count keep the missing value. Blocks are 64 long because
  // presence comes back as a 64-bit mask, where bit i says whether block[i] holds a value.
  const uint32_t end = std::min<uint32_t>(segment.doc_count(), column->value_count());
  double block[64];
  for (uint32_t first = 0; first < end; first += 64) {
    const size_t n = std::min<size_t>(64, end - first);
    const uint64_t present = column->get_f64_block(first, n, block);
    for (size_t i = 0; i < n; ++i) {
      if ((present >> i) & 1) values[first + i] = block[i];
    }
  }
  return values;
}

// The per-segment state of one function: the field values of a field_value_factor and the
// scorer of a filter (null when the function applies everywhere).
struct SegmentFunction {
  // Points into the owning weight's functions_, which outlives this state.
  const ScopedFunction* function = nullptr;
  std::vector<double> field_values;
  std::unique_ptr<Scorer> filter;
  // Kept apart from a null filter, which means the function applies to every document.
  bool filter_matches_nothing = false;  // the filter has no scorer in this segment
};

class FunctionScoreScorer final : public Scorer {
 public:
  // The constructor reads query_->doc() at once, so the inner scorer is expected to sit on its
  // first document; with min_score, this scorer starts on the first document that reaches it.
  FunctionScoreScorer(std::unique_ptr<Scorer> query, std::vector<SegmentFunction> functions,
                      const FunctionScoreOptions& options)
      : query_(std::move(query)),
        functions_(std::move(functions)),
        values_(functions_.size()),
        options_(options) {
    skip_below_min_score();
  }
  uint32_t doc() const override { return query_->doc(); }
  uint32_t next() override {
    query_->next();
    return skip_below_min_score();
  }
  uint32_t advance(uint32_t target) override {
    // A target at or before the current document leaves the scorer where it is.
    if (query_->doc() >= target) return query_->doc();
    query_->advance(target);
    return skip_below_min_score();
  }
  float score() override {
    const uint32_t doc = query_->doc();
    // The score is cached per document because skip_below_min_score has already computed it, and
    // computing again would re-evaluate the functions. scored_doc_ starts at NO_MORE_DOCS, so no
    // real document is mistaken for cached.
    if (scored_doc_ != doc) {
      score_ = compute(doc);
      scored_doc_ = doc;
    }
    return score_;
  }
  Result<void> status() const override { return query_->status(); }

 private:
  // With min_score, moves on to the first document scoring at least that.
  uint32_t skip_below_min_score() {
    if (!options_.min_score) return query_->doc();
    while (query_->doc() != NO_MORE_DOCS && !(score() >= *options_.min_score)) query_->next();
    return query_->doc();
  }

  // Filter scorers only move forward, which holds because documents are visited in ascending
  // order. A filter already past doc does not match it.
  bool applies(SegmentFunction& function, uint32_t doc) {
    if (function.filter_matches_nothing) return false;
    if (function.filter == nullptr) return true;
    if (function.filter->doc() < doc) function.filter->advance(doc);
    return function.filter->doc() == doc;
  }

  // values_ has one slot per function, and n counts only the functions that apply. For example, a
  // weight function of 2 and a field value of 3, each with scoped weight 1, give 5 under sum mode,
  // and with boost_mode multiply and q 1.5 the score is 7.5.
  float compute(uint32_t doc) {
    const float q = query_->score();
    size_t n = 0;
    for (SegmentFunction& segment_function : functions_) {
      if (!applies(segment_function, doc)) continue;
      const ScopedFunction& scoped = *segment_function.function;
      float value = 0;
      if (const auto* weight = std::get_if<WeightFunction>(&scoped.function)) {
        value = weight->weight;
      } else if (const auto* random = std::get_if<RandomScore>(&scoped.function)) {
        value = random_score_value(random->seed, doc);
      } else {
        const auto& factor = std::get<FieldValueFactor>(scoped.function);
        const std::vector<double>& column = segment_function.field_values;
        const double v = doc < column.size() ? column[doc] : factor.missing;
        value = field_value_factor_value(v, factor.modifier, factor.factor);
      }
      values_[n++] = value * scoped.weight;
    }
    float f = combine_function_values(values_.data(), n, options_.score_mode);
    // The cap applies before boost_mode, so under replace it also bounds the final score.
    if (options_.max_boost) f = std::min(f, *options_.max_boost);
    return apply_boost_mode(q, f, options_.boost_mode);
  }

  std::unique_ptr<Scorer> query_;
  std::vector<SegmentFunction> functions_;
  std::vector<float> values_;  // the current document's values of the functions that apply
  const FunctionScoreOptions& options_;  // the weight's, which outlives the scorer
  uint32_t scored_doc_ = NO_MORE_DOCS;
  float score_ = 0;
};

class FunctionScoreSupplier final : public ScorerSupplier {
 public:
  FunctionScoreSupplier(std::unique_ptr<ScorerSupplier> query,
                        std::vector<SegmentFunction> functions,
                        std::vector<std::unique_ptr<ScorerSupplier>> filters,
                        const FunctionScoreOptions& options)
      : query_(std::move(query)),
        functions_(std::move(functions)),
        filters_(std::move(filters)),
        options_(options) {}
  // The cost is the inner query's alone; filters and min_score do not lower it.
  uint64_t cost() const override { return query_->cost(); }
  // get moves the functions out, so each supplier yields one scorer, and the filter scorers are
  // created only at this point.
  std::unique_ptr<Scorer> get() override {
    for (size_t i = 0; i < functions_.size(); ++i) {
      if (filters_[i]) functions_[i].filter = filters_[i]->get();
    }
    return std::make_unique<FunctionScoreScorer>(query_->get(), std::move(functions_), options_);
  }

 private:
  std::unique_ptr<ScorerSupplier> query_;
  std::vector<SegmentFunction> functions_;
  std::vector<std::unique_ptr<ScorerSupplier>> filters_;  // one per function, null without one
  const FunctionScoreOptions& options_;
};

class FunctionScoreWeight final : public Weight {
 public:
  FunctionScoreWeight(std::unique_ptr<Weight> query, std::vector<ScopedFunction> functions,
                      const FunctionScoreOptions& options)
      : query_(std::move(query)), functions_(std::move(functions)), options_(options) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> query, query_->scorer(segment));
    // A null supplier means the inner query matches nothing in this segment; it is returned as is,
    // so no column or filter is read.
    if (!query) return query;
    std::vector<SegmentFunction> functions;
    std::vector<std::unique_ptr<ScorerSupplier>> filters;
    functions.reserve(functions_.size());
    for (const ScopedFunction& function : functions_) {
      SegmentFunction& segment_function = functions.emplace_back();
      segment_function.function = &function;
      if (const auto* factor = std::get_if<FieldValueFactor>(&function.function)) {
        // Each column is read once per segment, before any scoring starts.
        KESA_ASSIGN_OR_RETURN(segment_function.field_values, read_field_values(segment, *factor));
      }
      std::unique_ptr<ScorerSupplier> filter;
      if (function.filter) {
        KESA_ASSIGN_OR_RETURN(filter, function.filter->scorer(segment));
        // A filter with no scorer in this segment makes its function apply nowhere.
        segment_function.filter_matches_nothing = filter == nullptr;
      }
      filters.push_back(std::move(filter));
    }
    return std::unique_ptr<ScorerSupplier>(std::make_unique<FunctionScoreSupplier>(
        std::move(query), std::move(functions), std::move(filters), options_));
  }

 private:
  std::unique_ptr<Weight> query_;
  std::vector<ScopedFunction> functions_;
  FunctionScoreOptions options_;
};

class ScriptScoreScorer final : public Scorer {
 public:
  // Each scorer owns an evaluation stack sized by the script and reuses it for every document.
  ScriptScoreScorer(std::unique_ptr<Scorer> query, const CompiledScript& script)
      : query_(std::move(query)), script_(script), stack_(script.stack_size()) {}
  uint32_t doc() const override { return query_->doc(); }
  uint32_t next() override { return query_->next(); }
  uint32_t advance(uint32_t target) override { return query_->advance(target); }
  // Nothing is cached here: each call evaluates the script again on the inner score.
  float score() override {
    return static_cast<float>(script_.evaluate(query_->score(), stack_));
  }
  Result<void> status() const override { return query_->status(); }

 private:
  std::unique_ptr<Scorer> query_;
  const CompiledScript& script_;  // the weight's, which outlives the scorer
  std::vector<double> stack_;
};

class ScriptScoreSupplier final : public ScorerSupplier {
 public:
  ScriptScoreSupplier(std::unique_ptr<ScorerSupplier> query, const CompiledScript& script)
      : query_(std::move(query)), script_(script) {}
  uint64_t cost() const override { return query_->cost(); }
  std::unique_ptr<Scorer> get() override {
    return std::make_unique<ScriptScoreScorer>(query_->get(), script_);
  }

 private:
  std::unique_ptr<ScorerSupplier> query_;
  const CompiledScript& script_;
};

class ScriptScoreWeight final : public Weight {
 public:
  ScriptScoreWeight(std::unique_ptr<Weight> query, CompiledScript script)
      : query_(std::move(query)), script_(std::move(script)) {}

  Result<std::unique_ptr<ScorerSupplier>> scorer(const SegmentReader& segment) const override {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<ScorerSupplier> query, query_->scorer(segment));
    if (!query) return query;
    return std::unique_ptr<ScorerSupplier>(
        std::make_unique<ScriptScoreSupplier>(std::move(query), script_));
  }

 private:
  std::unique_ptr<Weight> query_;
  CompiledScript script_;
};

}  // namespace

std::unique_ptr<Weight> make_script_score_weight(
    std::unique_ptr<Weight> query, std::string_view source,
    const std::unordered_map<std::string, double>& params) {
  // The script is compiled once per weight, and every scorer refers to the weight's copy.
  return std::make_unique<ScriptScoreWeight>(std::move(query),
                                             CompiledScript::compile(source, params));
}

std::unique_ptr<Weight> make_function_score_weight(std::unique_ptr<Weight> query,
                                                   std::vector<ScopedFunction> functions,
                                                   const FunctionScoreOptions& options) {
  // The options are copied into the weight, and the suppliers and scorers refer to that copy.
  return std::make_unique<FunctionScoreWeight>(std::move(query), std::move(functions), options);
}

}  // namespace kesa
