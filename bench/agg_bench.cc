// Aggregations over a synthetic index of 4 segments of 2^20 documents (4,194,304 in all): a
// keyword of 1,000 values (with postings, for term filters), a keyword of 1,000,000 values, a
// long (0 to 999,999), a double and a date (ten years, millisecond instants). The columns are
// written directly, without the document store, so that setting up takes seconds.
//
// Each iteration runs one request the way a search does: build the aggregators, and per
// segment open the collectors, feed the matching documents, harvest; then merge. "all" feeds
// every document as ranges (match_all); "selective" feeds the 0.1% matching a term query in
// batches. items/s counts documents fed: its inverse is the cost per document, setting up
// included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesa/agg/aggregator.h"
#include "kesa/agg/parser.h"
#include "kesa/core/date.h"
#include "kesa/core/json.h"
#include "kesa/scoring/search_snapshot.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/segment/columnar.h"
#include "kesa/segment/format.h"
#include "kesa/segment/inverted_index.h"
#include "kesa/segment/reader.h"

namespace kesa {
namespace {

// Both constants size the whole fixture: fixture() builds kSegments segments, and make_segment
// sizes every column and each segment's document count from kDocsPerSegment.
constexpr uint32_t kSegments = 4;
constexpr uint32_t kDocsPerSegment = 1u << 20;

// Builds one segment whose data depends only on `seed`, since mt19937_64 is deterministic, so
// every run measures the same columns; any failure to encode or open aborts the process.
std::shared_ptr<SegmentReader> make_segment(uint64_t id, uint64_t seed) {
  std::mt19937_64 random(seed);
  // One value per document in each column, indexed by document number; the five columns are
  // written as columns 0 to 4, matching the field numbers in `fields` below.
  std::vector<ColumnValue> small(kDocsPerSegment), large(kDocsPerSegment), n(kDocsPerSegment),
      d(kDocsPerSegment), t(kDocsPerSegment);
  // One posting list per category value; documents are visited in increasing order, so each list
  // comes out sorted by document, every entry with frequency 1.
  std::vector<std::vector<DocFreq>> postings(1000);
  const int64_t start = days_from_civil(2015, 1, 1) * kMillisPerDay;
  // Every date lands in [start, start + span), with span being 3653 days in milliseconds.
  const int64_t span = int64_t{3653} * kMillisPerDay;
  char text[32];
  for (uint32_t doc = 0; doc < kDocsPerSegment; ++doc) {
    // Drawn first, so `category` picks both the keyword text and the posting list: category 7
    // gives "cat007", the term the fixture's selective query looks for.
    const auto category = static_cast<uint32_t>(random() % 1000);
    std::snprintf(text, sizeof(text), "cat%03u", category);
    small[doc] = std::string(text);
    postings[category].push_back(DocFreq{doc, 1});
    // Zero-padded to seven digits, for example 42 gives "user0000042", so the large keyword has up
    // to 1,000,000 distinct values.
    std::snprintf(text, sizeof(text), "user%07u", static_cast<unsigned>(random() % 1000000));
    large[doc] = std::string(text);
    n[doc] = static_cast<int64_t>(random() % 1000000);
    // An integer below 10^8 divided by 1000, so d lies in [0, 99999.999] with three decimals.
    d[doc] = static_cast<double>(random() % 100000000) / 1000;
    t[doc] = start + static_cast<int64_t>(random() % static_cast<uint64_t>(span));
  }
  ColumnarWriter columns;
  columns.add_column(0, small);
  columns.add_column(1, large);
  columns.add_column(2, n);
  columns.add_column(3, d);
  columns.add_column(4, t);
  const Bytes columnar = columns.finish();
  // Built in category order; the zero padding makes that order the same as the strings' order.
  std::vector<std::string> terms(1000);
  std::vector<TermPostings> term_postings;
  for (uint32_t c = 0; c < 1000; ++c) {
    std::snprintf(text, sizeof(text), "cat%03u", c);
    terms[c] = text;
  }
  // Each entry pairs a term with its posting list and an empty third member.
  for (uint32_t c = 0; c < 1000; ++c) term_postings.push_back({terms[c], postings[c], {}});
  InvertedIndexWriter inverted;
  // Only field 0 (small) gets postings, so it is the only field a term query can match.
  if (!inverted.add_field(0, false, term_postings).ok()) std::abort();
  const Bytes inverted_bytes = inverted.finish();
  // small is both indexed and has doc values; every other field has doc values only.
  const uint8_t keyword = kFieldFlagIndex | kFieldFlagDocValues;
  const std::vector<FieldRecord> fields = {{0, "small", FieldType::kKeyword, keyword},
                                           {1, "large", FieldType::kKeyword, kFieldFlagDocValues},
                                           {2, "n", FieldType::kLong, kFieldFlagDocValues},
                                           {3, "d", FieldType::kDouble, kFieldFlagDocValues},
                                           {4, "t", FieldType::kDate, kFieldFlagDocValues}};
  // The segment is made of just the inverted index and the columns; no other component is written.
  Bytes bytes = encode_segment(id, kDocsPerSegment, fields, std::nullopt,
                               {{ComponentType::kInvertedIndex, inverted_bytes},
                                {ComponentType::kColumnar, columnar}});
  auto reader = SegmentReader::open(std::move(bytes));
  if (!reader.ok()) std::abort();
  return std::move(reader).value();
}

// Built once and shared read-only by every benchmark in this file.
struct Fixture {
  SearchSnapshot snapshot;
  std::vector<std::vector<uint32_t>> selective;  // per segment: the documents of small = cat007
};

// The static local is initialised on the first call, which run makes before its timed loop, so
// building the four segments is never timed.
const Fixture& fixture() {
  static const Fixture built = [] {
    Fixture f;
    f.snapshot.analyzers = std::make_shared<const AnalyzerRegistry>();
    for (uint32_t s = 0; s < kSegments; ++s) {
      // Segment ids 1 to 4 with seeds 1000 to 1003, so each segment holds different data.
      f.snapshot.segments.push_back(make_segment(s + 1, 1000 + s));
      f.snapshot.doc_count += kDocsPerSegment;
    }
    // Matches about one document in a thousand, about 1,049 of a segment's 1,048,576.
    const Query query =
        std::move(parse_query(*parse_json(R"({"term": {"small": "cat007"}})"))).value();
    const auto weight = std::move(create_weight(query, f.snapshot, true)).value();
    for (const auto& segment : f.snapshot.segments) {
      std::vector<uint32_t> docs;
      auto supplier = std::move(weight->scorer(*segment)).value();
      // A null supplier leaves `docs` empty, but an entry is still pushed, so selective[s] always
      // lines up with segments[s].
      if (supplier) {
        auto scorer = supplier->get();
        // Starts from the scorer's current document before calling next(), so the first match is
        // kept; the documents come out in increasing order.
        for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
          docs.push_back(doc);
        }
      }
      f.selective.push_back(std::move(docs));
    }
    return f;
  }();
  return built;
}

void run(benchmark::State& state, const char* request, bool selective) {
  const Fixture& f = fixture();
  // Parsed once, outside the timed loop; building the aggregators from `parsed` is timed in every
  // iteration.
  const std::vector<NamedAggregation> parsed =
      std::move(parse_aggregations(*parse_json(request))).value();
  // Summed over all iterations, so items/s is the total documents fed divided by the total time.
  uint64_t fed = 0;
  for (auto _ : state) {
    // A fresh set per iteration, so no state from an earlier iteration carries over.
    auto set = std::move(AggregationSet::build(parsed, AggContext{f.snapshot})).value();
    std::vector<std::unique_ptr<AggPartial>> partials;
    for (size_t s = 0; s < f.snapshot.segments.size(); ++s) {
      const SegmentReader& segment = *f.snapshot.segments[s];
      auto collector = std::move(set.for_segment(segment)).value();
      if (selective) {
        const std::vector<uint32_t>& docs = f.selective[s];
        // Fed in batches of at most 128: for example 1,049 documents give eight full batches and
        // one of 25.
        for (size_t at = 0; at < docs.size(); at += 128) {
          collector->collect_batch(docs.data() + at, std::min<size_t>(128, docs.size() - at));
        }
        fed += docs.size();
      } else {
        // Hands the collector the whole segment's document range at once, instead of a list of
        // documents.
        collector->collect_range(0, segment.doc_count());
        fed += segment.doc_count();
      }
      // Harvested once its segment is fed, so `partials` holds one partial per segment, in segment
      // order.
      partials.push_back(std::move(collector->harvest()).value());
    }
    // Keeps the compiler from discarding the merged result, so the merge is timed too.
    benchmark::DoNotOptimize(set.merge(std::move(partials)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(fed));
}

// Defines and registers two benchmarks per request: one feeding every document and one feeding
// only the cat007 documents.
#define AGG_BENCH(name, request)                                                     \
  void BM_##name##_all(benchmark::State& state) { run(state, request, false); }      \
  void BM_##name##_selective(benchmark::State& state) { run(state, request, true); } \
  BENCHMARK(BM_##name##_all)->Unit(benchmark::kMillisecond);                         \
  BENCHMARK(BM_##name##_selective)->Unit(benchmark::kMillisecond)

AGG_BENCH(terms_1k, R"({"a": {"terms": {"field": "small"}}})");
AGG_BENCH(terms_1m, R"({"a": {"terms": {"field": "large"}}})");
AGG_BENCH(stats, R"({"a": {"stats": {"field": "n"}}})");
AGG_BENCH(stats_double, R"({"a": {"stats": {"field": "d"}}})");
AGG_BENCH(min, R"({"a": {"min": {"field": "n"}}})");
AGG_BENCH(histogram, R"({"a": {"histogram": {"field": "n", "interval": 1000}}})");
// A monthly histogram whose buckets each average d, which exercises a sub-aggregation per bucket.
AGG_BENCH(date_histogram_avg, R"({"a": {"date_histogram": {"field": "t",
    "calendar_interval": "month"}, "aggs": {"avg": {"avg": {"field": "d"}}}}})");
AGG_BENCH(date_histogram_day, R"({"a": {"date_histogram": {"field": "t",
    "calendar_interval": "day"}}})");
AGG_BENCH(percentiles, R"({"a": {"percentiles": {"field": "d"}}})");
AGG_BENCH(cardinality_1m, R"({"a": {"cardinality": {"field": "large"}}})");
AGG_BENCH(cardinality_long, R"({"a": {"cardinality": {"field": "n"}}})");
// The range keeps about half of the documents (n below 500,000) before the terms aggregation
// counts them.
AGG_BENCH(filter_terms, R"({"a": {"filter": {"range": {"n": {"lt": 500000}}},
    "aggs": {"t": {"terms": {"field": "small"}}}}})");
AGG_BENCH(terms_avg, R"({"a": {"terms": {"field": "small"},
    "aggs": {"avg": {"avg": {"field": "d"}}}}})");

}  // namespace
}  // namespace kesa

BENCHMARK_MAIN();
