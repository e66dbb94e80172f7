// Query: the parsed query tree that every matching and scoring component consumes. A Query holds
// exactly one of 29 node kinds (the nested structs below, in the order of QueryKind). A node owns
// its child queries (single children through unique_ptr, lists by value), so the tree is a tree,
// never a graph. The tree is built once by parse_query, never changed afterwards, and may be read
// by many threads at once. Walking it costs one variant dispatch per node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kesa/core/geo_point.h"
#include "kesa/core/value.h"
#include "kesa/spatial/spatial_relation.h"

namespace kesa {

// The node kinds, numbered as the alternatives of Query's variant.
enum class QueryKind : uint8_t {
  kTerm,
  kTerms,
  kMatch,
  kMatchPhrase,
  kMatchBoolPrefix,
  kBool,
  kDisMax,
  kExists,
  kPrefix,
  kConstantScore,
  kNested,
  kGeoDistance,
  kGeoBoundingBox,
  kGeoShape,
  kRange,
  kBoosted,
  kScriptScore,
  kFunctionScore,
  kBoosting,
  kFuzzy,
  kRegexp,
  kWildcard,
  kMultiMatch,
  kSpanTerm,
  kSpanNear,
  kSpanNot,
  kSpanFirst,
  kMatchAll,
  kMatchNone,
};

// The spatial relation a geo_shape query tests between a document's shape and the query shape.
using ShapeRelation = SpatialRelation;

// Reads a relation name, accepted entirely in lower case or entirely in upper case
// ("within", "WITHIN"); nullopt for any other text.
std::optional<ShapeRelation> parse_shape_relation(std::string_view text);
// The lower-case name ("coveredby", "contains_properly").
std::string_view shape_relation_name(ShapeRelation relation);

// Which inner hits a nested query returns with each top-level hit.
struct InnerHitsSpec {
  std::optional<std::string> name;
  uint64_t size = 3;
  uint64_t from = 0;
  bool operator==(const InnerHitsSpec& other) const = default;
};

enum class FieldValueModifier : uint8_t {
  kNone,
  kLog1p,
  kLog2p,
  kLn1p,
  kLn2p,
  kSqrt,
  kSquare,
  kReciprocal,
};

// How function_score combines the values of its functions.
enum class ScoreMode : uint8_t { kMultiply, kSum, kAvg, kFirst, kMax, kMin };
// How function_score combines the combined function value with the query's score.
enum class BoostMode : uint8_t { kMultiply, kReplace, kSum, kAvg, kMax, kMin };

struct WeightFunction {
  float weight = 1.0f;
  bool operator==(const WeightFunction& other) const = default;
};

struct FieldValueFactor {
  std::string field;
  float factor = 1.0f;
  FieldValueModifier modifier = FieldValueModifier::kNone;
  double missing = 1.0;
  bool operator==(const FieldValueFactor& other) const = default;
};

struct RandomScore {
  uint64_t seed = 0;
  bool operator==(const RandomScore& other) const = default;
};

using ScoreFunction = std::variant<WeightFunction, FieldValueFactor, RandomScore>;

// How many optional clauses must match: a count (negative: all but that many) or a percentage of
// the clauses (negative: all but that share), rounded down.
struct MinimumShouldMatch {
  int64_t value = 0;
  bool percent = false;
  bool operator==(const MinimumShouldMatch& other) const = default;
};
// The number of the `optional_count` clauses that must match, from 0 to optional_count.
uint64_t resolve_minimum_should_match(const MinimumShouldMatch& rule, uint64_t optional_count);

// Edits a token may differ by: a fixed count, or chosen from the token's length in characters
// (below `low` none, below `high` one, else two).
struct Fuzziness {
  bool automatic = false;
  uint32_t edits = 0;
  uint32_t low = 3;
  uint32_t high = 6;
  bool operator==(const Fuzziness& other) const = default;
};
uint32_t fuzziness_edits(const Fuzziness& fuzziness, std::string_view token);

// The options of the analysed queries that decide how many tokens must match and how exactly.
struct MatchOptions {
  bool require_all = false;  // "operator": "and"
  std::optional<MinimumShouldMatch> minimum_should_match;
  std::optional<Fuzziness> fuzziness;
  uint32_t prefix_length = 0;    // characters a fuzzy expansion keeps unchanged
  uint32_t max_expansions = 50;  // fuzzy expansions per token
  bool operator==(const MatchOptions& other) const = default;
};

class Query {
 public:
  struct Term {
    std::string field;
    std::string value;
  };
  struct Terms {
    std::string field;
    std::vector<std::string> values;
  };
  struct Match {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
    MatchOptions options = {};
  };
  struct MatchPhrase {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
    uint32_t slop = 0;
    bool prefix = false;  // match_phrase_prefix: the last token is a prefix
    uint32_t max_expansions = 50;
  };
  struct MatchBoolPrefix {
    std::string field;
    std::string query;
    std::optional<std::string> analyzer;
  };
  struct Bool {
    std::vector<Query> must;
    std::vector<Query> should;
    std::vector<Query> must_not;
    std::vector<Query> filter;
    std::optional<MinimumShouldMatch> minimum_should_match = std::nullopt;
  };
  struct DisMax {
    std::vector<Query> queries;
    float tie_breaker = 0.0f;
  };
  struct Exists {
    std::string field;
  };
  struct Prefix {
    std::string field;
    std::string value;
  };
  struct ConstantScore {
    std::unique_ptr<Query> filter;
    float boost = 1.0f;
  };
  struct Nested {
    std::string path;
    std::unique_ptr<Query> query;
    std::optional<InnerHitsSpec> inner_hits;
  };
  struct GeoDistance {
    std::string field;
    GeoPoint point;
    // As written ("12km"); geo_distance_km gives its meaning.
    std::string distance;
  };
  struct GeoBoundingBox {
    std::string field;
    GeoPoint top_left;
    GeoPoint bottom_right;
  };
  struct GeoShape {
    std::string field;
    Value shape;  // the request's value, unchanged; read as a shape at execution
    ShapeRelation relation = ShapeRelation::kIntersects;
  };
  struct Range {
    std::string field;
    std::optional<double> gte;
    std::optional<double> gt;
    std::optional<double> lte;
    std::optional<double> lt;
  };
  // A node whose scores are multiplied by boost.
  struct Boosted {
    std::unique_ptr<Query> query;
    float boost = 1.0f;
  };
  struct ScriptScore {
    std::unique_ptr<Query> query;
    std::string source;  // compiled at execution
    std::unordered_map<std::string, double> params;
  };
  // Where and how strongly one function of a function_score applies: only to the documents of
  // `filter` (every document without one), its value multiplied by `weight`.
  struct FunctionScope {
    float weight = 1.0f;
    std::shared_ptr<const Query> filter;
  };
  struct FunctionScore {
    std::unique_ptr<Query> query;
    std::vector<ScoreFunction> functions;
    // One per function, in the same order.
    std::vector<FunctionScope> scopes;
    ScoreMode score_mode = ScoreMode::kMultiply;
    BoostMode boost_mode = BoostMode::kMultiply;
    std::optional<float> max_boost;  // caps the combined function value
    std::optional<float> min_score;  // documents scoring below it do not match
  };
  struct Boosting {
    std::unique_ptr<Query> positive;
    std::unique_ptr<Query> negative;
    float negative_boost = 0.5f;
  };
  struct Fuzzy {
    std::string field;
    std::string value;
    uint32_t fuzziness = 2;
  };
  struct Regexp {
    std::string field;
    std::string pattern;  // as written; compile_regexp_query anchors and compiles it
  };
  struct Wildcard {
    std::string field;
    std::string pattern;
  };
  enum class MultiMatchType : uint8_t { kBestFields, kMostFields, kPhrase };
  struct MultiMatch {
    std::vector<std::string> fields;
    std::string query;
    std::optional<std::string> analyzer;
    MatchOptions options = {};
    MultiMatchType type = MultiMatchType::kMostFields;
    std::vector<float> boosts = {};  // per field ("title^2"); empty: all 1
    float tie_breaker = 0.0f;        // best_fields
    uint32_t slop = 0;               // phrase
  };
  struct SpanTerm {
    std::string field;
    std::string value;
  };
  struct SpanNear {
    std::string field;
    std::vector<std::string> terms;  // never empty
    uint32_t slop = 0;
    bool in_order = true;
  };
  struct SpanNot {
    std::unique_ptr<Query> include;
    std::unique_ptr<Query> exclude;
  };
  struct SpanFirst {
    std::unique_ptr<Query> match;
    uint32_t end = 0;
  };
  struct MatchAll {};
  struct MatchNone {};

  using Node = std::variant<Term, Terms, Match, MatchPhrase, MatchBoolPrefix, Bool, DisMax, Exists,
                            Prefix, ConstantScore, Nested, GeoDistance, GeoBoundingBox, GeoShape,
                            Range, Boosted, ScriptScore, FunctionScore, Boosting, Fuzzy, Regexp,
                            Wildcard, MultiMatch, SpanTerm, SpanNear, SpanNot, SpanFirst, MatchAll,
                            MatchNone>;

  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Node, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, Query>>>
  Query(T&& node) : node_(std::forward<T>(node)) {}  // NOLINT: implicit, from any node

  Query(Query&&) noexcept = default;
  Query& operator=(Query&&) noexcept = default;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  QueryKind kind() const { return static_cast<QueryKind>(node_.index()); }
  const Node& node() const { return node_; }

  // The node as T, or nullptr when it is another kind.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }
  // The node as T; the kind must match.
  template <typename T>
  const T& as() const {
    return std::get<T>(node_);
  }

  // visitor(node) with the node's concrete type.
  template <typename Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), node_);
  }

 private:
  Node node_;
};

// Moves a node into a heap-allocated Query, for the single-child fields.
inline std::unique_ptr<Query> make_query(Query query) {
  return std::make_unique<Query>(std::move(query));
}

// The snake_case name of a kind ("match_bool_prefix", "boosted"), for messages and debugging.
std::string_view query_kind_name(QueryKind kind);

}  // namespace kesa
