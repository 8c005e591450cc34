/*
 * Pins down how short sentences become lower-cased subject, "is", value claims. A table runs whole
 * texts through extract_attribute_claims, which yields the claims of a text in order and an empty
 * list where a clause is unusable. The second test checks the steps beneath it: phrase cleaning,
 * word iteration and the parsing of one clause.
 */
#include "cognition/attribute_claims.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoradb::cognition {
namespace {

using Claims = std::vector<AttributeClaim>;

// The value may hold six words but not seven: the flag row ending in indigo passes, the one with
// violet gives nothing. A leading # drops the word, while "(#status)" keeps it because the bracket
// comes first.
TEST(AttributeClaims, Table) {
  struct Case {
    const char* text;
    Claims want;
  } cases[] = {
      {"Alice is a software engineer.", {{"alice", "is", "software engineer"}}},
      {"The sky was blue; Bob's car is currently red", {{"the sky", "is", "blue"}, {"bob's car", "is", "red"}}},
      {"Alice is now the lead", {{"alice", "is", "lead"}}},
      {"Alice is very happy now", {{"alice", "is", "very happy now"}}},
      {"Is it done?", {}},
      {"123 is 456", {}},
      {"Version 2 is 5", {{"version 2", "is", "5"}}},
      {"The flag is red orange yellow green blue indigo violet", {}},
      {"The flag is red orange yellow green blue indigo", {{"the flag", "is", "red orange yellow green blue indigo"}}},
      {"One two three four five six seven is red", {}},
      {"#status is done", {}},
      {"(#status) is done", {{"status", "is", "done"}}},
      {"Prices are up 5%", {{"prices", "is", "up 5"}}},
      {"Node.js is fast", {{"js", "is", "fast"}}},
      {"Tom was sure the plan is good", {{"tom", "is", "sure the plan is good"}}},
      {"They were  THE  champions\nWe were", {{"they", "is", "champions"}}},
      {"Nothing to see here", {}},
      {"..;;!?\n", {}},
      {"", {}},
      {"The answer is the", {}},  // only filler after the copula
      {"\u00c9LODIE is \u00e0 Paris", {{"\u00e9lodie", "is", "\u00e0 paris"}}},
      {"x-ray is well-known!", {{"x-ray", "is", "well-known"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_attribute_claims(c.text), c.want);
  }
}

TEST(AttributeClaims, CleanWords) {
  constexpr std::string_view kStrip[] = {"the", "a"};
  // Strip words go only from the front and match by exact case: "the a" is removed, "The" ends the
  // stripping, and the last "the" stays.
  EXPECT_EQ(clean_phrase("  the a The (x) #tag -- 'ok'  the ", kStrip), "The x -- ok the");  // hyphens are kept
  EXPECT_EQ(clean_phrase("the the", kStrip), "");
  WordIterator words("#a !! b-c, #d e");
  // "#a" is a tag and "!!" has nothing left once cleaned, so both are passed over.
  EXPECT_EQ(next_clean_word(words), std::optional<std::string_view>("b-c"));
  EXPECT_EQ(next_clean_word(words), std::optional<std::string_view>("e"));
  EXPECT_EQ(next_clean_word(words), std::nullopt);
  EXPECT_EQ(parse_attribute_clause("  Alice   are  Tall "), (AttributeClaim{"alice", "is", "tall"}));
}

}  // namespace
}  // namespace velmoradb::cognition
