#include "engine/recall/recall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/scoring.hpp"
#include "engine/engine.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/search_state.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/lifecycle/forget.hpp"
#include "engine/lifecycle/storage.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/demand.hpp"
#include "engine/recall/diversify.hpp"
#include "engine/recall/impressions.hpp"
#include "engine/recall/lane_agreement.hpp"
#include "engine/recall/lexical.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/snippet.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/recall/supersede_age.hpp"
#include "engine/write/record.hpp"
#include "engine/write/record_batch.hpp"
#include "support/engine_support.hpp"
#include "support/fake_embedder.hpp"
#include "support/lifecycle_store.hpp"
#include "support/recall_store.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::open_memory_engine;
using testing_support::FixedClock;
using testing_support::exec;
using testing_support::rows;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;
constexpr double kDay = 86400.0;

// cos x e0 + sin x e_other: a unit vector whose cosine with e0 is `cos`.
std::vector<float> mix(std::size_t dim, double cos, std::size_t other = 1) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(cos);
  v[other] += static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

std::string add(VelmoraDB& e, std::string text, std::vector<float> emb, std::string ns = "default",
                std::optional<double> created_at = std::nullopt) {
  RecordInput in;
  in.text = std::move(text);
  in.embedding = std::move(emb);
  in.namespace_ = std::move(ns);
  in.created_at = created_at;
  auto rid = record_with_idempotency(e, in);
  EXPECT_TRUE(rid) << rid.error().message;
  return rid ? *rid : std::string();
}

std::int64_t count(VelmoraDB& e, const std::string& table) {
  auto w = e.lock_writer();
  auto v = query_int(*w, "SELECT count(*) FROM " + table);
  return v && *v ? **v : -1;
}

// Importance lives in the metadata cache for ranking; recording calibrates it, so tests set it.
void set_importance(VelmoraDB& e, const std::string& rid, double importance) {
  auto m = e.meta_cache.get(rid);
  ASSERT_TRUE(m.has_value());
  m->importance = importance;
  e.meta_cache.upsert(rid, *m);
}

// Cache entries without rows or vectors: they count towards the store size only.
void pad_cache(VelmoraDB& e, std::size_t n, double importance, const std::string& ns) {
  for (std::size_t idx = 0; idx < n; ++idx) {
    RecordMeta m;
    m.importance = importance;
    m.namespace_ = ns;
    m.memory_type = "episodic";
    char rid[32];
    std::snprintf(rid, sizeof rid, "pad-%06zu", idx);
    e.meta_cache.upsert(rid, m);
  }
}

RecallQuery ask(std::size_t dim, std::uint64_t top_k = 10) { return RecallQuery::make(mix(dim, 1.0), top_k); }

template <class Row>
Strings rids_of(const std::vector<Row>& rs) {
  Strings out;
  for (const Row& r : rs) out.push_back(r.rid);
  return out;
}

constexpr RecallLane kFullText = RecallLane::FullText;
constexpr RecallLane kClaims = RecallLane::Claims;

// A pooled candidate as lanes leave it: the bits of the lanes that reached it and its signal
// texts (the texts alone bring in no lane). A text that its lane's bit gives is left to the
// bit, a claims or graph text of a marked candidate goes to its part, and any other text is
// one written already.
RecallCandidate cand(std::string rid, double score, double similarity = 0.5, const Strings& why = {},
                  const std::vector<RecallLane>& lanes = {}) {
  RecallCandidate c;
  c.rid = std::move(rid);
  c.score = score;
  c.scores.similarity = similarity;
  for (RecallLane lane : lanes) c.mark(lane);
  const std::string_view graph_prefix = "graph-connected via ";
  for (const std::string& text : why) {
    if (c.found_by(kFullText) && text == "keyword_match") continue;
    if (c.found_by(kFullText) && text == "fts_sourced") {
      c.fts_sourced = true;
    } else if (c.found_by(kClaims) && text.starts_with("claims_match: ")) {
      c.note_claim(text);
    } else if (c.found_by(RecallLane::Graph) && text.starts_with(graph_prefix)) {
      c.note_graph(text.substr(graph_prefix.size()));
    } else if (!(c.found_by(RecallLane::Rescue) && text == "lexical_rescue") &&
               !(c.found_by(RecallLane::Valence) && text == "valence_match")) {
      c.why_retrieved.push_back(text);
    }
  }
  return c;
}

// Restores the correction counter and the wait bound however the test ends.
struct CorrectionGuard {
  VelmoraDB& e;
  std::uint64_t saved;
  explicit CorrectionGuard(VelmoraDB& engine) : e(engine), saved(engine.correction_seq.load()) {}
  ~CorrectionGuard() {
    e.correction_seq.store(saved);
    set_correction_wait_polls_for_test(0xFFFFF);
    diag::set_sink({});
  }
};

// --- request checks ---

TEST(RecallSetup, FetchK) {
  const std::pair<std::uint64_t, std::uint64_t> kCases[] = {
      {24, 480}, {25, 500}, {0, 0}, {1, 20}, {std::numeric_limits<std::uint64_t>::max(), 500}};
  for (auto [top_k, want] : kCases) {
    SCOPED_TRACE(top_k);
    EXPECT_EQ(fetch_k_for(top_k), want);
  }
}

TEST(RecallSetup, ParseOrder) {
  EXPECT_EQ(parse_recall_order(std::nullopt).value(), RecallOrder::Relevance);
  EXPECT_EQ(parse_recall_order("relevance").value(), RecallOrder::Relevance);
  EXPECT_EQ(parse_recall_order("certainty").value(), RecallOrder::Certainty);
  EXPECT_EQ(parse_recall_order("recency").value(), RecallOrder::Recency);
  const std::pair<std::string, std::string> kBad[] = {
      {"Relevance", R"("Relevance")"}, {"", R"("")"}, {" recency", R"(" recency")"}, {"a\"b\\\n", R"("a\"b\\\n")"}};
  for (const auto& [in, shown] : kBad) {
    SCOPED_TRACE(in);
    auto r = parse_recall_order(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, "invalid input: recall: invalid `order` value " + shown +
                                     "; expected one of \"relevance\" (default) | \"certainty\" | \"recency\"");
  }
}

TEST(RecallSetup, QueryVectorChecks) {
  EngineRef e = open_memory_engine(8);
  add(*e, "one memory", mix(8, 0.5));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> vec;
    std::string message;
    std::optional<std::uint64_t> index;
  };
  std::vector<float> nan3 = mix(8, 1.0);
  nan3[3] = nan;
  std::vector<float> neg_inf0 = mix(8, 1.0);
  neg_inf0[0] = -inf;
  std::vector<float> inf5 = mix(8, 1.0);
  inf5[5] = inf;
  const Case kCases[] = {
      {"short with NaN", {1.0f, nan, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
       "invalid embedding at recall(): dimension mismatch: expected 8, got 7", std::nullopt},
      {"empty", {}, "invalid embedding at recall(): dimension mismatch: expected 8, got 0", std::nullopt},
      {"NaN at 3", nan3, "invalid embedding at recall(): non-finite element NaN at index 3", 3},
      {"-inf at 0", neg_inf0, "invalid embedding at recall(): non-finite element -inf at index 0", 0},
      {"inf at 5", inf5, "invalid embedding at recall(): non-finite element inf at index 5", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecallQuery q = RecallQuery::make(c.vec, 10);
    q.query_text = "one memory";
    auto r = recall(*e, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidEmbedding);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().element_index, c.index);
  }
  // The order is parsed before the vector is looked at.
  RecallQuery q = RecallQuery::make({1.0f}, 10);
  q.order = "Relevance";
  auto r = recall(*e, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(count(*e, "recall_demand"), 0);
  EXPECT_EQ(count(*e, "recall_impressions"), 0);
}

TEST(RecallSetup, FilterBoundsAreInclusive) {
  RecordMeta m;
  m.created_at = 100.0;
  m.certainty = 0.7;
  m.memory_type = "episodic";
  m.namespace_ = "ns";
  RecallQuery q = RecallQuery::make({}, 1);
  q.time_window = std::make_pair(100.0, 100.0);
  q.certainty_min = 0.7;
  EXPECT_TRUE(recall_filter(m, q));
  q.certainty_min = 0.7000001;
  EXPECT_FALSE(recall_filter(m, q));
  q.certainty_min.reset();
  q.namespace_ = "NS";
  EXPECT_FALSE(recall_filter(m, q));
  q.namespace_.reset();
  m.consolidation_status = "consolidated";
  EXPECT_FALSE(recall_filter(m, q));
  q.include_consolidated = true;
  EXPECT_TRUE(recall_filter(m, q));
}

// --- the attempt loop ---

TEST(RecallContention, OddCounterHeldGivesUpAfterZeroAttempts) {
  EngineRef e = open_memory_engine(8);
  add(*e, "one memory", mix(8, 0.9));
  CorrectionGuard guard(*e);
  set_correction_wait_polls_for_test(64);
  e->correction_seq.store(1);
  auto r = recall(*e, ask(8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::RecallContended);
  EXPECT_EQ(r.error().message,
            "recall could not obtain a coherent snapshot after 0 attempts (concurrent corrections kept "
            "interleaving); retry");
}

// A correction that starts and finishes inside each attempt (the counter moves by two while
// the results are hydrated): every attempt is stale although the counter is even again.
TEST(RecallContention, CounterMovingDuringEveryAttemptGivesUpAfterEight) {
  EngineRef e = open_memory_engine(8);
  const std::string rid = add(*e, "one memory", mix(8, 0.9));
  CorrectionGuard guard(*e);
  std::atomic<int> moves{0};
  std::atomic<int> limit{1000};
  VelmoraDB* raw = e.get();
  diag::set_sink([raw, &moves, &limit](const diag::Event& ev) {
    if (ev.message == "span enter" && ev.span == "hydrate" && moves.load() < limit.load()) {
      raw->correction_seq.fetch_add(2);
      moves.fetch_add(1);
    }
  });
  RecallQuery q = ask(8);
  q.query_text = "one memory";
  const std::int64_t oplog_before = count(*e, "oplog");
  auto r = recall(*e, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::RecallContended);
  EXPECT_EQ(r.error().message,
            "recall could not obtain a coherent snapshot after 8 attempts (concurrent corrections kept "
            "interleaving); retry");
  EXPECT_EQ(moves.load(), 8);
  EXPECT_EQ(count(*e, "recall_impressions"), 0);
  EXPECT_EQ(count(*e, "recall_demand"), 0);
  EXPECT_EQ(count(*e, "oplog"), oplog_before);
  EXPECT_EQ(e->meta_cache.get(rid)->access_count, 0);

  // Disturbed only once: the second attempt serves, and only it leaves traces.
  moves.store(0);
  limit.store(1);
  auto ok = recall(*e, q);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(moves.load(), 1);
  EXPECT_EQ(rows(*e, "SELECT count(DISTINCT episode_id), count(*) FROM recall_impressions"), Strings{"1|1"});
  EXPECT_EQ(rows(*e, "SELECT count FROM recall_demand"), Strings{"1"});
  EXPECT_EQ(e->meta_cache.get(rid)->access_count, 1);
}

TEST(RecallSpan, RecordsQueryLengthNotText) {
  EngineRef e = open_memory_engine(8);
  add(*e, "one memory", mix(8, 0.9));
  diag::CaptureSink sink;
  RecallQuery q = ask(8);
  q.query_text = "secret plan";
  q.skip_reinforce = true;
  ASSERT_TRUE(recall(*e, q));
  bool seen = false;
  for (const diag::Event& ev : sink.events()) {
    for (const diag::Field& f : ev.fields)
      if (const auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find("secret"), std::string::npos) << f.name;
      }
    if (ev.message == "span enter" && ev.span == "recall") {
      seen = true;
      const auto* len = diag::field(ev, "query_len");
      ASSERT_NE(len, nullptr);
      EXPECT_EQ(std::get<std::uint64_t>(*len), 11U);
    }
  }
  EXPECT_TRUE(seen);
}

// --- lanes of this module ---

TEST(RecallLanes, EmptyIndexShortCircuits) {
  EngineRef e = open_memory_engine(8);
  RecallQuery q = ask(8);
  q.query_text = "anything at all";
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(count(*e, "recall_demand"), 0);
}

TEST(RecallLanes, TopKZeroStillCountsDemand) {
  EngineRef e = open_memory_engine(8);
  add(*e, "one memory", mix(8, 0.9));
  RecallQuery q = ask(8, 0);
  q.query_text = "one memory";
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(rows(*e, "SELECT query_norm, count, sum_top_score, sum_results FROM recall_demand"),
            Strings{"one memory|1|0.0|0"});
  EXPECT_EQ(count(*e, "recall_impressions"), 0);
}

TEST(RecallLanes, VectorHitBeyondDistanceOneHasScoreZero) {
  EngineRef e = open_memory_engine(8);
  std::vector<float> opposite(8, 0.0f);
  opposite[0] = -1.0f;
  const std::string rid = add(*e, "opposite", opposite);
  RecallQuery q = ask(8);
  q.skip_reinforce = true;
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(rids_of(*r), Strings{rid});
  EXPECT_EQ(r->front().scores.similarity, 0.0);
  EXPECT_EQ(r->front().score, 0.0);
}

// A deferred candidate is the admitted one without its admission texts; writing them puts
// them in front of the texts later stages added, exactly as eager admission would have.
TEST(RecallAdmission, DeferredTextsEqualEagerOnes) {
  struct Case {
    const char* name;
    double similarity, importance, valence, age_days;
    Strings later;
  };
  const Case kCases[] = {
      {"nothing stands out", 0.3, 0.2, 0.0, 400.0, {}},
      {"similar, recent, important", 0.9, 0.9, 0.0, 0.5, {"keyword_match"}},
      {"emotional, with agreement", 0.6, 0.5, -0.8, 3.0, {"keyword_match", "multi-lane agreement (2 lanes)"}},
      {"below every threshold, a lane text", 0.1, 0.0, 0.2, 90.0, {"claims_match: a -b-> c (anchor a)"}},
  };
  const double now = 1'800'000'000.0;
  const LearnedWeights w;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordMeta m;
    m.importance = c.importance;
    m.valence = c.valence;
    m.created_at = now - c.age_days * kDay;
    m.memory_type = "episodic";
    m.namespace_ = "a-namespace-longer-than-fifteen";
    m.emotional_state = "calm";
    RecallCandidate eager = admit_candidate("01a27b54-932d-714a-ae46-5a37eba15b73", m, c.similarity, now, 0.7, w);
    RecallCandidate lazy = admit_candidate_deferred("01a27b54-932d-714a-ae46-5a37eba15b73", m, c.similarity, now, 0.7, w);
    EXPECT_FALSE(eager.signals_deferred);
    EXPECT_TRUE(lazy.signals_deferred);
    EXPECT_TRUE(lazy.why_retrieved.empty());
    for (const std::string& t : c.later) {
      eager.why_retrieved.push_back(t);
      lazy.why_retrieved.push_back(t);
    }
    write_deferred_signals(lazy);
    EXPECT_FALSE(lazy.signals_deferred);
    EXPECT_EQ(lazy.why_retrieved, eager.why_retrieved);
    write_deferred_signals(lazy);  // a second write adds nothing
    EXPECT_EQ(lazy.why_retrieved, eager.why_retrieved);
    EXPECT_EQ(f64_bits_hex(lazy.score), f64_bits_hex(eager.score));
    EXPECT_EQ(lazy.scores.contributions.importance, eager.scores.contributions.importance);
    EXPECT_EQ(lazy.scores.valence_multiplier, eager.scores.valence_multiplier);
    EXPECT_EQ(lazy.certainty, eager.certainty);
    EXPECT_EQ(lazy.created_at, eager.created_at);
  }
}

// Recall's own lanes defer the admission texts; every result it returns has them written, in
// front of the lane texts, whichever lane brought it in (vector hits, fallback, full text).
TEST(RecallAdmission, ResultsCarryTheirAdmissionTexts) {
  EngineRef e = open_memory_engine(8);
  for (int idx = 0; idx < 12; ++idx)
    add(*e, "harbour lantern note " + std::to_string(idx), mix(8, 0.95 - 0.07 * idx, 1 + idx % 6));
  const std::string important = add(*e, "a very important unrelated entry", mix(8, 0.3, 7));
  set_importance(*e, important, 0.95);
  RecallQuery q = ask(8, 20);
  q.query_text = "harbour lantern";
  q.skip_reinforce = true;
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 13U);
  for (const RecallResult& c : *r) {
    SCOPED_TRACE(c.rid);
    const Strings base = explain_signals(c.scores.similarity, c.scores.recency, c.scores.decay, c.valence);
    ASSERT_GE(c.why_retrieved.size(), base.size());
    EXPECT_EQ(Strings(c.why_retrieved.begin(), c.why_retrieved.begin() + static_cast<std::ptrdiff_t>(base.size())), base);
  }
}

// The debug capture of the pool before the reserve shows each candidate's texts in full,
// its deferred admission texts first.
TEST(RecallAdmission, CaptureShowsDeferredTexts) {
  testing_support::CaptureToDir capture;
  EngineRef e = open_memory_engine(8);
  add(*e, "the zebra crossed the river", mix(8, 0.9));
  RecallQuery q = ask(8);
  q.query_text = "zebra";
  q.skip_reinforce = true;
  auto got = recall(*e, q);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1U);
  std::istringstream file(capture.contents());
  std::string line;
  std::string scored;
  while (std::getline(file, line))
    if (line.find("scored_pre_reserve") != std::string::npos) scored = line;
  ASSERT_FALSE(scored.empty());
  EXPECT_NE(scored.find("\"semantically similar (0.90)|recent|important (decay=0.50)|keyword_match\""), std::string::npos)
      << scored;
}

TEST(RecallLanes, FallbackFloorsFollowStoreSize) {
  EXPECT_EQ(fallback_floors(0), std::make_pair(0.7, 0.2));
  EXPECT_EQ(fallback_floors(5000), std::make_pair(0.7, 0.2));
  EXPECT_EQ(fallback_floors(5001), std::make_pair(0.5, 0.15));
  struct Case {
    const char* name;
    std::size_t store;
    double importance, similarity;
    bool admitted;
  };
  const Case kCases[] = {
      {"5000: importance 0.6 below 0.7", 5000, 0.6, 0.16, false},
      {"5001: importance 0.6, similarity 0.16 above 0.15", 5001, 0.6, 0.16, true},
      {"5001: similarity 0.12 below 0.15", 5001, 0.6, 0.12, false},
      {"5000: similarity 0.16 below 0.2", 5000, 0.7, 0.16, false},
      {"5000: importance 0.7, similarity 0.25", 5000, 0.7, 0.25, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    // Twenty closer records of another namespace fill the vector search of top_k 1.
    for (int idx = 0; idx < 20; ++idx) add(*e, "decoy " + std::to_string(idx), mix(8, 0.99, 2), "decoy");
    const std::string target = add(*e, "the target", mix(8, c.similarity), "ns");
    set_importance(*e, target, c.importance);
    pad_cache(*e, c.store - 21, 0.1, "pad");
    ASSERT_EQ(e->meta_cache.size(), c.store);
    RecallQuery q = ask(8, 1);
    q.namespace_ = "ns";
    q.skip_reinforce = true;
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(rids_of(*r), c.admitted ? Strings{target} : Strings{});
    if (c.admitted) {
      EXPECT_NEAR(r->front().scores.similarity, c.similarity, 1e-6);
      EXPECT_EQ(r->front().why_retrieved,
                explain_signals(r->front().scores.similarity, r->front().scores.recency, r->front().scores.decay, 0.0));
    }
  }
}

// More qualifying records than SQLite takes parameters in one statement: the collection is
// cut to the most important kFallbackCap, and the recall succeeds.
TEST(RecallLanes, LargeFallbackCollectionKeepsTheMostImportant) {
  EngineRef e = open_memory_engine(8);
  for (int idx = 0; idx < 40; ++idx) add(*e, "decoy " + std::to_string(idx), mix(8, 0.99, 2), "decoy");
  const std::string top = add(*e, "most important", mix(8, 0.5), "ns");
  const std::string low = add(*e, "less important", mix(8, 0.5, 3), "ns");
  set_importance(*e, top, 0.95);
  set_importance(*e, low, 0.6);
  pad_cache(*e, 33000, 0.9, "ns");
  RecallQuery q = ask(8, 2);
  q.namespace_ = "ns";
  q.skip_reinforce = true;
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rids_of(*r), Strings{top});
}

// The fallback lane scores the records the index holds without reading the database, and
// reads the rest (here a record on the cold tier): both kinds are admitted with their stored
// vectors, whichever way the lane took.
TEST(RecallLanes, FallbackAdmitsIndexedAndColdRecordsAlike) {
  for (const bool with_cold : {false, true}) {
    SCOPED_TRACE(with_cold ? "one record cold" : "all indexed");
    EngineRef e = open_memory_engine(8);
    // Twenty closer records of another namespace fill the vector search of top_k 1.
    for (int idx = 0; idx < 20; ++idx) add(*e, "decoy " + std::to_string(idx), mix(8, 0.99, 2), "decoy");
    const std::string hot = add(*e, "kept hot", mix(8, 0.4), "ns");
    const std::string other = add(*e, "maybe archived", mix(8, 0.3, 3), "ns");
    set_importance(*e, hot, 0.8);
    set_importance(*e, other, 0.75);
    if (with_cold) {
      ASSERT_TRUE(archive(*e, other));
    }
    RecallQuery q = ask(8, 2);
    q.namespace_ = "ns";
    q.skip_reinforce = true;
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(rids_of(*r), (Strings{hot, other}));
    EXPECT_NEAR((*r)[0].scores.similarity, 0.4, 1e-6);
    EXPECT_NEAR((*r)[1].scores.similarity, 0.3, 1e-6);
  }
}

// A served result is the record as the recall admitted and scored it, whatever happens to the
// record in the cache between its admission and its serving: forgotten (the cache no longer
// holds it; its own fields come from the row the forget keeps), or given another importance
// and certainty without a correction (nothing makes the attempt stale).
TEST(RecallServing, ResultIsTheRecordAsScored) {
  struct Case {
    const char* name;
    std::function<void(VelmoraDB&, const std::string&)> meanwhile;
  };
  const Case kCases[] = {
      {"forgotten", [](VelmoraDB& e, const std::string& rid) { ASSERT_TRUE(forget(e, rid)); }},
      {"reinforced procedurally",
       [](VelmoraDB& e, const std::string& rid) { e.meta_cache.apply_procedural_reinforcement(rid, 0.05, kNow); }},
  };
  auto served_fields = [](const RecallResult& r) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {}", r.rid, r.type, r.namespace_, r.domain, r.source,
                       r.emotional_state.value_or("-"), r.text, f64_bits_hex(r.created_at), f64_bits_hex(r.importance),
                       f64_bits_hex(r.valence), f64_bits_hex(r.certainty), f64_bits_hex(r.score),
                       fmt::join(r.why_retrieved, "|"));
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kNow);
    EngineRef e = open_memory_engine(8);
    RecordInput in;
    in.text = "the spare key hangs behind the boiler";
    in.embedding = mix(8, 0.9);
    in.memory_type = "semantic";
    in.namespace_ = "household";
    in.domain = "a-domain-longer-than-fifteen";
    in.source = "document";
    in.emotional_state = "calm";
    in.certainty = 0.66;
    in.valence = 0.4;
    auto rid = record_with_idempotency(*e, in);
    ASSERT_TRUE(rid) << rid.error().message;
    add(*e, "an unrelated note", mix(8, 0.1, 3));
    RecallQuery q = ask(8, 1);
    q.skip_reinforce = true;
    auto before = recall(*e, q);
    ASSERT_TRUE(before) << before.error().message;
    ASSERT_EQ(rids_of(*before), Strings{*rid});

    struct HookOff {
      ~HookOff() { set_before_serving_for_test({}); }
    } hook_off;
    set_before_serving_for_test([&] { c.meanwhile(*e, *rid); });
    auto during = recall(*e, q);
    set_before_serving_for_test({});
    ASSERT_TRUE(during) << during.error().message;
    ASSERT_EQ(during->size(), 1U);
    EXPECT_EQ(served_fields(during->front()), served_fields(before->front()));
  }
}

// --- fusion ---

TEST(RecallFusion, RankBeforeQuantisesAtOneMillionth) {
  std::vector<RecallCandidate> pool{cand("b", 0.5000001), cand("a", 0.5000004), cand("c", 0.5000016), cand("d", -0.0),
                                 cand("e", 0.0)};
  sort_by_rank(pool);
  EXPECT_EQ(rids_of(pool), (Strings{"c", "a", "b", "e", "d"}));
  EXPECT_TRUE(rank_before(cand("a", 0.5000004), cand("b", 0.5000001)));
  EXPECT_FALSE(rank_before(cand("b", 0.5000001), cand("a", 0.5000004)));
}

// The pool sort moves each candidate once; its order must be a stable sort with rank_before,
// on pools with many quantised ties and repeated scores.
TEST(RecallFusion, SortByRankIsTheStableSort) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> score_step(0, 40);
  std::uniform_int_distribution<int> rid_pick(0, 30);
  for (std::size_t n : {0U, 1U, 2U, 17U, 300U, 2000U}) {
    SCOPED_TRACE(n);
    std::vector<RecallCandidate> pool;
    for (std::size_t idx = 0; idx < n; ++idx) {
      // Steps of 1e-7 put several scores into one quantisation bucket; repeated rids keep
      // equal keys apart only by their admission order.
      RecallCandidate c = cand(fmt::format("r{:02}", rid_pick(rng)), 0.5 + 1e-7 * score_step(rng));
      c.created_at = static_cast<double>(idx);  // admission order, to tell equal keys apart
      pool.push_back(std::move(c));
    }
    std::vector<RecallCandidate> want = pool;
    std::stable_sort(want.begin(), want.end(), rank_before);
    sort_by_rank(pool);
    Strings got_order, want_order;
    for (const RecallCandidate& c : pool) got_order.push_back(fmt::format("{}/{}", c.rid, c.created_at));
    for (const RecallCandidate& c : want) want_order.push_back(fmt::format("{}/{}", c.rid, c.created_at));
    EXPECT_EQ(got_order, want_order);
  }
}

// Ranking only a head: those positions hold the stable sort's, equal keys (repeated rids of one
// score) in admission order too, and the rest are the other candidates.
TEST(RecallFusion, RankedHeadIsTheStableSortsHead) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> score_step(0, 40);
  std::uniform_int_distribution<int> rid_pick(0, 60);
  for (std::size_t n : {0U, 1U, 5U, 300U, 2000U}) {
    for (std::size_t head : {0U, 1U, 2U, 20U, 100U, 299U, 300U, 301U}) {
      SCOPED_TRACE(fmt::format("n={} head={}", n, head));
      std::vector<RecallCandidate> pool;
      for (std::size_t idx = 0; idx < n; ++idx) {
        RecallCandidate c = cand(fmt::format("r{:02}", rid_pick(rng)), 0.5 + 1e-7 * score_step(rng));
        c.created_at = static_cast<double>(idx);
        pool.push_back(std::move(c));
      }
      std::vector<RecallCandidate> want = pool;
      std::stable_sort(want.begin(), want.end(), rank_before);
      sort_by_rank(pool, head);
      auto label = [](const RecallCandidate& c) { return fmt::format("{}/{}", c.rid, c.created_at); };
      const std::size_t ranked = std::min(head, n);
      Strings got_head, want_head, got_rest, want_rest;
      for (std::size_t idx = 0; idx < n; ++idx) {
        (idx < ranked ? got_head : got_rest).push_back(label(pool[idx]));
        (idx < ranked ? want_head : want_rest).push_back(label(want[idx]));
      }
      EXPECT_EQ(got_head, want_head);
      std::sort(got_rest.begin(), got_rest.end());
      std::sort(want_rest.begin(), want_rest.end());
      EXPECT_EQ(got_rest, want_rest);
    }
  }
}

// Fusion ranks only as far as diversification reads: the keyword reserve and the sort after
// it give that head exactly as over the whole pool, with lifted candidates from deep in the
// pool (past the head) and candidates of one score.
TEST(RecallFusion, ReserveOverARankedHeadAsOverTheWholePool) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> score_step(0, 200);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::uint64_t top_k : {1U, 3U, 10U}) {
    SCOPED_TRACE(top_k);
    const std::size_t head = diversify_reach(top_k);
    std::vector<RecallCandidate> pool;
    LexByRid lex;
    for (std::size_t idx = 0; idx < 3 * head + 7; ++idx) {
      Strings why;
      std::vector<RecallLane> lanes;
      const double kind = unit(rng);
      if (kind < 0.1) {
        why = {"keyword_match"};
        lanes = {kFullText};
      }
      if (kind > 0.97) {
        why = {"claims_match: fact"};
        lanes = {kClaims};
      }
      RecallCandidate c =
          cand(fmt::format("m{:04}", (idx * 7919) % 10007), 0.2 + 0.001 * score_step(rng), unit(rng), why, lanes);
      if (!why.empty()) lex[c.rid] = unit(rng);
      pool.push_back(std::move(c));
    }
    std::vector<RecallCandidate> ranked_before = pool;
    sort_by_rank(ranked_before);
    std::map<std::string, std::size_t> rank_of;
    for (std::size_t idx = 0; idx < ranked_before.size(); ++idx) rank_of[ranked_before[idx].rid] = idx;
    std::vector<RecallCandidate> whole = pool;
    reserve_keyword_slots(whole, lex, top_k);
    sort_by_rank(whole);
    reserve_keyword_slots(pool, lex, top_k, head);
    sort_by_rank(pool, head);
    std::size_t lifted_past_head = 0;
    for (std::size_t idx = 0; idx < head; ++idx) {
      EXPECT_EQ(pool[idx].rid, whole[idx].rid);
      EXPECT_EQ(pool[idx].score, whole[idx].score);
      EXPECT_EQ(why_texts(pool[idx]), why_texts(whole[idx]));
    }
    // The fixture lifts a candidate that ranked past the head before the reserve.
    for (const RecallCandidate& c : whole)
      if (const Strings why = why_texts(c);
          std::find(why.begin(), why.end(), "keyword_reserved") != why.end() && rank_of.at(c.rid) >= head)
        ++lifted_past_head;
    EXPECT_GT(lifted_past_head, 0U);
  }
}

// Vectors are read through statements of a few fixed widths: every list length around the
// widths' edges finds exactly its own rids (the unused slots match nothing).
TEST(RecallLanes, CandidateEmbeddingsAtEveryListWidth) {
  EngineRef e = open_memory_engine(8);
  Strings all;
  {
    // Rows written directly: more records than the ingest queue takes at once.
    auto w = e->lock_writer();
    for (int idx = 0; idx < 1010; ++idx) {
      all.push_back(fmt::format("m{:04}", idx));
      const std::vector<float> v = mix(8, 0.0009 * idx);
      std::vector<std::uint8_t> blob(v.size() * 4);
      std::memcpy(blob.data(), v.data(), blob.size());
      auto st = w->prepare(
          "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, 'x', ?2, 1, 1, 1)");
      ASSERT_TRUE(st);
      st->bind(1, all.back()).bind_blob(2, blob);
      ASSERT_TRUE(st->exec());
    }
  }
  for (std::size_t n : {1U, 16U, 17U, 128U, 129U, 1000U, 1001U, 1010U}) {
    SCOPED_TRACE(n);
    Strings asked(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    asked.push_back("no-such-rid");
    auto got = load_candidate_embeddings(*e, asked);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->size(), n);
    for (std::size_t idx = 0; idx < n; ++idx) {
      ASSERT_TRUE(got->count(all[idx]));
      EXPECT_NEAR(got->at(all[idx])[0], 0.0009 * static_cast<double>(idx), 1e-6);
    }
  }
}

// The lanes leave their texts to the candidates served: composed from the bits and parts, in
// the order the lanes reach a candidate, after the admission texts and whatever was written.
TEST(RecallFusion, WhyRetrievedComposedFromBitsAndParts) {
  struct Case {
    const char* name;
    std::vector<RecallLane> lanes;
    bool fts_sourced;
    std::optional<std::string> claim, graph;
    std::uint8_t agreement;
    Strings want;
  };
  const Case kCases[] = {
      {"nothing", {RecallLane::Vector, RecallLane::Fallback}, false, {}, {}, 0, {}},
      {"boosted", {RecallLane::Vector, kFullText}, false, {}, {}, 2, {"keyword_match", "multi-lane agreement (2 lanes)"}},
      {"admitted by full text, reserved",
       {kFullText, RecallLane::KeywordReserve},
       true,
       {},
       {},
       0,
       {"keyword_match", "fts_sourced", "keyword_reserved"}},
      {"every part",
       {RecallLane::Vector, kFullText, kClaims, RecallLane::Graph, RecallLane::KeywordReserve},
       false,
       "claims_match: Ada -visited-> Oslo (anchor Ada)",
       "Ada",
       3,
       {"keyword_match", "claims_match: Ada -visited-> Oslo (anchor Ada)", "graph-connected via Ada",
        "multi-lane agreement (3 lanes)", "keyword_reserved"}},
      {"valence, graph lifted without an entity", {RecallLane::Valence, RecallLane::Graph}, false, {}, {}, 0,
       {"valence_match"}},
      {"rescue, graph", {RecallLane::Rescue, RecallLane::Graph}, false, {}, "Bob", 0,
       {"lexical_rescue", "graph-connected via Bob"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordMeta m;
    m.valence = 0.8;
    RecallCandidate r = admit_candidate_deferred("r1", m, 0.7, 1.0e9, 0.0, LearnedWeights{});
    for (RecallLane lane : c.lanes) r.mark(lane);
    r.fts_sourced = c.fts_sourced;
    if (c.claim) r.note_claim(*c.claim);
    if (c.graph) r.note_graph(*c.graph);
    r.agreement_lanes = c.agreement;
    Strings want = admission_texts(r);
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(why_texts(r), want);
    // Served, it carries exactly those texts, with its lane bits.
    const RecallResult served = serve_candidate(RecallCandidate(r));
    EXPECT_EQ(served.why_retrieved, want);
    EXPECT_EQ(served.lanes, r.lanes);
  }
  // A candidate admitted with its texts written keeps them in front of the lanes' texts.
  RecallCandidate eager = admit_candidate("r2", RecordMeta{}, 0.7, 1.0e9, 0.0, LearnedWeights{});
  const Strings admission = eager.why_retrieved;
  eager.mark(RecallLane::Valence);
  Strings want = admission;
  want.emplace_back("valence_match");
  EXPECT_EQ(why_texts(eager), want);
}

TEST(RecallFusion, LaneAgreement) {
  const RecallTuning t;
  constexpr RecallLane kVector = RecallLane::Vector;
  std::vector<RecallCandidate> pool{
      cand("v", 1.0, 0.5, {}, {kVector}), cand("vk", 1.0, 0.5, {"keyword_match"}, {kVector, kFullText}),
      cand("vkc", 1.0, 0.5, {"keyword_match", "claims_match: x"}, {kVector, kFullText, kClaims}),
      cand("kg", 1.0, 0.5, {"fts_sourced", "graph-connected via y"}, {kFullText, RecallLane::Graph})};
  apply_lane_agreement(pool, t);
  EXPECT_EQ(pool[0].score, 1.0);
  EXPECT_EQ(why_texts(pool[0]), Strings{});
  EXPECT_NEAR(pool[1].score, std::pow(1.3, 0.065), 1e-12);
  EXPECT_EQ(why_texts(pool[1]).back(), "multi-lane agreement (2 lanes)");
  EXPECT_NEAR(pool[2].score, std::pow(1.3, 0.13), 1e-12);
  EXPECT_EQ(why_texts(pool[2]).back(), "multi-lane agreement (3 lanes)");
  EXPECT_NEAR(pool[3].score, std::pow(1.3, 0.065), 1e-12);

  RecallTuning flat;
  flat.budget = 1.0;
  std::vector<RecallCandidate> one{cand("vk", 0.7, 0.5, {"keyword_match"}, {kVector, kFullText})};
  apply_lane_agreement(one, flat);
  EXPECT_EQ(one[0].score, 0.7);
  EXPECT_EQ(why_texts(one[0]).back(), "multi-lane agreement (2 lanes)");
}

TEST(RecallFusion, ReserveLiftsStrongKeywordMatchAboveTheCut) {
  std::vector<RecallCandidate> pool;
  LexByRid lex;
  for (int idx = 0; idx < 40; ++idx) {
    char rid[8];
    std::snprintf(rid, sizeof rid, "c%02d", idx);
    pool.push_back(cand(rid, 1.0 - 0.01 * idx, 0.5));
  }
  pool[25].mark(kFullText);
  pool[25].scores.similarity = 0.1;
  lex["c25"] = 0.8;
  reserve_keyword_slots(pool, lex, 10);
  sort_by_rank(pool);
  EXPECT_EQ(pool[9].rid, "c25");
  EXPECT_DOUBLE_EQ(pool[9].score, (1.0 - 0.09) + 0.003);
  EXPECT_EQ(why_texts(pool[9]), (Strings{"keyword_match", "keyword_reserved"}));
  EXPECT_EQ(pool[10].rid, "c09");
  EXPECT_EQ(pool[8].rid, "c08");
}

TEST(RecallFusion, ReserveEligibilityAndOrder) {
  struct Case {
    const char* name;
    Strings why;
    std::vector<RecallLane> lanes;
    double lexical, similarity;
    bool reserved;
  };
  const Case kCases[] = {
      {"weak lexical, low similarity", {"keyword_match"}, {kFullText}, 0.3, 0.2, false},
      {"weak lexical, similarity 0.25", {"keyword_match"}, {kFullText}, 0.3, 0.25, true},
      {"lexical 0.5", {"keyword_match"}, {kFullText}, 0.5, 0.0, true},
      {"claims match needs no lexical strength", {"claims_match: fact"}, {kClaims}, 0.0, 0.0, true},
      // A lane is known by its bit, never by a text.
      {"the full-text lane's text without its bit", {"keyword_match"}, {}, 0.9, 0.9, false},
      {"a claims text without its bit", {"claims_match: fact"}, {}, 0.9, 0.9, false},
      {"another lane's bit", {"lexical_rescue"}, {RecallLane::Rescue}, 0.9, 0.9, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallCandidate> pool{cand("a", 0.9), cand("b", 0.8), cand("x", 0.1, c.similarity, c.why, c.lanes)};
    reserve_keyword_slots(pool, LexByRid{{"x", c.lexical}}, 2);
    EXPECT_EQ(pool[2].rid, "x");
    EXPECT_EQ(pool[2].score, c.reserved ? 0.8 + 0.003 : 0.1);
  }
  // Equal to the cut after quantisation: not below it.
  std::vector<RecallCandidate> tie{cand("a", 0.9), cand("b", 0.8),
                                cand("x", 0.8000002, 0.5, {"keyword_match"}, {kFullText})};
  reserve_keyword_slots(tie, LexByRid{{"x", 1.0}}, 2);
  EXPECT_EQ(why_texts(tie[2]), Strings{"keyword_match"});
  // top_k as large as the pool: nothing lies below the cut.
  std::vector<RecallCandidate> all{cand("a", 0.9), cand("x", 0.1, 0.5, {"keyword_match"}, {kFullText})};
  reserve_keyword_slots(all, LexByRid{{"x", 1.0}}, 2);
  EXPECT_EQ(all[1].score, 0.1);
  // Four eligible: lexical strength, then similarity, then rid; only three are lifted.
  std::vector<RecallCandidate> four{cand("top", 0.9),
                                 cand("p", 0.1, 0.5, {"keyword_match"}, {kFullText}),
                                 cand("q", 0.1, 0.6, {"keyword_match"}, {kFullText}),
                                 cand("r", 0.1, 0.1, {"keyword_match"}, {kFullText}),
                                 cand("s", 0.1, 0.1, {"keyword_match"}, {kFullText})};
  reserve_keyword_slots(four, LexByRid{{"p", 0.8}, {"q", 0.8}, {"r", 0.9}, {"s", 0.7}}, 1);
  std::map<std::string, double> got;
  for (const RecallCandidate& c : four) got[c.rid] = c.score;
  EXPECT_DOUBLE_EQ(got["r"], 0.903);
  EXPECT_DOUBLE_EQ(got["q"], 0.902);
  EXPECT_DOUBLE_EQ(got["p"], 0.901);
  EXPECT_EQ(got["s"], 0.1);
}

// Against a map as the oracle, across the table's growth: the first chunk of a repeated rid
// stays, and a rid that was never entered (a prefix of one that was, too) is absent.
TEST(RecallFusion, HitWindowsMatchAMap) {
  std::vector<std::string> rids;
  for (int idx = 0; idx < 700; ++idx) rids.push_back("rid-" + std::to_string(idx * 7919 % 1000));
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{3}, rids.size()}) {
    SCOPED_TRACE(reserved);
    HitWindows hits;
    hits.reserve(reserved);
    std::unordered_map<std::string_view, std::uint32_t> oracle;
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      hits.emplace(rids[idx], static_cast<std::uint32_t>(idx));
      oracle.emplace(rids[idx], static_cast<std::uint32_t>(idx));
    }
    EXPECT_EQ(hits.size(), oracle.size());
    for (int idx = 0; idx < 1100; ++idx) {
      const std::string rid = "rid-" + std::to_string(idx);
      const auto it = oracle.find(rid);
      EXPECT_EQ(hits.find(rid), it == oracle.end() ? std::nullopt : std::optional(it->second)) << rid;
    }
    EXPECT_EQ(hits.count("rid-"), 0U);
  }
  EXPECT_EQ(HitWindows{}.count("r"), 0U);
  EXPECT_EQ((HitWindows{{"r", 2}, {"r", 5}}.find("r")), std::optional<std::uint32_t>(2));
}

TEST(RecallFusion, LaneQuotas) {
  auto pool_of = [] {
    constexpr RecallLane kVector = RecallLane::Vector;
    std::vector<RecallCandidate> pool;
    for (int idx = 0; idx < 12; ++idx) pool.push_back(cand("v" + std::to_string(idx), 1.0 - 0.01 * idx, 0.5, {}, {kVector}));
    pool.push_back(cand("v12", 0.5, 0.5, {"keyword_match"}, {kVector, kFullText}));
    pool.push_back(cand("v13", 0.4, 0.5, {"keyword_match"}, {kVector, kFullText}));
    pool.push_back(cand("x", 0.3));  // in no lane
    return pool;
  };
  {
    RecallTuning t;
    t.quota_vector = 0.5;
    std::vector<RecallCandidate> pool = pool_of();
    apply_lane_quotas(pool, 10, t);
    EXPECT_EQ(rids_of(pool), (Strings{"v0", "v1", "v2", "v3", "v4", "v12", "v13", "x"}));
  }
  {
    RecallTuning t;
    t.quota_exploration = 0.0;
    std::vector<RecallCandidate> pool = pool_of();
    apply_lane_quotas(pool, 10, t);
    EXPECT_EQ(pool.size(), 14U);
    EXPECT_EQ(pool.back().rid, "v13");
  }
  {
    RecallTuning t;
    t.quota_lexical = 0.01;  // floor(0.1) raised to 1
    std::vector<RecallCandidate> pool = pool_of();
    apply_lane_quotas(pool, 10, t);
    EXPECT_EQ(pool.size(), 14U);
    EXPECT_EQ(std::count_if(pool.begin(), pool.end(), [](const RecallCandidate& c) { return c.rid == "v13"; }), 0);
  }
  {
    const RecallTuning t;  // all quotas 1: nothing happens
    std::vector<RecallCandidate> pool = pool_of();
    apply_lane_quotas(pool, 1, t);
    EXPECT_EQ(pool.size(), 15U);
  }
}

// --- diversification ---

TEST(RecallDiversify, MmrPoolSizes) {
  EngineRef e = open_memory_engine(8);
  const RecallTuning t;  // w 0, lambda 0.9
  auto pool_of = [](std::size_t n) {
    std::vector<RecallCandidate> pool;
    for (std::size_t idx = 0; idx < n; ++idx) pool.push_back(cand("r" + std::to_string(idx), 1.0 - 0.001 * idx));
    return pool;
  };
  struct Case {
    const char* name;
    std::size_t n, k, star;  // `star` gets a score above all others
    bool picked;             // MMR (which looks at the head only) picks it second
  };
  const Case kCases[] = {
      {"25 < F=30: plain cut", 25, 10, 24, false}, {"30: MMR over all 30", 30, 10, 29, true},
      {"300: MMR head is 100, last of it", 300, 10, 99, true}, {"300: beyond the head", 300, 10, 100, false},
      {"k 5, 12 < F=20: plain cut", 12, 5, 11, false},       {"k 5, 20: MMR over all", 20, 5, 19, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<RecallCandidate> pool = pool_of(c.n);
    pool[c.star].score = 50.0;
    ASSERT_TRUE(diversify_pool(*e, pool, c.k, c.n, t));
    ASSERT_EQ(pool.size(), c.k);
    EXPECT_EQ(pool[0].rid, "r0");
    const std::string star = "r" + std::to_string(c.star);
    EXPECT_EQ(pool[1].rid == star, c.picked);
  }
  std::vector<RecallCandidate> pool = pool_of(20);
  ASSERT_TRUE(diversify_pool(*e, pool, 0, 20, t));
  EXPECT_TRUE(pool.empty());
}

TEST(RecallDiversify, IdenticalVectorNeverPickedTwice) {
  for (const std::size_t stored : {25U, 30U}) {
    SCOPED_TRACE(stored);
    EngineRef e = open_memory_engine(40);
    const std::string twin_a = add(*e, "twin a", mix(40, 0.95));
    const std::string twin_b = add(*e, "twin b", mix(40, 0.95));
    for (std::size_t idx = 0; idx + 2 < stored; ++idx) add(*e, "other " + std::to_string(idx), mix(40, 0.5, idx + 2));
    RecallQuery q = ask(40, 10);
    q.skip_reinforce = true;
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    const Strings got = rids_of(*r);
    const auto twins = std::count(got.begin(), got.end(), twin_a) + std::count(got.begin(), got.end(), twin_b);
    // 25 candidates are only cut (25 < 30); 30 go through MMR, which skips the duplicate.
    EXPECT_EQ(twins, stored == 25 ? 2 : 1);
    EXPECT_EQ(got.size(), 10U);
  }
}

// MMR against a brute-force oracle that recomputes every candidate's largest cosine with all
// chosen vectors at each step: same picks in the same order, over seeded vectors of an awkward
// dimension, with some pairs near-duplicates (above 0.98) and one candidate without a vector.
TEST(RecallDiversify, MmrEqualsBruteForce) {
  constexpr std::size_t kDim = 7;
  EngineRef e = open_memory_engine(kDim);
  testing_support::GaussianVectors gauss(97);
  std::mt19937& rng = gauss.rng;
  std::vector<RecallCandidate> pool;
  std::vector<float> previous;
  for (std::size_t idx = 0; idx < 60; ++idx) {
    std::vector<float> v = gauss.next(kDim);
    if (idx % 9 == 4) {  // a near-twin of the one before
      v = previous;
      v[0] += 0.01F;
    }
    previous = v;
    const std::string rid = add(*e, "mmr " + std::to_string(idx), v);
    pool.push_back(cand(rid, std::uniform_real_distribution<double>(0.1, 1.0)(rng)));
  }
  pool.push_back(cand("no-vector", 0.95));
  sort_by_rank(pool);
  std::vector<std::string> rids;
  for (const RecallCandidate& c : pool) rids.push_back(c.rid);
  auto vectors = load_candidate_embeddings(*e, rids);
  ASSERT_TRUE(vectors);
  const double lambda = 0.9;
  const std::size_t k = 6;  // head = min(10 k, n) = 60 of 61
  std::vector<std::size_t> order{0};
  std::vector<bool> taken(60, false);
  taken[0] = true;
  while (order.size() < k) {
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> pick;
    for (std::size_t j = 0; j < 60; ++j) {
      if (taken[j]) continue;
      double sim = 0.0;
      auto v = vectors->find(pool[j].rid);
      for (std::size_t chosen : order) {
        auto u = vectors->find(pool[chosen].rid);
        if (v == vectors->end() || u == vectors->end()) continue;
        const double c = cosine_similarity(u->second.data(), u->second.size(), v->second.data(), v->second.size());
        sim = std::max(sim, c);
      }
      if (sim > 0.98) continue;
      const double value = lambda * pool[j].score - (1.0 - lambda) * sim;
      if (value > best) {
        best = value;
        pick = j;
      }
    }
    ASSERT_TRUE(pick);
    taken[*pick] = true;
    order.push_back(*pick);
  }
  Strings want;
  for (std::size_t idx : order) want.push_back(pool[idx].rid);
  ASSERT_TRUE(diversify_pool(*e, pool, k, pool.size(), RecallTuning{}));
  EXPECT_EQ(rids_of(pool), want);
}

TEST(RecallDiversify, NoveltyWorkedExample) {
  std::vector<RecallCandidate> pool{cand("a", 1.0), cand("b", 0.9), cand("c", 0.5)};
  Strings texts{"alpha beta gamma", "alpha beta gamma", "delta epsilon"};
  novelty_rerank(pool, texts, 2, 0.5);
  EXPECT_EQ(rids_of(pool), (Strings{"a", "c", "b"}));
  EXPECT_EQ(texts, (Strings{"alpha beta gamma", "delta epsilon", "alpha beta gamma"}));  // moved with their candidates

  // Short words are no terms: "the and" has none, so its novelty is 0.
  std::vector<RecallCandidate> shorts{cand("a", 1.0), cand("b", 0.95), cand("c", 0.5)};
  Strings short_texts{"the and zeta", "the and zeta", "the and"};
  novelty_rerank(shorts, short_texts, 2, 0.5);
  EXPECT_EQ(rids_of(shorts), (Strings{"a", "b", "c"}));

  std::vector<RecallCandidate> negative{cand("a", -0.1), cand("b", -0.2)};
  Strings negative_texts{"", "fresh words here"};
  novelty_rerank(negative, negative_texts, 2, 0.5);
  EXPECT_EQ(rids_of(negative), (Strings{"a", "b"}));
}

TEST(RecallDiversify, NoveltyPathHydratesTheHead) {
  EngineRef e = open_memory_engine(8);
  const std::string a = add(*e, "alpha beta gamma", mix(8, 0.9));
  const std::string b = add(*e, "alpha beta gamma!", mix(8, 0.8, 2));
  const std::string c = add(*e, "delta epsilon", mix(8, 0.7, 3));
  RecallTuning t;
  t.novelty_weight = 0.5;
  std::vector<RecallCandidate> pool{cand(a, 1.0), cand(b, 0.9), cand(c, 0.5)};
  // Only the stored texts tell a's and b's words apart from c's: c moving up shows they were read.
  ASSERT_TRUE(diversify_pool(*e, pool, 2, 3, t));
  EXPECT_EQ(rids_of(pool), (Strings{a, c}));
  // Not more candidates than k: no re-rank.
  std::vector<RecallCandidate> small{cand(a, 1.0), cand(b, 0.9)};
  ASSERT_TRUE(diversify_pool(*e, small, 2, 2, t));
  EXPECT_EQ(rids_of(small), (Strings{a, b}));
}

TEST(RecallDiversify, FinalOrderCertainty) {
  EngineRef e = open_memory_engine(8);
  const std::string a = add(*e, "memory a", mix(8, 0.9));
  const std::string b = add(*e, "memory b", mix(8, 0.8, 2));
  const std::string c = add(*e, "memory c", mix(8, 0.7, 3));
  exec(*e, "UPDATE memories SET certainty = 0.9 WHERE rid = '" + b + "'");
  for (const auto& [rid, cert] : {std::pair{a, 0.8}, std::pair{b, 0.9}, std::pair{c, 0.8}}) {
    auto m = e->meta_cache.get(rid);
    m->certainty = cert;
    e->meta_cache.upsert(rid, *m);
  }
  RecallQuery q = ask(8);
  q.skip_reinforce = true;
  q.order = "certainty";
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rids_of(*r), (Strings{b, a, c}));
}

// --- hydration, spans, annotations ---

TEST(RecallHydrate, MetadataThatDoesNotParseIsEmptyObject) {
  EngineRef e = open_memory_engine(8);
  const std::string bad = add(*e, "bad metadata", mix(8, 0.9));
  const std::string arr = add(*e, "array metadata", mix(8, 0.8, 2));
  exec(*e, "UPDATE memories SET metadata = 'not json' WHERE rid = '" + bad + "'");
  exec(*e, "UPDATE memories SET metadata = '[1,2] ' WHERE rid = '" + arr + "'");
  RecallQuery q = ask(8);
  q.skip_reinforce = true;
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2U);
  EXPECT_EQ((*r)[0].text, "bad metadata");
  EXPECT_EQ((*r)[0].metadata, nlohmann::json::object());
  EXPECT_EQ((*r)[1].metadata, nlohmann::json::parse("[1,2]"));
}

TEST(RecallSpans, Windows) {
  EXPECT_EQ(span_window_bytes(0), 700U);
  EXPECT_EQ(span_window_bytes(std::numeric_limits<std::size_t>::max()), 700U);
  EXPECT_EQ(span_window_bytes(300), 300U);
  EXPECT_TRUE(span_windows(std::string(700, 'a'), 700).empty());
  const std::vector<BestSpan> w = span_windows(std::string(2000, 'a'), 700);
  EXPECT_EQ(w, (std::vector<BestSpan>{{0, 700}, {560, 1260}, {1120, 1820}, {1680, 2000}}));
  // Byte 700 inside a two-byte character: the head ends where it starts.
  const std::string mb = std::string(699, 'a') + "\xc3\xa9" + std::string(100, 'a');
  EXPECT_EQ(span_windows(mb, 700).front(), (BestSpan{0, 699}));
}

TEST(RecallSpans, Choice) {
  auto with_text = [](std::string rid, std::string text) {
    RecallResult r;
    r.rid = std::move(rid);
    r.score = 1.0;
    r.text = std::move(text);
    return r;
  };
  std::string long_text(2000, 'x');
  long_text.replace(1500, 8, "planning");  // only in window 2
  std::string tie_text(2000, 'x');
  tie_text.replace(1150, 4, "plan");  // in windows 1 and 2
  std::vector<RecallResult> rs{with_text("fits", std::string(700, 'x')), with_text("one_more", std::string(701, 'x')),
                               with_text("lexical", long_text), with_text("tie", tie_text),
                               with_text("chunk", long_text), with_text("chunk_out_of_range", long_text)};
  const std::unordered_map<std::string, std::uint32_t> hits{{"chunk", 1}, {"chunk_out_of_range", 9}};
  compute_best_span(rs, hits, std::string("Plan?"), 700);
  EXPECT_FALSE(rs[0].best_span.has_value());
  EXPECT_EQ(rs[1].best_span, (BestSpan{0, 700}));
  EXPECT_EQ(rs[2].best_span, (BestSpan{1120, 1820}));
  EXPECT_EQ(rs[3].best_span, (BestSpan{560, 1260}));
  EXPECT_EQ(rs[4].best_span, (BestSpan{560, 1260}));  // the vector hit's window wins
  EXPECT_EQ(rs[5].best_span, (BestSpan{1120, 1820}));
  // No terms (words shorter than 3 bytes): the head window.
  compute_best_span(rs, {}, std::string("is it ok?"), 700);
  EXPECT_EQ(rs[2].best_span, (BestSpan{0, 700}));
  compute_best_span(rs, {}, std::nullopt, 700);
  EXPECT_EQ(rs[2].best_span, (BestSpan{0, 700}));
}

TEST(RecallAnnotate, AgeNote) {
  FixedClock clock(kNow);
  struct Case {
    const char* name;
    double age_days;
    int access_count;
    bool noted;
  };
  const Case kCases[] = {{"91 days, one access", 91.0, 1, true},
                         {"91 days, two accesses", 91.0, 2, false},
                         {"89 days", 89.0, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    const std::string rid = add(*e, "old memory", mix(8, 0.9), "default", kNow - c.age_days * kDay);
    exec(*e, "UPDATE memories SET access_count = " + std::to_string(c.access_count) + " WHERE rid = '" + rid + "'");
    RecallQuery q = ask(8);
    q.skip_reinforce = true;
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1U);
    const RecallResult& res = r->front();
    if (c.noted) {
      EXPECT_EQ(res.aged_last_verified, kNow - c.age_days * kDay);
      EXPECT_EQ(res.why_retrieved.back(), "\u26a0 91d old, rarely confirmed \u2014 verify it is still current");
    } else {
      EXPECT_FALSE(res.aged_last_verified.has_value());
      EXPECT_EQ(res.why_retrieved.back().find("\u26a0"), std::string::npos);
    }
  }
}

void link(VelmoraDB& e, const std::string& src, const std::string& dst, const std::string& state) {
  exec(e, "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, created_at, "
          "hlc, origin_actor) VALUES ('l-" + src + dst + "', '" + src + "', '" + dst + "', 'supersedes', 'active', '" +
              state + "', 0, x'00', 'local')");
}

// The superseded filter reads its rids as one row list per statement: only active, selected
// supersedes links count, every list length around the widths finds its own targets, and the
// unused slots match nothing.
TEST(RecallFusion, SupersededTargetsAtEveryListWidth) {
  EngineRef e = open_memory_engine(4);
  auto put = [&](const std::string& target, const char* type, const char* status, const char* selection, double at) {
    exec(*e, fmt::format("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, "
                         "created_at, hlc, origin_actor) VALUES ('{0}-{1}-{2}', 'src', '{0}', '{1}', '{2}', '{3}', {4}, "
                         "x'00', 'local')",
                         target, type, status, selection, at));
  };
  Strings all;
  for (int idx = 0; idx < 1010; ++idx) all.push_back(fmt::format("t{:04}", idx));
  // Each rid's fate by idx % 5: superseded (at 10), rejected, a candidate link, another link type, no link.
  for (int idx = 0; idx < 1010; ++idx) {
    const std::string& rid = all[static_cast<std::size_t>(idx)];
    switch (idx % 5) {
      case 0: put(rid, "supersedes", "active", "selected", 10.0); break;
      case 1: put(rid, "supersedes", "rejected", "selected", 10.0); break;
      case 2: put(rid, "supersedes", "active", "candidate", 10.0); break;
      case 3: put(rid, "related", "active", "selected", 10.0); break;
      default: break;
    }
  }
  for (std::size_t n : {1U, 16U, 17U, 128U, 129U, 1000U, 1001U, 1010U}) {
    SCOPED_TRACE(n);
    Strings asked(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    asked.push_back("no-such-rid");
    std::unordered_set<std::string> want;
    for (std::size_t idx = 0; idx < n; idx += 5) want.insert(all[idx]);
    auto got = superseded_targets(*e, asked, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
    auto before = superseded_targets(*e, asked, 9.0);  // as of an instant before every link
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->empty());
    auto at = superseded_targets(*e, asked, 10.0);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, want);
  }
}

// A small link table is read whole, a larger one probed per rid: around the size where one
// gives way to the other, both find the same targets among the asked rids, as of now and as of
// an instant, whatever the other links are.
TEST(RecallFusion, SupersededTargetsFromFewOrManyLinks) {
  EngineRef e = open_memory_engine(4);
  std::int64_t links = 0;
  auto put = [&](const std::string& source, const std::string& target, const char* type, const char* status,
                 const char* selection, double at) {
    exec(*e, fmt::format("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, "
                         "created_at, hlc, origin_actor) VALUES ('{0}-{1}-{2}', '{0}', '{1}', '{2}', '{3}', '{4}', {5}, "
                         "x'00', 'local')",
                         source, target, type, status, selection, at));
    ++links;
  };
  Strings asked;
  std::unordered_set<std::string> now, as_of_15;
  // Each rid's fate by idx % 6: superseded at 10, rejected, a candidate link, another link type,
  // superseded at 20, no link.
  for (int idx = 0; idx < 36; ++idx) {
    const std::string rid = fmt::format("t{:02}", idx);
    asked.push_back(rid);
    switch (idx % 6) {
      case 0: put("src", rid, "supersedes", "active", "selected", 10.0); now.insert(rid); as_of_15.insert(rid); break;
      case 1: put("src", rid, "supersedes", "rejected", "selected", 10.0); break;
      case 2: put("src", rid, "supersedes", "active", "candidate", 10.0); break;
      case 3: put("src", rid, "related", "active", "selected", 10.0); break;
      case 4: put("src", rid, "supersedes", "active", "selected", 20.0); now.insert(rid); break;
      default: break;
    }
  }
  put("src", "not-asked", "supersedes", "active", "selected", 10.0);
  asked.push_back("no-such-rid");
  asked.push_back(asked.front());  // asked twice
  auto expect_targets = [&] {
    auto got = superseded_targets(*e, asked, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, now);
    auto at_15 = superseded_targets(*e, asked, 15.0);
    ASSERT_TRUE(at_15) << at_15.error().message;
    EXPECT_EQ(*at_15, as_of_15);
    auto at_20 = superseded_targets(*e, asked, 20.0);
    ASSERT_TRUE(at_20);
    EXPECT_EQ(*at_20, now);
    auto none = superseded_targets(*e, Strings{}, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  };
  int filler = 0;
  for (std::int64_t rows : {links, std::int64_t{256}, std::int64_t{257}, std::int64_t{400}}) {
    SCOPED_TRACE(rows);
    // Links that never count: other types, states and targets.
    for (; links < rows; ++filler)
      put(fmt::format("f{}", filler), fmt::format("u{}", filler), filler % 2 ? "related" : "supersedes",
          filler % 2 ? "active" : "rejected", "selected", 10.0);
    expect_targets();
  }
  // With no link of any kind the filter finds nothing.
  exec(*e, "DELETE FROM record_links");
  now.clear();
  as_of_15.clear();
  expect_targets();
}

TEST(RecallAnnotate, SupersededAndDisputes) {
  EngineRef e = open_memory_engine(8);
  const std::string old_rid = add(*e, "old fact", mix(8, 0.9));
  const std::string new_rid = add(*e, "new fact", mix(8, 0.8, 2));
  const std::string rival = add(*e, "rival fact", mix(8, 0.7, 3));
  link(*e, new_rid, old_rid, "selected");
  link(*e, rival, new_rid, "rejected_conflict");
  for (const char* id : {"k1", "k2"})
    exec(*e, std::string("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                         "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('") +
                 id + "', 'contradiction', '" + (id[1] == '1' ? "medium" : "high") + "', 'open', '" + rival + "', '" +
                 old_rid + "', 0, 'test', 'why', x'00', 'local')");
  RecallQuery q = ask(8);
  q.skip_reinforce = true;
  q.include_superseded = true;
  auto r = recall(*e, q);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3U);
  const RecallResult& old_res = (*r)[0];
  ASSERT_EQ(old_res.rid, old_rid);
  EXPECT_TRUE(old_res.superseded);
  EXPECT_EQ(old_res.superseded_by, new_rid);
  EXPECT_EQ(old_res.disputed_with, Strings{rival});
  const std::size_t n = old_res.why_retrieved.size();
  ASSERT_GE(n, 3U);
  EXPECT_EQ(Strings(old_res.why_retrieved.end() - 3, old_res.why_retrieved.end()),
            (Strings{"\u26a0 unresolved high conflict (contradiction) with " + rival + " \u2014 verify before relying",
                     "\u26a0 unresolved medium conflict (contradiction) with " + rival + " \u2014 verify before relying",
                     "\u26a0 superseded by a newer record \u2014 likely outdated"}));
  EXPECT_FALSE((*r)[1].superseded);  // its link is rejected
  EXPECT_EQ((*r)[2].disputed_with, Strings{old_rid});
  EXPECT_EQ(e->superseded_served_since_boot.load(), 1U);

  // The default policy excludes superseded records: dropped unless asked for; a legacy policy
  // keeps them.
  q.include_superseded = false;
  auto dropped = recall(*e, q);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(rids_of(*dropped), (Strings{new_rid, rival}));
  ASSERT_TRUE(set_status_read_policy(*e, false));
  auto kept = recall(*e, q);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3U);
  EXPECT_EQ(e->superseded_served_since_boot.load(), 2U);
}

// The superseded note names the same source whether the link table is read whole (few links)
// or probed per result (many): of several active, selected supersedes links onto one record the
// first written, never a rejected or candidate one, and a record with none gets no note.
// Conflict notes come only from open conflicts, whether or not the store holds any.
TEST(RecallAnnotate, NotesFromFewOrManyLinksAndConflicts) {
  EngineRef e = open_memory_engine(8);
  const std::string target = add(*e, "old fact", mix(8, 0.9));
  const std::string first = add(*e, "first newer fact", mix(8, 0.8, 2));
  const std::string second = add(*e, "second newer fact", mix(8, 0.7, 3));
  const std::string plain = add(*e, "plain fact", mix(8, 0.6, 4));
  auto put = [&](const std::string& id, const std::string& src, const std::string& dst, const char* status,
                 const char* selection) {
    exec(*e, fmt::format("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
                         "selection_state, created_at, hlc, origin_actor) VALUES ('{}', '{}', '{}', 'supersedes', "
                         "'{}', '{}', 0, x'00', 'local')",
                         id, src, dst, status, selection));
  };
  // Written before the one that counts: a rejected and a candidate link from `second`'s side.
  put("a-rejected", plain, target, "rejected", "selected");
  put("b-candidate", plain, first, "active", "candidate");
  put("z-first", first, target, "active", "selected");
  put("c-second", second, target, "active", "selected");
  auto conflict = [&](const char* id, const char* status, const std::string& a, const std::string& b) {
    exec(*e, fmt::format("INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
                         "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('{}', "
                         "'contradiction', 'high', '{}', '{}', '{}', 0, 'test', 'why', x'00', 'local')",
                         id, status, a, b));
  };
  RecallQuery q = ask(8);
  q.skip_reinforce = true;
  q.include_superseded = true;
  auto expect_notes = [&](const std::map<std::string, Strings>& disputes) {
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(rids_of(*r), (Strings{target, first, second, plain}));
    EXPECT_TRUE((*r)[0].superseded);
    EXPECT_EQ((*r)[0].superseded_by, first);
    for (std::size_t idx = 1; idx < r->size(); ++idx) {
      EXPECT_FALSE((*r)[idx].superseded) << idx;
      EXPECT_FALSE((*r)[idx].superseded_by.has_value()) << idx;
    }
    for (const RecallResult& res : *r) {
      auto want = disputes.find(res.rid);
      EXPECT_EQ(res.disputed_with, want == disputes.end() ? Strings{} : want->second) << res.rid;
    }
  };
  auto pad_links = [&](int rows) {
    for (int idx = 0; idx < rows; ++idx) put(fmt::format("pad-{}", idx), fmt::format("p{}", idx), "nobody", "active", "selected");
  };
  {
    SCOPED_TRACE("few links, no conflict");
    expect_notes({});
  }
  conflict("k-resolved", "resolved", target, plain);
  {
    SCOPED_TRACE("few links, a resolved conflict only");
    expect_notes({});
  }
  conflict("k-open", "open", second, plain);
  {
    SCOPED_TRACE("few links, an open conflict");
    expect_notes({{second, Strings{plain}}, {plain, Strings{second}}});
  }
  pad_links(300);
  {
    SCOPED_TRACE("many links, an open conflict");
    expect_notes({{second, Strings{plain}}, {plain, Strings{second}}});
  }
  exec(*e, "UPDATE conflicts SET status = 'resolved'");
  {
    SCOPED_TRACE("many links, no open conflict");
    expect_notes({});
  }
}

// A note's read that fails is the recall's Database error, never "nothing there": a
// superseded record is not served without its warning, nor an old one without its age note.
// Each read fails at its step: a temporary view of the table's name shadows the table on the
// connection (the in-memory store reads through the writer's) and fails on the row it meets.
// The notes read on a read connection, or again under the writer when a closing-writes pass
// committed after hydration read (forced here at that point).
TEST(RecallAnnotate, AFailedNoteReadFailsTheRecall) {
  struct Case {
    const char* name;
    const char* shadow;   // the view that makes the read fail
    bool commit_between;  // a pass commits between hydration and the notes
  };
  const Case kCases[] = {
      {"superseded read", "record_links", false},
      {"superseded read again under the writer", "record_links", true},
      {"age read again under the writer", "memories", true},
  };
  const std::map<std::string, std::string> kShadows = {
      {"record_links",
       "CREATE TEMP VIEW record_links AS SELECT json_extract(source_rid || '{', '$') AS source_rid, target_rid, "
       "link_type, status, selection_state, created_at FROM main.record_links"},
      {"memories",
       "CREATE TEMP VIEW memories AS SELECT rid, json_extract(rid || '{', '$') AS created_at, updated_at, "
       "access_count FROM main.memories"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(kNow);
    EngineRef e = open_memory_engine(8);
    const std::string old_rid = add(*e, "old fact", mix(8, 0.9), "default", kNow - 100 * 86400.0);
    const std::string new_rid = add(*e, "new fact", mix(8, 0.8, 2));
    link(*e, new_rid, old_rid, "selected");
    e->closing_writes.stop();  // nothing applies the queue but the hook below
    // The hook is taken off however the case ends: it holds references to this case's locals.
    struct HookOff {
      ~HookOff() { set_between_age_reads_for_test({}); }
    } hook_off;
    const std::string& shadow = kShadows.at(c.shadow);
    if (c.commit_between) {
      set_between_age_reads_for_test([&] {
        e->apply_closing_writes_now();
        exec(*e, shadow);
      });
    } else {
      exec(*e, shadow);
    }
    RecallQuery q = ask(8, 1);
    q.include_superseded = true;
    q.skip_reinforce = !c.commit_between;  // a pass needs this recall's own writes
    auto failed = recall(*e, q);
    if (failed) {
      ADD_FAILURE() << "served " << failed->size() << " results, superseded "
                    << (!failed->empty() && failed->front().superseded) << ", aged "
                    << (!failed->empty() && failed->front().aged_last_verified.has_value());
    } else {
      EXPECT_EQ(failed.error().kind, ErrorKind::Database) << failed.error().message;
    }

    // With the table readable again the same record comes with both notes.
    set_between_age_reads_for_test({});
    exec(*e, std::string("DROP VIEW temp.") + c.shadow);
    q.skip_reinforce = true;
    auto served = recall(*e, q);
    ASSERT_TRUE(served) << served.error().message;
    ASSERT_EQ(rids_of(*served), Strings{old_rid});
    EXPECT_TRUE(served->front().superseded);
    EXPECT_EQ(served->front().superseded_by, new_rid);
    EXPECT_TRUE(served->front().aged_last_verified.has_value());
  }
}

// --- impressions, reinforcement, demand ---

TEST(RecallWrites, SkipReinforceWritesNothing) {
  EngineRef e = open_memory_engine(8);
  const std::string rid = add(*e, "one memory", mix(8, 0.9));
  const std::int64_t oplog_before = count(*e, "oplog");
  RecallQuery q = ask(8);
  q.query_text = "one memory";
  q.skip_reinforce = true;
  ASSERT_TRUE(recall(*e, q));
  EXPECT_EQ(count(*e, "recall_impressions"), 0);
  EXPECT_EQ(count(*e, "recall_demand"), 0);
  EXPECT_EQ(count(*e, "oplog"), oplog_before);
  EXPECT_EQ(rows(*e, "SELECT access_count, half_life FROM memories"), Strings{"0|604800.0"});
  q.skip_reinforce = false;
  ASSERT_TRUE(recall(*e, q));
  EXPECT_EQ(rows(*e, "SELECT rank, namespace IS NULL, weight_generation FROM recall_impressions"), Strings{"0|1|0"});
  EXPECT_EQ(rows(*e, "SELECT access_count, half_life FROM memories"), Strings{"1|725760.0"});
  EXPECT_EQ(rows(*e, "SELECT count(*) FROM oplog WHERE op_type = 'reinforce' AND target_rid = '" + rid + "'"),
            Strings{"1"});
}

TEST(RecallWrites, Reinforce) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(8);
  const std::string rid = add(*e, "one memory", mix(8, 0.9));
  ASSERT_TRUE(reinforce_recalled(*e, rid));
  EXPECT_EQ(rows(*e, "SELECT half_life, last_access, access_count FROM memories"),
            Strings{"725760.0|1800000000.0|1"});
  EXPECT_EQ(e->meta_cache.get(rid)->half_life, 725760.0);
  EXPECT_EQ(e->meta_cache.get(rid)->access_count, 1);
  const Strings payload = rows(*e, "SELECT payload FROM oplog WHERE op_type = 'reinforce'");
  ASSERT_EQ(payload.size(), 1U);
  const auto doc = nlohmann::ordered_json::parse(payload[0]);
  Strings keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"half_life", "last_access", "local_only", "rid"}));
  EXPECT_EQ(doc["half_life"], 725760.0);
  EXPECT_EQ(doc["last_access"], kNow);
  EXPECT_EQ(doc["local_only"], true);
  EXPECT_EQ(doc["rid"], rid);

  auto m = e->meta_cache.get(rid);
  m->half_life = 30000000.0;
  e->meta_cache.upsert(rid, *m);
  ASSERT_TRUE(reinforce_recalled(*e, rid));
  EXPECT_EQ(e->meta_cache.get(rid)->half_life, 31536000.0);

  ASSERT_TRUE(reinforce_recalled(*e, "not-cached"));
  EXPECT_EQ(rows(*e, "SELECT json_extract(payload, '$.half_life') FROM oplog WHERE target_rid = 'not-cached'"),
            Strings{"604800.0"});
}

// All served records are reinforced in one transaction; each still gets its own update, cache
// change and op-log row, and a rid without a row or cache entry is no failure.
TEST(RecallWrites, ReinforceAllServedRecords) {
  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(8);
  const std::string a = add(*e, "first memory", mix(8, 0.9));
  const std::string b = add(*e, "second memory", mix(8, 0.8));
  const std::int64_t oplog_before = count(*e, "oplog");
  const Strings rids{a, "not-cached", b};
  const std::vector<Status> out = reinforce_recalled_all(*e, rids);
  ASSERT_EQ(out.size(), 3U);
  for (const Status& st : out) EXPECT_TRUE(st);
  EXPECT_EQ(rows(*e, "SELECT half_life, last_access, access_count FROM memories ORDER BY rid"),
            (Strings{"725760.0|1800000000.0|1", "725760.0|1800000000.0|1"}));
  EXPECT_EQ(e->meta_cache.get(a)->access_count, 1);
  EXPECT_EQ(e->meta_cache.get(b)->half_life, 725760.0);
  EXPECT_EQ(count(*e, "oplog"), oplog_before + 3);
  EXPECT_EQ(rows(*e, "SELECT target_rid, json_extract(payload, '$.half_life') FROM oplog WHERE op_type = 'reinforce' "
                     "ORDER BY hlc"),
            (Strings{a + "|725760.0", "not-cached|604800.0", b + "|725760.0"}));
  EXPECT_FALSE(e->lock_writer()->in_transaction());
  EXPECT_TRUE(reinforce_recalled_all(*e, {}).empty());
}

TEST(RecallWrites, Impressions) {
  EXPECT_EQ(query_hash({}), "cbf29ce484222325");
  const std::vector<float> one{1.0f};
  EXPECT_EQ(query_hash(one), "4b72477f9c5c2f98");
  const std::vector<float> two{1.0f, -2.5f};
  EXPECT_EQ(query_hash(two), "09e629ee2dfdb3f8");

  FixedClock clock(kNow);
  EngineRef e = open_memory_engine(8);
  // Keyword-boosted: the full-text lane's or the keyword reserve's bit, whatever the texts say.
  std::vector<RecallResult> rs;
  for (RecallCandidate c : {cand("r0", 0.7, 0.6, {"keyword_match"}, {kFullText}), cand("r1", 0.6, 0.5, {"keyword_match"}),
                            cand("r2", 0.5, 0.4, {"lexical_rescue"}, {RecallLane::KeywordReserve})})
    rs.push_back(serve_candidate(std::move(c)));
  rs[0].valence = -0.5;
  rs[0].scores.decay = 0.25;
  rs[0].scores.recency = 0.75;
  rs[0].scores.importance = 0.5;
  auto episode = log_recall_impressions(*e, rs, two, std::string("work"), 7);
  ASSERT_TRUE(episode) << episode.error().message;
  EXPECT_EQ(episode->size(), 36U);
  EXPECT_EQ(rows(*e, "SELECT rid, rank, f_similarity, f_decay, f_recency, f_importance, f_valence, keyword_boosted, "
                     "score, weight_generation, namespace, query_hash, created_at = 1800000000.0, episode_id = '" +
                         *episode + "' FROM recall_impressions ORDER BY rank"),
            (Strings{"r0|0|0.6|0.25|0.75|0.5|-0.5|1|0.7|7|work|09e629ee2dfdb3f8|1|1",
                     "r1|1|0.5|0.0|0.0|0.0|0.0|0|0.6|7|work|09e629ee2dfdb3f8|1|1",
                     "r2|2|0.4|0.0|0.0|0.0|0.0|1|0.5|7|work|09e629ee2dfdb3f8|1|1"}));
  auto none = log_recall_impressions(*e, {}, two, std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(count(*e, "recall_impressions"), 3);
}

TEST(RecallDemand, Buckets) {
  EXPECT_EQ(demand_bucket(std::nullopt), "");
  EXPECT_EQ(demand_bucket(std::string("")), "default");
  EXPECT_EQ(demand_bucket(std::string("  ")), "default");
  EXPECT_EQ(demand_bucket(std::string("work ")), "work ");

  EngineRef e = open_memory_engine(8);
  ASSERT_TRUE(record_recall_demand(*e, std::nullopt, "Where is the plan?", 3, 0.5));
  ASSERT_TRUE(record_recall_demand(*e, std::nullopt, "where is the plan", 1, 0.25));
  ASSERT_TRUE(record_recall_demand(*e, std::string("  "), "?!", 1, 0.25));
  ASSERT_TRUE(record_recall_demand(*e, std::string("  "), "plan", 0, 0.0));
  EXPECT_EQ(rows(*e, "SELECT namespace, query_norm, sample_text, count, sum_top_score, sum_results FROM recall_demand "
                     "ORDER BY namespace"),
            (Strings{"|where is the plan|where is the plan|2|0.75|4", "default|plan|plan|1|0.0|0"}));
}

TEST(RecallDemand, KnowledgeGapsOrder) {
  EngineRef e = open_memory_engine(8);
  exec(*e, "INSERT INTO recall_demand VALUES ('', 'a', 'A', 5, 1.0, 10, 1.0), ('', 'b', 'B', 5, 3.0, 10, 2.0), "
           "('', 'c', 'C', 2, 0.2, 2, 3.0), ('', 'd', 'D', 6, 2.0, 6, 4.0), ('', 'e', 'E', 6, 0.75, 6, 5.0), "
           "('other', 'f', 'F', 9, 0.0, 9, 6.0)");
  auto gaps = knowledge_gaps(*e, std::nullopt, 3, 0.4, 20);
  ASSERT_TRUE(gaps) << gaps.error().message;
  Strings got;
  for (const KnowledgeGap& g : *gaps) got.push_back(fmt::format("{}|{}|{}|{}", g.query, g.count, g.avg_top_score, g.avg_results));
  EXPECT_EQ(got, (Strings{"E|6|0.125|1", "D|6|0.3333333333333333|1", "A|5|0.2|2"}));
  auto limited = knowledge_gaps(*e, std::string("other"), 3, 0.4, 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1U);
  EXPECT_EQ(limited->front().query, "F");
}

// --- learned weights and tuning ---

TEST(RecallWeights, LoadSettlesEachWeight) {
  struct Case {
    const char* name;
    std::string set;
    LearnedWeights want;
  };
  auto w = [](auto fn) {
    LearnedWeights x;
    fn(x);
    return x;
  };
  const Case kCases[] = {
      {"w_sim 0", "w_sim = 0.0", w([](LearnedWeights& x) { x.w_sim = 0.05; })},
      {"gate_tau 0.95", "gate_tau = 0.95", w([](LearnedWeights& x) { x.gate_tau = 0.9; })},
      {"alpha_imp 2", "alpha_imp = 2.0", w([](LearnedWeights& x) { x.alpha_imp = 1.5; })},
      {"keyword_boost -0.2", "keyword_boost = -0.2", w([](LearnedWeights& x) { x.keyword_boost = 0.0; })},
      {"w_decay 1", "w_decay = 1.0", w([](LearnedWeights& x) { x.w_decay = 1.0; })},
      {"w_recency +inf", "w_recency = 9e999", w([](LearnedWeights&) {})},
      {"gate_tau -inf", "gate_tau = -9e999", w([](LearnedWeights&) {})},
      {"w_sim +inf is its default, not its bound", "w_sim = 9e999", w([](LearnedWeights&) {})},
      {"integer weight", "w_sim = 1", w([](LearnedWeights& x) { x.w_sim = 1.0; })},
      {"negative generation", "generation = -4", w([](LearnedWeights& x) { x.generation = -4; })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineRef e = open_memory_engine(8);
    exec(*e, "UPDATE learned_weights SET " + c.set + " WHERE id = 1");
    auto got = learned_weights(*e);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  EngineRef e = open_memory_engine(8);
  exec(*e, "UPDATE learned_weights SET keyword_boost = 'lots' WHERE id = 1");
  auto bad = learned_weights(*e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Database);
  exec(*e, "DELETE FROM learned_weights");
  auto missing = learned_weights(*e);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, LearnedWeights{});
  EXPECT_EQ(count(*e, "learned_weights"), 0);
}

TEST(RecallWeights, Json) {
  const LearnedWeights d;
  EXPECT_EQ(learned_weights_to_json(d),
            R"({"w_sim":0.5,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,"keyword_boost":0.31,"generation":0})");
  LearnedWeights odd;
  odd.w_sim = 0.1 + 0.2;
  odd.gate_tau = std::numeric_limits<double>::infinity();
  odd.generation = -3;
  EXPECT_EQ(learned_weights_to_json(odd),
            R"({"w_sim":0.30000000000000004,"w_decay":0.2,"w_recency":0.3,"gate_tau":null,"alpha_imp":0.8,"keyword_boost":0.31,"generation":-3})");
  LearnedWeights fin = odd;
  fin.gate_tau = 1e-300;
  auto back = learned_weights_from_json(learned_weights_to_json(fin));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, fin);

  auto rev = learned_weights_from_json(
      R"( {"extra":[1,{"w_sim":9}],"generation":5,"keyword_boost":1,"alpha_imp":0.7,"gate_tau":0.3,"w_recency":0.1,"w_decay":0.2,"w_sim":0.4} )");
  ASSERT_TRUE(rev) << rev.error().message;
  EXPECT_EQ(*rev, (LearnedWeights{0.4, 0.2, 0.1, 0.3, 0.7, 1.0, 5}));
  auto arr = learned_weights_from_json("[0.4,0.2,0.1,0.3,0.7,1,5]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (LearnedWeights{0.4, 0.2, 0.1, 0.3, 0.7, 1.0, 5}));

  struct Bad {
    const char* name;
    const char* text;
    const char* needle;
  };
  const Bad kBad[] = {
      {"missing generation", R"({"w_sim":0.5,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,"keyword_boost":0.31})", "generation"},
      {"missing first", R"({"w_decay":0.2,"generation":1})", "w_sim"},
      {"repeated key", R"({"w_sim":0.5,"w_sim":0.6,"w_decay":0.2,"w_recency":0.3,"gate_tau":0.25,"alpha_imp":0.8,"keyword_boost":0.31,"generation":0})", "w_sim"},
      {"six values", "[0.5,0.2,0.3,0.25,0.8,0.31]", "struct LearnedWeights with 7 elements"},
      {"eight values", "[0.5,0.2,0.3,0.25,0.8,0.31,0,1]", ""},
      {"generation with a fraction", "[0.5,0.2,0.3,0.25,0.8,0.31,3.0]", ""},
      {"generation with an exponent", "[0.5,0.2,0.3,0.25,0.8,0.31,1e2]", ""},
      {"null weight", "[null,0.2,0.3,0.25,0.8,0.31,0]", ""},
      {"string weight", R"(["0.5",0.2,0.3,0.25,0.8,0.31,0])", ""},
      {"trailing content", "[0.5,0.2,0.3,0.25,0.8,0.31,0] x", ""},
      {"not a struct", "5", "struct LearnedWeights"},
      {"generation beyond i64", "[0.5,0.2,0.3,0.25,0.8,0.31,9223372036854775808]", ""},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    auto r = learned_weights_from_json(b.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(b.needle), std::string::npos) << r.error().message;
  }
}

TEST(RecallTuningTest, FingerprintAndClamps) {
  auto with = [](std::map<std::string, std::string> env) {
    return read_recall_tuning([env = std::move(env)](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_EQ(tuning_fingerprint(with({})),
            "budget=1.300 w=[f0.220,i0.400,g0.130,a0.130,u0.120] gate=(0.250,12.0) lane=0.100 "
            "floors=[fts0.050,cold0.100,val0.020] mmr=0.90 nov=0.000");
  EXPECT_EQ(tuning_fingerprint(with({{"VELMORADB_PW_GRAPH", "1"}})),
            "budget=1.300 w=[f0.118,i0.214,g0.535,a0.070,u0.064] gate=(0.250,12.0) lane=0.100 "
            "floors=[fts0.050,cold0.100,val0.020] mmr=0.90 nov=0.000");
  EXPECT_NE(tuning_fingerprint(with({{"VELMORADB_GATE_TAU", "2"}})).find("gate=(1.000,12.0)"), std::string::npos);
  const RecallTuning low = with({{"VELMORADB_POLICY_BUDGET", "0.5"}, {"VELMORADB_QUOTA_VECTOR", "-3"},
                                 {"VELMORADB_KEYWORD_BOOST", "0"}, {"VELMORADB_FTS_MIN_SIM", "-2"}});
  EXPECT_EQ(low.budget, 1.0);
  EXPECT_EQ(low.quota_vector, 0.0);
  EXPECT_EQ(low.keyword_boost, 0.0);
  EXPECT_EQ(low.fts_min_sim, -2.0);
  for (const char* text : {" 0.5", "0.5 ", "inf", "NaN", "-inf", "infinity", "", "abc", "0x1p-1", "1e999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(with({{"VELMORADB_MMR_LAMBDA", text}}).mmr_lambda, 0.9);
  }
  EXPECT_EQ(with({{"VELMORADB_MMR_LAMBDA", "0.5"}}).mmr_lambda, 0.5);
  EXPECT_EQ(with({{"VELMORADB_MMR_LAMBDA", "+.25"}}).mmr_lambda, 0.25);
  EXPECT_EQ(with({{"VELMORADB_MMR_LAMBDA", "1e-1"}}).mmr_lambda, 0.1);
  EXPECT_EQ(env_f64(nullptr, 3.0), 3.0);
  EXPECT_EQ(&recall_tuning(), &recall_tuning());
}

}  // namespace
}  // namespace velmoradb

namespace velmoradb {
namespace {

// With VELMORADB_DEBUG_NOVELTY set (any value, "0" included) every recall that reaches the
// diversification stage prints its gate line to standard error, whole and in the fixed format.
TEST(RecallNoveltyDebug, GateLineGoesToStandardErrorWhenAskedFor) {
  for (const char* value : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    // The switch is read when the engine opens.
    testing_support::EnvVar env("VELMORADB_DEBUG_NOVELTY", value);
    EngineRef e = open_memory_engine(8);
    add(*e, "first", mix(8, 1.0));
    add(*e, "second", mix(8, 0.9));
    ::testing::internal::CaptureStderr();
    auto r = recall(*e, ask(8));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    if (value == nullptr) {
      EXPECT_EQ(err.find("[novelty"), std::string::npos) << err;
      continue;
    }
    const std::size_t at = err.find("[novelty-gate] w=0.000 vec_candidates=");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(" top_k=10 enters=false"), std::string::npos) << line;
    EXPECT_EQ(line.find("[novelty-gate]", 1), std::string::npos) << "one line per write";
  }
}

// Sets whether candidate vectors may come from the vector index, and restores the default.
struct IndexVectorsForTest {
  explicit IndexVectorsForTest(bool use_index) { set_index_vectors_for_test(use_index); }
  ~IndexVectorsForTest() { set_index_vectors_for_test(true); }
  IndexVectorsForTest(const IndexVectorsForTest&) = delete;
  IndexVectorsForTest& operator=(const IndexVectorsForTest&) = delete;
};

// Whether the index may answer for stored vectors is read from the stored reembed state on each
// call, and once per scope inside a ReembedReadOnce: an inner scope answers from the outer's read,
// another engine's state is read for that engine, and the scope's end forgets the read.
TEST(RecallLanes, ReembedStateIsReadOncePerScope) {
  testing_support::LifecycleStore s(false);
  testing_support::LifecycleStore other(false);
  VelmoraDB& e = *s.e;
  s.add("a record whose vector the index holds");
  other.add("another store's record");
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  const std::shared_ptr<const SearchState> other_snap = other.e->current_search_state();
  auto set_reembed = [](VelmoraDB& engine, bool in_flight) {
    auto w = engine.lock_writer();
    if (in_flight)
      ASSERT_TRUE(meta_put(w, "reembed_state", R"({"generation":3,"phase":"Encoding"})"));
    else
      ASSERT_TRUE(w->exec("DELETE FROM meta WHERE key = 'reembed_state'"));
  };
  EXPECT_TRUE(index_vectors_usable(e, *snap));
  set_reembed(e, true);
  EXPECT_FALSE(index_vectors_usable(e, *snap));  // no scope: every call reads
  {
    ReembedReadOnce scope;
    EXPECT_FALSE(index_vectors_usable(e, *snap));
    set_reembed(e, false);
    EXPECT_FALSE(index_vectors_usable(e, *snap));  // the scope's read stands
    {
      ReembedReadOnce inner;
      EXPECT_FALSE(index_vectors_usable(e, *snap));
    }
    EXPECT_FALSE(index_vectors_usable(e, *snap));
    // Another engine is read for itself, each time.
    EXPECT_TRUE(index_vectors_usable(*other.e, *other_snap));
    set_reembed(*other.e, true);
    EXPECT_FALSE(index_vectors_usable(*other.e, *other_snap));
  }
  EXPECT_TRUE(index_vectors_usable(e, *snap));  // the scope ended: read again
  {
    ReembedReadOnce scope;
    EXPECT_TRUE(index_vectors_usable(e, *snap));
    set_reembed(e, true);
    EXPECT_TRUE(index_vectors_usable(e, *snap));
  }
  EXPECT_FALSE(index_vectors_usable(e, *snap));
}

// A chunked record whose text is longer than the span window gets the window of the chunk
// through which the vector search found it; a text that fits the window gets no span, and the
// read of which records are chunked is left out for it without changing any result.
TEST(RecallServe, ChunkHitPlacesTheSpanOfALongText) {
  testing_support::LifecycleStore s(false);
  VelmoraDB& e = *s.e;
  testing::FakeEmbedderSpec spec;
  spec.dim = testing_support::kLifecycleDim;
  ASSERT_TRUE(set_embedder(e, testing::make_fake(spec)));
  e.embedder_window_chars.store(12);
  const std::string short_rid = s.add("short one");
  RecordInput long_in;
  long_in.text = "a text long enough to be cut into several windows";
  auto long_rid = record_text(e, long_in);
  ASSERT_TRUE(long_rid) << long_rid.error().message;
  const auto slices = split_into_windows(e, long_in.text);
  ASSERT_TRUE(slices && slices->size() >= 3);
  const std::vector<BestSpan> windows = span_windows(long_in.text, 12);
  const testing::FakeEmbedder embedder(spec);
  std::size_t placed_by_chunk = 0;
  for (std::size_t k = 1; k < slices->size(); ++k) {
    SCOPED_TRACE(k);
    const TextSlice& slice = (*slices)[k];
    auto query = embedder.embed(std::string_view(long_in.text).substr(slice.start, slice.end - slice.start));
    ASSERT_TRUE(query);
    auto hits = e.current_search_state()->index->search(*query, 10);
    ASSERT_TRUE(hits);
    auto hit = std::find_if(hits->begin(), hits->end(), [&](const VectorHit& h) { return h.rid == *long_rid; });
    ASSERT_NE(hit, hits->end());
    RecallQuery q = RecallQuery::make(*query, 5);
    q.skip_reinforce = true;
    auto r = recall(e, q);
    ASSERT_TRUE(r) << r.error().message;
    bool saw_long = false;
    for (const RecallResult& res : *r) {
      if (res.rid == short_rid) {
        EXPECT_FALSE(res.best_span.has_value());
      }
      if (res.rid != *long_rid) continue;
      saw_long = true;
      ASSERT_TRUE(res.best_span.has_value());
      if (hit->chunk_idx > 0 && hit->chunk_idx < windows.size()) {
        EXPECT_EQ(*res.best_span, windows[hit->chunk_idx]);
        ++placed_by_chunk;
      } else {
        EXPECT_EQ(*res.best_span, windows.front());
      }
    }
    EXPECT_TRUE(saw_long);
  }
  EXPECT_GT(placed_by_chunk, 0U);  // some query found the record through a later window
}

// Candidate vectors answered from the vector index are bit for bit what the stored blobs decode
// to, whatever route wrote them; records the index does not hold live (cold tier, rows it never
// saw, a publish that was lost) still come from the database.
TEST(RecallLanes, CandidateVectorsFromTheIndexEqualTheStoredBlobs) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    testing_support::LifecycleStore s(encrypted);
    VelmoraDB& e = *s.e;
    testing::FakeEmbedderSpec spec;
    spec.dim = testing_support::kLifecycleDim;
    ASSERT_TRUE(set_embedder(e, testing::make_fake(spec)));
    Strings indexed, not_indexed;
    indexed.push_back(s.add("recorded directly"));
    RecordInput text_in;
    text_in.text = "a text long enough to be cut into several windows";
    e.embedder_window_chars.store(12);
    auto chunked = record_text(e, text_in);  // its own vector and one per window
    ASSERT_TRUE(chunked) << chunked.error().message;
    indexed.push_back(*chunked);
    std::vector<RecordInput> batch(3);
    for (std::size_t idx = 0; idx < batch.size(); ++idx) {
      batch[idx].text = fmt::format("batch member {}", idx);
      batch[idx].embedding = {0.1F * static_cast<float>(idx + 1), -0.7F, 0.3F, 1.0F / 3.0F};
    }
    auto batched = record_batch(e, batch);
    ASSERT_TRUE(batched) << batched.error().message;
    indexed.insert(indexed.end(), batched->begin(), batched->end());
    // Half of what follows lands in the compacted graph, the rest stays in the delta list.
    ASSERT_TRUE(e.current_search_state()->index->compact());
    const std::string corrected = s.add("words before the correction");
    Correction c;
    c.rid = corrected;
    c.reason = "reworded";
    c.new_text = "words after the correction";
    ASSERT_TRUE(correct(e, c));
    indexed.push_back(corrected);
    const std::string cold = s.add("kept on the cold tier");
    ASSERT_TRUE(archive(e, cold));
    not_indexed.push_back(cold);
    const std::string warmed = s.add("archived and brought back");
    ASSERT_TRUE(archive(e, warmed));
    ASSERT_TRUE(hydrate(e, warmed));
    indexed.push_back(warmed);
    {
      const std::shared_ptr<DeltaIndex> index = e.current_search_state()->index;
      index->set_publish_fault_for_test([](std::string_view) { return true; });
      not_indexed.push_back(s.add("its vector never reached the index"));
      index->set_publish_fault_for_test({});
    }
    if (!encrypted) {  // a row written behind the engine's back: two values where the store has four
      s.exec("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES ('raw-row', "
             "'x', x'0000803f000000c0', 1, 1, 1)");
      not_indexed.push_back("raw-row");
    }

    Strings rids = indexed;
    rids.insert(rids.end(), not_indexed.begin(), not_indexed.end());
    rids.push_back("no-such-rid");
    std::vector<float> live;
    std::vector<std::size_t> offsets;
    EXPECT_EQ(e.current_search_state()->index->copy_live_vectors(rids, live, offsets), indexed.size());

    auto from_index = load_candidate_vectors(e, rids);
    ASSERT_TRUE(from_index) << from_index.error().message;
    Result<CandidateVectors> stored = [&] {
      IndexVectorsForTest db_only(false);
      return load_candidate_vectors(e, rids);
    }();
    ASSERT_TRUE(stored) << stored.error().message;
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      SCOPED_TRACE(rids[idx]);
      ASSERT_EQ(from_index->has(idx), stored->has(idx));
      if (!stored->has(idx)) continue;
      const std::span<const float> a = from_index->at(idx);
      const std::span<const float> b = stored->at(idx);
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
    EXPECT_FALSE(from_index->has(rids.size() - 1));
    if (!encrypted) {
      EXPECT_EQ(from_index->at(rids.size() - 2).size(), 2U);
    }
    auto as_map = load_candidate_embeddings(e, rids);
    ASSERT_TRUE(as_map);
    EXPECT_EQ(as_map->size(), rids.size() - 1);
  }
}

// Every full recall writes (impressions, reinforcement, demand) while read connections read
// between the writes. No read may keep its snapshot past its statement: a reader that did would
// stop the checkpoint from going back to the start of the log, which would then grow with every
// recall. Here the log stays within the checkpoint's bound (the thread's passes, or the
// commits' own checkpoint at twice the interval, plus what is written while a pass runs) over
// five times the recalls that first fill one interval, and every write is kept.

// The fallback lane scores the vectors where the index holds them, four at a time; its
// candidates must be those of the lane reading every vector from the database, to the bit:
// a count that is no multiple of four, similarities around the floor, one record whose
// vector has a zero norm.
TEST(RecallLanes, FallbackScoresInTheIndexAsFromTheDatabase) {
  constexpr std::size_t kDim = 7;
  EngineRef e = open_memory_engine(kDim);
  testing_support::GaussianVectors gauss(41);
  // More decoys of another namespace than the search of top_k 7 returns (140).
  for (int idx = 0; idx < 150; ++idx) add(*e, "decoy " + std::to_string(idx), mix(kDim, 0.99, 2), "decoy");
  for (int idx = 0; idx < 15; ++idx) {
    std::vector<float> v = gauss.next(kDim);
    v[0] = 0.3F * static_cast<float>(idx % 5);  // some below the floor of 0.2, most above
    if (idx == 9) v.assign(kDim, 0.0F);
    set_importance(*e, add(*e, "candidate " + std::to_string(idx), v, "ns"), 0.75 + 0.01 * idx);
  }
  RecallQuery q = ask(kDim, 7);
  q.namespace_ = "ns";
  q.skip_reinforce = true;
  auto describe = [](const std::vector<RecallResult>& rs) {
    std::vector<std::string> out;
    for (const RecallResult& r : rs)
      out.push_back(fmt::format("{} {} {}", r.rid, f64_bits_hex(r.score), f64_bits_hex(r.scores.similarity)));
    return out;
  };
  FixedClock clock(1'800'000'000.0);
  auto in_place = recall(*e, q);
  ASSERT_TRUE(in_place) << in_place.error().message;
  Result<std::vector<RecallResult>> stored = [&] {
    IndexVectorsForTest db_only(false);
    return recall(*e, q);
  }();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(in_place->size(), 7U);
  EXPECT_EQ(describe(*in_place), describe(*stored));
}
TEST(RecallWrites, WriteAheadLogStaysBoundedUnderReinforcement) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  EngineRef e = testing_support::open_engine_for_test(path, 8);
  testing_support::GaussianVectors gauss(11);
  auto vec = [&] { return gauss.next(8); };
  for (int idx = 0; idx < 60; ++idx) add(*e, fmt::format("memory number {} about topic {}", idx, idx % 7), vec());
  std::int64_t page_size = 0;
  {
    auto w = e->lock_writer();
    auto v = query_int(*w, "PRAGMA page_size");
    ASSERT_TRUE(v && *v);
    page_size = **v;
    // The log file keeps its largest size; start from an empty one so that size says what the
    // recalls below did.
    ASSERT_TRUE(w->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const std::uintmax_t frame_bytes = static_cast<std::uintmax_t>(page_size) + 24;
  const std::uintmax_t bound =
      32 + frame_bytes * static_cast<std::uintmax_t>((WalCheckpointer::kInlineFactor + 1) * e->wal_checkpointer.threshold());
  auto wal_bytes = [&] {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path + "-wal", ec);
    return ec ? std::uintmax_t{0} : n;
  };
  std::uintmax_t largest = 0;
  std::size_t served = 0;
  std::size_t recalls = 0;
  // Until the log has passed the checkpoint interval, and four times as long again after that:
  // a log that never started over would be past the bound by then.
  std::optional<std::size_t> stop_at;
  while (!stop_at || recalls < *stop_at) {
    RecallQuery q = RecallQuery::make(vec(), 10);
    q.query_text = fmt::format("topic {}", recalls % 7);
    auto r = recall(*e, q);
    ASSERT_TRUE(r) << r.error().message;
    served += r->size();
    ++recalls;
    largest = std::max(largest, wal_bytes());
    if (!stop_at && largest > 32 + frame_bytes * 900) stop_at = 5 * recalls;
    ASSERT_LT(recalls, 20000U) << "the log never reached the checkpoint interval";
  }
  EXPECT_LE(largest, bound);
  EXPECT_EQ(rows(*e, "SELECT SUM(access_count) FROM memories"), Strings{std::to_string(served)});
  EXPECT_EQ(count(*e, "recall_impressions"), static_cast<std::int64_t>(served));
  std::int64_t cached = 0;
  e->meta_cache.read([&](const RecordMetaView& map) {
    for (const auto& [rid, m] : map) cached += m.access_count;
  });
  EXPECT_EQ(cached, static_cast<std::int64_t>(served));
}

}  // namespace
}  // namespace velmoradb
