/*
 * Checks the bookkeeping of how much maintenance a store owes: writes since the last think, the
 * time of that think, open conflicts and pending triggers, plus the stored text of the last cycle.
 * The tests either use the normal write calls or plant raw values in the database, then read them
 * back through maintenance_debt and last_maintenance_cycle. Unreadable stored values come back as
 * zero or as no time rather than as an error.
 */
#include "engine/background/maintenance_ledger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write/record_batch.hpp"
#include "support/lifecycle_store.hpp"

namespace velmoradb {
namespace {

using testing_support::LifecycleStore;

// Text and third vector component both change with the index, so no two inputs of a batch are
// alike.
std::vector<RecordInput> batch_of(int n) {
  std::vector<RecordInput> out;
  for (int idx = 0; idx < n; ++idx) {
    RecordInput in;
    in.text = "batched memory " + std::to_string(idx);
    in.embedding = {0.5f, 0.25f, static_cast<float>(idx + 1), 1.0f};
    out.push_back(std::move(in));
  }
  return out;
}

TEST(MaintenanceDebt, FreshStoreOwesNothing) {
  LifecycleStore s;
  const MaintenanceDebt d = maintenance_debt(*s.e);
  EXPECT_EQ(d.writes_since_think, 0u);
  EXPECT_FALSE(d.last_think_at);
  EXPECT_EQ(d.open_conflicts, 0u);
  EXPECT_EQ(d.pending_triggers, 0u);
  // The answer has two layers: the read itself succeeds, and the value inside is empty because no
  // cycle has been stored yet.
  auto last = last_maintenance_cycle(*s.e);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_FALSE(*last);
}

TEST(MaintenanceDebt, CountsRecordsBatchesAndCorrections) {
  LifecycleStore s;
  const std::string first = s.add("one");
  s.add("two");
  s.add("three");
  auto batch = batch_of(2);
  ASSERT_TRUE(record_batch(*s.e, batch));
  ASSERT_TRUE(record_batch(*s.e, std::vector<RecordInput>{}));  // writes nothing, counts nothing
  Correction c;
  c.rid = first;
  c.reason = "re-rated";
  c.new_importance = 0.9;
  ASSERT_TRUE(correct(*s.e, c));
  // Three single records, two rows from the batch and one correction make 6, so a batch counts by
  // its rows and not as one write.
  EXPECT_EQ(maintenance_debt(*s.e).writes_since_think, 6u);

  // Neither insert names a status, so the rows start with the column defaults, which must count as
  // open and pending.
  s.exec("INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, detected_by, "
         "detection_reason, hlc, origin_actor) VALUES ('c1', 'minor', 'a', 'b', 1, 'x', 'y', x'00', 'a'), "
         "('c2', 'minor', 'a', 'b', 1, 'x', 'y', x'00', 'a')");
  s.exec("UPDATE conflicts SET status = 'resolved' WHERE conflict_id = 'c2'");
  s.exec("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, created_at, hlc, "
         "origin_actor) VALUES ('t1', 'decay', 0.5, 'r', 's', 1, x'00', 'a')");
  const MaintenanceDebt d = maintenance_debt(*s.e);
  EXPECT_EQ(d.open_conflicts, 1u);
  EXPECT_EQ(d.pending_triggers, 1u);
}

TEST(MaintenanceDebt, StoredCountParsing) {
  struct Case {
    const char* name;
    const char* stored;
    std::uint64_t want;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, and reads as 0 instead of being
  // clamped to the maximum. Trailing garbage also voids the whole number, so 12x is 0 and not 12.
  const Case kCases[] = {
      {"plain", "12", 12},
      {"spaced", "  12 \t", 12},
      {"plus_sign", "+7", 7},
      {"negative", "-1", 0},
      {"word", "abc", 0},
      {"empty", "", 0},
      {"two_to_the_64", "18446744073709551616", 0},
      {"max", "18446744073709551615", 18446744073709551615ull},
      {"trailing_garbage", "12x", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_writes_since_think(c.stored), c.want);
    LifecycleStore s;
    {
      // The inner scope gives the writer back before maintenance_debt reads, so the read does not
      // depend on working under a held writer lock.
      auto w = s.e->lock_writer();
      ASSERT_TRUE(meta_put(w, "writes_since_think", c.stored));
    }
    EXPECT_EQ(maintenance_debt(*s.e).writes_since_think, c.want);
  }
}

// SQLite's CAST reads a word as 0, so the next write after a corrupted counter stores "1".
TEST(MaintenanceDebt, WriteAfterAWordStoresOne) {
  LifecycleStore s;
  {
    auto w = s.e->lock_writer();
    ASSERT_TRUE(meta_put(w, "writes_since_think", "abc"));
  }
  s.add("after the word");
  EXPECT_EQ(s.one("SELECT value FROM meta WHERE key = 'writes_since_think'"), "1");
}

TEST(MaintenanceDebt, LastThinkAtParsing) {
  struct Case {
    const char* stored;
    std::optional<double> want;
  };
  // Text that is not a number gives no time at all; a 0 would pass for a real but very old think.
  const Case kCases[] = {{"1700000000", 1700000000.0}, {" 1700000000.25 ", 1700000000.25}, {"word", std::nullopt},
                         {"", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    LifecycleStore s;
    {
      auto w = s.e->lock_writer();
      ASSERT_TRUE(meta_put(w, "last_think_at", c.stored));
    }
    EXPECT_EQ(maintenance_debt(*s.e).last_think_at, c.want);
  }
}

TEST(MaintenanceDebt, LastCycleReadsTheStoredTextUnchanged) {
  LifecycleStore s;
  {
    auto w = s.e->lock_writer();
    // Parsing this text and writing it out compactly would lose the space after the colon, so the
    // equality below shows that the stored characters come back as they were.
    ASSERT_TRUE(store_maintenance_cycle(w, "{\"not\": \"parsed\"}"));
  }
  auto last = last_maintenance_cycle(*s.e);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, "{\"not\": \"parsed\"}");
}

}  // namespace
}  // namespace velmoradb
