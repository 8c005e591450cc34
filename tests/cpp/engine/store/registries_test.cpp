/*
 * Exercises the registry seeding and the possessive-alias migration against real SQL tables,
 * checking both the returned results and the rows left behind. Both operations are meant to be
 * repeatable: a second run fills gaps but leaves existing rows as they are. Each test builds its
 * own connection, so no rows carry over between tests. Where timestamps are asserted, a FixedClock
 * has to be alive while the operation runs, because the expected rows contain its value.
 */
#include "engine/store/registries.hpp"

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

TEST(MoveRegistries, SeedAddsOnlyWhatIsMissing) {
  Connection c = schema_store();
  {
    // The inner scope ends this clock before the one at 2000.0 is created, so a row's
    // introduced_at reveals which seeding run wrote it.
    FixedClock clock(1000.5);
    ASSERT_TRUE(seed_move_registries(c));
  }
  // Equal MIN and MAX prove that all 13 rows carry the same timestamp, not just one sampled row.
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*), MIN(introduced_at), MAX(introduced_at) FROM move_type_registry WHERE status = 'active'"),
            std::vector<std::string>{"13|1000.5|1000.5"});
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM inference_basis_registry WHERE status = 'active'"), std::vector<std::string>{"5"});
  // A horizon may be absent, as for quarantine, and the 30-day value of 2592000000 ms does not fit
  // a signed 32-bit integer.
  EXPECT_EQ(sql_rows(c, "SELECT move_type, default_expected_evaluation_horizon_ms FROM move_type_registry WHERE move_type IN "
                    "('analogy', 'quarantine', 'hypothesis_generation') ORDER BY move_type"),
            (std::vector<std::string>{"analogy|60000", "hypothesis_generation|2592000000", "quarantine|NULL"}));
  EXPECT_EQ(sql_rows(c, "SELECT description FROM move_type_registry WHERE move_type IN ('source_audit', 'contradiction_triage') "
                    "ORDER BY move_type"),
            (std::vector<std::string>{"Structured evaluation of a \u0393(c) contest signature",
                                      "Inspect and reweight claims from a shared source (requires \u03c8_ancestral < 1.0)"}));

  // Sets up both situations for the second run: an edited row that must survive, and deleted rows
  // that must return. Afterwards analogy keeps its old text and 1000.5, while compression comes
  // back with 2000.0.
  ASSERT_TRUE(c.exec("UPDATE move_type_registry SET status = 'deprecated', description = 'old' WHERE move_type = 'analogy';"
                     "DELETE FROM move_type_registry WHERE move_type = 'compression';"
                     "DELETE FROM inference_basis_registry WHERE basis_type = 'human_annotation';"));
  {
    FixedClock clock(2000.0);
    ASSERT_TRUE(seed_move_registries(c));
  }
  EXPECT_EQ(sql_rows(c, "SELECT move_type, status, description, introduced_at FROM move_type_registry WHERE move_type IN "
                    "('analogy', 'compression', 'ladder_up') ORDER BY move_type"),
            (std::vector<std::string>{"analogy|deprecated|old|1000.5",
                                      "compression|active|Consolidate a source span into a compressed artifact|2000.0",
                                      "ladder_up|active|Abstract a specific claim to a more general proposition|1000.5"}));
  // There is no status filter here, so 5 means the deleted basis was restored and nothing was
  // duplicated.
  EXPECT_EQ(sql_rows(c, "SELECT COUNT(*) FROM inference_basis_registry"), std::vector<std::string>{"5"});
}

TEST(MoveRegistries, FailureIsDatabase) {
  auto c = Connection::open_rw(":memory:");
  ASSERT_TRUE(c);
  // The bare in-memory database has no tables to seed, and the failure must arrive as an error
  // value with a kind callers can test.
  auto st = seed_move_registries(*c);  // no schema
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Database);
}

struct AliasCase {
  const char* name;
  std::vector<std::string> entities;
  std::vector<std::string> want_aliases;  // "alias>canonical", ordered by alias
  // Filled by position as inserted, then considered; {0, 2} means two names were examined and no
  // alias was written.
  PossessiveAliasReport want;
};

// Considered counts names holding an ASCII apostrophe, wherever it stands, so O'Brien counts and a
// name with U+2019 does not. Possessive endings are stripped repeatedly: Bob's's becomes Bob's,
// then Bob. A base that is empty or still has an apostrophe yields no alias, even when O'Brien
// exists as an entity. Matching ignores case beyond ASCII: the Kelvin sign U+212A lowers to k, so
// kim's finds that spelling. If several entities match, the lowest in byte order wins, as Anna
// (0x41) does over anna (0x61).
const AliasCase kAliasCases[] = {
    {"plain possessive", {"Anna", "Anna's"}, {"Anna's>Anna"}, {1, 1}},
    {"lookup ignores case", {"anna", "Anna's"}, {"Anna's>anna"}, {1, 1}},
    {"first name in byte order wins", {"anna", "Anna", "ANNA's"}, {"ANNA's>Anna"}, {1, 1}},
    {"bare apostrophe ending", {"James", "James'"}, {"James'>James"}, {1, 1}},
    {"capital S and repeats", {"Bob", "Bob's's", "BOB'S"}, {"BOB'S>Bob", "Bob's's>Bob"}, {2, 2}},
    {"inner apostrophe only", {"O'Brien", "O"}, {}, {0, 1}},
    {"base keeps an apostrophe", {"O'Brien", "O'Brien's"}, {}, {0, 2}},
    {"empty base", {"'s", "'"}, {}, {0, 2}},
    {"no base entity", {"Carol's"}, {}, {0, 1}},
    {"typographic quote is no apostrophe", {"Anna", "Anna\u2019s"}, {}, {0, 0}},
    {"unicode lower case", {"\u00c9mile's", "\u00e9mile"}, {"\u00c9mile's>\u00e9mile"}, {1, 1}},
    {"unicode base of an ASCII-free name", {"\u00c9MILE", "\u00e9mile's"}, {"\u00e9mile's>\u00c9MILE"}, {1, 1}},
    {"a non-ASCII name lowering to ASCII", {"\u212aim", "kim's"}, {"kim's>\u212aim"}, {1, 1}},
    {"no apostrophe in any name", {"Anna", "Bob", "\u00c9mile"}, {}, {0, 0}},
};

TEST(PossessiveAliases, Table) {
  for (const AliasCase& tc : kAliasCases) {
    SCOPED_TRACE(tc.name);
    // A fresh store per case keeps one case's entities from serving as bases for another.
    Connection c = schema_store();
    for (const std::string& name : tc.entities) {
      auto stmt = c.prepare("INSERT INTO entities (name, first_seen, last_seen) VALUES (?1, 0, 0)");
      ASSERT_TRUE(stmt);
      // Binding lets names with apostrophes go in unescaped.
      stmt->bind(1, name);
      ASSERT_TRUE(stmt->exec());
    }
    auto report = migrate_possessive_aliases(c);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->inserted, tc.want.inserted);
    EXPECT_EQ(report->considered, tc.want.considered);
    EXPECT_EQ(sql_rows(c, "SELECT alias || '>' || canonical_name FROM entity_aliases ORDER BY alias"), tc.want_aliases);

    // Considered stays the same because the entities are unchanged, while inserted drops to zero
    // because the aliases now exist.
    auto again = migrate_possessive_aliases(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->inserted, 0u) << "a second run inserts nothing";
    EXPECT_EQ(again->considered, tc.want.considered);
  }
}

TEST(PossessiveAliases, RowShapeAndExistingAliasesKept) {
  Connection c = schema_store();
  // Doubled quotes are SQL escapes for one apostrophe. Lee's already has an alias in the default
  // namespace, whereas Anna's has one only in work.
  ASSERT_TRUE(c.exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Anna', 0, 0), ('Anna''s', 0, 0), "
                     "('Lee', 0, 0), ('Lee''s', 0, 0);"
                     "INSERT INTO entity_aliases (alias, canonical_name, namespace, source, created_at) VALUES "
                     "('Lee''s', 'Somebody', 'default', 'explicit', 1.0), ('Anna''s', 'Other', 'work', 'explicit', 1.0);"));
  FixedClock clock(1234.5);
  auto report = migrate_possessive_aliases(c);
  ASSERT_TRUE(report);
  // Only Anna's is added: an alias in another namespace does not block it, but the existing
  // default one for Lee's does, even though it points to Somebody rather than Lee.
  EXPECT_EQ(report->inserted, 1u);
  EXPECT_EQ(sql_rows(c, "SELECT alias, canonical_name, namespace, source, created_at FROM entity_aliases ORDER BY alias, namespace"),
            (std::vector<std::string>{"Anna's|Anna|default|possessive_migration_v1|1234.5",
                                      "Anna's|Other|work|explicit|1.0", "Lee's|Somebody|default|explicit|1.0"}));
}

}  // namespace
}  // namespace velmoradb
