/*
 * Checks the recall that answers with more than results: confidence, reasons for it, a retrieval
 * summary, hints for a better query, and coverage with records it would like graded. Tests fill a
 * ResponseStore with four-dimensional vectors of known cosine to one fixed query, under a fixed
 * time, and read the response through ask. Where a call also writes, as with label requests, the
 * tests count rows in the tables directly. The last group covers recall_refine, which blends two
 * query vectors, recalls with the blend and then removes the results the caller already had.
 */
#include "engine/recall/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/memory_rows/memory.hpp"
#include "engine/recall/impressions.hpp"
#include "knowledge/graph_index.hpp"
#include "support/lifecycle_store.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400.0;

// A unit vector whose cosine with the query e0 is `cos`.
std::vector<float> at_cos(double cos, std::size_t other = 1) {
  // `cos` must lie in [-1, 1], or the square root below is NaN, and `other` must be 1 to 3, since
  // 0 would overwrite the cosine. With cos 0.6 the vector is (0.6, 0.8, 0, 0), of length 1.
  std::vector<float> v(4, 0.0f);
  v[0] = static_cast<float>(cos);
  v[other] = static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

const std::vector<float> kQuery = {1.0f, 0.0f, 0.0f, 0.0f};

// A store with a fixed time and helpers that return plain values. The base is constructed before
// the clock, so the store is already open when the clock comes into being.
struct ResponseStore : LifecycleStore {
  FixedClock clock{kNow};
  explicit ResponseStore(bool encrypted = false) : LifecycleStore(encrypted) {}

  // Through record_with_idempotency, which keeps a given created_at.
  std::string put(const std::string& text, double cos, const std::function<void(RecordInput&)>& tweak = {}) {
    RecordInput in;
    in.text = text;
    in.embedding = at_cos(cos);
    // Runs last, so a test can override the text and the embedding as well as the other fields.
    if (tweak) tweak(in);
    auto rid = record_with_idempotency(*e, in);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed write is
    // reported here and gives an empty rid, and the test goes on.
    EXPECT_TRUE(rid) << rid.error().message;
    return rid ? *rid : std::string();
  }
  // For tests that expect success. An error is reported and turned into an empty response; tests
  // of failing calls use recall_with_response directly.
  RecallResponse ask(ResponseQuery q) {
    auto r = recall_with_response(*e, q);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RecallResponse{};
  }
};

ResponseQuery query(std::optional<std::string> text = std::nullopt, std::uint64_t top_k = 10) {
  ResponseQuery q;
  q.query_embedding = kQuery;
  q.top_k = top_k;
  q.query_text = std::move(text);
  return q;
}

// A time window that admits nothing: the recall serves no result while the cached population
// (which ignores the window) stays.
ResponseQuery query_nothing(std::optional<std::string> text = std::nullopt) {
  ResponseQuery q = query(std::move(text));
  // Seconds 1 to 2 of the epoch, while the records of these tests are dated around kNow.
  q.time_window = std::make_pair(1.0, 2.0);
  return q;
}

// Keeps the order and any repeats, so comparing with a list also proves that there are no further
// hints.
Strings hint_types(const RecallResponse& r) {
  Strings out;
  for (const RecallHint& h : r.hints) out.push_back(h.hint_type);
  return out;
}

// Returns the first hint of the type, or nullptr. The pointer leads into `r`, so the response has
// to be kept in a variable for as long as the hint is used.
const RecallHint* hint(const RecallResponse& r, std::string_view type) {
  for (const RecallHint& h : r.hints)
    if (h.hint_type == type) return &h;
  return nullptr;
}

// An empty result has two outcomes, told apart by the candidate count: with 0 candidates nothing
// matched, with 3 there were records but none was served. Apart from that count, the rest of the
// response is the same in both cases.
TEST(RecallWithResponse, NoResults) {
  struct Case {
    const char* name;
    int stored;
    const char* outcome;
  };
  const Case kCases[] = {{"empty_store", 0, "no_matching_record"}, {"all_filtered_out", 3, "below_threshold"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseStore s;
    for (int idx = 0; idx < c.stored; ++idx) s.put("memory " + std::to_string(idx), 0.9);
    RecallResponse r = s.ask(query_nothing());
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(r.certainty_reasons,
              (Strings{"No matching memories found", "No results from " + std::to_string(c.stored) + " candidates"}));
    // Confidence stays slightly above zero even without results.
    EXPECT_DOUBLE_EQ(r.confidence, 0.05);
    EXPECT_EQ(r.retrieval_summary.sources_used, Strings{"hnsw"});
    EXPECT_EQ(r.retrieval_summary.candidate_count, static_cast<std::uint64_t>(c.stored));
    EXPECT_EQ(hint_types(r), Strings{"keyword"});
    EXPECT_EQ(recall_outcome_text(r.coverage.outcome), c.outcome);
    EXPECT_DOUBLE_EQ(r.coverage.threshold_tau, 0.25);
    EXPECT_TRUE(r.coverage.label_request.empty());
    // With nothing served there is nothing to grade, so neither the response nor the table may
    // hold a request.
    EXPECT_EQ(s.one("SELECT count(*) FROM label_requests"), "0");
  }
}

// The candidate count is the cached population the request's filters admit (the time window
// aside), whatever the recall served: each filter field and the consolidated status on their own
// and together, and a record that moves to another namespace by a later write.
TEST(RecallWithResponse, CandidateCountFollowsTheFilters) {
  ResponseStore s;
  auto put_in = [&](const char* ns, const char* type, const char* domain, const char* source) {
    // The text spells out all four values, which keeps the four records distinct.
    return s.put(std::string("memory in ") + ns + " " + type + " " + domain + " " + source, 0.9, [&](RecordInput& in) {
      in.namespace_ = ns;
      in.memory_type = type;
      in.domain = domain;
      in.source = source;
    });
  };
  put_in("a", "episodic", "general", "user");
  put_in("a", "semantic", "work", "user");
  put_in("b", "episodic", "work", "agent");
  const std::string folded = put_in("b", "semantic", "general", "agent");
  // Changes only the cached metadata, which is what the count is taken from.
  s.e->meta_cache.mark_consolidated(folded, 0.5);
  struct Case {
    const char* name;
    std::function<void(ResponseQuery&)> filter;
    std::uint64_t want;
  };
  // The consolidated record also matches "type semantic" and "source agent". Both rows expect 1
  // instead of 2 because it stays out unless the query includes consolidated records.
  const Case kCases[] = {
      {"unfiltered: active only", [](ResponseQuery&) {}, 3},
      {"consolidated included", [](ResponseQuery& q) { q.include_consolidated = true; }, 4},
      {"namespace a", [](ResponseQuery& q) { q.namespace_ = "a"; }, 2},
      {"namespace b with consolidated",
       [](ResponseQuery& q) {
         q.namespace_ = "b";
         q.include_consolidated = true;
       },
       2},
      {"type semantic", [](ResponseQuery& q) { q.memory_type = "semantic"; }, 1},
      {"domain work", [](ResponseQuery& q) { q.domain = "work"; }, 2},
      {"source agent", [](ResponseQuery& q) { q.source = "agent"; }, 1},
      {"namespace a, domain work, source user",
       [](ResponseQuery& q) {
         q.namespace_ = "a";
         q.domain = "work";
         q.source = "user";
       },
       1},
      {"a namespace nobody uses", [](ResponseQuery& q) { q.namespace_ = "c"; }, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case serves no results, so a count taken from the results would be 0 throughout.
    ResponseQuery q = query_nothing();
    c.filter(q);
    EXPECT_EQ(s.ask(q).retrieval_summary.candidate_count, c.want);
  }
  // The record now changes status and namespace in one write. Namespace "a" held two active
  // records and must count three; a tally kept per namespace has to follow such a move.
  RecordMeta moved = *s.e->meta_cache.get(folded);
  moved.consolidation_status = "active";
  moved.namespace_ = "a";
  s.e->meta_cache.upsert(folded, moved);
  ResponseQuery in_a = query_nothing();
  in_a.namespace_ = "a";
  EXPECT_EQ(s.ask(in_a).retrieval_summary.candidate_count, 3u);
}

// The lone record matches perfectly but fills 1 of 10 slots, so the reasons name both the strength
// and the sparseness. The filters of the request come back in the coverage.
TEST(RecallWithResponse, OneStrongSparseResult) {
  ResponseStore s;
  s.put("the only memory", 1.0);
  ResponseQuery q = query();
  q.namespace_ = "default";
  q.memory_type = "episodic";
  RecallResponse r = s.ask(q);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.certainty_reasons,
            (Strings{"Strong semantic match (top similarity: 100%)", "Sparse results: only 1/10 slots filled"}));
  // 0.35 x 1 + 0.25 x 0 + 0.2 x 0.25 + 0.2 x 0.1
  EXPECT_NEAR(r.confidence, 0.42, 1e-6);
  EXPECT_EQ(r.coverage.namespace_, "default");
  EXPECT_EQ(r.coverage.memory_type, "episodic");
  EXPECT_EQ(recall_outcome_text(r.coverage.outcome), "matched");
  EXPECT_EQ(r.coverage.label_request, Strings{r.results[0].rid});
  // A spread needs two scores, so a single result gives 0.
  EXPECT_DOUBLE_EQ(r.retrieval_summary.score_spread, 0.0);
}

// The list names the sources the request and the store allow, not those that found something: an
// empty text still counts as text, and an encrypted store leaves out fts5 even when text is given.
// The order is part of the check.
TEST(RecallWithResponse, SourcesFollowTheRequestAndTheStore) {
  struct Case {
    const char* name;
    bool encrypted;
    std::optional<std::string> text;
    bool expand;
    Strings sources;
  };
  const Case kCases[] = {
      {"vector_only", false, std::nullopt, false, {"hnsw"}},
      {"empty_text_counts", false, "", false, {"hnsw", "fts5"}},
      {"graph", false, "plans", true, {"hnsw", "fts5", "graph"}},
      {"valence", false, "I love this wonderful happy day", false, {"hnsw", "fts5", "valence"}},
      {"encrypted_has_no_fts5", true, "plans", false, {"hnsw"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseStore s(c.encrypted);
    s.put("weekend plans", 0.8);
    ResponseQuery q = query(c.text);
    q.expand_entities = c.expand;
    RecallResponse r = s.ask(q);
    EXPECT_EQ(r.retrieval_summary.sources_used, c.sources);
    // Exactly one mention counts as present, so a doubled reason fails the graph case too.
    const bool graph_reason = std::count(r.certainty_reasons.begin(), r.certainty_reasons.end(),
                                         "Graph expansion contributed entity-linked memories") == 1;
    EXPECT_EQ(graph_reason, c.expand);
  }
}

// Ages are measured against the fixed time, with a limit of 30 days. Records of 40 and 35 days
// give 2/3, and the one certainty of 0.3 under the 50% limit gives 1/3. Old results must also
// bring a time_range hint.
TEST(RecallWithResponse, OldAndUncertainResultsAreNamed) {
  ResponseStore s;
  s.put("old and unsure", 0.9, [](RecordInput& in) {
    in.created_at = kNow - 40 * kDay;
    in.certainty = 0.3;
  });
  s.put("also old", 0.8, [](RecordInput& in) { in.created_at = kNow - 35 * kDay; });
  s.put("fresh", 0.7);
  RecallResponse r = s.ask(query());
  ASSERT_EQ(r.results.size(), 3u);
  // Looks for single reasons, because the response may carry others that this test does not cover.
  const auto has = [&](const std::string& text) {
    return std::find(r.certainty_reasons.begin(), r.certainty_reasons.end(), text) != r.certainty_reasons.end();
  };
  EXPECT_TRUE(has("Note: 2/3 results are older than 30 days \u2014 information may be outdated"));
  EXPECT_TRUE(has("1/3 results have low memory certainty (<50%) \u2014 treat with caution"));
  ASSERT_NE(hint(r, "time_range"), nullptr);
}

TEST(RecallWithResponse, StructuralAndSpecificityHints) {
  struct Case {
    const char* text;
    const char* structural;  // the advice's opening words, or nullptr
    bool specificity;
  };
  // The first row contains both "number" and "latest" and expects the count advice, so counting
  // takes precedence over recency. "Count" shows that case is ignored. The specificity hint
  // appears for one and two words and is absent from four words on.
  const Case kCases[] = {
      {"the number of latest entries we kept", "This looks like a count.", false},
      {"Count things", "This looks like a count.", true},
      {"what is the newest entry here", "This looks like a recency question.", false},
      {"please enumerate my trips", "This looks like an enumeration.", false},
      {"coffee preferences of mine", nullptr, false},
      {"coffee", nullptr, true},
  };
  // One store serves all cases: the queries return no results, so they do not depend on what an
  // earlier case served.
  ResponseStore s;
  s.put("a stored memory", 0.9);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    RecallResponse r = s.ask(query_nothing(c.text));
    const RecallHint* h = hint(r, "structural");
    if (c.structural == nullptr) {
      EXPECT_EQ(h, nullptr);
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_TRUE(h->suggestion.starts_with(c.structural)) << h->suggestion;
    }
    EXPECT_EQ(hint(r, "specificity") != nullptr, c.specificity);
    // The keyword hint accompanies every empty result, whatever the text says.
    EXPECT_NE(hint(r, "keyword"), nullptr);
  }
}

// One response carries three hints about what its "work" filter left out: another domain, a
// procedural memory, and an entity named in the query whose record was not returned.
TEST(RecallWithResponse, DomainProceduralAndEntityHints) {
  ResponseStore s;
  std::string hidden;
  for (int idx = 0; idx < 3; ++idx)
    s.put("work note " + std::to_string(idx), 0.5 + 0.1 * idx, [](RecordInput& in) { in.domain = "work"; });
  // Gives the domain hint something to name. The procedural note below lies in "general", which
  // the hint is expected to leave out.
  s.put("a health note", 0.5, [](RecordInput& in) { in.domain = "health"; });
  s.put("how to brew", 0.5, [](RecordInput& in) {
    in.memory_type = "procedural";
    in.domain = "general";
  });
  hidden = s.put("alice likes hiking", 0.2, [](RecordInput& in) { in.domain = "health"; });
  // The link is made by hand, so the test does not depend on entities being found in the text.
  graph_index_link_memory(*s.e->graph_index.write(), hidden, "alice");
  ResponseQuery q = query("how to plan work with alice");
  q.domain = "work";
  RecallResponse r = s.ask(q);
  ASSERT_EQ(r.results.size(), 3u);
  // The hints below are checked for a response of low confidence; this line makes a shift in the
  // confidence formula visible before the hints are looked at.
  ASSERT_LT(r.confidence, 0.6);
  const RecallHint* domain = hint(r, "domain");
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->suggestion,
            "Results only from 'work' domain. Other domains available: health. Consider cross-domain search if relevant.");
  const RecallHint* procedural = hint(r, "memory_type");
  ASSERT_NE(procedural, nullptr);
  EXPECT_EQ(procedural->suggestion,
            "1 procedural memories exist but weren't retrieved. Try filtering by memory_type='procedural'.");
  const RecallHint* entity = hint(r, "entity");
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->suggestion, "Related entities found but not in results: alice. Try mentioning them.");
  EXPECT_EQ(entity->related_entities, Strings{"alice"});
}

TEST(RecallWithResponse, LabelRequestsAreNeverRepeated) {
  ResponseStore s;
  // Similarities 0.3, 0.6, 0.9: the gate 0.25 is nearest the first.
  const std::string near = s.put("near the gate", 0.3);
  const std::string mid = s.put("middle", 0.6);
  const std::string far = s.put("far from the gate", 0.9);
  ResponseQuery q = query();
  // The same query is asked three times, and reinforcement would change the records between the
  // calls.
  q.skip_reinforce = true;
  EXPECT_EQ(s.ask(q).coverage.label_request, (Strings{near, mid}));
  EXPECT_EQ(s.ask(q).coverage.label_request, Strings{far});
  EXPECT_TRUE(s.ask(q).coverage.label_request.empty());
  // Another query vector is another query.
  ResponseQuery other = q;
  // Slightly turned toward another axis, so its hash differs; all three records are open again and
  // two of them are asked for.
  other.query_embedding = at_cos(0.99, 2);
  EXPECT_EQ(s.ask(other).coverage.label_request.size(), 2u);
}

// At 0.3 the graded record is nearest the gate and would be asked for first, so its absence can
// only come from the label.
TEST(RecallWithResponse, LabelledRecordsAreNotRequested) {
  ResponseStore s;
  const std::string labelled = s.put("already graded", 0.3);
  const std::string other = s.put("not graded", 0.9);
  ResponseQuery q = query();
  // This recall comes first because it leaves the recent episode that label_recent_episode grades.
  // It uses the same vector as the later query, so the label belongs to that query.
  auto served = recall(*s.e, RecallQuery::make(kQuery, 10));
  ASSERT_TRUE(served);
  // Folds an error and a plain "not labelled" into one failure; either would make the check below
  // meaningless.
  ASSERT_TRUE(label_recent_episode(*s.e, labelled, "explicit", 1, 1.0).value_or(false));
  q.skip_reinforce = true;
  EXPECT_EQ(s.ask(q).coverage.label_request, Strings{other});
}

// The label requests are an extra on top of the recall: when writing them fails, both results
// still arrive and only the request list is empty. The failure must also leave the connection fit
// for the next call.
TEST(RecallWithResponse, FailedProposalWritesNoRequest) {
  ResponseStore s;
  s.put("first", 0.3);
  s.put("second", 0.9);
  // The second insert of a call fails: the first one must not stay behind unseen.
  s.exec(
      "CREATE TRIGGER fail_second BEFORE INSERT ON label_requests WHEN (SELECT count(*) FROM label_requests) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The trigger fires once a row exists, so the first insert passes and the second aborts. ABORT
  // undoes only the failing statement in SQLite, so the count of 0 below shows that the first
  // insert was rolled back separately.
  ResponseQuery q = query();
  q.skip_reinforce = true;
  RecallResponse r = s.ask(q);
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_TRUE(r.coverage.label_request.empty());
  EXPECT_EQ(s.one("SELECT count(*) FROM label_requests"), "0");
  // The writer is usable and outside any transaction afterwards.
  s.exec("DROP TRIGGER fail_second");
  EXPECT_EQ(s.ask(q).coverage.label_request.size(), 2u);
  EXPECT_EQ(s.one("SELECT count(*) FROM label_requests"), "2");
}

// Unlike a failed label request, unreadable weights end the whole call, and the caller gets the
// database error in place of a response.
TEST(RecallWithResponse, WeightsFailureIsTheOperationsError) {
  ResponseStore s;
  s.put("x", 0.9);
  s.exec("UPDATE learned_weights SET gate_tau = 'oops' WHERE id = 1");
  auto r = recall_with_response(*s.e, query());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
}

TEST(RecallRefine, Blend) {
  struct Case {
    const char* name;
    std::vector<float> original, refinement, want;
  };
  // The weights are 0.4 for the original and 0.6 for the refinement, then the sum is normalized:
  // (0.4, 0.6) has length 0.7211, which gives 0.5547 and 0.8321. Surplus elements of the longer
  // vector are ignored, so the 7 does not affect the length either. A zero vector is returned as
  // it is, not divided by its zero length.
  const Case kCases[] = {
      {"orthogonal", {1, 0}, {0, 1}, {0.5547f, 0.8321f}},
      {"shorter_wins", {1, 0, 7}, {0, 1}, {0.5547f, 0.8321f}},
      {"zero_stays_zero", {0, 0}, {0, 0}, {0, 0}},
      {"empty", {}, {1, 2}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> b = blend_refinement_embedding(c.original, c.refinement);
    // Stops on a wrong size, because the loop below indexes both vectors.
    ASSERT_EQ(b.size(), c.want.size());
    for (std::size_t idx = 0; idx < b.size(); ++idx) EXPECT_NEAR(b[idx], c.want[idx], 5e-5);
  }
}

// The same refined query runs three times with a growing list of originals to drop. Removal
// happens after the response is built, so only the results shrink while summary and sources stay
// the same.
TEST(RecallRefine, DropsOriginalsAndLeavesNoTraces) {
  ResponseStore s;
  const std::string a = s.put("first", 0.9);
  const std::string b = s.put("second", 0.8);
  const std::string c = s.put("third", 0.7);
  const std::vector<float> refinement = at_cos(0.95, 2);
  auto all = recall_refine(*s.e, kQuery, refinement, {}, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->results.size(), 3u);
  // The best match `a` is among those dropped, which is what makes the unchanged top similarity
  // below a real check.
  auto some = recall_refine(*s.e, kQuery, refinement, {a, c}, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->results.size(), 1u);
  EXPECT_EQ(some->results[0].rid, b);
  // The rest of the response still describes the results before the removal.
  EXPECT_EQ(some->retrieval_summary.top_similarity, all->retrieval_summary.top_similarity);
  auto none = recall_refine(*s.e, kQuery, refinement, {a, b, c}, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  EXPECT_GT(none->retrieval_summary.top_similarity, 0.0);
  EXPECT_EQ(none->retrieval_summary.sources_used, Strings{"hnsw"});
  // Never reinforced, no impressions, no ranking labels; the rider asked under the blended hash.
  EXPECT_EQ(s.one("SELECT count(*) FROM recall_impressions"), "0");
  EXPECT_EQ(s.one("SELECT count(*) FROM ranking_labels"), "0");
  EXPECT_EQ(s.one("SELECT max(access_count) FROM memories"), "0");
  // Neither input vector has this hash, so the table proves which vector the recall was made with.
  // The first call asks for two records, the second for the third and the last for none, hence 3
  // rows.
  const std::string blended = query_hash(blend_refinement_embedding(kQuery, refinement));
  EXPECT_EQ(s.one("SELECT count(*) FROM label_requests WHERE query_hash = '" + blended + "'"), "3");
}

// Blending accepts the short vector and returns two elements. The recall then rejects that length
// against the four-dimensional store, so the error kind is that of the recall.
TEST(RecallRefine, WrongLengthIsTheRecallsError) {
  ResponseStore s;
  s.put("x", 0.9);
  const std::vector<float> short_vec = {1.0f, 0.0f};
  auto r = recall_refine(*s.e, kQuery, short_vec, {}, 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidEmbedding);
}

}  // namespace
}  // namespace velmoradb
