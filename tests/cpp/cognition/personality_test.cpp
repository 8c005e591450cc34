/*
 * Exercises reading, deriving and setting the personality traits on a fresh store per test, then
 * inspects the rows with SQL. Reading returns the rows of personality_traits sorted by name, while
 * deriving returns them in its own order (warmth, depth, energy, attentiveness), so the same index
 * means a different trait in each result. The first derivation replaces the seeded scores and
 * later ones blend into them, raising the sample count and confidence as they go. A fixed clock
 * pins the time where a test compares timestamps.
 */
#include "cognition/personality.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::PersonalityTrait;
using testing_support::CognitionStore;
using testing_support::FixedClock;
using testing_support::kNow;

TEST(Personality, FreshStoreHasTheFourSeededTraitsByName) {
  CognitionStore s;
  auto p = cognition::get_personality(*s.e);
  ASSERT_TRUE(p) << p.error().message;
  // The values after each name are score, confidence, sample count and update time. A sample count
  // of 0 means no derivation has contributed to the score yet.
  EXPECT_EQ(p->traits, (std::vector<PersonalityTrait>{{"attentiveness", 0.5, 0.0, 0, 0.0},
                                                      {"depth", 0.5, 0.0, 0, 0.0},
                                                      {"energy", 0.5, 0.0, 0, 0.0},
                                                      {"warmth", 0.5, 0.0, 0, 0.0}}));
  EXPECT_EQ(p->updated_at, 0.0);
}

TEST(Personality, FirstDerivationOnAnEmptyStoreTakesTheDerivedValues) {
  CognitionStore s;
  FixedClock clock(kNow);
  auto p = cognition::derive_personality(*s.e);
  ASSERT_TRUE(p) << p.error().message;
  // With no earlier sample the derived value replaces the seeded 0.5 outright. A blend would have
  // left depth at 0.5 * 0.85 + 0.1 * 0.15 = 0.44 instead of 0.1.
  EXPECT_EQ(p->traits, (std::vector<PersonalityTrait>{{"warmth", 0.5, 0.05, 1, kNow},
                                                      {"depth", 0.1, 0.05, 1, kNow},
                                                      {"energy", 0.1, 0.05, 1, kNow},
                                                      {"attentiveness", 0.2, 0.05, 1, kNow}}));
  EXPECT_EQ(p->updated_at, kNow);
  auto stored = cognition::get_personality(*s.e);
  ASSERT_TRUE(stored) << stored.error().message;
  // Warmth is last here because reading sorts by name, although the derivation returned it first.
  EXPECT_EQ(stored->traits[3], (PersonalityTrait{"warmth", 0.5, 0.05, 1, kNow}));
  EXPECT_EQ(stored->updated_at, kNow);
}

TEST(Personality, LaterDerivationsBlendFifteenPercent) {
  CognitionStore s;
  FixedClock clock(kNow);
  ASSERT_TRUE(cognition::derive_personality(*s.e));
  // Valence -1 everywhere: derived warmth 0; five domains and 50 entities: depth 1.0.
  for (int idx = 0; idx < 5; ++idx)
    s.add("m", [idx](RecordInput& in) {
      in.valence = -1.0;
      in.domain = "d" + std::to_string(idx);
    });
  s.exec("UPDATE memories SET valence = -1.0");
  for (int idx = 0; idx < 50; ++idx) s.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('e" + std::to_string(idx) + "', 1.0, 1.0)");
  // Two conflicts, one resolved: attentiveness 0.2 + 0.1.
  s.conflict(ConflictType::Minor, "a", "b");
  s.conflict(ConflictType::Minor, "c", "d");
  s.exec("UPDATE conflicts SET status = 'resolved' WHERE memory_a = 'a'");
  auto p = cognition::derive_personality(*s.e);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->traits.size(), 4u);
  // The old score keeps 85% and the new one adds 15%: warmth comes to 0.425, depth to 0.235 and
  // attentiveness to 0.215. The indexes follow the derivation's order, not the sorted one.
  EXPECT_DOUBLE_EQ(p->traits[0].score, 0.5 * 0.85 + 0.0 * 0.15);
  EXPECT_DOUBLE_EQ(p->traits[1].score, 0.1 * 0.85 + 1.0 * 0.15);
  EXPECT_DOUBLE_EQ(p->traits[3].score, 0.2 * 0.85 + 0.3 * 0.15);
  for (const PersonalityTrait& t : p->traits) {
    EXPECT_EQ(t.sample_count, 2);
    // Confidence is 0.05 after one sample and 0.1 after two.
    EXPECT_DOUBLE_EQ(t.confidence, 0.1);
  }
}

TEST(Personality, SampleCountSaturatesInsteadOfWrapping) {
  CognitionStore s;
  // This is the largest signed 64-bit value, so adding one more sample would overflow. The count
  // must stay put and confidence must stop at 1.0.
  s.exec("UPDATE personality_traits SET sample_count = 9223372036854775807");
  auto p = cognition::derive_personality(*s.e);
  ASSERT_TRUE(p) << p.error().message;
  for (const PersonalityTrait& t : p->traits) {
    EXPECT_EQ(t.sample_count, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(t.confidence, 1.0);
  }
  // The minimum equals the type's maximum, which proves that no row wrapped or fell back.
  EXPECT_EQ(s.one("SELECT MIN(sample_count) FROM personality_traits"), "9223372036854775807");
}

TEST(Personality, SetTraitClampsAndReportsUnknownNames) {
  struct Case {
    const char* name;
    double score;
    bool found;
    const char* stored;
  };
  // Scores outside 0 to 1 are pulled to the nearer end. An unknown name is a successful call that
  // returns false, not an error.
  const Case kCases[] = {{"warmth", 1.7, true, "1.0"}, {"depth", -3, true, "0.0"}, {"energy", 0.25, true, "0.25"},
                         {"curiosity", 0.5, false, nullptr}};
  CognitionStore s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = cognition::set_personality_trait(*s.e, c.name, c.score);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.found);
    // Setting a score by hand does not count as a sample, so sample_count stays 0.
    if (c.stored)
      EXPECT_EQ(s.one(std::string("SELECT score || '|' || sample_count FROM personality_traits WHERE trait_name = '") +
                      c.name + "'"),
                std::string(c.stored) + "|0");
  }
  // The unknown name did not create a row.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM personality_traits"), "4");
}

TEST(Personality, NaNScoreIsRefusedByTheColumn) {
  CognitionStore s;
  // SQLite binds NaN as NULL. The Database error shows that the value got as far as the statement,
  // and the old score survives.
  auto r = cognition::set_personality_trait(*s.e, "warmth", std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(s.one("SELECT score FROM personality_traits WHERE trait_name = 'warmth'"), "0.5");
}

TEST(Personality, MissingTraitRowFailsTheDerivationAfterTheOnesBeforeIt) {
  CognitionStore s;
  s.exec("DELETE FROM personality_traits WHERE trait_name = 'energy'");
  s.exec("INSERT INTO personality_traits (trait_name) VALUES ('humour')");
  auto p = cognition::derive_personality(*s.e);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::Database);
  // Traits are written one by one in derivation order without a rollback: warmth and depth are
  // kept, energy fails, and attentiveness is never reached.
  EXPECT_EQ(s.rows("SELECT trait_name FROM personality_traits WHERE sample_count = 1 ORDER BY trait_name"),
            (std::vector<std::string>{"depth", "warmth"}));
  EXPECT_EQ(cognition::get_personality(*s.e).value().traits.size(), 4u);
}

}  // namespace
}  // namespace velmoradb
