/*
 * Runs the attribute claim pass over a real store and reads the resulting claims back with SQL.
 * Memories are added or inserted, their rows adjusted directly to set age and status, and then
 * `run` reports how many claims the pass produced. That count covers repeats too, so the tests
 * check the stored rows separately.
 */
#include "cognition/attribute_claim_pass.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using testing_support::CognitionStore;

// A failed pass is recorded as a test failure and returned as 0, so a caller expecting 0 still
// fails.
std::uint64_t run(CognitionStore& s) {
  auto n = cognition::ingest_attribute_claims(*s.e);
  EXPECT_TRUE(n) << n.error().message;
  return n ? *n : 0;
}

TEST(AttributeClaimPass, EachStatementBecomesOneClaimOfItsMemory) {
  CognitionStore s;
  EXPECT_EQ(run(s), 0u);
  const std::string rid = s.add("The deploy target is staging; the owner was dana", [](RecordInput& in) {
    in.namespace_ = "ops";
  });
  // The semicolon separates two statements, hence two claims; both take the memory's namespace and
  // rid, and the subject is stored in lower case.
  EXPECT_EQ(run(s), 2u);
  EXPECT_EQ(s.rows("SELECT src || '|' || rel_type || '|' || dst || '|' || namespace || '|' || source_memory_rid || "
                   "'|' || modality || '|' || polarity FROM claims WHERE extractor = 'attr_value_v1' ORDER BY src"),
            (std::vector<std::string>{"the deploy target|is|staging|ops|" + rid + "|asserted|1",
                                      "the owner|is|dana|ops|" + rid + "|asserted|1"}));
  // The same memories hand ingestion the same claims again; it keeps one row per claim.
  EXPECT_EQ(run(s), 2u);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1'"), "2");
}

TEST(AttributeClaimPass, ReadsOnlyTheNewest500ActiveMemories) {
  CognitionStore s;
  const std::string oldest = s.add("The oldest note is unread");
  s.set(oldest, "created_at = 1.0");
  // 500 newer memories without a statement, written as rows (more than the vector delta takes).
  s.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) INSERT INTO memories (rid, "
         "text, created_at, updated_at, last_access) SELECT 'bulk-' || i, 'note ' || i, 100.0 + i, 1.0, 1.0 FROM n");
  // The bulk rows date from 100 to 599, so they fill all 500 places and leave out the note dated
  // 1.
  EXPECT_EQ(run(s), 0u);
  const std::string gone = s.add("The tombstoned note is skipped");
  const std::string folded = s.add("The consolidated note is skipped");
  s.set(gone, "consolidation_status = 'tombstoned', created_at = 9999");
  s.set(folded, "consolidation_status = 'consolidated', created_at = 9999");
  // Both notes are now the newest rows, so their status alone keeps them out.
  EXPECT_EQ(run(s), 0u);
  s.set(oldest, "created_at = 9999");
  EXPECT_EQ(run(s), 1u);
}

}  // namespace
}  // namespace velmoradb
