#include <gtest/gtest.h>

#include <string>

#include "engine/graph/extraction.hpp"
#include "knowledge/extraction.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;

TEST(EntityAliases, ResolveLooksInTheNamespaceThenDefaultThenKeepsTheName) {
  auto e = open_memory_engine(4);
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
                        "('Bob', 'Robert', 'work', 0), ('Bob', 'Bobby', 'default', 0), ('Al', 'Alice', 'default', 0), "
                        "('Robert', 'Rob', 'work', 0)")
                    .has_value());
  }
  struct Case {
    const char* name;
    const char* ns;
    const char* want;
  } cases[] = {
      {"Bob", "work", "Robert"},    // own namespace first
      {"Bob", "home", "Bobby"},     // then 'default'
      {"Al", "work", "Alice"},      // only in 'default'
      {"Carol", "work", "Carol"},   // no row: the name itself
      {"Robert", "home", "Robert"}, // a row in another namespace is not used
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_entity_alias(*e, c.name, c.ns), c.want) << c.name << " in " << c.ns;
  }
  // One step only: "Bob" in work is "Robert", not "Rob" (the alias of Robert).
  EXPECT_EQ(resolve_entity_alias(*e, "Bob", "work"), "Robert");
}

TEST(EntityNames, NamesWithoutWordsOrLettersAreNoise) {
  EXPECT_TRUE(knowledge::is_noise_entity_name(""));
  EXPECT_TRUE(knowledge::is_noise_entity_name("   "));
  EXPECT_TRUE(knowledge::is_noise_entity_name("2024"));
  EXPECT_TRUE(knowledge::is_noise_entity_name("42 - 7"));
  EXPECT_FALSE(knowledge::is_noise_entity_name("Alice"));
  EXPECT_FALSE(knowledge::is_noise_entity_name("Zoë"));
}

}  // namespace
}  // namespace velmoradb
