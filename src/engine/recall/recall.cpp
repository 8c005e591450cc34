#include "engine/recall/recall.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/machine_load.hpp"
#include "base/scoring.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/candidate_vectors.hpp"
#include "engine/recall/conflict_notes.hpp"
#include "engine/recall/demand.hpp"
#include "engine/recall/diversify.hpp"
#include "engine/recall/impressions.hpp"
#include "engine/recall/lane_agreement.hpp"
#include "engine/recall/lexical.hpp"
#include "engine/recall/pack_lane.hpp"
#include "engine/recall/pool_order.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_explain.hpp"
#include "engine/recall/recall_graph.hpp"
#include "engine/recall/recall_internal.hpp"
#include "engine/recall/recall_request.hpp"
#include "engine/recall/recall_valence.hpp"
#include "engine/recall/serving.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/recall/supersede_age.hpp"
#include "vector/delta_index.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Per-thread state: t_stage_times, where the time of the last recall run on this thread went (a
// fixed-size struct, nothing to trim). Every thread that recalls has one; run_recall resets it
// at its start, and lane work reports its time through its share instead of writing it. Per
// thread so that concurrent recalls time themselves without a lock, and a benchmark or test
// reads the times of its own last recall. t_spare_pool, the candidate pool's buffer of the last
// attempt that ended on this thread, emptied: the next attempt takes it instead of allocating
// room for a thousand candidates and more, and gives it back when it ends (an attempt nested in
// another finds it taken and allocates its own). Bounded by kSparePoolMax candidates' room, so
// that a thread that once ran a huge pool keeps no more than that. The lanes and serving keep their own per-thread
// scratch, each described at the top of its file.
namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::recall";

std::atomic<std::uint64_t> g_wait_polls{0xFFFFF};
// Whether a recall may run pool-free lane work on a lane worker (set_concurrent_lanes_for_test).
std::atomic<bool> g_concurrent_lanes{true};
std::function<void()> g_before_serving;     // set_before_serving_for_test; tests set it alone

thread_local RecallStageTimes t_stage_times;

constexpr std::size_t kSparePoolMax = 4096;
thread_local std::vector<RecallCandidate> t_spare_pool;

// Steady time since the previous mark, written into one stage's slot.
class StageClock {
 public:
  StageClock() : last_(std::chrono::steady_clock::now()) {}
  void mark(double& slot) {
    const auto now = std::chrono::steady_clock::now();
    slot = std::chrono::duration<double, std::micro>(now - last_).count();
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// ---------------------------------------------------------------------------------------------
// One attempt: named stages over one Attempt value, in this order:
//
//   setup -> start_beside -> search -> [empty index: done] -> the lanes (kLanes, in order)
//     -> fuse -> diversify -> serve -> hydrate -> [stale: done] -> queue_closing_writes
//     -> annotate -> queue_demand -> hand_out_trace
//
// What must stay true:
// - Nothing persists before the coherence check after hydration: a stale attempt leaves
//   nothing behind but debug capture lines.
// - Work handed to a lane worker owns everything it reads and writes (a BesideShare, or the
//   pack searches' share, held by the task and by the attempt through shared_ptr): no stage, no early return and no order of
//   the attempt's members can take a value away from under it. The attempt's LaneTasks wait
//   for it on every return all the same, so no work of this attempt runs into the next.
// - The pool index (slots) serves the lanes that add only rids not pooled yet (vector to
//   claims); the lanes after them append to the pool directly, which ends its use.
// - A lane is one function over the attempt and one row of kLanes (and one bit of RecallLane).
// - Up to diversification the attempt works on candidates (RecallCandidate); only the ones it
//   serves become results, and only they get texts, metadata and why_retrieved.

enum class AttemptState { Done, Stale };

struct AttemptOutcome {
  AttemptState state = AttemptState::Done;
  std::vector<RecallResult> results;
};

// The inputs and outputs of the pool-free lane work that may run on lane workers. The query is
// a copy and the context points into this same object, so the work reads nothing of the
// caller's frame; the caller reads an output only after the wait of the task that writes it.
// The two tasks write different members.
struct BesideShare {
  BesideShare(VelmoraDB& e, const RecallQuery& query, double now, const LearnedWeights& weights, double sentiment,
              const RecallTuning& tuning)
      : q(query), ctx{e, q, now, weights, sentiment, tuning, nullptr} {}
  BesideShare(const BesideShare&) = delete;
  BesideShare& operator=(const BesideShare&) = delete;

  const RecallQuery q;
  const AttemptContext ctx;  // no trace: the recorder stays on the caller's thread
  FullTextCollection collected;
  double collect_us = 0.0;
  LexByRid spare_lex;  // the recall thread's spare lexical entries, for the collection's thread to keep
  ClaimsCollection claims;
  double claims_us = 0.0;
};

// Hands `work(share)` to an idle lane worker, under the caller's span, its time written into
// `share.*us` when it ends; nothing runs when no worker is idle. The task holds the share.
std::optional<LaneTask> try_beside(const std::shared_ptr<BesideShare>& share, double BesideShare::*us,
                                   void (*work)(BesideShare&)) {
  return share->ctx.e.lane_workers.try_start([share, us, work, span = diag::current_span()] {
    DeferClosingWrites deferred;  // part of the recall: its reads do not wait for earlier recalls' rows
    ReembedReadOnce reembed_read;  // the attempt's vector loads on this worker read the reembed state once
    diag::SpanCarry carry(span);
    StageClock own;
    work(*share);
    own.mark((*share).*us);
  });
}

struct Attempt {
  Attempt(VelmoraDB& engine, const RecallQuery& query, std::uint64_t seq, std::optional<RecallExplain>* explain_slot)
      : e(engine), q(query), snapshot_seq(seq), slot(explain_slot), pool(std::exchange(t_spare_pool, {})) {
    pool.clear();
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // The pool's buffer goes back to this thread's spare, emptied (its candidates' rids freed here).
  ~Attempt() {
    slots.reset();
    keep_lex_entries(std::move(lex_by_rid));
    pool.clear();
    if (pool.capacity() <= kSparePoolMax && t_spare_pool.capacity() < pool.capacity()) t_spare_pool = std::move(pool);
  }

  VelmoraDB& e;
  const RecallQuery& q;
  const std::uint64_t snapshot_seq;  // the correction counter the attempt started from
  // Given only for an explained recall: the attempt then records its lanes and writes the trace
  // into the slot when, and only when, it succeeds.
  std::optional<RecallExplain>* const slot;
  RecallStageTimes& times = t_stage_times;
  StageClock clock;
  const RecallTuning& tuning = recall_tuning();

  // setup
  RecallOrder order = RecallOrder::Relevance;
  double now = 0.0;
  LearnedWeights weights;
  double sentiment = 0.0;
  std::uint64_t fetch_k = 0;
  std::shared_ptr<const SearchState> snap;
  bool full_text = false;  // the full-text lane runs: a query text on an unencrypted store

  // start_beside
  std::shared_ptr<BesideShare> beside;  // null when nothing went to a worker
  std::optional<LaneTask> collecting;   // writes beside->collected
  std::optional<LaneTask> claiming;     // writes beside->claims
  std::optional<PackSearches> packs;    // the mounted packs' searches, some perhaps on workers

  // search
  std::vector<VectorHit> hits;
  HitWindows hit_windows;  // views the rids of `hits`

  // the lanes
  std::optional<LaneRecorder> recorder;
  std::optional<AttemptContext> ctx;
  std::vector<RecallCandidate> pool;
  std::optional<PoolSlots> slots;  // indexes `pool` from the vector lane to the claims lane
  LexByRid lex_by_rid;

  // fuse
  std::optional<RecallExplain> trace;

  // serve: the results in final order (the pool is spent), and those whose record the cache no
  // longer held, whose own fields hydration takes from the stored row
  std::vector<RecallResult> served;
  std::vector<bool> fields_from_row;
  // pack lane: the fields, text and metadata of the pack records it found, by rid
  std::unordered_map<std::string, RecallResult> pack_fields;

  // hydrate: the served results' rids in order, and what the age notes read with them
  HydratedAges hydrated;
};

// Resets this thread's stage times (keeping the attempt count), checks the order and the query
// vector, reads the learned weights (on a read connection) and takes the search snapshot; then
// wakes the closing writes. InvalidInput, InvalidEmbedding, or the weights' read error.
Status setup(Attempt& a) {
  {
    const std::uint32_t attempts = a.times.attempts;
    a.times = RecallStageTimes{};
    a.times.attempts = attempts;
  }
  auto order = parse_recall_order(a.q.order);
  if (!order) return std::unexpected(order.error());
  a.order = *order;
  a.now = now_secs();
  auto weights = learned_weights(a.e);
  if (!weights) return std::unexpected(weights.error());
  a.weights = *weights;
  a.sentiment = a.q.query_text ? text_valence_sign(*a.q.query_text) : 0.0;
  a.fetch_k = fetch_k_for(a.q.top_k);
  a.snap = a.e.current_search_state();
  if (a.q.query_embedding.size() != a.snap->dim)
    return std::unexpected(err::invalid_embedding(
        "recall", fmt::format("dimension mismatch: expected {}, got {}", a.snap->dim, a.q.query_embedding.size())));
  for (std::size_t idx = 0; idx < a.q.query_embedding.size(); ++idx) {
    const float v = a.q.query_embedding[idx];
    if (!std::isfinite(v))
      return std::unexpected(err::invalid_embedding(
          "recall", fmt::format("non-finite element {} at index {}", std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"), idx),
          idx));
  }
  a.full_text = a.q.query_text && !a.e.cipher;
  // The setup holds no writer: the closing-writes thread may write the rows of earlier recalls
  // beside this one's searches, so that they are in before its age notes read.
  a.e.closing_writes.wake();
  a.clock.mark(a.times.setup_us);
  return {};
}

// The full-text lane's collection and the claims lane's reads take the query and the store,
// never the pool, and so does the admission of what they find (as if nothing were pooled):
// each goes to an idle lane worker, to run beside the search and the vector and fallback
// lanes; without one the whole lane runs in its own place. Only when the search has entries
// to work on, and never from a thread holding the writer lock (the lanes' reads would wait for
// the writer it holds), and only when the machine has a core to spare for the worker (on a
// busy one the handover only adds a queue for a core to the caller's wait; and a stage that
// reaches work no worker has begun yet runs it itself). The mounted packs'
// searches take no store at all: they go to the workers left idle, under the same two rules,
// whether or not the host has entries. Where the lanes run never changes what the recall
// answers. Never fails.
void start_beside(Attempt& a) {
  const bool may_hand_over = g_concurrent_lanes.load(std::memory_order_relaxed) && !a.e.holds_writer() &&
                             spare_core_for_lanes(current_load(), hardware_threads());
  const bool beside = may_hand_over && a.snap->index && a.snap->index->index_size() > 0;
  if (beside && a.q.query_text) {
    a.beside = std::make_shared<BesideShare>(a.e, a.q, a.now, a.weights, a.sentiment, a.tuning);
    if (a.full_text) {
      // The entries this thread kept from its last recall go with the collection, which names
      // its records with them; the finished map comes back here and is kept for the next.
      a.beside->spare_lex = take_lex_entries();
      a.collecting = try_beside(a.beside, &BesideShare::collect_us, [](BesideShare& s) {
        keep_lex_entries(std::move(s.spare_lex));
        s.collected = collect_full_text(s.ctx.e, s.q);
        admit_full_text(s.ctx, s.collected);
      });
      if (!a.collecting) keep_lex_entries(std::move(a.beside->spare_lex));
    }
    a.claiming = try_beside(a.beside, &BesideShare::claims_us, [](BesideShare& s) {
      s.claims = collect_claims(s.ctx.e, s.q);
      admit_claims(s.ctx, s.claims);
    });
  }
  a.packs.emplace(PackSearches::start(a.e, a.q, a.now, a.weights, a.sentiment, may_hand_over));
}

// The vector index search for fetch_k hits, and each hit's window. Errors of the search.
Status search(Attempt& a) {
  if (a.snap->index && a.fetch_k > 0) {
    diag::Span span(kTarget, "hnsw_search", {diag::f("fetch_k", a.fetch_k)});
    auto found = a.snap->index->search(a.q.query_embedding, static_cast<std::size_t>(a.fetch_k));
    if (!found) return std::unexpected(found.error());
    a.hits = std::move(*found);
  }
  a.hit_windows.reserve(a.hits.size());
  for (const VectorHit& h : a.hits) a.hit_windows.emplace(h.rid, h.chunk_idx);
  if (capture_target()) capture_hits(a.e, a.hits);
  return {};
}

// Whether the attempt ends after the search: for an index that holds nothing and no mounted
// pack. A top_k of 0 asks the index for nothing, yet on a store with records the attempt
// still runs its later stages, so query demand is counted.
bool nothing_to_recall(const Attempt& a) {
  const bool index_empty = !a.snap->index || a.snap->index->index_size() == 0;
  if (!a.hits.empty() || !index_empty) return false;
  return a.packs->empty();
}

// --- the lanes: each adds candidates to the pool or marks pooled ones; only a failed read of
// the vectors it needs (or of its own rows, where the lane says so) fails it.

// The vector hits that pass the request filter, admitted in hit order. Opens the pool and, for
// an explained recall, the recorder. Never fails.
Status vector_lane(Attempt& a) {
  if (a.slot) a.recorder.emplace();
  a.ctx.emplace(AttemptContext{a.e, a.q, a.now, a.weights, a.sentiment, a.tuning, a.recorder ? &*a.recorder : nullptr});
  // Every lane appends to the pool: room up front for the vector hits, the fallback's
  // collection and what the full-text and claims lanes add from their capped reads spares
  // moving the candidates on growth, and with them the pool index's keys (PoolSlots).
  a.pool.reserve(a.hits.size() + kFallbackCap + (a.full_text ? kFullTextRoom : 0) +
                 (a.q.query_text ? kMaxClaimHits : 0));
  admit_vector_hits(*a.ctx, a.hits, a.pool);
  if (a.ctx->trace) a.ctx->trace->ran("vector", LaneCount::Given, a.hit_windows.size());
  a.slots.emplace(a.pool);
  return {};
}

// The most important records (the first kFallbackCap of the cache's importance walk that pass
// the request filter and are not pooled) whose similarity reaches the lane's floor. Errors of
// the database read of vectors the index does not hold.
Status fallback_lane(Attempt& a) { return admit_fallback(*a.ctx, *a.slots); }

// The full-text lane (word-based work never runs on an encrypted store): the collection beside
// the search, or here when no worker took it, then its pool part. Its lexical strengths go to
// lex_by_rid. Only a failed vector read of a record no lane pooled fails it.
Status full_text_lane_stage(Attempt& a) {
  bool ran = false;
  if (a.full_text) {
    FullTextCollection collected;
    if (a.collecting) {
      // Work that failed on its worker fails the lane as a failed read would.
      if (Status waited = a.collecting->run_here_or_wait(); !waited) collected.read_error = std::move(waited.error());
      else collected = std::move(a.beside->collected);
      a.times.full_text_collect_us = a.beside->collect_us;
    } else {
      StageClock own;
      collected = collect_full_text(a.e, a.q);
      own.mark(a.times.full_text_collect_us);
    }
    auto ft = apply_full_text(*a.ctx, std::move(collected), *a.slots);
    if (!ft) return std::unexpected(ft.error());
    a.lex_by_rid = std::move(ft->lex_by_rid);
    ran = ft->ran;
  }
  if (LaneRecorder* trace = a.ctx->trace) {
    if (ran)
      trace->ran("fts", LaneCount::Given, a.lex_by_rid.size());
    else
      trace->never_ran("fts", a.q.query_text ? "no extractable keywords (or FTS unavailable)" : "no query_text");
  }
  return {};
}

// The claims lane: the claims of the query text's entities (read beside the search, or here),
// marking the pooled memories they came from and admitting the others. Only a failed vector
// read of a memory no lane pooled fails it.
Status claims_lane_stage(Attempt& a) {
  ClaimsCollection claims;
  if (a.claiming) {
    if (Status waited = a.claiming->run_here_or_wait(); !waited) return waited;
    claims = std::move(a.beside->claims);
    a.times.claims_collect_us = a.beside->claims_us;
  } else {
    claims = collect_claims(a.e, a.q);
  }
  if (Status st = apply_claims(*a.ctx, std::move(claims), *a.slots); !st) return std::unexpected(st.error());
  // The claims lane runs exactly when a query text is given; the trace counts its candidates
  // from the pool.
  report_gate(a.ctx->trace, "claims", a.q.query_text.has_value(), "no query_text");
  // The lanes after this one append to the pool directly.
  a.slots.reset();
  return {};
}

Status valence_lane_stage(Attempt& a) { return valence_scan_lane(*a.ctx, a.pool); }

Status rescue_lane_stage(Attempt& a) {
  if (!a.full_text) return {};
  return lexical_rescue_lane(*a.ctx, a.pool);
}

Status graph_lane_stage(Attempt& a) {
  Status st = a.q.expand_entities ? graph_lane(*a.ctx, a.pool) : Status{};
  if (st) report_gate(a.ctx->trace, "graph", a.q.expand_entities, "expand_entities=false");
  return st;
}

// The mounted packs' candidates, appended in the order the lane gives them. An error of the
// lane ends the attempt.
Status pack_lane_stage(Attempt& a) {
  auto found = a.packs->finish();
  if (!found) return std::unexpected(found.error());
  if (!found->candidates.empty()) {
    diag::emit(diag::Level::Debug, kTarget, "merged pack candidates", {diag::f("count", found->candidates.size())});
    for (RecallCandidate& c : found->candidates) {
      if (a.ctx->trace) a.ctx->trace->added("pack", c.rid);
      a.pool.push_back(std::move(c));
    }
    a.pack_fields = std::move(found->fields);
  }
  if (a.ctx->trace) a.ctx->trace->ran("pack", LaneCount::AddedRids);
  return {};
}

// The lanes in the order they meet the pool, each with the stage time it ends (none: its
// time goes to the next stage that marks one).
struct LaneStage {
  Status (*run)(Attempt&);
  double RecallStageTimes::*time;
};
constexpr LaneStage kLanes[] = {
    {vector_lane, &RecallStageTimes::vector_lane_us},
    {fallback_lane, &RecallStageTimes::fallback_us},
    {full_text_lane_stage, &RecallStageTimes::full_text_us},
    {claims_lane_stage, &RecallStageTimes::claims_us},
    {valence_lane_stage, &RecallStageTimes::valence_us},
    {rescue_lane_stage, &RecallStageTimes::rescue_us},
    {graph_lane_stage, nullptr},
    {pack_lane_stage, nullptr},
};

// Fusion: the superseded filter (unless asked for), lane agreement, the keyword reserve, the
// rank order (as far as diversification reads, or all of it where the quotas, the trace or
// the capture read it) and the lane quotas; for an explained recall, the trace of the fused
// pool. Errors of the superseded read.
Status fuse(Attempt& a) {
  std::vector<RecallCandidate>& pool = a.pool;
  if (status_read_policy(a.e) && !a.q.include_superseded && !pool.empty()) {
    // Views of the pool's rids: the pool does not change until the probe is over.
    std::vector<std::string_view> rids;
    rids.reserve(pool.size());
    for (const RecallCandidate& c : pool) rids.push_back(c.rid);
    auto superseded = superseded_targets(a.e, rids, std::nullopt);
    if (!superseded) return std::unexpected(superseded.error());
    if (!superseded->empty())
      std::erase_if(pool, [&](const RecallCandidate& c) { return superseded->count(c.rid) > 0; });
  }
  if (capture_target()) capture_fusion_input(a.e, pool, a.lex_by_rid);
  apply_lane_agreement(pool, a.tuning);
  // Diversification reads no further than diversify_reach positions into the ranked pool;
  // the lane quotas, the trace and the capture read all of it in order.
  const std::size_t ranked =
      a.ctx->trace || capture_target() || lane_quotas_apply(a.tuning) ? pool.size() : diversify_reach(a.q.top_k);
  reserve_keyword_slots(pool, a.lex_by_rid, a.q.top_k, ranked);
  sort_by_rank(pool, ranked);
  apply_lane_quotas(pool, a.q.top_k, a.tuning);
  if (capture_target()) capture_rid_scores(a.e, "pool_post_reserve_sorted", pool);
  if (a.ctx->trace) a.trace = fused_pool_trace(pool, a.lex_by_rid, *a.ctx->trace, a.sentiment);
  a.clock.mark(a.times.fusion_us);
  return {};
}

// Diversification to at most top_k and the requested final order. Errors of the text or
// vector reads diversification makes.
Status diversify(Attempt& a) {
  if (Status st = diversify_pool(a.e, a.pool, a.q.top_k, a.hits.size(), a.tuning); !st) return st;
  apply_final_order(a.pool, a.order);
  if (capture_target()) capture_rid_scores(a.e, "final", a.pool);
  return {};
}

// The served results, in final order: each candidate's parts and why_texts, and the record's
// own fields (type, namespace, domain, source, emotional state) from its cache entry. Those
// never change for a rid once written, so the entry gives what admission saw; a record
// forgotten since its admission has left the cache, and hydration takes them from its stored
// row, which a forget keeps; a pack's record takes them, with its text and metadata, from what
// the pack lane read. The numbers stay the ones the candidate was scored with, so a
// result agrees with its score even when the record was corrected or reinforced meanwhile (a
// correction makes the attempt stale all the same). Never fails.
void serve(Attempt& a) {
  if (g_before_serving) g_before_serving();
  ServedResults served = serve_pool(a.e, a.pool, a.pack_fields);
  a.served = std::move(served.results);
  a.fields_from_row = std::move(served.fields_from_row);
  a.clock.mark(a.times.diversify_us);
}

// Hydration (texts, metadata, the record's own fields where serve left them to the row, and
// what the age notes read) and best spans of the served results. Errors of the hydration read.
Status hydrate(Attempt& a) {
  if (Status st = hydrate_served(a.e, a.served, a.fields_from_row, a.hydrated); !st) return st;
  if (Status st = compute_best_spans(a.e, a.served, a.hydrated.rids, a.hits, a.q.query_text); !st) return st;
  a.clock.mark(a.times.hydrate_us);
  return {};
}

// Whether a correction moved the counter since the attempt started: everything that persists
// comes after this check.
bool stale(const Attempt& a) { return a.e.correction_seq.load(std::memory_order_acquire) != a.snapshot_seq; }

// The impressions and the reinforcement are queued for the closing-writes thread (woken by the
// next recall's setup, or soon after); the cache takes the reinforcement at once. Their
// failures never fail a recall.
void queue_closing_writes(Attempt& a) {
  if (!a.q.skip_reinforce) {
    ClosingBatch batch;
    batch.impressions = build_impressions(a.served, a.q.query_embedding, a.q.namespace_, a.weights.generation);
    if (batch.impressions->rows.empty()) batch.impressions.reset();
    if (a.e.closing_writes.full()) a.e.apply_closing_writes_now();
    a.e.closing_writes.push_reinforced(std::move(batch), a.e.meta_cache, a.hydrated.rids, now_secs(),
                                       static_cast<std::int64_t>(a.e.current_search_state()->generation));
  }
  a.clock.mark(a.times.writes_us);
}

// The dispute, age and superseded notes of the served results. Errors of their reads.
Status annotate(Attempt& a) {
  if (Status st = open_conflict_notes(a.e, a.served); !st) return st;
  if (Status st = annotate_supersede_and_age(a.e, a.served, a.hydrated.rids, std::move(a.hydrated.ages),
                                             a.hydrated.ages_seq);
      !st)
    return st;
  a.clock.mark(a.times.annotate_us);
  return {};
}

// The query demand of a recall with a query text that writes, queued like the impressions.
void queue_demand(Attempt& a) {
  if (a.q.query_text && !a.q.skip_reinforce) {
    if (auto demand = build_demand(a.e, a.q.namespace_, *a.q.query_text, a.served.size(),
                                   a.served.empty() ? 0.0 : a.served.front().score)) {
      if (a.e.closing_writes.full()) a.e.apply_closing_writes_now();
      ClosingBatch batch;
      batch.demand = std::move(*demand);
      a.e.closing_writes.push(std::move(batch));
    }
  }
  a.clock.mark(a.times.demand_us);
}

Result<AttemptOutcome> recall_core(VelmoraDB& e, const RecallQuery& q, std::uint64_t snapshot_seq,
                                   std::optional<RecallExplain>* slot) {
  // The closing writes of earlier recalls touch nothing this attempt reads but access_count,
  // which the age note corrects for: the attempt's reads do not wait for them.
  DeferClosingWrites deferred;
  // The lanes load candidates' vectors several times; whether the index may answer for them is
  // read once for the attempt.
  ReembedReadOnce reembed_read;
  Attempt a(e, q, snapshot_seq, slot);
  if (Status st = setup(a); !st) return std::unexpected(st.error());
  start_beside(a);
  if (Status st = search(a); !st) return std::unexpected(st.error());
  if (nothing_to_recall(a)) {
    if (stale(a)) return AttemptOutcome{AttemptState::Stale, {}};
    if (slot) *slot = empty_index_trace();
    return AttemptOutcome{};
  }
  a.clock.mark(a.times.search_us);
  for (const LaneStage& lane : kLanes) {
    if (Status st = lane.run(a); !st) return std::unexpected(st.error());
    if (lane.time) a.clock.mark(a.times.*lane.time);
  }
  if (Status st = fuse(a); !st) return std::unexpected(st.error());
  if (Status st = diversify(a); !st) return std::unexpected(st.error());
  serve(a);
  if (Status st = hydrate(a); !st) return std::unexpected(st.error());
  if (stale(a)) return AttemptOutcome{AttemptState::Stale, {}};
  queue_closing_writes(a);
  if (Status st = annotate(a); !st) return std::unexpected(st.error());
  queue_demand(a);
  if (a.trace) {
    mark_selected(*a.trace, a.served);
    *slot = std::move(a.trace);
  }
  return AttemptOutcome{AttemptState::Done, std::move(a.served)};
}

}  // namespace

void set_concurrent_lanes_for_test(bool concurrent) { g_concurrent_lanes.store(concurrent); }

void set_before_serving_for_test(std::function<void()> hook) { g_before_serving = std::move(hook); }

RecallStageTimes last_recall_stage_times_for_test() { return t_stage_times; }

void set_correction_wait_polls_for_test(std::uint64_t polls) { g_wait_polls.store(polls); }

Result<std::vector<RecallResult>> run_recall(VelmoraDB& e, const RecallQuery& q, std::string_view span_name,
                                             std::optional<RecallExplain>* slot) {
  t_stage_times = RecallStageTimes{};
  StageClock whole;
  struct TotalOnExit {
    StageClock& clock;
    ~TotalOnExit() { clock.mark(t_stage_times.total_us); }
  } total_on_exit{whole};
  std::optional<diag::Span> span;
  if (diag::enabled()) span.emplace(kTarget, span_name, recall_span_fields(q));
  if (slot) slot->reset();
  std::uint32_t attempts = 0;
  for (;;) {
    if (attempts == 8) return std::unexpected(err::recall_contended(8));
    std::uint64_t seq = e.correction_seq.load(std::memory_order_acquire);
    std::uint64_t polls = 0;
    const std::uint64_t max_polls = g_wait_polls.load();
    while (seq & 1U) {
      if (polls == max_polls) return std::unexpected(err::recall_contended(attempts));
      ++polls;
      if (polls % 1024 == 0)
        std::this_thread::yield();
      else
        cpu_pause();
      seq = e.correction_seq.load(std::memory_order_acquire);
    }
    ++t_stage_times.attempts;
    auto attempt = recall_core(e, q, seq, slot);
    ++attempts;
    if (!attempt) return std::unexpected(attempt.error());
    if (attempt->state == AttemptState::Done) return std::move(attempt->results);
  }
}

Result<std::vector<RecallResult>> recall(VelmoraDB& e, const RecallQuery& q) { return run_recall(e, q, "recall", nullptr); }

Result<std::vector<RecallResult>> query(VelmoraDB& e, RecallQuery q) { return recall(e, q); }

}  // namespace velmoradb
