// The parsed form of an aggregation request: one AggregationDef per named aggregation, holding the
// aggregation's kind with its parameters and its named sub-aggregations. Built by
// parse_aggregations, never changed afterwards, and read by the threads of a search at once.
// Copying a definition copies its parameters; parsed filter queries are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kesa/query/query.h"

namespace kesa {

struct NamedAggregation;

// The single-value and multi-value statistics over a numeric field.
enum class MetricType : uint8_t { kAvg, kSum, kMin, kMax, kValueCount, kStats, kExtendedStats };

struct MetricAgg {
  MetricType type = MetricType::kAvg;
  std::string field;
};

struct CardinalityAgg {
  std::string field;
  uint32_t precision_threshold = 3000;
};

struct PercentilesAgg {
  std::string field;
  std::vector<double> percents;  // in request order, duplicates kept
  double compression = 100;      // 0 or less keeps every value
};

// "geo_bounds" and "geo_centroid" over a geo_point field.
struct GeoBoundsAgg {
  std::string field;
};

struct GeoCentroidAgg {
  std::string field;
};

struct TopHitsAgg {
  uint64_t size = 3;
};

struct TermsAgg {
  std::string field;
  uint64_t size = 10;
};

// One range of "range" or "date_range": from inclusive, to exclusive, either side open.
struct RangeSpec {
  std::optional<std::string> key;  // accepted, never shown
  std::optional<double> from;
  std::optional<double> to;
};

// "range" and "date_range" (whose bounds were read as dates into epoch milliseconds).
struct RangeAgg {
  std::string field;
  std::vector<RangeSpec> ranges;
};

struct HistogramAgg {
  std::string field;
  double interval = 1;  // positive and finite
};

enum class CalendarUnit : uint8_t { kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// A fixed date interval in milliseconds: positive and finite.
struct FixedInterval {
  double millis = 1;
};

using DateInterval = std::variant<CalendarUnit, FixedInterval>;

struct DateHistogramAgg {
  std::string field;
  DateInterval interval = CalendarUnit::kDay;
};

struct FilterAgg {
  std::shared_ptr<const Query> query;
};

struct NamedFilter {
  std::string name;
  std::shared_ptr<const Query> query;
};

struct FiltersAgg {
  std::vector<NamedFilter> filters;  // ascending name order
};

struct NestedAgg {
  std::string path;  // takes no part in the matching
};

struct ReverseNestedAgg {};

// Cells of the geohash grid: a precision of 1 to 12 characters (any other gives no buckets).
struct GeohashGridAgg {
  std::string field;
  uint64_t precision = 5;
  uint64_t size = 10000;
};

using AggregationKind =
    std::variant<MetricAgg, CardinalityAgg, PercentilesAgg, TopHitsAgg, TermsAgg, RangeAgg,
                 HistogramAgg, DateHistogramAgg, FilterAgg, FiltersAgg, NestedAgg,
                 ReverseNestedAgg, GeoBoundsAgg, GeoCentroidAgg, GeohashGridAgg>;

struct AggregationDef {
  AggregationKind kind;
  // Parsed from the nested "aggs"/"aggregations" member, ascending name order. Every kind
  // validates them; metric kinds never run them.
  std::vector<NamedAggregation> sub;
};

struct NamedAggregation {
  std::string name;
  AggregationDef definition;
};

}  // namespace kesa
