// Batch recording: checks before anything is written, key settlement inside the batch and
// against earlier writes, one savepoint for every row, and the delta-limit refusal.
#include "engine/write/record_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::ExtractionHook;
using testing_support::open_memory_engine;
using testing_support::EnvVar;

using json = nlohmann::json;
constexpr std::size_t kDim = 8;

// Builds a valid record in namespace 'ns' whose vector is `seed` followed by 0.1 in the other
// seven places. Different seeds give different vectors and so different payloads; tests that need
// a replay under one key must keep both text and seed equal.
RecordInput input(std::string text, float seed = 1.0f) {
  RecordInput in;
  in.text = std::move(text);
  in.embedding = std::vector<float>(kDim, 0.1f);
  in.embedding[0] = seed;
  in.namespace_ = "ns";
  return in;
}

// Takes the writer for one query and gives it back on return. A failed query also yields -1, which
// no count equals, so the caller's comparison fails as well.
std::int64_t count(VelmoraDB& e, const std::string& sql) {
  auto w = e.lock_writer();
  auto v = query_int(*w, sql);
  EXPECT_TRUE(v) << v.error().message;
  return v && *v ? **v : -1;
}

// Nothing of a refused batch may be visible anywhere.
void expect_untouched(VelmoraDB& e) {
  // Looks at both sides of a write: the rows in the database, and the delta index and metadata
  // cache in memory. It expects totals of zero, so it only suits an engine that has had no earlier
  // successful write.
  EXPECT_EQ(count(e, "SELECT COUNT(*) FROM memories"), 0);
  EXPECT_EQ(count(e, "SELECT COUNT(*) FROM oplog"), 0);
  EXPECT_EQ(count(e, "SELECT COUNT(*) FROM idempotency_claims"), 0);
  // The counter row may exist with '0' or be absent; only another value means that a write was
  // counted.
  EXPECT_EQ(count(e, "SELECT COUNT(*) FROM meta WHERE key = 'writes_since_think' AND value != '0'"), 0);
  EXPECT_EQ(e.current_search_state()->index->len(), 0u);
  EXPECT_EQ(e.meta_cache.size(), 0u);
}


TEST(Batch, WritesEveryRecordInOneUnit) {
  EngineRef e = open_memory_engine(kDim);
  std::vector<RecordInput> in = {input("first", 1), input("second", 2), input(std::string(5000, 'x'), 3)};
  // A namespace of blanks is stored as 'default', which the query on the second rid checks below.
  in[1].namespace_ = "   ";
  auto rids = record_batch(*e, in);
  ASSERT_TRUE(rids) << rids.error().message;
  ASSERT_EQ(rids->size(), 3u);
  // Three records without keys must get three different rids; a set would collapse repeats.
  EXPECT_EQ(std::set<std::string>(rids->begin(), rids->end()).size(), 3u);

  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 3);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories WHERE rid = '" + (*rids)[1] + "' AND namespace = 'default'"), 1);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_chunks"), 0);  // long texts get no chunks here
  // The three oplog rows are already applied and carry a 32-byte hash in place of the embedding
  // itself.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE op_type = 'record' AND applied = 1 AND "
                      "length(embedding_hash) = 32 AND embedding IS NULL AND applied_generation = 0"),
            3);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM oplog WHERE applied = 0"), 0);  // no materialize rows
  EXPECT_EQ(count(*e, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'writes_since_think'"), 3);
  EXPECT_EQ(e->pending_ops.load(), 0u);

  // Published together, with sequence numbers rising in input order.
  const auto entries = e->current_search_state()->index->entries_snapshot();
  // The snapshot is compared by position, so the entries must come back in input order as well as
  // carry rising numbers.
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t idx = 0; idx < 3; ++idx) {
    EXPECT_EQ(entries[idx].rid, (*rids)[idx]);
    EXPECT_TRUE(entries[idx].published);
    if (idx > 0) {
      EXPECT_GT(entries[idx].seq, entries[idx - 1].seq);
    }
  }
  for (const std::string& rid : *rids) EXPECT_TRUE(e->meta_cache.get(rid).has_value());
  // Searching with the second record's own vector must return that record, which shows that the
  // entry is searchable and tied to the right rid.
  auto hits = e->current_search_state()->index->search(in[1].embedding, 1);
  ASSERT_TRUE(hits && !hits->empty());
  EXPECT_EQ((*hits)[0].rid, (*rids)[1]);
}

TEST(Batch, EmptyInputTouchesNothing) {
  EngineRef e = open_memory_engine(kDim);
  auto rids = record_batch(*e, {});
  ASSERT_TRUE(rids);
  EXPECT_TRUE(rids->empty());
  expect_untouched(*e);
}

TEST(Batch, ChecksRefuseBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    // Damages a batch of four valid records in place, so the refusal can only come from what the
    // case changed.
    std::function<void(std::vector<RecordInput>&)> spoil;
    ErrorKind kind;
    std::string message;
  };
  // The messages are compared whole, so the position, the wording and the number format are all
  // pinned. In the third case input 0 has a bad valence and input 2 an empty embedding: the answer
  // is about valence, because input 0 is checked completely before input 2 is looked at.
  const Case cases[] = {
      {"dimension at 3", [](auto& v) { v[3].embedding.pop_back(); }, ErrorKind::InvalidEmbedding,
       "invalid embedding at record_batch(): inputs[3]: dimension mismatch: expected 8, got 7"},
      {"non-finite element", [](auto& v) { v[1].embedding[2] = std::nanf(""); }, ErrorKind::InvalidEmbedding,
       "invalid embedding at record_batch(): inputs[1]: non-finite element NaN at index 2"},
      {"positions are checked whole, in order", [](auto& v) { v[0].valence = NAN; v[2].embedding.clear(); },
       ErrorKind::InvalidScalar, "invalid scalar at record_batch(): valence = NaN (must be finite)"},
      {"nan valence names no position", [](auto& v) { v[2].valence = NAN; }, ErrorKind::InvalidScalar,
       "invalid scalar at record_batch(): valence = NaN (must be finite)"},
      {"created_at", [](auto& v) { v[1].created_at = INFINITY; }, ErrorKind::InvalidScalar,
       "invalid scalar at record_batch(): created_at = inf (must be finite)"},
      {"long key", [](auto& v) { v[2].idempotency_key = std::string(513, 'k'); }, ErrorKind::InvalidIdempotencyKey,
       "invalid idempotency key: inputs[2]: key is 513 bytes; max 512"},
      {"blank key", [](auto& v) { v[0].idempotency_key = "   "; }, ErrorKind::InvalidIdempotencyKey,
       "invalid idempotency key: inputs[0]: key is empty or whitespace-only"},
      {"key reused with other content",
       [](auto& v) {
         // Inputs 0 and 1 are made identical, so sharing a key is allowed between them. Input 3
         // keeps its own text and vector, so it is the one refused, and it is measured against
         // input 0, the first holder of the key. The rid in the message is blank because no record
         // has been written yet.
         v[0].idempotency_key = v[1].idempotency_key = v[3].idempotency_key = "same";
         v[1].text = v[0].text;
         v[1].embedding = v[0].embedding;
       },
       ErrorKind::IdempotencyConflict,
       "idempotency conflict in namespace 'ns' (existing rid ): inputs[3] reuses inputs[0]'s idempotency key with a "
       "DIFFERENT payload — change the key or make the payloads identical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case keeps the zero totals of expect_untouched meaningful.
    EngineRef e = open_memory_engine(kDim);
    std::vector<RecordInput> in = {input("a", 1), input("b", 2), input("c", 3), input("d", 4)};
    c.spoil(in);
    auto rids = record_batch(*e, in);
    ASSERT_FALSE(rids);
    EXPECT_EQ(rids.error().kind, c.kind);
    EXPECT_EQ(rids.error().message, c.message);
    expect_untouched(*e);
  }
}

TEST(Batch, ProvenanceRefusalNamesThePosition) {
  EngineRef e = open_memory_engine(kDim);
  // The gate must be enforcing before the batch is recorded, since this test expects a refusal.
  ASSERT_TRUE(set_provenance_gate_mode(*e, ProvenanceGateMode::Enforce));
  std::vector<RecordInput> in = {input("a"), input("b")};
  // Only the second input pairs an inferred source with the kind 'fact', so the error has to name
  // inputs[1], and the acceptable first input must not be kept either.
  in[1].source = "inference";
  in[1].metadata = {{"kind", "fact"}};
  auto rids = record_batch(*e, in);
  ASSERT_FALSE(rids);
  EXPECT_EQ(rids.error().kind, ErrorKind::ProvenanceInconsistent);
  EXPECT_TRUE(rids.error().message.starts_with("provenance rejected at "));
  EXPECT_NE(rids.error().message.find(": inputs[1]: "), std::string::npos) << rids.error().message;
  expect_untouched(*e);
}

TEST(Batch, KeysSettleWithinTheBatchAndAcrossWrites) {
  EngineRef e = open_memory_engine(kDim);
  RecordInput a = input("same", 1);
  // The key is set before the copy below, so other_ns carries the same key and differs only in
  // namespace.
  a.idempotency_key = "k";
  RecordInput other_ns = a;
  other_ns.namespace_ = "elsewhere";
  // Three positions but two writes: the second `a` is answered with the first one's rid, while the
  // same key in another namespace is a separate claim. That is why two memories and two claims are
  // expected.
  auto first = record_batch(*e, std::vector<RecordInput>{a, a, other_ns});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)[0], (*first)[1]);
  EXPECT_NE((*first)[0], (*first)[2]);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM idempotency_claims WHERE route = 'batch'"), 2);

  // A key first used by a single write answers a batch, and the other way round.
  RecordInput single = input("single", 5);
  single.idempotency_key = "s";
  auto single_rid = record_with_idempotency(*e, single);
  ASSERT_TRUE(single_rid) << single_rid.error().message;
  // The key 'k' was claimed by the batch, so the single-write route returns the batch's rid
  // instead of writing again.
  auto replay_single = record_with_idempotency(*e, a);
  ASSERT_TRUE(replay_single) << replay_single.error().message;
  EXPECT_EQ(*replay_single, (*first)[0]);

  // Every position answered: returned even while a cutover holds the gate.
  auto hold = e->reembed_gate->hold_cutover_for_test();
  // Both keys are already claimed, one by each route, so the call has nothing to write and need
  // not pass the gate. Results follow the order of this input, not the order of the original
  // writes.
  auto again = record_batch(*e, std::vector<RecordInput>{single, a});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)[0], *single_rid);
  EXPECT_EQ((*again)[1], (*first)[0]);
  // The first position could be answered, but the second has no key and needs a write. One such
  // position is enough to defer the whole batch.
  auto refused = record_batch(*e, std::vector<RecordInput>{a, input("new")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::BatchDeferredDuringReembed);
  // Two memories from the first batch and one from the single write; neither replays nor the
  // deferred batch added any.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 3);
}

// A batch larger than the delta's limit, or than the room left in it, is taken whole: the call
// folds the delta into the graph itself (no compactor runs here) instead of refusing, and the
// delta never holds more than one fold's entries plus DeltaIndex::kWritesBesideFold times the
// larger of its limit and one batch (the fold a batch started may still run after it returns).
TEST(Batch, BatchesLargerThanTheDeltaOrItsRoomAreAcceptedWhole) {
  // Set before the engine is opened, so that the engine starts with a limit of four entries.
  EnvVar limit("VELMORADB_DELTA_MAX", "4");
  EngineRef e = open_memory_engine(kDim);
  const auto index = e->current_search_state()->index;
  std::vector<std::string> all;
  std::vector<std::vector<float>> vectors;
  // The sizes add up to 24. Batches of 5 and 9 exceed the limit of 4 by themselves, while the
  // smaller ones meet whatever room the earlier batches left.
  for (const std::size_t size : {5u, 3u, 2u, 9u, 1u, 4u}) {
    SCOPED_TRACE(size);
    std::vector<RecordInput> in;
    for (std::size_t n = 0; n < size; ++n) {
      // all.size() + n is the record's number across all batches, used for both its text and its
      // first vector element. `all` grows only after the call, so the number stays right while the
      // batch is being built.
      in.push_back(input("r" + std::to_string(all.size() + n), static_cast<float>(all.size() + n)));
      // Puts a 3.0 in one of places 1 to 7, chosen by the record's number, to spread the vectors
      // apart. Records 1 and 8 both use place 2 (1 + 1 % 7 and 1 + 8 % 7), but their first
      // elements, 1 and 8, still tell them apart.
      in.back().embedding[1 + (all.size() + n) % (kDim - 1)] = 3.0f;
      vectors.push_back(in.back().embedding);
    }
    auto rids = record_batch(*e, in);
    ASSERT_TRUE(rids) << rids.error().message;
    ASSERT_EQ(rids->size(), size);
    all.insert(all.end(), rids->begin(), rids->end());
    // In flight first: a fold that ends between the two reads only makes the difference smaller.
    const std::uint64_t in_flight = index->in_flight();
    // The larger of limit and batch sets the allowance: a batch of 9 counts as 9, a batch of 2
    // still counts as 4.
    EXPECT_LE(index->len(), in_flight + DeltaIndex::kWritesBesideFold * std::max<std::size_t>(4, size));
  }
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), static_cast<std::int64_t>(all.size()));
  // The last batch's fold may still run; between its swap and its erase the count is off.
  index->finish_carried();
  // The count must match exactly after the carried fold is finished: a smaller one would mean a
  // lost record, a larger one a record counted twice.
  EXPECT_EQ(index->index_size(), all.size());
  for (std::size_t idx = 0; idx < all.size(); ++idx) {
    // Each record is looked up by its own vector, so a record that was folded under a wrong rid or
    // dropped on the way shows up here by its number.
    auto hits = index->search(vectors[idx], 1);
    ASSERT_TRUE(hits && !hits->empty());
    EXPECT_EQ((*hits)[0].rid, all[idx]) << idx;
  }
}

// A limit of 0 admits nothing: folding cannot make room, so the batch is refused whole.
TEST(Batch, AZeroDeltaLimitRefusesTheBatchWhole) {
  // Must be in place before the engine opens, as above.
  EnvVar limit("VELMORADB_DELTA_MAX", "0");
  EngineRef e = open_memory_engine(kDim);
  auto refused = record_batch(*e, std::vector<RecordInput>{input("a", 1), input("b", 2)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Backpressure);
  expect_untouched(*e);
}

TEST(Batch, AFailedRowRollsBackTheWholeBatch) {
  EngineRef e = open_memory_engine(kDim);
  {
    auto w = e->lock_writer();
    // The trigger fails the second of three rows, so a row has already gone in when the error
    // comes and there is something to roll back. The enclosing block returns the writer before
    // record_batch needs it.
    ASSERT_TRUE(w->exec("CREATE TRIGGER boom BEFORE INSERT ON memories WHEN NEW.text = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  }
  const std::uint64_t seq_before = e->delta_seq.load();
  std::vector<RecordInput> in = {input("fine", 1), input("boom", 2), input("never", 3)};
  // Gives the first row a key, so its claim has to disappear along with the memory;
  // expect_untouched counts idempotency_claims too.
  in[0].idempotency_key = "k0";
  auto rids = record_batch(*e, in);
  ASSERT_FALSE(rids);
  EXPECT_EQ(rids.error().kind, ErrorKind::Database);
  expect_untouched(*e);
  EXPECT_GT(e->delta_seq.load(), seq_before);  // numbers taken are not given back
  // The writer is usable again and no transaction was left open.
  auto w = e->lock_writer();
  EXPECT_FALSE(w->in_transaction());
}

TEST(Batch, ExtractedEntitiesShareOneFirstSeen) {
  EngineRef e = open_memory_engine(kDim);
  // Both texts name Ada and both begin with 'A', so each record yields the names 'Ada' and
  // 'TopicA'. The two records together therefore make two entities, each mentioned twice.
  ExtractionHook hook([](std::string_view text) {
    knowledge::RecordKnowledge k;
    if (text.find("Ada") != std::string_view::npos) k.names.push_back("Ada");
    k.names.push_back(std::string("Topic") + std::string(text.substr(0, 1)));
    return k;
  });
  auto rids = record_batch(*e, std::vector<RecordInput>{input("Ada one", 1), input("Ada two", 2)});
  ASSERT_TRUE(rids) << rids.error().message;
  EXPECT_EQ(count(*e, "SELECT mention_count FROM entities WHERE name = 'Ada'"), 2);
  // One distinct time across the entities shows that the batch uses a single timestamp for them,
  // not one per record.
  EXPECT_EQ(count(*e, "SELECT COUNT(DISTINCT first_seen) FROM entities"), 1);
  // Two records with two names each give four links, although only two entities exist.
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities"), 4);
}

// One audit per written record (a position repeating an earlier key writes nothing, so it is
// not audited), and a graph match that repeats an extracted name neither counts as matched
// nor is linked twice.
TEST(Batch, AuditsAndLinksEachWrittenRecordOnce) {
  EngineRef e = open_memory_engine(kDim);
  // 'Ada' is both extracted and matched in the graph, 'Lab' only matched. After removing the
  // repeat, one graph match remains to be counted and the record has two links, as the last two
  // checks expect.
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.names = {"Ada"};
    k.graph_matches = {"Ada", "Lab"};
    k.audit = knowledge::ExtractionAudit{};
    return k;
  });
  // The sink has to exist before the batch is recorded to catch its events.
  diag::CaptureSink sink;
  std::vector<RecordInput> in = {input("Ada at the Lab"), input("Ada at the Lab")};
  // Text, vector and key are equal in both inputs, so the second is a replay of the first and not
  // a conflict.
  in[0].idempotency_key = "same";
  in[1].idempotency_key = "same";
  auto rids = record_batch(*e, in);
  ASSERT_TRUE(rids) << rids.error().message;
  ASSERT_EQ((*rids)[0], (*rids)[1]);
  auto audits = sink.find("extraction audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].target, "velmoradb::audit::extraction");
  EXPECT_EQ(std::get<std::string>(*diag::field(audits[0], "memory_rid")), (*rids)[0]);
  EXPECT_TRUE(std::get<bool>(*diag::field(audits[0], "batch")));
  EXPECT_EQ(std::get<std::uint64_t>(*diag::field(audits[0], "entities_matched_in_graph")), 1u);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + (*rids)[0] + "'"), 2);
}

TEST(Batch, AFailedClaimLeavesTheBatchCommitted) {
  EngineRef e = open_memory_engine(kDim);
  {
    // This edge has to be inserted before the trigger below exists, since the trigger refuses any
    // insert into claims.
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO claims (claim_id, src, rel_type, dst, namespace, extractor, created_at) VALUES "
                        "('c1', 'ada', 'knows', 'alan', 'ns', 'heuristic_v1', 1)"));
    ASSERT_TRUE(w->exec("CREATE TRIGGER refuse_claims BEFORE INSERT ON claims BEGIN SELECT RAISE(ABORT, 'claims "
                        "refused'); END;"));
  }
  ExtractionHook hook([](std::string_view) {
    knowledge::RecordKnowledge k;
    k.claims.push_back({"ada", "knows", "alan", "asserted", "medium", 1});     // already an edge: skipped
    k.claims.push_back({"ada", "works_at", "lab", "asserted", "medium", 1});  // ingested, and fails here
    return k;
  });
  diag::CaptureSink sink;
  auto rids = record_batch(*e, std::vector<RecordInput>{input("Ada knows Alan and works at the Lab")});
  // Success is expected although a claim is refused: claims are extra knowledge about a record,
  // and their failure is reported as a warning, not as the batch's error.
  ASSERT_TRUE(rids) << rids.error().message;
  // A single warning fits the two claims above: the known edge is skipped before it reaches the
  // trigger, and the other is refused by it.
  auto warns = sink.find("batch claims ingestion failed \u2014 claims lane will miss this relation");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, diag::Level::Warn);
  EXPECT_EQ(warns[0].target, "velmoradb::engine::record");
  EXPECT_EQ(std::get<std::string>(*diag::field(warns[0], "rid")), (*rids)[0]);
  EXPECT_NE(std::get<std::string>(*diag::field(warns[0], "error")).find("claims refused"), std::string::npos);
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM memories"), 1);
}

}  // namespace
}  // namespace velmoradb
