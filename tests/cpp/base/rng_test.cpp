#include "base/rng.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace velmoradb {
namespace {

// Published reference outputs of xoshiro256++ for the state {1, 2, 3, 4}.
TEST(Xoshiro256pp, ReferenceOutputs) {
  Xoshiro256pp rng({1, 2, 3, 4});
  const std::uint64_t want[] = {
      41943041ULL,
      58720359ULL,
      3588806011781223ULL,
      3591011842654386ULL,
      9228616714210784205ULL,
      9973669472204895162ULL,
      14011001112246962877ULL,
      12406186145184390807ULL,
      15849039046786891736ULL,
      10450023813501588000ULL,
  };
  for (std::uint64_t w : want) EXPECT_EQ(rng.next_u64(), w);
}

// Published splitmix64 outputs from seed 1234567; from_seed takes the first four.
TEST(Xoshiro256pp, SplitmixSeeding) {
  const std::uint64_t want[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                4593380528125082431ULL, 16408922859458223821ULL};
  std::uint64_t sm = 1234567;
  for (std::uint64_t w : want) EXPECT_EQ(splitmix64_next(sm), w);

  const auto rng = Xoshiro256pp::from_seed(1234567);
  EXPECT_EQ(rng.state(), (std::array<std::uint64_t, 4>{want[0], want[1], want[2], want[3]}));

  // Seed 0 must not give the all-zero state that would stall the generator.
  auto zero = Xoshiro256pp::from_seed(0);
  std::set<std::uint64_t> seen;
  for (int k = 0; k < 8; ++k) seen.insert(zero.next_u64());
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Xoshiro256pp, NextF64UsesTopBits) {
  // Same stream twice: next_f64 must be exactly the top 53 bits of next_u64 scaled by 2^-53.
  Xoshiro256pp a = Xoshiro256pp::from_seed(42);
  Xoshiro256pp b = a;
  double lo = 1.0, hi = 0.0;
  for (int k = 0; k < 10000; ++k) {
    const double f = a.next_f64();
    EXPECT_EQ(f, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    lo = std::min(lo, f);
    hi = std::max(hi, f);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

TEST(SecureRandom, FillsAndVaries) {
  std::array<std::uint8_t, 64> a{}, b{};
  secure_random_bytes(a);
  secure_random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  std::set<std::uint32_t> words;
  for (int k = 0; k < 64; ++k) words.insert(secure_random_u32());
  EXPECT_GT(words.size(), 60u);
  secure_random_bytes(std::span<std::uint8_t>());  // empty request is a no-op
}

}  // namespace
}  // namespace velmoradb
