/*
 * Checks that seeding fills the substitution tables with the built-in categories and members, that
 * a second run repairs gaps without touching other rows, and that a database error reaches the
 * caller. The tests run seed_substitution_categories under a FixedClock and then read the tables
 * with raw SQL, so ids, text forms and timestamps are pinned exactly. Expected rows are written as
 * columns joined by '|', with a null shown as NULL.
 */
#include "engine/conflicts/conflict_seed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::schema_store;
using testing_support::sql_rows;

// Counts members with status 'active', so pending ones are left out. Sorting by name fixes the row
// order that the expected list relies on.
const char* const kCategoryListing =
    "SELECT c.id, c.name, c.conflict_mode, c.status, (SELECT COUNT(*) FROM substitution_members m WHERE m.category_id = "
    "c.id AND m.status = 'active') FROM substitution_categories c ORDER BY c.name";

TEST(SubstitutionSeed, EightCategoriesWithTheirMembers) {
  Connection c = schema_store();
  {
    // The reading has a fractional part, so a timestamp cut to whole seconds would fail the
    // created_at checks below.
    FixedClock clock(1700000000.5);
    ASSERT_TRUE(seed_substitution_categories(c));
  }
  EXPECT_EQ(sql_rows(c, kCategoryListing),
            (std::vector<std::string>{
                "seed_cloud_providers|cloud_providers|exclusive|active|8", "seed_databases|databases|exclusive|active|15",
                "seed_editors_tools|editors_tools|exclusive|active|6", "seed_frameworks|frameworks|exclusive|active|12",
                "seed_infrastructure|infrastructure|exclusive|active|8",
                "seed_llm_providers|llm_providers|exclusive|active|6",
                "seed_programming_languages|programming_languages|exclusive|active|15",
                "seed_roles|roles|exclusive|active|10"}));
  // Every built-in row carries the seed provenance and one clock reading.
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM substitution_members WHERE confidence = 0.95 AND source = 'seed' AND "
                    "origin_actor = 'seed' AND hlc = zeroblob(16) AND created_at = 1700000000.5 AND updated_at = created_at"),
            std::vector<std::string>{"80"});
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM substitution_categories WHERE origin_actor = 'seed' AND hlc = zeroblob(16) AND "
                    "created_at = 1700000000.5 AND updated_at = created_at"),
            std::vector<std::string>{"8"});
  // Next.js is looked up as nextjs and VS Code as vscode, while lower() gives next.js and vs code,
  // hence the count of 2.
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM substitution_members WHERE token_normalized != lower(token_display)"),
            std::vector<std::string>{"2"})
      << "only Next.js and VS Code have a lookup form other than their lower case";
  // A member id is the category id, an underscore and the normalized token, so VS Code becomes
  // seed_editors_tools_vscode and C# keeps its sign. Hints are stored as JSON text; a token
  // without hints holds a null, not an empty list.
  EXPECT_EQ(sql_rows(c, "SELECT id, category_id, token_normalized, token_display, context_hint FROM substitution_members "
                    "WHERE token_display IN ('Next.js', 'VS Code', 'C#', 'Go', 'mobile', 'Meta', 'Redis') ORDER BY id"),
            (std::vector<std::string>{
                "seed_databases_redis|seed_databases|redis|Redis|NULL",
                "seed_editors_tools_vscode|seed_editors_tools|vscode|VS Code|NULL",
                "seed_frameworks_nextjs|seed_frameworks|nextjs|Next.js|NULL",
                "seed_llm_providers_meta|seed_llm_providers|meta|Meta|[\"ai\",\"llm\",\"llama\",\"model\"]",
                "seed_programming_languages_c#|seed_programming_languages|c#|C#|NULL",
                "seed_programming_languages_go|seed_programming_languages|go|Go|[\"language\",\"backend\",\"compile\","
                "\"golang\"]",
                "seed_roles_mobile|seed_roles|mobile|mobile|[\"engineer\",\"developer\",\"ios\",\"android\",\"role\"]"}));
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL"),
            std::vector<std::string>{"16"});
  EXPECT_EQ(sql_rows(c, "SELECT token_normalized FROM substitution_members WHERE category_id = 'seed_databases' ORDER BY "
                    "token_normalized LIMIT 1"),
            std::vector<std::string>{"cassandra"});
}

TEST(SubstitutionSeed, ReseedRestoresMissingRowsAndKeepsTheRest) {
  Connection c = schema_store();
  {
    FixedClock clock(100.0);
    ASSERT_TRUE(seed_substitution_categories(c));
  }
  // Sets up three situations for the reseed: a built-in row that is gone, a built-in row that was
  // edited, and a row that is no part of the seed. Just the first may be changed.
  ASSERT_TRUE(c.exec(
      "DELETE FROM substitution_members WHERE id = 'seed_databases_redis';"
      "UPDATE substitution_members SET confidence = 1.0, updated_at = 150.0 WHERE id = 'seed_databases_mysql';"
      "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, confidence, source, status, "
      "created_at, updated_at, hlc, origin_actor) VALUES ('u1', 'seed_databases', 'postgres', 'Postgres', 0.7, "
      "'llm_suggested', 'pending', 120.0, 120.0, x'01', 'me');"));
  // Taken after the edits, so the snapshot holds mysql at 1.0 and the pending u1 row; a reseed
  // that reset either would differ from it.
  auto before_other = sql_rows(c, "SELECT * FROM substitution_members WHERE id != 'seed_databases_redis' ORDER BY id");
  auto before_categories = sql_rows(c, "SELECT * FROM substitution_categories ORDER BY id");
  {
    // A later reading than the first seeding tells the two runs apart: the restored row must show
    // 200.0 as its creation time.
    FixedClock clock(200.0);
    ASSERT_TRUE(seed_substitution_categories(c));
  }
  EXPECT_EQ(sql_rows(c, "SELECT * FROM substitution_members WHERE id != 'seed_databases_redis' ORDER BY id"), before_other);
  EXPECT_EQ(sql_rows(c, "SELECT * FROM substitution_categories ORDER BY id"), before_categories);
  EXPECT_EQ(sql_rows(c, "SELECT token_display, confidence, source, status, created_at FROM substitution_members WHERE id = "
                    "'seed_databases_redis'"),
            std::vector<std::string>{"Redis|0.95|seed|active|200.0"});
}

TEST(SubstitutionSeed, FailureIsDatabase) {
  // Opened directly and not through schema_store, so the in-memory database has no substitution
  // tables and the seeding SQL fails.
  auto c = Connection::open_rw(":memory:");
  ASSERT_TRUE(c);
  auto st = seed_substitution_categories(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb
