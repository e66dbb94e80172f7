/*
 * Builds a per-component scalar quantization of a field's vectors and writes it in its stored byte
 * form. quantize makes two passes. The first finds each component's min and max over the vectors
 * marked present. The second codes every vector, placeholders included, against those bounds and
 * records the norm of its dequantized form. append_quantized_section serializes the section in
 * header order, and both distance paths rebuild components the same way, as min + scale * code,
 * from the section's mins, scales, codes and norms.
 */
#include "kesa/vector/quantize.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kesa {

namespace {

// round((v - min) / scale), halves away from zero, limited to 0..255; NaN codes as 0.
uint8_t code_of(float v, float min, float scale) {
  // A component that never varies has scale 0, so it cannot be divided by. Every value codes as
  // 128, and dequantization gives back min + 0 * code = min whatever the code.
  if (scale == 0) return 128;
  const float x = std::round((v - min) / scale);
  // Written as !(x > 0) so that a NaN quotient also lands here and codes as 0. Negative results do
  // too, as from a placeholder below the real vectors' minimum.
  if (!(x > 0)) return 0;
  // The maximum itself gives (max - min) / scale = 255 exactly; anything above it saturates at
  // 255.
  if (x >= 255) return 255;
  return static_cast<uint8_t>(x);
}

void append_floats(Bytes& out, std::span<const float> values) {
  const size_t at = out.size();
  out.resize(at + values.size() * sizeof(float));
  // Copies the floats byte for byte after the existing contents. The memcpy is skipped for an
  // empty span, whose data pointer may be null.
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(float));
}

}  // namespace

QuantizedSection quantize(std::span<const float> vectors, uint32_t dims, uint32_t count,
                          uint8_t metric, std::span<const uint8_t> has_vector) {
  QuantizedSection out;
  out.dims = dims;
  out.count = count;
  out.metric = metric;
  constexpr float kMax = std::numeric_limits<float>::max();
  // Bounds start at the float extremes so the first present vector sets both min and max.
  out.mins.assign(dims, kMax);
  std::vector<float> maxs(dims, -kMax);
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    // An empty has_vector means every vector takes part in the bounds.
    if (!has_vector.empty() && !has_vector[i]) continue;
    any = true;
    // The 64-bit product keeps i * dims from overflowing 32 bits in large sections.
    const float* v = vectors.data() + uint64_t{i} * dims;
    for (uint32_t d = 0; d < dims; ++d) {
      out.mins[d] = std::min(out.mins[d], v[d]);
      maxs[d] = std::max(maxs[d], v[d]);
    }
  }
  // With no present vector the bounds would stay at the extremes. Resetting both to 0 makes every
  // scale 0 and so every code 128.
  if (!any) {
    out.mins.assign(dims, 0.0f);
    maxs.assign(dims, 0.0f);
  }
  out.scales.resize(dims);
  for (uint32_t d = 0; d < dims; ++d) {
    // Example: min -1 and max 1.55 give scale 0.01, so code 0 dequantizes to -1 and code 255 to
    // 1.55.
    out.scales[d] = maxs[d] == out.mins[d] ? 0.0f : (maxs[d] - out.mins[d]) / 255.0f;
  }
  out.codes.resize(uint64_t{count} * dims);
  out.norms.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const float* v = vectors.data() + uint64_t{i} * dims;
    uint8_t* codes = out.codes.data() + uint64_t{i} * dims;
    double sum = 0;
    for (uint32_t d = 0; d < dims; ++d) {
      codes[d] = code_of(v[d], out.mins[d], out.scales[d]);
      // The norm is taken over the reconstructed values, not the originals, so it matches the
      // reconstruction the distance functions divide by.
      const double x = out.mins[d] + out.scales[d] * static_cast<float>(codes[d]);
      sum += x * x;
    }
    out.norms[i] = static_cast<float>(std::sqrt(sum));
  }
  return out;
}

void append_quantized_section(Bytes& out, const QuantizedSection& section) {
  // One reservation for the whole section, sized by the same formula readers use.
  out.reserve(out.size() + quantized_section_size(section.dims, section.count));
  append_le<uint32_t>(out, section.dims);
  append_le<uint32_t>(out, section.count);
  out.push_back(section.metric);
  append_floats(out, section.mins);
  append_floats(out, section.scales);
  append_floats(out, section.norms);
  // Codes go last, count * dims bytes, vector 0 first.
  out.insert(out.end(), section.codes.begin(), section.codes.end());
}

float quantized_cosine_distance(const QuantizedSection& section, uint32_t node,
                                std::span<const float> query, float query_norm) {
  const uint8_t* codes = section.codes.data() + uint64_t{node} * section.dims;
  // Only the components both sides have are summed: a shorter query acts as zeros, and a longer
  // one's extras are ignored.
  const size_t n = std::min<size_t>(section.dims, query.size());
  float s = 0;
  for (size_t d = 0; d < n; ++d) {
    s += query[d] * (section.mins[d] + section.scales[d] * static_cast<float>(codes[d]));
  }
  const float p = section.norms[node] * query_norm;
  // A zero norm on either side leaves the cosine undefined, so distance 1 is returned.
  if (p == 0) return 1.0f;
  return sanitize_distance(1.0f - s / p);
}

void QuantizedQuery::prepare(std::span<const float> mins, std::span<const float> scales,
                             std::span<const float> query, float query_norm) {
  const size_t dims = mins.size();
  weights.assign(dims, 0.0f);
  double sum = 0;
  // Weights past the query's length stay 0, so those codes add nothing.
  for (size_t d = 0; d < dims && d < query.size(); ++d) {
    weights[d] = query[d] * scales[d];
    // The min part of every component folds into one constant offset, summed in double.
    sum += static_cast<double>(query[d]) * mins[d];
  }
  offset = static_cast<float>(sum);
  norm = query_norm;
}

}  // namespace kesa
