/*
 * Runs whole think passes over a prepared store and checks the returned result against what the
 * pass left in the database. A pass drains pending ops, expires overdue triggers, consolidates,
 * scans for conflicts, mines patterns, updates the personality and stores trigger candidates, then
 * stamps meta and logs a think op. The configuration switches individual steps on or off, and step
 * hooks replace consolidation and pattern mining with canned answers. Two trigger builders, for
 * sessions and for patterns, are also called directly with made-up input. Time-dependent tests
 * hold a fixed clock for the duration of the pass.
 */
#include "cognition/think.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/uuid.hpp"
#include "engine/write_rows/oplog.hpp"
#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::ThinkConfig;
using cognition::ThinkResult;
using cognition::Trigger;
using testing_support::CognitionStore;
using testing_support::FixedClock;
using testing_support::kNow;
using testing_support::sql_num;

// Installs step hooks for its lifetime, so no test leaks them into the next.
class StepHooks {
 public:
  // The hooks are process-wide state, so two of these objects must not overlap: the later one
  // overwrites the earlier one's hooks.
  explicit StepHooks(cognition::ThinkStepHooks h) { cognition::set_think_step_hooks_for_test(std::move(h)); }
  ~StepHooks() { cognition::set_think_step_hooks_for_test({}); }
  // A copy would clear the hooks when it was destroyed, while the original still counted on them.
  StepHooks(const StepHooks&) = delete;
  StepHooks& operator=(const StepHooks&) = delete;
};

// A failed pass is reported but not fatal here: the caller goes on with a default result.
ThinkResult think_ok(CognitionStore& s, const ThinkConfig& c = {}) {
  auto r = cognition::think(*s.e, c);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::move(*r) : ThinkResult{};
}

// summary_sql is inserted as an SQL expression, so callers pass NULL or a literal with its own
// quotes. topics is placed inside quotes and must not contain a single quote.
void add_ended_session(CognitionStore& s, double ended_at, const std::string& summary_sql, int memories,
                       const std::string& topics) {
  s.exec("INSERT INTO sessions (session_id, client_id, status, started_at, ended_at, summary, memory_count, topics) "
         "VALUES ('" + new_uuid_v7() + "', 'cli', 'ended', 1.0, " + sql_num(ended_at) + ", " + summary_sql + ", " +
         std::to_string(memories) + ", '" + topics + "')");
}

TEST(Think, FreshStoreWithDefaults) {
  CognitionStore s;
  FixedClock clock(kNow);
  diag::CaptureSink sink;
  ThinkResult r = think_ok(s);
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(r.consolidation_count, 0u);
  EXPECT_EQ(r.conflicts_found, 0u);
  EXPECT_EQ(r.patterns_new, 0u);
  EXPECT_EQ(r.patterns_updated, 0u);
  EXPECT_EQ(r.expired_triggers, 0u);
  EXPECT_TRUE(r.personality_updated);
  // This is kNow written as whole seconds, which the fixed clock makes predictable.
  EXPECT_EQ(s.one("SELECT value FROM meta WHERE key = 'last_think_at'"), "1800000000");
  EXPECT_EQ(s.one("SELECT value FROM meta WHERE key = 'writes_since_think'"), "0");
  // IFNULL is needed because joining NULL with || would turn the whole row into NULL. The op has
  // no target, and its JSON keys are in alphabetical order.
  EXPECT_EQ(s.one("SELECT payload || '|' || IFNULL(target_rid, 'none') FROM oplog WHERE op_type = 'think'"),
            R"({"conflicts_found":0,"consolidation_count":0,"new_patterns":0,"triggers_count":0}|none)");
  // Nothing was pending, so the drain stays silent.
  EXPECT_TRUE(sink.find("think: drained materializer backlog").empty());
  EXPECT_EQ(s.one("SELECT sample_count FROM personality_traits WHERE trait_name = 'warmth'"), "1");
}

TEST(Think, DrainsAtMost4096PendingOps) {
  CognitionStore s;
  // Writes 5000 unapplied ops straight into the table. One pass applies 4096 of them and leaves
  // 904.
  s.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO oplog (op_id, op_type, timestamp, payload, applied, hlc) "
         "SELECT printf('op-%05d', i), 'forget', 1.0, '{}', 0, X'00' FROM n");
  // The rows bypassed the engine's own write path, so its count of pending ops has to be rebuilt
  // before think relies on it.
  ASSERT_TRUE(recount_pending_ops_for_test(*s.e));
  diag::CaptureSink sink;
  think_ok(s);
  // Exactly 904 also means that the think op itself is not left waiting to be applied.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE applied = 0"), "904");
  auto drained = sink.find("think: drained materializer backlog");
  ASSERT_EQ(drained.size(), 1u);
  ASSERT_EQ(drained[0].fields.size(), 1u);
  EXPECT_EQ(drained[0].fields[0].name, "applied");
  EXPECT_EQ(std::get<std::uint64_t>(drained[0].fields[0].value), 4096u);
}

TEST(Think, ConflictScanOffKeepsTheWriteCounter) {
  CognitionStore s;
  FixedClock clock(kNow);
  s.exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('writes_since_think', '7')");
  // One person living in two places is what the scan would report if it ran.
  s.relate("alice", "paris", "lives_in");
  s.relate("alice", "london", "lives_in");
  ThinkConfig c;
  c.run_conflict_scan = false;
  // Claim extraction is asked for, yet no claims appear below: it belongs to the conflict scan and
  // is skipped along with it.
  c.extract_attribute_claims = true;
  s.add("The build is green");
  // Set again after the writes above, so that the 7 read at the end shows only what think did to
  // the counter. The row exists because of the earlier INSERT OR REPLACE.
  s.exec("UPDATE meta SET value = '7' WHERE key = 'writes_since_think'");
  ThinkResult r = think_ok(s, c);
  EXPECT_EQ(r.conflicts_found, 0u);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM conflicts"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1'"), "0");
  EXPECT_EQ(s.one("SELECT value FROM meta WHERE key = 'writes_since_think'"), "7");
  // The pass is still stamped as done; only the write counter depends on the scan.
  EXPECT_EQ(s.one("SELECT value FROM meta WHERE key = 'last_think_at'"), "1800000000");
}

TEST(Think, ConflictsFoundIsTheGrowthAcrossTheScans) {
  CognitionStore s;
  s.relate("alice", "paris", "lives_in");
  s.relate("alice", "london", "lives_in");
  // A conflict from before the pass must not be counted, hence the minus one below.
  s.conflict(ConflictType::Minor, "earlier", "pair");
  ThinkResult r = think_ok(s);
  // The edge scan and the claim scan each see the two places.
  const auto grown = std::stoull(s.one("SELECT COUNT(*) FROM conflicts")) - 1;
  EXPECT_GE(grown, 1u);
  EXPECT_EQ(r.conflicts_found, grown);
  // Read before the second pass, while there is still only one think op in the log.
  EXPECT_EQ(nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'think'"))["conflicts_found"], grown);
  // Nothing new the second time.
  EXPECT_EQ(think_ok(s).conflicts_found, 0u);
}

TEST(Think, AttributeClaimPassFeedsTheClaimScan) {
  struct Case {
    const char* name;
    bool encrypted;
    const char* claims;
  };
  // Two sentences of the form "The X is Y" give two claims. On an encrypted store the pass
  // extracts none.
  const Case kCases[] = {{"clear", false, "2"}, {"encrypted_skips", true, "0"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s(c.encrypted);
    s.add("The deploy target is staging. The owner is dana");
    ThinkConfig cfg;
    cfg.extract_attribute_claims = true;
    think_ok(s, cfg);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1'"), c.claims);
  }
}

TEST(Think, FiresCandidatesUnderCooldownAndCutsTheResult) {
  CognitionStore s;
  FixedClock clock(kNow);
  // A half life of 0 makes all twelve memories due for a decay review, more than the detector's
  // cap of ten.
  for (int idx = 0; idx < 12; ++idx)
    s.set(s.add("m" + std::to_string(idx)), "importance = " + sql_num(0.5 + idx / 100.0) + ", half_life = 0");
  s.exec("UPDATE memories SET embedding = NULL");  // no redundancy candidates
  ThinkConfig c;
  // This limit cuts the returned list, not what is stored: eleven candidates are logged and ten
  // come back.
  c.max_triggers = 10;
  c.run_consolidation = false;
  ThinkResult r = think_ok(s, c);
  // Ten decay reviews (the detector's cap) and one consolidation-readiness candidate are stored;
  // ten come back, most urgent first.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log"), "11");
  ASSERT_EQ(r.triggers.size(), 10u);
  for (std::size_t idx = 1; idx < r.triggers.size(); ++idx)
    EXPECT_GE(r.triggers[idx - 1].urgency, r.triggers[idx].urgency);
  EXPECT_EQ(nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'think'"))["triggers_count"], 10);
  // A second pass stores nothing new: every candidate has an open twin.
  ThinkResult again = think_ok(s, c);
  EXPECT_TRUE(again.triggers.empty());
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log"), "11");
}

TEST(Think, MaxTriggersZeroStillStoresEveryOtherCandidate) {
  CognitionStore s;
  FixedClock clock(kNow);
  // Ten memories are enough for the consolidation-readiness candidate, and the NULL embeddings
  // keep the redundancy check out of it.
  for (int idx = 0; idx < 10; ++idx) s.set(s.add("m"), "importance = 0.9, half_life = 0, embedding = NULL");
  ThinkConfig c;
  // The decay detector takes its cap from this value, so with 0 it produces nothing. The readiness
  // candidate does not, so it is stored even though the returned list is cut to empty.
  c.max_triggers = 0;
  ThinkResult r = think_ok(s, c);
  EXPECT_TRUE(r.triggers.empty());
  EXPECT_EQ(s.rows("SELECT trigger_type FROM trigger_log"), std::vector<std::string>{"consolidation_ready"});
  EXPECT_EQ(nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'think'"))["triggers_count"], 0);
}

TEST(Think, ExpiresOverdueTriggersFirst) {
  CognitionStore s;
  const std::string id = s.fire(CognitionStore::candidate("valence_trend"), kNow - 1000);
  // One second before the fixed time, so the trigger is just overdue when the pass starts.
  s.set_trigger(id, "expires_at = " + sql_num(kNow - 1));
  FixedClock clock(kNow);
  EXPECT_EQ(think_ok(s).expired_triggers, 1u);
  EXPECT_EQ(s.trigger_col(id, "status"), "expired");
}

TEST(Think, SessionAwarenessTexts) {
  struct Case {
    const char* name;
    double gap_hours;
    std::optional<std::string> summary;
    int memories;
    std::vector<std::string> topics;
    double urgency;  // < 0: none
    const char* reason;
  };
  // The gap picks the band: exactly 4 hours gives nothing, 10 hours gives 0.3, 30 hours 0.5 and 80
  // hours 0.7. The short form names at most three topics and leaves out the summary. The long form
  // does the opposite, adding the summary and leaving out topics.
  const Case kCases[] = {
      {"exactly_4h", 4.0, std::nullopt, 5, {}, -1, nullptr},
      {"10h_topics", 10.0, std::nullopt, 5, {"billing", "search", "onboarding", "ci"}, 0.3,
       "Welcome back (10h gap). Last session: 5 memories about billing, search, onboarding."},
      {"10h_no_topics", 10.0, std::string("ignored below a day"), 2, {}, 0.3,
       "Welcome back (10h gap). Last session: 2 memories."},
      {"30h_no_summary", 30.0, std::nullopt, 12, {"x"}, 0.5,
       "It's been 30 hours since your last session. Last time: 12 memories stored."},
      {"30h_summary", 30.0, std::string("shipped v2"), 12, {}, 0.5,
       "It's been 30 hours since your last session. Last time: 12 memories stored \u2014 shipped v2."},
      {"80h", 80.0, std::nullopt, 1, {}, 0.7, "It's been 80 hours since your last session. Last time: 1 memories stored."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Whole hours keep the subtraction exact in a double, so gap_hours can be compared for
    // equality below. The second nullopt is the session's valence.
    cognition::EndedSession s{"sess-1", "cli", kNow - c.gap_hours * 3600.0, c.summary, std::nullopt, c.memories, c.topics};
    auto t = cognition::session_awareness_trigger(s, kNow);
    ASSERT_EQ(t.has_value(), c.urgency >= 0);
    if (!t) continue;
    EXPECT_EQ(t->urgency, c.urgency);
    EXPECT_EQ(t->reason, c.reason);
    EXPECT_EQ(t->trigger_type, "session_awareness");
    EXPECT_EQ(t->context["last_session_id"], "sess-1");
    EXPECT_EQ(t->context["gap_hours"], c.gap_hours);
    // The context carries the summary whenever there is one, even in the 10 hour case whose text
    // does not mention it.
    EXPECT_EQ(t->context.contains("last_session_summary"), c.summary.has_value());
    EXPECT_FALSE(t->context.contains("last_session_valence"));
  }
}

TEST(Think, SessionAwarenessFromTheLastEndedSession) {
  struct Case {
    const char* name;
    bool encrypted;
  };
  for (const Case& c : {Case{"clear", false}, Case{"encrypted", true}}) {
    SCOPED_TRACE(c.name);
    CognitionStore s(c.encrypted);
    // An older session that must lose to the later one. If it were chosen, the text would speak of
    // 100 hours and 3 memories.
    add_ended_session(s, kNow - 100 * 3600.0, "NULL", 3, "[]");
    // The summary is stored as the session code stores it: sealed on an encrypted store.
    auto sealed = encrypt_text_field(s.e->cipher_ptr(), "wrapped the release");
    ASSERT_TRUE(sealed);
    add_ended_session(s, kNow - 30 * 3600.0, "'" + *sealed + "'", 12, R"(["release"])");
    FixedClock clock(kNow);
    ThinkResult r = think_ok(s);
    ASSERT_EQ(r.triggers.size(), 1u);
    // The summary is readable in both cases, so think opens the sealed text before building the
    // reason.
    EXPECT_EQ(r.triggers[0].reason,
              "It's been 30 hours since your last session. Last time: 12 memories stored \u2014 wrapped the release.");
    EXPECT_EQ(r.triggers[0].context["last_session_topics"], nlohmann::json::parse(R"(["release"])"));
  }
}

TEST(Think, NoEndedSessionOrAnUnreadableOneGivesNoCandidate) {
  CognitionStore s;
  // An active session has not ended, so it gives no session trigger.
  s.exec("INSERT INTO sessions (session_id, client_id, status, started_at) VALUES ('s', 'c', 'active', 1.0)");
  FixedClock clock(kNow);
  EXPECT_TRUE(think_ok(s).triggers.empty());
  // Topics that do not parse as JSON do not discard the session: the trigger is still made, with
  // an empty topics array.
  add_ended_session(s, kNow - 30 * 3600.0, "NULL", 1, "not json");
  ThinkResult r = think_ok(s);
  ASSERT_EQ(r.triggers.size(), 1u);
  EXPECT_EQ(r.triggers[0].context["last_session_topics"], nlohmann::json::array());
}

TEST(Think, PatternTriggerByType) {
  struct Case {
    const char* type;
    double confidence;
    const char* trigger_type;
    double urgency;
  };
  // Urgency scales with confidence but has a floor. For cross_domain, 0.8 * 0.5 = 0.4 is raised to
  // 0.5, while 0.8 * 0.9 = 0.72 stands. For entity_bridge, 0.7 * 0.5 = 0.35 is raised to 0.4,
  // while 0.63 stands.
  const Case kCases[] = {{"cross_domain", 0.5, "surprise_connection", 0.5},
                         {"cross_domain", 0.9, "surprise_connection", 0.8 * 0.9},
                         {"entity_bridge", 0.5, "entity_bridge_discovered", 0.4},
                         {"entity_bridge", 0.9, "entity_bridge_discovered", 0.7 * 0.9},
                         {"co_occurrence", 0.9, "pattern_discovered", 0.45}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + std::to_string(c.confidence));
    cognition::ThinkPattern p{c.type, c.confidence, "d", {"r2", "r1"},
                              nlohmann::json{{"domain_a", "work"}, {"domain_b", "home"}}};
    Trigger t = cognition::pattern_trigger(p, {});
    EXPECT_EQ(t.trigger_type, c.trigger_type);
    EXPECT_DOUBLE_EQ(t.urgency, c.urgency);
    EXPECT_EQ(t.reason, "New pattern discovered: d");
    // The source order is kept as given, not sorted.
    EXPECT_EQ(t.source_rids, (std::vector<std::string>{"r2", "r1"}));
    // The domains are copied for cross_domain only, although each case supplies them.
    EXPECT_EQ(t.context.contains("domain_a"), std::string(c.type) == "cross_domain");
    EXPECT_FALSE(t.context.contains("active_sessions"));
  }
  // Here domain_b is a number. The domains are taken together or not at all, so the valid domain_a
  // is dropped too.
  cognition::ThinkPattern half{"cross_domain", 0.5, "d", {}, nlohmann::json{{"domain_a", "work"}, {"domain_b", 3}}};
  Trigger t = cognition::pattern_trigger(half, {"s1"});
  EXPECT_FALSE(t.context.contains("domain_a"));
  EXPECT_EQ(t.context["active_sessions"], nlohmann::json::parse(R"(["s1"])"));
}

TEST(Think, StepResultsReachTheResultAndTheOp) {
  CognitionStore s;
  for (int idx = 0; idx < 10; ++idx) s.add("note " + std::to_string(idx));
  s.exec("UPDATE memories SET embedding = NULL");  // no redundancy candidates
  // These are declared before the hooks that capture them by reference, so they outlive the hooks
  // on the way out of the test.
  std::optional<cognition::ConsolidateStepArgs> seen;
  std::optional<std::uint64_t> asked_limit;
  StepHooks hooks({
      [&](const cognition::ConsolidateStepArgs& a) -> Result<std::uint64_t> {
        seen = a;
        return 3;
      },
      []() -> Result<cognition::MiningCounts> { return cognition::MiningCounts{1, 4}; },
      [&](std::uint64_t limit) -> Result<std::vector<cognition::ThinkPattern>> {
        asked_limit = limit;
        return std::vector<cognition::ThinkPattern>{{"co_occurrence", 0.9, "tea with Ann", {"r1"}, {}},
                                                    {"entity_bridge", 0.5, "Ann bridges work and home", {}, {}}};
      },
  });
  ThinkConfig c;
  c.run_pattern_mining = true;
  c.consolidation_limit = 7;
  c.consolidation_sim_threshold = 0.7;
  ThinkResult r = think_ok(s, c);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->limit, 7u);
  EXPECT_EQ(seen->sim_threshold, 0.7);
  // The limit and threshold come from the configuration; these three are what think passes without
  // being told by this test.
  EXPECT_EQ(seen->min_cluster_size, 2u);
  EXPECT_TRUE(seen->require_entity_overlap);
  EXPECT_FALSE(seen->dry_run);
  EXPECT_EQ(asked_limit, 10u);
  EXPECT_EQ(r.consolidation_count, 3u);
  EXPECT_EQ(r.patterns_new, 1u);
  EXPECT_EQ(r.patterns_updated, 4u);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log WHERE trigger_type IN ('pattern_discovered', "
                  "'entity_bridge_discovered')"),
            "2");
  // Three triggers: the two patterns and the consolidation_ready one that ten active memories
  // bring.
  EXPECT_EQ(nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'think'")),
            nlohmann::json::parse(R"({"conflicts_found":0,"consolidation_count":3,"new_patterns":1,"triggers_count":3})"));
}

TEST(Think, ConsolidationWaitsForEnoughActiveMemoriesAndReconfirmationsAddNoPatternTrigger) {
  CognitionStore s;
  bool consolidated = false;
  bool queried = false;
  StepHooks hooks({
      [&](const cognition::ConsolidateStepArgs&) -> Result<std::uint64_t> {
        consolidated = true;
        return 0;
      },
      []() -> Result<cognition::MiningCounts> { return cognition::MiningCounts{0, 5}; },
      [&](std::uint64_t) -> Result<std::vector<cognition::ThinkPattern>> {
        queried = true;
        return std::vector<cognition::ThinkPattern>{};
      },
  });
  // Nine memories are one short of the ten at which consolidation runs.
  for (int idx = 0; idx < 9; ++idx) s.add("note");
  ThinkConfig c;
  c.run_pattern_mining = true;
  ThinkResult r = think_ok(s, c);
  EXPECT_FALSE(consolidated);
  EXPECT_FALSE(queried);
  EXPECT_EQ(r.patterns_updated, 5u);
}

TEST(Think, AFailingStepEndsThePassAndKeepsEarlierWork) {
  CognitionStore s;
  const std::string id = s.fire(CognitionStore::candidate("valence_trend"), kNow - 1000);
  s.set_trigger(id, "expires_at = " + sql_num(kNow - 1));
  // Ten memories are needed here, otherwise consolidation would be skipped and the failing hook
  // never called.
  for (int idx = 0; idx < 10; ++idx) s.add("note");
  StepHooks hooks({
      [](const cognition::ConsolidateStepArgs&) -> Result<std::uint64_t> { return fail(err::database("boom")); },
      {},
      {},
  });
  FixedClock clock(kNow);
  auto r = cognition::think(*s.e, ThinkConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "database error: boom");
  // Expiry ran before the failing step and was not rolled back, so a pass is not one transaction.
  EXPECT_EQ(s.trigger_col(id, "status"), "expired");
  // The time stamp and the think op are written only after the steps succeed, so a failed pass
  // leaves no sign of having completed.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM meta WHERE key = 'last_think_at'"), "0");
  EXPECT_EQ(s.ops("think"), "0");
}

}  // namespace
}  // namespace velmoradb
