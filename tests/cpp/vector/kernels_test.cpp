/*
 * Checks the dot-product kernels and the integer-code distance estimates against plain reference
 * loops. Float kernels are compared bit for bit with a loop that adds in the same order, so a
 * change to a kernel's addition order must be mirrored in its reference. Code kernels are compared
 * with a 64-bit integer sum, and the estimate built from their result must lie within its own
 * margin of the exact cosine distance. Test data comes from fixed seeds, with the generator passed
 * by reference, so adding or removing a draw changes all later vectors in that test.
 * Implementations are taken from run-time lists, and each check covers whatever those lists
 * return.
 */
#include "vector/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/test_support.hpp"

namespace velmoradb::kernels {
namespace {

using testing_support::ForceExactDistances;
using testing_support::ForceScalarKernel;

// The two summation orders written out plainly, as the oracle for the optimised kernels.
double reference_scalar(const std::vector<float>& a, const std::vector<float>& b) {
  // The shorter length bounds all loops, so inputs of unequal size are read only over their common
  // part.
  const std::size_t n = std::min(a.size(), b.size());
  double s[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 4 <= n; i += 4)
    for (std::size_t j = 0; j < 4; ++j) s[j] += double(a[i + j]) * double(b[i + j]);
  double tail = 0;
  // The leftovers get a sum of their own, added last. With n = 7, n / 4 * 4 is 4, so elements 4 to
  // 6 land in tail. Adding them to a lane or straight to the total would round differently.
  for (std::size_t i = n / 4 * 4; i < n; ++i) tail += double(a[i]) * double(b[i]);
  return ((s[2] + s[3]) + (s[0] + s[1])) + tail;
}

// Eight elements per step go to two accumulators of four lanes, which are folded lane by lane and
// then as (0+2)+(1+3). A product of two floats needs at most 48 bits and is exact in a double, so
// only the additions round. The order of additions is therefore what separates this result from
// reference_scalar.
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
  // Unlike the scalar reference, leftovers are added one at a time to the running total. At n = 15
  // that is elements 8 to 14.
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

// Lengths on both sides of the 4- and 8-element steps: 3 never enters a block, 8 fills one
// exactly, 9 and 17 leave one element over, 15 leaves seven.
const std::size_t kDims[] = {1, 3, 4, 7, 8, 9, 15, 16, 17, 97, 384};

TEST(Kernels, EachFormFollowsItsOwnSummationOrderBitForBit) {
  std::mt19937_64 rng(42);
  for (const std::size_t n : kDims) {
    SCOPED_TRACE(n);
    for (int rep = 0; rep < 20; ++rep) {
      const auto a = random_vector(rng, n);
      const auto b = random_vector(rng, n);
      // Comparing bit patterns is stricter than comparing doubles, since == would let 0.0 match
      // -0.0.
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
  // simd() is dereferenced further down, so the test has to stop here when it is null.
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
        // The batch call takes the query already widened to double, while the single call below
        // takes the floats. Both must give the same bits, so batching can't alter a distance.
        k->dot_many(q64.data(), ptrs.data(), count, n, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(k->dot(q.data(), vs[i].data(), n)))
              << k->name << " count " << count << " item " << i;
        }
      }
      for (std::size_t i = 0; i < count; ++i) {
        const double s = scalar().dot(q.data(), vs[i].data(), n);
        const double v = simd()->dot(q.data(), vs[i].data(), n);
        // The tolerance scales with the sum of absolute products, not with the result. Terms of
        // opposite sign can cancel to almost zero, where a bound relative to the result would fail
        // on ordinary rounding.
        double mag = 0;
        for (std::size_t d = 0; d < n; ++d) mag += std::fabs(double(q[d]) * double(vs[i][d]));
        EXPECT_LE(std::fabs(s - v), mag * 1e-15);
      }
    }
  }
}

TEST(Kernels, ForceScalarSwitchRoutesTheActiveForm) {
  {
    // The inner block ends this object's lifetime before the checks below, which expect the normal
    // choice to be back.
    ForceScalarKernel scalar_only;
    EXPECT_EQ(&active(), &scalar());
  }
  if (simd() != nullptr) {
    EXPECT_EQ(&active(), simd());
  } else {
    EXPECT_EQ(&active(), &scalar());
  }
}

TEST(Kernels, DotRunsOverTheCommonLength) {
  const std::vector<float> a{1, 2, 3, 4, 5};
  const std::vector<float> b{2, 2, 2};
  // 1*2 + 2*2 + 3*2 = 12; the elements 4 and 5 have no partner and are ignored, whichever argument
  // is longer.
  EXPECT_EQ(dot_f32(a, b), 12.0);
  EXPECT_EQ(dot_f32(b, a), 12.0);
}

TEST(Kernels, CosineDistanceEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double dot, node_norm, query_norm, want;
  };
  // Columns are dot, node norm, query norm and wanted distance. The plain cases follow 1 - dot /
  // (node_norm * query_norm): opposite gives 1 + 4/4 = 2. A zero or NaN norm gives 1. In the
  // rounding cases the raw value is about -0.000000025 or 2.000000025 and must be clamped to 0 or
  // 2.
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
  // A NaN dot with good norms must come through as NaN, so the clamp must not turn it into an
  // ordinary distance. EXPECT_EQ can't test this, as NaN equals nothing.
  EXPECT_TRUE(std::isnan(cosine_distance_from_dot(nan, 1, 1)));
  EXPECT_EQ(norm_f32(std::vector<float>{3, 4}), 5.0);
}

// The shapes of vector the estimate's bound has to survive: plain Gaussian, mixed magnitudes,
// one dominant coordinate (the coarsest code), tiny and huge scales, exact zeros.
std::vector<float> shaped_vector(std::mt19937_64& rng, std::size_t n, int shape) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = g(rng);
  switch (shape) {
    case 1:
      v = random_vector(rng, n);
      break;
    case 2:
      for (float& x : v) x *= 1e-3f;
      // One coordinate of 5 stands among others near 0.001. The index n / 2 is valid for every n
      // from 1 up.
      v[n / 2] = 5.0f;
      break;
    case 3:
      for (float& x : v) x *= 1e-9f;
      break;
    case 4:
      for (float& x : v) x *= 1e9f;
      break;
    case 5:
      // Zeroes the even positions. At n = 1 this leaves the zero vector, which callers have to
      // handle.
      for (std::size_t i = 0; i < n; i += 2) v[i] = 0.0f;
      break;
    default:
      break;
  }
  return v;
}

// Sums over the whole of q, padding included, so c must be at least as long. The 64-bit total
// can't overflow at the lengths used here.
std::int64_t reference_code_dot(const std::vector<std::int16_t>& q, const std::vector<std::int8_t>& c) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < q.size(); ++i) sum += std::int64_t{q[i]} * c[i];
  return sum;
}

TEST(CodeEstimates, EveryFormIsExactAndTheMarginHoldsTheExactDistance) {
  std::mt19937_64 rng(77);
  for (const std::size_t n : {1, 3, 17, 97, 384, 1030}) {
    const std::size_t stride = code_stride(n);
    for (int shape_q = 0; shape_q < 6; ++shape_q) {
      for (int shape_v = 0; shape_v < 6; ++shape_v) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " q=" << shape_q << " v=" << shape_v);
        const std::vector<float> q = shaped_vector(rng, n, shape_q);
        // v near q sometimes, so that small distances are covered too.
        std::vector<float> v = shaped_vector(rng, n, shape_v);
        if (shape_v == shape_q) {
          // The added noise is a twentieth of v's own size, so q and v point almost the same way
          // and the exact distance is close to 0.
          for (std::size_t i = 0; i < n; ++i) v[i] = q[i] + 0.05f * v[i];
        }
        const double qn = norm_f32(q), vn = norm_f32(v);
        if (qn == 0.0 || vn == 0.0) continue;  // every other coordinate zeroed at n = 1
        std::vector<std::int16_t> qc(stride);
        std::vector<std::int8_t> vc(stride);
        const CodeInfo qi = encode_query_codes(q.data(), n, qn, qc.data());
        const CodeInfo vi = encode_codes(v.data(), n, vn, vc.data());
        ASSERT_FALSE(std::isnan(qi.factor));
        ASSERT_FALSE(std::isnan(vi.factor));
        // The kernels below run over the full stride, not n, so anything but zero in the padding
        // would enter the sum.
        for (std::size_t i = n; i < stride; ++i) {
          ASSERT_EQ(qc[i], 0);
          ASSERT_EQ(vc[i], 0);
        }
        const std::int64_t want = reference_code_dot(qc, vc);
        // The reference distance uses the original floats and the same norms that were passed to
        // the encoders, so the gap to the estimate comes from the codes.
        const double exact = 1.0 - dot_f32(q, v) / (vn * qn);
        const double margin = code_margin(qi, vi);
        EXPECT_LT(margin, 0.2);  // a margin this wide would filter nothing
        for (const CodeKernel* kernel : code_implementations()) {
          SCOPED_TRACE(kernel->name);
          const std::int8_t* rows[5] = {vc.data(), vc.data(), vc.data(), vc.data(), vc.data()};
          double got[5];
          kernel->dot_many(qc.data(), rows, 5, stride, got);  // one group of four and a single
          for (const double g : got) ASSERT_EQ(g, static_cast<double>(want));
          const double est = 1.0 - code_cosine(got[0], qi, vi);
          EXPECT_LE(std::fabs(est - exact), margin);
        }
        // A stored code as the query (the link choice does that).
        std::vector<std::int8_t> qc8(stride);
        const CodeInfo qi8 = encode_codes(q.data(), n, qn, qc8.data());
        // Widened only so that reference_code_dot can take it; the kernels read the 8-bit codes
        // directly.
        const std::vector<std::int16_t> wide(qc8.begin(), qc8.end());
        const std::int64_t want8 = reference_code_dot(wide, vc);
        for (const CodeKernel* kernel : code_implementations()) {
          SCOPED_TRACE(kernel->name);
          const std::int8_t* rows[5] = {vc.data(), vc.data(), vc.data(), vc.data(), vc.data()};
          double got[5];
          kernel->dot_many_i8(qc8.data(), rows, 5, stride, got);
          for (const double g : got) ASSERT_EQ(g, static_cast<double>(want8));
        }
        // want8 can stand in for a kernel result because every kernel was just shown to equal it.
        // The margin must come from qi8, since the 8-bit query code has its own CodeInfo.
        const double est8 = 1.0 - code_cosine(static_cast<double>(want8), qi8, vi);
        EXPECT_LE(std::fabs(est8 - exact), code_margin(qi8, vi));
      }
    }
  }
}

// The limit is the largest value whose full-length sum with 127 stays below 2^31, capped at the
// 16-bit maximum. For 1056 elements, 2147483647 / (1056 * 127) is 16012.6, giving 16012. For 384
// the quotient is about 44034, so the cap of 32767 applies. At 2^40 elements nothing but 0 fits.
TEST(CodeEstimates, LongRowsShrinkTheQueryCodeSoSumsCannotOverflow) {
  EXPECT_EQ(query_code_max(384), 32767);
  EXPECT_EQ(query_code_max(1056), 16012);
  EXPECT_EQ(query_code_max(100000), 169);
  EXPECT_EQ(query_code_max(std::size_t{1} << 40), 0);
  // The worst case: every product at its largest, all of one sign.
  const std::size_t stride = 1056;
  const std::vector<std::int16_t> q(stride, static_cast<std::int16_t>(query_code_max(stride)));
  const std::vector<std::int8_t> c(stride, 127);
  const std::int64_t want = reference_code_dot(q, c);
  // 1056 * 16012 * 127 = 2147401344, just under 2147483648; a query code of 16013 would already
  // pass it.
  ASSERT_LT(want, std::int64_t{1} << 31);
  for (const CodeKernel* kernel : code_implementations()) {
    SCOPED_TRACE(kernel->name);
    const std::int8_t* row = c.data();
    double got = 0;
    kernel->dot_many(q.data(), &row, 1, stride, &got);
    EXPECT_EQ(got, static_cast<double>(want));
  }
}

// Stored codes as the query at the ends of their range: every pair of products at its largest
// (where a 16-bit pair sum is closest to saturating), of either sign, zeros, and a long row.
TEST(CodeEstimates, StoredCodeQueriesAreExactAtTheEndsOfTheCodeRange) {
  struct Case {
    const char* name;
    std::int8_t q;  // query element at even positions; odd positions hold -q
    std::int8_t c;  // row element at even positions; odd positions hold -c
  };
  // With both at 127 an adjacent pair sums to 2 * 16129 = 32258, which still fits in 16 bits
  // (32767). Two products of -128 by -128 would make 32768 and not fit, so the range used here
  // ends at -127.
  const Case cases[] = {
      {"both_max", 127, 127}, {"both_min", -127, -127}, {"opposite", 127, -127}, {"zero_query", 0, 127},
      {"zero_row", -127, 0},  {"small", 1, -1},
  };
  for (const std::size_t stride : {std::size_t{32}, std::size_t{64}, std::size_t{1056}}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << " stride=" << stride);
      std::vector<std::int8_t> q(stride), c(stride);
      for (std::size_t i = 0; i < stride; ++i) {
        q[i] = static_cast<std::int8_t>(i % 2 == 0 ? k.q : -k.q);
        c[i] = static_cast<std::int8_t>(i % 2 == 0 ? k.c : -k.c);  // each pair sums 2 q c, of the case's sign
      }
      // One row the same sign throughout as well: products of one sign everywhere.
      std::vector<std::int8_t> same(stride, static_cast<std::int8_t>(k.q));
      const std::vector<std::int16_t> wide(q.begin(), q.end());
      const std::vector<std::int16_t> wide_same(same.begin(), same.end());
      const std::int64_t want = reference_code_dot(wide, c);
      const std::int64_t want_same = reference_code_dot(wide_same, same);
      for (const CodeKernel* kernel : code_implementations()) {
        SCOPED_TRACE(kernel->name);
        // Mixed rows expose results written to the wrong slot: the alternating q against the
        // constant row cancels to 0, while against c it gives stride * q * c. The fifth row also
        // covers what is left after a group of four.
        const std::int8_t* rows[5] = {c.data(), same.data(), c.data(), c.data(), same.data()};
        double got[5];
        kernel->dot_many_i8(q.data(), rows, 5, stride, got);
        for (std::size_t r = 0; r < 5; ++r) {
          const std::vector<std::int8_t> row(rows[r], rows[r] + stride);
          EXPECT_EQ(got[r], static_cast<double>(reference_code_dot(wide, row)));
        }
        EXPECT_EQ(got[0], static_cast<double>(want));
        // Reuses got[0], so the check on the alternating row has to come first. rows + 1 points at
        // the constant row, which makes every product q * q: at stride 1056 and q = 127 the sum is
        // 17032224.
        kernel->dot_many_i8(same.data(), rows + 1, 1, stride, got);
        EXPECT_EQ(got[0], static_cast<double>(want_same));
      }
    }
  }
}

TEST(CodeEstimates, VectorsWithoutAUsableCodeGetNaNAndDecideNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> v;
  };
  const Case cases[] = {
      {"zero", {0, 0, 0}},
      {"infinite", {1, inf, 0}},
      {"nan", {1, std::numeric_limits<float>::quiet_NaN(), 0}},
      {"norm_too_small", {1e-20f, 0, 0}},
      {"norm_too_large", {1e30f, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 9 beforehand, so the zeros checked below prove that encode_codes clears the
    // whole buffer even when it yields no usable code.
    std::vector<std::int8_t> codes(code_stride(c.v.size()), 9);
    const CodeInfo info = encode_codes(c.v.data(), c.v.size(), norm_f32(c.v), codes.data());
    EXPECT_TRUE(std::isnan(info.factor));
    for (const std::int8_t x : codes) EXPECT_EQ(x, 0);
    // NaN makes both "surely far" and "surely near" false.
    const CodeInfo good{0.01f, 0.01f};
    const double est = 1.0 - code_cosine(100.0, good, info);
    const double margin = code_margin(good, info);
    // Written as a negated comparison on purpose: NaN makes both >= and < false, so EXPECT_LT in
    // place of this line would fail.
    EXPECT_FALSE(est - margin >= 0.5);
    EXPECT_FALSE(est + margin < 0.5);
  }
}

TEST(CodeEstimates, ExactSwitchTurnsTheEstimateOff) {
  {
    // While this object lives approx() returns null, so callers must test the pointer before using
    // it.
    ForceExactDistances exact_only;
    EXPECT_EQ(approx(), nullptr);
  }
  EXPECT_NE(approx(), nullptr);
}

}  // namespace
}  // namespace velmoradb::kernels
