/*
 * Runs whole maintenance cycles against a store and checks what they report, what they persist and
 * how they cope with a broken pass. A cycle takes an options struct and fills a report whose
 * optional fields stay empty for passes that are switched off or fail. Outside a dry run it also
 * saves the report's JSON and the think counters under meta keys, and the tests compare report,
 * stored text and keys with one another. A fixed clock or capturing sink has to be in place before
 * the cycle starts, since it reads the time and logs while it runs.
 */
#include "cognition/maintenance_cycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "engine/background/maintenance_ledger.hpp"
#include "engine/engine.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

// The ordered JSON type keeps insertion order, so comparing these lists checks the order of the
// fields as well as their names; the plain type would sort them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Gives nothing both for an absent key and for a failed read. The writer is taken for this one
// read and let go on return.
std::optional<std::string> meta(LifecycleStore& s, const char* key) {
  auto w = s.e->lock_writer();
  auto v = meta_get(*w, key);
  return v ? *v : std::nullopt;
}

TEST(MaintenanceCycle, DefaultCycleOnAnEmptyStore) {
  LifecycleStore s;
  FixedClock clock(1'700'000'000.5);
  diag::CaptureSink sink;
  const MaintenanceReport r = run_maintenance_cycle(*s.e, MaintenanceOptions{});
  auto text = maintenance_report_json(r);
  ASSERT_TRUE(text);
  const auto j = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ran_at", "think_consolidations", "think_conflicts_found",
                                                  "think_triggers_expired", "entities_linked", "relations_upserted",
                                                  "conflicts", "triggers", "importance", "split", "repair", "errors"}));
  EXPECT_EQ(j["ran_at"], 1'700'000'000.5);
  EXPECT_EQ(j["entities_linked"], 0);
  EXPECT_EQ(j["relations_upserted"], 0);
  EXPECT_EQ(keys_of(j["conflicts"]), (std::vector<std::string>{"dry_run", "open_before", "auto_resolved",
                                                               "routed_to_operator", "sample_resolved", "errors"}));
  EXPECT_EQ(j["triggers"].dump(),
            "{\"dry_run\":false,\"pending_before\":0,\"expired_overdue\":0,\"expired_over_cap\":0,\"pending_after\":0}");
  EXPECT_EQ(j["importance"].dump(),
            "{\"dry_run\":false,\"scanned\":0,\"adjusted\":0,\"total_drift\":0.0,\"sample_rids\":[]}");
  EXPECT_TRUE(j["split"].is_null());
  EXPECT_TRUE(j["repair"].is_null());
  EXPECT_EQ(j["errors"], nlohmann::ordered_json::array());
  // The default cycle runs think: an empty store gives its zero counts, not null.
  EXPECT_EQ(j["think_consolidations"], 0);
  EXPECT_EQ(j["think_conflicts_found"], 0);
  EXPECT_EQ(j["think_triggers_expired"], 0);

  auto stored = last_maintenance_cycle(*s.e);
  ASSERT_TRUE(stored && *stored);
  // The stored summary is the very text the report serializes to, byte for byte.
  EXPECT_EQ(**stored, *text);
  EXPECT_EQ(meta(s, "writes_since_think"), std::optional<std::string>("0"));
  // Think is stamped with the same instant as ran_at, and the half second survives as text.
  EXPECT_EQ(meta(s, "last_think_at"), std::optional<std::string>("1700000000.5"));
  auto events = sink.find("maintenance cycle complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "velmoradb::audit::maintenance");
}

TEST(MaintenanceCycle, DryRunChangesNoLedgerKey) {
  LifecycleStore s;
  s.add("something written");
  MaintenanceOptions o;
  o.dry_run = true;
  o.split_oversized = true;
  o.repair_artifacts = true;
  diag::CaptureSink sink;
  const MaintenanceReport r = run_maintenance_cycle(*s.e, o);
  // A dry run leaves think and entity linking unreported, while relation building reports a zero.
  EXPECT_FALSE(r.think_consolidations);
  EXPECT_FALSE(r.entities_linked);
  EXPECT_EQ(r.relations_upserted, std::optional<std::uint64_t>(0));
  ASSERT_TRUE(r.conflicts && r.triggers && r.importance && r.split && r.repair);
  EXPECT_TRUE(r.conflicts->dry_run && r.triggers->dry_run && r.importance->dry_run && r.split->dry_run && r.repair->dry_run);
  EXPECT_TRUE(r.errors.empty());
  // The one add above raised the counter to 1, and it stays there, unlike after a real cycle,
  // which sets it to 0.
  EXPECT_EQ(meta(s, "writes_since_think"), std::optional<std::string>("1"));
  EXPECT_FALSE(meta(s, "last_think_at"));
  EXPECT_FALSE(meta(s, "last_maintenance_cycle"));
  // Logging is not tied to persistence: the completion event appears although no summary was
  // saved.
  EXPECT_EQ(sink.find("maintenance cycle complete").size(), 1u);
}

TEST(MaintenanceCycle, EveryPassOffStillStampsAndStores) {
  LifecycleStore s;
  s.add("something written");
  // The values go in by position, in the order the struct declares its fields. A field added in
  // the middle would shift them, so this line has to change along with the struct.
  MaintenanceOptions o{false, false, false, 64, false, false, false, 500, false, 1500, false, false};
  const MaintenanceReport r = run_maintenance_cycle(*s.e, o);
  auto text = maintenance_report_json(r);
  ASSERT_TRUE(text);
  // ran_at comes from the real clock here, so the same JSON library formats it to get identical
  // digits.
  EXPECT_EQ(*text, "{\"ran_at\":" + nlohmann::json(r.ran_at).dump() +
                       ",\"think_consolidations\":null,\"think_conflicts_found\":null,\"think_triggers_expired\":null,"
                       "\"entities_linked\":null,\"relations_upserted\":null,\"conflicts\":null,\"triggers\":null,"
                       "\"importance\":null,\"split\":null,\"repair\":null,\"errors\":[]}");
  // The counter returns to 0 and last_think_at is set although think itself was switched off.
  EXPECT_EQ(meta(s, "writes_since_think"), std::optional<std::string>("0"));
  EXPECT_TRUE(meta(s, "last_think_at"));
  EXPECT_EQ(meta(s, "last_maintenance_cycle"), std::optional<std::string>(*text));
}

// A failing pass leaves its field empty, adds exactly one labelled entry, and the passes after it
// still report.
TEST(MaintenanceCycle, FailedPassesAreLabelledAndTheRestRun) {
  struct Case {
    const char* name;
    const char* sql;
    const char* label;
  };
  // Each statement breaks the schema under one pass. A label is the pass name followed by the
  // database message.
  const Case kCases[] = {
      {"triggers", "DROP TABLE trigger_log", "triggers: database error: no such table: trigger_log"},
      {"conflicts", "DROP TABLE conflicts", "conflicts: database error: no such table: conflicts"},
      {"importance", "ALTER TABLE memories RENAME COLUMN access_count TO hits",
       "importance: database error: no such column: access_count"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    s.exec(c.sql);
    MaintenanceOptions o;
    // These passes are off so that the one expected error comes from the pass named in the case.
    o.run_think = false;
    o.backfill_entities = false;
    o.auto_relate = false;
    o.split_oversized = true;
    const MaintenanceReport r = run_maintenance_cycle(*s.e, o);
    ASSERT_EQ(r.errors.size(), 1u) << (r.errors.empty() ? "" : r.errors[0]);
    // rfind from position 0 can match only at the start, which makes this a prefix test; text
    // after the label is accepted.
    EXPECT_EQ(r.errors[0].rfind(c.label, 0), 0u) << r.errors[0];
    EXPECT_TRUE(r.split);  // the last pass still ran
    if (std::string(c.name) == "triggers") EXPECT_FALSE(r.triggers);
    if (std::string(c.name) == "conflicts") EXPECT_FALSE(r.conflicts);
    if (std::string(c.name) == "importance") EXPECT_FALSE(r.importance);
    auto stored = last_maintenance_cycle(*s.e);
    ASSERT_TRUE(stored && *stored);
    // The error also reaches the stored summary, so the failure can still be read once the report
    // is gone.
    EXPECT_NE((*stored)->find(c.label), std::string::npos);
  }
}

TEST(MaintenanceCycle, SecondCycleReplacesTheStoredSummary) {
  LifecycleStore s;
  MaintenanceOptions o;
  o.run_think = false;
  {
    // The inner scope ends the first clock before the second is set, so the two never overlap.
    FixedClock clock(100.0);
    (void)run_maintenance_cycle(*s.e, o);
  }
  FixedClock clock(200.0);
  const MaintenanceReport second = run_maintenance_cycle(*s.e, o);
  auto stored = last_maintenance_cycle(*s.e);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *maintenance_report_json(second));
  EXPECT_EQ(nlohmann::json::parse(**stored)["ran_at"], 200.0);
}

}  // namespace
}  // namespace velmoradb
