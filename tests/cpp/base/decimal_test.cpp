/*
 * Pins a strict reader of unsigned decimal text through one table of inputs. The whole text must
 * be digits, after one plus sign if the caller allows it, and the value may not exceed the
 * caller's bound. Whatever breaks a rule gives nullopt, not a partial or clamped value.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace velmoradb {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Held in 64 bits because the bound is passed as a 64-bit number, also for narrower targets.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

TEST(ParseUnsigned, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    // Inclusive: 4294967295 passes under kU32Max and 4294967296 does not.
    std::uint64_t max;
    PlusSign plus;
    std::optional<std::uint64_t> want;
  };
  // Leading zeros do not count towards overflow, however long the text gets. The wrapping row is 2
  // * 2^64, which would come out as 0 in 64-bit arithmetic. A minus is refused even before zero
  // and even where a plus is allowed. The embedded NUL needs its explicit length of 3, or the view
  // would stop after the "1".
  const Case kCases[] = {
      {"zero", "0", kU64Max, PlusSign::Refuse, 0},
      {"plain", "1234", kU64Max, PlusSign::Refuse, 1234},
      {"leading_zeros", "000042", kU64Max, PlusSign::Refuse, 42},
      {"only_zeros", "0000", kU64Max, PlusSign::Refuse, 0},
      {"u64_max", "18446744073709551615", kU64Max, PlusSign::Refuse, kU64Max},
      {"u64_max_plus_one", "18446744073709551616", kU64Max, PlusSign::Refuse, std::nullopt},
      {"far_past_u64", "99999999999999999999999", kU64Max, PlusSign::Refuse, std::nullopt},
      // A run that would wrap back into range if overflow were checked after the step.
      {"wraps_into_range", "36893488147419103232", kU64Max, PlusSign::Refuse, std::nullopt},
      {"leading_zeros_then_max", "00018446744073709551615", kU64Max, PlusSign::Refuse, kU64Max},
      {"u32_max", "4294967295", kU32Max, PlusSign::Refuse, kU32Max},
      {"u32_max_plus_one", "4294967296", kU32Max, PlusSign::Refuse, std::nullopt},
      {"max_zero", "1", 0, PlusSign::Refuse, std::nullopt},
      {"empty", "", kU64Max, PlusSign::Refuse, std::nullopt},
      {"minus", "-1", kU64Max, PlusSign::Refuse, std::nullopt},
      {"minus_zero", "-0", kU64Max, PlusSign::Allow, std::nullopt},
      {"plus_refused", "+5", kU64Max, PlusSign::Refuse, std::nullopt},
      {"plus_allowed", "+5", kU64Max, PlusSign::Allow, 5},
      {"plus_alone", "+", kU64Max, PlusSign::Allow, std::nullopt},
      {"two_plus", "++5", kU64Max, PlusSign::Allow, std::nullopt},
      {"leading_space", " 5", kU64Max, PlusSign::Refuse, std::nullopt},
      {"trailing_space", "5 ", kU64Max, PlusSign::Refuse, std::nullopt},
      {"inner_space", "1 2", kU64Max, PlusSign::Refuse, std::nullopt},
      {"space_after_plus", "+ 5", kU64Max, PlusSign::Allow, std::nullopt},
      {"trailing_newline", "7\n", kU64Max, PlusSign::Refuse, std::nullopt},
      {"exponent", "1e3", kU64Max, PlusSign::Refuse, std::nullopt},
      {"hex", "0x10", kU64Max, PlusSign::Refuse, std::nullopt},
      {"fraction", "1.0", kU64Max, PlusSign::Refuse, std::nullopt},
      {"fullwidth_digit", "\xEF\xBC\x95", kU64Max, PlusSign::Refuse, std::nullopt},
      {"embedded_nul", std::string_view("1\0" "2", 3), kU64Max, PlusSign::Refuse, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_unsigned(c.text, c.max, c.plus), c.want);
  }
}

}  // namespace
}  // namespace velmoradb
