/*
 * Tests the HNSW graph from building to searching. GraphBuilder inserts vectors or placeholders.
 * encode_vectors writes the graph as a payload, and decode_graph reads it back as a GraphReader
 * that knn_search walks. Other tests check the level generator's distribution and seeding, how the
 * entry point moves, bounds on neighbour lists, determinism, and that placeholders and excluded
 * nodes are never returned. A payload written by hand, plus the offsets that layout_of finds,
 * drive the tests of exact search paths and of truncated, malformed and unquantized payloads.
 */
#include "kesa/vector/hnsw.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>

#include "kesa/vector/quantize.h"
#include "vector_test_util.h"

namespace kesa {
namespace {

using namespace testing_vectors;

TEST(LevelGenerator, LevelsThinOutBySixteenPerLevel) {
  LevelGenerator generator;
  std::map<uint32_t, uint32_t> counts;
  const uint32_t draws = 200000;
  // counts maps each level drawn to the number of draws that gave it.
  for (uint32_t i = 0; i < draws; ++i) ++counts[generator.next()];
  // P(level >= l) = 16^-l; u is at least 1e-10, so no level passes 8.
  uint32_t at_least_one = draws - counts[0];
  uint32_t at_least_two = at_least_one - counts[1];
  // 200000 / 16 = 12500 draws, give or take about 112 (one square root); four of those make a
  // spurious failure very unlikely.
  EXPECT_NEAR(at_least_one, draws / 16.0, 4 * std::sqrt(draws / 16.0));
  // 200000 / 256 is about 781, so the allowed spread is about 4 * 28 = 112.
  EXPECT_NEAR(at_least_two, draws / 256.0, 4 * std::sqrt(draws / 256.0));
  EXPECT_LE(counts.rbegin()->first, 8u);
  // The same seed gives the same sequence.
  LevelGenerator a, b(kLevelSeed), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t x = a.next();
    EXPECT_EQ(x, b.next());
    differs |= x != c.next();
  }
  EXPECT_TRUE(differs);
}

TEST(GraphBuilder, FirstVectorIsTheEntryUntilAHigherLevelArrives) {
  const uint32_t dims = 8;
  const std::vector<float> vectors = random_vectors(3000, dims, 1);
  GraphBuilder graph(dims);
  graph.insert(row(vectors, dims, 0));
  EXPECT_EQ(graph.entry(), 0u);
  EXPECT_EQ(graph.max_level(), graph.level(0));
  uint32_t expected_entry = 0;
  for (uint32_t i = 1; i < 3000; ++i) {
    graph.insert(row(vectors, dims, i));
    // Only a strictly higher level takes over the entry; a tie keeps the earlier node.
    if (graph.level(i) > graph.level(expected_entry)) expected_entry = i;
    ASSERT_EQ(graph.entry(), expected_entry) << "after node " << i;
    ASSERT_EQ(graph.max_level(), graph.level(expected_entry));
  }
  // With a 1 in 16 chance per insert, 3000 inserts make a level above zero all but certain.
  EXPECT_GT(graph.max_level(), 0u);
}

// Nodes spread in every direction around a hub each take the hub as their nearest neighbour,
// so its list grows by one per insert: up to 32, then selected again down to at most 16, and so
// on.
TEST(GraphBuilder, ListsNeverPass32AndArePrunedToAtMost16) {
  const uint32_t dims = 64;
  const uint32_t count = 200;
  std::vector<float> vectors = random_vectors(count, dims, 5);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t d = 0; d < dims; ++d) {
      float& x = vectors[i * dims + d];
      // Node 0 becomes exactly 10 on axis 0 and zero elsewhere; each other node is that point plus
      // half of its random vector, so the rest scatter around the hub.
      x = (d == 0 ? 10.0f : 0.0f) + (i == 0 ? 0.0f : 0.5f * x);
    }
  }
  GraphBuilder graph(dims);
  graph.insert(row(vectors, dims, 0));
  size_t previous = 0;
  uint32_t prunings = 0;
  for (uint32_t i = 1; i < count; ++i) {
    graph.insert(row(vectors, dims, i));
    const auto hub = graph.neighbours(0, 0);
    ASSERT_LE(hub.size(), kMaxNeighbours) << "after node " << i;
    // Only pruning can shrink the hub's list, and it must start from a full list of kMaxNeighbours
    // and leave at most kGraphM.
    if (hub.size() < previous) {
      ++prunings;
      EXPECT_EQ(previous, kMaxNeighbours) << "after node " << i;
      EXPECT_LE(hub.size(), kGraphM) << "after node " << i;
    }
    previous = hub.size();
  }
  // Growing by one per insert and dropping to at most 16 each time, 199 inserts leave room for
  // several prunings; at least two must be seen.
  EXPECT_GE(prunings, 2u);
}

TEST(GraphBuilder, EveryListStaysWithinBoundsAndLevels) {
  const uint32_t dims = 12;
  const std::vector<float> vectors = random_vectors(5000, dims, 2);
  const auto graph = build_graph(vectors, dims);
  for (uint32_t node = 0; node < graph->node_count(); ++node) {
    for (uint32_t l = 0; l <= graph->level(node); ++l) {
      const auto list = graph->neighbours(node, l);
      ASSERT_LE(list.size(), kMaxNeighbours);
      for (uint32_t e : list) {
        ASSERT_NE(e, node);
        // A node listed at level l must itself reach level l, and no list may point back at its
        // own node.
        ASSERT_GE(graph->level(e), l);
      }
    }
  }
}

TEST(GraphBuilder, SameInsertionOrderGivesTheSameGraph) {
  const uint32_t dims = 10;
  const std::vector<float> vectors = random_vectors(2000, dims, 3);
  // The encoded bytes are compared whole, so any change in levels, lists or vectors between the
  // two builds shows.
  const auto a = encode_vectors(*build_graph(vectors, dims));
  const auto b = encode_vectors(*build_graph(vectors, dims));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(GraphBuilder, PayloadRoundTrips) {
  const uint32_t dims = 7;
  const std::vector<float> vectors = random_vectors(3000, dims, 4);
  auto builder = build_graph(vectors, dims);
  // After the graph, a placeholder and an exact copy of vector 0 are added, so the payload holds a
  // node without a vector and a duplicate.
  builder->insert_placeholder();
  builder->insert(row(vectors, dims, 0));
  const Decoded decoded = encode_and_decode(*builder);
  ASSERT_TRUE(decoded.graph);
  // payload_size must predict the encoded size before encoding.
  EXPECT_EQ(decoded.payload.size(), builder->payload_size());
  const GraphReader& g = *decoded.graph;
  EXPECT_EQ(g.dims(), dims);
  // A builder given only dims writes m as kGraphM, cosine as its metric, and a quantized section.
  EXPECT_EQ(g.m(), kGraphM);
  EXPECT_EQ(g.metric(), Metric::kCosine);
  EXPECT_TRUE(g.quantized());
  ASSERT_EQ(g.node_count(), builder->node_count());
  EXPECT_EQ(g.entry(), builder->entry());
  EXPECT_EQ(g.max_level(), builder->max_level());
  std::vector<float> all;
  std::vector<uint8_t> has_vector;
  for (uint32_t node = 0; node < g.node_count(); ++node) {
    ASSERT_EQ(g.level(node), builder->level(node));
    for (uint32_t l = 0; l <= g.level(node); ++l) {
      const auto a = g.neighbours(node, l);
      const auto b = builder->neighbours(node, l);
      ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.end()),
                std::vector<uint32_t>(b.begin(), b.end()));
    }
    const auto v = builder->vector(node);
    ASSERT_EQ(g.vector(node), std::vector<float>(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
    has_vector.push_back(builder->has_vector(node));
  }
  // Quantizing all node vectors again with the same has_vector flags must give the stored mins,
  // scales, norms and codes exactly.
  const QuantizedSection q = quantize(all, dims, g.node_count(), 0, has_vector);
  EXPECT_EQ(std::vector<float>(g.mins().begin(), g.mins().end()), q.mins);
  EXPECT_EQ(std::vector<float>(g.scales().begin(), g.scales().end()), q.scales);
  for (uint32_t node = 0; node < g.node_count(); ++node) {
    ASSERT_EQ(g.quantized_norm(node), q.norms[node]);
    const auto codes = g.codes(node);
    ASSERT_TRUE(std::equal(codes.begin(), codes.end(), q.codes_of(node).begin()));
  }
}

TEST(GraphBuilder, PlaceholdersAreNeverLinkedNorReturned) {
  const uint32_t dims = 6;
  const std::vector<float> vectors = random_vectors(3000, dims, 8);
  GraphBuilder builder(dims);
  for (uint32_t i = 0; i < 3000; ++i) {
    // Every third node holds a vector; the other two of each three are placeholders.
    if (i % 3 == 0) {
      builder.insert(row(vectors, dims, i));
    } else {
      builder.insert_placeholder();
    }
  }
  const Decoded decoded = encode_and_decode(builder);
  ASSERT_TRUE(decoded.graph);
  for (uint32_t node = 0; node < builder.node_count(); ++node) {
    if (node % 3 != 0) {
      EXPECT_FALSE(builder.has_vector(node));
      EXPECT_EQ(builder.level(node), 0u);
      EXPECT_TRUE(builder.neighbours(node, 0).empty());
      for (float x : builder.vector(node)) ASSERT_EQ(x, 0.0f);
    }
    for (uint32_t l = 0; l <= builder.level(node); ++l) {
      // No list at any level may point to a placeholder.
      for (uint32_t e : builder.neighbours(node, l)) ASSERT_EQ(e % 3, 0u);
    }
  }
  // Every seventh row is used as a query; rows of placeholders still hold random values, they were
  // just never inserted.
  for (uint32_t i = 0; i < 3000; i += 7) {
    const auto hits = knn_search(*decoded.graph, row(vectors, dims, i), 10, 50);
    ASSERT_EQ(hits.size(), 10u);
    for (const Neighbour& hit : hits) ASSERT_EQ(hit.node % 3, 0u);
    // A node that was inserted is found by its own vector at distance exactly 0.
    if (i % 3 == 0) {
      EXPECT_EQ(hits[0].node, i);
      EXPECT_EQ(hits[0].distance, 0.0f);
    }
  }
}

TEST(KnnSearch, IdenticalOrthogonalOppositeAndZeroVectors) {
  GraphBuilder builder(3);
  builder.insert(std::vector<float>{1, 0, 0});
  builder.insert(std::vector<float>{0, 1, 0});
  builder.insert(std::vector<float>{-1, 0, 0});
  const Decoded decoded = encode_and_decode(builder);
  ASSERT_TRUE(decoded.graph);
  const std::vector<float> query{2, 0, 0};
  // The query (2, 0, 0) has cosines 1, 0 and -1 with the three nodes, so its distances are 0, 1
  // and 2, returned in ascending order.
  EXPECT_EQ(knn_search(*decoded.graph, query, 3, 3),
            (std::vector<Neighbour>{{0, 0.0f}, {1, 1.0f}, {2, 2.0f}}));
  // num_candidates 0 still gives k hits, because the list keeps at least k candidates.
  EXPECT_EQ(knn_search(*decoded.graph, query, 2, 0),
            (std::vector<Neighbour>{{0, 0.0f}, {1, 1.0f}}));
  // A zero query has no direction, so every stored vector lies at distance 1.
  const auto zero = knn_search(*decoded.graph, std::vector<float>{0, 0, 0}, 3, 6);
  ASSERT_EQ(zero.size(), 3u);
  for (const Neighbour& hit : zero) EXPECT_EQ(hit.distance, 1.0f);
}

TEST(KnnSearch, EmptyGraphAndKZeroGiveNothing) {
  GraphBuilder empty(4);
  const Decoded decoded = encode_and_decode(empty);
  ASSERT_TRUE(decoded.graph);
  // An empty graph still encodes and decodes, with no entry node.
  EXPECT_EQ(decoded.graph->entry(), std::nullopt);
  EXPECT_TRUE(knn_search(*decoded.graph, std::vector<float>{1, 2, 3, 4}, 10, 10).empty());

  GraphBuilder one(2);
  one.insert(std::vector<float>{1, 1});
  const Decoded single = encode_and_decode(one);
  EXPECT_TRUE(knn_search(*single.graph, std::vector<float>{1, 1}, 0, 10).empty());
  // max(5, 0) candidates, but the graph has only one node, so one hit.
  EXPECT_EQ(knn_search(*single.graph, std::vector<float>{1, 1}, 5, 0).size(), 1u);
}

// A query of another length is compared over the shared components; the query's norm covers
// the whole query, the stored vector's its whole vector.
TEST(KnnSearch, QueriesOfAnotherLength) {
  GraphBuilder builder(2);
  builder.insert(std::vector<float>{3, 4});
  const Decoded decoded = encode_and_decode(builder);
  const auto shorter = knn_search(*decoded.graph, std::vector<float>{1}, 1, 1);
  ASSERT_EQ(shorter.size(), 1u);
  // The query (1) against (3, 4) gives dot 3, query norm 1 and stored norm 5, so the distance is 1
  // - 3/5 = 0.4.
  EXPECT_NEAR(shorter[0].distance, 1.0f - 3.0f / 5.0f, 1e-6f);
  const auto longer = knn_search(*decoded.graph, std::vector<float>{3, 4, 5}, 1, 1);
  ASSERT_EQ(longer.size(), 1u);
  // The query (3, 4, 5) gives dot 9 + 16 = 25, query norm sqrt(50) and stored norm 5.
  EXPECT_NEAR(longer[0].distance, 1.0f - 25.0f / (5.0f * std::sqrt(50.0f)), 1e-6f);
  // An empty query still gets back the single node.
  EXPECT_TRUE(knn_search(*decoded.graph, std::vector<float>{}, 1, 1).size() == 1u);
}

// A payload written by hand: level-0 lists only, node 0 the entry.
Bytes path_payload(const std::vector<std::vector<float>>& vectors,
                   const std::vector<std::vector<uint32_t>>& lists) {
  const uint32_t dims = static_cast<uint32_t>(vectors[0].size());
  const uint32_t n = static_cast<uint32_t>(vectors.size());
  Bytes out;
  // Header fields sit at byte offsets 0, 4, 8 (one byte), 9, 13 and 17, so the vectors start at
  // 21; layout_of and the corruption edits rely on these offsets.
  append_le<uint32_t>(out, dims);
  append_le<uint32_t>(out, kGraphM);
  out.push_back(0);
  append_le<uint32_t>(out, n);
  append_le<uint32_t>(out, 0);  // entry
  append_le<uint32_t>(out, 0);  // max_level
  std::vector<float> all;
  for (const auto& v : vectors) {
    for (float x : v) append_le<float>(out, x);
    all.insert(all.end(), v.begin(), v.end());
  }
  for (const auto& list : lists) {
    // Each node record holds its level, its list count (level + 1) and one list, written as a
    // length followed by ids.
    append_le<uint32_t>(out, 0);
    append_le<uint32_t>(out, 1);
    append_le<uint32_t>(out, static_cast<uint32_t>(list.size()));
    for (uint32_t e : list) append_le<uint32_t>(out, e);
  }
  out.push_back(1);
  // The section's byte length comes before the section itself.
  append_le<uint32_t>(out, static_cast<uint32_t>(quantized_section_size(dims, n)));
  append_quantized_section(out, quantize(all, dims, n, 0));
  return out;
}

// The level-0 search keeps max(k, num_candidates) candidates. On the path 0 - 1 - 2 - 3 the
// nodes move away from the query until the last, which matches it: only a search that keeps
// three candidates gets past nodes 1 and 2 to reach it.
TEST(KnnSearch, CandidateListSizeIsTheLargerOfKAndNumCandidates) {
  const float c = std::sqrt(3.0f) / 2;
  // On the unit circle at 90, 120, 150 and 0 degrees, the distances to the query (1, 0) are 1,
  // 1.5, about 1.87 and 0; each step along the path gets worse until node 3.
  const Bytes payload = path_payload({{0, 1}, {-0.5f, c}, {-c, 0.5f}, {1, 0}},
                                     {{1}, {0, 2}, {1, 3}, {2}});
  auto graph = decode_graph(payload);
  ASSERT_TRUE(graph.ok()) << graph.error().display();
  const std::vector<float> query{1, 0};
  struct Case {
    uint32_t k;
    uint32_t num_candidates;
    uint32_t nearest;
  };
  // With 2 candidates the search holds nodes 0 and 1, finds node 2 worse than both and stops; with
  // 3 it keeps node 2 and moves on to node 3.
  const Case cases[] = {{1, 0, 0}, {1, 2, 0}, {1, 3, 3}, {3, 0, 3}, {3, 2, 3}, {2, 0, 0}};
  for (const Case& t : cases) {
    const auto hits = knn_search(**graph, query, t.k, t.num_candidates);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].node, t.nearest) << "k " << t.k << " num_candidates " << t.num_candidates;
    EXPECT_LE(hits.size(), t.k);
  }
}

// Excluded nodes (deleted documents) are walked through but never returned, and the search
// goes on until it holds k others: with most nodes excluded, the hits are the nearest of the
// rest, as many as asked for, even when the excluded ones surround the query.
TEST(KnnSearch, ExcludedNodesAreSkippedAndTheOthersStillFillThePage) {
  const uint32_t dims = 8;
  const uint32_t count = 3000;
  const std::vector<float> vectors = random_vectors(count, dims, 9);
  const Decoded decoded = encode_and_decode(*build_graph(vectors, dims));
  ASSERT_TRUE(decoded.graph);
  // The query is node 17's own vector, so in the first case the query's own node is excluded too.
  const std::span<const float> query = row(vectors, dims, 17);
  // Exclusion sets: the 200 nodes nearest to the query, nine nodes in ten, all but three, all.
  const std::vector<uint32_t> nearest = brute_force(vectors, dims, query, 200);
  const std::set<uint32_t> near(nearest.begin(), nearest.end());
  struct Case {
    const char* name;
    std::function<bool(uint32_t)> excluded;
  };
  const Case cases[] = {
      {"the query's neighbourhood", [&](uint32_t node) { return near.count(node) > 0; }},
      {"nine in ten", [](uint32_t node) { return node % 10 != 0; }},
      {"all but three", [](uint32_t node) { return node != 5 && node != 500 && node != 2999; }},
      {"everything", [](uint32_t) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> kept;
    std::vector<uint32_t> kept_nodes;
    for (uint32_t node = 0; node < count; ++node) {
      if (c.excluded(node)) continue;
      kept_nodes.push_back(node);
      const auto v = row(vectors, dims, node);
      kept.insert(kept.end(), v.begin(), v.end());
    }
    const uint32_t k = 10;
    // Only k candidates are kept, and the exclusion predicate is passed as the filter.
    const auto hits = knn_search(*decoded.graph, query, k, k, c.excluded);
    // When everything is excluded, no hits come back.
    EXPECT_EQ(hits.size(), std::min<size_t>(k, kept_nodes.size()));
    std::set<uint32_t> expected;
    if (!kept.empty()) {
      // brute_force returns indices into kept, which kept_nodes maps back to graph node ids.
      for (uint32_t i : brute_force(kept, dims, query, k)) expected.insert(kept_nodes[i]);
    }
    size_t found = 0;
    for (const Neighbour& hit : hits) {
      EXPECT_FALSE(c.excluded(hit.node)) << hit.node;
      found += expected.count(hit.node);
    }
    // A search that keeps only k candidates is approximate; most of the exact set is found.
    EXPECT_GE(found * 10, expected.size() * 8) << found << " of " << expected.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Corrupt payloads

struct PayloadEdit {
  const char* name;
  // Each edit is applied to a fresh copy of the sample payload.
  std::function<void(Bytes&)> edit;
};

// A small graph with upper levels, so every kind of list is present.
Bytes sample_payload() {
  const uint32_t dims = 3;
  const std::vector<float> vectors = random_vectors(300, dims, 11);
  auto graph = build_graph(vectors, dims);
  // Without upper levels the edits to level-1 lists would have nothing to change.
  EXPECT_GT(graph->max_level(), 0u);
  return std::move(encode_vectors(*graph)).value();
}

// Offsets into a payload, found by walking it.
struct Layout {
  size_t records = 0;      // first node record
  size_t upper_list = 0;   // level-1 list of the first node with level >= 1
  uint32_t low_node = 0;   // a node of level 0
  size_t flag = 0;         // the quantization flag
};

Layout layout_of(const Bytes& p) {
  Layout out;
  const uint32_t dims = load_le<uint32_t>(p.data());
  const uint32_t n = load_le<uint32_t>(p.data() + 9);
  // Records start after the 21-byte header and the raw floats; for dims 3 and n 300 that is 21 +
  // 3600 = 3621.
  size_t at = 21 + 4 * size_t{dims} * n;
  out.records = at;
  bool low_found = false;
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t level = load_le<uint32_t>(p.data() + at);
    if (level == 0 && !low_found) {
      out.low_node = node;
      low_found = true;
    }
    // Skips the level and the list count, 4 bytes each.
    at += 8;
    for (uint32_t l = 0; l <= level; ++l) {
      if (l == 1 && out.upper_list == 0) out.upper_list = at;
      // Each list is a 4-byte length followed by 4 bytes per neighbour.
      at += 4 + 4 * size_t{load_le<uint32_t>(p.data() + at)};
    }
  }
  out.flag = at;
  return out;
}

TEST(DecodeGraph, EveryTruncationIsCorruption) {
  const Bytes payload = sample_payload();
  ASSERT_TRUE(decode_graph(payload).ok());
  for (size_t size = 0; size < payload.size(); ++size) {
    // Every proper prefix, the empty one included, must be rejected as kIndexCorrupted.
    auto decoded = decode_graph(std::span<const uint8_t>(payload.data(), size));
    ASSERT_FALSE(decoded.ok()) << "truncated to " << size;
    ASSERT_EQ(decoded.error().kind(), ErrorKind::kIndexCorrupted) << "truncated to " << size;
  }
}

TEST(DecodeGraph, MalformedPayloadsAreCorruption) {
  const Bytes payload = sample_payload();
  const Layout at = layout_of(payload);
  // put returns an edit that stores one little-endian uint32 at the given offset.
  const auto put = [](size_t offset, uint32_t value) {
    return [offset, value](Bytes& p) { store_le<uint32_t>(p.data() + offset, value); };
  };
  const uint32_t n = load_le<uint32_t>(payload.data() + 9);
  // Past node 0's level, list count and level-0 length, 4 bytes each.
  const size_t first_neighbour = at.records + 12;  // node 0's first level-0 neighbour
  const PayloadEdit edits[] = {
      {"huge dims", put(0, 0xFFFFFFFF)},
      {"huge node count", put(9, 0xFFFFFFFF)},
      {"node count past the records", put(9, n + 1)},
      {"unknown metric", [](Bytes& p) { p[8] = 3; }},
      {"entry out of range", put(13, n)},
      {"entry below the top level", put(17, 9)},
      {"node count without entry", put(9, 0)},
      {"list count not level + 1", put(at.records + 4, 2)},
      {"huge level", put(at.records, 0xFFFFFFFF)},
      {"huge level with matching list count",
       [&](Bytes& p) {
         // The level 0x7FFFFFFF matches the list count 0x80000000 = level + 1, so only the size
         // checks can reject it.
         store_le<uint32_t>(p.data() + at.records, 0x7FFFFFFF);
         store_le<uint32_t>(p.data() + at.records + 4, 0x80000000);
       }},
      {"huge neighbour count", put(at.records + 8, 0x40000000)},
      {"neighbour out of range", put(first_neighbour, n)},
      {"neighbour 0xFFFFFFFF", put(first_neighbour, 0xFFFFFFFF)},
      {"upper neighbour below its level",
       [&](Bytes& p) {
         // The list must have at least one entry, so the edit replaces a real neighbour with a
         // node of level 0.
         ASSERT_GT(load_le<uint32_t>(p.data() + at.upper_list), 0u);
         store_le<uint32_t>(p.data() + at.upper_list + 4, at.low_node);
       }},
      {"quantization flag 2", [&](Bytes& p) { p[at.flag] = 2; }},
      {"quantized section shorter than its arrays", put(at.flag + 1, 8)},
      {"quantized section length past the payload", put(at.flag + 1, 0xFFFFFFFF)},
      {"level-0 lists far longer than the payload backs",
       [&](Bytes& p) {
         // Node 0 claims 100000 more neighbours, all node 0, inserted in place.
         const uint32_t count = load_le<uint32_t>(p.data() + at.records + 8);
         store_le<uint32_t>(p.data() + at.records + 8, count + 100000);
         // 400000 zero bytes make 100000 four-byte ids of node 0.
         p.insert(p.begin() + static_cast<long>(first_neighbour), 400000, 0);
       }},
  };
  for (const PayloadEdit& e : edits) {
    Bytes broken = payload;
    e.edit(broken);
    auto decoded = decode_graph(broken);
    ASSERT_FALSE(decoded.ok()) << e.name;
    EXPECT_EQ(decoded.error().kind(), ErrorKind::kIndexCorrupted) << e.name;
  }
}

// Payloads another writer may produce are read: no quantized section (traversal on the raw
// vectors), other metrics, and an empty graph.
TEST(DecodeGraph, PayloadsWithoutQuantizedSection) {
  const uint32_t dims = 5;
  const std::vector<float> vectors = random_vectors(500, dims, 12);
  Bytes payload = std::move(encode_vectors(*build_graph(vectors, dims))).value();
  const Layout at = layout_of(payload);
  // Cuts the payload just past the flag and sets the flag to 0, dropping the quantized section.
  payload.resize(at.flag + 1);
  payload[at.flag] = 0;
  for (uint8_t metric : {0, 1, 2}) {
    // Only the metric byte is rewritten; the graph's lists stay as they were built under cosine.
    payload[8] = metric;
    auto decoded = decode_graph(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_FALSE((*decoded)->quantized());
    const auto query = row(vectors, dims, 42);
    const auto hits = knn_search(**decoded, query, 5, 100);
    ASSERT_EQ(hits.size(), 5u);
    for (size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_LE(hits[i].distance, hits[i + 1].distance);
    const auto stored = (*decoded)->vector(hits[0].node);
    // Without quantization the reported distance equals vector_distance on the raw stored vector
    // exactly.
    EXPECT_EQ(hits[0].distance, vector_distance(static_cast<Metric>(metric), query, stored));
    // Node 42 is required to come first only for metrics 0 and 2.
    if (metric != 1) {
      EXPECT_EQ(hits[0].node, 42u);
    }
  }
}

// Searches over hostile but well-formed payloads terminate and return nodes of the graph.
TEST(DecodeGraph, NaNVectorsAndCyclesStaySafe) {
  const uint32_t dims = 4;
  std::vector<float> vectors = random_vectors(200, dims, 13);
  // With dims 4, index 5 is a component of node 1 and index 17 a component of node 4.
  vectors[5] = std::nanf("");
  vectors[17] = std::numeric_limits<float>::infinity();
  GraphBuilder builder(dims);
  for (uint32_t i = 0; i < 200; ++i) builder.insert(row(vectors, dims, i));
  const Decoded decoded = encode_and_decode(builder);
  ASSERT_TRUE(decoded.graph);
  // The query is node 1's vector, which holds the NaN.
  const auto hits = knn_search(*decoded.graph, row(vectors, dims, 1), 10, 40);
  EXPECT_EQ(hits.size(), 10u);
  for (const Neighbour& hit : hits) EXPECT_LT(hit.node, 200u);
  const auto nan_query =
      knn_search(*decoded.graph, std::vector<float>{std::nanf(""), 1, 2, 3}, 10, 40);
  EXPECT_EQ(nan_query.size(), 10u);
}

}  // namespace
}  // namespace kesa
