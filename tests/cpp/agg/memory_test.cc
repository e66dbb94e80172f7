// Memory of aggregations: bounded by what the data holds, never by a number in the request.
#include <gtest/gtest.h>

#include <cstdio>

#include "agg/agg_fixture.h"
#include "scoring/allocation_counter.h"

namespace kesa::agg_testing {
namespace {

// Every byte allocated while the aggregation runs (from building it to merging), on this thread.
size_t allocated_bytes(const AggIndex& index, std::string_view request, Value* out = nullptr) {
  const Value parsed_request = *parse_json(request);
  const std::vector<NamedAggregation> parsed = *parse_aggregations(parsed_request);
  testing::AllocationCounter counter;
  {
    auto set = AggregationSet::build(parsed, AggContext{index.snapshot()});
    std::vector<std::unique_ptr<AggPartial>> partials;
    for (const auto& segment : index.snapshot().segments) {
      auto collector = std::move(set->for_segment(*segment)).value();
      collector->collect_range(0, segment->doc_count());
      partials.push_back(std::move(collector->harvest()).value());
    }
    std::vector<NamedAggResult> results = set->merge(std::move(partials));
    if (out != nullptr) *out = to_json(results);
  }
  return counter.bytes();
}

TEST(AggregationMemory, TermsOverOneValuePerDocumentStaysNearTheValuesOwnSize) {
  constexpr size_t kDocs = 1000000;
  std::vector<Value> docs;
  docs.reserve(kDocs);
  size_t value_bytes = 0;
  for (size_t i = 0; i < kDocs; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "u%07zu", i);
    value_bytes += 8;
    docs.push_back(Object::from_members({{"k", Value(key)}}));
  }
  const char* mapping = R"({"properties": {"k": {"type": "keyword", "index": false}}})";
  for (size_t segments : {1, 4}) {
    AggIndex index(mapping, docs, segments);
    Value result;
    const size_t bytes = allocated_bytes(index, R"({"t": {"terms": {"field": "k"}}})", &result);
    EXPECT_EQ(member(member(result, "t"), "buckets").as_array().size(), 10u);
    // The column's dictionary table and one counter per value; the merge keeps only the best
    // ten while it walks the dictionaries.
    EXPECT_LT(bytes, 3 * value_bytes) << segments << " segments: " << bytes << " bytes";
    std::printf("terms over %zu distinct values in %zu segments: %.2f bytes per value\n", kDocs,
                segments, static_cast<double>(bytes) / kDocs);
  }
}

TEST(AggregationMemory, HugeSizesAllocateNothingInProportion) {
  std::vector<Value> docs;
  for (int i = 0; i < 2000; ++i) {
    docs.push_back(Object::from_members(
        {{"k", Value("k" + std::to_string(i % 50))}, {"n", Value(i)}, {"d", Value(i * 0.5)}}));
  }
  AggIndex index(R"({"properties": {"k": {"type": "keyword"}, "n": {"type": "long"},
                                    "d": {"type": "double"}}})",
                 docs, 3);
  // Sizes that fit the results exactly, then sizes near the largest integers.
  Value result;
  const size_t fitting = allocated_bytes(index, R"({"t": {"terms": {"field": "k", "size": 50}},
      "h": {"top_hits": {"size": 2000}}, "n": {"terms": {"field": "n", "size": 2000}}})", &result);
  const size_t huge = allocated_bytes(
      index, R"({"t": {"terms": {"field": "k", "size": 9223372036854775807}},
                 "h": {"top_hits": {"size": 9223372036854775807}},
                 "n": {"terms": {"field": "n", "size": 18446744073709551615}}})",
      &result);
  EXPECT_EQ(member(member(result, "t"), "buckets").as_array().size(), 50u);
  EXPECT_EQ(member(member(member(result, "h"), "hits"), "hits").as_array().size(), 2000u);
  EXPECT_LE(huge, fitting) << fitting << " vs " << huge;
  // A tiny interval: buckets only for the values there are.
  const size_t tiny = allocated_bytes(
      index, R"({"h": {"histogram": {"field": "d", "interval": 1e-9}},
                 "dh": {"date_histogram": {"field": "n", "fixed_interval": "0.000001ms"}}})",
      &result);
  EXPECT_EQ(member(member(result, "h"), "buckets").as_array().size(), 2000u);
  EXPECT_LT(tiny, 4000000u);
}

}  // namespace
}  // namespace kesa::agg_testing
