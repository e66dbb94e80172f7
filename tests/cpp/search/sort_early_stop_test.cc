// A sorted search that may pass over blocks of documents by the first key's column bounds gives
// the same hits, sort values and reported totals as one that sees every match.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kesa/scoring/shared_pruning.h"
#include "kesa/scoring/sort_collector.h"
#include "kesa/segment/reader.h"
#include "search_test_support.h"

namespace kesa::testing {
namespace {

constexpr std::string_view kMapping = R"({"properties": {
  "body": {"type": "text"}, "n": {"type": "long"}, "f": {"type": "double"},
  "d": {"type": "date"}, "tag": {"type": "keyword"}}})";

class EarlyStop {
 public:
  explicit EarlyStop(bool enabled) : saved_(sort_early_stop()) { set_sort_early_stop(enabled); }
  ~EarlyStop() { set_sort_early_stop(saved_); }

 private:
  bool saved_;
};

// Zipf-like words so that some lists are long; numbers drawn from a narrow range (many ties)
// or a wide one, a share of documents without them, and values that grow with the document
// number in some stretches so that block bounds are tight there.
std::vector<std::string> generate_documents(uint32_t seed, uint32_t count) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int w = 0; w < 30; ++w) weights.push_back(1.0 / (w + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::vector<std::string> documents;
  for (uint32_t i = 0; i < count; ++i) {
    std::string body;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) body += (k ? " w" : "w") + std::to_string(word(rng));
    std::string doc = R"({"_id": ")" + std::to_string(i) + R"(", "body": ")" + body +
                      R"(", "tag": "t)" + std::to_string(rng() % 4) + "\"";
    if (rng() % 10 != 0) {
      const int64_t n = (i / 700) % 2 == 0 ? static_cast<int64_t>(rng() % 50) - 20
                                           : static_cast<int64_t>(i) * 3 - 5000;
      doc += R"(, "n": )" + std::to_string(n);
    }
    if (rng() % 7 != 0) doc += R"(, "f": )" + std::to_string(static_cast<double>(rng() % 4000) / 8);
    if (rng() % 5 != 0) {
      doc += R"(, "d": "2021-0)" + std::to_string(1 + rng() % 9) + "-1" +
             std::to_string(rng() % 10) + "\"";
    }
    documents.push_back(doc + "}");
  }
  return documents;
}

std::string fingerprint(const SearchResult& result) {
  std::string out;
  for (const Hit& hit : result.hits) {
    uint32_t bits;
    std::memcpy(&bits, &hit.score, sizeof bits);
    out += std::to_string(hit.segment_id) + "/" + std::to_string(hit.doc) + " " +
           std::to_string(bits);
    if (auto values = result.sort_values(hit)) out += " " + to_json(*values);
    out += "\n";
  }
  return out + "total " + std::to_string(result.total) +
         (result.total_is_lower_bound ? " gte" : " eq");
}

// Runs every query under every sort (with the positions on its key), page size and total
// tracking, with early stop off and on, and expects the same hits, values and totals.
void compare_all(IndexEngine& engine, uint32_t seed, const std::vector<std::string>& queries,
                 const std::vector<std::string>& sorts,
                 const std::vector<std::pair<std::string, std::string>>& positions) {
  for (const std::string& query : queries) {
    for (const std::string& sort : sorts) {
      const std::string key = sort.substr(3, 1);
      for (const auto& [position_key, search_after] : positions) {
        if (position_key != key) continue;
        for (const int size : {1, 10, 60}) {
          for (const std::string track : {"false", "true", "50", "3000"}) {
            std::string body = R"({"query": )" + query + R"(, "sort": )" + sort +
                               R"(, "size": )" + std::to_string(size) +
                               R"(, "track_total_hits": )" + track;
            if (search_after != "[]") body += R"(, "search_after": )" + search_after;
            body += "}";
            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + body);
            SearchResult every;
            {
              EarlyStop off(false);
              every = run(engine, body);
            }
            const SearchResult stopped = run(engine, body);
            EXPECT_EQ(fingerprint(stopped), fingerprint(every));
          }
        }
      }
    }
  }
}

TEST(SortEarlyStop, SameResultsWithAndWithoutEarlyStop) {
  const std::vector<std::string> queries = {
      R"({"term": {"body": "w0"}})",
      R"({"term": {"body": "w4"}})",
      R"({"match": {"body": "w1 w7"}})",
      R"({"match": {"body": {"query": "w0 w2", "operator": "and"}}})",
      R"({"bool": {"must": {"term": {"body": "w0"}}, "filter": {"term": {"tag": "t1"}}}})",
  };
  const std::vector<std::string> sorts = {
      R"([{"n": "desc"}])",
      R"([{"n": "asc"}])",
      R"([{"n": {"order": "desc", "missing": "_first"}}])",
      R"([{"n": {"order": "asc", "missing": "_first"}}])",
      R"([{"f": "desc"}])",
      R"([{"f": {"order": "asc", "missing": "_first"}}])",
      R"([{"d": "desc"}])",
      R"([{"n": "desc"}, {"f": "asc"}])",
      R"([{"n": "asc"}, "_score"])",
      R"([{"d": "asc"}, "_doc"])",
  };
  // Positions for the first sort's key; each is tried with the sorts on that key's kind.
  const std::vector<std::pair<std::string, std::string>> positions = {
      {"n", "[]"}, {"n", "[10]"}, {"n", "[-3, 100.5]"}, {"n", "[null]"},
      {"f", "[250.0]"}, {"d", "[1617000000000]"},
  };
  for (const uint32_t seed : {7u, 8u}) {
    FaultFileSystem fs;
    const std::vector<std::string> documents = generate_documents(seed, 6000);
    // Segments of unequal size, then deletions spread over all of them.
    auto engine = make_index_with(fs, kMapping, documents, kDefaultMemoryBudget,
                                  1500 + 700 * seed);
    ASSERT_NE(engine, nullptr);
    // match_all is taken a segment at a time while no document is deleted.
    compare_all(*engine, seed, {R"({"match_all": {}})"}, sorts, positions);
    std::mt19937 rng(seed);
    for (int i = 0; i < 400; ++i) {
      auto deleted = engine->delete_document(std::to_string(rng() % documents.size()));
      ASSERT_TRUE(deleted.ok());
    }
    compare_all(*engine, seed, queries, sorts, positions);
  }
}

// A segment of four blocks of 128 documents whose "n" values are: 5 in block 0; 1 to 3 with
// some missing in block 1; none in block 2; `last_block` in block 3.
std::vector<std::string> block_documents(int last_block) {
  std::vector<std::string> documents;
  for (int i = 0; i < 512; ++i) {
    std::string doc = R"({"body": "w")";
    const int block = i / 128;
    if (block == 0) doc += R"(, "n": 5)";
    if (block == 1 && i % 5 != 0) doc += R"(, "n": )" + std::to_string(1 + i % 3);
    if (block == 3) doc += R"(, "n": )" + std::to_string(last_block);
    documents.push_back(doc + "}");
  }
  return documents;
}

// The heap holds documents 0 and 1 (value 5); where may the collector start again from
// document 128? Ties on a lone key are refused (a later document never displaces an equal
// one), not with a second key.
TEST(SortEarlyStop, BlocksPassedOverByTheHeapsLastEntry) {
  struct Case {
    const char* sort;
    int last_block;
    uint64_t prune_after;
    uint32_t wanted;
  };
  const std::vector<Case> cases = {
      {R"([{"n": "asc"}])", 7, 0, 128},
      {R"([{"n": "desc"}])", 7, 0, 384},
      {R"([{"n": "desc"}])", 5, 0, NO_MORE_DOCS},
      {R"([{"n": "desc"}, "_doc"])", 5, 0, 384},
      {R"([{"n": {"order": "desc", "missing": "_first"}}])", 4, 0, 128},
      {R"([{"n": "desc"}])", 4, 0, NO_MORE_DOCS},
      {R"([{"n": "desc"}])", 7, kNeverPrune, 128},
      {R"([{"n": "desc"}])", 7, 1000, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + " last block " + std::to_string(c.last_block));
    FaultFileSystem fs;
    auto engine = make_index_with(fs, R"({"properties": {"n": {"type": "long"}}})",
                                  block_documents(c.last_block), kDefaultMemoryBudget);
    ASSERT_NE(engine, nullptr);
    auto snapshot = engine->snapshot();
    ASSERT_TRUE(snapshot.ok());
    ASSERT_EQ((*snapshot)->segments.size(), 1u);
    const SegmentReader& segment = *(*snapshot)->segments[0];
    SortCollector heap(2, *parse_sort(json(c.sort)));
    SharedPruning gate(c.prune_after);
    auto task = SortSegmentCollector::create(heap, segment, &gate);
    ASSERT_TRUE(task.ok());
    EXPECT_EQ(task->competitive_doc(0), 0u);
    task->collect(0, 0);
    task->collect(1, 0);
    EXPECT_EQ(task->competitive_doc(128), c.wanted);
    EXPECT_EQ(task->pruned(), c.wanted != 128);
  }
}

}  // namespace
}  // namespace kesa::testing
