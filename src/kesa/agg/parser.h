// The aggregation request reader: turns the value of a search request's "aggs" (or
// "aggregations") member into named aggregation definitions. Every malformed request is an
// InvalidQuery error naming the problem (an unknown type is UnsupportedQuery); members are read
// in ascending name order, so with several faults the first name decides the error. Filter
// queries are parsed here and their errors returned unchanged. Stateless and thread-safe; cost
// is linear in the size of the value.
#pragma once

#include <string_view>
#include <vector>

#include "kesa/agg/definition.h"
#include "kesa/core/result.h"
#include "kesa/core/value.h"

namespace kesa {

[[nodiscard]] Result<std::vector<NamedAggregation>> parse_aggregations(const Value& value);

// One aggregation from its type name, the value under that name and its parsed
// sub-aggregations.
[[nodiscard]] Result<AggregationDef> parse_aggregation_kind(std::string_view type,
                                                           const Value& body,
                                                           std::vector<NamedAggregation> sub);

// A fixed date interval: a number followed by "ms", "s", "m", "h" or "d" ("1.5h" is 5400000
// milliseconds), surrounding white space ignored. The interval must come out positive.
[[nodiscard]] Result<double> parse_fixed_interval(std::string_view text);

}  // namespace kesa
