// Shared pieces of the query parser: the value readers every query type uses (an option present
// with a value of the wrong type reads as absent) and the per-family parse functions that
// parse_query dispatches to. Each parse function receives the value under its query type's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/query/query.h"

namespace kesa::query_parser {

inline Error invalid(std::string message) { return Error::invalid_query(std::move(message)); }

// Any number as a double; anything else (or a missing key) is absent.
std::optional<double> read_number(const Object& object, std::string_view key);
std::optional<float> read_float32(const Object& object, std::string_view key);
// Only a non-negative integer counts.
std::optional<uint64_t> read_unsigned(const Object& object, std::string_view key);
// The low 32 bits of read_unsigned.
std::optional<uint32_t> read_unsigned32(const Object& object, std::string_view key);
std::optional<bool> read_bool(const Object& object, std::string_view key);
// A string member, or absent.
const std::string* read_string(const Object& object, std::string_view key);

// A string as is, a boolean as "true"/"false", a number as its JSON text (3.0 -> "3.0");
// absent for null, arrays and objects.
std::optional<std::string> scalar_text(const Value& value);
// scalar_text, plus null as "null" and arrays and objects as compact JSON.
std::string display_text(const Value& value);

// Wraps `query` in Boosted when `boost` is present and differs from 1 by more than the double
// epsilon.
Query apply_boost(Query query, std::optional<double> boost);

// "minimum_should_match": an integer ("2", -1) or a percentage ("75%", "-25%"), as a number or
// a string; nullopt when absent, an error naming `kind` for anything else.
Result<std::optional<MinimumShouldMatch>> read_minimum_should_match(const Object& options,
                                                                    std::string_view kind);
// "operator", "minimum_should_match", "fuzziness", "prefix_length" and "max_expansions".
Result<MatchOptions> read_match_options(const Object& options, std::string_view kind);

// "title^2" as ("title", 2); a name without a valid non-negative boost keeps boost 1.
std::pair<std::string_view, float> split_field_boost(std::string_view field);

// Parses `value` as a child query, owned by its parent node.
Result<std::unique_ptr<Query>> parse_child(const Value& value);

// The first entry (smallest key) of a field-keyed query's object, which names the field; fails
// with `not_object` when the value is not an object and with `missing_field` when it is empty.
Result<const Member*> field_entry(const Value& value, std::string_view not_object,
                                  std::string_view missing_field);

// Term-level queries.
Result<Query> parse_term(const Value& value);
Result<Query> parse_terms(const Value& value);
Result<Query> parse_exists(const Value& value);
Result<Query> parse_prefix(const Value& value);
Result<Query> parse_regexp(const Value& value);
Result<Query> parse_wildcard(const Value& value);
Result<Query> parse_fuzzy(const Value& value);
Result<Query> parse_range(const Value& value);
Result<Query> parse_span_term(const Value& value);

// Full-text, phrase and span queries.
Result<Query> parse_match(const Value& value);
Result<Query> parse_match_phrase(const Value& value);
Result<Query> parse_match_bool_prefix(const Value& value);
Result<Query> parse_match_phrase_prefix(const Value& value);
Result<Query> parse_simple_query_string(const Value& value);
Result<Query> parse_multi_match(const Value& value);
Result<Query> parse_span_near(const Value& value);
Result<Query> parse_span_not(const Value& value);
Result<Query> parse_span_first(const Value& value);

// Compound and scoring queries.
Result<Query> parse_bool(const Value& value);
Result<Query> parse_dis_max(const Value& value);
Result<Query> parse_constant_score(const Value& value);
Result<Query> parse_boosting(const Value& value);
Result<Query> parse_nested(const Value& value);
Result<Query> parse_function_score(const Value& value);
Result<Query> parse_script_score(const Value& value);

// Geo queries.
Result<Query> parse_geo_distance(const Value& value);
Result<Query> parse_geo_bounding_box(const Value& value);
Result<Query> parse_geo_shape(const Value& value);

}  // namespace kesa::query_parser
