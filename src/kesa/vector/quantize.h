// Scalar quantization of a field's vectors to one byte per component: per-component bounds
// (mins, scales), a code per vector and component, and the norm of each dequantized vector.
// The graph search walks the graph with distances on these codes and reads the f32 vectors
// only to rescore its final candidates. Plain functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kesa/core/codec.h"
#include "kesa/vector/distance.h"

namespace kesa {

struct QuantizedSection {
  uint32_t dims = 0;
  uint32_t count = 0;
  uint8_t metric = 0;
  std::vector<float> mins;    // dims
  std::vector<float> scales;  // dims; 0 where a component never varies
  std::vector<float> norms;   // count: norm of each dequantized vector
  std::vector<uint8_t> codes;  // count * dims, vector 0 first

  std::span<const uint8_t> codes_of(uint32_t node) const {
    return std::span<const uint8_t>(codes).subspan(uint64_t{node} * dims, dims);
  }
};

// Quantizes `count` vectors of `dims` components (`vectors` holds them one after another).
// `has_vector` (empty, or one byte per vector) marks the vectors that take part in the bounds:
// placeholders of documents without a vector are coded against bounds taken from real vectors
// only. With no real vector at all every scale is 0.
QuantizedSection quantize(std::span<const float> vectors, uint32_t dims, uint32_t count,
                          uint8_t metric, std::span<const uint8_t> has_vector = {});

// The stored form: u32 dims, u32 count, u8 metric, mins, scales, norms, codes.
void append_quantized_section(Bytes& out, const QuantizedSection& section);
// Byte length of a stored section with these dimensions and count.
inline uint64_t quantized_section_size(uint64_t dims, uint64_t count) {
  return 9 + 8 * dims + 4 * count + count * dims;
}

// Cosine distance between `query` and the dequantized vector `node`:
// 1 - sum_d query[d] * (mins[d] + scales[d] * code[d]) / (norms[node] * query_norm), or 1 when
// that product is 0. The reference form, one component at a time; the graph search computes the
// same value from per-query weights (see QuantizedQuery).
float quantized_cosine_distance(const QuantizedSection& section, uint32_t node,
                                std::span<const float> query, float query_norm);

// A query prepared for many quantized distances: sum_d q[d] * (min[d] + scale[d] * c[d]) equals
// offset + sum_d weights[d] * c[d], so each distance is one pass of the weighted-codes kernel.
// Components of the query beyond `dims` are ignored, missing ones count as 0.
struct QuantizedQuery {
  std::vector<float> weights;  // dims
  float offset = 0;
  float norm = 0;

  void prepare(std::span<const float> mins, std::span<const float> scales,
               std::span<const float> query, float query_norm);
  // The quantized cosine distance to a vector with dequantized norm `node_norm`, given the
  // kernel's sum of weights times that vector's codes.
  float distance(float weighted_sum, float node_norm) const {
    const float p = node_norm * norm;
    if (p == 0) return 1.0f;
    return sanitize_distance(1.0f - (offset + weighted_sum) / p);
  }
};

}  // namespace kesa
