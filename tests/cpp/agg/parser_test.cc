/*
 * Checks parse_aggregations on its own, without an index. The tests cover the exact error text for
 * malformed requests, the defaults and fallbacks of each kind's parameters, and the ordering of
 * names and sub-aggregations. They also cover date interval parsing and range bounds. parse turns
 * a JSON string into aggregations, and only pulls out the definition of the single aggregation a
 * request is expected to yield.
 */
#include "kesa/agg/parser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kesa/core/json.h"

namespace kesa {
namespace {

// The request text itself must be valid JSON; the check reports the text when it is not.
Result<std::vector<NamedAggregation>> parse(std::string_view json) {
  auto value = parse_json(json);
  EXPECT_TRUE(value.ok()) << json;
  return parse_aggregations(*value);
}

// Records a test failure when parsing failed or gave other than one aggregation, then returns the
// first definition.
const AggregationDef& only(const Result<std::vector<NamedAggregation>>& parsed) {
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().display());
  EXPECT_EQ(parsed->size(), 1u);
  return parsed->front().definition;
}

TEST(AggregationParser, EveryMalformedRequestNamesItsFault) {
  // Each case pairs a request with the full display text of its error, category prefix included.
  // Type names are case-sensitive, and "meta" counts as a second type key. The fixed_interval
  // messages show the text trimmed of spaces, and some bad texts are reported as an invalid
  // interval rather than an invalid fixed_interval.
  const struct {
    const char* request;
    const char* error;
  } kCases[] = {
      {R"([])", "invalid query: aggs must be an object"},
      {R"("terms")", "invalid query: aggs must be an object"},
      {R"({"a": 3})", "invalid query: aggregation 'a' must be an object"},
      {R"({"a": {}})", "invalid query: aggregation 'a' has no type"},
      {R"({"a": {"aggs": {}}})", "invalid query: aggregation 'a' has no type"},
      {R"({"a": {"avg": {"field": "x"}, "sum": {"field": "x"}}})",
       "invalid query: aggregation 'a' has multiple type keys"},
      {R"({"a": {"median": {}}})",
       "unsupported query type: unknown aggregation type: median"},
      {R"({"a": {"Avg": {"field": "x"}}})",
       "unsupported query type: unknown aggregation type: Avg"},
      {R"({"a": {"meta": {}, "avg": {"field": "x"}}})",
       "invalid query: aggregation 'a' has multiple type keys"},
      // The body's type is checked before the name.
      {R"({"a": {"median": 3}})", "invalid query: aggregation type 'median' must be an object"},
      {R"({"a": {"avg": 3}})", "invalid query: aggregation type 'avg' must be an object"},
      {R"({"a": {"avg": {}}})", "invalid query: avg requires 'field'"},
      {R"({"a": {"percentiles": {"field": 3}}})", "invalid query: percentiles requires 'field'"},
      // Names are read in ascending order: "a" decides.
      {R"({"b": {"avg": {}}, "a": {"sum": {}}})", "invalid query: sum requires 'field'"},
      // Sub-aggregations are parsed first and validated even under a metric.
      {R"({"a": {"avg": {}, "aggs": []}})", "invalid query: aggs must be an object"},
      {R"({"a": {"avg": {"field": "x"}, "aggs": {"s": {"median": {}}}}})",
       "unsupported query type: unknown aggregation type: median"},
      {R"({"a": {"terms": {"field": "k"}, "aggregations": {"s": {"avg": {}}}}})",
       "invalid query: avg requires 'field'"},
      // The field comes before the kind's own members.
      {R"({"a": {"range": {"ranges": []}}})", "invalid query: range requires 'field'"},
      {R"({"a": {"range": {"field": "x"}}})", "invalid query: range agg requires 'ranges' array"},
      {R"({"a": {"range": {"field": "x", "ranges": {}}}})",
       "invalid query: range agg requires 'ranges' array"},
      {R"({"a": {"range": {"field": "x", "ranges": [{}, 1]}}})",
       "invalid query: range entry must be an object"},
      {R"({"a": {"date_range": {"field": "x"}}})",
       "invalid query: date_range requires 'ranges' array"},
      {R"({"a": {"date_range": {"field": "x", "ranges": ["2024"]}}})",
       "invalid query: date_range: range must be an object"},
      // A bound that cannot be read is an error rather than an open side.
      {R"({"a": {"range": {"field": "x", "ranges": [{"from": "abc"}]}}})",
       "invalid query: range: invalid bound 'abc'"},
      {R"({"a": {"range": {"field": "x", "ranges": [{"to": true}]}}})",
       "invalid query: range: invalid bound 'true'"},
      {R"({"a": {"date_range": {"field": "x", "ranges": [{"from": "2024/03/01"}]}}})",
       "invalid query: date_range: invalid bound '2024/03/01'"},
      {R"({"a": {"date_range": {"field": "x", "ranges": [{"to": "soon"}]}}})",
       "invalid query: date_range: invalid bound 'soon'"},
      {R"({"a": {"histogram": {"field": "x"}}})", "invalid query: histogram requires 'interval'"},
      {R"({"a": {"histogram": {"field": "x", "interval": "5"}}})",
       "invalid query: histogram requires 'interval'"},
      {R"({"a": {"histogram": {"field": "x", "interval": 0}}})",
       "invalid query: histogram: 'interval' must be a positive number"},
      {R"({"a": {"histogram": {"field": "x", "interval": -2.5}}})",
       "invalid query: histogram: 'interval' must be a positive number"},
      {R"({"a": {"date_histogram": {"field": "t", "calendar_interval": "2d"}}})",
       "invalid query: date_histogram: unknown calendar_interval '2d'"},
      {R"({"a": {"date_histogram": {"field": "t", "calendar_interval": "Month"}}})",
       "invalid query: date_histogram: unknown calendar_interval 'Month'"},
      {R"({"a": {"date_histogram": {"field": "t", "fixed_interval": "10x"}}})",
       "invalid query: invalid fixed_interval: 10x"},
      {R"({"a": {"date_histogram": {"field": "t", "fixed_interval": "ah"}}})",
       "invalid query: invalid interval: ah"},
      {R"({"a": {"date_histogram": {"field": "t", "fixed_interval": "  "}}})",
       "invalid query: invalid fixed_interval: "},
      {R"({"a": {"date_histogram": {"field": "t", "fixed_interval": " 0s "}}})",
       "invalid query: invalid fixed_interval: 0s"},
      {R"({"a": {"date_histogram": {"field": "t", "fixed_interval": "-1h"}}})",
       "invalid query: invalid fixed_interval: -1h"},
      {R"({"a": {"date_histogram": {"field": "t", "interval": "10x"}}})",
       "invalid query: date_histogram: invalid interval '10x'"},
      {R"({"a": {"date_histogram": {"field": "t", "interval": " ah"}}})",
       "invalid query: date_histogram: invalid interval ' ah'"},
      {R"({"a": {"date_histogram": {"field": "t"}}})",
       "invalid query: date_histogram requires 'calendar_interval' or 'fixed_interval'"},
      {R"({"a": {"date_histogram": {"field": "t", "calendar_interval": 5}}})",
       "invalid query: date_histogram requires 'calendar_interval' or 'fixed_interval'"},
      {R"({"a": {"filters": {}}})", "invalid query: filters requires 'filters' object"},
      {R"({"a": {"filters": {"filters": [{"match_all": {}}]}}})",
       "invalid query: filters requires 'filters' object"},
      // Query errors come back as the query parser gives them.
      {R"({"a": {"filters": {"filters": {"x": {"bogus": {}}}}}})",
       "invalid query: unknown query type: bogus"},
      {R"({"a": {"filters": {"filters": {"x": {"query": {"bogus": {}}}}}}})",
       "invalid query: unknown query type: bogus"},
      {R"({"a": {"filter": {"bogus": {}}}})", "invalid query: unknown query type: bogus"},
      {R"({"a": {"filter": {"query": {}}}})", "invalid query: empty query object"},
      {R"({"a": {"nested": {}}})", "invalid query: nested agg requires 'path'"},
      {R"({"a": {"nested": {"path": 1}}})", "invalid query: nested agg requires 'path'"},
      {R"({"a": {"geo_bounds": {}}})", "invalid query: geo_bounds requires 'field'"},
      {R"({"a": {"geo_centroid": {"field": 1}}})", "invalid query: geo_centroid requires 'field'"},
      {R"({"a": {"geohash_grid": {"precision": 3}}})",
       "invalid query: geohash_grid requires 'field'"},
  };
  // The assertion stops at the first request that parses, since its error would then mean nothing.
  for (const auto& c : kCases) {
    auto parsed = parse(c.request);
    ASSERT_FALSE(parsed.ok()) << c.request;
    EXPECT_EQ(parsed.error().display(), c.error) << c.request;
  }
}

TEST(AggregationParser, KindsTakeTheirParametersAndDefaults) {
  // Returns the parsed size of the single terms aggregation in the request.
  const auto terms = [](std::string_view body) {
    return std::get<TermsAgg>(only(parse(body)).kind).size;
  };
  // The default is 10, and an explicit 0 is kept as 0.
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k"}}})"), 10u);
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k", "size": 2}}})"), 2u);
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k", "size": 0}}})"), 0u);
  // Only non-negative integers count.
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k", "size": -1}}})"), 10u);
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k", "size": 2.5}}})"), 10u);
  EXPECT_EQ(terms(R"({"a": {"terms": {"field": "k", "size": "3"}}})"), 10u);

  // top_hits defaults to three hits.
  EXPECT_EQ(std::get<TopHitsAgg>(only(parse(R"({"a": {"top_hits": {}}})")).kind).size, 3u);
  const auto threshold = [](std::string_view body) {
    return std::get<CardinalityAgg>(only(parse(body)).kind).precision_threshold;
  };
  // The default threshold is 3000, and an explicit 0 is kept.
  EXPECT_EQ(threshold(R"({"a": {"cardinality": {"field": "k"}}})"), 3000u);
  EXPECT_EQ(threshold(R"({"a": {"cardinality": {"field": "k", "precision_threshold": 0}}})"), 0u);
  // Beyond 32 bits it saturates (the most precision), rather than wrapping to little.
  EXPECT_EQ(threshold(
                R"({"a": {"cardinality": {"field": "k", "precision_threshold": 4294967296}}})"),
            4294967295u);

  const auto percentiles = [](std::string_view body) {
    return std::get<PercentilesAgg>(only(parse(body)).kind);
  };
  // The default percents are 1, 5, 25, 50, 75, 95 and 99, with a compression of 100.
  EXPECT_EQ(percentiles(R"({"a": {"percentiles": {"field": "n"}}})").percents,
            (std::vector<double>{1, 5, 25, 50, 75, 95, 99}));
  EXPECT_EQ(percentiles(R"({"a": {"percentiles": {"field": "n"}}})").compression, 100);
  // Non-numbers are dropped but duplicates kept; they collapse only in the output.
  EXPECT_EQ(percentiles(R"({"a": {"percentiles": {"field": "n", "percents": [50, "x", 50]}}})")
                .percents,
            (std::vector<double>{50, 50}));
  // A percents member that is not an array falls back to the seven defaults.
  EXPECT_EQ(percentiles(R"({"a": {"percentiles": {"field": "n", "percents": 5}}})").percents.size(),
            7u);
  EXPECT_EQ(
      percentiles(R"({"a": {"percentiles": {"field": "n", "tdigest": {"compression": 0}}}})")
          .compression,
      0);
  // Compression is read only inside "tdigest"; a top-level member is ignored.
  EXPECT_EQ(percentiles(R"({"a": {"percentiles": {"field": "n", "compression": 7}}})").compression,
            100);

  // Filters are listed in ascending name order whatever their order in the request, and each may
  // be a bare query or wrapped in "query".
  const auto parsed_filters = parse(R"({"a": {"filters": {"filters": {
      "b": {"match_all": {}}, "a": {"query": {"term": {"k": "x"}}}}}}})");
  const auto& filters = std::get<FiltersAgg>(only(parsed_filters).kind);
  ASSERT_EQ(filters.filters.size(), 2u);
  EXPECT_EQ(filters.filters[0].name, "a");
  EXPECT_EQ(filters.filters[0].query->kind(), QueryKind::kTerm);
  EXPECT_EQ(filters.filters[1].query->kind(), QueryKind::kMatchAll);
  // "filter" reads its "query" member when there is one, else the whole body.
  EXPECT_EQ(std::get<FilterAgg>(only(parse(R"({"a": {"filter": {"term": {"k": "x"}}}})")).kind)
                .query->kind(),
            QueryKind::kTerm);
  EXPECT_EQ(std::get<FilterAgg>(only(parse(R"({"a": {"filter": {"query": {"match_none": {}}}}})"))
                                    .kind)
                .query->kind(),
            QueryKind::kMatchNone);
  EXPECT_EQ(std::get<NestedAgg>(only(parse(R"({"a": {"nested": {"path": "c"}}})")).kind).path,
            "c");

  EXPECT_EQ(std::get<GeoBoundsAgg>(only(parse(R"({"a": {"geo_bounds": {"field": "p"}}})")).kind)
                .field,
            "p");
  EXPECT_EQ(
      std::get<GeoCentroidAgg>(only(parse(R"({"a": {"geo_centroid": {"field": "p"}}})")).kind)
          .field,
      "p");
  const auto grid = [](std::string_view body) {
    return std::get<GeohashGridAgg>(only(parse(body)).kind);
  };
  // Default precision is 5 and default size 10000, and values that are not non-negative integers
  // fall back to them.
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p"}}})").precision, 5u);
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p"}}})").size, 10000u);
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p", "precision": 13, "size": 2}}})")
                .precision,
            13u);
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p", "precision": 3, "size": 2}}})").size,
            2u);
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p", "precision": "3", "size": -1}}})")
                .precision,
            5u);
  EXPECT_EQ(grid(R"({"a": {"geohash_grid": {"field": "p", "precision": 3.5, "size": -1}}})").size,
            10000u);
}

TEST(AggregationParser, SubAggregationsAndNames) {
  // Top-level names come out in ascending order, "b" before "z".
  auto parsed = parse(R"({"z": {"avg": {"field": "n"}},
                          "b": {"terms": {"field": "k"},
                                "aggregations": {"x": {"max": {"field": "n"}}},
                                "aggs": {"y": {"min": {"field": "n"}},
                                         "w": {"sum": {"field": "n"}}}}})");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "b");
  EXPECT_EQ((*parsed)[1].name, "z");
  // "aggs" wins over "aggregations"; sub-aggregations keep ascending names.
  const auto& sub = (*parsed)[0].definition.sub;
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].name, "w");
  EXPECT_EQ(sub[1].name, "y");
  // A metric keeps what it parsed; it never runs it.
  auto metric = parse(R"({"a": {"avg": {"field": "n"}, "aggs": {"s": {"sum": {"field": "n"}}}}})");
  EXPECT_EQ(only(metric).sub.size(), 1u);
}

TEST(AggregationParser, DateIntervals) {
  const auto interval = [](std::string_view body) {
    return std::get<DateHistogramAgg>(only(parse(body)).kind).interval;
  };
  const struct {
    const char* text;
    CalendarUnit unit;
  } kUnits[] = {{"1m", CalendarUnit::kMinute},  {"minute", CalendarUnit::kMinute},
                {"1h", CalendarUnit::kHour},    {"hour", CalendarUnit::kHour},
                {"1d", CalendarUnit::kDay},     {"day", CalendarUnit::kDay},
                {"1w", CalendarUnit::kWeek},    {"week", CalendarUnit::kWeek},
                {"1M", CalendarUnit::kMonth},   {"month", CalendarUnit::kMonth},
                {"1q", CalendarUnit::kQuarter}, {"quarter", CalendarUnit::kQuarter},
                {"1y", CalendarUnit::kYear},    {"year", CalendarUnit::kYear}};
  // Each unit is accepted both as a one-unit abbreviation and as its full name.
  for (const auto& u : kUnits) {
    const std::string body = std::string(R"({"a": {"date_histogram": {"field": "t", )") +
                             R"("calendar_interval": ")" + u.text + R"("}}})";
    EXPECT_EQ(std::get<CalendarUnit>(interval(body)), u.unit) << u.text;
  }
  // The calendar interval is looked at first, then the fixed one, then "interval".
  EXPECT_EQ(std::get<CalendarUnit>(interval(R"({"a": {"date_histogram": {"field": "t",
                "calendar_interval": "1d", "fixed_interval": "1h"}}})")),
            CalendarUnit::kDay);
  // 1.5h is 1.5 × 3,600,000 = 5,400,000 ms, and "interval" is ignored when fixed_interval is
  // present.
  EXPECT_EQ(std::get<FixedInterval>(interval(R"({"a": {"date_histogram": {"field": "t",
                "fixed_interval": "1.5h", "interval": "1d"}}})"))
                .millis,
            5400000);
  // With only "interval", "90s" reads as a fixed 90,000 ms.
  EXPECT_EQ(std::get<FixedInterval>(
                interval(R"({"a": {"date_histogram": {"field": "t", "interval": "90s"}}})"))
                .millis,
            90000);

  const struct {
    const char* text;
    double millis;
  } kFixed[] = {{"1.5h", 5400000}, {"10ms", 10},     {" 2d ", 172800000}, {"1m", 60000},
                {"+3s", 3000},     {"1e3ms", 1000}, {"0.5ms", 0.5},       {"7d", 604800000}};
  for (const auto& f : kFixed) {
    // Returns the interval in milliseconds as a double, so sub-millisecond intervals survive.
    auto millis = parse_fixed_interval(f.text);
    ASSERT_TRUE(millis.ok()) << f.text;
    EXPECT_EQ(*millis, f.millis) << f.text;
  }
}

TEST(AggregationParser, RangeBounds) {
  const auto ranges = [](std::string_view body) {
    return std::get<RangeAgg>(only(parse(body)).kind).ranges;
  };
  // Unknown members are ignored, a null bound is an open side, and a numeric string is read as a
  // number.
  auto r = ranges(R"({"a": {"range": {"field": "n", "ranges": [
      {"to": 10, "key": "low", "other": true}, {"from": 10.5, "to": null}, {"from": "-2"}]}}})");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].key, "low");
  EXPECT_FALSE(r[0].from.has_value());
  EXPECT_EQ(r[0].to, 10);
  EXPECT_EQ(r[1].from, 10.5);
  EXPECT_FALSE(r[1].to.has_value());
  EXPECT_EQ(r[2].from, -2);

  // Date bounds take a date text, a number of epoch milliseconds, or a numeric string read the
  // same way.
  auto d = ranges(R"({"a": {"date_range": {"field": "t", "ranges": [
      {"from": "2024-03-01", "to": 1709251200001},
      {"from": "2024-03-01T12:00:00Z", "to": "1709251200000"},
      {"key": 3, "from": "1969-12-31"}]}}})");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].from, 1709251200000.0);
  EXPECT_EQ(d[0].to, 1709251200001.0);
  // A time of day counts, as in a range query's bound.
  EXPECT_EQ(d[1].from, 1709294400000.0);
  EXPECT_EQ(d[1].to, 1709251200000.0);
  // A key that is not a string is dropped, and a date before 1970 gives a negative value, one day
  // back being -86,400,000.
  EXPECT_FALSE(d[2].key.has_value());
  EXPECT_EQ(d[2].from, -86400000.0);
}

}  // namespace
}  // namespace kesa
