/*
 * Portable distance kernels and the runtime choice among kernel sets. The scalar set is always
 * offered. On x86-64 the AVX2 and AVX-512 sets are added, in that order, when the CPU reports
 * their features, and kernels() settles once on the last one added. vector_distance sends each
 * metric through the chosen set and leaves NaN handling and the cosine formula to the helpers in
 * the header.
 */
#include "kesa/vector/distance.h"

#include <algorithm>
#include <cstring>

#include "kesa/vector/distance_variants.h"

namespace kesa {

namespace {

// Reads one float through memcpy, so the pointer need not be aligned for float.
inline float load(const float* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Four independent sums, added pairwise at the end. The dot part and the norm part follow the
// same order, so a norm equals the dot product of the vector with itself.
template <bool kWithNorm>
void scalar_dot_impl(const float* a, const float* b, size_t n, float* dot, float* norm_b) {
  // The s sums build the dot product and the t sums the squared norm of b. The tail loop adds only
  // into s0 and t0. For example, n = 6 makes one pass of four, then adds elements 4 and 5 into s0
  // and t0.
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  float t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float b0 = load(b + i), b1 = load(b + i + 1), b2 = load(b + i + 2), b3 = load(b + i + 3);
    s0 += load(a + i) * b0;
    s1 += load(a + i + 1) * b1;
    s2 += load(a + i + 2) * b2;
    s3 += load(a + i + 3) * b3;
    if constexpr (kWithNorm) {
      t0 += b0 * b0;
      t1 += b1 * b1;
      t2 += b2 * b2;
      t3 += b3 * b3;
    }
  }
  for (; i < n; ++i) {
    const float bi = load(b + i);
    s0 += load(a + i) * bi;
    if constexpr (kWithNorm) t0 += bi * bi;
  }
  *dot = (s0 + s1) + (s2 + s3);
  if constexpr (kWithNorm) *norm_b = (t0 + t1) + (t2 + t3);
}

float scalar_dot(const float* a, const float* b, size_t n) {
  float dot;
  // The null norm pointer is never written, because the norm store is compiled out when kWithNorm
  // is false.
  scalar_dot_impl<false>(a, b, n, &dot, nullptr);
  return dot;
}

void scalar_dot_and_norm(const float* a, const float* b, size_t n, float* dot, float* norm_b) {
  scalar_dot_impl<true>(a, b, n, dot, norm_b);
}

float scalar_squared_l2(const float* a, const float* b, size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float d0 = load(a + i) - load(b + i), d1 = load(a + i + 1) - load(b + i + 1);
    const float d2 = load(a + i + 2) - load(b + i + 2), d3 = load(a + i + 3) - load(b + i + 3);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  for (; i < n; ++i) {
    const float d = load(a + i) - load(b + i);
    s0 += d * d;
  }
  return (s0 + s1) + (s2 + s3);
}

float scalar_weighted_codes(const float* weights, const uint8_t* codes, size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += load(weights + i) * static_cast<float>(codes[i]);
    s1 += load(weights + i + 1) * static_cast<float>(codes[i + 1]);
    s2 += load(weights + i + 2) * static_cast<float>(codes[i + 2]);
    s3 += load(weights + i + 3) * static_cast<float>(codes[i + 3]);
  }
  for (; i < n; ++i) s0 += load(weights + i) * static_cast<float>(codes[i]);
  return (s0 + s1) + (s2 + s3);
}

constexpr DistanceKernels kScalarKernels{"scalar", scalar_dot, scalar_dot_and_norm,
                                         scalar_squared_l2, scalar_weighted_codes};

// Holds up to three sets, widest last. count is at least 1, because the scalar set is always
// stored first.
struct KernelChoice {
  const DistanceKernels* sets[3];
  size_t count = 0;

  KernelChoice() {
    sets[count++] = &kScalarKernels;
#if defined(__x86_64__)
    // Makes the CPU feature data ready before the queries below.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      sets[count++] = &avx2_kernels();
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
      sets[count++] = &avx512_kernels();
    }
#endif
  }
};

const KernelChoice& choice() {
  // Built on first use, so the feature checks run only once per process.
  static const KernelChoice kChoice;
  return kChoice;
}

}  // namespace

const DistanceKernels& scalar_kernels() { return kScalarKernels; }

const DistanceKernels& kernels() {
  // The last set stored is the widest the CPU supports. The reference is bound on the first call
  // and never changes afterwards.
  static const DistanceKernels& chosen = *choice().sets[choice().count - 1];
  return chosen;
}

std::span<const DistanceKernels* const> supported_kernels() {
  return std::span<const DistanceKernels* const>(choice().sets, choice().count);
}

float vector_distance(Metric metric, std::span<const float> a, std::span<const float> b) {
  const DistanceKernels& k = kernels();
  // Components past the shorter length are ignored for the dot and Euclidean parts. For example, a
  // of 3 and b of 5 compare three components, while cosine still takes b's norm over all five.
  const size_t n = std::min(a.size(), b.size());
  switch (metric) {
    case Metric::kCosine: {
      const float dot = k.dot(a.data(), b.data(), n);
      return cosine_from_dot(dot, k.dot(a.data(), a.data(), a.size()),
                             k.dot(b.data(), b.data(), b.size()));
    }
    case Metric::kDotProduct:
      // Negated so that a larger dot product ranks nearer. A NaN becomes infinity.
      return sanitize_distance(-k.dot(a.data(), b.data(), n));
    case Metric::kEuclidean:
      return sanitize_distance(std::sqrt(k.squared_l2(a.data(), b.data(), n)));
  }
  // Reached only when metric holds a code outside the three enumerators; such a pair counts as
  // farthest.
  return std::numeric_limits<float>::infinity();
}

}  // namespace kesa
