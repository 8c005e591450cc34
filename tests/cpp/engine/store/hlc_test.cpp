/*
 * Pins down the hybrid logical clock: its 16-byte encoding and the rules by which ticks advance.
 * The two depend on each other, since encoded stamps are compared as plain bytes and must sort as
 * the clock issued them. Fixed times passed to tick_at drive the rules, while tick reads the
 * current time itself.
 */
#include "engine/store/hlc.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/time.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

TEST(Hlc, EncodingIsBigEndianInFieldOrder) {
  const HlcBytes b = hlc_encode(Hlc{1000, 2, 3});
  // Eight bytes of wall time, four of counter, four of node id; 1000 is 0x03E8, high byte first.
  const HlcBytes want = {0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(b, want);
  auto back = hlc_decode(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Hlc{1000, 2, 3}));
}

TEST(Hlc, OnlySixteenBytesDecode) {
  std::vector<std::uint8_t> short_v(15, 0), long_v(17, 0);
  EXPECT_FALSE(hlc_decode(short_v));
  EXPECT_FALSE(hlc_decode(long_v));
}

TEST(Hlc, ByteOrderIsTimeOrder) {
  // Each neighbouring pair tests one risk: counter outranks node id, wall outranks counter, and 2
  // before 256 would fail with the low byte first.
  const Hlc values[] = {{1, 0, 9}, {1, 1, 0}, {2, 0, 0}, {256, 0, 0}, {256, 70000, 1}, {1ULL << 40, 0, 0}};
  for (std::size_t idx = 0; idx + 1 < std::size(values); ++idx) {
    EXPECT_LT(hlc_encode(values[idx]), hlc_encode(values[idx + 1])) << idx;
  }
}

TEST(HlcClock, TickRules) {
  HlcClock clock(7);
  Hlc a = clock.tick_at(5000);
  EXPECT_EQ(a, (Hlc{5000, 0, 7}));
  Hlc b = clock.tick_at(5000);  // same millisecond
  EXPECT_EQ(b, (Hlc{5000, 1, 7}));
  // The argument works out to 4997, so the wall stays at 5000 and only the counter moves.
  Hlc c = clock.tick_at(5000 - 10000 + 10000 - 3);  // clock went back
  EXPECT_EQ(c, (Hlc{5000, 2, 7}));
  Hlc d = clock.tick_at(4000);
  EXPECT_EQ(d, (Hlc{5000, 3, 7}));
  Hlc e = clock.tick_at(5001);  // real time passed the stored wall
  EXPECT_EQ(e, (Hlc{5001, 0, 7}));
}

TEST(HlcClock, CounterOverflowStepsTheWall) {
  HlcClock clock(1);
  // The counter is at its 32-bit maximum; wrapping to 0 at wall 100 would sort before the observed
  // stamp, so the wall moves to 101.
  clock.observe(Hlc{100, 0xFFFFFFFFu, 0});
  Hlc next = clock.tick_at(50);
  EXPECT_EQ(next.wall, 101u);
  EXPECT_EQ(next.counter, 0u);
}

TEST(HlcClock, FirstTickUsesTheWallClockAndNodeId) {
  const Hlc h = [] {
    testing_support::FixedClock fixed(1709596800.25);
    HlcClock clock(42);
    return clock.tick();
  }();
  EXPECT_EQ(h, (Hlc{1709596800250ULL, 0, 42}));
}

TEST(HlcClock, ConcurrentTicksAreUnique) {
  HlcClock clock(3);
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::vector<Hlc>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPer; ++n) seen[static_cast<std::size_t>(t)].push_back(clock.tick());
    });
  for (auto& th : threads) th.join();
  std::vector<HlcBytes> all;
  for (auto& v : seen) {
    for (std::size_t idx = 1; idx < v.size(); ++idx) EXPECT_LT(v[idx - 1], v[idx]);
    for (auto& h : v) all.push_back(hlc_encode(h));
  }
  // Sorting puts equal stamps side by side, so adjacent_find catches a duplicate across threads;
  // all share node id 3, which cannot tell them apart.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace velmoradb
