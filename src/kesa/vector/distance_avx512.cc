// AVX-512 kernels: four 16-lane accumulators, masked loads for the last partial vector.
#if defined(__x86_64__)
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the deliberately undefined lanes inside its own AVX-512 intrinsics for
// uninitialized reads once they are inlined into functions with a target attribute.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "kesa/vector/distance_variants.h"

// BW and VL are needed alongside F because the tail of weighted_codes uses a byte-masked 128-bit
// load. FMA covers the fused multiply-adds.
#define KESA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma")))

namespace kesa {

namespace {

KESA_AVX512 inline float horizontal_sum(__m512 v) {
  // Shuffling the 128-bit blocks as (2, 3, 0, 1) swaps the two 256-bit halves, so the low half of
  // the sum holds both halves added. The rest folds eight lanes: the upper four onto the lower
  // four, then lanes 2 and 3 onto 0 and 1, then lane 1 onto lane 0.
  const __m512 halves = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256 eight = _mm512_castps512_ps256(halves);
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}

// Lanes below `rest` (1 to 15) set.
inline __mmask16 tail_mask(size_t rest) {
  // rest = 5 gives 0x1F, which selects lanes 0 to 4. rest stays below 16, so the shift never
  // reaches the width of unsigned. Masked-off lanes are neither read nor faulted on and come back
  // as 0.
  return static_cast<__mmask16>((1u << rest) - 1);
}

template <bool kWithNorm>
KESA_AVX512 inline void dot_impl(const float* a, const float* b, size_t n, float* dot,
                                 float* norm_b) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  __m512 t0 = s0, t1 = s0, t2 = s0, t3 = s0;
  size_t i = 0;
  // Takes sixty-four elements per pass into four accumulators, then 16-wide steps into s0, then a
  // masked tail of 1 to 15 elements into s1. For example, n = 100 makes one pass, two steps to i =
  // 96, and a four-lane tail.
  for (; i + 64 <= n; i += 64) {
    const __m512 b0 = _mm512_loadu_ps(b + i), b1 = _mm512_loadu_ps(b + i + 16);
    const __m512 b2 = _mm512_loadu_ps(b + i + 32), b3 = _mm512_loadu_ps(b + i + 48);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), b0, s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), b1, s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), b2, s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), b3, s3);
    if constexpr (kWithNorm) {
      t0 = _mm512_fmadd_ps(b0, b0, t0);
      t1 = _mm512_fmadd_ps(b1, b1, t1);
      t2 = _mm512_fmadd_ps(b2, b2, t2);
      t3 = _mm512_fmadd_ps(b3, b3, t3);
    }
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 bv = _mm512_loadu_ps(b + i);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), bv, s0);
    if constexpr (kWithNorm) t0 = _mm512_fmadd_ps(bv, bv, t0);
  }
  if (i < n) {
    const __mmask16 mask = tail_mask(n - i);
    // Zero-masked loads leave the lanes past n at 0.0, so those lanes add nothing to either sum.
    const __m512 bv = _mm512_maskz_loadu_ps(mask, b + i);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), bv, s1);
    // The norm takes its tail into t1 just as the dot takes it into s1, so both are reduced in the
    // same order and the norm matches dot(b, b).
    if constexpr (kWithNorm) t1 = _mm512_fmadd_ps(bv, bv, t1);
  }
  *dot = horizontal_sum(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  if constexpr (kWithNorm) {
    *norm_b = horizontal_sum(_mm512_add_ps(_mm512_add_ps(t0, t1), _mm512_add_ps(t2, t3)));
  }
}

KESA_AVX512 float dot(const float* a, const float* b, size_t n) {
  float out;
  dot_impl<false>(a, b, n, &out, nullptr);
  return out;
}

KESA_AVX512 void dot_and_norm(const float* a, const float* b, size_t n, float* dot,
                              float* norm_b) {
  dot_impl<true>(a, b, n, dot, norm_b);
}

KESA_AVX512 float squared_l2(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
    const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  if (i < n) {
    const __mmask16 mask = tail_mask(n - i);
    const __m512 d =
        _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i));
    s1 = _mm512_fmadd_ps(d, d, s1);
  }
  return horizontal_sum(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

// Sixteen codes widened to sixteen floats.
KESA_AVX512 inline __m512 widen(__m128i sixteen_codes) {
  // All sixteen bytes are zero-extended to 32 bits before conversion, so each code reads as 0 to
  // 255.
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(sixteen_codes));
}

KESA_AVX512 float weighted_codes(const float* weights, const uint8_t* codes, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // Each 128-bit load holds sixteen codes, one per lane of a weights vector, so four loads cover
    // the 64 elements of a pass.
    const auto* c = reinterpret_cast<const __m128i*>(codes + i);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(weights + i), widen(_mm_loadu_si128(c)), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(weights + i + 16), widen(_mm_loadu_si128(c + 1)), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(weights + i + 32), widen(_mm_loadu_si128(c + 2)), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(weights + i + 48), widen(_mm_loadu_si128(c + 3)), s3);
  }
  // Single 16-wide steps after the 64-element passes go into s0, matching the other kernels.
  for (; i + 16 <= n; i += 16) {
    const auto* c = reinterpret_cast<const __m128i*>(codes + i);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(weights + i), widen(_mm_loadu_si128(c)), s0);
  }
  if (i < n) {
    // The same 16-bit mask selects bytes for the codes and floats for the weights. Only the
    // remaining codes and weights are read, and the other lanes are zero.
    const __mmask16 mask = tail_mask(n - i);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, weights + i),
                         widen(_mm_maskz_loadu_epi8(mask, codes + i)), s1);
  }
  return horizontal_sum(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

constexpr DistanceKernels kAvx512Kernels{"avx512", dot, dot_and_norm, squared_l2,
                                         weighted_codes};

}  // namespace

// Its functions use AVX-512 F, BW and VL together with FMA, so they may be called only on a CPU
// that has all of them.
const DistanceKernels& avx512_kernels() { return kAvx512Kernels; }

}  // namespace kesa

#endif  // defined(__x86_64__)
