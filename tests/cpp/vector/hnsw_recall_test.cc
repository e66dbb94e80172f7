// Recall@10 of knn_search against exact brute force, on seeded random and clustered vectors,
// in one graph and split over two graphs (as over two segments, merged by distance).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kesa/vector/hnsw.h"
#include "vector_test_util.h"

namespace kesa {
namespace {

using namespace testing_vectors;

constexpr uint32_t kDims = 64;
constexpr uint32_t kK = 10;
// Sanitizer builds run a smaller case; the release test keeps 20,000 vectors.
constexpr uint32_t kCount = kSanitized ? 3000 : 20000;
constexpr uint32_t kQueries = kSanitized ? 50 : 200;
const uint32_t kCandidates[] = {10, 25, 50, 100, 200, 400};

struct RecallCase {
  const char* name;
  bool clustered;
  uint32_t parts;  // graphs the vectors are split over
};

class Recall : public testing::TestWithParam<RecallCase> {};

TEST_P(Recall, RisesWithCandidatesAndPasses95At400) {
  const RecallCase& c = GetParam();
  // Queries come from the same distribution as the vectors (the same cluster centres) and are
  // not in the graph. Clusters overlap as topics of real embeddings do (points spread as far
  // around their centre as the centres around the origin); tight, well separated clusters are
  // the next test's.
  std::vector<float> vectors = c.clustered
                                   ? clustered_vectors(kCount + kQueries, kDims, 50, 1.0f, 21)
                                   : random_vectors(kCount + kQueries, kDims, 21);
  const std::vector<float> queries(vectors.begin() + uint64_t{kCount} * kDims, vectors.end());
  vectors.resize(uint64_t{kCount} * kDims);
  std::vector<Decoded> graphs;
  std::vector<uint32_t> firsts;
  const uint32_t part = kCount / c.parts;
  for (uint32_t p = 0; p < c.parts; ++p) {
    firsts.push_back(p * part);
    graphs.push_back(encode_and_decode(*build_graph(vectors, kDims, p * part, part)));
    ASSERT_TRUE(graphs.back().graph);
  }
  std::vector<std::vector<uint32_t>> truth;
  for (uint32_t q = 0; q < kQueries; ++q) {
    truth.push_back(brute_force(vectors, kDims, row(queries, kDims, q), kK));
  }

  double previous = 0;
  for (uint32_t candidates : kCandidates) {
    uint32_t found = 0;
    for (uint32_t q = 0; q < kQueries; ++q) {
      std::vector<Neighbour> hits;
      for (uint32_t p = 0; p < c.parts; ++p) {
        for (Neighbour hit : knn_search(*graphs[p].graph, row(queries, kDims, q), kK, candidates)) {
          hit.node += firsts[p];
          hits.push_back(hit);
        }
      }
      std::stable_sort(hits.begin(), hits.end(), [](const Neighbour& a, const Neighbour& b) {
        return a.distance < b.distance;
      });
      if (hits.size() > kK) hits.resize(kK);
      const std::set<uint32_t> expected(truth[q].begin(), truth[q].end());
      for (const Neighbour& hit : hits) found += expected.count(hit.node);
    }
    const double recall = static_cast<double>(found) / (kQueries * kK);
    RecordProperty("recall_at_" + std::to_string(candidates), std::to_string(recall));
    std::printf("%s: num_candidates %u recall@10 %.4f\n", c.name, candidates, recall);
    EXPECT_GE(recall, previous) << "num_candidates " << candidates;
    previous = recall;
  }
  EXPECT_GE(previous, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Recall,
                         testing::Values(RecallCase{"random", false, 1},
                                         RecallCase{"random_two_segments", false, 2},
                                         RecallCase{"clustered", true, 1},
                                         RecallCase{"clustered_two_segments", true, 2}),
                         [](const testing::TestParamInfo<RecallCase>& info) {
                           return std::string(info.param.name);
                         });

// Tight, well separated clusters: a graph that keeps only each node's closest neighbours links
// every cluster to itself, cuts clusters into islands that no search reaches, and the nodes of
// those islands are not found even by their own vector. Every node must be reachable at level 0
// from the entry, and found by its own vector: nearly all at a moderate number of candidates,
// the rest (nodes inserted before their cluster had members, reached through one link from
// another cluster) when the search may look further.
TEST(Vectors, EveryNodeIsFoundByItsOwnVectorOnTightClusters) {
  const uint32_t count = kSanitized ? 4000 : 20000;
  const std::vector<float> vectors = clustered_vectors(count, kDims, 50, 0.3f, 33);
  const std::unique_ptr<GraphBuilder> builder = build_graph(vectors, kDims);

  std::vector<bool> reached(count, false);
  std::vector<uint32_t> stack{*builder->entry()};
  reached[stack[0]] = true;
  while (!stack.empty()) {
    const uint32_t node = stack.back();
    stack.pop_back();
    for (uint32_t next : builder->neighbours(node, 0)) {
      if (!reached[next]) stack.push_back(next);
      reached[next] = true;
    }
  }
  EXPECT_EQ(std::count(reached.begin(), reached.end(), false), 0) << "nodes unreachable";

  const Decoded decoded = encode_and_decode(*builder);
  ASSERT_TRUE(decoded.graph);
  const auto found_by_own_vector = [&](uint32_t node, uint32_t candidates) {
    const auto hits = knn_search(*decoded.graph, row(vectors, kDims, node), 1, candidates);
    return !hits.empty() && hits[0].node == node;
  };
  std::vector<uint32_t> missed;
  for (uint32_t i = 0; i < count; ++i) {
    if (!found_by_own_vector(i, 100)) missed.push_back(i);
  }
  std::printf("tight clusters: %zu of %u nodes not found by their own vector at 100 candidates\n",
              missed.size(), count);
  EXPECT_LE(missed.size(), count / 1000);
  for (uint32_t node : missed) EXPECT_TRUE(found_by_own_vector(node, 2000)) << node;
}

}  // namespace
}  // namespace kesa
