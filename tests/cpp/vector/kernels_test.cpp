#include "vector/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace velmoradb::kernels {
namespace {

// The two summation orders written out plainly, as the oracle for the optimised kernels.
double reference_scalar(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 4 <= n; i += 4)
    for (std::size_t j = 0; j < 4; ++j) s[j] += double(a[i + j]) * double(b[i + j]);
  double tail = 0;
  for (std::size_t i = n / 4 * 4; i < n; ++i) tail += double(a[i]) * double(b[i]);
  return ((s[2] + s[3]) + (s[0] + s[1])) + tail;
}

double reference_simd(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  double acc_a[4] = {0, 0, 0, 0}, acc_b[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 4; ++j) {
      acc_a[j] = std::fma(double(a[i + j]), double(b[i + j]), acc_a[j]);
      acc_b[j] = std::fma(double(a[i + 4 + j]), double(b[i + 4 + j]), acc_b[j]);
    }
  }
  double lane[4];
  for (std::size_t j = 0; j < 4; ++j) lane[j] = acc_a[j] + acc_b[j];
  double total = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  for (std::size_t i = n / 8 * 8; i < n; ++i) total += double(a[i]) * double(b[i]);
  return total;
}

std::vector<float> random_vector(std::mt19937_64& rng, std::size_t n) {
  // Mixed magnitudes make the summation order visible in the low bits.
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-20, 20);
  std::vector<float> v(n);
  for (float& x : v) x = std::ldexp(u(rng), e(rng));
  return v;
}

const std::size_t kDims[] = {1, 3, 4, 7, 8, 9, 15, 16, 17, 97, 384};

TEST(Kernels, EachFormFollowsItsOwnSummationOrderBitForBit) {
  std::mt19937_64 rng(42);
  for (const std::size_t n : kDims) {
    SCOPED_TRACE(n);
    for (int rep = 0; rep < 20; ++rep) {
      const auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar().dot(a.data(), b.data(), n)),
                std::bit_cast<std::uint64_t>(reference_scalar(a, b)));
      for (const DotKernel* k : simd_implementations()) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(k->dot(a.data(), b.data(), n)),
                  std::bit_cast<std::uint64_t>(reference_simd(a, b)))
            << k->name;
      }
    }
  }
}

TEST(Kernels, ScalarAndSimdAgreeToRoundingAndBatchesMatchSingles) {
  if (simd() == nullptr) GTEST_SKIP() << "no AVX2/FMA on this CPU";
  std::mt19937_64 rng(43);
  for (const std::size_t n : kDims) {
    SCOPED_TRACE(n);
    const auto q = random_vector(rng, n);
    const auto q64 = widen(q);
    // Batch sizes that cover the groups of four and every remainder.
    for (std::size_t count : {1, 3, 4, 5, 9}) {
      std::vector<std::vector<float>> vs;
      std::vector<const float*> ptrs;
      for (std::size_t i = 0; i < count; ++i) vs.push_back(random_vector(rng, n));
      for (const auto& v : vs) ptrs.push_back(v.data());
      std::vector<const DotKernel*> forms = simd_implementations();
      forms.push_back(&scalar());
      for (const DotKernel* k : forms) {
        std::vector<double> out(count);
        k->dot_many(q64.data(), ptrs.data(), count, n, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(k->dot(q.data(), vs[i].data(), n)))
              << k->name << " count " << count << " item " << i;
        }
      }
      for (std::size_t i = 0; i < count; ++i) {
        const double s = scalar().dot(q.data(), vs[i].data(), n);
        const double v = simd()->dot(q.data(), vs[i].data(), n);
        double mag = 0;
        for (std::size_t d = 0; d < n; ++d) mag += std::fabs(double(q[d]) * double(vs[i][d]));
        EXPECT_LE(std::fabs(s - v), mag * 1e-15);
      }
    }
  }
}

TEST(Kernels, ForceScalarSwitchRoutesTheActiveForm) {
  force_scalar_kernel_for_test(true);
  EXPECT_EQ(&active(), &scalar());
  force_scalar_kernel_for_test(false);
  if (simd() != nullptr) {
    EXPECT_EQ(&active(), simd());
  } else {
    EXPECT_EQ(&active(), &scalar());
  }
}

TEST(Kernels, DotRunsOverTheCommonLength) {
  const std::vector<float> a{1, 2, 3, 4, 5};
  const std::vector<float> b{2, 2, 2};
  EXPECT_EQ(dot_f32(a, b), 12.0);
  EXPECT_EQ(dot_f32(b, a), 12.0);
}

TEST(Kernels, CosineDistanceEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double dot, node_norm, query_norm, want;
  };
  const Case cases[] = {
      {"zero_query", 5, 1, 0, 1},           {"zero_node", 5, 0, 1, 1},
      {"nan_norm", 5, nan, 1, 1},           {"identical", 4, 2, 2, 0},
      {"opposite", -4, 2, 2, 2},            {"orthogonal", 0, 3, 2, 1},
      {"rounding_below_zero", 4.0000001, 2, 2, 0}, {"rounding_above_two", -4.0000001, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cosine_distance_from_dot(c.dot, c.node_norm, c.query_norm), c.want);
  }
  EXPECT_TRUE(std::isnan(cosine_distance_from_dot(nan, 1, 1)));
  EXPECT_EQ(norm_f32(std::vector<float>{3, 4}), 5.0);
}

}  // namespace
}  // namespace velmoradb::kernels
