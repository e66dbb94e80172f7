// Vectors and reference answers shared by the vector tests: seeded random and clustered data,
// graphs built and decoded from it, and exact nearest neighbours by brute force in double.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "kesa/vector/hnsw.h"

namespace kesa::testing_vectors {

// Sanitizer builds run the large cases smaller.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `count` vectors of `dims` components, one after another, normally distributed.
inline std::vector<float> random_vectors(uint32_t count, uint32_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> out(uint64_t{count} * dims);
  for (float& x : out) x = value(rng);
  return out;
}

// Vectors around `clusters` random centres (standard normal), each component spread by `spread`
// standard deviations around its centre's.
inline std::vector<float> clustered_vectors(uint32_t count, uint32_t dims, uint32_t clusters,
                                            float spread, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> centres(uint64_t{clusters} * dims);
  for (float& x : centres) x = value(rng);
  std::uniform_int_distribution<uint32_t> pick(0, clusters - 1);
  std::vector<float> out(uint64_t{count} * dims);
  for (uint32_t i = 0; i < count; ++i) {
    const float* centre = centres.data() + uint64_t{pick(rng)} * dims;
    for (uint32_t d = 0; d < dims; ++d) {
      out[uint64_t{i} * dims + d] = centre[d] + spread * value(rng);
    }
  }
  return out;
}

inline std::span<const float> row(const std::vector<float>& vectors, uint32_t dims, uint32_t i) {
  return std::span<const float>(vectors).subspan(uint64_t{i} * dims, dims);
}

inline std::unique_ptr<GraphBuilder> build_graph(const std::vector<float>& vectors, uint32_t dims,
                                                 uint32_t first = 0, uint32_t count = 0) {
  if (count == 0) count = static_cast<uint32_t>(vectors.size() / dims) - first;
  auto graph = std::make_unique<GraphBuilder>(dims);
  for (uint32_t i = first; i < first + count; ++i) graph->insert(row(vectors, dims, i));
  return graph;
}

// The encoded payload and its reader; the reader reads the payload in place.
struct Decoded {
  Bytes payload;
  std::shared_ptr<const GraphReader> graph;
};

inline Decoded encode_and_decode(const GraphBuilder& builder) {
  Decoded out;
  auto payload = encode_vectors(builder);
  EXPECT_TRUE(payload.ok());
  out.payload = std::move(payload).value();
  auto graph = decode_graph(out.payload);
  EXPECT_TRUE(graph.ok()) << graph.error().display();
  if (graph.ok()) out.graph = std::move(graph).value();
  return out;
}

inline double exact_cosine(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
  }
  return na * nb == 0 ? 1.0 : 1.0 - dot / std::sqrt(na * nb);
}

// The k nearest of `count` vectors by exact cosine distance.
inline std::vector<uint32_t> brute_force(const std::vector<float>& vectors, uint32_t dims,
                                         std::span<const float> query, uint32_t k) {
  const uint32_t count = static_cast<uint32_t>(vectors.size() / dims);
  std::vector<std::pair<double, uint32_t>> all(count);
  for (uint32_t i = 0; i < count; ++i) all[i] = {exact_cosine(query, row(vectors, dims, i)), i};
  std::partial_sort(all.begin(), all.begin() + std::min(k, count), all.end());
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < std::min(k, count); ++i) out.push_back(all[i].second);
  return out;
}

}  // namespace kesa::testing_vectors
