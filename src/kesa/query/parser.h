// The query language reader: turns a request's query value (a JSON object such as
// {"match": {"title": "quick fox"}}) into a Query tree. Parsing looks up no field, analyzer or
// segment and analyzes no text; field names are kept as written. Every failure is an
// InvalidQuery error whose message names the problem; an error inside a nested query is returned
// unchanged. Stateless and thread-safe; cost is linear in the size of the value (a regexp
// pattern is also compiled once, to reject patterns that cannot match anything).
#pragma once

#include <optional>
#include <string_view>

#include "kesa/core/result.h"
#include "kesa/core/value.h"
#include "kesa/query/query.h"

namespace kesa {

[[nodiscard]] Result<Query> parse_query(const Value& value);

// A range query bound given as a string: a decimal number ("10", "2.5"), or else a date read as
// UTC epoch milliseconds ("2024-03-01", "2024-03-01T12:30:00Z"; a text that is not strict
// ISO 8601 but starts with "year-month-day" counts from that day's midnight). Any other text is
// the error "range query: invalid bound '{text}'".
[[nodiscard]] Result<double> parse_range_bound(std::string_view text);

// The kilometres meant by a geo_distance query's distance text: after trimming white space, a
// number with the suffix "km" (kilometres), "mi" (miles) or "m" or none (metres). Text that does
// not read as such a number gives 0.
double geo_distance_km(std::string_view text);

}  // namespace kesa
