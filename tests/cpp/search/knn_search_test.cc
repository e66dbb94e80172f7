// Requests with a "knn" member, alone and next to a query, run through an engine: the neighbours,
// their scores and pages, fusion with the query's hits, deleted documents, documents without a
// vector, the every-match hook, and the same answer whether segments run in parallel or not.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_support.h"
#include "search_test_support.h"
#include "kesa/core/json.h"
#include "kesa/index/index_engine.h"
#include "kesa/search/searcher.h"

namespace kesa {
namespace {

using testing::FaultFileSystem;
using testing::ids;
using testing::json;
using testing::run;
using testing::run_with;

constexpr const char* kMapping =
    R"({"properties": {"v": {"type": "dense_vector", "dims": 2},
                       "loose": {"type": "dense_vector"},
                       "tag": {"type": "keyword"}, "title": {"type": "text"}}})";

// d0..d{n-1}: d{i} has the unit vector at i x 10 degrees (so d{i} is the (i+1)-th nearest to
// [1, 0]), tag "a" for even i and "b" for odd i. A budget of 0 makes one segment per document.
std::vector<std::string> fan_documents(int n, int vector_every = 1) {
  std::vector<std::string> documents;
  for (int i = 0; i < n; ++i) {
    const double angle = i * 10.0 * M_PI / 180.0;
    std::string document = R"({"_id": "d)" + std::to_string(i) + R"(", "tag": ")" +
                           (i % 2 == 0 ? "a" : "b") + R"(", "loose": [1, 0])";
    if (i % vector_every == 0) {
      document += R"(, "v": [)" + std::to_string(std::cos(angle)) + ", " +
                  std::to_string(std::sin(angle)) + "]";
    }
    documents.push_back(document + "}");
  }
  return documents;
}

std::unique_ptr<IndexEngine> make_index(FaultFileSystem& fs,
                                        const std::vector<std::string>& documents,
                                        uint64_t memory_budget = IndexEngine::kDefaultMemoryBudget,
                                        size_t chunk = SIZE_MAX,
                                        const char* mapping = kMapping) {
  return testing::make_index_with(fs, mapping, documents, memory_budget, chunk);
}

struct PageCase {
  const char* body;
  std::vector<std::string> ids;
  uint64_t total;
};

TEST(KnnSearch, NeighboursArePagedLikeQueryHits) {
  for (uint64_t budget : {uint64_t{0}, IndexEngine::kDefaultMemoryBudget}) {
    SCOPED_TRACE(budget == 0 ? "one segment per document" : "one segment");
    FaultFileSystem fs;
    auto engine = make_index(fs, fan_documents(10), budget);
    const PageCase cases[] = {
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 3}})", {"d0", "d1", "d2"}, 3},
        // size and from cut the page out of the k neighbours; the total counts all k.
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 5}, "size": 2})", {"d0", "d1"}, 5},
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 5}, "size": 2, "from": 2})",
         {"d2", "d3"},
         5},
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 5}, "from": 4})", {"d4"}, 5},
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 5}, "from": 9})", {}, 5},
        // The search keeps at least k candidates, whatever num_candidates says.
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 3, "num_candidates": 1}})",
         {"d0", "d1", "d2"},
         3},
        // k past the number of documents, and the other end of the fan.
        {R"({"knn": {"field": "v", "query_vector": [0, -1], "k": 1000}, "size": 2})",
         {"d0", "d1"},
         10},
        {R"({"knn": {"field": "v", "query_vector": [-1, 0], "k": 2}})", {"d9", "d8"}, 2},
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 0}})", {}, 0},
        // Fields without indexed vectors contribute no hits: unknown, not a dense_vector field,
        // a dense_vector field without dims.
        {R"({"knn": {"field": "nothing", "query_vector": [1, 0]}})", {}, 0},
        {R"({"knn": {"field": "tag", "query_vector": [1, 0]}})", {}, 0},
        {R"({"knn": {"field": "loose", "query_vector": [1, 0]}})", {}, 0},
    };
    for (const PageCase& c : cases) {
      SCOPED_TRACE(c.body);
      const SearchResult result = run(*engine, c.body);
      EXPECT_EQ(ids(result), c.ids);
      EXPECT_EQ(result.total, c.total);
      EXPECT_FALSE(result.total_is_lower_bound);
      EXPECT_EQ(result.query, nullptr);
    }
  }
}

TEST(KnnSearch, ScoreIsOneOverOnePlusTheCosineDistance) {
  FaultFileSystem fs;
  auto engine = make_index(fs, fan_documents(19));
  const SearchResult result =
      run(*engine, R"({"knn": {"field": "v", "query_vector": [2, 0], "k": 19}, "size": 19})");
  ASSERT_EQ(result.hits.size(), 19u);
  EXPECT_FLOAT_EQ(result.hits[0].score, 1.0f);   // same direction
  EXPECT_NEAR(result.hits[9].score, 0.5f, 1e-6);  // d9: orthogonal
  EXPECT_NEAR(result.hits[18].score, 1.0f / 3.0f, 1e-6);  // d18: opposite
  for (size_t i = 1; i < result.hits.size(); ++i) {
    EXPECT_LT(result.hits[i].score, result.hits[i - 1].score) << i;
  }
  // A zero query vector is at distance 1 from everything.
  const SearchResult zero = run(*engine, R"({"knn": {"field": "v", "query_vector": [0, 0]}})");
  ASSERT_EQ(zero.hits.size(), 10u);
  for (const Hit& hit : zero.hits) EXPECT_EQ(hit.score, 0.5f);
}

TEST(KnnSearch, QueryVectorsThatCannotBeComparedAreRequestErrors) {
  FaultFileSystem fs;
  auto engine = make_index(fs, fan_documents(4));
  const std::pair<const char*, const char*> cases[] = {
      {R"({"knn": {"field": "v", "query_vector": [1, 0, 0]}})",
       R"(invalid query: knn query_vector has 3 elements, but dense_vector field "v" has dims 2)"},
      {R"({"knn": {"field": "v", "query_vector": []}})",
       R"(invalid query: knn query_vector has 0 elements, but dense_vector field "v" has dims 2)"},
      // Non-numeric elements are skipped, so what remains is counted.
      {R"({"knn": {"field": "v", "query_vector": [1, "x"]}})",
       R"(invalid query: knn query_vector has 1 elements, but dense_vector field "v" has dims 2)"},
      {R"({"knn": {"field": "v", "query_vector": [1, 1e300]}})",
       "invalid query: knn query_vector: every element must be a finite 32-bit float"},
      {R"({"query": {"term": {"tag": "a"}}, "knn": {"field": "v", "query_vector": [1]}})",
       R"(invalid query: knn query_vector has 1 elements, but dense_vector field "v" has dims 2)"},
      {R"({"knn": {"query_vector": [1, 0]}})", "invalid query: knn requires 'field'"},
      {R"({"knn": {"field": "v"}})", "invalid query: knn requires 'query_vector'"},
  };
  for (const auto& [body, message] : cases) {
    auto refused = engine->search(json(body), 10);
    ASSERT_FALSE(refused.ok()) << body;
    EXPECT_EQ(refused.error().display(), message) << body;
  }
}

TEST(KnnSearch, HybridRequestsFuseTheQueryHitsWithTheNeighbours) {
  FaultFileSystem fs;
  auto engine = make_index(fs, fan_documents(10), 0);
  // The query ranks d0, d2, d4, ... (equal scores, document order); the neighbours d0, d1.
  const SearchResult both = run(*engine, R"({"query": {"term": {"tag": "a"}},
      "knn": {"field": "v", "query_vector": [1, 0], "k": 2}, "size": 3})");
  ASSERT_EQ(ids(both), (std::vector<std::string>{"d0", "d2", "d1"}));
  EXPECT_EQ(both.hits[0].score, 1.0f / 61.0f + 1.0f / 61.0f);  // first in both lists
  EXPECT_EQ(both.hits[1].score, 1.0f / 62.0f);                  // second of the query
  EXPECT_EQ(both.hits[2].score, 1.0f / 62.0f);                  // second neighbour
  EXPECT_EQ(both.total, 3u);
  ASSERT_NE(both.query, nullptr);

  // d1 is the query's first hit and the second neighbour; d3 the query's second.
  const SearchResult odd = run(*engine, R"({"query": {"term": {"tag": "b"}},
      "knn": {"field": "v", "query_vector": [1, 0], "k": 3}, "size": 4})");
  const std::vector<std::string> odd_ids = ids(odd);
  ASSERT_EQ(odd_ids.size(), 4u);
  EXPECT_EQ(odd_ids[0], "d1");
  EXPECT_EQ(odd.hits[0].score, 1.0f / 61.0f + 1.0f / 62.0f);
  EXPECT_EQ(odd_ids[1], "d0");
  EXPECT_EQ(odd_ids[2], "d3");
  // d2 (third neighbour) and d5 (third of the query) tie at 1/63.
  EXPECT_TRUE(odd_ids[3] == "d2" || odd_ids[3] == "d5") << odd_ids[3];
  EXPECT_EQ(odd.hits[3].score, 1.0f / 63.0f);

  // from pages through the fused list: the page after the first two.
  const SearchResult second = run(*engine, R"({"query": {"term": {"tag": "a"}},
      "knn": {"field": "v", "query_vector": [1, 0], "k": 2}, "size": 2, "from": 1})");
  EXPECT_EQ(ids(second), (std::vector<std::string>{"d2", "d1"}));

  // A query that matches nothing leaves the neighbours, each with 1 / (60 + rank).
  const SearchResult knn_only = run(*engine, R"({"query": {"term": {"tag": "z"}},
      "knn": {"field": "v", "query_vector": [1, 0], "k": 2}})");
  EXPECT_EQ(ids(knn_only), (std::vector<std::string>{"d0", "d1"}));
  EXPECT_EQ(knn_only.hits[1].score, 1.0f / 62.0f);
}

TEST(KnnSearch, DeletedDocumentsAreNeverReturnedAndPagesStayFull) {
  // One segment, so the deleted nodes sit in the graph the search walks.
  FaultFileSystem fs;
  auto engine = make_index(fs, fan_documents(19));
  ASSERT_EQ(engine->snapshot().value()->segments.size(), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine->delete_document("d" + std::to_string(i)).value());
  ASSERT_TRUE(engine->delete_document("d6").value());
  for (const char* candidates : {"", R"(, "num_candidates": 3)"}) {
    const std::string body = std::string(R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 3)") +
                             candidates + "}}";
    SCOPED_TRACE(body);
    const SearchResult result = run(*engine, body);
    EXPECT_EQ(ids(result), (std::vector<std::string>{"d5", "d7", "d8"}));
    EXPECT_EQ(result.total, 3u);
  }
  const SearchResult hybrid = run(*engine, R"({"query": {"term": {"tag": "a"}},
      "knn": {"field": "v", "query_vector": [1, 0], "k": 2}, "size": 20})");
  for (const std::string& id : ids(hybrid)) {
    EXPECT_TRUE(id != "d0" && id != "d1" && id != "d2" && id != "d3" && id != "d4" && id != "d6")
        << id;
  }
  // d8 leads the query's list and d5 the neighbours.
  const std::vector<std::string> hybrid_ids = ids(hybrid);
  ASSERT_GE(hybrid_ids.size(), 2u);
  EXPECT_EQ(std::set<std::string>(hybrid_ids.begin(), hybrid_ids.begin() + 2),
            (std::set<std::string>{"d5", "d8"}));
  // Every document deleted: nothing, not an error.
  for (int i = 5; i < 19; ++i) {
    if (i == 6) continue;
    ASSERT_TRUE(engine->delete_document("d" + std::to_string(i)).value());
  }
  EXPECT_TRUE(run(*engine, R"({"knn": {"field": "v", "query_vector": [1, 0]}})").hits.empty());
}

TEST(KnnSearch, DocumentsWithoutAVectorAreNeverNeighbours) {
  FaultFileSystem fs;
  auto engine = make_index(fs, fan_documents(30, 3));
  const SearchResult result =
      run(*engine, R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 100}, "size": 100})");
  std::set<std::string> expected;
  for (int i = 0; i < 30; i += 3) expected.insert("d" + std::to_string(i));
  const std::vector<std::string> found = ids(result);
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  EXPECT_EQ(found.size(), expected.size());
  EXPECT_EQ(result.total, 10u);
}

// Records every (segment id, document) handed to the every-match collectors.
class RecordingFactory final : public MatchCollectorFactory {
 public:
  class Segment final : public SegmentCollector {
   public:
    Segment(RecordingFactory& owner, uint64_t segment_id) : owner_(owner), id_(segment_id) {}
    void collect(uint32_t doc, float /*score*/) override {
      EXPECT_TRUE(last_ < 0 || doc > static_cast<uint32_t>(last_)) << "out of order: " << doc;
      last_ = doc;
      // Segment tasks collect concurrently.
      const std::lock_guard<std::mutex> lock(owner_.mutex);
      owner_.seen.push_back({id_, doc});
    }

   private:
    RecordingFactory& owner_;
    uint64_t id_;
    int64_t last_ = -1;
  };
  Result<std::unique_ptr<SegmentCollector>> for_segment(const SegmentReader& segment,
                                                        uint32_t) override {
    return std::unique_ptr<SegmentCollector>(std::make_unique<Segment>(*this, segment.segment_id()));
  }
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint32_t>> seen;
};

TEST(KnnSearch, EveryMatchHookSeesTheNeighboursAndTheQueryMatchesOnce) {
  for (uint64_t budget : {uint64_t{0}, IndexEngine::kDefaultMemoryBudget}) {
    FaultFileSystem fs;
    auto engine = make_index(fs, fan_documents(10), budget);
    struct Case {
      const char* body;
      size_t matches;
    };
    const Case cases[] = {
        // Without a query the neighbours are the matches.
        {R"({"knn": {"field": "v", "query_vector": [1, 0], "k": 3}, "size": 1})", 3},
        // With one: the query's five matches and the neighbours, d1 once.
        {R"({"query": {"term": {"tag": "b"}},
             "knn": {"field": "v", "query_vector": [1, 0], "k": 3}, "size": 1})",
         7},
        {R"({"query": {"term": {"tag": "z"}},
             "knn": {"field": "v", "query_vector": [1, 0], "k": 3}, "size": 1})",
         3},
        {R"({"query": {"term": {"nothing": "z"}},
             "knn": {"field": "v", "query_vector": [1, 0], "k": 3}, "size": 1})",
         3},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.body);
      RecordingFactory factory;
      SearchOptions options;
      options.all_matches = &factory;
      const SearchResult result = run_with(*engine, c.body, options);
      EXPECT_EQ(result.hits.size(), 1u);
      EXPECT_EQ(factory.seen.size(), c.matches);
      EXPECT_EQ(std::set(factory.seen.begin(), factory.seen.end()).size(), factory.seen.size());
    }
  }
}

// Random 8-d vectors over many segments: hits and scores do not depend on whether the segments'
// graphs are searched in parallel or one after the other.
TEST(KnnSearch, ParallelAndSequentialSegmentsGiveTheSameHits) {
  constexpr const char* kMapping8 =
      R"({"properties": {"v": {"type": "dense_vector", "dims": 8}, "title": {"type": "text"}}})";
  std::mt19937 random(7);
  std::normal_distribution<float> gaussian;
  const char* words[] = {"red", "green", "blue", "amber"};
  std::vector<std::string> documents;
  for (int i = 0; i < 600; ++i) {
    std::string vector;
    for (int d = 0; d < 8; ++d) vector += (d ? ", " : "") + std::to_string(gaussian(random));
    documents.push_back(R"({"_id": "d)" + std::to_string(i) + R"(", "title": ")" +
                        words[i % 4] + " " + words[(i / 4) % 4] + R"(", "v": [)" + vector + "]}");
  }
  FaultFileSystem fs;
  // A flush about every 20 documents and one commit, so one policy merge: many segments.
  auto engine = make_index(fs, documents, 2000, SIZE_MAX, kMapping8);
  ASSERT_GE(engine->snapshot().value()->segments.size(), 4u);
  const std::string knn =
      R"("knn": {"field": "v", "query_vector": [0.3, -1, 0.2, 0.5, 0, 1, -0.4, 0.1], "k": 40})";
  const std::string bodies[] = {
      "{" + knn + "}",
      "{" + knn + R"(, "size": 7, "from": 5})",
      R"({"query": {"match": {"title": "red"}}, )" + knn + R"(, "size": 30})",
      R"({"query": {"match": {"title": "green blue"}}, )" + knn + R"(, "size": 10, "from": 10})",
  };
  SearchOptions sequential;
  sequential.parallel = false;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const SearchResult expected = run_with(*engine, body, sequential);
    EXPECT_FALSE(expected.hits.empty());
    for (int round = 0; round < 3; ++round) {
      const SearchResult actual = run_with(*engine, body, {});
      EXPECT_EQ(ids(actual), ids(expected));
      ASSERT_EQ(actual.hits.size(), expected.hits.size());
      for (size_t i = 0; i < actual.hits.size(); ++i) {
        EXPECT_EQ(actual.hits[i].score, expected.hits[i].score) << i;
      }
      EXPECT_EQ(actual.total, expected.total);
    }
  }
}

}  // namespace
}  // namespace kesa
