// The metric aggregations: numeric statistics ("avg", "sum", "min", "max", "value_count",
// "stats", "extended_stats"), "cardinality" (HyperLogLog), "percentiles" (t-digest) and
// "top_hits". Each keeps one small state per bucket of its enclosing aggregation and runs no
// sub-aggregations. The geo metrics are in geo.h.
//
// Numbers: integer columns are summed exactly (in 128 bits), so sums and averages over integers
// do not depend on how documents fall into segments; the variance is computed from moments
// about a value of the data, merged by the parallel-variance formula, so that large values
// with small spread keep their precision.
#pragma once

#include <memory>

#include "kesa/agg/collector.h"
#include "kesa/agg/definition.h"

namespace kesa {

std::unique_ptr<BucketedAggregator> make_metric_aggregator(const MetricAgg& definition);
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const CardinalityAgg& definition);
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const PercentilesAgg& definition);
std::unique_ptr<BucketedAggregator> make_metric_aggregator(const TopHitsAgg& definition);

// The name of a percent's entry: the shortest decimal text that reads back as the same double,
// without exponent or trailing ".0" (1 -> "1", 99.9 -> "99.9", 0.5 -> "0.5").
std::string percent_name(double percent);

}  // namespace kesa
