/*
 * Checks 8-bit quantization of a flat array of vectors. Each component gets a minimum and a scale,
 * and each vector gets one code per component plus a stored norm. The cases cover exact bounds,
 * constant components, rounding, placeholder rows, the little-endian stored layout and zero norms.
 * The last case checks that the prepared-query kernel path and the direct
 * `quantized_cosine_distance` agree.
 */
#include "kesa/vector/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kesa {
namespace {

TEST(Quantize, TwoVectorExample) {
  const std::vector<float> vectors{0, 1, 2, 3};
  // Component 0 spans [0, 2] and component 1 spans [1, 3], so both scales are 2 / 255. The first
  // vector codes to 0 in both components and the second to 255.
  const QuantizedSection q = quantize(vectors, 2, 2, 0);
  EXPECT_EQ(q.mins, (std::vector<float>{0, 1}));
  EXPECT_EQ(q.scales, (std::vector<float>{2.0f / 255, 2.0f / 255}));
  EXPECT_EQ(q.codes, (std::vector<uint8_t>{0, 0, 255, 255}));
  // The second vector dequantizes to [2, 3].
  EXPECT_NEAR(q.mins[0] + q.scales[0] * 255, 2.0f, 1e-6f);
  EXPECT_NEAR(q.mins[1] + q.scales[1] * 255, 3.0f, 1e-6f);
  // The norms are the vectors' lengths: |[0, 1]| is 1 and |[2, 3]| is sqrt(13).
  EXPECT_NEAR(q.norms[0], 1.0f, 1e-6f);
  EXPECT_NEAR(q.norms[1], std::sqrt(13.0f), 1e-5f);
}

TEST(Quantize, ConstantComponentKeepsItsValueExactly) {
  const std::vector<float> vectors{0.7f, 1, 0.7f, 5, 0.7f, -2};
  const QuantizedSection q = quantize(vectors, 2, 3, 0);
  // When a component's min equals its max, the scale is 0 and every code sits at 128. Dequantizing
  // gives 0.7 + 0 * 128, exactly 0.7.
  EXPECT_EQ(q.scales[0], 0.0f);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(q.codes_of(i)[0], 128);
    EXPECT_EQ(q.mins[0] + q.scales[0] * q.codes_of(i)[0], 0.7f);
  }
}

TEST(Quantize, CodesRoundHalvesAwayFromZeroAndStayInRange) {
  // Scale 1 over [0, 255]: 0.5 rounds to 1, 254.5 to 255.
  const std::vector<float> vectors{0, 255, 0.5f, 254.5f, 1.49f};
  const QuantizedSection q = quantize(vectors, 1, 5, 0);
  EXPECT_EQ(q.scales[0], 1.0f);
  // 1.49 rounds down to 1, while the halves round up.
  EXPECT_EQ(q.codes, (std::vector<uint8_t>{0, 255, 1, 255, 1}));
}

TEST(Quantize, PlaceholdersTakeNoPartInTheBounds) {
  // Real vectors in [5, 6]; the placeholder between them is zeros and would pull mins to 0.
  const std::vector<float> vectors{5, 6, 0, 0, 6, 5};
  const std::vector<uint8_t> has_vector{1, 0, 1};
  // `has_vector` marks row 1 as a placeholder, so the bounds come from rows 0 and 2 only. Both
  // components range over {5, 6}, giving min 5 and scale 1 / 255.
  const QuantizedSection q = quantize(vectors, 2, 3, 0, has_vector);
  EXPECT_EQ(q.mins, (std::vector<float>{5, 5}));
  EXPECT_EQ(q.codes_of(0)[0], 0);
  EXPECT_EQ(q.codes_of(0)[1], 255);
  EXPECT_EQ(q.codes_of(1)[0], 0);  // the placeholder's zeros, limited to the range
  // Placeholders still count as rows and each gets a norm, so the arrays are sized by `count`, not
  // by the number of real vectors.
  EXPECT_EQ(q.count, 3u);
  EXPECT_EQ(q.norms.size(), 3u);
}

TEST(Quantize, StoredFormLaysTheArraysOutInOrder) {
  const std::vector<float> vectors{0, 1, 2, 3};
  const QuantizedSection q = quantize(vectors, 2, 2, 0);
  Bytes out;
  append_quantized_section(out, q);
  ASSERT_EQ(out.size(), quantized_section_size(2, 2));
  // The offsets trace the layout: two 32-bit words (both 2 here), then one byte at offset 8. From
  // offset 9 come the mins (8 bytes), scales (8) and norms (8), and then count × dims code bytes,
  // 37 bytes in all.
  EXPECT_EQ(load_le<uint32_t>(out.data()), 2u);
  EXPECT_EQ(load_le<uint32_t>(out.data() + 4), 2u);
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(load_le<float>(out.data() + 9 + 4), 1.0f);                      // mins[1]
  EXPECT_EQ(load_le<float>(out.data() + 9 + 8), 2.0f / 255);                // scales[0]
  EXPECT_EQ(load_le<float>(out.data() + 9 + 16), q.norms[0]);               // norms[0]
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0, 0, 255, 255}));     // codes
}

TEST(QuantizedDistance, ZeroNormsGiveOne) {
  // Every component at its minimum 0: the dequantized vector is zero.
  const std::vector<float> vectors{0, 0, 1, 2};
  const QuantizedSection q = quantize(vectors, 2, 2, 0);
  ASSERT_EQ(q.norms[0], 0.0f);
  const std::vector<float> query{3, 4};
  // Vector 0 dequantizes to [0, 0] with stored norm 0, so the distance is 1 whatever the query. A
  // query with norm 0 also gives 1.
  EXPECT_EQ(quantized_cosine_distance(q, 0, query, 5), 1.0f);
  const std::vector<float> zero{0, 0};
  EXPECT_EQ(quantized_cosine_distance(q, 1, zero, 0), 1.0f);
}

// The per-query weights and the kernel give the reference formula's value.
TEST(QuantizedDistance, PreparedQueryMatchesTheReference) {
  std::mt19937 rng(3);
  std::normal_distribution<float> value(0.0f, 1.0f);
  // A spread of dims from 1 to 100, including odd sizes, with 50 vectors each.
  for (uint32_t dims : {1u, 3u, 17u, 64u, 100u}) {
    const uint32_t count = 50;
    std::vector<float> vectors(count * dims);
    for (float& x : vectors) x = value(rng) + 0.5f;
    const QuantizedSection q = quantize(vectors, dims, count, 0);
    std::vector<float> query(dims);
    for (float& x : query) x = value(rng);
    double squared = 0;
    for (float x : query) squared += double{x} * x;
    const float norm = static_cast<float>(std::sqrt(squared));
    QuantizedQuery prepared;
    prepared.prepare(q.mins, q.scales, query, norm);
    for (uint32_t node = 0; node < count; ++node) {
      // The kernel sums the prepared weights times the node's codes. `distance()` turns that sum
      // and the node's stored norm into the value the direct function computes, within 2e-5.
      const float sum = kernels().weighted_codes(prepared.weights.data(), q.codes_of(node).data(),
                                                 dims);
      EXPECT_NEAR(prepared.distance(sum, q.norms[node]),
                  quantized_cosine_distance(q, node, query, norm), 2e-5f)
          << "dims " << dims << " node " << node;
    }
  }
}

}  // namespace
}  // namespace kesa
