// The pending-op drain with its arms, and the background workers that run it.
#include "engine/background/materializer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "distributed/replication.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/open/open.hpp"
#include "support/fake_embedder.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/forget.hpp"
#include "support/engine_support.hpp"
#include "support/lifecycle_store.hpp"
#include "support/peer_ops.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::ExtractionHook;
using testing_support::FixedClock;
using testing_support::open_memory_engine;
using testing_support::thread_names;
using testing_support::wait_until;
using json = nlohmann::json;
using diag::Level;

// One pending row, ticked like a real writer's and counted by the engine. The payload is taken
// as given, so a test can store one no route would write.
std::string add_pending(VelmoraDB& e, const std::string& op_type, const std::string& payload,
                        std::optional<std::string> embedding_model = std::nullopt) {
  // Writes straight to the op log and so bypasses the engine's own count of pending operations,
  // which is why the count is rebuilt before returning. The writer guard is confined to the inner
  // block and is gone by the time the recount gets the engine.
  const std::string op_id = new_uuid_v7();
  {
    auto w = e.lock_writer();
    // The clock is ticked while the writer is held, so stamps follow the order of the inserts and
    // tests can rely on rows draining in the order they were added.
    const HlcBytes hlc = hlc_encode(e.hlc.tick());
    // An applied value of 0 is what makes the row pending. The embedding model is NULL unless
    // given, and for a "record" row that decides whether the drain has something to write.
    auto st = w->prepare(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, origin_actor, applied, "
        "embedding_model) VALUES (?1, ?2, 1.0, NULL, ?3, 'a', ?4, 'a', 0, ?5)");
    if (!st) throw std::runtime_error(st.error().message);
    st->bind(1, op_id).bind(2, op_type).bind(3, payload).bind_blob(4, hlc).bind(5, embedding_model);
    if (auto done = st->exec(); !done) throw std::runtime_error(done.error().message);
  }
  if (auto counted = recount_pending_ops_for_test(e); !counted) throw std::runtime_error(counted.error().message);
  return op_id;
}

// The memory a post row names: the arms write nothing for one that is gone.
void add_memory(VelmoraDB& e, const std::string& rid) {
  // Inserted directly, so no extraction row is queued and the pending count does not move: a test
  // sees only the operations it adds itself.
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access) VALUES (?1, 'text', 1.0, 1.0, 1.0)");
  if (!st) throw std::runtime_error(st.error().message);
  st->bind(1, rid);
  if (auto done = st->exec(); !done) throw std::runtime_error(done.error().message);
}

// Takes the writer for the length of the query, so callers let go of their own guard first. A
// failed query or an empty result gives -1, which no COUNT returns, so it cannot pass for a real
// zero.
std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  EXPECT_TRUE(v) << v.error().message;
  return v && *v ? **v : -1;
}

// Gives 0 for a pending row, 1 for an applied one and kOpDeadLettered for one that was given up.
std::int64_t applied_of(VelmoraDB& e, const std::string& op_id) {
  return count(e, "SELECT applied FROM oplog WHERE op_id = '" + op_id + "'");
}

// The half second in created_at is there to be noticed: a route that cut the time to whole seconds
// would fail the exact comparisons made on it.
std::string queued_payload(const std::string& rid, const std::string& text) {
  return json{{"rid", rid}, {"text", text}, {"namespace", "ns"}, {"importance", 0.7}, {"type", "semantic"},
              {"created_at", 1700000000.5}, {"metadata", {{"k", 1}}}}
      .dump();
}

// --- the drain ---------------------------------------------------------------------------------

TEST(Drain, RowsWithNoLocalWorkAreMarkedAppliedAndCounted) {
  EngineRef e = open_memory_engine(8);
  diag::CaptureSink sink;
  std::vector<std::string> ids;
  for (const char* type : {"forget", "relate", "correct", "consolidate"}) ids.push_back(add_pending(*e, type, "{}"));
  // The payload is complete, but without an embedding model the row gives the drain nothing to do.
  // It is marked applied like the four before it and no memory is written.
  ids.push_back(add_pending(*e, "record", queued_payload("r-null", "no model"), std::nullopt));
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5u);
  for (const std::string& id : ids) EXPECT_EQ(applied_of(*e, id), 1);
  EXPECT_EQ(e->pending_ops.load(), 0u);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(sink.find("pending op has no local work; marked applied without materializing").size(), 5u);
  // A second call finds nothing, which shows that rows without local work are really retired and
  // not just skipped.
  auto again = drain_pending_ops(*e, 64);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(Drain, LimitBoundsTheBatchInLogOrder) {
  EngineRef e = open_memory_engine(8);
  std::vector<std::string> ids;
  for (int n = 0; n < 5; ++n) ids.push_back(add_pending(*e, "forget", "{}"));
  // A limit of 0 is a valid request that does nothing, not a way to ask for an unbounded drain.
  auto zero = drain_pending_ops(*e, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);
  auto two = drain_pending_ops(*e, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  // The two oldest rows go first and the third stays pending, so the limit cuts the log from its
  // head.
  EXPECT_EQ(applied_of(*e, ids[0]), 1);
  EXPECT_EQ(applied_of(*e, ids[1]), 1);
  EXPECT_EQ(applied_of(*e, ids[2]), 0);
}

// Rows that can never apply used to sit at the head of the log for ever: with 64 of them every
// call looked at the same 64 rows and nothing behind them ever drained.
TEST(Drain, RowsThatCanNeverApplyAreDeadLetteredAndStopBlockingTheHead) {
  EngineRef e = open_memory_engine(8);
  diag::CaptureSink sink;
  std::vector<std::string> bad;
  // 61 rows of an unknown type and three broken payloads make exactly 64, the batch size used
  // below. The good row is the 65th, so the first call cannot reach it.
  for (int n = 0; n < 61; ++n) bad.push_back(add_pending(*e, "reinforce", "{}"));
  bad.push_back(add_pending(*e, "materialize_record_post", "not json"));
  bad.push_back(add_pending(*e, "materialize_record_post", R"({"text":"t"})"));
  bad.push_back(add_pending(*e, "materialize_record_post", R"({"rid":"r"})"));
  const std::string good = add_pending(*e, "forget", "{}");

  auto first = drain_pending_ops(*e, 64);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 0u);  // nothing applied; the 64 bad rows are retired
  for (const std::string& id : bad) EXPECT_EQ(applied_of(*e, id), kOpDeadLettered);
  // Dead-lettered rows leave the pending count as well: 65 rows less 64 retired leaves the one
  // good row.
  EXPECT_EQ(e->pending_ops.load(), 1u);
  auto warns = sink.find("pending op can never apply; dead-lettered (applied = 2)");
  ASSERT_EQ(warns.size(), 64u);
  std::set<std::string> errors;
  // The set folds equal texts together, since the 61 unknown-type rows share one message. What
  // matters is that each of the three named reasons appears at least once.
  for (const auto& ev : warns) errors.insert(std::get<std::string>(*diag::field(ev, "error")));
  EXPECT_TRUE(errors.count("invalid input: materialize_record_post: missing rid"));
  EXPECT_TRUE(errors.count("invalid input: materialize_record_post: missing text"));
  EXPECT_TRUE(errors.count("unknown op_type in pending oplog: reinforce"));

  auto second = drain_pending_ops(*e, 64);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(applied_of(*e, good), 1);
  EXPECT_EQ(sink.find("pending op can never apply; dead-lettered (applied = 2)").size(), 64u);  // once each
}

TEST(Drain, SealedPayloadWithoutCipherFailsTheWholeCall) {
  EngineRef e = open_memory_engine(8);
  // Placed ahead of the sealed row on purpose. A drain that opened payloads one at a time would
  // have applied this row before reaching the one it cannot read.
  const std::string before = add_pending(*e, "forget", "{}");
  add_pending(*e, "materialize_record_post", "ENCv1:AAAA");
  auto n = drain_pending_ops(*e, 64);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Encryption);
  EXPECT_EQ(n.error().message, "encryption error: oplog payload is encrypted but this database was opened without a key");
  EXPECT_EQ(applied_of(*e, before), 0);  // the rows ahead of it are untouched too
}

TEST(Drain, PostRecordEffectsSurviveARepeat) {
  EngineRef e = open_memory_engine(8);
  // The hook stands in for the real extraction, which fixes what the drain has to store: two
  // extracted names, one name matched in the graph, and an audit record.
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.names = {"Alice", "Paris"};
    k.graph_matches = {"bob"};
    k.audit = knowledge::ExtractionAudit{.char_length = 20, .entity_count = 2};
    return k;
  });
  diag::CaptureSink sink;
  add_memory(*e, "r1");
  const std::string payload = R"({"rid":"r1","text":"Alice met bob in Paris","namespace":"ns"})";
  std::string first;
  auto n = [&] {
    // The fixed clock has to live through both the inserts and the drain, hence the lambda that
    // encloses them. It is what makes the exact first_seen and last_seen comparison possible.
    FixedClock clock(1234.5);
    first = add_pending(*e, "materialize_record_post", payload);
    add_pending(*e, "materialize_record_post", payload);  // the repeat
    return drain_pending_ops(*e, 64);
  }();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  // Three links for Alice, Paris and bob. The second row runs the same arm again and finds them in
  // place.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r1'"), 3);
  EXPECT_EQ(count(*e, "SELECT SUM(mention_count) FROM entities"), 2);  // the repeat added no mention
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM entities WHERE first_seen = 1234.5 AND last_seen = 1234.5"), 2);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM entities WHERE name = 'bob'"), 0);  // graph match: link only
  auto audits = sink.find("extraction audit (materialized post-record)");
  // The audit is emitted once per run of the arm, not once per memory, so the repeated row gives a
  // second event.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].target, "velmoradb::audit::extraction");
  EXPECT_EQ(std::get<std::uint64_t>(*diag::field(audits[0], "entities_matched_in_graph")), 1u);
  EXPECT_EQ(std::get<std::string>(*diag::field(audits[0], "memory_rid")), "r1");
  // mark_op_applied tells whether this call changed the row. The drain has already marked it, so
  // the answer is false and not an error.
  auto marked_again = mark_op_applied(*e, first);
  ASSERT_TRUE(marked_again);
  EXPECT_FALSE(*marked_again);
}

// A memory's entity rows and links are written together: a failure on its second name leaves
// no link or entity of the first, so the retry that follows counts each mention once.
TEST(Drain, AFailedEntityRowLeavesNoneOfTheMemorysLinks) {
  EngineRef e = open_memory_engine(8);
  {
    auto w = e->lock_writer();
    // Only the insert of Paris is refused. Alice comes first in the list, so by then her rows have
    // been written inside the same unit of work and have to be rolled back with it.
    ASSERT_TRUE(w->exec("CREATE TRIGGER refuse_paris BEFORE INSERT ON entities WHEN NEW.name = 'Paris' BEGIN "
                        "SELECT RAISE(ABORT, 'paris refused'); END;"));
  }
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.names = {"Alice", "Paris"};
    return k;
  });
  add_memory(*e, "r1");
  add_pending(*e, "materialize_record_post", R"({"rid":"r1","text":"Alice went to Paris","namespace":"ns"})");
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u);  // not applied: left pending for a retry
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities"), 0);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM entities"), 0);

  {
    auto w = e->lock_writer();
    // With the cause removed, the same pending row is drained again. Both the links and the
    // mention total come to exactly 2, as if the failed attempt had not taken place.
    ASSERT_TRUE(w->exec("DROP TRIGGER refuse_paris"));
  }
  auto again = drain_pending_ops(*e, 64);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'r1'"), 2);
  EXPECT_EQ(count(*e, "SELECT SUM(mention_count) FROM entities"), 2);
}

// A failed claim used to be dropped without a trace; it is reported per claim, with ids only.
TEST(Drain, AFailedClaimIngestionIsReported) {
  EngineRef e = open_memory_engine(8);
  {
    auto w = e->lock_writer();
    // The refusal comes from the database itself, on the last table of interest, so that rows
    // written earlier in the same ingestion have something to roll back.
    ASSERT_TRUE(w->exec("CREATE TRIGGER refuse_claims BEFORE INSERT ON claims BEGIN SELECT RAISE(ABORT, 'claims "
                        "refused'); END;"));
  }
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.claims = {knowledge::ExtractedClaim{"alice", "knows", "bob", "asserted", "medium", 1},
                knowledge::ExtractedClaim{"bob", "lives_in", "paris", "asserted", "medium", 1}};
    return k;
  });
  diag::CaptureSink sink;
  add_memory(*e, "r1");
  add_pending(*e, "materialize_record_post", R"({"rid":"r1","text":"Alice knows Bob","namespace":"ns"})");
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  // The row counts as applied even though both claims failed. Unlike a failed entity row, a failed
  // claim does not keep the operation pending, so the warning is the only sign of the loss.
  EXPECT_EQ(*n, 1u);
  const auto failed = sink.find("claim ingestion failed; the claim is not stored");
  // Two claims were extracted and two warnings follow: the first failure does not stop the second
  // claim from being tried.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, diag::Level::Warn);
  EXPECT_EQ(failed[0].target, "velmoradb::ingest::materialize");
  EXPECT_EQ(std::get<std::string>(*diag::field(failed[0], "memory_rid")), "r1");
  EXPECT_EQ(std::get<std::string>(*diag::field(failed[0], "namespace")), "ns");
  EXPECT_EQ(std::get<std::string>(*diag::field(failed[0], "error_kind")), "Database");
  EXPECT_NE(std::get<std::string>(*diag::field(failed[0], "error")).find("claims refused"), std::string::npos);
  // The failed ingestion left none of its rows: no proposition, entity or op-log row "claim".
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM propositions"), 0);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM entities"), 0);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 0);
}

// Both write routes report extraction through one helper; the batch route differs only by its
// "batch" field, which sits right after "extractor_version".
TEST(ExtractionAudit, FieldsPerRoute) {
  knowledge::RecordKnowledge k;
  k.names = {"Alice"};
  k.audit = knowledge::ExtractionAudit{.char_length = 9, .entity_count = 1, .likely_assertion = true};
  // Three linked names against one extracted name: the audit has to report 3 - 1 = 2 as matched in
  // the graph, although graph_matches itself is left empty here.
  const std::vector<std::string> linked = {"Alice", "bob", "carol"};
  const std::vector<std::string> tail = {"char_length",       "sentence_count",     "entity_count",
                                         "entities_matched_in_graph", "negation_cue_count", "temporal_cue_count",
                                         "modality_cue_count", "has_compound_markers", "likely_assertion"};
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    diag::CaptureSink sink;
    knowledge::emit_extraction_audit("audit msg", {"ns", "r1", "general", "user"}, k, linked.size(), batch);
    auto events = sink.find("audit msg");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "velmoradb::audit::extraction");
    EXPECT_EQ(events[0].level, diag::Level::Info);
    std::vector<std::string> want = {"namespace", "memory_rid", "domain", "source", "extractor_version"};
    // The name is added between the two halves of the expected list, so the comparison pins the
    // position of "batch" as well as its presence.
    if (batch) want.push_back("batch");
    want.insert(want.end(), tail.begin(), tail.end());
    std::vector<std::string> got;
    for (const diag::Field& fld : events[0].fields) got.push_back(fld.name);
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(events[0], "entities_matched_in_graph")), 2u);
    EXPECT_EQ(std::get<std::string>(*diag::field(events[0], "extractor_version")), "heuristic_v1");
    EXPECT_EQ(std::get<bool>(*diag::field(events[0], "likely_assertion")), true);
  }
  diag::CaptureSink sink;
  // Without an audit record nothing is emitted, even though names and linked names are still
  // there.
  k.audit.reset();
  knowledge::emit_extraction_audit("audit msg", {"ns", "r1", "general", "user"}, k, linked.size(), false);
  EXPECT_TRUE(sink.find("audit msg").empty());
}

TEST(ExtractionAudit, LinkedNamesKeepNamesFirstWithoutRepeats) {
  knowledge::RecordKnowledge k;
  k.names = {"Alice", "Paris"};
  k.graph_matches = {"bob", "Paris", "carol", "bob"};
  // Six inputs give four names: Paris is dropped from the matches because it is already among the
  // names, and the second bob because the first was kept.
  EXPECT_EQ(knowledge::linked_names(k), (std::vector<std::string>{"Alice", "Paris", "bob", "carol"}));
}

TEST(Drain, RelationClaimsSkipAnExistingHeuristicEdge) {
  EngineRef e = open_memory_engine(8);
  {
    auto w = e->lock_writer();
    // Two rows with the same edge in different namespaces, the second one tombstoned. The lookups
    // below differ from the first row in one respect at a time.
    ASSERT_TRUE(w->exec(
        "INSERT INTO claims (claim_id, src, rel_type, dst, namespace, extractor, tombstoned, created_at) VALUES "
        "('c1', 'alice', 'knows', 'bob', 'ns', 'heuristic_v1', 0, 1), "
        "('c2', 'alice', 'knows', 'bob', 'gone', 'heuristic_v1', 1, 1)"));
  }
  auto w = e->lock_writer();
  // The lookup is handed the writer guard already held here. It answers 1 when a live edge agrees
  // in its ends, relation, namespace and the sign given last.
  auto hit = heuristic_edge_exists(w, "alice", "knows", "bob", "ns", 1);
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(*hit, 1);
  for (const char* ns : {"other", "gone"}) {
    auto none = heuristic_edge_exists(w, "alice", "knows", "bob", ns, 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0) << ns;  // another namespace, or a tombstoned edge
  }
  // A denial of a stored assertion is not the same edge.
  auto denial = heuristic_edge_exists(w, "alice", "knows", "bob", "ns", -1);
  ASSERT_TRUE(denial);
  EXPECT_EQ(*denial, 0);
}

TEST(Drain, GivenRidArmUpsertsTheListedNames) {
  EngineRef e = open_memory_engine(8);
  add_memory(*e, "g1");
  add_memory(*e, "g2");
  add_pending(*e, "materialize_record_with_rid_post",
              R"({"rid":"g1","ts_secs":10,"was_new_row":true,"extracted_entities":["Ada",7,"Turing"]})");
  add_pending(*e, "materialize_record_with_rid_post",
              R"({"rid":"g2","ts_secs":20,"was_new_row":false,"extracted_entities":["Ada"]})");
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  // Ada is listed for both memories, but only the first row says was_new_row, so she is counted
  // once; the second row still moves her last_seen from 10 to 20.
  EXPECT_EQ(count(*e, "SELECT mention_count FROM entities WHERE name = 'Ada'"), 1);  // not new: no mention
  EXPECT_EQ(count(*e, "SELECT mention_count FROM entities WHERE name = 'Turing'"), 1);
  EXPECT_EQ(count(*e, "SELECT last_seen FROM entities WHERE name = 'Ada'"), 20);
  // The links are g1 with Ada, g1 with Turing and g2 with Ada. The number 7 in the first list is
  // not a string and is passed over without failing the row.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities"), 3);
}

// A memory forgotten before its extraction ran used to get its mentions anyway: the forget found
// none to delete and the extraction added them after it, so the forgotten memory kept mentions,
// graph links and claims on a store whose extraction ran late and none on one whose ran first.
TEST(Drain, AMemoryForgottenBeforeItsExtractionGetsNothingFromIt) {
  using testing_support::LifecycleStore;
  using testing_support::peer_op;
  // Yields something for each kind of output the arm can store, so that a forgotten memory that
  // still received one of them would be caught.
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.names = {"Alice", "Paris"};
    k.graph_matches = {"bob"};
    k.claims = {knowledge::ExtractedClaim{"Alice", "visited", "Paris", "asserted", "medium", 1}};
    k.audit = knowledge::ExtractionAudit{.char_length = 22, .entity_count = 2};
    return k;
  });
  const std::string text = "Alice met bob in Paris";
  // Each case writes the memory (its extraction queued, not run) and maybe forgets it.
  struct Case {
    const char* name;
    std::function<std::string(LifecycleStore&)> write;
    bool forgotten;
  };
  // The first case is the control: it shows that the same extraction does write its rows when the
  // memory stands. The other two reach the forgotten state by different routes, which must end
  // alike.
  const std::vector<Case> kCases = {
      {"standing", [&](LifecycleStore& s) { return s.add(text); }, false},
      {"local forget",
       [&](LifecycleStore& s) {
         const std::string rid = s.add(text);
         auto f = forget(*s.e, rid);
         EXPECT_TRUE(f && *f);
         return rid;
       },
       true},
      {"replayed forget",
       [&](LifecycleStore& s) {
         // A peer's forget of the memory, arriving before the memory's extraction ran.
         const std::string rid = s.add(text);
         // The operation arrives as a peer's would and is applied through apply_ops, so this case
         // covers the replication route instead of the direct forget call.
         auto r = apply_ops(*s.e, {peer_op("forget", {{"rid", rid}, {"updated_at", 10.0}})});
         EXPECT_TRUE(r) << r.error().message;
         return rid;
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    const std::string rid = c.write(s);
    ASSERT_FALSE(rid.empty());
    // Confirms the order the test is about: the extraction is still queued at this point, also in
    // the cases where the memory has already been forgotten.
    ASSERT_EQ(count(*s.e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'materialize_record_post' AND applied = 0"), 1);
    diag::CaptureSink sink;
    auto n = drain_pending_ops(*s.e, 64);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1u);  // done either way: nothing is left for a retry
    const std::int64_t mentions = count(*s.e, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rid + "'");
    const std::int64_t claims = count(*s.e, "SELECT COUNT(*) FROM claims WHERE source_memory_rid = '" + rid + "'");
    const std::int64_t entities = count(*s.e, "SELECT COUNT(*) FROM entities WHERE name IN ('Alice', 'Paris')");
    bool in_graph = false;
    // The graph index is held in memory apart from the tables, so a memory with no links in the
    // database could still be found there. It is read through a temporary guard that ends with
    // this statement.
    in_graph = !s.e->graph_index.read()->nodes_of_memory(rid).empty();
    const std::size_t audits = sink.find("extraction audit (materialized post-record)").size();
    if (c.forgotten) {
      EXPECT_EQ(mentions, 0);
      EXPECT_EQ(claims, 0);
      // The entities stay, as on a store whose extraction ran before the forget.
      EXPECT_EQ(entities, 2);
      EXPECT_FALSE(in_graph);
      EXPECT_EQ(audits, 0u);
    } else {
      // Alice, Paris and bob are linked, but bob is only a graph match, so the entity query is
      // limited to the two extracted names.
      EXPECT_EQ(mentions, 3);
      EXPECT_EQ(claims, 1);
      EXPECT_EQ(entities, 2);
      EXPECT_TRUE(in_graph);
      EXPECT_EQ(audits, 1u);
    }
  }
}

// The given-rid arm links the listed names only to a memory that still stands.
TEST(Drain, GivenRidArmLinksNothingToAForgottenOrMissingMemory) {
  // A standing memory gets links and entities, a forgotten one only entities, and a missing one
  // neither. The two expected counts are kept apart because the tombstoned case gives 0 links but
  // 2 entities.
  struct Case {
    const char* name;
    std::function<void(VelmoraDB&)> setup;
    std::int64_t links;
    std::int64_t entities;  // a forgotten memory's names stay entities, as where it was extracted first
  };
  const std::vector<Case> kCases = {
      {"standing", [](VelmoraDB& e) { add_memory(e, "g1"); }, 2, 2},
      {"tombstoned",
       [](VelmoraDB& e) {
         add_memory(e, "g1");
         auto f = forget(e, "g1");
         EXPECT_TRUE(f && *f);
       },
       0, 2},
      {"gone", [](VelmoraDB&) {}, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    c.setup(*e);
    const std::string op =
        add_pending(*e, "materialize_record_with_rid_post",
                    R"({"rid":"g1","ts_secs":10,"was_new_row":true,"extracted_entities":["Ada","Turing"]})");
    auto n = drain_pending_ops(*e, 64);
    ASSERT_TRUE(n) << n.error().message;
    // The operation is finished in all three cases. One that stayed pending for a missing memory
    // would be retried without end.
    EXPECT_EQ(applied_of(*e, op), 1);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'g1'"), c.links);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM entities"), c.entities);
    // The graph must agree with the table: the memory appears in it exactly when links were
    // expected.
    EXPECT_EQ(!e->graph_index.read()->nodes_of_memory("g1").empty(), c.links > 0);
  }
}

// Two drains used to read the same head rows and run each arm twice.
TEST(Drain, ConcurrentDrainsWorkOnEachRowOnce) {
  EngineRef e = open_memory_engine(8);
  std::mutex mu;
  std::map<std::string, int> runs;
  ExtractionHook hook([&](std::string_view text) {
    {
      // Four threads may be in the hook at once, so the map needs its own lock. Counting by text
      // works because the 40 payloads have different texts.
      std::lock_guard<std::mutex> lock(mu);
      ++runs[std::string(text)];
    }
    // The pause lets the drains overlap; without it one thread could finish its batch before
    // another had looked at the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return knowledge::RecordKnowledge{};
  });
  // No memories are stored for these rids. The extraction hook is still called for them, and its
  // calls are what this test counts.
  for (int n = 0; n < 40; ++n)
    add_pending(*e, "materialize_record_post", json{{"rid", "r" + std::to_string(n)}, {"text", std::to_string(n)}}.dump());
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> drains;
  for (int t = 0; t < 4; ++t)
    drains.emplace_back([&] {
      while (true) {
        auto n = drain_pending_ops(*e, 8);
        ASSERT_TRUE(n);
        // A result of 0 alone does not mean the log is empty, since the rows may be held by
        // another drain. The thread leaves only when the pending count has reached 0 too.
        if (*n == 0 && e->pending_ops.load() == 0) break;
        total += *n;
      }
    });
  for (auto& t : drains) t.join();
  // The sum of what the drains report is checked apart from the hook's counts: a row claimed by
  // two drains would push the total over 40.
  EXPECT_EQ(total.load(), 40u);
  ASSERT_EQ(runs.size(), 40u);
  for (const auto& [text, times] : runs) EXPECT_EQ(times, 1) << text;
}

// The think pass reads the claims extraction writes: its drain must not return while another
// drain still holds a row it would have worked.
TEST(Drain, TheSettledDrainWaitsForARowAnotherDrainHolds) {
  EngineRef e = open_memory_engine(8);
  add_memory(*e, "r-held");
  const std::string id =
      add_pending(*e, "materialize_record_post", json{{"rid", "r-held"}, {"text", "text"}}.dump());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> extractions{0};
  ExtractionHook hook([&](std::string_view) {
    // Only the first extraction blocks. It reports that it holds the row and then waits to be
    // released; a second extraction of the row would run straight through and be caught by the
    // count at the end.
    if (extractions++ == 0) {
      entered.set_value();
      released.wait();
    }
    return knowledge::RecordKnowledge{};
  });
  std::thread holder([&] { ASSERT_TRUE(drain_pending_ops(*e, 64)); });
  // The second drain must not start before the first one holds the row, or it could take the row
  // itself and have nothing to wait for.
  entered.get_future().wait();
  int applied_when_settled = -1;
  std::promise<void> settling;
  std::thread settled([&] {
    settling.set_value();
    auto n = drain_pending_ops_settled(*e, 64);
    ASSERT_TRUE(n) << n.error().message;
    // Read on the settled thread as soon as its drain returns. Reading it after the joins would
    // prove nothing, because the first drain would have applied the row by then in either case.
    applied_when_settled = applied_of(*e, id);
  });
  // Let the second drain meet the held row before it is let go (if it is late, the test still
  // holds: the row is then applied before that drain reads it).
  settling.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  holder.join();
  settled.join();
  EXPECT_EQ(applied_when_settled, 1);
  // The settled drain waited for the row and did not work it a second time.
  EXPECT_EQ(extractions.load(), 1);
}

// --- the queued-record drain ---------------------------------------------------------------------

TEST(QueuedDrain, WritesTheMemoryWithTheEmbedderOfDrainTime) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8})));
  const std::string rid = new_uuid_v7();
  // A model name is given, so this row has local work. The payload holds no vector: the drain has
  // to encode the text with the embedder attached at that time.
  const std::string op = add_pending(*e, "record", queued_payload(rid, "queued text"), std::string("fake-model"));
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(applied_of(*e, op), 1);
  auto w = e->lock_writer();
  auto st = w->prepare(
      "SELECT type, text, created_at, updated_at, last_access, importance, metadata, namespace, "
      "embedding_generation, embedding FROM memories WHERE rid = ?1");
  st->bind(1, rid);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "semantic");
  EXPECT_EQ(st->text(1), "queued text");
  // The three time columns take the creation time from the payload, not the time of the drain, so
  // a record that waited in the queue does not look newer than it is.
  EXPECT_EQ(st->real(2), 1700000000.5);
  EXPECT_EQ(st->real(3), 1700000000.5);
  EXPECT_EQ(st->real(4), 1700000000.5);
  EXPECT_EQ(st->real(5), 0.7);
  EXPECT_EQ(st->text(6), R"({"k":1})");
  EXPECT_EQ(st->text(7), "ns");
  EXPECT_EQ(st->int64(8), 0);
  testing::FakeEmbedder reference({.dim = 8});
  // A second fake with the same settings gives the same vector for the same text, so the stored
  // bytes can be compared exactly without reaching into the engine's own embedder.
  EXPECT_EQ(st->blob(9), embedding_to_blob(*reference.embed("queued text")));
  // Writing the memory queues its extraction as a new row. That row is not worked in the same call
  // although the limit of 64 leaves room for it.
  auto post = query_text(*w, "SELECT payload FROM oplog WHERE op_type = 'materialize_record_post' AND applied = 0");
  ASSERT_TRUE(post && *post);
  EXPECT_EQ(json::parse(**post)["ts_secs"], 1700000000.5);
  // One row left the backlog and its follow-up joined it, so the count is 1 and not 0.
  EXPECT_EQ(e->pending_ops.load(), 1u);
  EXPECT_TRUE(e->meta_cache.get(rid).has_value());
  // The memory has to be usable at once: present in the metadata cache and in the search index,
  // not just in the table.
  EXPECT_EQ(e->current_search_state()->index->entries_snapshot().size(), 1u);
}

TEST(QueuedDrain, FailuresLeaveTheRowPendingWithTheirText) {
  // One way for the encoding to fail, with its full error text. A spec of nullopt means that no
  // embedder is attached at all.
  struct Case {
    const char* name;
    std::optional<testing::FakeEmbedderSpec> spec;
    std::string want;
  };
  // Fixed instead of generated, because one of the expected messages quotes it.
  const std::string rid = "rid-1";
  const Case cases[] = {
      {"no embedder", std::nullopt,
       "inference error: Layer 5 record drain: active SearchState has no embedder (cannot re-encode)"},
      {"embedder fails", testing::FakeEmbedderSpec{.dim = 8, .error_text = "boom"},
       "inference error: Layer 5 record drain: embedder failed on rid rid-1: boom"},
      {"short vector", testing::FakeEmbedderSpec{.dim = 8, .out_len = 7},
       "inference error: Layer 5 record drain: embedder returned len 7 but SearchState dim 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    if (c.spec) {
      // A fake whose vectors have the wrong length still attaches: its dim() is the engine's.
      ASSERT_TRUE(set_embedder(*e, testing::make_fake(*c.spec)));
    }
    diag::CaptureSink sink;
    const std::string op = add_pending(*e, "record", queued_payload(rid, "t"), std::string("m"));
    auto n = drain_pending_ops(*e, 64);
    ASSERT_TRUE(n);
    // These failures may pass, so the call succeeds with nothing applied and the row keeps its 0.
    // That sets them apart from rows that can never apply, which are dead-lettered.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(applied_of(*e, op), 0);
    auto warns = sink.find("Layer 5 queued reembed record apply failed; leaving pending for retry");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*diag::field(warns[0], "error")), c.want);
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 0);
  }
}

TEST(QueuedDrain, APayloadWithoutItsRecordIsRefusedWithItsText) {
  struct Case {
    const char* name;
    const char* payload;
    const char* want;
  };
  const Case cases[] = {
      {"missing rid", R"({"text":"t"})", "invalid input: Layer 5 record drain: missing rid"},
      {"missing text", R"({"rid":"r"})", "invalid input: Layer 5 record drain: missing text"},
      {"not JSON", "{", "invalid input: Layer 5 record drain: payload parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8})));
    // Called directly and not through the drain, so the error itself can be looked at instead of
    // what the drain makes of it.
    const Status s = drain_queued_record(*e, c.payload);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
    // Only the start is compared, because the parse failure goes on with the parser's own words.
    EXPECT_TRUE(s.error().message.starts_with(c.want)) << s.error().message;
  }
}

TEST(QueuedDrain, DeferredWhileAReembedStateExists) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8})));
  {
    auto w = e->lock_writer();
    // The phase says Completed and the record is deferred all the same: it is the presence of this
    // key that holds queued records back, not what it says.
    ASSERT_TRUE(meta_put(w, "reembed_state", R"({"generation":3,"phase":"Completed"})"));
  }
  const std::string op = add_pending(*e, "record", queued_payload(new_uuid_v7(), "t"), std::string("m"));
  diag::CaptureSink sink;
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n);
  // Deferring is neither success nor failure: the call returns without an error, the row is not
  // counted, and it stays pending for a later drain.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(applied_of(*e, op), 0);
  const auto deferred = sink.find("Layer 5: reembed in flight; deferring queued record");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*diag::field(deferred[0], "op_id")), op);
  {
    auto w = e->lock_writer();
    // Once the key is gone the same row drains on the next call; nothing has to be queued again.
    ASSERT_TRUE(w->exec("DELETE FROM meta WHERE key = 'reembed_state'"));
  }
  auto later = drain_pending_ops(*e, 64);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 1u);
}

TEST(QueuedDrain, LongTextGetsNumberedChunks) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8, .reads = 10})));
  // The window is set to 10 characters while the text below has 30 + 5 = 35, so one vector cannot
  // cover it and the record has to be cut into chunks.
  e->embedder_window_chars = 10;
  const std::string rid = new_uuid_v7();
  add_pending(*e, "record", queued_payload(rid, std::string(30, 'a') + "bbbbb"), std::string("m"));
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  const std::int64_t chunks = count(*e, "SELECT COUNT(*) FROM memory_chunks WHERE rid = '" + rid + "'");
  EXPECT_GT(chunks, 1);
  // Chunk numbers start at 1, and together with the next check, that the highest number equals the
  // row count, this shows a run without gaps.
  EXPECT_EQ(count(*e, "SELECT MIN(chunk_idx) FROM memory_chunks"), 1);
  EXPECT_EQ(count(*e, "SELECT MAX(chunk_idx) FROM memory_chunks"), chunks);
  // Counts the memory that needed chunks, not the chunks it was cut into.
  EXPECT_EQ(e->embedder_chunked_writes.load(), 1u);
  std::set<std::string> keys;
  for (const DeltaEntry& d : e->current_search_state()->index->entries_snapshot()) keys.insert(d.rid);
  EXPECT_TRUE(keys.count(rid));
  // The index holds the memory under its own rid and the chunks under the rid with "#c" and their
  // number, up to the last one, so the chunks can be searched as well as the whole.
  EXPECT_TRUE(keys.count(rid + "#c1"));
  EXPECT_TRUE(keys.count(rid + "#c" + std::to_string(chunks)));
}

// Each drained record enqueues its follow-up row; at a full backlog that enqueue used to be
// refused, so a backlog of 10000 queued records could never shrink.
TEST(QueuedDrain, AFullBacklogStillDrains) {
  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8})));
  {
    auto w = e->lock_writer();
    // The recursion runs from 0 to 9999 and so inserts 10000 rows in one statement, far quicker
    // than the helper would. The model is not NULL, which makes them records that have to be
    // written.
    ASSERT_TRUE(w->exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, origin_actor, applied, "
        "embedding_model) SELECT printf('op-%05d', i), 'record', 1.0, printf('rid-%05d', i), "
        "json_object('rid', printf('rid-%05d', i), 'text', 'text ' || i), 'a', x'00', 'a', 0, 'm' FROM n"));
  }
  // The rows were put in behind the engine's back, so its counter has to be rebuilt before it can
  // show a full backlog.
  ASSERT_TRUE(recount_pending_ops_for_test(*e));
  ASSERT_EQ(e->pending_ops.load(), 10000u);
  auto n = drain_pending_ops(*e, 64);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 64u);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 64);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'materialize_record_post' AND applied = 0"), 64);
  // 64 records were applied and 64 follow-up rows queued: 10000 - 64 + 64 is 10000 again. The
  // backlog does not shrink in this call, but its records turn into extraction rows that later
  // calls can finish.
  EXPECT_EQ(e->pending_ops.load(), 10000u);
  // Compares the running counter with the table, so a row counted twice or missed during the swap
  // would show.
  EXPECT_EQ(e->pending_ops.load(), static_cast<std::uint64_t>(count(*e, "SELECT COUNT(*) FROM oplog WHERE applied = 0")));
}

// --- background workers --------------------------------------------------------------------------

TEST(Workers, CountRule) {
  struct Case {
    std::optional<unsigned> parallelism;
    unsigned want;
  };
  // Half the parallelism, rounded down and held between 2 and 16: 5 gives 2, 9 gives 4, 31 gives
  // 15 and 40 is cut to 16. An unknown parallelism gets the minimum.
  const Case cases[] = {{std::nullopt, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {9, 4}, {31, 15},
                        {32, 16}, {40, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parallelism.value_or(0));
    EXPECT_EQ(materializer_worker_count_for(c.parallelism), c.want);
  }
}

TEST(Workers, PlatformNamesFitFifteenBytes) {
  struct Case {
    std::string logical;
    std::string want;
  };
  // Linux allows a thread name 16 bytes with its terminator, so 15 can be used. The long logical
  // names are shortened to fit, and "velmoradb-mat15" fills the space exactly; a name that fits
  // already is left alone.
  const Case cases[] = {{materializer_thread_name(0), "velmoradb-mat0"},
                        {materializer_thread_name(15), "velmoradb-mat15"},
                        {std::string(kCompactorThreadName), "velmoradb-cmpct"},
                        {"short", "short"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(platform_thread_name(c.logical), c.want);
    EXPECT_LE(platform_thread_name(c.logical).size(), 15u);
  }
  EXPECT_EQ(materializer_thread_name(3), "velmoradb-materializer-3");
}

TEST(Workers, ThreadsCarryTheirNamesAndStopOnDrop) {
  EngineRef e = open_memory_engine(8);
  {
    BackgroundWorkers w = start_background_workers(e, 2);
    // Threads take their names only once they are running, so the names are polled for and not
    // read straight after the start.
    ASSERT_TRUE(wait_until([] {
      auto names = thread_names();
      return names.count("velmoradb-mat0") && names.count("velmoradb-mat1") && names.count("velmoradb-cmpct");
    }));
  }
  // The block above has ended and with it the workers' owner. Its destructor must have joined the
  // threads by now, which is why the names are checked once and without waiting.
  auto names = thread_names();
  EXPECT_FALSE(names.count("velmoradb-mat0"));
  EXPECT_FALSE(names.count("velmoradb-cmpct"));
}

TEST(Workers, StopJoinsEveryThreadAndLeavesTheEngineSolelyOwned) {
  EngineRef e = open_memory_engine(8);
  BackgroundWorkers w = start_background_workers(e, 3);
  // Waits until the compactor is really up, so that stop() has a running thread to end and not
  // just one about to start.
  ASSERT_TRUE(wait_until([] { return thread_names().count("velmoradb-cmpct") == 1; }));
  w.stop();
  // stop() leaves the owner empty: no materializer handles remain and the compactor no longer
  // counts as running.
  EXPECT_TRUE(w.materializers.empty());
  EXPECT_FALSE(w.compactor.running());
  // No thread is left that could upgrade its weak reference: the caller may close the engine.
  EXPECT_EQ(e.use_count(), 1);
  // Closing needs a sole owner, so success here confirms that the workers kept no reference. The
  // close also clears the caller's own reference.
  EXPECT_TRUE(close_engine(e).has_value());
  EXPECT_FALSE(e);
}

TEST(CloseEngine, RefusesASharedEngineAndClosesASoleOne) {
  // A real file is needed, because the last part reopens the database to see what the close left
  // behind.
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "close.db").string();
  {
    auto opened = open_engine(path, 4);
    ASSERT_TRUE(opened) << opened.error().message;
    EngineRef e = std::move(*opened);
    {
      auto w = e->lock_writer();
      ASSERT_TRUE(meta_put(w, "close_probe", "kept"));
    }
    // A second owner is enough for the close to be refused. Once it is reset, the same call with
    // the same reference succeeds.
    EngineRef other = e;
    auto refused = close_engine(e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    ASSERT_TRUE(e) << "a refused close must hand the reference back";
    other.reset();
    ASSERT_TRUE(close_engine(e));
    EXPECT_FALSE(e);
  }
  auto reopened = open_engine(path, 4);
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto w = (*reopened)->lock_writer();
  auto v = meta_get(w.conn(), "close_probe");
  ASSERT_TRUE(v);
  // The value written before the close is read through a newly opened engine, so it must have
  // reached the file.
  EXPECT_EQ(v->value_or(""), "kept");
}

TEST(Workers, CountZeroStartsOnlyTheCompactor) {
  EngineRef e = open_memory_engine(8);
  // The count applies to the materializers alone; tests that want only the delta folded rely on
  // this.
  BackgroundWorkers w = start_background_workers(e, 0);
  EXPECT_TRUE(w.materializers.empty());
  EXPECT_TRUE(w.compactor.running());
}

TEST(Workers, OneWorkerDrainsTwoHundredRowsAs64_64_64_8) {
  EngineRef e = open_memory_engine(8);
  // The rows are in place before the worker starts, so the first batch is already full: 200 is 3 *
  // 64 + 8. With a single worker the batches are also logged in order.
  for (int n = 0; n < 200; ++n) add_pending(*e, "forget", "{}");
  diag::CaptureSink sink;
  {
    BackgroundWorkers w = start_background_workers(e, 1);
    ASSERT_TRUE(wait_until([&] { return e->pending_ops.load() == 0; }));
    // The pending count can reach 0 before the event of the last batch has been captured, so the
    // events need a wait of their own.
    ASSERT_TRUE(wait_until([&] { return sink.find("drained batch").size() >= 4; }));
  }
  std::vector<std::uint64_t> batches;
  for (const auto& ev : sink.find("drained batch")) batches.push_back(std::get<std::uint64_t>(*diag::field(ev, "applied")));
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{64, 64, 64, 8}));
  for (const auto& ev : sink.events()) EXPECT_NE(ev.level, Level::Warn) << ev.message;
}

TEST(Workers, ThreadsExitOnceTheEngineIsGone) {
  EngineRef e = open_memory_engine(8);
  diag::CaptureSink sink;
  BackgroundWorkers w = start_background_workers(e, 2);
  // Drops the only strong reference while the workers are running. They hold the engine weakly, so
  // they must notice that it is gone and end by themselves, without a call to stop().
  e.reset();
  ASSERT_TRUE(wait_until([&] {
    return sink.find("engine dropped — materializer exiting").size() == 2 &&
           sink.find("engine dropped — compactor exiting").size() == 1;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // joins of finished threads
}

TEST(Workers, CompactorFoldsTheDelta) {
  EngineRef e = open_memory_engine(8);
  // Taken as a shared pointer, so the test can go on looking at the same index while the compactor
  // works on it.
  std::shared_ptr<DeltaIndex> index = e->current_search_state()->index;
  // Half of the delta's bound is enough to make the compactor act; the delta need not be full.
  for (int n = 0; n < static_cast<int>(index->delta_max() / 2); ++n) {
    std::vector<float> v(8, 0.0f);
    // The keys differ and so do the vectors: entry n has 1 + n in slot n % 8, so none of them is
    // all zeros and none replaces another.
    v[static_cast<std::size_t>(n) % 8] = 1.0f + static_cast<float>(n);
    ASSERT_TRUE(index->upsert("k" + std::to_string(n), v, static_cast<std::uint64_t>(n + 1), true));
  }
  BackgroundWorkers w = start_background_workers(e, 0);
  ASSERT_TRUE(wait_until([&] { return index->len() == 0; }));
  // An empty delta alone could also mean lost entries. The main index must have gained exactly as
  // many as were put in.
  EXPECT_EQ(index->index_size(), index->delta_max() / 2);
}

}  // namespace
}  // namespace velmoradb
