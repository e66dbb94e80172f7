// AVX2 + FMA kernels: four 8-lane accumulators, a masked load for the last partial vector.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "kesa/vector/distance_variants.h"

// Every function here carries this attribute, so the compiler emits AVX2 and FMA instructions only
// inside them.
#define KESA_AVX2 __attribute__((target("avx2,fma")))

namespace kesa {

namespace {

KESA_AVX2 inline float horizontal_sum(__m256 v) {
  // Folds the eight lanes in three steps: the upper four onto the lower four, then lanes 2 and 3
  // onto lanes 0 and 1, then lane 1 onto lane 0. Lane 0 then holds the sum.
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// Lanes below `rest` (1 to 7) set.
KESA_AVX2 inline __m256i tail_mask(size_t rest) {
  // Lane k is all ones where rest > k, so rest = 3 sets lanes 0 to 2. A masked load reads only the
  // set lanes and yields 0.0 in the others, so nothing past element n is touched and the zero
  // lanes add nothing.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <bool kWithNorm>
KESA_AVX2 inline void dot_impl(const float* a, const float* b, size_t n, float* dot,
                               float* norm_b) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  __m256 t0 = s0, t1 = s0, t2 = s0, t3 = s0;
  size_t i = 0;
  // Takes thirty-two elements per pass into four independent accumulators, then single 8-wide
  // steps into s0, then the last 1 to 7 elements through a mask into s1. For example, n = 45 makes
  // one pass, one step to i = 40, and a five-lane tail. n = 0 skips all three and yields 0.
  for (; i + 32 <= n; i += 32) {
    const __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    const __m256 b2 = _mm256_loadu_ps(b + i + 16), b3 = _mm256_loadu_ps(b + i + 24);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), b0, s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), b1, s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), b2, s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), b3, s3);
    if constexpr (kWithNorm) {
      t0 = _mm256_fmadd_ps(b0, b0, t0);
      t1 = _mm256_fmadd_ps(b1, b1, t1);
      t2 = _mm256_fmadd_ps(b2, b2, t2);
      t3 = _mm256_fmadd_ps(b3, b3, t3);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 bv = _mm256_loadu_ps(b + i);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), bv, s0);
    if constexpr (kWithNorm) t0 = _mm256_fmadd_ps(bv, bv, t0);
  }
  // The dot and norm halves put their tail into the same accumulator index and are reduced the
  // same way. This keeps the norm bit-for-bit equal to what dot(b, b) gives.
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    const __m256 bv = _mm256_maskload_ps(b + i, mask);
    s1 = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, mask), bv, s1);
    if constexpr (kWithNorm) t1 = _mm256_fmadd_ps(bv, bv, t1);
  }
  *dot = horizontal_sum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  if constexpr (kWithNorm) {
    *norm_b = horizontal_sum(_mm256_add_ps(_mm256_add_ps(t0, t1), _mm256_add_ps(t2, t3)));
  }
}

KESA_AVX2 float dot(const float* a, const float* b, size_t n) {
  float out;
  dot_impl<false>(a, b, n, &out, nullptr);
  return out;
}

KESA_AVX2 void dot_and_norm(const float* a, const float* b, size_t n, float* dot, float* norm_b) {
  dot_impl<true>(a, b, n, dot, norm_b);
}

KESA_AVX2 float squared_l2(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    const __m256 d =
        _mm256_sub_ps(_mm256_maskload_ps(a + i, mask), _mm256_maskload_ps(b + i, mask));
    s1 = _mm256_fmadd_ps(d, d, s1);
  }
  return horizontal_sum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

// Eight codes widened to eight floats.
KESA_AVX2 inline __m256 widen(__m128i eight_codes) {
  // cvtepu8_epi32 takes only the low eight bytes and zero-extends them, so each code reads as 0 to
  // 255.
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight_codes));
}

KESA_AVX2 float weighted_codes(const float* weights, const uint8_t* codes, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Each load brings sixteen codes. The low eight feed one accumulator, and after a shift by
    // eight bytes the high eight feed the next.
    const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
    const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i + 16));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i), widen(c0), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i + 8), widen(_mm_srli_si128(c0, 8)), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i + 16), widen(c1), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i + 24), widen(_mm_srli_si128(c1, 8)), s3);
  }
  for (; i + 8 <= n; i += 8) {
    // Loads exactly eight bytes of codes.
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(weights + i), widen(c), s0);
  }
  if (i < n) {
    // The last 1 to 7 codes are copied into a zeroed eight-byte buffer so that the eight-byte load
    // stays inside codes. The weights are masked, so every lane past n multiplies zero by zero.
    uint8_t rest[8] = {};
    std::memcpy(rest, codes + i, n - i);
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rest));
    s1 = _mm256_fmadd_ps(_mm256_maskload_ps(weights + i, tail_mask(n - i)), widen(c), s1);
  }
  return horizontal_sum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

constexpr DistanceKernels kAvx2Kernels{"avx2", dot, dot_and_norm, squared_l2, weighted_codes};

}  // namespace

// Its functions use AVX2 and FMA, so they may be called only on a CPU that has both.
const DistanceKernels& avx2_kernels() { return kAvx2Kernels; }

}  // namespace kesa

#endif  // defined(__x86_64__)
