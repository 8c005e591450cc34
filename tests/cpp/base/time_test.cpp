/*
 * Checks the wall clock readings in seconds and in microseconds, first against std::chrono and
 * then under a test clock that replaces the source of both. The override is shared state behind
 * now_secs and now_unix_micros, so each test holds it in a scoped ClockOverride. The last test
 * covers unix_micros_of, the signed conversion that keeps times before the epoch.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ClockOverride;

TEST(WallClock, SystemClockAgreesWithChrono) {
  // The two chrono samples bracket both readings; the small margins absorb rounding in the double
  // arithmetic and the cut to whole microseconds.
  const auto before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double secs = now_secs();
  const std::uint64_t micros = now_unix_micros();
  const auto after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(secs, before - 1e-6);
  EXPECT_LE(secs, after + 1e-6);
  EXPECT_GE(static_cast<double>(micros), (before - 1e-3) * 1e6);
  EXPECT_LE(static_cast<double>(micros), (after + 1e-3) * 1e6);
}

TEST(WallClock, OverrideDrivesBothReadingsAndClears) {
  {
    ClockOverride fixed([] { return 1709596800.25; });
    EXPECT_DOUBLE_EQ(now_secs(), 1709596800.25);
    // A fraction of .25 is exact in a double, so the microsecond count can be compared for
    // equality.
    EXPECT_EQ(now_unix_micros(), 1709596800250000u);
  }
  EXPECT_GT(now_secs(), 1.7e9);
  EXPECT_NE(now_secs(), 1709596800.25);
}

TEST(WallClock, OverrideMicrosClampAtTheEnds) {
  struct Case {
    const char* name;
    double secs;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"before_epoch", -5.0, 0},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 0},
      {"zero", 0.0, 0},
      {"past_u64", 1e300, std::numeric_limits<std::uint64_t>::max()},
      {"one_micro", 0.000001, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is unsigned, so -5 seconds gives 0 rather than wrapping to a huge count, and
    // 1e300 stops at the maximum.
    ClockOverride o([&] { return c.secs; });
    EXPECT_EQ(now_unix_micros(), c.want);
  }
}

TEST(WallClock, ReplacingAnOverrideTakesEffectAtOnce) {
  int calls = 0;
  ClockOverride o([&] {
    ++calls;
    return 42.5;
  });
  EXPECT_DOUBLE_EQ(now_secs(), 42.5);
  // Replaces the clock while `o` is still in scope; `calls` staying at 1 shows the earlier
  // function is no longer consulted.
  set_clock_for_test([] { return 7.0; });
  EXPECT_DOUBLE_EQ(now_secs(), 7.0);
  EXPECT_EQ(calls, 1);
}

// Stored microseconds follow the schema's backfill (truncation toward zero) and never wrap.
TEST(UnixMicros, TruncatesAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    double secs;
    std::int64_t want;
  } cases[] = {
      {"whole", 1.5, 1500000},
      {"quarter", 1700000000.25, 1700000000250000},
      {"below_a_micro", 0.0000009, 0},
      {"negative_truncates_toward_zero", -1.0000005, -1000000},
      {"nan", std::numeric_limits<double>::quiet_NaN(), 0},
      {"past_i64", 1e300, kMax},
      {"inf", std::numeric_limits<double>::infinity(), kMax},
      {"below_i64", -1e300, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -1.0000005 s is -1000000.5 microseconds: truncation gives -1000000, where rounding down
    // would give -1000001.
    EXPECT_EQ(unix_micros_of(c.secs), c.want);
  }
}

}  // namespace
}  // namespace velmoradb
