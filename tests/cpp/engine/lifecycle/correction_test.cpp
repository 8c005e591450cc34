/*
 * Exercises correct() and history() against a real lifecycle store, checking what one correction
 * leaves in the memory row, the revision table, the oplog, the metadata cache and the delta index.
 * Two routes are covered: a scalar route for importance, valence, metadata or unchanged text, and
 * a text route that embeds the new text and replaces the record's vectors. The tests seed rows
 * through add() or raw SQL, run a correction, then read the stores back, and refused corrections
 * must leave no revision behind. The embedder and extraction hooks let a test change engine state
 * in the middle of a correction or a drain, which is how the retry and race cases are staged
 * without threads.
 */
#include "engine/lifecycle/correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <limits>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "engine/memory_rows/memory.hpp"
#include "base/codec.hpp"
#include "base/compression.hpp"
#include "engine/write/record.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/lifecycle/storage.hpp"
#include "engine/index/search_state.hpp"
#include "engine/background/drain.hpp"
#include "knowledge/extraction.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;
using testing_support::ExtractionHook;
using testing_support::LifecycleStore;

// Compared with the whole error message, so the "invalid input: " prefix is part of the expected
// text and any rewording must be made here too.
constexpr const char* kReasonText =
    "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing";
constexpr const char* kNoChangeText =
    "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` must "
    "be supplied; a correction with no changes is a no-op";

// Sets importance and nothing else, so a correction built here stays on the scalar route and needs
// no embedder.
Correction importance_to(const std::string& rid, double v, std::string reason = "r") {
  Correction c;
  c.rid = rid;
  c.reason = std::move(reason);
  c.new_importance = v;
  return c;
}

// Each refusal must come before the first write. The table also fixes the order of the checks:
// "empty_reason_no_change" breaks two rules at once and must report the missing reason, not the
// missing change.
TEST(Correct, ValidationTableWritesNothing) {
  LifecycleStore s;
  const std::string rid = s.add("keep me");
  struct Case {
    const char* name;
    Correction c;
    ErrorKind kind;
    std::string message;
  };
  // Starts from a correction that has a real rid and a good reason but no change, so each case
  // states just what it alters. Passing a setter that does nothing gives the "no_change" case.
  auto make = [&](auto set) {
    Correction c;
    c.rid = rid;
    c.reason = "because";
    set(c);
    return c;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A reason made of blanks and tabs counts as empty. NaN and infinities are refused with the
  // offending value printed in the message, and an unknown rid is NotFound rather than
  // InvalidInput.
  const Case kCases[] = {
      {"blank_reason", make([](Correction& c) { c.reason = " \t "; c.new_importance = 0.9; }), ErrorKind::InvalidInput,
       kReasonText},
      {"empty_reason_no_change", make([](Correction& c) { c.reason = ""; }), ErrorKind::InvalidInput, kReasonText},
      {"no_change", make([](Correction&) {}), ErrorKind::InvalidInput, kNoChangeText},
      {"nan_importance", make([&](Correction& c) { c.new_importance = nan; }), ErrorKind::InvalidInput,
       "invalid input: correct: `new_importance` must be a finite number, got NaN"},
      {"infinite_valence", make([&](Correction& c) { c.new_valence = -inf; }), ErrorKind::InvalidInput,
       "invalid input: correct: `new_valence` must be a finite number, got -inf"},
      {"unknown_rid", make([](Correction& c) { c.rid = "nope"; c.new_valence = 0.1; }), ErrorKind::NotFound,
       "memory not found: memory: nope"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = correct(*s.e, c.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_revisions"), "0");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'correct'"), "0");
  // The counter is even whenever no correction is in progress; the next test reads 4 after two
  // successful ones. An odd value here would mean a refused correction had opened the sequence and
  // not closed it.
  EXPECT_EQ(s.e->correction_seq.load() % 2, 0u);
}

TEST(Correct, ScalarRevisionsNumberOneThenTwoWithPriorValues) {
  LifecycleStore s;
  const std::string rid = s.add("steady text", [](RecordInput& in) { in.metadata = json{{"k", "v"}}; });
  // Written by SQL to give the priors known values. The updated_at of 5 is a marker: it must still
  // be there at the end, because a scalar correction moves last_access and leaves updated_at
  // alone.
  s.exec("UPDATE memories SET importance = 0.4, valence = 0.2, updated_at = 5 WHERE rid = '" + rid + "'");
  // Read after add(), so the later comparison counts the two corrections and not the setup write.
  const std::string think_before = s.one("SELECT value FROM meta WHERE key = 'writes_since_think'");
  auto first = correct(*s.e, importance_to(rid, 0.9, "  r  "));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (CorrectionResult{rid, rid, false, 1}));
  auto second = correct(*s.e, importance_to(rid, 0.7));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->revision_num, 2);

  auto revs = history(*s.e, rid);
  ASSERT_TRUE(revs) << revs.error().message;
  ASSERT_EQ(revs->size(), 2u);
  EXPECT_EQ((*revs)[0].revision_num, 1);
  // Each revision keeps the value from just before its own correction. Importance goes 0.4, 0.9,
  // 0.7, so revision 1 holds 0.4, revision 2 holds 0.9, and 0.7 is found only in the live row.
  EXPECT_DOUBLE_EQ((*revs)[0].prior_importance, 0.4);
  EXPECT_DOUBLE_EQ((*revs)[1].prior_importance, 0.9);
  EXPECT_DOUBLE_EQ((*revs)[0].prior_valence, 0.2);
  EXPECT_EQ((*revs)[0].prior_text, "steady text");
  EXPECT_EQ((*revs)[0].prior_metadata, (json{{"k", "v"}}));
  EXPECT_EQ((*revs)[0].reason, "r");  // trimmed
  EXPECT_EQ((*revs)[0].origin_actor, s.e->actor_id);
  // The vector is untouched on the scalar route, so the revision has no prior model or hash to
  // record.
  EXPECT_FALSE((*revs)[0].prior_embedding_model);
  EXPECT_FALSE((*revs)[0].prior_embedding_hash);

  auto m = get_memory(*s.e, rid);
  ASSERT_TRUE(m && *m);
  EXPECT_DOUBLE_EQ((*m)->importance, 0.7);
  EXPECT_EQ((*m)->text, "steady text");
  // The correction's own timestamp becomes the last access time, so the row agrees exactly with
  // the newest revision.
  EXPECT_DOUBLE_EQ((*m)->last_access, (*revs)[1].applied_at);
  EXPECT_EQ(s.one("SELECT updated_at FROM memories WHERE rid = '" + rid + "'"), "5.0");
  // The cache must follow the row in the same correction; otherwise readers of the cache would
  // keep working with the old importance of 0.4 or 0.9.
  auto cached = s.e->meta_cache.get(rid);
  ASSERT_TRUE(cached);
  EXPECT_DOUBLE_EQ(cached->importance, 0.7);
  EXPECT_DOUBLE_EQ(cached->last_access, (*revs)[1].applied_at);

  // The payload: eight keys in byte order, absent changes as null, applied_at of the revision.
  const std::vector<std::string> payloads =
      s.rows("SELECT payload FROM oplog WHERE op_type = 'correct' ORDER BY hlc");
  ASSERT_EQ(payloads.size(), 2u);
  const json p = json::parse(payloads[0]);
  // Key order is checked on the raw string because the parsed json object sorts its keys itself
  // and could not show how the payload was stored.
  EXPECT_EQ(payloads[0].find("{\"applied_at\":"), 0u);
  EXPECT_LT(payloads[0].find("\"metadata_merge\""), payloads[0].find("\"new_importance\""));
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["new_text"], nullptr);
  EXPECT_EQ(p["metadata_merge"], nullptr);
  EXPECT_EQ(p["new_valence"], nullptr);
  EXPECT_EQ(p["new_importance"], 0.9);
  EXPECT_EQ(p["revision_num"], 1);
  EXPECT_EQ(p["reason"], "r");
  EXPECT_EQ(p["applied_at"].get<double>(), (*revs)[0].applied_at);
  EXPECT_EQ(std::stoll(s.one("SELECT value FROM meta WHERE key = 'writes_since_think'")),
            std::stoll(think_before) + 2);
  EXPECT_EQ(s.e->correction_seq.load(), 4u);
}

// The merge works on top-level keys only. A null is stored as a value and does not delete the key,
// unlike JSON Merge Patch, and a nested object is replaced whole: {"n":{"y":2}} merged with
// {"n":{"x":1}} loses y. A merge that is not an object takes the place of the entire column.
TEST(Correct, MetadataMergeTable) {
  struct Case {
    const char* name;
    const char* stored;  // the metadata column as stored
    std::optional<json> merge;
    const char* want;  // the metadata column afterwards
  };
  const Case kCases[] = {
      {"null_value_kept", R"({"a":1,"b":2})", json{{"a", nullptr}}, R"({"a":null,"b":2})"},
      {"nested_replaced_whole", R"({"n":{"y":2}})", json{{"n", {{"x", 1}}}}, R"({"n":{"x":1}})"},
      {"array_replaces", R"({"a":1})", json::array({1, 2}), "[1,2]"},
      {"number_replaces", R"({"a":1})", json(7), "7"},
      {"unparsable_then_object", "not json", json{{"z", true}}, R"({"z":true})"},
      {"unparsable_without_merge", "not json", std::nullopt, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LifecycleStore s;
    const std::string rid = s.add("text");
    // Goes straight to the column so that text which is not JSON can be stored. Such a column acts
    // as an empty object under an object merge, and becomes null when the correction carries no
    // merge.
    s.exec(std::string("UPDATE memories SET metadata = '") + c.stored + "' WHERE rid = '" + rid + "'");
    Correction corr;
    corr.rid = rid;
    corr.reason = "fix";
    corr.metadata_merge = c.merge;
    // Without a merge the correction would have no change at all and be refused, so a valence is
    // added to let it through.
    if (!c.merge) corr.new_valence = 0.3;
    auto r = correct(*s.e, corr);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(s.one("SELECT metadata FROM memories WHERE rid = '" + rid + "'"), c.want);
    // The revision keeps the column's stored bytes, so even "not json" survives unchanged as the
    // prior value.
    EXPECT_EQ(s.one("SELECT prior_metadata FROM record_revisions WHERE rid = '" + rid + "'"), c.stored);
  }
}

// Covers a new text equal to the stored one when both contain leaked tool-call markup. The
// correction needs no new embedding, yet the row and the oplog end up with the cleaned text.
// Comparing the cleaned new text with the raw stored text would find a difference and send this to
// the text route, which fails without an embedder.
TEST(Correct, SameTextIsScalarAndLogsTheSanitisedText) {
  LifecycleStore s;
  const std::string clean = "Bought milk at the shop.";
  const std::string leaked =
      clean + "</text>\n<invoke name=\"remember\">\n<parameter name=\"text\">milk</parameter>\n</invoke>";
  const std::string rid = s.add("placeholder");
  auto sealed = encrypt_text_field(nullptr, leaked);
  ASSERT_TRUE(sealed);
  {
    // The row is overwritten by hand so that it holds the raw markup. The inner scope ends the
    // statement and the writer handle before correct() runs.
    auto w = s.e->lock_writer();
    auto st = w->prepare_uncached("UPDATE memories SET text = ?1 WHERE rid = ?2");
    ASSERT_TRUE(st);
    st->bind(1, leaked).bind(2, rid);
    ASSERT_TRUE(st->exec());
  }
  Correction c;
  c.rid = rid;
  c.reason = "repair";
  c.new_text = leaked;
  auto r = correct(*s.e, c);  // no embedder attached: only the scalar path can succeed
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s.one("SELECT text FROM memories WHERE rid = '" + rid + "'"), clean);
  const json p = json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'correct'"));
  EXPECT_EQ(p["new_text"], clean);  // what this store holds, so peers converge on it
  // This key marks payloads of the text route, where it is true; a scalar payload leaves it out
  // instead of setting it to false.
  EXPECT_FALSE(p.contains("reembedded"));
}

TEST(Correct, InactiveRecordsCannotBeCorrected) {
  // The refusal says where the record went: a consolidated one names the rid it was folded into.
  struct Case {
    const char* status;
    const char* into;
    const char* why;
  };
  for (const Case& c : {Case{"tombstoned", nullptr, "(forgotten during correction)"},
                        Case{"consolidated", "the-summary-rid", "(consolidated into the-summary-rid)"}}) {
    SCOPED_TRACE(c.status);
    LifecycleStore s;
    const std::string rid = s.add("old");
    // A null `into` has to become the SQL word NULL without quotes, or the column would hold the
    // four-letter string.
    s.exec(std::string("UPDATE memories SET consolidation_status = '") + c.status + "', consolidated_into = " +
           (c.into ? std::string("'") + c.into + "'" : std::string("NULL")) + " WHERE rid = '" + rid + "'");
    auto r = correct(*s.e, importance_to(rid, 0.2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    // The rid exists here, so the message differs from the unknown-rid one: "memory <rid> is no
    // longer active" plus the reason, where an unknown rid gives "memory: nope".
    EXPECT_EQ(r.error().message, "memory not found: memory " + rid + " is no longer active " + c.why);
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_revisions"), "0");
    EXPECT_EQ(s.e->correction_seq.load() % 2, 0u);
  }
}

TEST(Correct, EncryptedHistoryComesBackUnsealed) {
  LifecycleStore s(/*encrypted=*/true);
  const std::string rid = s.add("secret plan", [](RecordInput& in) { in.metadata = json{{"m", 1}}; });
  ASSERT_TRUE(correct(*s.e, importance_to(rid, 0.8)));
  // The revision table must hold the prior text sealed, as plain text there would leak what the
  // memory row encrypts. history() unseals it on the way out.
  EXPECT_NE(s.one("SELECT prior_text FROM record_revisions"), "secret plan");
  auto revs = history(*s.e, rid);
  ASSERT_TRUE(revs) << revs.error().message;
  ASSERT_EQ(revs->size(), 1u);
  EXPECT_EQ((*revs)[0].prior_text, "secret plan");
  EXPECT_EQ((*revs)[0].prior_metadata, (json{{"m", 1}}));
  // Asking for the history of an unknown rid succeeds with an empty list, whereas correct() on an
  // unknown rid is an error.
  auto none = history(*s.e, "never-stored");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The reason contains "private" and the merged key is "secret", so either word in a string field
// of an event means that user content reached the diagnostics. Numeric fields, such as lengths,
// are not searched.
TEST(Correct, SpanCarriesPresenceAndLengthsOnly) {
  LifecycleStore s;
  const std::string rid = s.add("text");
  diag::CaptureSink sink;
  Correction c = importance_to(rid, 0.6, "a private reason");
  c.metadata_merge = json{{"secret", "value"}};
  ASSERT_TRUE(correct(*s.e, c));
  for (const diag::Event& ev : sink.events()) {
    for (const diag::Field& f : ev.fields) {
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find("private"), std::string::npos) << f.name;
        EXPECT_EQ(text->find("secret"), std::string::npos) << f.name;
      }
    }
  }
}

// --- the text path ---

struct EmbeddedStore {
  LifecycleStore s;
  testing::FakeEmbedderSpec spec;
  // Attaches a fake embedder whose `on_embed` callback receives each text being embedded, which
  // lets a test act in the middle of a correction. The check is an EXPECT because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit EmbeddedStore(std::function<void(std::string_view)> on_embed = {}) {
    spec.dim = testing_support::kLifecycleDim;
    spec.on_embed = std::move(on_embed);
    auto r = set_embedder(*s.e, testing::make_fake(spec));
    EXPECT_TRUE(r) << r.error().message;
  }
  // The snapshot can include tombstones and unpublished entries, so callers must test both flags
  // before calling a rid live.
  std::vector<DeltaEntry> entries() const { return s.e->current_search_state()->index->entries_snapshot(); }
};

Correction text_to(const std::string& rid, std::string text) {
  Correction c;
  c.rid = rid;
  c.reason = "typo";
  c.new_text = std::move(text);
  return c;
}

// The extraction queued by a record runs after a correction of its text committed (before it,
// or while it ran): the memory gets the entities of the text it holds, never the old text's.
TEST(CorrectText, AQueuedExtractionLinksTheTextTheMemoryHoldsWhenItsRowsAreWritten) {
  const std::string kOld = "I visited New York with Art.";
  const std::string kNew = "I visited Boston alone.";
  struct Case {
    const char* name;
    bool during;  // the correction commits while the extraction of the old text runs
  };
  const Case kCases[] = {{"corrected before the drain", false}, {"corrected during the extraction", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EmbeddedStore f;
    const std::string rid = f.s.add(kOld);
    std::vector<std::string> extracted;
    bool corrected = false;
    // Stands in for the real extractor and logs each text it is given. In both cases it first sees
    // the old text, yielding "new york" and "art"; the row by then holds the new text, so that
    // result must be dropped and a second run on the new text yields "boston".
    ExtractionHook hook([&](std::string_view text) {
      extracted.emplace_back(text);
      if (c.during && !corrected) {
        // The row change of a correction committing now (the hook runs under the graph lock,
        // which a whole correction would take again).
        corrected = true;
        f.s.exec("UPDATE memories SET text = '" + kNew + "' WHERE rid = '" + rid + "'");
      }
      knowledge::RecordKnowledge k;
      k.names = text.find("New York") != std::string_view::npos ? std::vector<std::string>{"new york", "art"}
                                                                  : std::vector<std::string>{"boston"};
      return k;
    });
    if (!c.during) ASSERT_TRUE(correct(*f.s.e, text_to(rid, kNew)));
    auto n = drain_pending_ops(*f.s.e, 64);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(f.s.rows("SELECT entity_name FROM memory_entities WHERE memory_rid = '" + rid + "'"),
              std::vector<std::string>{"boston"});
    // The old names must be missing from the entities table as well, not just unlinked from this
    // memory, so the discarded extraction may not write anything.
    EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM entities WHERE name IN ('new york', 'art')"), "0");
    // The record's own text first (its queued op holds it), then the text found in its place.
    EXPECT_EQ(extracted, (std::vector<std::string>{kOld, kNew}));
  }
}

TEST(CorrectText, ReembedsAndRecordsThePriorEmbedding) {
  EmbeddedStore f;
  const std::string rid = f.s.add("Alice met Bob in Paris");
  // Taken before the correction, so the later inequality shows that the stored vector was really
  // replaced and not only the text.
  const std::string prior_blob_hex = f.s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + rid + "'");
  auto r = correct(*f.s.e, text_to(rid, "Alice met Bob in Rome"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->revision_num, 1);
  auto m = get_memory(*f.s.e, rid);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->text, "Alice met Bob in Rome");
  EXPECT_NE(f.s.one("SELECT hex(embedding) FROM memories WHERE rid = '" + rid + "'"), prior_blob_hex);
  EXPECT_EQ(f.s.one("SELECT embedding_model FROM memories WHERE rid = '" + rid + "'"), "fake-model");
  auto revs = history(*f.s.e, rid);
  ASSERT_TRUE(revs && revs->size() == 1);
  ASSERT_TRUE((*revs)[0].prior_embedding_hash);
  // The hash is kept as hex, so 64 characters stand for 32 bytes.
  EXPECT_EQ((*revs)[0].prior_embedding_hash->size(), 64u);
  EXPECT_EQ((*revs)[0].prior_text, "Alice met Bob in Paris");
  const json p = json::parse(f.s.one("SELECT payload FROM oplog WHERE op_type = 'correct'"));
  // Twelve keys against eight on the scalar route. The new vector and its hash are not read from
  // the payload but from the oplog row's own columns, checked below.
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p["reembedded"], true);
  EXPECT_EQ(p["new_text"], "Alice met Bob in Rome");
  EXPECT_EQ(p["embedding_model"], "fake-model");
  EXPECT_EQ(p["prior_embedding_hash"], *(*revs)[0].prior_embedding_hash);
  EXPECT_EQ(f.s.one("SELECT embedding IS NOT NULL AND embedding_hash IS NOT NULL FROM oplog WHERE op_type = 'correct'"),
            "1");
  // The rid's own entry is live again at the correction's seq.
  bool live = false;
  for (const DeltaEntry& d : f.entries())
    if (d.rid == rid && d.published && !d.tombstone) live = true;
  EXPECT_TRUE(live);
  EXPECT_EQ(f.s.e->correction_seq.load() % 2, 0u);
}

TEST(CorrectText, FiveChunksCorrectedToTwoWindowsTombstoneTheRestAtOneSeq) {
  EmbeddedStore f;
  const std::string rid = f.s.add("short");
  // Seeds chunk rows 1 to 5 in the table alone, as if the earlier text had been long. The
  // correction must find them there to know which index entries to tombstone.
  for (int idx = 1; idx <= 5; ++idx)
    f.s.exec("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES ('" + rid + "', " + std::to_string(idx) +
             ", x'0000803f0000803f0000803f0000803f')");
  // Must be set before correct(), which splits by it. The 26 bytes fall into 10 + 10 + 6: the
  // first part belongs to the rid itself, the others become chunks 1 and 2, and old chunks 3 to 5
  // have no successor.
  f.s.e->embedder_window_chars.store(10);
  const std::string text = "abcdefghijklmnopqrstuvwxyz";  // 26 bytes: two windows beyond the first 10
  auto r = correct(*f.s.e, text_to(rid, text));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(f.s.rows("SELECT chunk_idx FROM memory_chunks WHERE rid = '" + rid + "' ORDER BY chunk_idx"),
            (std::vector<std::string>{"1", "2"}));
  std::optional<std::uint64_t> seq;
  std::set<std::string> tombstoned, live;
  for (const DeltaEntry& d : f.entries()) {
    // Chunk entries are named rid + "#c" + index, so this keeps the record's own entry and its
    // chunks.
    if (d.rid.find("#c") == std::string::npos && d.rid != rid) continue;
    if (d.tombstone) tombstoned.insert(d.rid);
    else if (d.published) live.insert(d.rid);
  }
  // Chunk 3 supplies the reference seq because it exists only as a tombstone. The final check then
  // needs the main vector, both new chunks and all three tombstones at that seq, making the
  // replacement one step in the index instead of a mix of old and new chunks.
  for (const DeltaEntry& d : f.entries()) {
    if (d.rid == rid + "#c3") seq = d.seq;
  }
  EXPECT_EQ(tombstoned, (std::set<std::string>{rid + "#c3", rid + "#c4", rid + "#c5"}));
  EXPECT_TRUE(live.contains(rid + "#c1") && live.contains(rid + "#c2") && live.contains(rid));
  ASSERT_TRUE(seq);
  std::set<std::string> at_seq;
  for (const DeltaEntry& d : f.entries()) {
    if (d.seq == *seq) at_seq.insert(d.rid);
  }
  EXPECT_EQ(at_seq, (std::set<std::string>{rid, rid + "#c1", rid + "#c2", rid + "#c3", rid + "#c4", rid + "#c5"}));
}

TEST(CorrectText, GenerationBumpMidEmbedRetriesWithInfo) {
  // The hook captures these by reference, so they are declared before `f` and outlive it. While
  // `engine` is null the hook does nothing, which keeps the embeds made during setup from moving
  // the generation.
  VelmoraDB* engine = nullptr;
  int bumps_left = 1;
  EmbeddedStore f([&](std::string_view text) {
    if (engine == nullptr || text != "new words" || bumps_left == 0) return;
    --bumps_left;
    // Publishes a copy of the current state with the generation raised by one, after correct() has
    // begun to embed. With a starting generation of g, the first vector belongs to g while the
    // store is at g + 1, so it must be thrown away. The second embed finds `bumps_left` at 0 and
    // commits under g + 1.
    SearchState next = *engine->current_search_state();
    next.generation += 1;
    ASSERT_TRUE(publish_search_state(*engine, next));
  });
  const std::string rid = f.s.add("old words");
  engine = f.s.e.get();
  const std::uint64_t before = current_search_generation(*f.s.e);
  diag::CaptureSink sink;
  auto r = correct(*f.s.e, text_to(rid, "new words"));
  ASSERT_TRUE(r) << r.error().message;
  const auto infos = sink.find("correct_with_reembed: SearchState advanced mid-embed, retrying");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(f.s.one("SELECT embedding_generation FROM memories WHERE rid = '" + rid + "'"),
            std::to_string(before + 1));
  EXPECT_EQ(f.s.one("SELECT applied_generation FROM oplog WHERE op_type = 'correct'"), std::to_string(before + 1));
}

// Here each embed of the new text moves the generation again, so no attempt can commit. The loop
// must stop after kMaxCorrectionEmbedAttempts embeds with an error the caller can retry on,
// leaving text and history as they were.
TEST(CorrectText, EndlessGenerationBumpsEndInADeferredError) {
  VelmoraDB* engine = nullptr;
  int embeds = 0;
  EmbeddedStore f([&](std::string_view text) {
    if (engine == nullptr || text != "moving target") return;
    ++embeds;
    SearchState next = *engine->current_search_state();
    next.generation += 1;
    ASSERT_TRUE(publish_search_state(*engine, next));
  });
  const std::string rid = f.s.add("start");
  engine = f.s.e.get();
  auto r = correct(*f.s.e, text_to(rid, "moving target"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::CorrectionDeferredDuringReembed);
  EXPECT_EQ(embeds, kMaxCorrectionEmbedAttempts);
  EXPECT_EQ(f.s.one("SELECT COUNT(*) FROM record_revisions"), "0");
  auto m = get_memory(*f.s.e, rid);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->text, "start");
}

// Both caller-embedding cases run without an embedder, so they also show that a supplied vector is
// judged on its own and does not end in NoEmbedder. A stale generation is deferred, while a wrong
// length is an invalid embedding.
TEST(CorrectText, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    bool attach;
    std::optional<CallerEmbedding> caller;
    bool cutover;
    ErrorKind kind;
  };
  const Case kCases[] = {
      {"no_embedder", false, std::nullopt, false, ErrorKind::NoEmbedder},
      {"stale_caller_generation", false, CallerEmbedding{{1, 2, 3, 4}, 999}, false,
       ErrorKind::CorrectionDeferredDuringReembed},
      {"caller_wrong_length", false, CallerEmbedding{{1, 2, 3}, 0}, false, ErrorKind::InvalidEmbedding},
      {"cutover", true, std::nullopt, true, ErrorKind::CorrectionDeferredDuringReembed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<EmbeddedStore> with;
    std::optional<LifecycleStore> bare;
    // Only one of the two stores is built, since attaching the embedder is part of what the cases
    // vary.
    if (c.attach) with.emplace();
    else bare.emplace();
    LifecycleStore& s = c.attach ? with->s : *bare;
    const std::string rid = s.add("before");
    Correction corr = text_to(rid, "after");
    if (c.caller) {
      corr.caller_embedding = *c.caller;
      // A generation of 0 in the table means "use the current one". It makes the three-element
      // vector fail for its length; left as it was, it could be refused as stale first. The 999
      // stays and is the stale case.
      if (c.caller->generation == 0) corr.caller_embedding->generation = current_search_generation(*s.e);
    }
    std::optional<CutoverHoldForTest> hold;
    // The cutover is held by the same thread that calls correct(), so the correction has to return
    // an error; waiting for the gate would hang the test.
    if (c.cutover) hold.emplace(s.e->reembed_gate->hold_cutover_for_test());
    auto r = correct(*s.e, corr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    hold.reset();
    auto m = get_memory(*s.e, rid);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->text, "before");
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM record_revisions"), "0");
  }
}

// A link survives only if its name occurs in the new text as whole words, next to each other and
// in order, ignoring case. "acme 42" matches "ACME 42" and "paris" matches "Paris". "new york"
// goes because the text has "York, new", "art" because it is only part of "Artist", and "!!!"
// because it contains no word.
TEST(CorrectText, StaleEntityLinksArePruned) {
  LifecycleStore s;
  const std::string rid = s.add("placeholder");
  for (const char* name : {"new york", "acme 42", "art", "!!!", "paris"})
    s.exec(std::string("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('") + rid + "', '" + name + "')");
  Correction c = text_to(rid, "York, new offices of ACME 42 for the Artist in Paris");
  // Supplying the vector with the current generation lets the text route run on a store that has
  // no embedder.
  c.caller_embedding = CallerEmbedding{{0.5f, 0.5f, 0.5f, 0.5f}, current_search_generation(*s.e)};
  auto r = correct(*s.e, c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s.rows("SELECT entity_name FROM memory_entities WHERE memory_rid = '" + rid + "' ORDER BY entity_name"),
            (std::vector<std::string>{"acme 42", "paris"}));
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// A text correction of a cold record brings it back to the hot tier (it now holds a plain
// embedding and live vectors), and the prior hash is the hash of the vector, not of its frame.
TEST(CorrectText, ColdRecordComesBackHot) {
  testing_support::LifecycleStore s;
  testing::FakeEmbedderSpec spec;
  spec.dim = testing_support::kLifecycleDim;
  ASSERT_TRUE(set_embedder(*s.e, testing::make_fake(spec)));
  const std::string rid = s.add("chilly text");
  // Archiving first puts the record in the cold tier, where its embedding is stored in a framed
  // form.
  ASSERT_TRUE(archive(*s.e, rid));
  Correction c;
  c.rid = rid;
  c.reason = "warm it";
  c.new_text = "warm text";
  auto r = correct(*s.e, c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + rid + "'"), "hot");
  auto revs = history(*s.e, rid);
  ASSERT_TRUE(revs && revs->size() == 1);
  const std::vector<float> original = {1.0f, 1.0f, 0.5f, 0.25f};  // the store's first vector
  // The expected hash is computed from the plain float blob. Hashing the cold bytes as stored
  // would give a different value for the same vector.
  EXPECT_EQ((*revs)[0].prior_embedding_hash, hex_encode(embedding_hash_of(embedding_to_blob(original))));
  bool live = false;
  // The last entry for the rid decides, so a tombstone that follows a live entry in the snapshot
  // makes this fail.
  for (const DeltaEntry& d : s.e->current_search_state()->index->entries_snapshot())
    if (d.rid == rid) live = d.published && !d.tombstone;
  EXPECT_TRUE(live);
  auto rehydrate = hydrate(*s.e, rid);  // nothing cold left to hydrate
  ASSERT_TRUE(rehydrate);
  // Success with false means there was nothing to do, which shows that the correction itself had
  // already moved the record out of the cold tier.
  EXPECT_FALSE(*rehydrate);
}

}  // namespace
}  // namespace velmoradb
