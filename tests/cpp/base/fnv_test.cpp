/*
 * Checks the 64-bit FNV-1a hash against known values, for text and for byte spans, whole and in
 * pieces. Both overloads must agree on the same bytes.
 */
#include "base/fnv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoradb {
namespace {

TEST(Fnv1a64, PublishedVectors) {
  struct Case {
    std::string_view in;
    std::uint64_t want;
  };
  // Empty input hashes to the starting offset itself. The NUL row needs its explicit length, or
  // the view would be empty.
  const Case cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {std::string_view("\0", 1), 0xaf63bd4c8601b7dfULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(fnv1a64(c.in), c.want);
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(fnv1a64(std::span<const std::uint8_t>(bytes)), c.want);
  }
  // Holds only while the hash can be evaluated at compile time.
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
}

// The state after "foo" is all that "bar" needs, so data can be hashed as it arrives.
TEST(Fnv1a64, PiecewiseEqualsWhole) {
  EXPECT_EQ(fnv1a64_update(fnv1a64_update(kFnv64Offset, "foo"), "bar"), fnv1a64("foobar"));
  // Bytes above 0x7f must not be sign-extended.
  EXPECT_NE(fnv1a64("\xff"), fnv1a64("\x7f"));
  EXPECT_EQ(fnv1a64("\xff"), fnv1a64(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0xff})));
}

}  // namespace
}  // namespace velmoradb
