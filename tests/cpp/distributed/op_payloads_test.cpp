// The op-log rows the local writers append, byte for byte: peers replay them and stored files
// hold them, so a change to how an op is built must not change what it writes. Ids, rids and
// clock values differ from run to run: each is replaced by a name for its first appearance
// (the same value keeps its name), which still pins every key, its order and its value's kind.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cognition/consolidation.hpp"
#include "cognition/patterns.hpp"
#include "cognition/trigger_log.hpp"
#include "engine/background/maintenance_split.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/graph/graph_ops.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/links.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ClockOverride;
using testing_support::LifecycleStore;
using namespace cognition;

// Every op-log row after the first `skip`, as "type target payload", with variable values named.
std::vector<std::string> logged_ops(const LifecycleStore& s, std::size_t skip) {
  // A null target_rid would turn the whole concatenated string into NULL in SQL, so it is replaced
  // by "-" and the row keeps its type and payload. Ordering by rowid puts the rows in the order
  // they were appended, which lets `skip` act as an index and lets the tests compare sequences.
  const std::vector<std::string> rows =
      s.rows("SELECT op_type || ' ' || COALESCE(target_rid, '-') || ' ' || payload FROM oplog ORDER BY rowid");
  // Matches either a dashed lowercase UUID or an unbroken run of at least 24 hex digits. The first
  // form is needed because the dashes cut a UUID into runs of at most 12. The limit of 24 leaves
  // shorter values as literal text: 1000250000 and the 16-digit tail of a split's idempotency key
  // stay visible and are compared exactly.
  const std::regex variable("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-fA-F]{24,}");
  // Lives outside the row loop so that a name carries over from row to row. That is how the
  // expected lists can show that a later op refers to the same memory, trigger or edge as an
  // earlier one.
  std::map<std::string, std::string> names;
  std::vector<std::string> out;
  // Skipped rows are not scanned, so numbering starts at <v1> in the first row returned, even if
  // an id in it already appeared in a skipped one. A `skip` at or past the end gives an empty
  // list.
  for (std::size_t row_idx = skip; row_idx < rows.size(); ++row_idx) {
    const std::string& row = rows[row_idx];
    std::string masked;
    // The iterator keeps positions inside `row`, which is a reference into `rows`, so the text
    // outlives the matching.
    auto begin = std::sregex_iterator(row.begin(), row.end(), variable);
    std::size_t at = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      // Copies the literal text between the previous match and this one; `at` is the first
      // character not yet copied.
      masked += row.substr(at, static_cast<std::size_t>(it->position()) - at);
      // The candidate name is built before the insert, so an empty map gives <v1> and a map of two
      // gives <v3>. If the value is already known, try_emplace leaves its entry alone and the
      // candidate is dropped, so numbers have no gaps.
      auto [named, fresh] = names.try_emplace(it->str(), "<v" + std::to_string(names.size() + 1) + ">");
      masked += named->second;
      at = static_cast<std::size_t>(it->position() + it->length());
    }
    // Adds what follows the last match. With no match `at` is still 0 and the row goes through
    // unchanged.
    out.push_back(masked + row.substr(at));
  }
  return out;
}

// Taken just before the writes under test. Since logged_ops lists rows in append order, the count
// is also the index of the first row those writes add, and rows from store setup or seed memories
// fall before it.
std::size_t op_count(const LifecycleStore& s) { return std::stoul(s.one("SELECT COUNT(*) FROM oplog")); }

// Takes one trigger through fire, deliver, acknowledge and act, and a second through fire and
// dismiss. The target and the payload's trigger_id must share a name in each row, which ties the
// later ops to the fire that made the id.
TEST(OpPayloads, TriggersWriteTheirOpsAsBefore) {
  // Declared before the store, so the fixed time is in force while the store is built and the
  // override is destroyed after it. The fraction .25 is exact in binary, so the payloads print
  // 1000.25 with no rounding digits.
  ClockOverride clock([] { return 1000.25; });
  LifecycleStore a;
  const std::size_t skip = op_count(a);
  Trigger t;
  t.trigger_type = "decay_review";
  t.urgency = 0.5;
  t.reason = "fading";
  t.suggested_action = "review";
  // Deliberately unsorted input: the payload keeps source_rids as r2, r1, while the cooldown key
  // lists them sorted, as in "decay_review:r1,r2". The context keys below also come out sorted,
  // "a" before "k".
  t.source_rids = {"r2", "r1"};
  t.context = {{"k", 1}, {"a", "b"}};
  auto id = fire_trigger(*a.e, t, 1000.25);
  // Two checks, since the call can succeed and still hold no id; the `**id` below relies on both.
  ASSERT_TRUE(id && *id);
  ASSERT_TRUE(deliver_trigger(*a.e, **id));
  ASSERT_TRUE(acknowledge_trigger(*a.e, **id));
  ASSERT_TRUE(act_on_trigger(*a.e, **id));
  // The first trigger has already been acted on, so the dismissal needs another one. Changing the
  // type changes the cooldown key to "redundancy:r1,r2", so this fire does not share a key with
  // the first although time and sources are the same.
  Trigger u = t;
  u.trigger_type = "redundancy";
  auto other = fire_trigger(*a.e, u, 1000.25);
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(dismiss_trigger(*a.e, **other));
  // The expiry is 604800 seconds, seven days, after the firing time: 1000.25 + 604800 = 605800.25.
  const std::vector<std::string> kWant = {
      R"(trigger_fire <v1> {"context":{"a":"b","k":1},"cooldown_key":"decay_review:r1,r2","expires_at":605800.25,"reason":"fading","source_rids":["r2","r1"],"suggested_action":"review","trigger_id":"<v1>","trigger_type":"decay_review","urgency":0.5})",
      R"(trigger_deliver <v1> {"delivered_at":1000.25,"trigger_id":"<v1>"})",
      R"(trigger_ack <v1> {"acknowledged_at":1000.25,"trigger_id":"<v1>"})",
      R"(trigger_act <v1> {"acted_at":1000.25,"trigger_id":"<v1>"})",
      R"(trigger_fire <v2> {"context":{"a":"b","k":1},"cooldown_key":"redundancy:r1,r2","expires_at":605800.25,"reason":"fading","source_rids":["r2","r1"],"suggested_action":"review","trigger_id":"<v2>","trigger_type":"redundancy","urgency":0.5})",
      R"(trigger_dismiss <v2> {"dismissed_at":1000.25,"trigger_id":"<v2>"})",
  };
  // Compares whole lists, so an extra, missing or reordered row fails as well as a changed
  // payload.
  EXPECT_EQ(logged_ops(a, skip), kWant);
}

// Upserts the same finding twice. Both times log a full pattern_upsert row instead of a
// difference, and both carry the same pattern id. The dedup key has no field of its own in the
// payload: it is merged into context, next to "hour".
TEST(OpPayloads, PatternsWriteTheirOpsAsBefore) {
  ClockOverride clock([] { return 1000.25; });
  LifecycleStore a;
  const std::size_t skip = op_count(a);
  PatternFinding f;
  f.pattern_type = "topic_cluster";
  f.description = "tea";
  f.evidence_rids = {"r1", "r2"};
  f.entity_names = {"tea"};
  f.dedup_key = "tea";
  f.confidence = 0.4;
  f.context = {{"hour", 3}};
  ASSERT_TRUE(upsert_finding(*a.e, f, 100.0));
  // The dedup key stays "tea", so the second call updates the existing pattern: occurrence_count
  // goes from 1 to 2 and confidence to 0.7. first_seen stays 100.0 while last_confirmed moves to
  // 200.0; both come from the time argument, not from the fixed clock.
  f.confidence = 0.7;
  ASSERT_TRUE(upsert_finding(*a.e, f, 200.0));
  const std::vector<std::string> kWant = {
      R"(pattern_upsert <v1> {"confidence":0.4,"context":{"dedup_key":"tea","hour":3},"description":"tea","entity_names":["tea"],"evidence_rids":["r1","r2"],"first_seen":100.0,"last_confirmed":100.0,"occurrence_count":1,"pattern_id":"<v1>","pattern_type":"topic_cluster","status":"active"})",
      R"(pattern_upsert <v1> {"confidence":0.7,"context":{"dedup_key":"tea","hour":3},"description":"tea","entity_names":["tea"],"evidence_rids":["r1","r2"],"first_seen":100.0,"last_confirmed":200.0,"occurrence_count":2,"pattern_id":"<v1>","pattern_type":"topic_cluster","status":"active"})",
  };
  EXPECT_EQ(logged_ops(a, skip), kWant);
}

// Covers the two ways a conflict is closed here. Both end in a conflict_resolve row, but with
// different keys: a dismissal has "dismissed" and the strategy keep_both, while a real resolution
// names winner, loser and new_text.
TEST(OpPayloads, ConflictsWriteTheirOpsAsBefore) {
  ClockOverride clock([] { return 1000.25; });
  LifecycleStore a;
  // Added before the count is taken, so their record rows stay out of the comparison.
  const std::string m0 = a.add("ann lives in oslo"), m1 = a.add("ann moved to rome"), m2 = a.add("bob likes tea");
  const std::size_t skip = op_count(a);
  auto c = insert_conflict(*a.e, ConflictType::Minor, m0, m1, std::string("ann"), std::string("lives_in"), "two");
  ASSERT_TRUE(c);
  ASSERT_TRUE(dismiss_conflict(*a.e, c->conflict_id, std::string("fine")));
  // With no entity or relation given, both keys are still written, as null. The type also sets the
  // priority: this one is "high", the minor conflict above "low".
  auto d = insert_conflict(*a.e, ConflictType::Preference, m1, m2, std::nullopt, std::nullopt, "other");
  ASSERT_TRUE(d);
  // keep_a makes memory_a, here m1, the winner and forgets m2. The forget row comes before the
  // conflict_resolve row, and its reason is null: "why" goes into resolution_note alone.
  ASSERT_TRUE(resolve_conflict(*a.e, d->conflict_id, "keep_a", std::nullopt, std::nullopt, std::string("why")));
  const std::vector<std::string> kWant = {
      R"(conflict_detect <v1> {"conflict_id":"<v1>","conflict_type":"minor","detected_at":1000.25,"detected_by":"<v2>","detection_reason":"two","entity":"ann","memory_a":"<v3>","memory_b":"<v4>","priority":"low","rel_type":"lives_in"})",
      R"(conflict_resolve <v1> {"conflict_id":"<v1>","dismissed":true,"resolution_note":"fine","resolved_at":1000.25,"resolved_by":"<v2>","strategy":"keep_both"})",
      R"(conflict_detect <v5> {"conflict_id":"<v5>","conflict_type":"preference","detected_at":1000.25,"detected_by":"<v2>","detection_reason":"other","entity":null,"memory_a":"<v4>","memory_b":"<v6>","priority":"high","rel_type":null})",
      R"(forget <v6> {"reason":null,"rid":"<v6>","updated_at_unix_micros":1000250000})",
      R"(conflict_resolve <v5> {"conflict_id":"<v5>","loser_rid":"<v6>","new_text":null,"resolution_note":"why","resolved_at":1000.25,"resolved_by":"<v2>","strategy":"keep_a","winner_rid":"<v4>"})",
  };
  EXPECT_EQ(logged_ops(a, skip), kWant);
}

// Links are logged under their source memory, a relation under its own edge id. The two links get
// different edge_hlc_hex names even though the clock stands still, so that value must differ
// between them.
TEST(OpPayloads, LinksAndRelationsWriteTheirOpsAsBefore) {
  ClockOverride clock([] { return 1000.25; });
  LifecycleStore a;
  const std::string m0 = a.add("ann lives in oslo"), m1 = a.add("ann moved to rome");
  const std::size_t skip = op_count(a);
  // The source is m1, so it is the first value seen and becomes <v1>; m0 appears later in the row
  // as the target and becomes <v4>.
  ASSERT_TRUE(link(*a.e, m1, {m0, LinkType::named(LinkKind::Supersedes)}));
  ASSERT_TRUE(link(*a.e, m0, {m1, LinkType::named(LinkKind::Supports)}));
  // An unlink row identifies the edge by source, target and type, with no edge id or time, so the
  // argument order here has to match the link call it undoes.
  ASSERT_TRUE(unlink(*a.e, m0, m1, LinkType::named(LinkKind::Supports)));
  ASSERT_TRUE(unlink(*a.e, m1, m0, LinkType::named(LinkKind::Supersedes)));
  // The entity names are written as given, capitals included, and are too short for the mask to
  // touch.
  ASSERT_TRUE(relate(*a.e, "Ann", "Rome", "visited", 0.5));
  const std::vector<std::string> kWant = {
      R"(link <v1> {"created_at":1000.25,"edge_hlc_hex":"<v2>","edge_id":"<v3>","link_type":"supersedes","selection_state":"selected","source_rid":"<v1>","target_rid":"<v4>"})",
      R"(link <v4> {"created_at":1000.25,"edge_hlc_hex":"<v5>","edge_id":"<v6>","link_type":"supports","selection_state":"selected","source_rid":"<v4>","target_rid":"<v1>"})",
      R"(unlink <v4> {"link_type":"supports","source_rid":"<v4>","target_rid":"<v1>"})",
      R"(unlink <v1> {"link_type":"supersedes","source_rid":"<v1>","target_rid":"<v4>"})",
      R"(relate <v7> {"created_at":1000.25,"dst":"Rome","edge_id":"<v7>","rel_type":"visited","src":"Ann","weight":0.5})",
  };
  EXPECT_EQ(logged_ops(a, skip), kWant);
}

// Follows memories through record, correct, consolidate, forget and split in one store, so a rid
// keeps its name across all of them. An add logs two rows, record and then
// materialize_record_post.
TEST(OpPayloads, MemoriesWriteTheirOpsAsBefore) {
  ClockOverride clock([] { return 1000.25; });
  LifecycleStore a;
  // Set before the count. The text correction below needs it to embed the new text, and its model
  // name shows up in that row as "fake-model".
  ASSERT_TRUE(set_embedder(*a.e, testing::make_fake({.dim = testing_support::kLifecycleDim})));
  const std::size_t skip = op_count(a);
  const std::string m0 = a.add("ann lives in oslo", [](RecordInput& in) {
    in.importance = 0.75;
    in.metadata = nlohmann::json{{"k", "v"}};
    in.namespace_ = "work";
  });
  const std::string m1 = a.add("ann moved to rome", [](RecordInput& in) { in.namespace_ = "work"; });
  const std::string m2 = a.add("bob likes tea");
  // Changes numbers but not text, so the row has no embedding keys; the unset fields new_text and
  // metadata_merge are written as null.
  Correction c;
  c.rid = m2;
  c.reason = "weight";
  c.new_importance = 0.25;
  c.new_valence = -0.5;
  ASSERT_TRUE(correct(*a.e, c));
  // New text brings in the keys embedding_model, prior_embedding_hash, prior_embedding_model and
  // reembedded. As the second correction of m2 it carries revision_num 2. The earlier importance
  // and valence are not repeated: both are null here.
  Correction t;
  t.rid = m2;
  t.reason = "typo";
  t.new_text = "bob likes green tea";
  t.metadata_merge = nlohmann::json{{"fixed", true}};
  ASSERT_TRUE(correct(*a.e, t));
  // Logs the summary as an ordinary record first and then a consolidate row pointing to it.
  // Importance is 1.1 times the larger source value, 0.75, and half_life is 1.5 times 604800, or
  // 907200. The trailing digits of 0.8250000000000001 are compared too, so even a reordered
  // multiplication could fail the test.
  ASSERT_TRUE(consolidate_cluster(*a.e, std::vector<std::string>{m0, m1}, "both notes", std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(forget(*a.e, m2));
  // Builds two long sentences. The first starts at 48 characters and takes eleven 10-character
  // fillers to reach 158; the second brings the text to 203 and takes twelve more to reach 323,
  // before the final full stop.
  std::string text = "Alice moved to Berlin with her cat and two bikes";
  while (text.size() < 150) text += " and so on";
  text += ".\nShe started a new job at the lab soon after";
  while (text.size() < 320) text += " and so on";
  text += ".";
  a.add(text, [](RecordInput& in) { in.memory_type = "episodic"; });
  // The sentences become two semantic records, both followed by a derived_from link back to the
  // episode, and one episode_split row closes the sequence. Their idempotency keys hold the
  // episode's rid, the position 0 or 1 and a hex tail.
  auto split = split_oversized_episodes(*a.e, false, 40);
  // Exactly one split is required: the short episodic notes in the same store must be left alone.
  ASSERT_TRUE(split && split->episodes_split == 1u);
  // These are raw strings, so the \n inside the long texts is a backslash and an n, which is how
  // JSON escapes the line break in the stored payload.
  const std::vector<std::string> kWant = {
      R"(record <v1> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":null,"importance":0.75,"metadata":{"k":"v"},"namespace":"work","origin_actor":null,"rid":"<v1>","source":"user","text":"ann lives in oslo","type":"episodic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v1> {"domain":"general","namespace":"work","rid":"<v1>","source":"user","text":"ann lives in oslo","ts_secs":1000.25})",
      R"(record <v2> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":null,"importance":0.5,"metadata":{},"namespace":"work","origin_actor":null,"rid":"<v2>","source":"user","text":"ann moved to rome","type":"episodic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v2> {"domain":"general","namespace":"work","rid":"<v2>","source":"user","text":"ann moved to rome","ts_secs":1000.25})",
      R"(record <v3> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":null,"importance":0.5,"metadata":{},"namespace":"default","origin_actor":null,"rid":"<v3>","source":"user","text":"bob likes tea","type":"episodic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v3> {"domain":"general","namespace":"default","rid":"<v3>","source":"user","text":"bob likes tea","ts_secs":1000.25})",
      R"(correct <v3> {"applied_at":1000.25,"metadata_merge":null,"new_importance":0.25,"new_text":null,"new_valence":-0.5,"reason":"weight","revision_num":1,"rid":"<v3>"})",
      R"(correct <v3> {"applied_at":1000.25,"embedding_model":"fake-model","metadata_merge":{"fixed":true},"new_importance":null,"new_text":"bob likes green tea","new_valence":null,"prior_embedding_hash":"<v4>","prior_embedding_model":null,"reason":"typo","reembedded":true,"revision_num":2,"rid":"<v3>"})",
      R"(record <v5> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":907200.0,"idempotency_key":null,"importance":0.8250000000000001,"metadata":{"cluster_size":2,"consolidated_from":["<v1>","<v2>"],"consolidation_time":1000.25},"namespace":"work","origin_actor":null,"rid":"<v5>","source":"user","text":"both notes","type":"semantic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v5> {"domain":"general","namespace":"work","rid":"<v5>","source":"user","text":"both notes","ts_secs":1000.25})",
      R"(consolidate <v5> {"cluster_size":2,"consolidated_rid":"<v5>","half_life":907200.0,"importance":0.8250000000000001,"metadata":{"cluster_size":2,"consolidated_from":["<v1>","<v2>"],"consolidation_time":1000.25},"source_rids":["<v1>","<v2>"],"summary_preview":"both notes","text":"both notes","valence":0.0})",
      R"(forget <v3> {"reason":null,"rid":"<v3>","updated_at_unix_micros":1000250000})",
      R"(record <v6> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":null,"importance":0.5,"metadata":{},"namespace":"default","origin_actor":null,"rid":"<v6>","source":"user","text":"Alice moved to Berlin with her cat and two bikes and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.\nShe started a new job at the lab soon after and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","type":"episodic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v6> {"domain":"general","namespace":"default","rid":"<v6>","source":"user","text":"Alice moved to Berlin with her cat and two bikes and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.\nShe started a new job at the lab soon after and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","ts_secs":1000.25})",
      R"(record <v7> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":"split:<v6>:0:83195c80d22be9b5","importance":0.5,"metadata":{"derived_from":"<v6>","kind":"atomic_fact"},"namespace":"default","origin_actor":"<v8>","rid":"<v7>","source":"consolidation","text":"Alice moved to Berlin with her cat and two bikes and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","type":"semantic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v7> {"domain":"general","namespace":"default","rid":"<v7>","source":"consolidation","text":"Alice moved to Berlin with her cat and two bikes and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","ts_secs":1000.25})",
      R"(link <v7> {"created_at":1000.25,"edge_hlc_hex":"<v9>","edge_id":"<v10>","link_type":"derived_from","selection_state":"selected","source_rid":"<v7>","target_rid":"<v6>"})",
      R"(record <v11> {"certainty":0.8,"created_at":1000.25,"domain":"general","emotional_state":null,"half_life":604800.0,"idempotency_key":"split:<v6>:1:c6f284e7398ab5ba","importance":0.5,"metadata":{"derived_from":"<v6>","kind":"atomic_fact"},"namespace":"default","origin_actor":"<v8>","rid":"<v11>","source":"consolidation","text":"She started a new job at the lab soon after and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","type":"semantic","updated_at":1000.25,"valence":0.0})",
      R"(materialize_record_post <v11> {"domain":"general","namespace":"default","rid":"<v11>","source":"consolidation","text":"She started a new job at the lab soon after and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on and so on.","ts_secs":1000.25})",
      R"(link <v11> {"created_at":1000.25,"edge_hlc_hex":"<v12>","edge_id":"<v13>","link_type":"derived_from","selection_state":"selected","source_rid":"<v11>","target_rid":"<v6>"})",
      R"(episode_split <v6> {"rid":"<v6>","updated_at":1000.25})",
  };
  EXPECT_EQ(logged_ops(a, skip), kWant);
}

}  // namespace
}  // namespace velmoradb
