// Vector distances: the three metrics of the vectors subsystem and the kernels under them.
// The kernels (f32 dot product, fused dot product and squared norm, squared Euclidean distance,
// and the f32-weights-times-u8-codes product of the quantized distance) exist in a portable form
// and in AVX2 and AVX-512 forms; kernels() picks the widest the CPU supports, once per process.
// Every kernel reads its second operand with unaligned loads, so stored vectors can be read in
// place from segment bytes. All functions are thread-safe and allocate nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace kesa {

// Metric codes as stored in a vector payload.
enum class Metric : uint8_t {
  kCosine = 0,      // 1 - a.b / (|a| |b|); 1 when |a| |b| = 0
  kDotProduct = 1,  // -(a.b)
  kEuclidean = 2,   // sqrt(sum (a_i - b_i)^2)
};

inline bool valid_metric(uint8_t code) { return code <= 2; }

// One set of kernels. `b` (and `codes`) may be unaligned; `n` may be 0.
struct DistanceKernels {
  const char* name;
  // sum a_i * b_i
  float (*dot)(const float* a, const float* b, size_t n);
  // sum a_i * b_i and sum b_i * b_i in one pass; each equals what dot() gives for the same
  // operands bit for bit, so dot_and_norm(a, a) yields dot(a, a) twice.
  void (*dot_and_norm)(const float* a, const float* b, size_t n, float* dot, float* norm_b);
  // sum (a_i - b_i)^2
  float (*squared_l2)(const float* a, const float* b, size_t n);
  // sum weights_i * codes_i (the codes read as unsigned integers)
  float (*weighted_codes)(const float* weights, const uint8_t* codes, size_t n);
};

// The kernels chosen for this CPU.
const DistanceKernels& kernels();
// Every kernel set this CPU can run, the portable one first (for tests and benchmarks).
std::span<const DistanceKernels* const> supported_kernels();
const DistanceKernels& scalar_kernels();

// A NaN distance (from NaN components, or from overflowing ones) counts as the farthest possible,
// so that orderings by distance stay strict weak orderings.
inline float sanitize_distance(float d) {
  return d == d ? d : std::numeric_limits<float>::infinity();
}

// Cosine distance from a dot product and the two squared norms. The product of the norms is
// formed in double from the squares, so identical vectors give exactly 0, orthogonal ones 1
// and opposite ones 2.
inline float cosine_from_dot(float dot, float squared_norm_a, float squared_norm_b) {
  const double p = static_cast<double>(squared_norm_a) * static_cast<double>(squared_norm_b);
  if (p == 0) return 1.0f;
  return sanitize_distance(static_cast<float>(1.0 - dot / std::sqrt(p)));
}

// The distance of `metric` between a and b over their first min(|a|, |b|) components (norms over
// the whole vectors), with the chosen kernels.
float vector_distance(Metric metric, std::span<const float> a, std::span<const float> b);

}  // namespace kesa
