/*
 * Checks version 7 UUIDs from their bit layout up to the generator that orders them. make_uuid_v7
 * packs a millisecond time and two further fields, and the text and parse functions carry the
 * result to a string and back. UuidV7Generator keeps the last millisecond and a counter, so ids
 * keep increasing when the clock stalls, steps back or the counter runs out. Tests pass next_at a
 * fixed time to reach those cases without waiting on the real clock.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace velmoradb {
namespace {

std::uint64_t system_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The example value of RFC 9562, appendix A.6.
TEST(Uuid, Rfc9562ExampleLayout) {
  const Uuid id = make_uuid_v7(0x017F22E279B0, 0xCC3, 0x18C4DC0C0C07398F);
  EXPECT_EQ(uuid_to_string(id), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(uuid_unix_ms(id), 0x017F22E279B0u);
  EXPECT_EQ(uuid_version(id), 7);
  EXPECT_EQ(uuid_variant(id), 0b10);

  // Upper case input parses to the same id, though uuid_to_string writes lower case.
  auto parsed = parse_uuid("017F22E2-79B0-7CC3-98C4-DC0C0C07398F");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, id);
}

TEST(Uuid, FieldsWiderThanTheirSlotsAreMasked) {
  // With every input bit set, the version digit still reads 7 and the variant bits stay 10, which
  // turns the leading f of the fourth group into b.
  const Uuid id = make_uuid_v7(~0ULL, 0xFFFF, ~0ULL);
  EXPECT_EQ(uuid_to_string(id), "ffffffff-ffff-7fff-bfff-ffffffffffff");
}

// The separator, hex, brace and misplaced hyphen cases all have the right length of 36, so a
// length check alone would let them through.
TEST(Uuid, ParseRefusesMalformedText) {
  const char* cases[] = {
      "",
      "017f22e279b07cc398c4dc0c0c07398f",        // no hyphens
      "017f22e2-79b0-7cc3-98c4-dc0c0c07398",     // short
      "017f22e2-79b0-7cc3-98c4-dc0c0c07398f0",   // long
      "017f22e2_79b0-7cc3-98c4-dc0c0c07398f",    // wrong separator
      "017f22e2-79b0-7cc3-98c4-dc0c0c07398g",    // not hex
      "{17f22e2-79b0-7cc3-98c4-dc0c0c07398f",    // brace
      "017f22e-279b0-7cc3-98c4-dc0c0c07398f",    // hyphen misplaced
  };
  for (const char* text : cases) EXPECT_FALSE(parse_uuid(text).has_value()) << text;
}

TEST(Uuid, GeneratedIdsAreVersion7TextWithTheClockTime) {
  // The clock is sampled on both sides of the call, so the id's embedded time must fall between
  // the two.
  const std::uint64_t before = system_ms();
  const std::string text = new_uuid_v7();
  const std::uint64_t after = system_ms();

  ASSERT_EQ(text.size(), 36u);
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      EXPECT_EQ(text[pos], '-');
    } else {
      EXPECT_TRUE((text[pos] >= '0' && text[pos] <= '9') || (text[pos] >= 'a' && text[pos] <= 'f')) << text;
    }
  }
  EXPECT_EQ(text[14], '7');
  // The variant is the top two bits, 10, of this digit, which leaves only 8, 9, a and b.
  EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;

  auto id = parse_uuid(text);
  ASSERT_TRUE(id.has_value());
  EXPECT_GE(uuid_unix_ms(*id), before);
  EXPECT_LE(uuid_unix_ms(*id), after);
}

TEST(Uuid, TightLoopIsStrictlyIncreasing) {
  std::string prev = new_uuid_v7();
  for (int id_idx = 0; id_idx < 10000; ++id_idx) {
    std::string cur = new_uuid_v7();
    // Comparing strings is enough: with fixed width, lower case hex and hyphens in fixed places,
    // text order is the order of the bytes.
    ASSERT_LT(prev, cur) << "at " << id_idx;
    prev = std::move(cur);
  }
}

TEST(Uuid, SameMillisecondAndBackwardClockStillIncrease) {
  UuidV7Generator gen;
  const Uuid first = gen.next_at(5000);
  const Uuid same_ms = gen.next_at(5000);
  const Uuid stepped_back = gen.next_at(4000);
  EXPECT_LT(first, same_ms);
  EXPECT_LT(same_ms, stepped_back);
  EXPECT_EQ(uuid_unix_ms(same_ms), 5000u);
  EXPECT_EQ(uuid_unix_ms(stepped_back), 5000u);  // the timestamp never goes back
  const Uuid later = gen.next_at(6000);
  EXPECT_EQ(uuid_unix_ms(later), 6000u);
  EXPECT_LT(stepped_back, later);
}

TEST(Uuid, CounterOverflowBorrowsTheNextMillisecond) {
  UuidV7Generator gen;
  // The counter is 42 bits wide. Starting from 2^42 - 2, the next id takes 2^42 - 1, and the one
  // after has no count left in 7000, so it moves to 7001.
  gen.set_state_for_test(7000, (std::uint64_t{1} << 42) - 2);
  const Uuid last_in_ms = gen.next_at(7000);  // takes the counter's final value
  EXPECT_EQ(uuid_unix_ms(last_in_ms), 7000u);
  const Uuid borrowed = gen.next_at(7000);
  EXPECT_EQ(uuid_unix_ms(borrowed), 7001u);
  EXPECT_LT(last_in_ms, borrowed);
}

TEST(Uuid, ConcurrentCallersGetDistinctOrderedIds) {
  UuidV7Generator gen;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<Uuid>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own vector, and the outer vector is sized beforehand so these
    // references stay valid. Only the generator is shared.
    threads.emplace_back([&gen, &out = per_thread[t]] {
      // One fixed time for every call leaves the generator's counter as the only source of order.
      for (int k = 0; k < kPerThread; ++k) out.push_back(gen.next_at(1234));
    });
  }
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& ids : per_thread) {
    for (std::size_t k = 1; k < ids.size(); ++k) ASSERT_LT(ids[k - 1], ids[k]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace velmoradb
