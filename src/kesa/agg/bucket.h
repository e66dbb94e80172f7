// The bucket aggregations: "terms", "range" and "date_range", "histogram", "date_histogram",
// "filter", "filters", "nested" and "reverse_nested". Each numbers its own buckets per segment
// (compactly, in order of first use) and runs its sub-aggregations with those numbers: "filter",
// "nested" and "reverse_nested" pass their enclosing bucket's number through, as they have one
// bucket each. "geohash_grid" is in geo.h.
//
// Per document: "terms" over keywords reads an ordinal and increments a counter indexed by it
// (no string is looked at until the merge); histograms compute a bucket number and index a
// window of counters derived from the column's stored extremes (a hash table only for values
// outside it); "filter" and "filters" test one bit of a per-segment match mask.
#pragma once

#include <memory>

#include "kesa/agg/collector.h"
#include "kesa/agg/definition.h"

namespace kesa {

Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const TermsAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const RangeAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const HistogramAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(
    const DateHistogramAgg& definition, SubAggregators sub, const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const FilterAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const FiltersAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(const NestedAgg& definition,
                                                                   SubAggregators sub,
                                                                   const AggContext& context);
Result<std::unique_ptr<BucketedAggregator>> make_bucket_aggregator(
    const ReverseNestedAgg& definition, SubAggregators sub, const AggContext& context);

// The bucket number of a date under a calendar unit (minutes, hours, days, weeks from Monday,
// months, quarters or years since 1970, in UTC, floored also before 1970), and the key (epoch
// milliseconds of the bucket's start) of a number. nullopt for instants beyond 64-bit
// milliseconds.
std::optional<double> calendar_bucket(double millis, CalendarUnit unit);
double calendar_key(double bucket, CalendarUnit unit);

}  // namespace kesa
