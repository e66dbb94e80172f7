/*
 * Checks the bucket aggregations run through AggIndex against counts and sub-metrics computed
 * directly from the source documents in std::map. These cover terms, range, date_range, histogram,
 * date_histogram, filter, filters, nested and reverse_nested. References use the fixture's column
 * readings, so they mirror what the segment columns keep. They are then turned into expected JSON
 * with bucket and metric and compared by expect_json. Most tests repeat over several segment
 * counts, document subsets and, through run_all_feeds, all three feeding modes, so results must
 * not depend on layout or on how documents reach the collectors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "agg/agg_fixture.h"
#include "kesa/agg/bucket.h"

namespace kesa::agg_testing {
namespace {

// Matches no document, for results in which every bucket is empty.
const Matches kNone = [](size_t) { return false; };

// member yields null for a missing name, so a missing aggregation gives null here instead of
// failing.
const Value& buckets_of(const Value& results, std::string_view name) {
  return member(member(results, name), "buckets");
}

// The best `size` keys by count, equal counts by ascending key.
template <typename Key>
std::vector<std::pair<Key, uint64_t>> top(const std::map<Key, uint64_t>& counts, uint64_t size) {
  // std::map hands the keys over in ascending order, and stable_sort keeps that order among equal
  // counts, which gives the ascending-key tie break. Example: {a: 3, b: 3, c: 1} with size 2 gives
  // a then b.
  std::vector<std::pair<Key, uint64_t>> all(counts.begin(), counts.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // A size of 0 leaves no buckets; a size above the key count keeps them all.
  if (all.size() > size) all.resize(size);
  return all;
}

// key and doc_count are appended after the given sub-aggregation members.
Value bucket(Value key, uint64_t count, std::vector<Member> sub = {}) {
  sub.push_back({"key", std::move(key)});
  sub.push_back({"doc_count", Value(count)});
  return Object::from_members(std::move(sub));
}

// A metric no document contributed to is written as {"value": null}.
Value metric(std::optional<double> value) {
  return Object::from_members({{"value", value ? Value(*value) : Value()}});
}

void expect_json(const Value& actual, const Value& expected, const std::string& what) {
  EXPECT_EQ(actual, expected) << what << "\n  actual:   " << to_json(actual)
                              << "\n  expected: " << to_json(expected);
}

// Plain per-bucket sub-metrics: the sum of the integers in "n" and the largest double in "d".
struct SubReference {
  // 128 bits so that summing many n values near plus or minus 2^62 from mixed_documents cannot
  // overflow before the final conversion to double.
  __extension__ __int128 sum = 0;
  // Counts the values added, so a bucket without any gets a null s rather than 0.
  uint64_t sum_count = 0;
  std::optional<double> max;

  void add(const Value& doc) {
    // long_value gives nothing for arrays' later elements, non-integers or unsigned values beyond
    // int64, just as the n column keeps them.
    if (auto n = long_value(doc, "n")) {
      sum += *n;
      ++sum_count;
    }
    // -INFINITY seeds the first comparison only; max stays empty when no document has a numeric d.
    if (auto d = double_value(doc, "d")) max = std::max(max.value_or(-INFINITY), *d);
  }
  std::vector<Member> members() const {
    return {{"s", metric(sum_count ? std::optional<double>(static_cast<double>(sum))
                                   : std::nullopt)},
            {"m", metric(max)}};
  }
};
// The request counterpart of SubReference: s sums n and m takes the largest d.
constexpr std::string_view kSubs = R"("aggs": {"s": {"sum": {"field": "n"}},
                                               "m": {"max": {"field": "d"}}})";

TEST(Terms, KeywordsMatchAPlainCount) {
  const std::vector<Value> docs = mixed_documents(3000);
  // All documents, about one in three, and none.
  const Matches subsets[] = {all_docs, every_nth_hashed(3), kNone};
  // 1, 4 and 20 segments check that partials from different segments merge into the same buckets.
  for (size_t segments : {1, 4, 20}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (size_t s = 0; s < std::size(subsets); ++s) {
      std::map<std::string, uint64_t> counts;
      std::map<std::string, SubReference> subs;
      for (size_t i = 0; i < docs.size(); ++i) {
        if (!subsets[s](i)) continue;
        // A missing or null k falls into no bucket. An array counts under its first element, and
        // the number 7 under its JSON text "7".
        if (auto k = keyword_value(docs[i], "k")) {
          ++counts[*k];
          subs[*k].add(docs[i]);
        }
      }
      // Size 0 expects no buckets; 1 << 60 exceeds any key count, so every bucket is expected.
      for (uint64_t size : {uint64_t{0}, uint64_t{3}, uint64_t{10}, uint64_t{1} << 60}) {
        Array plain;
        Array with_subs;
        for (const auto& [key, count] : top(counts, size)) {
          plain.push_back(bucket(key, count));
          // subs has an entry for every key in counts, since both are filled together.
          with_subs.push_back(bucket(key, count, subs[key].members()));
        }
        const std::string what = std::to_string(segments) + " segments, subset " +
                                 std::to_string(s) + ", size " + std::to_string(size);
        const std::string size_text = std::to_string(size);
        // t asks for plain buckets and u for the same buckets with kSubs below, both in one
        // request.
        const Value results = index.run_all_feeds(
            R"({"t": {"terms": {"field": "k", "size": )" + size_text + R"(}},
                "u": {"terms": {"field": "k", "size": )" + size_text + "}, " +
                std::string(kSubs) + "}}",
            subsets[s]);
        expect_json(buckets_of(results, "t"), Value(plain), what);
        expect_json(buckets_of(results, "u"), Value(with_subs), what + " with sub-aggregations");
      }
    }
  }
}

// Enough distinct keys over several segments that the merge splits them into key ranges merged
// apart: the best buckets, ties by ascending key across the ranges' borders, and the
// sub-aggregations of each bucket are those of one plain count.
TEST(Terms, ManyKeysMergedInRangesMatchAPlainCount) {
  constexpr size_t kDocs = 200000;
  std::vector<Value> docs;
  docs.reserve(kDocs);
  std::map<std::string, uint64_t> counts;
  std::map<std::string, int64_t> sums;
  std::map<int64_t, std::map<std::string, uint64_t>> counts_by_n;
  for (size_t i = 0; i < kDocs; ++i) {
    // 80,000 keys, most held by two or three documents; a few by many more.
    const size_t key = i % 7 == 0 ? i % 13 : (i * 7919) % 80000;
    const std::string k = "key" + std::to_string(key);
    // n cycles through 0..9, so each n value holds exactly kDocs / 10 documents, the doc_count
    // expected for the outer buckets below.
    const auto n = static_cast<int64_t>(i % 10);
    docs.push_back(Object::from_members({{"k", Value(k)}, {"n", Value(n)}}));
    ++counts[k];
    sums[k] += n;
    // Per-n key counts, the reference for terms on k under terms on n.
    ++counts_by_n[n][k];
  }
  AggIndex index(R"({"properties": {"k": {"type": "keyword"}, "n": {"type": "long"}}})", docs, 5);
  // Guards that the pseudo-random cuts produced five non-empty runs.
  ASSERT_EQ(index.segment_count(), 5u);
  // Size 1 stops among the thirteen heavily held keys, size 25 just past them, and size 2000 far
  // into the two-or-three-document tail.
  for (uint64_t size : {uint64_t{1}, uint64_t{25}, uint64_t{2000}}) {
    Array plain;
    Array with_sum;
    for (const auto& [key, count] : top(counts, size)) {
      plain.push_back(bucket(Value(key), count));
      // Each n is at most 9, so these sums convert to double exactly.
      with_sum.push_back(bucket(Value(key), count,
                                {{"s", metric(static_cast<double>(sums[key]))}}));
    }
    const std::string size_text = std::to_string(size);
    const Value results = index.run(
        R"({"t": {"terms": {"field": "k", "size": )" + size_text + R"(}},
            "u": {"terms": {"field": "k", "size": )" + size_text +
        R"(}, "aggs": {"s": {"sum": {"field": "n"}}}}})");
    expect_json(buckets_of(results, "t"), Value(plain), "size " + size_text);
    expect_json(buckets_of(results, "u"), Value(with_sum), "size " + size_text + " with sums");
  }
  // Under an enclosing bucket the parts' keys are listed per bucket rather than by ordinal.
  Array outer;
  // All ten n values tie at kDocs / 10 documents, and with size 2 the tie goes to the lowest keys,
  // 0 and 1.
  for (int64_t n : {0, 1}) {
    Array inner;
    for (const auto& [key, count] : top(counts_by_n[n], 3)) {
      inner.push_back(bucket(Value(key), count));
    }
    // Numeric keys come back as doubles, so n is converted before comparison.
    outer.push_back(bucket(Value(double(n)), kDocs / 10,
                           {{"k", Object::from_members({{"buckets", Value(inner)}})}}));
  }
  expect_json(buckets_of(index.run(R"({"v": {"terms": {"field": "n", "size": 2},
                                           "aggs": {"k": {"terms": {"field": "k", "size": 3}}}}})"),
                         "v"),
              Value(outer), "keys under numbers");
}

TEST(Terms, NumbersAreKeyedByValue) {
  const std::vector<Value> docs = mixed_documents(2000);
  for (size_t segments : {1, 6}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (std::string_view field : {"n", "d", "c"}) {
      // Every numeric field is keyed by its value as a double. Huge longs such as 2^62 + k can
      // round to the same double and then share one key.
      std::map<double, uint64_t> counts;
      std::map<double, SubReference> subs;
      for (const Value& doc : docs) {
        std::optional<double> v;
        // d is read as a double, while n and c are read only as integers, so arrays and
        // non-integer values stay out.
        if (field == "d") {
          v = double_value(doc, field);
        } else if (auto n = long_value(doc, field)) {
          v = static_cast<double>(*n);
        }
        if (!v) continue;
        ++counts[*v];
        subs[*v].add(doc);
      }
      Array expected;
      // The 25 most frequent values, ties ordered by ascending numeric key.
      for (const auto& [key, count] : top(counts, 25)) {
        expected.push_back(bucket(key, count, subs[key].members()));
      }
      const Value results = index.run_all_feeds(R"({"t": {"terms": {"field": ")" +
                                                std::string(field) + R"(", "size": 25}, )" +
                                                std::string(kSubs) + "}}");
      expect_json(buckets_of(results, "t"), Value(expected), std::string(field));
    }
  }
}

// a and b each occur three times and c once, so size 2 keeps a and b, the tie ordered by key.
TEST(Terms, SizeKeepsTheMostFrequent) {
  std::vector<Value> docs;
  for (const char* k : {"a", "b", "c", "a", "b", "a", "b"}) {
    docs.push_back(Object::from_members({{"k", Value(k)}}));
  }
  // Three segments over seven documents, so the counts of a and b are summed across segments.
  AggIndex index(R"({"properties": {"k": {"type": "keyword"}}})", docs, 3);
  expect_json(index.run(R"({"t": {"terms": {"field": "k", "size": 2}}})"),
              *parse_json(R"({"t": {"buckets": [{"key": "a", "doc_count": 3},
                                                {"key": "b", "doc_count": 3}]}})"),
              "size 2");
  // A field no segment has, and an index without segments.
  EXPECT_EQ(to_json(index.run(R"({"t": {"terms": {"field": "zz"}}})")), R"({"t":{"buckets":[]}})");
  // No documents builds no segment, so the merge has no partials at all.
  EXPECT_EQ(to_json(AggIndex(R"({"properties": {"k": {"type": "keyword"}}})", {}, 1)
                        .run(R"({"t": {"terms": {"field": "k"}}})")),
            R"({"t":{"buckets":[]}})");
}

TEST(Range, MatchesAPlainCount) {
  const std::vector<Value> docs = mixed_documents(2000);
  // Bounds mirror the ranges JSON below, in the same order: from is inclusive, to is exclusive,
  // and a missing bound is open.
  const struct {
    std::optional<double> from;
    std::optional<double> to;
  } kRanges[] = {{{}, 0}, {-50, 50}, {0, {}}, {{}, {}}, {50, -50}, {-4.25, 0.25}};
  // The expected buckets carry no key member, so the "mid" given to the second range does not
  // appear in the comparison.
  const std::string ranges =
      R"([{"to": 0}, {"from": -50, "to": 50, "key": "mid"}, {"from": 0}, {},
          {"from": 50, "to": -50}, {"from": -4.25, "to": 0.25}])";
  for (size_t segments : {1, 5}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (const Matches& subset : {Matches(all_docs), every_nth_hashed(4), kNone}) {
      for (std::string_view field : {"n", "d"}) {
        Array expected;
        for (const auto& range : kRanges) {
          uint64_t count = 0;
          SubReference sub;
          for (size_t i = 0; i < docs.size(); ++i) {
            if (!subset(i)) continue;
            // For d any number counts; for n only what long_value accepts.
            std::optional<double> v = field == "d" ? double_value(docs[i], field) : std::nullopt;
            if (field == "n") {
              if (auto n = long_value(docs[i], field)) v = static_cast<double>(*n);
            }
            // The same rule as the aggregation: v < from or v >= to drops the document.
            if (!v || (range.from && *v < *range.from) || (range.to && *v >= *range.to)) continue;
            ++count;
            sub.add(docs[i]);
          }
          std::vector<Member> members = sub.members();
          if (range.from) members.push_back({"from", Value(*range.from)});
          if (range.to) members.push_back({"to", Value(*range.to)});
          // Expected members: the sub-metrics, then from and to when set, then doc_count.
          members.push_back({"doc_count", Value(count)});
          expected.push_back(Object::from_members(std::move(members)));
        }
        const Value results = index.run_all_feeds(R"({"r": {"range": {"field": ")" +
                                                      std::string(field) + R"(", "ranges": )" +
                                                      ranges + "}, " + std::string(kSubs) + "}}",
                                                  subset);
        expect_json(buckets_of(results, "r"), Value(expected), std::string(field));
      }
    }
  }
}

TEST(Range, BoundsAndEmptyIndexes) {
  std::vector<Value> docs;
  for (int64_t v : {9, 10, 11}) docs.push_back(Object::from_members({{"n", Value(v)}}));
  const char* mapping = R"({"properties": {"n": {"type": "long"}}})";
  const char* request = R"({"r": {"range": {"field": "n", "ranges": [{"to": 10}, {"from": 10}]}}})";
  // 9 falls below 10, while 10 and 11 fall in from 10, which shows to is exclusive and from is
  // inclusive. Bounds are echoed as doubles.
  EXPECT_EQ(to_json(AggIndex(mapping, docs, 2).run(request)),
            R"({"r":{"buckets":[{"doc_count":1,"to":10.0},{"doc_count":2,"from":10.0}]}})");
  // With no documents each range still appears, with doc_count 0.
  EXPECT_EQ(to_json(AggIndex(mapping, {}, 1).run(request)),
            R"({"r":{"buckets":[{"doc_count":0,"to":10.0},{"doc_count":0,"from":10.0}]}})");
}

TEST(DateRange, BoundsReadAsDates) {
  const std::vector<Value> docs = mixed_documents(1500);
  AggIndex index(kMixedMapping, docs, 4);
  const int64_t y2000 = 946684800000;
  const int64_t y2010 = 1262304000000;
  uint64_t before = 0;
  uint64_t between = 0;
  for (const Value& doc : docs) {
    if (auto t = date_value(doc, "t")) {
      before += *t < y2000;
      between += *t >= y2000 && *t < y2010;
    }
  }
  // The bounds are given three ways: a date-only string, a full ISO 8601 string and raw epoch
  // milliseconds. They must resolve to the same instants as y2000 and y2010.
  const Value results = index.run_all_feeds(R"({"r": {"date_range": {"field": "t", "ranges": [
      {"to": "2000-01-01"}, {"from": "2000-01-01T00:00:00Z", "to": 1262304000000}]}}})");
  expect_json(buckets_of(results, "r"),
              Value(Array{Object::from_members({{"to", Value(static_cast<double>(y2000))},
                                                {"doc_count", Value(before)}}),
                          Object::from_members({{"from", Value(static_cast<double>(y2000))},
                                                {"to", Value(static_cast<double>(y2010))},
                                                {"doc_count", Value(between)}})}),
              "date_range");
}

TEST(Histogram, MatchesAPlainGrouping) {
  const std::vector<Value> docs = mixed_documents(2500);
  for (size_t segments : {1, 7}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (const Matches& subset : {Matches(all_docs), every_nth_hashed(5)}) {
      for (const auto& [field, interval] :
           {std::pair<std::string, double>{"n", 7}, {"n", 1e17}, {"d", 0.5}, {"d", 33.3},
            {"c", 5}, {"cd", 0.25}}) {
        std::map<double, uint64_t> counts;
        std::map<double, SubReference> subs;
        for (size_t i = 0; i < docs.size(); ++i) {
          if (!subset(i)) continue;
          // d and cd are read as doubles; n and c only as integers.
          std::optional<double> v =
              field[0] == 'd' || field == "cd" ? double_value(docs[i], field) : std::nullopt;
          if (!v) {
            // The integer fallback applies only to n and c, so a non-numeric d or cd value stays
            // out of every bucket.
            if (auto n = long_value(docs[i], field); n && field[0] != 'd' && field != "cd") {
              v = static_cast<double>(*n);
            }
          }
          if (!v) continue;
          // The key is the interval's floored multiple, so v = -3 with interval 5 gives
          // floor(-0.6) = -1 and key -5. Adding 0.0 turns a -0.0 product into 0.0 so the key
          // prints as 0.0.
          const double key = std::floor(*v / interval) * interval + 0.0;
          ++counts[key];
          subs[key].add(docs[i]);
        }
        Array expected;
        // Histogram buckets are expected in ascending key order, and only keys that received a
        // document appear.
        for (const auto& [key, count] : counts) {
          expected.push_back(bucket(key, count, subs[key].members()));
        }
        // std::to_string prints six decimals, e.g. 1e17 as 100000000000000000.000000, which parses
        // back to the same double.
        std::string request = R"({"h": {"histogram": {"field": ")" + field +
                              R"(", "interval": )" + std::to_string(interval) + "}, " +
                              std::string(kSubs) + "}}";
        const Value results = index.run_all_feeds(request, subset);
        expect_json(buckets_of(results, "h"), Value(expected),
                    field + " by " + std::to_string(interval));
      }
    }
  }
}

TEST(Histogram, SmallExamples) {
  std::vector<Value> docs;
  for (double v : {12.0, -3.0, 6.0}) docs.push_back(Object::from_members({{"d", Value(v)}}));
  AggIndex index(R"({"properties": {"d": {"type": "double"}}})", docs, 2);
  // Interval 5 floors 12, -3 and 6 to 10, -5 and 5, listed in ascending order.
  EXPECT_EQ(to_json(index.run(R"({"h": {"histogram": {"field": "d", "interval": 5}}})")),
            R"({"h":{"buckets":[{"doc_count":1,"key":-5.0},{"doc_count":1,"key":5.0},)"
            R"({"doc_count":1,"key":10.0}]}})");
  // Interval 2.5 gives the same keys: 12 / 2.5 floors to 4, giving key 10, -3 / 2.5 to -2 (key -5)
  // and 6 / 2.5 to 2 (key 5).
  EXPECT_EQ(to_json(index.run(R"({"h": {"histogram": {"field": "d", "interval": 2.5}}})")),
            R"({"h":{"buckets":[{"doc_count":1,"key":-5.0},{"doc_count":1,"key":5.0},)"
            R"({"doc_count":1,"key":10.0}]}})");
  // A tiny interval keeps the values apart (no bucket number saturates), and the buckets are
  // only those that received documents.
  const Value tiny = index.run(R"({"h": {"histogram": {"field": "d", "interval": 1e-300}}})");
  // At interval 1e-300 the three values are billions of intervals apart, so each has its own
  // bucket.
  EXPECT_EQ(buckets_of(tiny, "h").as_array().size(), 3u);
}

// Epoch milliseconds of a UTC date and time.
double at(int64_t year, unsigned month, unsigned day, int64_t millis_of_day = 0) {
  // Example: at(1970, 1, 2) is 1 * 86400000 = 86400000.
  return static_cast<double>(days_from_civil(year, month, day) * kMillisPerDay + millis_of_day);
}

TEST(DateHistogram, CalendarUnits) {
  const struct {
    const char* unit;
    double instant;
    double key;
  } kCases[] = {
      {"month", at(2024, 2, 29, 43200000), 1706745600000},
      {"week", 0, -259200000},  // 1970-01-01 is a Thursday; weeks start on Monday
      {"day", -1, -86400000},
      {"1m", at(2024, 3, 1, 61001), at(2024, 3, 1, 60000)},
      {"hour", at(1969, 12, 31, 3599999), at(1969, 12, 31)},
      {"quarter", at(2023, 12, 31, 86399999), at(2023, 10, 1)},
      {"quarter", at(1969, 5, 5), at(1969, 4, 1)},
      {"year", at(1900, 3, 1), at(1900, 1, 1)},
      {"1M", at(1601, 1, 1), at(1601, 1, 1)},
      {"week", at(2024, 3, 3, 1), at(2024, 2, 26)},  // a Sunday belongs to the Monday before
      {"week", at(2024, 3, 4), at(2024, 3, 4)},
  };
  // Each case puts one document at instant and expects a single bucket keyed at the start of its
  // unit. Instants before 1970 check flooring toward the past rather than toward zero: -1 ms lands
  // in the day starting at -86400000.
  for (const auto& c : kCases) {
    // One segment holding the one document of the case.
    AggIndex index(R"({"properties": {"t": {"type": "date"}}})",
                   {Object::from_members({{"t", Value(static_cast<int64_t>(c.instant))}})}, 1);
    const Value results = index.run(R"({"h": {"date_histogram": {"field": "t",
                                        "calendar_interval": ")" +
                                    std::string(c.unit) + R"("}}})");
    expect_json(buckets_of(results, "h"), Value(Array{bucket(c.key, 1)}), c.unit);
  }
}

TEST(DateHistogram, MatchesAPlainGroupingWithAnAveragePerBucket) {
  const std::vector<Value> docs = mixed_documents(3000);
  // Bucket starts computed directly from the date.
  const auto key_of = [](int64_t t, std::string_view unit) -> double {
    // Floors toward negative infinity: t = -1 gives day -1, not 0.
    const int64_t days = t >= 0 ? t / kMillisPerDay : -((-t + kMillisPerDay - 1) / kMillisPerDay);
    const CivilDate date = civil_from_days(days);
    if (unit == "day") return static_cast<double>(days * kMillisPerDay);
    if (unit == "week") {
      // Day 0 is a Thursday (weekday 3), and adding 7 keeps the remainder non-negative before
      // 1970. Example: days = -1 gives (-1 + 7 + 3) % 7 = 2, a Wednesday, so that week starts at
      // day -3.
      const int64_t weekday = ((days % 7) + 7 + 3) % 7;  // 0 = Monday
      return static_cast<double>((days - weekday) * kMillisPerDay);
    }
    if (unit == "month") return at(date.year, date.month, 1);
    // (month - 1) / 3 * 3 + 1 maps months 1..12 to 1, 4, 7 and 10; May (5) gives 4.
    if (unit == "quarter") return at(date.year, (date.month - 1) / 3 * 3 + 1, 1);
    if (unit == "year") return at(date.year, 1, 1);
    // Fixed 36 hours, floored.
    const int64_t width = 36 * 3600000;
    // A fixed interval counts floored widths from the epoch, with no calendar alignment.
    return static_cast<double>((t >= 0 ? t / width : -((-t + width - 1) / width)) * width);
  };
  for (size_t segments : {1, 9}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (std::string_view unit : {"day", "week", "month", "quarter", "year", "36h"}) {
      std::map<double, uint64_t> counts;
      std::map<double, SubReference> subs;
      for (const Value& doc : docs) {
        if (auto t = date_value(doc, "t")) {
          ++counts[key_of(*t, unit)];
          subs[key_of(*t, unit)].add(doc);
        }
      }
      Array expected;
      for (const auto& [key, count] : counts) {
        expected.push_back(bucket(key, count, subs[key].members()));
      }
      // 36h goes as a fixed_interval, every other unit as a calendar_interval.
      const std::string interval = unit == "36h" ? R"("fixed_interval": "36h")"
                                                 : R"("calendar_interval": ")" +
                                                       std::string(unit) + "\"";
      const Value results = index.run_all_feeds(R"({"h": {"date_histogram": {"field": "t", )" +
                                                interval + "}, " + std::string(kSubs) + "}}");
      expect_json(buckets_of(results, "h"), Value(expected), std::string(unit));
    }
  }
}

TEST(DateHistogram, CalendarBucketsAndKeysAgree) {
  // Every bucket's key is an instant of that bucket, and the instant before it is not.
  for (CalendarUnit unit : {CalendarUnit::kMinute, CalendarUnit::kHour, CalendarUnit::kDay,
                            CalendarUnit::kWeek, CalendarUnit::kMonth, CalendarUnit::kQuarter,
                            CalendarUnit::kYear}) {
    // A far-negative instant, -1, 0 and two positive instants cover both sides of the epoch for
    // every unit.
    for (double t : {-62135596800000.0, -1.0, 0.0, 951782400000.0, 4102444800000.0 - 1}) {
      const double bucket = *calendar_bucket(t, unit);
      const double key = calendar_key(bucket, unit);
      EXPECT_LE(key, t);
      EXPECT_EQ(*calendar_bucket(key, unit), bucket);
      // Bucket numbers are consecutive: the millisecond before a key belongs to exactly bucket -
      // 1.
      EXPECT_EQ(*calendar_bucket(key - 1, unit), bucket - 1);
    }
  }
  // An instant out of range or NaN yields no bucket number.
  EXPECT_FALSE(calendar_bucket(1e19, CalendarUnit::kDay).has_value());
  EXPECT_FALSE(calendar_bucket(NAN, CalendarUnit::kDay).has_value());
}

TEST(Filter, CountsAndSubAggregationsOfTheMatchingDocuments) {
  const std::vector<Value> docs = mixed_documents(2000);
  for (size_t segments : {1, 6}) {
    AggIndex index(kMixedMapping, docs, segments);
    for (const Matches& subset : {Matches(all_docs), every_nth_hashed(3)}) {
      uint64_t count = 0;
      SubReference sub;
      std::map<std::string, uint64_t> by_key;
      for (size_t i = 0; i < docs.size(); ++i) {
        // keyword_value's optional is compared with "k1" directly, so a missing k never matches.
        if (!subset(i) || keyword_value(docs[i], "k") != "k1") continue;
        ++count;
        sub.add(docs[i]);
      }
      // Three filters in one request: a term with sub-aggregations, a match_all written inside
      // "query", and a match_none with sub-aggregations.
      const Value results = index.run_all_feeds(
          R"({"f": {"filter": {"term": {"k": "k1"}}, )" + std::string(kSubs) + R"(},
              "q": {"filter": {"query": {"match_all": {}}}},
              "none": {"filter": {"match_none": {}}, )" +
              std::string(kSubs) + "}}",
          subset);
      std::vector<Member> f = sub.members();
      // A filter's single bucket is keyed "filter".
      f.push_back({"key", Value("filter")});
      f.push_back({"doc_count", Value(count)});
      expect_json(buckets_of(results, "f"), Value(Array{Object::from_members(std::move(f))}),
                  "filter");
      uint64_t matched = 0;
      for (size_t i = 0; i < docs.size(); ++i) matched += subset(i);
      expect_json(buckets_of(results, "q"), Value(Array{bucket("filter", matched)}), "match_all");
      // match_none still yields its bucket, with count 0 and every sub-metric null.
      expect_json(buckets_of(results, "none"),
                  Value(Array{bucket("filter", 0, SubReference().members())}), "match_none");
    }
  }
  // Without segments the one bucket has no sub-aggregation members.
  EXPECT_EQ(to_json(AggIndex(kMixedMapping, {}, 1)
                        .run(R"({"f": {"filter": {"match_all": {}}, )" + std::string(kSubs) +
                             "}}")),
            R"({"f":{"buckets":[{"doc_count":0,"key":"filter"}]}})");
}

// A segment without nested documents has no parents for a nested query to match.
TEST(Filter, NestedQueryWithoutNestedDocumentsMatchesNothing) {
  // Ten documents, none with a nested field.
  AggIndex index(kMixedMapping, mixed_documents(10), 1);
  EXPECT_EQ(to_json(index.run(
                R"({"f": {"filter": {"nested": {"path": "p", "query": {"match_all": {}}}}}})")),
            R"({"f":{"buckets":[{"doc_count":0,"key":"filter"}]}})");
}

TEST(Filters, OneBucketPerNameInNameOrder) {
  const std::vector<Value> docs = mixed_documents(1500);
  AggIndex index(kMixedMapping, docs, 4);
  // About half of the documents.
  const Matches subset = every_nth_hashed(2);
  uint64_t k1 = 0;
  uint64_t positive = 0;
  SubReference k1_sub;
  SubReference positive_sub;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!subset(i)) continue;
    if (keyword_value(docs[i], "k") == "k1") {
      ++k1;
      k1_sub.add(docs[i]);
    }
    // Mirrors the p filter's range gte 1 on the integer column: arrays and values beyond int64
    // stay out.
    if (auto n = long_value(docs[i], "n"); n && *n >= 1) {
      ++positive;
      positive_sub.add(docs[i]);
    }
  }
  const Value results = index.run_all_feeds(
      R"({"f": {"filters": {"filters": {"p": {"range": {"n": {"gte": 1}}},
                                        "k": {"query": {"term": {"k": "k1"}}},
                                        "e": {"match_none": {}}}}, )" +
          std::string(kSubs) + "}}",
      subset);
  // Buckets are expected sorted by filter name (e, k, p), not in request order.
  expect_json(buckets_of(results, "f"),
              Value(Array{bucket("e", 0, SubReference().members()),
                          bucket("k", k1, k1_sub.members()),
                          bucket("p", positive, positive_sub.members())}),
              "filters");
}

constexpr std::string_view kNestedMapping = R"({"properties": {
    "x": {"type": "keyword"}, "n": {"type": "long"}, "c": {"type": "nested"},
    "c.who": {"type": "keyword"}}})";

// Top-level documents with 0 to 3 nested documents each.
std::vector<Value> nested_documents(size_t count) {
  // Document i gets i % 4 children named in rotation from names[i % 3]; e.g. i = 6 gets ann and
  // bob.
  std::vector<Value> docs;
  const char* names[] = {"ann", "bob", "cy"};
  for (size_t i = 0; i < count; ++i) {
    Array children;
    for (size_t c = 0; c < i % 4; ++c) {
      children.push_back(Object::from_members({{"who", Value(names[(i + c) % 3])}}));
    }
    // x alternates even and odd, and n is the document's insertion index.
    docs.push_back(Object::from_members({{"x", Value(i % 2 ? "odd" : "even")},
                                         {"n", Value(static_cast<int64_t>(i))},
                                         {"c", Value(std::move(children))}}));
  }
  return docs;
}

TEST(Nested, CountsNestedDocumentsAndReachesBackToTheirParents) {
  const std::vector<Value> docs = nested_documents(41);
  const Matches subset = every_nth_hashed(2);
  uint64_t children = 0;
  uint64_t bob = 0;
  uint64_t parents_of_bob = 0;
  std::map<std::string, uint64_t> parents_of_bob_by_x;
  // n equals i for these documents, so this sums the n values of the parents reverse_nested should
  // reach.
  __extension__ __int128 sum_of_bob_parents = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!subset(i)) continue;
    const Array& c = docs[i].find("c")->as_array();
    children += c.size();
    bool has_bob = false;
    for (const Value& child : c) {
      if (child.find("who")->as_string() == "bob") {
        ++bob;
        has_bob = true;
      }
    }
    // A parent counts once however many bob children it has.
    if (has_bob) {
      ++parents_of_bob;
      ++parents_of_bob_by_x[docs[i].find("x")->as_string()];
      sum_of_bob_parents += static_cast<int64_t>(i);
    }
  }
  for (size_t segments : {1, 5}) {
    AggIndex index(kNestedMapping, docs, segments);
    // only_metric checks the nested count when only a metric sits below. bob goes from nested, to
    // a filter on the child's name, and back to the parents.
    const Value results = index.run_all_feeds(R"({
        "only_metric": {"nested": {"path": "c"}, "aggs": {"s": {"sum": {"field": "n"}}}},
        "bob": {"nested": {"path": "c"}, "aggs": {
            "f": {"filter": {"term": {"c.who": "bob"}}, "aggs": {
                "back": {"reverse_nested": {}, "aggs": {
                    "x": {"terms": {"field": "x"}}, "s": {"sum": {"field": "n"}}}}}}}}})",
                                              subset);
    // The count is the nested documents passed on, also with only a metric below.
    expect_json(buckets_of(results, "only_metric"),
                Value(Array{bucket("nested", children, {{"s", metric(std::nullopt)}})}),
                "only a metric");
    // reverse_nested turns the matched children back into their distinct parents, so x and s are
    // computed over the parents_of_bob documents.
    Array by_x;
    for (const auto& [x, count] : top(parents_of_bob_by_x, 10)) by_x.push_back(bucket(x, count));
    const Value back = bucket("reverse_nested", parents_of_bob,
                              {{"x", Object::from_members({{"buckets", Value(by_x)}})},
                               {"s", metric(static_cast<double>(sum_of_bob_parents))}});
    const Value f = bucket("filter", bob,
                           {{"back", Object::from_members({{"buckets", Value(Array{back})}})}});
    expect_json(buckets_of(results, "bob"),
                Value(Array{bucket("nested", children,
                                   {{"f", Object::from_members({{"buckets", Value(Array{f})}})}})}),
                "nested, filter, reverse_nested in " + std::to_string(segments));
  }
}

TEST(Nested, UnderTermsEachBucketSeesItsOwnNestedDocuments) {
  const std::vector<Value> docs = nested_documents(30);
  std::map<std::string, uint64_t> children;
  std::map<std::string, uint64_t> parents;
  for (const Value& doc : docs) {
    const std::string x = doc.find("x")->as_string();
    // Per x value: the number of children and of parents, the expected counts of the nested and
    // top-level buckets.
    children[x] += doc.find("c")->as_array().size();
    ++parents[x];
  }
  AggIndex index(kNestedMapping, docs, 3);
  const Value results = index.run_all_feeds(R"({"t": {"terms": {"field": "x"}, "aggs": {
      "c": {"nested": {"path": "c"}, "aggs": {"back": {"reverse_nested": {}}}}}}})");
  const Value& buckets = buckets_of(results, "t");
  // Exactly the two terms even and odd.
  ASSERT_EQ(buckets.as_array().size(), 2u);
  for (const Value& b : buckets.as_array()) {
    const std::string x = member(b, "key").as_string();
    EXPECT_EQ(member(b, "doc_count"), Value(parents[x]));
    const Value& nested = buckets_of(b, "c").as_array().at(0);
    EXPECT_EQ(member(nested, "doc_count"), Value(children[x])) << x;
    // reverse_nested yields each parent once, and only parents with at least one child reach it.
    uint64_t with_children = 0;
    for (const Value& doc : docs) {
      with_children += doc.find("x")->as_string() == x && !doc.find("c")->as_array().empty();
    }
    EXPECT_EQ(member(buckets_of(nested, "back").as_array().at(0), "doc_count"),
              Value(with_children))
        << x;
  }
}

TEST(SubAggregations, RunUnderEveryBucketKindAndEstimatesAgreeWithFilters) {
  // Cardinality and percentiles per term equal those of a filter on the term: the per-bucket
  // sketches (short lists, then registers) end in the same registers as a whole-segment one.
  const std::vector<Value> docs = mixed_documents(4000);
  AggIndex index(kMixedMapping, docs, 5);
  const Value results = index.run(R"({"t": {"terms": {"field": "k", "size": 3}, "aggs": {
      "card": {"cardinality": {"field": "d"}},
      "pct": {"percentiles": {"field": "d", "percents": [10, 50, 90]}},
      "inner": {"terms": {"field": "c"}}}}})");
  for (const Value& b : buckets_of(results, "t").as_array()) {
    const std::string key = member(b, "key").as_string();
    // The same sub-aggregations under a filter on this bucket's key alone; each of card, pct and
    // inner must equal the term bucket's.
    const Value alone = index.run(R"({"f": {"filter": {"term": {"k": ")" + key + R"("}}, "aggs": {
        "card": {"cardinality": {"field": "d"}},
        "pct": {"percentiles": {"field": "d", "percents": [10, 50, 90]}},
        "inner": {"terms": {"field": "c"}}}}})");
    const Value& f = buckets_of(alone, "f").as_array().at(0);
    for (const char* name : {"card", "pct", "inner"}) {
      EXPECT_EQ(member(b, name), member(f, name)) << key << " " << name;
    }
  }
}

TEST(LayoutIndependence, OneSegmentOrTwentyGiveTheSameResults) {
  const std::vector<Value> docs = mixed_documents(5000);
  const std::string request = R"({
      "t": {"terms": {"field": "k", "size": 5}, "aggs": {"a": {"avg": {"field": "n"}},
                                                         "c": {"cardinality": {"field": "k"}}}},
      "tn": {"terms": {"field": "n", "size": 5}},
      "h": {"histogram": {"field": "d", "interval": 100}, "aggs": {"s": {"stats": {"field": "n"}}}},
      "dh": {"date_histogram": {"field": "t", "calendar_interval": "year"},
             "aggs": {"m": {"max": {"field": "d"}}}},
      "r": {"range": {"field": "n", "ranges": [{"to": 0}, {"from": 0}]}},
      "f": {"filters": {"filters": {"a": {"term": {"k": "k2"}}, "b": {"exists": {"field": "d"}}}}},
      "card": {"cardinality": {"field": "n"}},
      "all": {"extended_stats": {"field": "c"}}})";
  const Matches subset = every_nth_hashed(3);
  // Seed 99 for the twenty-segment layout, so its cuts come from a different pseudo-random
  // sequence than the default seed.
  const Value one = AggIndex(kMixedMapping, docs, 1).run(request, subset);
  const Value twenty = AggIndex(kMixedMapping, docs, 20, 99).run(request, subset);
  // Compared as JSON text, so even the cardinality and percentile estimates must match exactly.
  EXPECT_EQ(to_json(twenty), to_json(one));
}

}  // namespace
}  // namespace kesa::agg_testing
