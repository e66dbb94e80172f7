/*
 * Checks the numeric metrics, cardinality, percentiles, top_hits and NaN handling against
 * expectations computed directly from the documents, on indexes cut into different numbers of
 * segments. A Reference accumulates a field's values as they are fed, and expect_metrics compares
 * every metric in one shared request against it. That request names its field through a
 * placeholder that with_field substitutes. Counts, sums and bounds must match exactly, while
 * variance-derived values get a relative tolerance. AggIndex from the fixture builds the segments
 * and runs a request, optionally restricted to a document subset or repeated over every feed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agg/agg_fixture.h"
#include "kesa/agg/hll.h"
#include "kesa/agg/metric.h"
#include "kesa/agg/tdigest.h"

namespace kesa::agg_testing {
namespace {

// Holds exact sums of int64 values, so the reference sum cannot overflow or round; __extension__
// keeps pedantic compilers from warning about the non-standard type.
__extension__ using Int128 = __int128;

// Used by the small tests; documents built by numbers carry only "n", so "d" is absent from them.
constexpr std::string_view kNumbersMapping =
    R"({"properties": {"n": {"type": "long"}, "d": {"type": "double"}}})";

// One document per value, each holding the value in field "n" and nothing else.
std::vector<Value> numbers(std::initializer_list<int64_t> values) {
  std::vector<Value> docs;
  for (int64_t v : values) docs.push_back(Object::from_members({{"n", Value(v)}}));
  return docs;
}

// Each result is keyed by the short name expect_metrics looks up, and "F" stands for the field
// until with_field replaces it.
constexpr std::string_view kAllMetrics = R"({
    "avg": {"avg": {"field": "F"}}, "sum": {"sum": {"field": "F"}},
    "min": {"min": {"field": "F"}}, "max": {"max": {"field": "F"}},
    "count": {"value_count": {"field": "F"}}, "stats": {"stats": {"field": "F"}},
    "ext": {"extended_stats": {"field": "F"}}})";

// Replaces every quoted placeholder, including its two quotes, so the search is for three
// characters and the field is written back in quotes.
std::string with_field(std::string_view request, std::string_view field) {
  std::string out(request);
  for (size_t at; (at = out.find("\"F\"")) != std::string::npos;) {
    out.replace(at, 3, "\"" + std::string(field) + "\"");
  }
  return out;
}

// The numeric statistics of the values, computed plainly: integers summed exactly, the variance
// from the mean in long double.
struct Reference {
  // Counts integer and double values alike; zero makes expect_metrics expect null results only.
  uint64_t count = 0;
  // Integer values are summed apart from doubles so that, for example, 2^62 + 1 and -2^62 give
  // exactly 1.
  Int128 integer_sum = 0;
  double float_sum = 0;
  // Starts at +infinity and max at -infinity so the first value replaces both; with no values they
  // are never read.
  double min = INFINITY;
  double max = -INFINITY;
  // Every value as a double, kept for the two-pass variance and the sum of squares.
  std::vector<double> values;

  // Sums the integer exactly but records its double conversion for the bounds and the variance.
  void add_integer(int64_t v) {
    integer_sum += v;
    add(static_cast<double>(v));
  }
  void add_double(double v) {
    float_sum += v;
    add(v);
  }
  void add(double v) {
    ++count;
    min = std::min(min, v);
    max = std::max(max, v);
    values.push_back(v);
  }
  // The exact integer total is converted once and only then added to the double total, so the
  // rounding happens a single time.
  double sum() const { return static_cast<double>(integer_sum) + float_sum; }
  // Takes two passes, the mean first and then squared deviations from it, in long double and
  // divided by n. This is the population variance: for 1, 2, 3, 4 it gives 5 / 4 = 1.25. It is
  // only called when count is nonzero.
  long double variance() const {
    long double mean = 0;
    for (double v : values) mean += v;
    mean /= values.size();
    long double squares = 0;
    for (double v : values) squares += (v - mean) * (v - mean);
    return squares / values.size();
  }
};

void expect_close(double actual, long double expected, double relative, const std::string& what) {
  const long double tolerance = relative * std::max(1.0L, std::fabs(expected));
  EXPECT_LE(std::fabs(actual - expected), tolerance) << what << ": " << actual << " vs "
                                                      << static_cast<double>(expected);
}

void expect_metrics(const Value& results, const Reference& ref, const std::string& what) {
  // With no values, every metric, stats and extended_stats included, must render as a lone null
  // value rather than zeros.
  if (ref.count == 0) {
    for (const char* name : {"avg", "sum", "min", "max", "count", "stats", "ext"}) {
      EXPECT_EQ(to_json(member(results, name)), R"({"value":null})") << what << " " << name;
    }
    return;
  }
  // Results report the count as a double, such as 4.0, so the expectations are built from doubles
  // too.
  const double n = static_cast<double>(ref.count);
  const double avg = ref.sum() / n;
  // Exact equality: the aggregation's average must be the same exact sum divided by the count,
  // with no extra rounding.
  EXPECT_EQ(member(results, "avg"), Value(Object::from_members({{"value", avg}}))) << what;
  EXPECT_EQ(member(results, "sum"), Value(Object::from_members({{"value", ref.sum()}}))) << what;
  EXPECT_EQ(member(results, "min"), Value(Object::from_members({{"value", ref.min}}))) << what;
  EXPECT_EQ(member(results, "max"), Value(Object::from_members({{"value", ref.max}}))) << what;
  EXPECT_EQ(member(results, "count"), Value(Object::from_members({{"value", n}}))) << what;
  const Value stats = Object::from_members({{"value", avg},
                                            {"count", n},
                                            {"min", ref.min},
                                            {"max", ref.max},
                                            {"sum", ref.sum()}});
  EXPECT_EQ(member(results, "stats"), stats) << what;
  const Value& ext = member(results, "ext");
  // extended_stats repeats the plain stats members and must agree with them bit for bit.
  for (const char* name : {"value", "count", "min", "max", "sum"}) {
    EXPECT_EQ(member(ext, name), member(stats, name)) << what << " " << name;
  }
  const long double variance = ref.variance();
  expect_close(number(member(ext, "variance")), variance, 1e-9, what + " variance");
  expect_close(number(member(ext, "std_deviation")), std::sqrt(variance), 1e-9, what + " std");
  // The sum of squares is of the raw values, not of deviations, and gets a tighter tolerance than
  // the variance.
  long double squares = 0;
  for (double v : ref.values) squares += static_cast<long double>(v) * v;
  expect_close(number(member(ext, "sum_of_squares")), squares, 1e-12, what + " squares");
  // The upper bound is the average plus two standard deviations.
  expect_close(number(member(ext, "std_deviation_bounds.upper")), avg + 2 * std::sqrt(variance),
               1e-9, what + " upper");
}

// Covers every combination of 1, 4 or 20 segments, three document subsets and numeric, non-numeric
// and absent fields; each combination is compared on every feed.
TEST(NumericMetrics, MatchAPlainComputationWhateverTheLayoutAndFeed) {
  const std::vector<Value> docs = mixed_documents(3000);
  // The third subset matches nothing, which exercises the null results.
  const Matches subsets[] = {all_docs, every_nth_hashed(3), [](size_t) { return false; }};
  for (size_t segments : {1, 4, 20}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (size_t s = 0; s < std::size(subsets); ++s) {
      for (std::string_view field : {"n", "d", "c", "cd", "e", "k", "b", "absent"}) {
        Reference ref;
        for (size_t i = 0; i < docs.size(); ++i) {
          if (!subsets[s](i)) continue;
          // "n", "c" and "e" are read as longs and "d" and "cd" as doubles, matching how the
          // reference sums them.
          if (field == "n" || field == "c" || field == "e") {
            if (auto v = long_value(docs[i], field)) ref.add_integer(*v);
          } else if (field == "d" || field == "cd") {
            if (auto v = double_value(docs[i], field)) ref.add_double(*v);
          }  // keyword, boolean and absent fields have no numeric values
        }
        const std::string what = std::to_string(segments) + " segments, subset " +
                                 std::to_string(s) + ", field " + std::string(field);
        expect_metrics(index.run_all_feeds(with_field(kAllMetrics, field), subsets[s]), ref, what);
      }
    }
  }
}

// For 1, 2, 3, 4: the sum is 10, the mean 2.5, the squares 1 + 4 + 9 + 16 = 30, and the variance
// (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25. Two segments split the values, so the partials must
// merge.
TEST(NumericMetrics, SmallExamples) {
  AggIndex index(kNumbersMapping, numbers({1, 2, 3, 4}), 2);
  EXPECT_EQ(to_json(index.run(R"({"s": {"stats": {"field": "n"}}})")),
            R"({"s":{"count":4.0,"max":4.0,"min":1.0,"sum":10.0,"value":2.5}})");
  const Value ext = member(index.run(R"({"s": {"extended_stats": {"field": "n"}}})"), "s");
  EXPECT_EQ(number(member(ext, "sum_of_squares")), 30.0);
  EXPECT_EQ(number(member(ext, "variance")), 1.25);
  EXPECT_DOUBLE_EQ(number(member(ext, "std_deviation")), std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(number(member(ext, "std_deviation_bounds.upper")), 2.5 + 2 * std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(number(member(ext, "std_deviation_bounds.lower")), 2.5 - 2 * std::sqrt(1.25));
  // "sum" of nothing is null, not 0.
  EXPECT_EQ(to_json(index.run(R"({"s": {"sum": {"field": "n"}}})", [](size_t) { return false; })),
            R"({"s":{"value":null}})");
  // No segments at all.
  AggIndex empty(kNumbersMapping, {}, 1);
  // An index with no documents still yields null for both metrics.
  EXPECT_EQ(to_json(empty.run(R"({"a": {"avg": {"field": "n"}}, "m": {"min": {"field": "n"}}})")),
            R"({"a":{"value":null},"m":{"value":null}})");
}

TEST(NumericMetrics, VarianceKeepsItsPrecisionForLargeValues) {
  // Epoch milliseconds with a small spread: sums of squares near 1e25 leave nothing of a
  // variance of 1.25 when the mean's square is subtracted from them.
  const int64_t base = 1700000000000;
  for (size_t segments : {1, 3}) {
    AggIndex index(kNumbersMapping, numbers({base + 1, base + 2, base + 3, base + 4}), segments);
    const Value ext = member(index.run(R"({"s": {"extended_stats": {"field": "n"}}})"), "s");
    // An exact 1.25 over one and three segments means neither the per-segment sums nor their merge
    // lose the spread to cancellation.
    EXPECT_EQ(number(member(ext, "variance")), 1.25) << segments;
    EXPECT_EQ(number(member(ext, "value")), static_cast<double>(base) + 2.5);
  }
  // One value: no spread at all, not a rounding residue.
  AggIndex one(kNumbersMapping, numbers({base, base, base}), 1);
  // Three equal values must give a variance of exactly 0.
  EXPECT_EQ(number(member(member(one.run(R"({"s": {"extended_stats": {"field": "n"}}})"), "s"),
                          "variance")),
            0.0);
}

TEST(NumericMetrics, IntegerSumsAreExact) {
  // 2^62 + 1 and -2^62 sum to 1; a double sum of the converted values gives 0.
  const int64_t big = int64_t{1} << 62;
  for (size_t segments : {1, 2}) {
    AggIndex index(kNumbersMapping, numbers({big + 1, -big, big + 3, -big}), segments);
    // The four values total exactly 4, so the average is 1, even though each addend alone exceeds
    // double precision.
    EXPECT_EQ(to_json(index.run(R"({"s": {"sum": {"field": "n"}}, "a": {"avg": {"field": "n"}}})")),
              R"({"a":{"value":1.0},"s":{"value":4.0}})");
  }
}

TEST(NumericMetrics, NonFiniteResultsAreNull) {
  // Doubles near the top of the range overflow the sum.
  std::vector<Value> docs;
  // Three times 1.5e308 exceeds the largest double, so the sum and average become infinite and are
  // reported as null, while count, min and max stay finite.
  for (int i = 0; i < 3; ++i) docs.push_back(Object::from_members({{"d", Value(1.5e308)}}));
  AggIndex index(kNumbersMapping, docs, 1);
  EXPECT_EQ(to_json(index.run(R"({"s": {"stats": {"field": "d"}}})")),
            R"({"s":{"count":3.0,"max":1.5e308,"min":1.5e308,"sum":null,"value":null}})");
}

TEST(Cardinality, PrecisionFromThreshold) {
  // The default threshold of 3000 gives precision 13. Small thresholds, including 0, floor at 4,
  // and the largest 32-bit threshold caps at 18.
  EXPECT_EQ(hll_precision(3000), 13);
  EXPECT_EQ(hll_precision(0), 4);
  EXPECT_EQ(hll_precision(10), 4);
  EXPECT_EQ(hll_precision(1000), 11);
  EXPECT_EQ(hll_precision(100000), 18);
  EXPECT_EQ(hll_precision(4294967295u), 18);
}

TEST(Cardinality, SmallCountsAreExactAndSegmentsShareValues) {
  // Ten distinct numbers, and twenty distinct keywords repeated in every segment.
  std::vector<Value> docs;
  for (int i = 0; i < 1000; ++i) {
    // i % 10 * 1000 - 3 gives ten distinct numbers from -3 to 8997, and i % 20 gives twenty
    // keywords. Each segment sees the same values, so the counts stay exact only if segments merge
    // their values rather than their per-segment counts.
    docs.push_back(Object::from_members(
        {{"n", Value(i % 10 * 1000 - 3)}, {"k", Value("key" + std::to_string(i % 20))}}));
  }
  const std::string request = R"({"n": {"cardinality": {"field": "n"}},
                                  "k": {"cardinality": {"field": "k"}}})";
  const char* mapping = R"({"properties": {"n": {"type": "long"}, "k": {"type": "keyword"}}})";
  for (size_t segments : {1, 7, 20}) {
    AggIndex index(mapping, docs, segments);
    EXPECT_EQ(to_json(index.run_all_feeds(request)), R"({"k":{"value":20.0},"n":{"value":10.0}})")
        << segments;
  }
  // With segments but no matching value the estimate is 0; with no segments it is null.
  AggIndex index(mapping, docs, 3);
  // A subset matching nothing still has segments, so the estimate is 0 rather than null.
  EXPECT_EQ(to_json(index.run(request, [](size_t) { return false; })),
            R"({"k":{"value":0.0},"n":{"value":0.0}})");
  EXPECT_EQ(to_json(AggIndex(mapping, {}, 1).run(request)),
            R"({"k":{"value":null},"n":{"value":null}})");
}

TEST(Cardinality, LargeCountsWithinTheErrorBoundAndIndependentOfSegments) {
  // 30,000 distinct values among 60,000 documents; p = 13 has a standard error of 1.15%, and
  // the estimate depends only on the set of distinct values.
  std::vector<Value> docs;
  std::set<int64_t> distinct;
  std::mt19937_64 random(3);
  for (int i = 0; i < 60000; ++i) {
    // Multiplying by 7919 spreads the draws across a wide range. The set records the exact
    // distinct count, since 60,000 random draws need not hit every one of the 30,000 values.
    const int64_t v = static_cast<int64_t>(random() % 30000) * 7919 - 100000000;
    distinct.insert(v);
    docs.push_back(Object::from_members(
        {{"n", Value(v)}, {"d", Value(static_cast<double>(v) / 4)},
         {"k", Value("user-" + std::to_string(v))}}));
  }
  const char* mapping = R"({"properties": {"n": {"type": "long"}, "d": {"type": "double"},
                                           "k": {"type": "keyword"}}})";
  const std::string request = R"({"n": {"cardinality": {"field": "n"}},
                                  "d": {"cardinality": {"field": "d"}},
                                  "k": {"cardinality": {"field": "k"}},
                                  "k10": {"cardinality": {"field": "k",
                                                          "precision_threshold": 100000}}})";
  Value first;
  for (size_t segments : {1, 20}) {
    AggIndex index(mapping, docs, segments);
    const Value results = index.run(request);
    const double exact = static_cast<double>(distinct.size());
    for (const char* name : {"n", "d", "k"}) {
      // Allows three standard errors at p = 13 for numbers, doubles and keywords alike.
      EXPECT_NEAR(number(member(member(results, name), "value")), exact, exact * 3 * 0.0115)
          << name << " in " << segments << " segments";
    }
    // p = 18: a quarter of a percent.
    EXPECT_NEAR(number(member(member(results, "k10"), "value")), exact, exact * 3 * 0.0021);
    // The one-segment result is kept, and the twenty-segment result must equal it exactly, not
    // just within the error.
    if (segments == 1) {
      first = results;
    } else {
      EXPECT_EQ(results, first);
    }
  }
}

TEST(Cardinality, NoValuesFromBooleansOrMissingFields) {
  AggIndex index(R"({"properties": {"b": {"type": "boolean"}}})",
                 {Object::from_members({{"b", Value(true)}})}, 1);
  // Booleans give no values, and neither does an unmapped field; both report 0 because the index
  // has a segment.
  EXPECT_EQ(to_json(index.run(R"({"b": {"cardinality": {"field": "b"}},
                                  "x": {"cardinality": {"field": "x"}}})")),
            R"({"b":{"value":0.0},"x":{"value":0.0}})");
}

// The expected numbers put the k-th smallest value at rank k and interpolate linearly at rank q /
// 100 times the count, clamped to the ends. For 99 this gives 3.96, which is 0.96 of the way from
// 3 to 4.
TEST(Percentiles, SmallExamples) {
  AggIndex index(kNumbersMapping, numbers({1, 2, 3, 4}), 2);
  const auto percentiles = [&](std::string_view request) {
    return member(index.run(request), "p");
  };
  // Four values are four centroids: the default compression merges nothing so small.
  for (const char* request :
       {R"({"p": {"percentiles": {"field": "n", "percents": [25, 50, 75, 99, 100]}}})",
        R"({"p": {"percentiles": {"field": "n", "percents": [25, 50, 75, 99, 100],
                                  "tdigest": {"compression": 0}}}})"}) {
    const Value p = percentiles(request);
    EXPECT_EQ(member(p, "count"), Value(4.0));
    EXPECT_EQ(member(p, "25"), Value(1.0));
    EXPECT_EQ(member(p, "50"), Value(2.0));
    EXPECT_EQ(member(p, "75"), Value(3.0));
    EXPECT_DOUBLE_EQ(number(member(p, "99")), 3.96);
    EXPECT_EQ(member(p, "100"), Value(4.0));
    // Five percents plus the count member.
    EXPECT_EQ(p.as_object().size(), 6u);
  }
  // A repeated percent is one entry; percents are named without exponent or trailing zero.
  const Value p = percentiles(R"({"p": {"percentiles": {"field": "n",
                                        "percents": [50, "x", 50, 0.5, 99.9]}}})");
  // "x" is dropped and the two 50s collapse, leaving 0.5, 50, 99.9 and count. 0.5 maps to rank
  // 0.02, which clamps to the smallest value.
  EXPECT_EQ(p.as_object().size(), 4u);
  EXPECT_EQ(member(p, "0.5"), Value(1.0));
  EXPECT_EQ(member(p, "50"), Value(2.0));
  EXPECT_DOUBLE_EQ(number(member(p, "99.9")), 3.996);

  AggIndex seven(kNumbersMapping, numbers({7}), 1);
  // A single value answers every percent with itself.
  EXPECT_EQ(to_json(seven.run(R"({"p": {"percentiles": {"field": "n", "percents": [1, 99]}}})")),
            R"({"p":{"1":7.0,"99":7.0,"count":1.0}})");
  // With no values, the output is a lone null value, with no count and no percents.
  EXPECT_EQ(to_json(seven.run(R"({"p": {"percentiles": {"field": "n"}}})",
                              [](size_t) { return false; })),
            R"({"p":{"value":null}})");
  EXPECT_EQ(percent_name(1), "1");
  EXPECT_EQ(percent_name(0.1), "0.1");
  // Small percents are written out in full decimal form, never in exponent form.
  EXPECT_EQ(percent_name(1e-7), "0.0000001");
}

TEST(Percentiles, WithinTheRankErrorOfTheDigest) {
  // A skewed distribution with many repeats; each estimate's rank must lie within the share of
  // the data a centroid may hold at that rank.
  std::vector<Value> docs;
  std::vector<double> values;
  std::mt19937_64 random(11);
  for (int i = 0; i < 50000; ++i) {
    const double u = static_cast<double>(random() % 1000000) / 1000000;
    // exp(12u) runs from 1 to about 1.6e5, so flooring it repeats the small values many times, and
    // subtracting 5000 makes many of them negative.
    const double v = std::floor(std::exp(12 * u)) - 5000;
    values.push_back(v);
    docs.push_back(Object::from_members({{"d", Value(v)}}));
  }
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  for (size_t segments : {1, 20}) {
    AggIndex index(kNumbersMapping, docs, segments);
    for (double compression : {100.0, 300.0}) {
      const Value result = member(
          index.run(R"({"p": {"percentiles": {"field": "d", "percents": [1, 5, 25, 50, 75, 95,
                        99, 99.9], "tdigest": {"compression": )" +
                    std::to_string(compression) + "}}}}"),
          "p");
      EXPECT_EQ(number(member(result, "count")), n);
      for (double q : {1.0, 5.0, 25.0, 50.0, 75.0, 95.0, 99.0, 99.9}) {
        const double estimate = number(member(result, percent_name(q)));
        // Ranks of the estimate among the data (a run of equal values spans a range of ranks).
        const double low = static_cast<double>(
            std::lower_bound(values.begin(), values.end(), estimate) - values.begin());
        const double high = static_cast<double>(
            std::upper_bound(values.begin(), values.end(), estimate) - values.begin());
        const double target = q / 100 * n;
        const double p = q / 100;
        // For n = 50000, p = 0.5 and compression 100, the bound is 50000 × 6.2832 × 0.5 / 100 + 1,
        // about 1572 ranks, narrowing toward the tails.
        const double bound = n * 2 * 3.1416 * std::sqrt(p * (1 - p)) / compression + 1;
        EXPECT_GE(target, low - bound) << q << " with " << compression << " in " << segments;
        EXPECT_LE(target, high + bound) << q << " with " << compression << " in " << segments;
      }
    }
  }
}

TEST(Percentiles, DigestSizeIsBoundedByTheCompression) {
  // 300,000 draws over 100,000 values must compress to at most compression centroids, keep their
  // total weight, and stay sorted by mean.
  for (double compression : {20.0, 100.0, 500.0}) {
    TDigest digest(compression);
    std::mt19937_64 random(5);
    for (int i = 0; i < 300000; ++i) digest.add(static_cast<double>(random() % 100000));
    digest.compress();
    EXPECT_LE(digest.centroids().size(), static_cast<size_t>(compression)) << compression;
    EXPECT_EQ(digest.total_weight(), 300000);
    EXPECT_TRUE(std::is_sorted(digest.centroids().begin(), digest.centroids().end(),
                               [](const auto& a, const auto& b) { return a.mean < b.mean; }));
  }
  // No compression keeps every value.
  TDigest exact(0);
  for (int i = 0; i < 1000; ++i) exact.add(999 - i);
  exact.compress();
  EXPECT_EQ(exact.centroids().size(), 1000u);
  EXPECT_EQ(exact.quantile(50), 499);
}

TEST(TopHits, FirstMatchesInDocumentOrder) {
  const std::vector<Value> docs = mixed_documents(200);
  const Matches subset = every_nth_hashed(4);
  for (size_t segments : {1, 5}) {
    AggIndex index(kMixedMapping, docs, segments);
    // A size of 2^62 must return just the matches, without failing or allocating for the size.
    for (uint64_t size : {uint64_t{0}, uint64_t{3}, uint64_t{7}, uint64_t{1} << 62}) {
      Array expected;
      // Expected hits are the first size matching documents in document order, each carrying its
      // segment-local id and its source.
      for (size_t i = 0; i < docs.size() && expected.size() < size; ++i) {
        if (!subset(i)) continue;
        expected.push_back(Object::from_members(
            {{"_doc_id", Value(index.local_doc(i))}, {"_source", docs[i]}}));
      }
      const std::string request = R"({"h": {"top_hits": {"size": )" + std::to_string(size) + "}}}";
      const Value results = index.run_all_feeds(request, subset);
      EXPECT_EQ(member(member(member(results, "h"), "hits"), "hits"), Value(expected))
          << size << " in " << segments;
    }
  }
  // Size 0 still produces an empty hits array rather than omitting it.
  EXPECT_EQ(to_json(AggIndex(kMixedMapping, docs, 1).run(R"({"h": {"top_hits": {"size": 0}}})")),
            R"({"h":{"hits":{"hits":[]}}})");
}

}  // namespace
}  // namespace kesa::agg_testing

namespace kesa::agg_testing {
namespace {

TEST(NotANumber, StoredNaNCountsAsNoValueEverywhere) {
  // A double field given NaN stores it in the column; no aggregation may turn it into a NaN
  // (null) sum, bound or bucket, so it is passed over like a missing value.
  std::vector<Value> with_nan;
  std::vector<Value> without;
  for (int i = 0; i < 40; ++i) {
    // Every fifth of the 40 documents gets NaN, and its counterpart in the other index has no
    // field at all, so 32 values remain.
    const Value d = i % 5 == 0 ? Value(std::nan("")) : Value(i * 0.5);
    with_nan.push_back(Object::from_members({{"d", d}}));
    without.push_back(i % 5 == 0 ? Value(Object()) : Object::from_members({{"d", d}}));
  }
  const std::string request = R"({
      "stats": {"extended_stats": {"field": "d"}}, "count": {"value_count": {"field": "d"}},
      "min": {"min": {"field": "d"}}, "card": {"cardinality": {"field": "d"}},
      "pct": {"percentiles": {"field": "d", "percents": [10, 50]}},
      "h": {"histogram": {"field": "d", "interval": 4}},
      "t": {"terms": {"field": "d", "size": 3}},
      "r": {"range": {"field": "d", "ranges": [{"to": 5}, {}]}}})";
  for (size_t segments : {1, 2}) {
    const Value a = AggIndex(kNumbersMapping, with_nan, segments, 3).run_all_feeds(request);
    const Value b = AggIndex(kNumbersMapping, without, segments, 3).run_all_feeds(request);
    // The whole JSON of every aggregation must match between the NaN documents and the missing
    // ones.
    EXPECT_EQ(to_json(a), to_json(b)) << segments;
    EXPECT_EQ(member(member(a, "count"), "value"), Value(32.0));
  }
  // A segment whose only value is NaN has a constant column of NaN.
  AggIndex alone(kNumbersMapping, {Object::from_members({{"d", Value(std::nan(""))}})}, 1);
  // With only NaN there are no values, so stats collapses to a lone null.
  EXPECT_EQ(to_json(alone.run_all_feeds(R"({"s": {"stats": {"field": "d"}}})")),
            R"({"s":{"value":null}})");
}

}  // namespace
}  // namespace kesa::agg_testing
