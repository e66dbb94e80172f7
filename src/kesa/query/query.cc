/*
 * Maps relation names and query-kind names to and from their enum values by position in two fixed
 * arrays. It also resolves the two match rules that depend on the query's input: how many optional
 * clauses must match, and how many edits a fuzzy token may have.
 */
#include "kesa/query/query.h"

#include <algorithm>
#include <array>

namespace kesa {

namespace {

// parse_shape_relation casts an index in this array to a relation, and shape_relation_name indexes
// it by the relation, so the entries must stay in the enum's order.
constexpr std::array<std::string_view, 11> kRelationNames = {
    "intersects", "within",   "contains", "disjoint",  "touches",           "crosses",
    "overlaps",   "equals",   "covers",   "coveredby", "contains_properly",
};

constexpr std::array<std::string_view, 29> kKindNames = {
    "term",          "terms",        "match",           "match_phrase",     "match_bool_prefix",
    "bool",          "dis_max",      "exists",          "prefix",           "constant_score",
    "nested",        "geo_distance", "geo_bounding_box", "geo_shape",       "range",
    "boosted",       "script_score", "function_score",  "boosting",         "fuzzy",
    "regexp",        "wildcard",     "multi_match",     "span_term",        "span_near",
    "span_not",      "span_first",   "match_all",       "match_none",
};
// This checks only the count; the order must still follow QueryKind by hand.
static_assert(kKindNames.size() == std::variant_size_v<Query::Node>);

// True when `text` is `lower` with every ASCII letter upper-cased.
bool is_upper_form(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = lower[i];
    // Only ASCII letters change case, so a mixed-case name such as "Within" is rejected.
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (text[i] != upper) return false;
  }
  return true;
}

}  // namespace

std::optional<ShapeRelation> parse_shape_relation(std::string_view text) {
  for (size_t i = 0; i < kRelationNames.size(); ++i) {
    if (text == kRelationNames[i] || is_upper_form(text, kRelationNames[i])) {
      return static_cast<ShapeRelation>(i);
    }
  }
  return std::nullopt;
}

std::string_view shape_relation_name(ShapeRelation relation) {
  return kRelationNames[static_cast<size_t>(relation)];
}

std::string_view query_kind_name(QueryKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

}  // namespace kesa

namespace kesa {

uint64_t resolve_minimum_should_match(const MinimumShouldMatch& rule, uint64_t optional_count) {
  const auto count = static_cast<int64_t>(optional_count);
  int64_t required = 0;
  if (rule.percent) {
    // Clamped first, so that the product cannot overflow.
    const int64_t percent = std::clamp<int64_t>(rule.value, -100, 100);
    // For 75% of 3 clauses, share is 225 / 100 = 2; for -25% of 4 clauses, share is 1, so 3 are
    // required.
    const int64_t share = count * (percent < 0 ? -percent : percent) / 100;
    required = percent < 0 ? count - share : share;
  } else if (rule.value < 0) {
    // With 3 clauses, -1 requires 2, and -5 requires 0.
    required = rule.value < -count ? 0 : count + rule.value;
  } else {
    required = rule.value;
  }
  // A count above the clauses is capped, so 5 of 3 gives 3.
  return static_cast<uint64_t>(std::clamp<int64_t>(required, 0, count));
}

uint32_t fuzziness_edits(const Fuzziness& fuzziness, std::string_view token) {
  if (!fuzziness.automatic) return fuzziness.edits;
  uint32_t characters = 0;
  // Only bytes that are not UTF-8 continuation bytes are counted, so this counts characters. With
  // low 3 and high 6, "ab" gets 0 edits, "cat" gets 1 and "search" gets 2.
  for (const char byte : token) characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  if (characters < fuzziness.low) return 0;
  return characters < fuzziness.high ? 1 : 2;
}

}  // namespace kesa
