/*
 * Runs the stored life of a trigger against a real test store: the lookups by type text, the
 * cooldown key, firing, expiry, the moves between states, the read queries and pruning. A fired
 * candidate becomes a pending row in trigger_log with join rows and an oplog entry, unless an open
 * row with the same cooldown key is recent enough to suppress it. The tests then change columns
 * directly through set_trigger to reach ages and states that would otherwise need waiting. Results
 * are checked on both sides, through the returned values and through SQL on the tables.
 */
#include "cognition/trigger_log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cognition_store.hpp"

namespace velmoradb {
namespace {

using cognition::Trigger;
using testing_support::CognitionStore;
using testing_support::kNow;
using testing_support::sql_num;

// Type text is turned into a kind first, and both durations are looked up from that kind. All
// values are whole seconds, so exact comparison of doubles is sound here.
TEST(TriggerKinds, CooldownAndExpiryByTypeText) {
  struct Case {
    const char* type;
    double cooldown;
    double expiry;
  };
  // The rows for potential_conflict, the capitalised Redundancy and the empty text share one
  // fallback of 3 days cooldown and 7 days expiry, which shows that matching is case-sensitive.
  // Note temporal_drift: its cooldown of 14 days is longer than its expiry of 7 days, so neither
  // number may be derived from the other.
  const Case kCases[] = {
      {"decay_review", 259200, 604800},        {"consolidation_ready", 86400, 259200},
      {"conflict_escalation", 172800, 1209600}, {"temporal_drift", 1209600, 604800},
      {"redundancy", 86400, 604800},           {"pattern_discovered", 604800, 604800},
      {"potential_conflict", 259200, 604800},  {"Redundancy", 259200, 604800},
      {"", 259200, 604800},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    const auto kind = cognition::trigger_type_from_str(c.type);
    EXPECT_EQ(cognition::trigger_cooldown_secs(kind), c.cooldown);
    EXPECT_EQ(cognition::trigger_expiry_secs(kind), c.expiry);
  }
}

// The key decides which rows count as twins when a trigger is fired, so a change in its format
// would stop new triggers from matching rows already stored.
TEST(TriggerKinds, CooldownKey) {
  struct Case {
    const char* name;
    Trigger t;
    std::string want;
  };
  // A built-in category pauses under its name, a learned one under its id (its name is a word of
  // memory text, sealed on an encrypted store, while the key is stored in the clear).
  Trigger gossip = CognitionStore::candidate("gossip_expand_category");
  // The id seed_databases yields gossip_databases, taken from the name, while the id c1 below
  // yields gossip_c1, taken from the id itself. Both contexts carry both fields, so the choice
  // cannot rest on a missing one.
  gossip.context = {{"category_name", "databases"}, {"category_id", "seed_databases"}};
  Trigger gossip_learned = CognitionStore::candidate("gossip_expand_category");
  gossip_learned.context = {{"category_name", "vendors"}, {"category_id", "c1"}};
  // With no category in the context the key falls back to the bare type, just as for a candidate
  // without source rids.
  Trigger gossip_unnamed = CognitionStore::candidate("gossip_expand_category");
  // The general form is the type, a colon and the sorted rids joined by commas. Sorting makes b,a
  // and a,b one key, but duplicates are not merged: b,a,a gives t:a,a,b, which differs from the
  // key t:a,b.
  const Case kCases[] = {
      {"no_rids", CognitionStore::candidate("consolidation_ready"), "consolidation_ready"},
      {"sorted", CognitionStore::candidate("redundancy", {"b", "a"}), "redundancy:a,b"},
      {"already_sorted", CognitionStore::candidate("redundancy", {"a", "b"}), "redundancy:a,b"},
      {"duplicates_kept", CognitionStore::candidate("t", {"b", "a", "a"}), "t:a,a,b"},
      {"gossip_by_category", gossip, "gossip_databases"},
      {"gossip_by_learned_category", gossip_learned, "gossip_c1"},
      {"gossip_without_name", gossip_unnamed, "gossip_expand_category"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cognition::trigger_cooldown_key(c.t), c.want);
  }
  // Building the key must sort a copy. The row and the op payload store source_rids in the
  // caller's order, so sorting in place would silently change what is saved.
  Trigger t = CognitionStore::candidate("t", {"b", "a"});
  (void)cognition::trigger_cooldown_key(t);
  EXPECT_EQ(t.source_rids, (std::vector<std::string>{"b", "a"}));
}

// Reason texts are built from rounded numbers, so the rounding must match printf digit for digit,
// including ties and the sign.
TEST(TriggerKinds, FixedDecimalRoundsAsPrintf) {
  EXPECT_EQ(cognition::fixed_decimal(0.05625, 3), "0.056");
  EXPECT_EQ(cognition::fixed_decimal(0.9, 1), "0.9");
  EXPECT_EQ(cognition::fixed_decimal(0.5, 0), "0");  // half to even on the exact value
  EXPECT_EQ(cognition::fixed_decimal(2.5, 0), "2");
  EXPECT_EQ(cognition::fixed_decimal(92.34, 0), "92");
  // The sign survives even when the rounded value is zero, so a caller that wants a plain 0 has to
  // deal with negative input itself.
  EXPECT_EQ(cognition::fixed_decimal(-0.4, 0), "-0");
}

// A plain greater-than comparison is not a valid sort order once NaN is present, since NaN
// compares false with everything. The sort therefore needs a total order that gives NaN and signed
// zeros fixed places.
TEST(TriggerKinds, UrgencySortIsStableInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Trigger> ts;
  int idx = 0;
  // The type text carries the input position, so the final order can be read back from the sorted
  // elements and ties between the two 0.5 entries become visible.
  for (double u : {0.5, nan, 0.9, 0.5, -0.0, 0.0, -nan}) ts.push_back(CognitionStore::candidate(std::to_string(idx++), {}, u));
  // Seven candidates go in and six are kept. The cut comes after the sort, so the one lost is
  // index 6, the negative NaN, and not merely the last input by position.
  cognition::sort_by_urgency(ts, 6);
  std::vector<std::string> order;
  for (const Trigger& t : ts) order.push_back(t.trigger_type);
  // +NaN above every number, -NaN below every number (and cut), +0 above -0, ties in input order.
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "0", "3", "5", "4"}));
}

// One fire writes to three places: the trigger_log row, the join table of rids and the oplog. All
// three must agree on the id, and the op must carry enough for the row to be rebuilt from it.
TEST(TriggerFire, StoresRowJoinRowsAndOp) {
  CognitionStore s;
  Trigger t = CognitionStore::candidate("redundancy", {"b", "a", "a"}, 0.75);
  // JSON has no infinity, so json_number must turn it into null before it enters the context; the
  // check below expects inf to be null while n stays 1.5.
  t.context = {{"n", 1.5}, {"inf", cognition::json_number(std::numeric_limits<double>::infinity())}};
  const std::string id = s.fire(t);
  // The columns are joined into one string so that a single query checks them together. The rid
  // list keeps order and duplicates, while the cooldown key next to it is sorted.
  EXPECT_EQ(s.one("SELECT trigger_type || '|' || status || '|' || urgency || '|' || source_rids || '|' || "
                  "cooldown_key FROM trigger_log WHERE trigger_id = '" + id + "'"),
            "redundancy|pending|0.75|[\"b\",\"a\",\"a\"]|redundancy:a,a,b");
  EXPECT_EQ(std::stod(s.trigger_col(id, "created_at")), kNow);
  EXPECT_EQ(std::stod(s.trigger_col(id, "expires_at")), kNow + 604800);
  EXPECT_EQ(nlohmann::json::parse(s.trigger_col(id, "context")), nlohmann::json::parse(R"({"inf":null,"n":1.5})"));
  // The join table holds each rid once per trigger: b,a,a gives two rows, although the JSON column
  // keeps all three entries.
  EXPECT_EQ(s.rows("SELECT rid FROM trigger_source_rids WHERE trigger_id = '" + id + "' ORDER BY rid"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.trigger_col(id, "origin_actor"), s.e->actor_id);
  // trigger_col accepts an SQL expression as well as a column name, which is used here to check
  // the fixed width of the clock text without depending on its value.
  EXPECT_EQ(s.trigger_col(id, "length(hlc)"), "16");

  const auto payload = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'trigger_fire'"));
  EXPECT_EQ(s.one("SELECT target_rid FROM oplog WHERE op_type = 'trigger_fire'"), id);
  // nlohmann::json iterates object keys in sorted order, so the expected list is alphabetical
  // whatever order the payload was built in. A key added to the payload makes this comparison
  // fail.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // Nine keys: the creation time is the op row's own timestamp.
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "cooldown_key", "expires_at", "reason", "source_rids",
                                            "suggested_action", "trigger_id", "trigger_type", "urgency"}));
  // The creation time is absent from the payload, so the op row must be stamped with the time
  // passed to the fire, not with a later reading of the clock.
  EXPECT_EQ(std::stod(s.one("SELECT timestamp FROM oplog WHERE op_type = 'trigger_fire'")), kNow);
  EXPECT_EQ(payload["expires_at"], kNow + 604800);
  EXPECT_EQ(payload["source_rids"], nlohmann::json::parse(R"(["b","a","a"])"));
}

// Without rids the column holds an empty JSON array, not NULL or empty text, and the cooldown key
// is the type alone. Two such triggers of one type are therefore twins whatever their context
// says, outside the gossip case.
TEST(TriggerFire, NoSourceRidsStoresEmptyArrayAndNoJoinRows) {
  CognitionStore s;
  const std::string id = s.fire(CognitionStore::candidate("consolidation_ready"));
  EXPECT_EQ(s.trigger_col(id, "source_rids"), "[]");
  EXPECT_EQ(s.trigger_col(id, "cooldown_key"), "consolidation_ready");
  EXPECT_EQ(std::stod(s.trigger_col(id, "expires_at")), kNow + 259200);
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_source_rids"), "0");
}

// Suppression needs three things at once: the same key, a twin that is still pending or delivered,
// and a twin younger than the cooldown of its type.
TEST(TriggerFire, CooldownSuppressesOnlyRecentOpenTwins) {
  struct Case {
    const char* name;
    const char* type;
    const char* twin_status;
    // Age of the stored twin in seconds at the moment the second trigger is fired.
    double twin_age;
    bool suppressed;
  };
  // The window is open at its far end: for redundancy, with a cooldown of 86400, a twin aged 86399
  // suppresses and one aged 86400 does not. Acknowledged, acted, dismissed and expired twins let a
  // new trigger through even after one second.
  const Case kCases[] = {
      {"pending_1s", "redundancy", "pending", 1, true},
      {"delivered_1s", "redundancy", "delivered", 1, true},
      {"acknowledged", "redundancy", "acknowledged", 1, false},
      {"acted", "redundancy", "acted", 1, false},
      {"dismissed", "redundancy", "dismissed", 1, false},
      {"expired", "redundancy", "expired", 1, false},
      {"exactly_cooldown_old", "redundancy", "pending", 86400, false},
      {"just_inside_cooldown", "redundancy", "pending", 86399, true},
      {"potential_conflict_fallback_cooldown", "potential_conflict", "pending", 259199, true},
      {"potential_conflict_past_cooldown", "potential_conflict", "pending", 259200, false},
      {"escalation_inside", "conflict_escalation", "pending", 172799, true},
      {"drift_inside_14_days", "temporal_drift", "delivered", 1209599, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    const std::string twin = s.fire(CognitionStore::candidate(c.type, {"r2", "r1"}));
    // Rewriting status and created_at gives the twin its state and age directly, so the second
    // fire can use the same kNow in every case.
    s.set_trigger(twin, std::string("status = '") + c.twin_status + "', created_at = " + sql_num(kNow - c.twin_age));
    // Same type and rids in another order, different reason, urgency and context: one key.
    Trigger again = CognitionStore::candidate(c.type, {"r1", "r2"}, 0.9);
    again.reason = "another reason";
    again.context = {{"other", true}};
    // Two levels are told apart here: the result itself fails on an error, while a successful
    // result holding no id means the trigger was suppressed. Suppression is a normal outcome, not
    // an error.
    auto id = cognition::fire_trigger(*s.e, again, kNow);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(!*id, c.suppressed);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM trigger_log"), c.suppressed ? "1" : "2");
    // A suppressed trigger must leave no trace in the oplog either, otherwise a replay of the ops
    // would create a row that this store never had.
    EXPECT_EQ(s.ops("trigger_fire"), c.suppressed ? "1" : "2");
  }
}

// The batch returns the candidates that were stored, without the suppressed ones. The redundancy
// entry for x meets the twin fired just before and drops out, and the rest stay in input order,
// 0.1 before 0.4, not sorted by urgency.
TEST(TriggerFire, FireTriggersReturnsStoredInInputOrder) {
  CognitionStore s;
  s.fire(CognitionStore::candidate("redundancy", {"x"}));
  std::vector<Trigger> batch = {CognitionStore::candidate("decay_review", {"a"}, 0.1),
                                CognitionStore::candidate("redundancy", {"x"}, 0.9),
                                CognitionStore::candidate("valence_trend", {}, 0.4)};
  auto stored = cognition::fire_triggers(*s.e, batch, kNow);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].trigger_type, "decay_review");
  EXPECT_EQ((*stored)[1].trigger_type, "valence_trend");
}

// The sweep touches pending rows whose expiry lies before now. A row expiring exactly at now
// survives, a delivered row is left alone though its time has passed, and a NULL expiry means the
// row does not run out.
TEST(TriggerFire, ExpiryIsStrictlyBeforeNow) {
  CognitionStore s;
  const std::string at_now = s.fire(CognitionStore::candidate("a"));
  const std::string overdue = s.fire(CognitionStore::candidate("b"));
  const std::string delivered = s.fire(CognitionStore::candidate("c"));
  const std::string no_expiry = s.fire(CognitionStore::candidate("d"));
  s.set_trigger(at_now, "expires_at = " + sql_num(kNow));
  s.set_trigger(overdue, "expires_at = " + sql_num(kNow - 1));
  s.set_trigger(delivered, "expires_at = " + sql_num(kNow - 1) + ", status = 'delivered'");
  s.set_trigger(no_expiry, "expires_at = NULL");
  // The returned count is the number of rows changed, which is one of the four here.
  auto n = cognition::expire_overdue_triggers(*s.e, kNow);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.trigger_col(overdue, "status"), "expired");
  EXPECT_EQ(s.trigger_col(at_now, "status"), "pending");
  EXPECT_EQ(s.trigger_col(delivered, "status"), "delivered");
  EXPECT_EQ(s.trigger_col(no_expiry, "status"), "pending");
}

// Reason and context can quote memory text, so on an encrypted store they must be sealed both in
// the row and in the op payload, and opened again when read through the query functions.
TEST(TriggerFire, EncryptedStoreSealsReasonAndContext) {
  CognitionStore s(/*encrypted=*/true);
  Trigger t = CognitionStore::candidate("decay_review", {"r1"});
  t.reason = "secret memory text in the reason";
  t.context = {{"text", "secret memory text"}};
  const std::string id = s.fire(t);
  // instr gives 0 when the word is absent and a positive position otherwise, so a sum of 0 proves
  // that neither column contains it in the clear.
  EXPECT_EQ(s.trigger_col(id, "instr(reason, 'secret') + instr(context, 'secret')"), "0");
  auto pending = cognition::get_pending_triggers(*s.e, 10);
  ASSERT_TRUE(pending) << pending.error().message;
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].reason, t.reason);
  EXPECT_EQ((*pending)[0].context, t.context);
  EXPECT_EQ(s.one("SELECT instr(payload, 'secret') FROM oplog WHERE op_type = 'trigger_fire'"), "0");
}

// A move returns true when it changed the row and false when the current status does not allow it;
// a refused move is not an error. From the steps below, deliver needs pending, acknowledge does
// not work on pending, and acted and dismissed accept nothing further.
TEST(TriggerDelivery, MovesFollowTheStateMachine) {
  using Op = Result<bool> (*)(VelmoraDB&, std::string_view);
  // The four moves share one signature, which lets a table of function pointers drive them.
  const Op deliver = &cognition::deliver_trigger;
  const Op ack = &cognition::acknowledge_trigger;
  const Op act = &cognition::act_on_trigger;
  const Op dismiss = &cognition::dismiss_trigger;
  struct Step {
    Op op;
    bool moved;
  };
  // Each case starts from a freshly fired pending trigger, runs its steps in order and compares
  // the end state.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* final_status;
    const char* set_times;  // delivered_at, acknowledged_at, acted_at: 1 set, 0 NULL
  };
  // Acknowledging is optional: delivered may go straight to acted, giving 101 with acknowledged_at
  // still NULL. Dismissing fills acted_at as well, so a dismissed pending row shows 001, and the
  // status column is needed to tell acted from dismissed.
  const Case kCases[] = {
      {"deliver_twice", {{deliver, true}, {deliver, false}}, "delivered", "100"},
      {"ack_pending", {{ack, false}, {act, false}}, "pending", "000"},
      {"act_without_ack", {{deliver, true}, {act, true}}, "acted", "101"},
      {"full_road", {{deliver, true}, {ack, true}, {act, true}}, "acted", "111"},
      {"dismiss_pending", {{dismiss, true}, {deliver, false}}, "dismissed", "001"},
      {"dismiss_acknowledged", {{deliver, true}, {ack, true}, {dismiss, true}}, "dismissed", "111"},
      {"acted_is_final", {{deliver, true}, {act, true}, {dismiss, false}, {act, false}}, "acted", "101"},
      {"dismissed_is_final", {{dismiss, true}, {dismiss, false}, {act, false}}, "dismissed", "001"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    const std::string id = s.fire(CognitionStore::candidate("redundancy"));
    // Counts the steps expected to succeed, for comparison with the number of ops written.
    int moves = 0;
    for (const Step& step : c.steps) {
      auto moved = step.op(*s.e, id);
      ASSERT_TRUE(moved) << moved.error().message;
      EXPECT_EQ(*moved, step.moved);
      moves += step.moved ? 1 : 0;
    }
    EXPECT_EQ(s.trigger_col(id, "status"), c.final_status);
    // SQLite yields 1 or 0 for each test and || joins them as text, for example 101 for delivered
    // and acted without acknowledgement.
    EXPECT_EQ(s.trigger_col(id, "(delivered_at IS NOT NULL) || (acknowledged_at IS NOT NULL) || (acted_at IS NOT NULL)"),
              c.set_times);
    // Each successful move writes one op and a refused move writes none, so deliver_twice must
    // leave a single op behind.
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'trigger_%' AND op_type != 'trigger_fire'"),
              std::to_string(moves));
  }
}

// The moves take no time argument, so their timestamps come from the clock. Fixing it at kNow + 5
// separates the time of the move from the time of the fire.
TEST(TriggerDelivery, OpPayloadCarriesTheMovesTimeKey) {
  CognitionStore s;
  testing_support::FixedClock clock(kNow + 5);
  const std::string id = s.fire(CognitionStore::candidate("redundancy"));
  ASSERT_TRUE(cognition::deliver_trigger(*s.e, id).value());
  const std::string other = s.fire(CognitionStore::candidate("valence_trend"));
  ASSERT_TRUE(cognition::dismiss_trigger(*s.e, other).value());
  // The payload is compared as text, so key order and number format count: the time must be
  // written as a float with .0. The substr keeps the first ten characters, which relies on kNow
  // having ten digits before the fraction.
  EXPECT_EQ(s.one("SELECT payload FROM oplog WHERE op_type = 'trigger_deliver'"),
            "{\"delivered_at\":" + sql_num(kNow + 5).substr(0, 10) + ".0,\"trigger_id\":\"" + id + "\"}");
  EXPECT_EQ(s.one("SELECT target_rid FROM oplog WHERE op_type = 'trigger_dismiss'"), other);
  const auto dismissed = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'trigger_dismiss'"));
  // The payload and the table use different names: the op says dismissed_at, while the row keeps
  // the same time in acted_at. Code that applies the op has to map one to the other.
  EXPECT_TRUE(dismissed.contains("dismissed_at"));
  EXPECT_FALSE(dismissed.contains("acted_at"));
  EXPECT_EQ(std::stod(s.trigger_col(other, "acted_at")), kNow + 5);
}

// An id that matches no row behaves like a refused move: the call succeeds, returns false and
// writes no op.
TEST(TriggerDelivery, UnknownIdIsFalseForEveryMove) {
  CognitionStore s;
  for (auto op : {&cognition::deliver_trigger, &cognition::acknowledge_trigger, &cognition::act_on_trigger,
                  &cognition::dismiss_trigger}) {
    auto moved = op(*s.e, "no-such-trigger");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_FALSE(*moved);
  }
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type LIKE 'trigger_%'"), "0");
}

// The pending list is ordered by urgency, highest first, and the limit applies after that order.
TEST(TriggerQueries, PendingByUrgencyWithLimit) {
  CognitionStore s;
  int idx = 0;
  // The running number makes each type distinct. With one shared type and no rids the cooldown
  // keys would be equal, and every fire after the first would be suppressed.
  for (double u : {0.2, 0.9, 0.5, 0.9, 0.1}) s.fire(CognitionStore::candidate("t" + std::to_string(idx++), {}, u));
  // The most urgent row is delivered before the query, so its absence from the result proves that
  // the status filter works and not merely the limit.
  const std::string delivered = s.fire(CognitionStore::candidate("top", {}, 5.0));
  ASSERT_TRUE(cognition::deliver_trigger(*s.e, delivered).value());
  auto top = cognition::get_pending_triggers(*s.e, 3);
  ASSERT_TRUE(top) << top.error().message;
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].urgency, 0.9);
  EXPECT_EQ((*top)[1].urgency, 0.9);
  EXPECT_EQ((*top)[2].urgency, 0.5);
  EXPECT_EQ((*top)[0].status, "pending");
  EXPECT_TRUE(cognition::get_pending_triggers(*s.e, 0).value().empty());
}

// History includes rows of any status, newest first by creation time, and the type filter compares
// the exact text: Redundancy is not found under redundancy.
TEST(TriggerQueries, HistoryNewestFirstByExactType) {
  CognitionStore s;
  const std::string old_one = s.fire(CognitionStore::candidate("redundancy", {"a"}), kNow - 100);
  const std::string new_one = s.fire(CognitionStore::candidate("redundancy", {"b"}), kNow);
  s.fire(CognitionStore::candidate("Redundancy", {"c"}), kNow - 50);
  ASSERT_TRUE(cognition::dismiss_trigger(*s.e, old_one).value());
  auto typed = cognition::get_trigger_history(*s.e, std::string("redundancy"), 50);
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_EQ(typed->size(), 2u);
  EXPECT_EQ((*typed)[0].trigger_id, new_one);
  EXPECT_EQ((*typed)[1].trigger_id, old_one);
  EXPECT_EQ((*typed)[1].status, "dismissed");
  // A dismissed row reports its closing time in acted_at, and delivered_at stays empty because it
  // was never delivered.
  EXPECT_TRUE((*typed)[1].acted_at.has_value());
  EXPECT_FALSE((*typed)[1].delivered_at.has_value());
  // Without a type filter the limit of 2 keeps the rows at kNow and kNow - 50 and cuts the oldest,
  // at kNow - 100.
  auto all = cognition::get_trigger_history(*s.e, std::nullopt, 2);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].trigger_type, "Redundancy");
}

// Bad JSON in one row must not make the whole list unreadable, so each column falls back on its
// own to an empty value.
TEST(TriggerQueries, JsonColumnsNeverFailTheRow) {
  struct Case {
    const char* name;
    const char* rids;
    const char* context;
    std::vector<std::string> want_rids;
    nlohmann::json want_context;
  };
  // A rid array with one element that is not a string is dropped whole, so a is not kept beside 7.
  // Text after a valid value also counts as invalid. A context may be any JSON value, so an array
  // or the number 7 comes back unchanged.
  const Case kCases[] = {
      {"mixed_array", R"(["a",7])", "{}", {}, nlohmann::json::object()},
      {"not_json", "nope", "nope", {}, nlohmann::json::object()},
      {"trailing_text", R"(["a"] x)", R"({"a":1} x)", {}, nlohmann::json::object()},
      {"array_context", R"(["a","b"])", "[1,2]", {"a", "b"}, nlohmann::json::parse("[1,2]")},
      {"number_context", R"([])", " 7 ", {}, nlohmann::json(7)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CognitionStore s;
    const std::string id = s.fire(CognitionStore::candidate("t"));
    // The values are pasted into an SQL literal, so a new case must not contain a single quote.
    s.set_trigger(id, std::string("source_rids = '") + c.rids + "', context = '" + c.context + "'");
    auto got = cognition::get_pending_triggers(*s.e, 1);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].source_rids, c.want_rids);
    EXPECT_EQ((*got)[0].context, c.want_context);
  }
}

// Contrast with the JSON columns: a wrong storage class in urgency fails the whole query, because
// no neutral value is substituted for it.
TEST(TriggerQueries, MistypedColumnIsADatabaseError) {
  CognitionStore s;
  const std::string id = s.fire(CognitionStore::candidate("t"));
  // The columns are NOT NULL, so a value of the wrong storage class stands in for a bad row.
  s.set_trigger(id, "urgency = 'high'");
  auto got = cognition::get_pending_triggers(*s.e, 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Database);
}

// 100 pending rows, urgency rising with the index; rows 0..9 overdue.
struct PruneFixture {
  CognitionStore s;
  // Trigger ids by creation index, so ids[35] is the row with urgency 0.35.
  std::vector<std::string> ids;
  PruneFixture() {
    for (int idx = 0; idx < 100; ++idx) {
      // Distinct types keep the cooldown from suppressing any of the hundred rows.
      ids.push_back(s.fire(CognitionStore::candidate("t" + std::to_string(idx), {}, idx / 100.0)));
      // One second after the epoch is long past, so these ten rows are overdue, and they are also
      // the ten with the lowest urgency.
      if (idx < 10) s.set_trigger(ids.back(), "expires_at = 1.0");
    }
  }
};

// A dry run must report the same numbers as the real run that follows, while changing nothing.
TEST(TriggerPrune, DryRunPredictsAndRealRunExpires) {
  PruneFixture f;
  auto dry = cognition::prune_triggers(*f.s.e, true, 64);
  ASSERT_TRUE(dry) << dry.error().message;
  // The fields are dry_run, pending before, expired as overdue, expired over the cap and pending
  // after. Overdue rows go first, leaving 90 of 100, and the cap of 64 then removes 90 - 64 = 26.
  EXPECT_EQ(*dry, (cognition::TriggerPruneReport{true, 100, 10, 26, 64}));
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"), "100");
  // A second dry run with equal numbers shows that the first one left nothing changed.
  EXPECT_EQ(cognition::prune_triggers(*f.s.e, true, 64).value(), *dry);

  auto real = cognition::prune_triggers(*f.s.e, false, 64);
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_EQ(*real, (cognition::TriggerPruneReport{false, 100, 10, 26, 64}));
  // The overdue rows and the 26 least urgent of the others (indexes 10..35) went.
  for (int idx = 0; idx < 100; ++idx)
    EXPECT_EQ(f.s.trigger_col(f.ids[idx], "status"), idx < 36 ? "expired" : "pending") << idx;
  // Pruning changes the status of 36 rows without writing an op for any of them, unlike the moves
  // made by deliver or dismiss.
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM oplog WHERE op_type NOT IN ('trigger_fire') AND op_type LIKE 'trigger%'"),
            "0");
  // Compared as text, so the keys must appear in the order of the struct fields, not in
  // alphabetical order.
  EXPECT_EQ(cognition::trigger_prune_report_to_json(*real),
            R"({"dry_run":false,"pending_before":100,"expired_overdue":10,"expired_over_cap":26,"pending_after":64})");
}

TEST(TriggerPrune, CapEdges) {
  {
    PruneFixture f;
    // A cap of 0 is a real cap, not a way to switch it off: the 10 overdue rows and then the other
    // 90 all expire.
    auto r = cognition::prune_triggers(*f.s.e, false, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (cognition::TriggerPruneReport{false, 100, 10, 90, 0}));
  }
  {
    CognitionStore s;
    for (int idx = 0; idx < 30; ++idx) s.fire(CognitionStore::candidate("t" + std::to_string(idx)));
    // With 30 rows under a cap of 64 nothing is removed, so pending_after equals pending_before
    // and not the cap.
    EXPECT_EQ(cognition::prune_triggers(*s.e, false, 64).value(), (cognition::TriggerPruneReport{false, 30, 0, 0, 30}));
  }
  {
    // Equal urgency, one over the cap: the older goes; delivered rows and NULL expiry are not overdue.
    CognitionStore s;
    const std::string newer = s.fire(CognitionStore::candidate("a", {}, 0.5), kNow);
    const std::string older = s.fire(CognitionStore::candidate("b", {}, 0.5), kNow - 10);
    const std::string delivered = s.fire(CognitionStore::candidate("c", {}, 0.0), kNow);
    // This row has the lowest urgency and a past expiry, so it would be the first to go if pruning
    // looked beyond pending rows.
    s.set_trigger(delivered, "status = 'delivered', expires_at = 1.0");
    s.set_trigger(newer, "expires_at = NULL");
    auto r = cognition::prune_triggers(*s.e, false, 1);
    ASSERT_TRUE(r) << r.error().message;
    // Pending before is 2 because the delivered row is not counted. Neither pending row is
    // overdue, so the cap of 1 removes one, and the tie at 0.5 is settled by age.
    EXPECT_EQ(*r, (cognition::TriggerPruneReport{false, 2, 0, 1, 1}));
    EXPECT_EQ(s.trigger_col(older, "status"), "expired");
    EXPECT_EQ(s.trigger_col(newer, "status"), "pending");
    EXPECT_EQ(s.trigger_col(delivered, "status"), "delivered");
  }
}

}  // namespace
}  // namespace velmoradb
