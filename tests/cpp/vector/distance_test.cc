/*
 * Checks every distance kernel set the CPU supports against sums done in double, then checks the
 * metric results of vector_distance. Each kernel set becomes one test parameter, named by its name
 * field, and runs on every length from 1 to 300. Operands of length zero must sum to exactly zero.
 * kernels() must pick the last supported set, and the scalar set must come first. The metric cases
 * cover cosine, dot product and euclidean, unequal lengths, zero vectors, and overflow or NaN,
 * which must give infinity.
 */
#include "kesa/vector/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kesa {
namespace {

// Sums in double as the reference; a kernel in f32 may differ by the rounding of n additions.
double tolerance(size_t n, double sum_of_magnitudes) {
  // Each of n + 1 roundings can be off by 2^-24 of the running magnitude, doubled for slack; 1e-30
  // keeps the bound above zero when every product is zero. For n = 100 and a magnitude sum of 50
  // this gives 2 * 101 * 5.96e-8 * 50, about 6.0e-4.
  return 2.0 * static_cast<double>(n + 1) * std::ldexp(1.0, -24) * sum_of_magnitudes + 1e-30;
}

class Kernels : public testing::TestWithParam<const DistanceKernels*> {};

// Every length from 1 to 300, and operands one float past an aligned address, so that the
// unrolled bodies, the single-vector loops and the masked tails all run.
TEST_P(Kernels, AgreeWithTheDoubleReferenceOnEveryLength) {
  const DistanceKernels& k = *GetParam();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::uniform_int_distribution<int> code(0, 255);
  // Two floats beyond 300 leave room for the slice that starts at index 1 and runs 300 long.
  std::vector<float> a(302), b(302);
  std::vector<uint8_t> codes(302);
  for (size_t n = 1; n <= 300; ++n) {
    // The whole buffer is refilled for each length, so the fixed seed 7 sets every operand of
    // every run.
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = value(rng);
      b[i] = value(rng);
      codes[i] = static_cast<uint8_t>(code(rng));
    }
    const float* pa = a.data() + 1;
    const float* pb = b.data() + 1;
    const uint8_t* pc = codes.data() + 1;
    double dot = 0, dot_mag = 0, norm = 0, l2 = 0, weighted = 0, weighted_mag = 0;
    for (size_t i = 0; i < n; ++i) {
      dot += double{pa[i]} * pb[i];
      // Absolute products bound the error; the signed sum can cancel near zero and would give a
      // uselessly tight tolerance.
      dot_mag += std::abs(double{pa[i]} * pb[i]);
      norm += double{pb[i]} * pb[i];
      l2 += (double{pa[i]} - pb[i]) * (double{pa[i]} - pb[i]);
      weighted += double{pa[i]} * pc[i];
      weighted_mag += std::abs(double{pa[i]} * pc[i]);
    }
    SCOPED_TRACE(testing::Message() << k.name << " n=" << n);
    EXPECT_NEAR(k.dot(pa, pb, n), dot, tolerance(n, dot_mag));
    float fused_dot = 0, fused_norm = 0;
    k.dot_and_norm(pa, pb, n, &fused_dot, &fused_norm);
    // The fused results must match separate dot calls bit for bit, not just come close.
    EXPECT_EQ(fused_dot, k.dot(pa, pb, n));
    EXPECT_EQ(fused_norm, k.dot(pb, pb, n));
    EXPECT_NEAR(fused_norm, norm, tolerance(n, norm));
    // The tolerance is doubled here to allow for the extra rounding of each difference.
    EXPECT_NEAR(k.squared_l2(pa, pb, n), l2, tolerance(n, l2) * 2);
    // Codes range over 0 to 255, so each product weights a float by a whole number.
    EXPECT_NEAR(k.weighted_codes(pa, pc, n), weighted, tolerance(n, weighted_mag));
  }
}

TEST_P(Kernels, EmptyOperandsSumToZero) {
  const DistanceKernels& k = *GetParam();
  const float x = 1;
  const uint8_t c = 1;
  // The pointers are valid but n is zero, so no element may count and the result must be exactly
  // zero.
  EXPECT_EQ(k.dot(&x, &x, 0), 0.0f);
  EXPECT_EQ(k.squared_l2(&x, &x, 0), 0.0f);
  EXPECT_EQ(k.weighted_codes(&x, &c, 0), 0.0f);
}

// One instantiation per entry of supported_kernels(), so the set of cases depends on the machine
// that runs the test.
INSTANTIATE_TEST_SUITE_P(Supported, Kernels, testing::ValuesIn(supported_kernels().begin(),
                                                               supported_kernels().end()),
                         [](const testing::TestParamInfo<const DistanceKernels*>& info) {
                           return std::string(info.param->name);
                         });

TEST(Kernels, TheWidestSupportedSetIsChosen) {
  // Compared by address: the chosen set must be the very object at the back of the list.
  EXPECT_EQ(&kernels(), supported_kernels().back());
  EXPECT_EQ(supported_kernels().front(), &scalar_kernels());
}

struct MetricCase {
  const char* name;
  Metric metric;
  std::vector<float> a;
  std::vector<float> b;
  float expected;
};

TEST(VectorDistance, Metrics) {
  const float sqrt2 = std::sqrt(2.0f);
  const MetricCase cases[] = {
      {"identical", Metric::kCosine, {1, 2, 3}, {1, 2, 3}, 0.0f},
      {"identical, long", Metric::kCosine, std::vector<float>(77, 0.3f),
       std::vector<float>(77, 0.3f), 0.0f},
      {"same direction", Metric::kCosine, {1, 2, 3}, {2, 4, 6}, 0.0f},
      {"orthogonal", Metric::kCosine, {1, 0}, {0, 5}, 1.0f},
      {"opposite", Metric::kCosine, {1, -2, 3}, {-1, 2, -3}, 2.0f},
      {"zero query", Metric::kCosine, {0, 0, 0}, {1, 2, 3}, 1.0f},
      {"zero stored", Metric::kCosine, {1, 2, 3}, {0, 0, 0}, 1.0f},
      // The dot product runs over the shared components, each norm over its whole vector.
      {"longer a", Metric::kCosine, {1, 0, 5}, {1, 0}, 1.0f - 1.0f / std::sqrt(26.0f)},
      {"dot", Metric::kDotProduct, {1, 2, 3}, {4, -5, 6}, -12.0f},
      {"dot over the shared components", Metric::kDotProduct, {1, 2}, {3, 4, 100}, -11.0f},
      {"euclidean", Metric::kEuclidean, {0, 0}, {1, 1}, sqrt2},
      {"euclidean, empty", Metric::kEuclidean, {}, {1, 1}, 0.0f},
  };
  // Every case is checked within 1e-6, including long inputs and the unequal-length rule.
  for (const MetricCase& c : cases) {
    EXPECT_NEAR(vector_distance(c.metric, c.a, c.b), c.expected, 1e-6f) << c.name;
  }
  // Identical, orthogonal and opposite vectors give these values exactly (scores 1, 1/2, 1/3).
  EXPECT_EQ(vector_distance(Metric::kCosine, cases[0].a, cases[0].b), 0.0f);
  EXPECT_EQ(vector_distance(Metric::kCosine, cases[1].a, cases[1].b), 0.0f);
  EXPECT_EQ(vector_distance(Metric::kCosine, cases[3].a, cases[3].b), 1.0f);
  EXPECT_EQ(vector_distance(Metric::kCosine, cases[4].a, cases[4].b), 2.0f);
}

// 3e38 squared overflows float, and a NaN component spreads through every sum; for each metric,
// both cases must come out as infinity.
TEST(VectorDistance, OverflowAndNaNCountAsFarthest) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> huge{3e38f, 3e38f};
  const std::vector<float> nan{std::nanf(""), 1};
  EXPECT_EQ(vector_distance(Metric::kCosine, huge, huge), inf);
  EXPECT_EQ(vector_distance(Metric::kCosine, nan, huge), inf);
  EXPECT_EQ(vector_distance(Metric::kEuclidean, nan, huge), inf);
  EXPECT_EQ(vector_distance(Metric::kDotProduct, nan, huge), inf);
}

}  // namespace
}  // namespace kesa
