// Searches give the same hits, scores, sort values and totals whether long text lists are read
// through their in-memory skip index or walked record by record, with pruning on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kesa/segment/frequency_copy.h"
#include "kesa/segment/skip_index.h"
#include "search_test_support.h"

namespace kesa::testing {
namespace {

constexpr std::string_view kMapping = R"({"properties": {
  "body": {"type": "text"}, "tag": {"type": "keyword"}, "n": {"type": "long"}}})";

// Words drawn with Zipf-like weights, so that a few lists are long (thousands of documents,
// well past the skip index threshold) and others short; lengths vary so that norms differ.
std::vector<std::string> generate_documents(uint32_t seed, uint32_t count) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int w = 0; w < 40; ++w) weights.push_back(1.0 / (w + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::vector<std::string> documents;
  for (uint32_t i = 0; i < count; ++i) {
    std::string body;
    const int length = 1 + static_cast<int>(rng() % 25);
    for (int k = 0; k < length; ++k) body += (k ? " w" : "w") + std::to_string(word(rng));
    documents.push_back(R"({"_id": ")" + std::to_string(i) + R"(", "body": ")" + body +
                        R"(", "tag": "t)" + std::to_string(rng() % 6) + R"(", "n": )" +
                        std::to_string(rng() % 1000) + "}");
  }
  return documents;
}

std::vector<std::string> queries() {
  std::vector<std::string> out = {
      R"({"term": {"body": "w0"}})",
      R"({"term": {"body": "w3"}})",
      R"({"match": {"body": "w0 w1"}})",
      R"({"match": {"body": "w0 w2 w5 w17"}})",
      R"({"match": {"body": {"query": "w0 w1", "operator": "and"}}})",
      R"({"match": {"body": {"query": "w0 w4 w9", "operator": "and"}}})",
      R"({"bool": {"must": [{"term": {"body": "w1"}}, {"term": {"body": "w2"}}]}})",
      R"({"match_phrase": {"body": "w0 w1"}})",
      R"({"match_phrase": {"body": {"query": "w1 w0 w2", "slop": 2}}})",
      R"({"bool": {"must": {"term": {"body": "w0"}}, "filter": {"term": {"tag": "t2"}}}})",
      R"({"bool": {"must": {"match": {"body": "w0 w6"}}, "filter": {"range": {"n": {"lt": 90}}}}})",
      R"({"bool": {"should": [{"term": {"body": "w0"}}, {"term": {"body": "w12"}}],
                   "filter": {"term": {"tag": "t4"}}}})",
  };
  return out;
}

// A request body for `query` with the given size, sort and total tracking.
std::string request(const std::string& query, int size, bool sorted, bool exact) {
  std::string body = R"({"query": )" + query + R"(, "size": )" + std::to_string(size);
  if (sorted) body += R"(, "sort": [{"n": "desc"}, "_score"])";
  body += exact ? R"(, "track_total_hits": true)" : R"(, "track_total_hits": false)";
  return body + "}";
}

// Hits as comparable text: segment, document, the score's bits and the sort values.
std::vector<std::string> fingerprint(const SearchResult& result) {
  std::vector<std::string> out;
  for (const Hit& hit : result.hits) {
    uint32_t bits;
    std::memcpy(&bits, &hit.score, sizeof bits);
    std::string line = std::to_string(hit.segment_id) + "/" + std::to_string(hit.doc) + " " +
                       std::to_string(bits);
    if (auto values = result.sort_values(hit)) line += " " + to_json(*values);
    out.push_back(std::move(line));
  }
  return out;
}

// With pruning, a disjunction sums a document's clause scores essential clauses first, and
// which clauses are essential in a window depends on the block bounds a skip index gives: sums
// may then differ in the last bit. The hits agree rank by rank within that rounding, and a
// document found by one search only scores like the last hit (a tie at the cut).
void expect_same_pruned_top(const SearchResult& actual, const SearchResult& expected) {
  const auto close = [](float a, float b) {
    return std::fabs(a - b) <= 1e-6f * std::max(1.0f, std::fabs(a));
  };
  ASSERT_EQ(actual.hits.size(), expected.hits.size());
  for (size_t i = 0; i < expected.hits.size(); ++i) {
    EXPECT_TRUE(close(actual.hits[i].score, expected.hits[i].score)) << "rank " << i;
    EXPECT_EQ(actual.sort_values(actual.hits[i]).has_value(),
              expected.sort_values(expected.hits[i]).has_value());
  }
  for (const Hit& hit : expected.hits) {
    const bool found = std::any_of(actual.hits.begin(), actual.hits.end(), [&](const Hit& h) {
      return h.segment_id == hit.segment_id && h.doc == hit.doc;
    });
    if (!found) {
      EXPECT_TRUE(close(hit.score, expected.hits.back().score)) << "doc " << hit.doc << " missing";
    }
  }
}

// Sets the thresholds of the data derived from long positional lists (skip indexes, frequency
// copies) for a scope; 0 turns one off.
class DerivedListThresholds {
 public:
  DerivedListThresholds(uint32_t skip_docs, uint32_t copy_docs)
      : saved_skip_(skip_index_min_docs()), saved_copy_(frequency_copy_min_docs()) {
    set_skip_index_min_docs(skip_docs);
    set_frequency_copy_min_docs(copy_docs);
  }
  ~DerivedListThresholds() {
    set_skip_index_min_docs(saved_skip_);
    set_frequency_copy_min_docs(saved_copy_);
  }

 private:
  uint32_t saved_skip_;
  uint32_t saved_copy_;
};

TEST(SkipIndexEquivalence, SameResultsWithAndWithoutTheDerivedListData) {
  for (const uint32_t seed : {1u, 2u}) {
    FaultFileSystem fs;
    // Three segments of unequal size, so that the same word has lists of several lengths.
    auto engine = make_index_with(fs, kMapping, generate_documents(seed, 9000),
                                  kDefaultMemoryBudget, 4500 + 3000 * (seed - 1));
    ASSERT_NE(engine, nullptr);
    for (const std::string& query : queries()) {
      for (const int size : {1, 10, 100}) {
        for (const bool sorted : {false, true}) {
          for (const bool exact : {true, false}) {
            // The reference walks the lists. Pruned and exact searches may take paths that sum
            // the clauses in another order, so each is compared with its own kind.
            const std::string body = request(query, size, sorted, exact);
            SearchResult reference;
            SearchResult exhaustive;
            {
              DerivedListThresholds off(0, 0);
              reference = run(*engine, body);
              exhaustive = run(*engine, request(query, size, sorted, true));
            }
            ASSERT_FALSE(reference.hits.empty()) << query;
            // The defaults; every list with a skip index and no copy; every list copied.
            struct Thresholds {
              uint32_t skip;
              uint32_t copy;
            };
            for (const Thresholds t : {Thresholds{kDefaultSkipIndexMinDocs,
                                                  kDefaultFrequencyCopyMinDocs},
                                       Thresholds{1, 0}, Thresholds{0, 1}}) {
              SCOPED_TRACE("seed " + std::to_string(seed) + ", skip index " +
                           std::to_string(t.skip) + ", copy " + std::to_string(t.copy) + ": " +
                           body);
              DerivedListThresholds setting(t.skip, t.copy);
              const SearchResult result = run(*engine, body);
              if (!exact) {
                expect_same_pruned_top(result, reference);
                // Pruning passes over documents, never over one that belongs in the top.
                expect_same_pruned_top(result, exhaustive);
                continue;
              }
              EXPECT_EQ(fingerprint(result), fingerprint(reference));
              {
                EXPECT_EQ(result.total, reference.total);
                EXPECT_FALSE(result.total_is_lower_bound);
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kesa::testing
