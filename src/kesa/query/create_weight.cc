/*
 * Compiles a parsed Query tree into the Weight tree that searches segments. create_weight hands
 * the query's node to a WeightCompiler through Query::visit, and the overload for that kind builds
 * its weight. Compound kinds call back into create_weight for their children, passing filter_mode
 * down or forcing it on where scores are never read. Errors from compiling a child, such as a
 * failed term expansion, propagate unchanged and stop the compilation.
 */
#include "kesa/query/create_weight.h"

#include <string>
#include <type_traits>

#include "kesa/query/column_term_weight.h"
#include "kesa/query/compound_weights.h"
#include "kesa/query/full_text_weights.h"
#include "kesa/query/function_score_weight.h"
#include "kesa/query/geo_weights.h"
#include "kesa/query/min_should_match_weight.h"
#include "kesa/query/nested_weight.h"
#include "kesa/query/parser.h"
#include "kesa/query/span_weights.h"
#include "kesa/query/term_level_weights.h"
#include "kesa/scoring/bool_weight.h"
#include "kesa/scoring/term_weight.h"

namespace kesa {

namespace {

using WeightResult = Result<std::unique_ptr<Weight>>;

// A fold over ||: true when Node is the same type as any listed kind, false for an empty list.
template <typename Node, typename... Kinds>
inline constexpr bool kIsOneOf = (std::is_same_v<Node, Kinds> || ...);

// The kinds whose engine is not built yet. Each compiles to the error naming its kind; giving
// one a weight means taking it off this list and adding its overload below.
template <typename Node>
inline constexpr bool kNotBuiltYet = kIsOneOf<Node>;

// Wraps a built weight in the result type so that every overload returns the same thing.
WeightResult weight(std::unique_ptr<Weight> built) { return WeightResult(std::move(built)); }

// The visitor over the query's node: one overload per kind.
class WeightCompiler {
 public:
  // Holds references to the query and snapshot only, so it must not outlive the create_weight call
  // that makes it.
  WeightCompiler(const Query& query, const SearchSnapshot& snapshot, bool filter_mode)
      : query_(query), snapshot_(snapshot), filter_mode_(filter_mode) {}

  WeightResult operator()(const Query::Term& term) const {
    // Typed fields (numbers, booleans, dates, ip) are tried first; a null result means the field
    // keeps ordinary terms and gets a TermWeight.
    if (auto typed = make_typed_terms_weight(snapshot_, term.field, {term.value}, filter_mode_)) {
      return weight(std::move(typed));
    }
    return weight(TermWeight::create(snapshot_, term.field, term.value, filter_mode_));
  }
  WeightResult operator()(const Query::Terms& terms) const {
    if (auto typed = make_typed_terms_weight(snapshot_, terms.field, terms.values, filter_mode_)) {
      return weight(std::move(typed));
    }
    return weight(make_terms_weight(snapshot_, terms.field, terms.values, filter_mode_));
  }
  WeightResult operator()(const Query::Range& range) const {
    // Range, exists and prefix weights are built from the field name alone, without the snapshot.
    return weight(
        make_range_weight(range.field, RangeBounds{range.gte, range.gt, range.lte, range.lt}));
  }
  WeightResult operator()(const Query::Exists& exists) const {
    return weight(make_exists_weight(exists.field));
  }
  WeightResult operator()(const Query::Prefix& prefix) const {
    return weight(make_prefix_weight(prefix.field, prefix.value));
  }
  WeightResult operator()(const Query::Wildcard& wildcard) const {
    // The pattern is first expanded against the snapshot into concrete terms, and that expansion
    // may fail; the matching terms are then searched as a set.
    KESA_ASSIGN_OR_RETURN(auto terms,
                          expand_wildcard(snapshot_, wildcard.field, wildcard.pattern));
    return weight(make_expanded_terms_weight(snapshot_, wildcard.field, terms, filter_mode_));
  }
  WeightResult operator()(const Query::Regexp& regexp) const {
    KESA_ASSIGN_OR_RETURN(auto terms, expand_regexp(snapshot_, regexp.field, regexp.pattern));
    return weight(make_expanded_terms_weight(snapshot_, regexp.field, terms, filter_mode_));
  }
  WeightResult operator()(const Query::Fuzzy& fuzzy) const {
    KESA_ASSIGN_OR_RETURN(auto terms,
                          expand_fuzzy(snapshot_, fuzzy.field, fuzzy.value, fuzzy.fuzziness));
    // Fuzzy follows the same expand-then-match path, with the fuzziness setting the allowed edit
    // distance.
    return weight(make_expanded_terms_weight(snapshot_, fuzzy.field, terms, filter_mode_));
  }
  WeightResult operator()(const Query::MatchAll&) const { return weight(make_match_all_weight()); }
  WeightResult operator()(const Query::MatchNone&) const {
    return weight(make_match_none_weight());
  }

  WeightResult operator()(const Query::Bool& bool_query) const {
    // must and should keep the caller's mode; must_not and filter never need scores.
    KESA_ASSIGN_OR_RETURN(WeightList must, compile_all(bool_query.must, filter_mode_));
    KESA_ASSIGN_OR_RETURN(WeightList should, compile_all(bool_query.should, filter_mode_));
    // must_not and filter are compiled in filter mode whatever the caller's mode, since their
    // scores are never read.
    KESA_ASSIGN_OR_RETURN(WeightList must_not, compile_all(bool_query.must_not, true));
    KESA_ASSIGN_OR_RETURN(WeightList filter, compile_all(bool_query.filter, true));
    // minimum_should_match applies only when there are should clauses to count.
    if (bool_query.minimum_should_match && !should.empty()) {
      // The should clauses become one required clause that enough of them must match; their
      // scores still add to the document's.
      const uint64_t required =
          resolve_minimum_should_match(*bool_query.minimum_should_match, should.size());
      // A requirement that resolves to 0 leaves the should clauses optional and merely adding to
      // scores. If, say, it resolves to 2 of 3 clauses, they are wrapped into one must clause
      // needing 2 matches.
      if (required > 0) {
        must.push_back(make_min_should_match_weight(std::move(should), required));
        // The moved-from list is reset so the BoolWeight is given no should clauses.
        should = WeightList();
      }
    }
    return weight(std::make_unique<BoolWeight>(std::move(must), std::move(should),
                                               std::move(must_not), std::move(filter)));
  }
  WeightResult operator()(const Query::Boosted& boosted) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> child,
                          create_weight(*boosted.query, snapshot_, filter_mode_));
    return weight(make_boosted_weight(std::move(child), boosted.boost));
  }
  WeightResult operator()(const Query::ConstantScore& constant) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> filter,
                          create_weight(*constant.filter, snapshot_, true));
    return weight(make_constant_score_weight(std::move(filter), constant.boost));
  }
  WeightResult operator()(const Query::DisMax& dis_max) const {
    // Every sub-query keeps the caller's mode, since dis_max reads their scores.
    KESA_ASSIGN_OR_RETURN(WeightList queries, compile_all(dis_max.queries, filter_mode_));
    return weight(make_dis_max_weight(std::move(queries), dis_max.tie_breaker));
  }
  WeightResult operator()(const Query::Boosting& boosting) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> positive,
                          create_weight(*boosting.positive, snapshot_, filter_mode_));
    // The negative query is compiled in the caller's mode too, though only whether it matches is
    // used.
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> negative,
                          create_weight(*boosting.negative, snapshot_, filter_mode_));
    return weight(make_boosting_weight(std::move(positive), std::move(negative),
                                       boosting.negative_boost));
  }
  WeightResult operator()(const Query::Nested& nested) const {
    // The path only names inner hits: the inner query names its fields in full.
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> inner,
                          create_weight(*nested.query, snapshot_, filter_mode_));
    // Only the inner weight is compiled; nested.path plays no part in matching.
    return weight(make_nested_weight(std::move(inner)));
  }
  WeightResult operator()(const Query::ScriptScore& script_score) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> query,
                          create_weight(*script_score.query, snapshot_, filter_mode_));
    return weight(
        make_script_score_weight(std::move(query), script_score.source, script_score.params));
  }
  WeightResult operator()(const Query::FunctionScore& function_score) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> query,
                          create_weight(*function_score.query, snapshot_, filter_mode_));
    // One ScopedFunction per function, in the same order.
    std::vector<ScopedFunction> functions;
    functions.reserve(function_score.functions.size());
    for (size_t i = 0; i < function_score.functions.size(); ++i) {
      ScopedFunction& function = functions.emplace_back();
      function.function = function_score.functions[i];
      // Scopes may be fewer than functions. A function past the end of the scopes keeps
      // ScopedFunction's default weight and no filter.
      if (i < function_score.scopes.size()) {
        const Query::FunctionScope& scope = function_score.scopes[i];
        function.weight = scope.weight;
        if (scope.filter) {
          // A function's filter only selects documents: its scores are never read.
          KESA_ASSIGN_OR_RETURN(function.filter, create_weight(*scope.filter, snapshot_, true));
        }
      }
    }
    // The score mode, boost mode, max_boost and min_score are passed on as given to decide how
    // function scores combine with the query's.
    return weight(make_function_score_weight(
        std::move(query), std::move(functions),
        {function_score.score_mode, function_score.boost_mode, function_score.max_boost,
         function_score.min_score}));
  }

  WeightResult operator()(const Query::Match& match) const {
    return create_match_weight(match, snapshot_, filter_mode_);
  }
  WeightResult operator()(const Query::MultiMatch& multi) const {
    return create_multi_match_weight(multi, snapshot_, filter_mode_);
  }
  WeightResult operator()(const Query::MatchBoolPrefix& bool_prefix) const {
    return create_match_bool_prefix_weight(bool_prefix, snapshot_, filter_mode_);
  }
  WeightResult operator()(const Query::MatchPhrase& phrase) const {
    return create_match_phrase_weight(phrase, snapshot_, filter_mode_);
  }

  WeightResult operator()(const Query::SpanTerm& span_term) const {
    return weight(make_span_term_weight(span_term.field, span_term.value));
  }
  WeightResult operator()(const Query::SpanNear& span_near) const {
    // A span_near with no terms matches nothing, and that is answered before any span weight is
    // built.
    if (span_near.terms.empty()) return weight(make_match_none_weight());
    return weight(make_span_near_weight(span_near.field, span_near.terms, span_near.slop,
                                        span_near.in_order));
  }
  WeightResult operator()(const Query::SpanNot& span_not) const {
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> include,
                          create_weight(*span_not.include, snapshot_, filter_mode_));
    KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> exclude,
                          create_weight(*span_not.exclude, snapshot_, filter_mode_));
    // Include and exclude are compiled as ordinary weights, then combined by the span_not weight.
    return weight(make_span_not_weight(std::move(include), std::move(exclude)));
  }
  WeightResult operator()(const Query::SpanFirst& span_first) const {
    // end does not restrict the matches: span_first is its match query.
    return create_weight(*span_first.match, snapshot_, filter_mode_);
  }

  WeightResult operator()(const Query::GeoDistance& distance) const {
    return weight(make_geo_distance_weight(distance.field, distance.point,
                                           geo_distance_km(distance.distance)));
  }
  WeightResult operator()(const Query::GeoBoundingBox& box) const {
    return weight(make_geo_bounding_box_weight(box.field, box.top_left, box.bottom_right));
  }
  WeightResult operator()(const Query::GeoShape& shape) const {
    return weight(make_geo_shape_weight(shape.field, shape.shape, shape.relation));
  }

  // Only kinds listed in kNotBuiltYet reach this overload; the error names the kind through
  // query_, which is why the compiler keeps the whole query.
  template <typename Node>
    requires kNotBuiltYet<Node>
  WeightResult operator()(const Node& /*node*/) const {
    return Error::not_supported_yet(std::string(query_kind_name(query_.kind())) + " query");
  }

 private:
  // Compiles each child in order into a list in the same order, stopping at the first error.
  Result<WeightList> compile_all(const std::vector<Query>& queries, bool filter_mode) const {
    WeightList weights;
    weights.reserve(queries.size());
    for (const Query& query : queries) {
      KESA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> compiled,
                            create_weight(query, snapshot_, filter_mode));
      weights.push_back(std::move(compiled));
    }
    return weights;
  }

  const Query& query_;
  const SearchSnapshot& snapshot_;
  bool filter_mode_;
};

}  // namespace

Result<std::unique_ptr<Weight>> create_weight(const Query& query, const SearchSnapshot& snapshot,
                                              bool filter_mode) {
  // visit calls the overload for the node's kind.
  return query.visit(WeightCompiler(query, snapshot, filter_mode));
}

}  // namespace kesa
