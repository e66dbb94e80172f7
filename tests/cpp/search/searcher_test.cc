#include "kesa/search/searcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_support.h"
#include "search_test_support.h"
#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/query/create_weight.h"
#include "kesa/query/parser.h"
#include "kesa/scoring/top_score_collector.h"

namespace kesa {
namespace {

using testing::create_engine;
using testing::FaultFileSystem;
using testing::ids;
using testing::id_of;
using testing::json;
using testing::run;
using testing::run_with;

constexpr const char* kMapping =
    R"({"properties": {"title": {"type": "text"}, "tag": {"type": "keyword"},
                       "price": {"type": "long"}}})";

std::unique_ptr<IndexEngine> make_index(FaultFileSystem& fs,
                                        const std::vector<std::string>& documents,
                                        uint64_t memory_budget, size_t chunk = SIZE_MAX) {
  return testing::make_index_with(fs, kMapping, documents, memory_budget, chunk);
}

// Ten one-document segments: d0..d9, tag "a" for d0..d6 and "b" for d7..d9, price = 10 x i
// except for d9, which has none.
std::vector<std::string> ten_documents() {
  std::vector<std::string> documents;
  for (int i = 0; i < 10; ++i) {
    std::string document = R"({"_id": "d)" + std::to_string(i) + R"(", "tag": ")" +
                           (i < 7 ? "a" : "b") + "\"";
    if (i < 9) document += R"(, "price": )" + std::to_string(10 * i);
    documents.push_back(document + "}");
  }
  return documents;
}

TEST(Searcher, ExplanationsAreOfTheHitsOwnScore) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  const SearchResult result = run(*engine, R"({"query": {"bool": {
      "should": [{"term": {"tag": "a"}}, {"range": {"price": {"gte": 30}}}]}}})");
  ASSERT_FALSE(result.hits.empty());
  for (const Hit& hit : result.hits) {
    ASSERT_TRUE(result.has_explanation(hit));
    const std::optional<Value> explanation = result.explanation(hit);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->find("value")->to_double(), static_cast<double>(hit.score));
    EXPECT_EQ(explanation->find("description")->as_string(),
              "score(doc=" + std::to_string(hit.doc) + ")");
  }
  // Without a query, or for a hit whose segment is not in the snapshot, there is none.
  const SearchResult unqueried = run(*engine, R"({"size": 5})");
  ASSERT_FALSE(unqueried.hits.empty());
  EXPECT_FALSE(unqueried.has_explanation(unqueried.hits[0]));
  EXPECT_FALSE(unqueried.explanation(unqueried.hits[0]).has_value());
  Hit stray = result.hits[0];
  stray.segment_id = 1u << 30;
  EXPECT_FALSE(result.has_explanation(stray));
  EXPECT_FALSE(result.explanation(stray).has_value());
}

TEST(Searcher, PagingDropsTheFirstFromHits) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  const SearchResult all = run(*engine, R"({"query": {"term": {"tag": "a"}}})");
  ASSERT_EQ(all.hits.size(), 7u);
  const SearchResult page =
      run(*engine, R"({"query": {"term": {"tag": "a"}}, "from": 5, "size": 5})");
  EXPECT_EQ(page.total, 7u);
  EXPECT_FALSE(page.total_is_lower_bound);
  EXPECT_EQ(ids(page), (std::vector<std::string>{ids(all)[5], ids(all)[6]}));

  // A bare query takes the caller's page size; size 0 still counts every match.
  EXPECT_EQ(run(*engine, R"({"term": {"tag": "a"}})", 3).hits.size(), 3u);
  const SearchResult none = run(*engine, R"({"query": {"term": {"tag": "a"}}, "size": 0})");
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.total, 7u);
  ASSERT_NE(none.query, nullptr);
  EXPECT_EQ(none.query->kind(), QueryKind::kTerm);
}

TEST(Searcher, TrackTotalHits) {
  std::vector<std::string> documents;
  for (int i = 0; i < 15; ++i) {
    documents.push_back(std::string(R"({"tag": ")") + (i < 12 ? "a" : "c") + "\"}");
  }
  FaultFileSystem fs;
  auto engine = make_index(fs, documents, 0);
  struct Case {
    const char* tag;
    const char* track;
    uint64_t total;
    bool lower_bound;
  };
  const Case cases[] = {
      {"a", "true", 12, false}, {"a", "false", 0, true}, {"a", "5", 5, true},
      {"a", "12", 12, false},   {"a", "20", 12, false},  {"c", "5", 3, false},
      {"a", "0", 0, true},      {"z", "false", 0, true}, {"z", "0", 0, false},
  };
  for (const Case& c : cases) {
    const std::string body = std::string(R"({"query": {"term": {"tag": ")") + c.tag +
                             R"("}}, "track_total_hits": )" + c.track + "}";
    SCOPED_TRACE(body);
    const SearchResult result = run(*engine, body);
    EXPECT_EQ(result.total, c.total);
    EXPECT_EQ(result.total_is_lower_bound, c.lower_bound);
  }
}

// A generated corpus of short titles over a skewed vocabulary, and a brute-force matcher.
struct Corpus {
  std::vector<std::string> documents;
  std::vector<std::set<std::string>> words;
};

Corpus generate_corpus(size_t count, uint64_t seed) {
  Corpus corpus;
  std::mt19937_64 rng(seed);
  std::vector<double> weights;
  for (int i = 0; i < 40; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(1, 8);
  for (size_t d = 0; d < count; ++d) {
    std::set<std::string> words;
    std::string title;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      const std::string w = "w" + std::to_string(word(rng));
      words.insert(w);
      title += (i > 0 ? " " : "") + w;
    }
    corpus.documents.push_back(R"({"_id": ")" + std::to_string(d) + R"(", "title": ")" + title +
                               R"(", "price": )" + std::to_string(d % 97) + "}");
    corpus.words.push_back(std::move(words));
  }
  return corpus;
}

struct CorpusQuery {
  const char* query;
  // Brute-force match of one document's words.
  bool (*matches)(const std::set<std::string>& words);
};

bool has(const std::set<std::string>& words, const char* w) { return words.count(w) > 0; }

const CorpusQuery kCorpusQueries[] = {
    // A disjunction collected in bulk (collect_all). Once the page holds documents with the rare
    // term, documents with only the common one cannot reach it, so pruning skips them.
    {R"({"bool": {"should": [{"term": {"title": "w0"}}, {"term": {"title": "w30"}}]}})",
     [](const std::set<std::string>& w) { return has(w, "w0") || has(w, "w30"); }},
    {R"({"bool": {"should": [{"term": {"title": "w0"}}, {"term": {"title": "w1"}},
                              {"term": {"title": "w25"}}]}})",
     [](const std::set<std::string>& w) { return has(w, "w0") || has(w, "w1") || has(w, "w25"); }},
    {R"({"terms": {"title": ["w3", "w17", "w33"]}})",
     [](const std::set<std::string>& w) { return has(w, "w3") || has(w, "w17") || has(w, "w33"); }},
    // A disjunction iterated by its scorer (must_not keeps it off the bulk path).
    {R"({"bool": {"should": [{"term": {"title": "w0"}}, {"term": {"title": "w2"}},
                              {"term": {"title": "w30"}}],
                  "must_not": [{"term": {"title": "w5"}}]}})",
     [](const std::set<std::string>& w) {
       return (has(w, "w0") || has(w, "w2") || has(w, "w30")) && !has(w, "w5");
     }},
    {R"({"bool": {"must": [{"term": {"title": "w1"}}], "should": [{"term": {"title": "w9"}}]}})",
     [](const std::set<std::string>& w) { return has(w, "w1"); }},
    {R"({"term": {"title": "w4"}})", [](const std::set<std::string>& w) { return has(w, "w4"); }},
};

uint64_t brute_count(const Corpus& corpus, const CorpusQuery& query) {
  uint64_t n = 0;
  for (const auto& words : corpus.words) n += query.matches(words) ? 1 : 0;
  return n;
}

// How many documents a top-k collection counts when it may prune from the first document: the
// corpus is only a fair test of exact totals if this falls short of the matches.
uint64_t counted_when_pruning_from_start(const SearchSnapshot& snapshot, const Query& query,
                                         uint64_t k) {
  auto weight = create_weight(query, snapshot, false);
  EXPECT_TRUE(weight.ok());
  uint64_t counted = 0;
  for (uint32_t i = 0; i < snapshot.segments.size(); ++i) {
    const SegmentReader& segment = *snapshot.segments[i];
    TopScoreCollector heap(k);
    TopScoreSegmentCollector collector(heap, &segment, 0);
    auto fed = (*weight)->collect_all(segment, collector, i);
    EXPECT_TRUE(fed.ok());
    if (!fed->has_value()) {
      auto supplier = (*weight)->scorer(segment);
      EXPECT_TRUE(supplier.ok());
      if (!*supplier) continue;
      auto scorer = (*supplier)->get();
      float given = 0;
      for (uint32_t doc = scorer->doc(); doc != NO_MORE_DOCS; doc = scorer->next()) {
        collector.collect(doc, scorer->score());
        if (auto t = collector.competitive_score(); t && *t > given) {
          given = *t;
          scorer->set_min_competitive_score(given);
        }
      }
    }
    counted += collector.count();
  }
  return counted;
}

std::string with_query(const char* query, const std::string& rest) {
  return std::string(R"({"query": )") + query + (rest.empty() ? "" : ", " + rest) + "}";
}

struct HitKey {
  uint64_t segment_id;
  uint32_t doc;
  float score;
  bool operator==(const HitKey& other) const = default;
};

std::vector<HitKey> keys(const SearchResult& result) {
  std::vector<HitKey> out;
  for (const Hit& hit : result.hits) out.push_back({hit.segment_id, hit.doc, hit.score});
  return out;
}

bool close(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(a)); }

// A pruned disjunction adds its clauses' scores in another order, so scores may differ in the
// last bits: the pages agree when their scores agree rank by rank and every document missing
// from one of them scores like the page's lowest hit (a tie at the cut).
void expect_same_page(const SearchResult& expected, const SearchResult& actual) {
  ASSERT_EQ(expected.hits.size(), actual.hits.size());
  for (size_t i = 0; i < expected.hits.size(); ++i) {
    EXPECT_TRUE(close(expected.hits[i].score, actual.hits[i].score))
        << "rank " << i << ": " << expected.hits[i].score << " vs " << actual.hits[i].score;
  }
  if (expected.hits.empty()) return;
  const float last = expected.hits.back().score;
  for (const Hit& hit : expected.hits) {
    const bool found = std::any_of(actual.hits.begin(), actual.hits.end(), [&](const Hit& h) {
      return h.segment_id == hit.segment_id && h.doc == hit.doc;
    });
    if (!found) {
      EXPECT_TRUE(close(hit.score, last)) << "missing " << hit.segment_id;
    }
  }
}

TEST(Searcher, ExactTotalsCountEveryMatchEvenWherePruningWouldSkip) {
  // Segments larger than a bulk collection window, so that pruning can start inside them.
  const Corpus corpus = generate_corpus(9000, 7);
  FaultFileSystem fs;
  auto engine = make_index(fs, corpus.documents, IndexEngine::kDefaultMemoryBudget, 3000);
  auto snapshot = engine->snapshot();
  ASSERT_TRUE(snapshot.ok());
  ASSERT_EQ((*snapshot)->segments.size(), 3u);

  auto bulk_query = parse_query(json(kCorpusQueries[0].query));
  ASSERT_TRUE(bulk_query.ok());
  EXPECT_LT(counted_when_pruning_from_start(**snapshot, *bulk_query, 10),
            brute_count(corpus, kCorpusQueries[0]));

  for (const CorpusQuery& query : kCorpusQueries) {
    SCOPED_TRACE(query.query);
    const uint64_t matches = brute_count(corpus, query);
    ASSERT_GT(matches, 20u);
    const SearchResult exact = run(*engine, with_query(query.query, ""));
    EXPECT_EQ(exact.total, matches);
    EXPECT_FALSE(exact.total_is_lower_bound);
    EXPECT_EQ(engine->count(json(query.query)).value(), matches);

    // Inexact totals may prune, never below the limit, and never at the expense of the page.
    struct Track {
      std::string value;
      uint64_t total;
      bool lower_bound;
    };
    const Track tracks[] = {
        {"false", 0, true},
        {"0", 0, true},
        {"10", 10, true},
        {std::to_string(matches - 1), matches - 1, true},
        {std::to_string(matches), matches, false},
        {std::to_string(matches + 5), matches, false},
    };
    for (const Track& track : tracks) {
      SCOPED_TRACE(track.value);
      const SearchResult result =
          run(*engine, with_query(query.query, R"("track_total_hits": )" + track.value));
      EXPECT_EQ(result.total, track.total);
      EXPECT_EQ(result.total_is_lower_bound, track.lower_bound);
      expect_same_page(exact, result);
    }
  }
}

TEST(Searcher, ParallelAndSequentialSearchesAgree) {
  const Corpus small = generate_corpus(150, 11);
  const Corpus medium = generate_corpus(9000, 12);
  FaultFileSystem fs_small, fs_medium;
  auto one_per_segment = make_index(fs_small, small.documents, 0);
  auto several = make_index(fs_medium, medium.documents, IndexEngine::kDefaultMemoryBudget, 2500);
  // One segment per document, except the ten the merge policy joins at the bulk's commit.
  ASSERT_EQ(one_per_segment->snapshot().value()->segments.size(), 141u);

  const std::string extras[] = {
      "",
      R"("track_total_hits": false)",
      R"("track_total_hits": 7, "size": 4)",
      R"("from": 3, "size": 20)",
      R"("sort": [{"price": "desc"}, "_score"], "size": 15)",
      R"("collapse": {"field": "price"}, "size": 30)",
  };
  SearchOptions sequential;
  sequential.parallel = false;
  for (IndexEngine* engine : {one_per_segment.get(), several.get()}) {
    for (const CorpusQuery& query : kCorpusQueries) {
      for (const std::string& extra : extras) {
        const std::string body = with_query(query.query, extra);
        SCOPED_TRACE(body);
        const SearchResult expected = run_with(*engine, body, sequential);
        const bool may_prune = extra.find("track_total_hits") != std::string::npos;
        for (int round = 0; round < 3; ++round) {
          const SearchResult actual = run_with(*engine, body, {});
          if (may_prune) {
            expect_same_page(expected, actual);
          } else {
            EXPECT_EQ(keys(actual), keys(expected));
          }
          EXPECT_EQ(actual.total, expected.total);
          EXPECT_EQ(actual.total_is_lower_bound, expected.total_is_lower_bound);
          ASSERT_EQ(actual.hits.size(), expected.hits.size());
          for (size_t i = 0; i < actual.hits.size(); ++i) {
            EXPECT_EQ(actual.hits[i].sort_values, expected.hits[i].sort_values);
          }
        }
      }
    }
  }
}

TEST(Searcher, HugeSizeAndFromAllocateNothingInProportion) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string huge = "1000000000000";
  const std::string bodies[] = {
      R"({"size": )" + huge + "}",
      R"({"size": )" + huge + R"(, "sort": ["price"]})",
      R"({"query": {"match_all": {}}, "size": )" + huge + R"(, "collapse": {"field": "tag"}})",
      R"({"size": )" + huge + R"(, "rescore": {"window_size": )" + huge +
          R"(, "rescore_query": {"term": {"tag": "a"}}}})",
      R"({"size": 18446744073709551615, "from": 18446744073709551615})",
  };
  const size_t expected_hits[] = {10, 10, 2, 10, 0};
  for (size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(bodies[i]);
    const SearchResult result = run(*engine, bodies[i]);
    EXPECT_EQ(result.hits.size(), expected_hits[i]);
    EXPECT_EQ(result.total, 10u);
  }
  const SearchResult skipped = run(*engine, R"({"from": )" + huge + R"(, "size": 5})");
  EXPECT_TRUE(skipped.hits.empty());
  EXPECT_EQ(skipped.total, 10u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Counts the documents handed to it across all segments.
class CountingFactory final : public MatchCollectorFactory {
 public:
  class Segment final : public SegmentCollector {
   public:
    void collect(uint32_t, float) override { ++count; }
    uint64_t count = 0;
  };
  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader&, uint32_t) override {
    return std::unique_ptr<SegmentCollector>(std::make_unique<Segment>());
  }
  // Segment tasks finish concurrently.
  Result<void> finish_segment(uint32_t, std::unique_ptr<SegmentCollector> segment) override {
    total += static_cast<Segment&>(*segment).count;
    return {};
  }
  std::atomic<uint64_t> total = 0;
};

// The aggregation results of a search as compact JSON; "none" when it has none.
std::string aggregations_of(const SearchResult& result) {
  const std::optional<Value> aggregations = result.aggregations_json();
  return aggregations ? to_json(*aggregations) : "none";
}

TEST(Searcher, AggregationsSeeEveryMatchWhateverRanksTheHits) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  // The prices of the "a" documents sum to 210 in 7 values; all ten hold 9 prices.
  constexpr const char* kAggs = R"("aggs": {"n": {"value_count": {"field": "price"}},
                                            "s": {"sum": {"field": "price"}}})";
  constexpr const char* kTagA = R"({"n":{"value":7.0},"s":{"value":210.0}})";
  struct Case {
    std::string body;
    std::vector<std::string> hits;  // the page's ids; empty: only its size is checked
    size_t page;
    const char* aggregations;
  };
  const std::string query = R"("query": {"term": {"tag": "a"}}, )";
  const Case cases[] = {
      // Without a query the aggregations run over every document (as match_all).
      {std::string("{") + kAggs + "}", {}, 10, R"({"n":{"value":9.0},"s":{"value":360.0}})"},
      {std::string("{\"size\": 0, ") + kAggs + "}", {}, 0,
       R"({"n":{"value":9.0},"s":{"value":360.0}})"},
      // A sort or a collapse keeps ranking the hits.
      {"{" + query + R"("sort": [{"price": "desc"}], "size": 3, )" + kAggs + "}",
       {"d6", "d5", "d4"}, 3, kTagA},
      {"{" + query + R"("collapse": {"field": "tag"}, )" + kAggs + "}", {}, 1, kTagA},
      // Pruning would skip matches; with aggregations nothing is skipped.
      {"{" + query + R"("size": 1, "track_total_hits": false, )" + kAggs + "}", {}, 1, kTagA},
      {"{" + query + R"("size": 0, )" + kAggs + "}", {}, 0, kTagA},
      // An empty aggregation object asks for none and gets an empty result.
      {"{" + query + R"("aggs": {}})", {}, 7, "{}"},
      {"{" + query + R"("size": 2})", {}, 2, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const SearchResult result = run(*engine, c.body);
    EXPECT_EQ(result.hits.size(), c.page);
    if (!c.hits.empty()) {
      EXPECT_EQ(ids(result), c.hits);
    }
    EXPECT_EQ(aggregations_of(result), c.aggregations);
  }
  const SearchResult sorted = run(*engine, cases[2].body);
  ASSERT_TRUE(sorted.hits[0].sort_values.has_value());
  EXPECT_EQ((*sorted.hits[0].sort_values)[0], SortValue(int64_t{60}));

  // The every-match collector sees all matches next to any hit collector, also where the hits
  // alone would allow pruning, and next to the request's aggregations.
  const char* bodies[] = {
      R"({"query": {"term": {"tag": "a"}}, "size": 1, "track_total_hits": false})",
      R"({"query": {"term": {"tag": "a"}}, "size": 1, "sort": ["price"]})",
      R"({"query": {"term": {"tag": "a"}}, "size": 1, "collapse": {"field": "tag"}})",
      R"({"size": 1})",
      R"({"query": {"term": {"tag": "a"}}, "size": 1, "aggs": {"s": {"sum": {"field": "price"}}}})",
  };
  const uint64_t expected[] = {7, 7, 7, 10, 7};
  for (size_t i = 0; i < std::size(bodies); ++i) {
    CountingFactory factory;
    SearchOptions options;
    options.all_matches = &factory;
    const SearchResult result = run_with(*engine, bodies[i], options);
    EXPECT_EQ(factory.total, expected[i]) << bodies[i];
    EXPECT_EQ(result.hits.size(), 1u) << bodies[i];
  }
  CountingFactory factory;
  SearchOptions options;
  options.all_matches = &factory;
  EXPECT_EQ(aggregations_of(run_with(*engine, bodies[4], options)), R"({"s":{"value":210.0}})");
}

TEST(Searcher, AggregationsOverNoSegmentsAndOverNestedDocuments) {
  FaultFileSystem fs;
  std::unique_ptr<IndexEngine> engine = create_engine(
      fs, "/nested.kesa",
      R"({"properties": {"tag": {"type": "keyword"}, "n": {"type": "long"},
                         "items": {"type": "nested"}, "items.name": {"type": "keyword"}}})");
  const std::string aggs =
      R"("aggs": {"tags": {"terms": {"field": "tag"}}, "count": {"value_count": {"field": "n"}},
                  "x": {"filter": {"term": {"items.name": "x"}}},
                  "items": {"nested": {"path": "items"},
                            "aggs": {"x": {"filter": {"term": {"items.name": "x"}}}}}})";
  ASSERT_EQ((*engine->snapshot())->segments.size(), 0u);
  EXPECT_EQ(aggregations_of(run(*engine, "{" + aggs + "}")),
            R"({"count":{"value":null},"items":{"buckets":[{"doc_count":0,"key":"nested"}]},)"
            R"("tags":{"buckets":[]},"x":{"buckets":[{"doc_count":0,"key":"filter"}]}})");

  const std::vector<Value> documents = {
      json(R"({"_id": "a", "tag": "p", "n": 1, "items": [{"name": "x"}, {"name": "y"}]})"),
      json(R"({"tag": "q", "n": 2, "items": [{"name": "x"}]})"), json(R"({"tag": "p", "n": 3})")};
  ASSERT_TRUE(engine->bulk(documents).ok());
  // Nested child documents are not matches of a top-level query: only the three parents are
  // aggregated, and the children are reached through "nested".
  const std::string expected =
      R"({"count":{"value":3.0},"items":{"buckets":[{"doc_count":3,"key":"nested",)"
      R"("x":{"buckets":[{"doc_count":2,"key":"filter"}]}}]},)"
      R"("tags":{"buckets":[{"doc_count":2,"key":"p"},{"doc_count":1,"key":"q"}]},)"
      R"("x":{"buckets":[{"doc_count":0,"key":"filter"}]}})";
  for (const std::string& body :
       {"{" + aggs + "}", R"({"size": 0, )" + aggs + "}",
        R"({"query": {"terms": {"tag": ["p", "q"]}}, )" + aggs + "}",
        R"({"query": {"term": {"items.name": "x"}}, )" + aggs + "}"}) {
    SCOPED_TRACE(body);
    const SearchResult result = run(*engine, body);
    if (body.find("items.name\": \"x\"}}, ") == std::string::npos) {
      EXPECT_EQ(aggregations_of(result), expected);
    } else {
      // The query matches children only: nothing top-level to aggregate.
      EXPECT_EQ(aggregations_of(result),
                R"({"count":{"value":null},"items":{"buckets":[{"doc_count":0,"key":"nested",)"
                R"("x":{"buckets":[{"doc_count":0,"key":"filter"}]}}]},"tags":{"buckets":[]},)"
                R"("x":{"buckets":[{"doc_count":0,"key":"filter"}]}})");
    }
  }
  // A deleted parent takes its children along; match_all then feeds through the live filter.
  ASSERT_TRUE(engine->delete_document("a").value());
  EXPECT_EQ(aggregations_of(run(*engine, "{" + aggs + "}")),
            R"({"count":{"value":2.0},"items":{"buckets":[{"doc_count":1,"key":"nested",)"
            R"("x":{"buckets":[{"doc_count":1,"key":"filter"}]}}]},)"
            R"("tags":{"buckets":[{"doc_count":1,"key":"p"},{"doc_count":1,"key":"q"}]},)"
            R"("x":{"buckets":[{"doc_count":0,"key":"filter"}]}})");
}

TEST(Searcher, DeletedDocumentsAreFilteredWhileCollecting) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  auto snapshot = engine->snapshot().value();
  // Delete d0 and d8 (one "a" and one "b" document).
  std::set<uint64_t> deleted_segments;
  for (const auto& segment : snapshot->segments) {
    const std::string id = json(**segment->get_source(0)).find("_id")->as_string();
    if (id == "d0" || id == "d8") deleted_segments.insert(segment->segment_id());
  }
  ASSERT_EQ(deleted_segments.size(), 2u);
  SearchOptions options;
  options.live_docs = [&](const SegmentReader& segment) -> DeletedDocs {
    if (deleted_segments.count(segment.segment_id()) == 0) return {};
    return [](uint32_t doc) { return doc == 0; };
  };

  const char* bodies[] = {
      R"({"query": {"term": {"tag": "a"}}, "size": 3})",
      R"({"query": {"term": {"tag": "a"}}, "size": 3, "sort": ["price"]})",
      R"({"query": {"term": {"tag": "a"}}, "size": 3, "collapse": {"field": "price"}})",
      R"({"size": 3, "sort": ["price"]})",
  };
  const uint64_t totals[] = {6, 6, 6, 8};
  for (size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(bodies[i]);
    const SearchResult result = run_with(*engine, bodies[i], options);
    EXPECT_EQ(result.hits.size(), 3u);  // the page stays full
    EXPECT_EQ(result.total, totals[i]);
    // Aggregations count the same live matches as the total.
    std::string body = bodies[i];
    body.insert(1, R"("aggs": {"n": {"filter": {"match_all": {}}}}, )");
    EXPECT_EQ(aggregations_of(run_with(*engine, body, options)),
              R"({"n":{"buckets":[{"doc_count":)" + std::to_string(totals[i]) +
                  R"(,"key":"filter"}]}})");
    for (const std::string& id : ids(result)) EXPECT_TRUE(id != "d0" && id != "d8") << id;
  }
  EXPECT_EQ(ids(run_with(*engine, bodies[1], options)),
            (std::vector<std::string>{"d1", "d2", "d3"}));

  auto query = parse_query(json(R"({"term": {"tag": "a"}})"));
  EXPECT_EQ(count(*snapshot, *query, options.live_docs).value(), 6u);
  EXPECT_EQ(count(*snapshot, *query).value(), 7u);
}

TEST(Searcher, SortSearchAfterAndCollapse) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  // Prices above 10, then the document without a price; the total still counts every match.
  const SearchResult after =
      run(*engine, R"({"sort": ["price"], "search_after": [10], "size": 20})");
  const std::vector<std::string> expected = {"d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"};
  EXPECT_EQ(ids(after), expected);
  EXPECT_EQ(after.total, 10u);
  // A sort without "_score" gives every hit score 0.
  for (const Hit& hit : after.hits) EXPECT_EQ(hit.score, 0.0f);
  // search_after without a sort has no effect.
  EXPECT_EQ(run(*engine, R"({"search_after": [10]})").hits.size(), 10u);

  const SearchResult collapsed =
      run(*engine, R"({"query": {"match_all": {}}, "collapse": {"field": "tag"}})");
  EXPECT_EQ(collapsed.hits.size(), 2u);
  EXPECT_EQ(collapsed.total, 10u);
  EXPECT_FALSE(collapsed.hits[0].sort_values.has_value());
  // Without a query the collapse is not applied.
  EXPECT_EQ(run(*engine, R"({"collapse": {"field": "tag"}})").hits.size(), 10u);
}

TEST(Searcher, RescoreCombinesScoresInsideTheWindow) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  struct Case {
    const char* mode;
    float tagged;  // q = 2 x 1, r = 0.5 x 3 for "a" documents, 0 for the others
    float other;
  };
  const Case cases[] = {{"total", 3.5f, 2.0f}, {"multiply", 3.0f, 0.0f}, {"avg", 1.75f, 1.0f},
                        {"max", 2.0f, 2.0f},   {"min", 1.5f, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A body with only "rescore" searches match_all (every score 1).
    const SearchResult result = run(
        *engine,
        std::string(R"({"rescore": {"query": {
                         "rescore_query": {"constant_score": {"filter": {"term": {"tag": "a"}},
                                                              "boost": 3}},
                         "query_weight": 2, "rescore_query_weight": 0.5, "score_mode": ")") +
            c.mode + R"("}}})");
    ASSERT_EQ(result.hits.size(), 10u);
    EXPECT_EQ(result.total, 10u);
    for (size_t i = 0; i < result.hits.size(); ++i) {
      const int n = std::stoi(id_of(result, result.hits[i]).substr(1));
      EXPECT_EQ(result.hits[i].score, n < 7 ? c.tagged : c.other) << n;
      if (i > 0) {
        EXPECT_GE(result.hits[i - 1].score, result.hits[i].score);
      }
    }
  }

  // Only the first window_size hits are rescored and re-sorted: with every score 1, the page
  // is d0..d9 in segment order; d7 is inside a window of 8, d8 and d9 are not.
  const SearchResult windowed = run(
      *engine,
      R"({"rescore": {"window_size": 8, "rescore_query": {
            "constant_score": {"filter": {"term": {"tag": "b"}}, "boost": 3}}}})");
  EXPECT_EQ(ids(windowed), (std::vector<std::string>{"d7", "d0", "d1", "d2", "d3", "d4", "d5",
                                                     "d6", "d8", "d9"}));
  ASSERT_EQ(windowed.hits.size(), 10u);
  EXPECT_EQ(windowed.hits[0].score, 4.0f);
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(windowed.hits[i].score, 1.0f) << i;
}

TEST(Searcher, KnnAndReciprocalRankFusion) {
  const Hit a{1, 0, 9.0f, std::nullopt}, b{2, 0, 5.0f, std::nullopt}, c{3, 4, 1.0f, std::nullopt};
  const std::vector<Hit> fused = fuse_reciprocal_rank({a, b}, {a, c}, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].segment_id, 1u);
  EXPECT_EQ(fused[0].score, 1.0f / 61.0f + 1.0f / 61.0f);
  EXPECT_FLOAT_EQ(fused[0].score, 2.0f / 61.0f);
  EXPECT_EQ(fused[1].score, 1.0f / 62.0f);
  EXPECT_EQ(fused[2].score, 1.0f / 62.0f);
  const std::vector<Hit> only_knn = fuse_reciprocal_rank({}, {c}, 10);
  ASSERT_EQ(only_knn.size(), 1u);
  EXPECT_EQ(only_knn[0].score, 1.0f / 61.0f);
  EXPECT_EQ(fuse_reciprocal_rank({a, b}, {c}, 1).size(), 1u);
}

TEST(Searcher, RequestErrorsReachTheCaller) {
  FaultFileSystem fs;
  auto engine = make_index(fs, ten_documents(), 0);
  auto bad_pattern = engine->search(json(R"({"regexp": {"tag": "a("}})"), 10);
  ASSERT_FALSE(bad_pattern.ok());
  EXPECT_NE(bad_pattern.error().display().find("invalid regexp pattern"), std::string::npos);
  auto bad_knn = engine->search(json(R"({"knn": {"query_vector": [1, 2]}})"), 10);
  ASSERT_FALSE(bad_knn.ok());
  EXPECT_EQ(bad_knn.error().display(), "invalid query: knn requires 'field'");
  EXPECT_FALSE(engine->count(json("[]")).ok());
  // count wraps its query like a body's "query": one level of nesting is removed.
  EXPECT_EQ(engine->count(json(R"({"query": {"term": {"tag": "b"}}})")).value(), 3u);
}

}  // namespace
}  // namespace kesa

namespace kesa {
namespace {

// A keyword term scores every match alike. With pruning allowed the page fills from the first
// block and every later block, whose bound equals the page's lowest score, is passed over: the
// page is the one an exact search gives, and only the total becomes a lower bound.
TEST(Searcher, EqualScoresOfAKeywordTermSkipWholeBlocksWhenPruning) {
  std::vector<std::string> documents;
  for (int i = 0; i < 3000; ++i) {
    documents.push_back(R"({"_id": "d)" + std::to_string(i) + R"(", "tag": ")" +
                        (i % 3 ? "a" : "b") + "\"}");
  }
  FaultFileSystem fs;
  auto engine = make_index(fs, documents, IndexEngine::kDefaultMemoryBudget, 1000);
  for (const char* size : {"1", "10", "300"}) {
    SCOPED_TRACE(size);
    const std::string query = std::string(R"({"query": {"term": {"tag": "a"}}, "size": )") + size;
    const SearchResult exact = run(*engine, query + R"(, "track_total_hits": true})");
    const SearchResult pruned = run(*engine, query + R"(, "track_total_hits": false})");
    EXPECT_EQ(exact.total, 2000u);
    EXPECT_FALSE(exact.total_is_lower_bound);
    EXPECT_EQ(ids(pruned), ids(exact));
    EXPECT_LT(pruned.total, 2000u);
    EXPECT_TRUE(pruned.total_is_lower_bound);
  }
}

// Every document scores the same, so the page is decided by ties alone: the earliest segments'
// lowest documents. Pruning in parallel, a later segment may publish its threshold before an
// earlier one has collected anything; the earlier one must still keep its tied documents.
TEST(Searcher, TiesAtThePageBoundaryGoToTheEarliestSegmentsWhenPruningInParallel) {
  std::vector<std::string> documents;
  for (int i = 0; i < 1200; ++i) {
    documents.push_back(R"({"_id": "d)" + std::to_string(i) + R"(", "tag": "a"})");
  }
  FaultFileSystem fs;
  // A flush about every 40 documents and one commit, so one policy merge: many segments.
  auto engine = make_index(fs, documents, 1000);
  ASSERT_GT(engine->snapshot().value()->segments.size(), 8u);
  SearchOptions sequential;
  sequential.parallel = false;
  for (const char* size : {"1", "10", "45"}) {
    SCOPED_TRACE(size);
    const std::string body = std::string(R"({"query": {"term": {"tag": "a"}}, "size": )") +
                             size + R"(, "track_total_hits": false})";
    const SearchResult expected = run_with(*engine, body, sequential);
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(ids(run_with(*engine, body, {})), ids(expected));
    }
  }
}

}  // namespace
}  // namespace kesa
