// Searching several indexes as one: the same documents in one index and spread over three give
// the same scores once every part scores with the summed statistics, and the parts' aggregation
// partials merge into the one index's aggregations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine_support.h"
#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;
using testing::json;

// The four fields cover text scoring, keyword terms, numeric ranges and histograms, and geo
// aggregations. The whole index and every part use this same mapping.
constexpr const char* kMapping =
    R"({"properties": {"title": {"type": "text"}, "tag": {"type": "keyword"},
        "price": {"type": "long"}, "loc": {"type": "geo_point"}}})";
// Each document's part is chosen modulo this count.
constexpr size_t kParts = 3;

// Eight words, indexed modulo 8 in `document`.
const char* const kWords[] = {"red", "green", "blue", "fox", "quick", "lazy", "dog", "cat"};

// Builds document i deterministically, so calling it twice with the same i gives equal documents
// for the whole index and for a part. Example, i = 3: w runs 0 to 3, so the title has four words
// at indexes 21%8=5, 24%8=0, 27%8=3 and 30%8=6, giving "lazy red fox dog". The tag is 'a'+3 = "d"
// and the price is 111%101-20 = -10. Prices lie in -20..80, latitudes in -40..39.5 and longitudes
// in -85..84.5.
Value document(int i) {
  std::string title;
  // Titles of different lengths and word mixes, so that frequencies and lengths vary.
  for (int w = 0; w <= i % 5; ++w) {
    if (!title.empty()) title += ' ';
    title += kWords[(i * 7 + w * 3) % 8];
  }
  Object doc;
  doc.insert_or_assign("_id", Value("d" + std::to_string(i)));
  doc.insert_or_assign("title", Value(title));
  doc.insert_or_assign("tag", Value(std::string(1, static_cast<char>('a' + i % 4))));
  doc.insert_or_assign("price", Value(static_cast<int64_t>((i * 37) % 101 - 20)));
  Object loc;
  loc.insert_or_assign("lat", Value(static_cast<double>((i * 13) % 160 - 80) / 2));
  loc.insert_or_assign("lon", Value(static_cast<double>((i * 29) % 340 - 170) / 2));
  doc.insert_or_assign("loc", Value(std::move(loc)));
  return Value(std::move(doc));
}

// Adds one part's statistics into a running total. A `doc_count` absent on either side counts as
// 0, so the total always ends up set. Fields and terms are created on first use by `operator[]`,
// so an entry seen in only one part keeps that part's numbers.
void add_statistics(ScoringStatistics& total, const ScoringStatistics& part) {
  total.doc_count = total.doc_count.value_or(0) + part.doc_count.value_or(0);
  for (const auto& [name, lengths] : part.fields) {
    total.fields[name].doc_count += lengths.doc_count;
    total.fields[name].length_sum += lengths.length_sum;
  }
  for (const auto& [field, terms] : part.terms) {
    for (const auto& [term, df] : terms) total.terms[field][term] += df;
  }
}

// `whole_` holds all 90 documents, and each document also goes to exactly one of `parts_`, so the
// parts together hold the same set.
class ShardedSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole index gets no budget argument, unlike the parts.
    whole_ = testing::create_engine(fs_, "/whole.kesa", kMapping);
    for (size_t p = 0; p < kParts; ++p) {
      // A small budget gives the parts several segments each.
      parts_.push_back(testing::create_engine(fs_, "/part" + std::to_string(p) + ".kesa",
                                              kMapping, 4096));
    }
    std::vector<Value> all;
    std::vector<std::vector<Value>> split(kParts);
    // The part index is (5i + i/7) mod 3. Example: i = 8 gives 40+1 = 41, and 41 mod 3 = 2, so
    // document 8 goes to part 2.
    for (int i = 0; i < 90; ++i) {
      all.push_back(document(i));
      split[static_cast<size_t>(i * 5 + i / 7) % kParts].push_back(document(i));
    }
    ASSERT_TRUE(whole_->bulk(all).ok());
    for (size_t p = 0; p < kParts; ++p) ASSERT_TRUE(parts_[p]->bulk(split[p]).ok());
  }

  // Asks every part for the statistics of the same request and sums them, so each part can then
  // score as if it held the whole collection.
  ScoringStatistics summed(const Value& body) {
    ScoringStatistics total;
    for (auto& part : parts_) {
      Result<ScoringStatistics> statistics = part->scoring_statistics(body);
      EXPECT_TRUE(statistics.ok()) << statistics.error().display();
      // Statistics travel as values between processes.
      add_statistics(total, *ScoringStatistics::from_value(statistics->to_value()));
    }
    return total;
  }

  // Keys scores by document id, so comparisons ignore hit order; ids are unique, so no score is
  // overwritten.
  static std::map<std::string, float> scores_by_id(const SearchResult& result) {
    std::map<std::string, float> scores;
    for (const Hit& hit : result.hits) scores[**result.id(hit)] = hit.score;
    return scores;
  }

  FaultFileSystem fs_;
  std::unique_ptr<IndexEngine> whole_;
  std::vector<std::unique_ptr<IndexEngine>> parts_;
};

TEST_F(ShardedSearch, SummedStatisticsGiveTheWholeIndexScores) {
  const char* const queries[] = {
      R"({"term": {"title": "fox"}})",
      R"({"match": {"title": "quick red dog"}})",
      R"({"match_phrase": {"title": "red fox"}})",
      R"({"bool": {"must": [{"match": {"title": "blue"}}], "should": [{"term": {"title": "cat"}}],
          "filter": [{"range": {"price": {"gte": 0}}}]}})",
      R"({"prefix": {"title": "qu"}})",
      R"({"match": {"title": {"query": "lazzy", "fuzziness": 1}}})",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    Object body;
    body.insert_or_assign("query", json(query));
    // The size of 200 exceeds the 90 documents, so the whole index returns every matching hit for
    // comparison.
    body.insert_or_assign("size", Value(uint64_t{200}));
    const Value request(std::move(body));
    Result<SearchResult> expected = whole_->search(request);
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    ASSERT_FALSE(expected->hits.empty());
    const ScoringStatistics statistics = summed(request);
    std::map<std::string, float> scores;
    uint64_t total = 0;
    // Every part scores with the same summed statistics; the ids are disjoint across parts, so
    // merging by id loses nothing.
    for (auto& part : parts_) {
      Result<SearchResult> got = part->search(request, statistics, 10, false);
      ASSERT_TRUE(got.ok()) << got.error().display();
      total += got->total;
      for (const auto& [id, score] : scores_by_id(*got)) scores[id] = score;
    }
    // Each document lives in exactly one part, so the parts' totals must add up to the whole's.
    EXPECT_EQ(total, expected->total);
    // Integral length sums and exact counts: the same bits, not merely close.
    EXPECT_EQ(scores, scores_by_id(*expected));
  }
}

// Statistics with no entries must leave a part scoring with its own numbers, and each missing
// entry falls back separately.
TEST_F(ShardedSearch, LocalStatisticsWithoutEntriesAndFallBackPerEntry) {
  const Value request = json(R"({"query": {"match": {"title": "red fox"}}, "size": 100})");
  Result<SearchResult> plain = parts_[0]->search(request);
  // A default `ScoringStatistics` has no `doc_count`, fields or terms, so every value falls back
  // to part 0's own.
  Result<SearchResult> empty = parts_[0]->search(request, ScoringStatistics{}, 10, false);
  ASSERT_TRUE(plain.ok() && empty.ok());
  EXPECT_EQ(scores_by_id(*empty), scores_by_id(*plain));

  // Only N replaced: scores change, and a larger N raises every idf.
  ScoringStatistics larger;
  // 1000 is far above the roughly 30 documents of part 0; fields and terms stay local.
  larger.doc_count = 1000;
  Result<SearchResult> scaled = parts_[0]->search(request, larger, 10, false);
  ASSERT_TRUE(scaled.ok());
  for (const auto& [id, score] : scores_by_id(*scaled)) EXPECT_GT(score, scores_by_id(*plain)[id]);
}

// Only clauses that contribute to the score add terms: the filter's "tag" term does not, so
// "title" is the only term field.
TEST_F(ShardedSearch, StatisticsNameEveryTermAndFieldTheQueryScoresWith) {
  Result<ScoringStatistics> statistics = parts_[0]->scoring_statistics(json(
      R"({"query": {"bool": {"should": [{"match": {"title": "red fox"}}],
          "filter": [{"term": {"tag": "a"}}]}}})"));
  ASSERT_TRUE(statistics.ok());
  EXPECT_EQ(statistics->terms.size(), 1u);  // the filter's term scores nothing
  // "red fox" is analyzed into two terms, and both are listed.
  EXPECT_EQ(statistics->terms["title"].size(), 2u);
  EXPECT_TRUE(statistics->terms["title"].contains("red"));
  EXPECT_TRUE(statistics->fields.contains("title"));
  EXPECT_GT(statistics->fields["title"].length_sum, 0);
}

// Each part returns serialized aggregation partials; merging them must give exactly the
// aggregations the whole index computes.
TEST_F(ShardedSearch, MergedPartialsEqualTheWholeIndexAggregations) {
  const char* const aggregations[] = {
      R"({"tags": {"terms": {"field": "tag"}, "aggs": {"p": {"avg": {"field": "price"}},
          "h": {"histogram": {"field": "price", "interval": 25}}}}})",
      R"({"h": {"histogram": {"field": "price", "interval": 10},
          "aggs": {"s": {"stats": {"field": "price"}}}}})",
      R"({"r": {"range": {"field": "price", "ranges": [{"to": 0}, {"from": 0, "to": 50}, {"from": 50}]}},
          "n": {"terms": {"field": "price", "size": 3}}, "v": {"value_count": {"field": "tag"}}})",
      R"({"f": {"filter": {"term": {"title": "fox"}}, "aggs": {"t": {"terms": {"field": "tag"}},
          "mx": {"max": {"field": "price"}}, "mn": {"min": {"field": "price"}}}}})",
      // HyperLogLog registers merge by maximum: the estimate is that of the union, exactly.
      R"({"c": {"cardinality": {"field": "price"}}, "ct": {"terms": {"field": "tag"},
          "aggs": {"c": {"cardinality": {"field": "price", "precision_threshold": 100}}}}})",
      R"({"b": {"geo_bounds": {"field": "loc"}}, "g": {"geohash_grid": {"field": "loc",
          "precision": 1}, "aggs": {"n": {"value_count": {"field": "tag"}}}}})",
      R"({"fs": {"filters": {"filters": {"x": {"term": {"tag": "a"}}, "y": {"match": {"title": "dog"}}}},
          "aggs": {"sum": {"sum": {"field": "price"}}}}})",
  };
  for (const char* aggs : aggregations) {
    SCOPED_TRACE(aggs);
    Object body;
    // The match query limits the aggregations to matching documents, so the partials also carry
    // the effect of the query.
    body.insert_or_assign("query", json(R"({"match": {"title": "red blue dog cat fox"}})"));
    body.insert_or_assign("aggs", json(aggs));
    const Value request(std::move(body));
    Result<SearchResult> expected = whole_->search(request);
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    std::vector<std::string> blobs;
    for (auto& part : parts_) {
      // With the final argument true, a part returns partials in place of finished aggregations,
      // as the two checks below require.
      Result<SearchResult> got = part->search(request, ScoringStatistics{}, 10, true);
      ASSERT_TRUE(got.ok()) << got.error().display();
      ASSERT_TRUE(got->aggregation_partials.has_value());
      EXPECT_FALSE(got->aggregations.has_value());
      blobs.push_back(*got->aggregation_partials);
    }
    Result<std::vector<NamedAggResult>> merged =
        IndexEngine::merge_aggregation_partials(request, blobs);
    ASSERT_TRUE(merged.ok()) << merged.error().display();
    // Both sides are compared as serialized JSON, so key order and number formatting must match
    // too.
    EXPECT_EQ(to_json(to_json(*merged)), to_json(*expected->aggregations_json()));
  }
}

// Percentiles come from digests, so merged values are only compared within a tolerance, while
// counts and bucket keys must match exactly.
TEST_F(ShardedSearch, MergedPercentilesStayWithinTheDigestBounds) {
  const Value request = json(R"({"query": {"match_all": {}}, "aggs": {"p": {"percentiles":
      {"field": "price", "percents": [10, 50, 90]}}, "t": {"terms": {"field": "tag"},
      "aggs": {"p": {"percentiles": {"field": "price", "percents": [50]}}}}}})");
  Result<SearchResult> expected = whole_->search(request);
  ASSERT_TRUE(expected.ok());
  std::vector<std::string> blobs;
  for (auto& part : parts_) {
    Result<SearchResult> got = part->search(request, ScoringStatistics{}, 10, true);
    ASSERT_TRUE(got.ok()) << got.error().display();
    blobs.push_back(*got->aggregation_partials);
  }
  Result<std::vector<NamedAggResult>> merged =
      IndexEngine::merge_aggregation_partials(request, blobs);
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  const Value got = to_json(*merged);
  const Value want = *expected->aggregations_json();
  // A member that must be there (the test stops short of a null dereference otherwise).
  const auto at = [](const Value& value, std::string_view key) -> const Value& {
    static const Value missing;
    const Value* found = value.find(key);
    if (found == nullptr) ADD_FAILURE() << "no member " << key << " in " << to_json(value);
    return found != nullptr ? *found : missing;
  };
  // 90 values of 100 distinct prices: every centroid is small, so quantiles agree within a few
  // units of price; the counts agree exactly.
  for (const char* percent : {"10", "50", "90"}) {
    const double expected_value = at(at(want, "p"), percent).to_double();
    EXPECT_NEAR(at(at(got, "p"), percent).to_double(), expected_value, 3.0) << percent;
  }
  EXPECT_EQ(at(at(got, "p"), "count"), at(at(want, "p"), "count"));
  const Value& got_buckets = at(at(got, "t"), "buckets");
  const Value& want_buckets = at(at(want, "t"), "buckets");
  // Buckets are compared position by position, so both sides must give the same key order.
  ASSERT_TRUE(got_buckets.is_array() && want_buckets.is_array());
  ASSERT_EQ(got_buckets.as_array().size(), want_buckets.as_array().size());
  for (size_t i = 0; i < got_buckets.as_array().size(); ++i) {
    const Value& mine = got_buckets.as_array()[i];
    const Value& theirs = want_buckets.as_array()[i];
    EXPECT_EQ(at(mine, "key"), at(theirs, "key"));
    EXPECT_NEAR(at(at(mine, "p"), "50").to_double(), at(at(theirs, "p"), "50").to_double(), 3.0);
  }
}

// `top_hits` has no serialized partial form, so asking a part for partials fails with a message
// that names the aggregation.
TEST_F(ShardedSearch, KindsWithoutAByteFormSayTheyAreNotSupported) {
  const Value request =
      json(R"({"query": {"match_all": {}}, "aggs": {"c": {"top_hits": {}}}})");
  Result<SearchResult> got = parts_[0]->search(request, ScoringStatistics{}, 10, true);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().display().find("aggregation 'c'"), std::string::npos);
  EXPECT_NE(got.error().display().find("is not supported yet"), std::string::npos);
}

// Every damaged blob must be refused with `kInvalidQuery` and the "malformed aggregation partials"
// message, never by crashing.
TEST_F(ShardedSearch, MalformedPartialsAreRequestErrorsNeverCrashes) {
  const Value request = json(
      R"({"query": {"match_all": {}}, "aggs": {"t": {"terms": {"field": "tag"},
          "aggs": {"s": {"stats": {"field": "price"}}, "c": {"cardinality": {"field": "price"}}}},
          "f": {"filter": {"term": {"tag": "b"}}}, "p": {"percentiles": {"field": "price"}},
          "c": {"cardinality": {"field": "tag"}}, "gc": {"geo_centroid": {"field": "loc"}},
          "gg": {"geohash_grid": {"field": "loc", "precision": 2}}}})");
  Result<SearchResult> got = parts_[1]->search(request, ScoringStatistics{}, 10, true);
  ASSERT_TRUE(got.ok());
  const std::string blob = *got->aggregation_partials;
  // The unmodified blob merges, so each refusal below comes from the edit alone.
  ASSERT_TRUE(IndexEngine::merge_aggregation_partials(request, {blob}).ok());

  const auto expect_refused = [&](const std::string& bytes) {
    Result<std::vector<NamedAggResult>> merged =
        IndexEngine::merge_aggregation_partials(request, {bytes});
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind(), ErrorKind::kInvalidQuery);
    EXPECT_NE(merged.error().message().find("malformed aggregation partials"), std::string::npos)
        << merged.error().message();
  };
  // Every truncation, a foreign blob, a newer version, trailing bytes.
  for (size_t n = 0; n < blob.size(); ++n) expect_refused(blob.substr(0, n));
  expect_refused("not a partials blob");
  // A copy, so `blob` stays intact for the cases that follow.
  std::string newer = blob;
  newer[4] = 2;
  expect_refused(newer);
  // One extra zero byte after an otherwise complete blob.
  expect_refused(blob + '\0');
  // A segment count far beyond the bytes: refused before anything is allocated for it.
  expect_refused(std::string("KAGP\x01\xff\xff\xff\xff\x0f", 10));
  // Flipped bytes must end in a result or an error, never out-of-bounds reads.
  for (size_t i = 5; i < blob.size(); ++i) {
    std::string flipped = blob;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    (void)IndexEngine::merge_aggregation_partials(request, {flipped});
  }
}

// Each bad input breaks one rule: it is not an object, has a negative or fractional count, lacks
// `length_sum`, has a negative sum, has a string document frequency, has array terms, or has an
// unknown key.
TEST(ScoringStatisticsValue, MalformedStatisticsAreRefused) {
  const char* const bad[] = {
      R"([])",
      R"({"doc_count": -1})",
      R"({"doc_count": 1.5})",
      R"({"fields": {"title": {"doc_count": 3}}})",
      R"({"fields": {"title": {"doc_count": 3, "length_sum": -2}}})",
      R"({"terms": {"title": {"fox": "3"}}})",
      R"({"terms": []})",
      R"({"other": 1})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Result<ScoringStatistics> parsed = ScoringStatistics::from_value(json(text));
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().display().find("invalid statistics: "), std::string::npos);
  }
  Result<ScoringStatistics> good = ScoringStatistics::from_value(json(
      R"({"doc_count": 7, "fields": {"t": {"doc_count": 7, "length_sum": 21}},
          "terms": {"t": {"x": 2}}})"));
  ASSERT_TRUE(good.ok());
  // The average length is length_sum / doc_count = 21 / 7 = 3.0.
  EXPECT_EQ(good->fields["t"].average(), 3.0f);
  EXPECT_EQ(good->doc_freq("t", "x"), 2u);
  // Converting to a value and back reproduces the same value.
  EXPECT_EQ(ScoringStatistics::from_value(good->to_value())->to_value(), good->to_value());
}

}  // namespace
}  // namespace kesa
