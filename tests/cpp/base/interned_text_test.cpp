#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/interned_text.hpp"

namespace velmoradb {
namespace {

// Values made of one short text share its one copy; a long text is owned, copied with its value
// and freed with it; either reads as the text it was made of, through copies, moves, assignments
// and self-assignment.
TEST(InternedText, SharesShortTextsAndOwnsLongOnes) {
  const std::string long_text(InternedText::kMaxPooledBytes + 1, 'x');
  const InternedText a("episodic");
  const InternedText b(std::string("episodic"));
  EXPECT_TRUE(a.pooled_for_test());
  EXPECT_EQ(&a.str(), &b.str());
  InternedText owned(long_text);
  EXPECT_FALSE(owned.pooled_for_test());
  InternedText copy = owned;
  EXPECT_FALSE(copy.pooled_for_test());
  EXPECT_NE(&copy.str(), &owned.str());
  EXPECT_EQ(copy, owned);
  InternedText moved = std::move(copy);
  EXPECT_EQ(moved.str(), long_text);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from value reads as the empty text
  moved = moved;
  EXPECT_EQ(moved.str(), long_text);
  moved = a;
  EXPECT_EQ(moved, "episodic");
  owned = "semantic";
  EXPECT_TRUE(owned.pooled_for_test());
  EXPECT_EQ(InternedText().str(), "");
  EXPECT_EQ(InternedText(""), InternedText());
}

// Comparisons and conversions read as the texts' own, against every kind of text: a table of
// pairs compared both ways, with the optional field a record holds.
TEST(InternedText, ComparesAndConvertsAsItsText) {
  const std::string long_a(80, 'a');
  const std::string long_b = long_a + "b";
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"active", "active"}, {"active", "consolidated"}, {"", "a"}, {"a", ""}, {long_a, long_b}, {long_b, long_a},
      {long_a, long_a},     {"default", long_a}};
  for (const auto& [x, y] : pairs) {
    SCOPED_TRACE(x + " | " + y);
    const InternedText ix(x), iy(y);
    EXPECT_EQ(ix == iy, x == y);
    EXPECT_EQ(ix == y, x == y);
    EXPECT_EQ(y == ix, x == y);
    EXPECT_EQ(ix == std::string_view(y), x == y);
    EXPECT_EQ(ix == y.c_str(), x == y);
    EXPECT_EQ(ix < iy, x < y);
    EXPECT_EQ(ix < y, x < y);
    EXPECT_EQ(std::hash<InternedText>{}(ix), std::hash<std::string_view>{}(x));
    const std::string& as_ref = ix;
    EXPECT_EQ(as_ref, x);
    std::string assigned;
    assigned = ix;
    EXPECT_EQ(assigned, x);
    EXPECT_EQ(ix + "!", x + "!");
    const std::optional<InternedText> opt(ix);
    EXPECT_EQ(opt == std::optional<std::string>(y), x == y);
  }
  std::map<InternedText, int> ordered{{InternedText("b"), 2}, {InternedText("a"), 1}};
  EXPECT_EQ(ordered.begin()->first, "a");
}

// Threads making values of the same texts at once get the one pooled copy each.
TEST(InternedText, ThreadsShareThePooledCopy) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([t, &seen] {
      std::mt19937 rng(static_cast<unsigned>(t));
      const std::string* last = nullptr;
      for (int step = 0; step < 2000; ++step) {
        InternedText v("ns-shared-" + std::to_string(rng() % 50));
        if (v == "ns-shared-7") last = &v.str();
      }
      seen[t] = last;
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string* p : seen) EXPECT_EQ(p, &InternedText("ns-shared-7").str());
}

}  // namespace
}  // namespace velmoradb
