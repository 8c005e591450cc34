#include "engine/recall/recall.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <bit>
#include <cassert>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/machine_load.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/index/chunking.hpp"
#include "engine/recall/demand.hpp"
#include "engine/engine.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/packs/pack_lane.hpp"
#include "engine/index/indices.hpp"
#include "engine/recall/recall_internal.hpp"
#include "engine/background/reembed.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "vector/delta_index.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Per-thread state: the stage times of this thread's last recall (t_stage_times, fixed size),
// the rid buffers of dropped candidates for the next admissions (t_spare_rids, at most
// kSpareRidsMax buffers; a lane worker keeps none, its admissions allocate their own), and the
// hydration read's SQL text for the width used last (hydrate_sql). Nothing else outlives a
// recall.
namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::recall";

// SQLite refuses more than 32766 bound parameters in one statement; IN-lists are read in
// chunks well below that so that no store size can fail a recall, each through a cached
// statement of a fixed width (in_list_width).
constexpr std::size_t kInChunk = kInListMaxWidth;

std::atomic<std::uint64_t> g_wait_polls{0xFFFFF};
// Whether load_candidate_vectors may answer from the vector index (set_index_vectors_for_test).
std::atomic<bool> g_index_vectors{true};
// Whether a recall may run pool-free lane work on a lane worker (set_concurrent_lanes_for_test).
std::atomic<bool> g_concurrent_lanes{true};
std::function<void()> g_before_serving;     // set_before_serving_for_test; tests set it alone

CandidateVectors absent_vectors(std::size_t n) {
  CandidateVectors out;
  out.offsets.assign(n, CandidateVectors::kAbsent);
  out.lengths.assign(n, 0);
  return out;
}

// While a reembed is in flight the rows may hold vectors of the new space that the index does
// not: then every vector is read from the database.
bool index_vectors_usable(VelmoraDB& e, const SearchState& snap) {
  return snap.index && g_index_vectors.load(std::memory_order_relaxed) && !reembed_in_flight(e);
}

// Copies the vectors the index holds live into `out`; returns the positions it could not answer.
template <typename Key>
std::vector<std::size_t> fill_from_index(const DeltaIndex& index, std::span<const Key> rids, CandidateVectors& out) {
  std::vector<std::size_t> offsets;
  index.copy_live_vectors(rids, out.values, offsets);
  std::vector<std::size_t> unread;
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    if (offsets[idx] == DeltaIndex::kNoVector) {
      unread.push_back(idx);
    } else {
      out.offsets[idx] = offsets[idx];
      out.lengths[idx] = index.dim();
    }
  }
  return unread;
}

// The query's cosine with each key's vector, scored where the index holds the vectors (under
// its read lock, no copy); empty when a key has no live vector there.
std::vector<double> similarities_in_index(const DeltaIndex& index, std::span<const std::string_view> keys,
                                          std::span<const float> query) {
  std::vector<double> sims;
  index.visit_live_vectors(keys, [&](std::span<const std::span<const float>> live) {
    if (std::any_of(live.begin(), live.end(), [](std::span<const float> v) { return v.empty(); })) return;
    sims.resize(live.size());
    cosine_similarities(query.data(), query.size(), live, sims);
  });
  return sims;
}

// 0, 1, ..., n - 1: every position of a candidate list, for a read that goes to the database.
std::vector<std::size_t> every_position(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// Reads the stored vectors of the positions `unread` from the database.
template <typename Key>
Status fill_from_database(VelmoraDB& e, std::span<const Key> rids, const std::vector<std::size_t>& unread,
                          CandidateVectors& out) {
  for (std::size_t begin = 0; begin < unread.size(); begin += kInChunk) {
    const std::size_t n = std::min(kInChunk, unread.size() - begin);
    std::vector<std::string> part;
    part.reserve(n);
    for (std::size_t idx = begin; idx < begin + n; ++idx) part.emplace_back(rids[unread[idx]]);
    auto batch = load_embeddings_batch(e, part);
    if (!batch) return std::unexpected(batch.error());
    for (std::size_t idx = begin; idx < begin + n; ++idx) {
      auto it = batch->find(part[idx - begin]);
      if (it == batch->end()) continue;
      const Bytes& blob = it->second.first;
      const std::size_t count = blob.size() / 4;  // a remainder of fewer than 4 bytes is ignored
      out.offsets[unread[idx]] = out.values.size();
      out.lengths[unread[idx]] = count;
      out.values.resize(out.values.size() + count);
      if (count > 0) std::memcpy(out.values.data() + out.offsets[unread[idx]], blob.data(), count * 4);
    }
  }
  return {};
}

// The stored vectors of `rids` (strings or views), from the index where it holds them.
template <typename Key>
Result<CandidateVectors> load_vectors(VelmoraDB& e, std::span<const Key> rids) {
  CandidateVectors out = absent_vectors(rids.size());
  if (rids.empty()) return out;
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  const std::vector<std::size_t> unread =
      index_vectors_usable(e, *snap) ? fill_from_index(*snap->index, rids, out) : every_position(rids.size());
  if (Status st = fill_from_database(e, rids, unread, out); !st) return std::unexpected(st.error());
  return out;
}

thread_local RecallStageTimes t_stage_times;

// The rid buffers of candidates this thread's recalls dropped, for the candidates it admits
// next. A pool admits a thousand candidates and more and keeps top_k, and a rid is longer than
// a string's inline room, so without them every admission allocates its rid. Per thread, and
// never handed to another: a lane worker's admissions allocate their own. Bounded, so that a
// thread that once ran a huge pool keeps no more than this.
constexpr std::size_t kSpareRidsMax = 4096;
thread_local std::vector<std::string> t_spare_rids;

}  // namespace

void drop_pool_tail(std::vector<RecallCandidate>& pool, std::size_t keep) {
  if (pool.size() <= keep) return;
  if (t_spare_rids.capacity() == 0) t_spare_rids.reserve(kSpareRidsMax);
  for (std::size_t pos = keep; pos < pool.size() && t_spare_rids.size() < kSpareRidsMax; ++pos)
    if (pool[pos].rid.capacity() > std::string().capacity()) t_spare_rids.push_back(std::move(pool[pos].rid));
  pool.resize(keep);
}

namespace {

// `rid` into a default-made candidate's rid, in a spare buffer when there is one.
void assign_rid(std::string& out, std::string_view rid) {
  if (out.capacity() < rid.size() && !t_spare_rids.empty()) {
    out = std::move(t_spare_rids.back());
    t_spare_rids.pop_back();
  }
  out.assign(rid);
}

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

bool total_before(double a, double b) { return total_order_key(a) > total_order_key(b); }

// Brings into the CPU caches what a run of lookups of `hits` in the metadata map will read.
// A lookup is a chain of dependent loads (the bucket's slot, the node before the bucket's
// first, the first node, the key's bytes), and in a map of a hundred thousand entries each
// misses; a loop of finds waits for one chain after the other. Here each level is issued for
// every hit before the next, so that the misses of different hits overlap; the finds that
// follow find their lines loaded. Nothing is decided here: a bucket's later nodes, met on a
// collision, are left to the find.
void warm_meta_lookups(const RecordMetaMap& map, const std::vector<VectorHit>& hits) {
  if (map.bucket_count() == 0) return;
  std::vector<const RecordMetaMap::value_type*> firsts;
  firsts.reserve(hits.size());
  for (const VectorHit& h : hits) {
    const std::size_t bucket = map.bucket(h.rid);
    auto it = map.begin(bucket);
    firsts.push_back(it == map.end(bucket) ? nullptr : &*it);
  }
  // An entry spans several cache lines, and admission reads most of them.
  for (const RecordMetaMap::value_type* entry : firsts) {
    if (entry == nullptr) continue;
    const char* bytes = reinterpret_cast<const char*>(entry);
    for (std::size_t at = 0; at < sizeof(RecordMetaMap::value_type); at += 64) __builtin_prefetch(bytes + at);
  }
  for (const RecordMetaMap::value_type* entry : firsts)
    if (entry != nullptr) __builtin_prefetch(entry->first.data());
}

// The hydration read's text for an IN-list of `width` slots. A recall hydrates once or twice,
// mostly at one width: the text of the width this thread used last is kept.
const std::string& hydrate_sql(std::size_t width) {
  thread_local std::size_t t_width = 0;
  thread_local std::string t_sql;
  if (t_width != width) {
    t_sql = "SELECT rid, type, text, metadata, created_at, updated_at, access_count FROM memories WHERE rid IN (" +
            in_list_placeholders(width) + ")";
    t_width = width;
  }
  return t_sql;
}

}  // namespace

Result<std::vector<std::optional<HydratedRow>>> hydrate_rows(VelmoraDB& e, const std::vector<std::string>& rids) {
  std::vector<std::optional<HydratedRow>> out(rids.size());
  HitWindows first_at;  // each rid's first position
  first_at.reserve(rids.size());
  for (std::size_t pos = 0; pos < rids.size(); ++pos) first_at.emplace(rids[pos], static_cast<std::uint32_t>(pos));
  for (std::size_t begin = 0; begin < rids.size(); begin += kInChunk) {
    const std::size_t n = std::min(kInChunk, rids.size() - begin);
    auto conn = e.read_conn();
    auto stmt = conn->prepare(hydrate_sql(in_list_width(n)));
    if (!stmt) return std::unexpected(stmt.error());
    // The caller's rids outlive the statement, which is reset before this chunk's turn ends.
    for (std::size_t idx = 0; idx < n; ++idx) stmt->bind_view(static_cast<int>(idx + 1), rids[begin + idx]);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // The row's rid is only looked up: a view of the column, valid until the next step.
      const std::optional<std::uint32_t> pos = first_at.find(stmt->text_view(0));
      if (!pos) continue;
      std::string text = stmt->text(2);
      std::string meta = stmt->text(3);
      if (const FieldCipher* c = e.cipher_ptr()) {
        auto t = decrypt_text(*c, text);
        if (!t) return std::unexpected(t.error());
        auto m = decrypt_text(*c, meta);
        if (!m) return std::unexpected(m.error());
        text = std::move(*t);
        meta = std::move(*m);
      }
      out[*pos] = HydratedRow{std::move(text), std::move(meta), age_row_at(*stmt, 4)};
    }
  }
  for (std::size_t pos = 0; pos < rids.size(); ++pos)
    if (const std::uint32_t first = *first_at.find(rids[pos]); first != pos) out[pos] = out[first];
  return out;
}

namespace {

// Metadata text as JSON; anything that does not parse is an empty object.
nlohmann::json parse_metadata(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json::object();
  }
}

// The record's own fields (type, namespace, domain, source, emotional state) of each result
// whose `from_row` is set, as its stored row holds them; a result without a row keeps its
// fields. Database when the statement cannot be prepared or a read fails.
Status read_record_fields(Connection& conn, std::vector<RecallResult>& results, const std::vector<bool>& from_row) {
  auto st = conn.prepare("SELECT type, namespace, domain, source, emotional_state FROM memories WHERE rid = ?1");
  if (!st) return std::unexpected(st.error());
  for (std::size_t pos = 0; pos < results.size(); ++pos) {
    if (!from_row[pos]) continue;
    RecallResult& r = results[pos];
    // The rid stays as it is while bound: the statement is reset before its next bind and at
    // its end.
    st->reset();
    st->bind_view(1, r.rid);
    auto row = st->step();
    if (!row) {
      st->reset();
      return std::unexpected(row.error());
    }
    if (!*row) continue;
    r.type = st->text(0);
    r.namespace_ = st->text(1);
    r.domain = st->text(2);
    r.source = st->text(3);
    r.emotional_state = st->opt_text(4);
  }
  st->reset();
  return {};
}

void apply_final_order(std::vector<RecallCandidate>& pool, RecallOrder order) {
  if (order == RecallOrder::Certainty) {
    std::stable_sort(pool.begin(), pool.end(),
                     [](const RecallCandidate& a, const RecallCandidate& b) { return total_before(a.certainty, b.certainty); });
  } else if (order == RecallOrder::Recency) {
    std::stable_sort(pool.begin(), pool.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
      return total_before(a.created_at, b.created_at);
    });
  }
}

void capture_rid_scores(VelmoraDB& e, std::string_view stage, const std::vector<RecallCandidate>& pool) {
  nlohmann::json arr = nlohmann::json::array();
  for (const RecallCandidate& c : pool) arr.push_back(nlohmann::json::array({c.rid, f64_bits_hex(c.score)}));
  capture_stage(e.capture_inst, stage, arr);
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
// - Work handed to a lane worker owns everything it reads and writes (a BesideShare, held by
//   the task and by the attempt through shared_ptr): no stage, no early return and no order of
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
  ClaimsCollection claims;
  double claims_us = 0.0;
};

// Hands `work(share)` to an idle lane worker, under the caller's span, its time written into
// `share.*us` when it ends; nothing runs when no worker is idle. The task holds the share.
std::optional<LaneTask> try_beside(const std::shared_ptr<BesideShare>& share, double BesideShare::*us,
                                   void (*work)(BesideShare&)) {
  return share->ctx.e.lane_workers.try_start([share, us, work, span = diag::current_span()] {
    DeferClosingWrites deferred;  // part of the recall: its reads do not wait for earlier recalls' rows
    diag::SpanCarry carry(span);
    StageClock own;
    work(*share);
    own.mark((*share).*us);
  });
}

struct Attempt {
  Attempt(VelmoraDB& engine, const RecallQuery& query, std::uint64_t seq, std::optional<RecallExplain>* explain_slot)
      : e(engine), q(query), snapshot_seq(seq), slot(explain_slot) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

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
  std::vector<std::string> rids;
  std::vector<AgeRow> ages;
  std::uint64_t ages_seq = 0;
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
  // The setup's writer holding is over: the rows of earlier recalls go in beside this one's
  // searches, and are in before its age notes take the writer again.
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
// busy one the handover only adds a queue for a core to the caller's wait). Where the lanes
// run never changes what the recall answers. Never fails.
void start_beside(Attempt& a) {
  const bool beside = g_concurrent_lanes.load(std::memory_order_relaxed) && a.snap->index &&
                      a.snap->index->index_size() > 0 && !a.e.holds_writer() &&
                      spare_core_for_lanes(load_average(), hardware_threads());
  if (!beside || !a.q.query_text) return;
  a.beside = std::make_shared<BesideShare>(a.e, a.q, a.now, a.weights, a.sentiment, a.tuning);
  if (a.full_text) {
    a.collecting = try_beside(a.beside, &BesideShare::collect_us, [](BesideShare& s) {
      s.collected = collect_full_text(s.ctx.e, s.q);
      admit_full_text(s.ctx, s.collected);
    });
  }
  a.claiming = try_beside(a.beside, &BesideShare::claims_us, [](BesideShare& s) {
    s.claims = collect_claims(s.ctx.e, s.q);
    admit_claims(s.ctx, s.claims);
  });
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
  if (capture_target()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const VectorHit& h : a.hits) arr.push_back(nlohmann::json::array({h.rid, f64_bits_hex(h.distance)}));
    capture_stage(a.e.capture_inst, "hnsw_pool", arr);
  }
  return {};
}

// Whether the attempt ends after the search: for an index that holds nothing and no mounted
// pack. A top_k of 0 asks the index for nothing, yet on a store with records the attempt
// still runs its later stages, so query demand is counted.
bool nothing_to_recall(const Attempt& a) {
  const bool index_empty = !a.snap->index || a.snap->index->index_size() == 0;
  if (!a.hits.empty() || !index_empty) return false;
  std::shared_lock lock(a.e.packs_mu);
  return a.e.mounted_packs.empty();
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
  a.e.meta_cache.read([&](const RecordMetaMap& map) {
    // The hits' entries are looked up first, in a loop of lookups alone, so that the cache
    // misses of a large map overlap; then the candidates are built in hit order.
    warm_meta_lookups(map, a.hits);
    std::vector<const RecordMeta*> metas(a.hits.size(), nullptr);
    for (std::size_t idx = 0; idx < a.hits.size(); ++idx) {
      auto m = map.find(a.hits[idx].rid);
      if (m != map.end()) metas[idx] = &m->second;
    }
    for (std::size_t idx = 0; idx < a.hits.size(); ++idx) {
      if (metas[idx] == nullptr || !recall_filter(*metas[idx], a.q)) continue;
      double s = 1.0 - a.hits[idx].distance;
      if (std::isnan(s) || s < 0.0) s = 0.0;
      append_admitted(a.pool, a.hits[idx].rid, *metas[idx], s, a.now, a.sentiment, a.weights);
      a.pool.back().mark(RecallLane::Vector);
    }
  });
  if (a.ctx->trace) a.ctx->trace->ran("vector", LaneCount::Given, a.hit_windows.size());
  a.slots.emplace(a.pool);
  return {};
}

// The most important records (the first kFallbackCap of the cache's importance walk that pass
// the request filter and are not pooled) whose similarity reaches the lane's floor. Errors of
// the database read of vectors the index does not hold.
Status fallback_lane(Attempt& a) {
  const auto [imp_floor, sim_floor] = fallback_floors(a.e.meta_cache.size());
  PoolSlots& slots = *a.slots;
  LaneRecorder* const trace = a.ctx->trace;
  // The collected records as the cache's own keys and entries: valid only while the walk's
  // lock is held. `rids` holds copies of the keys, made only when the lane has to give the
  // lock back for a database read.
  std::vector<std::string_view> keys;
  std::vector<const RecordMeta*> metas;
  std::vector<std::string> rids;
  const std::shared_ptr<const SearchState> vec_snap = a.e.current_search_state();
  const bool from_index = index_vectors_usable(a.e, *vec_snap);
  keys.reserve(kFallbackCap);
  metas.reserve(kFallbackCap);
  CandidateVectors vectors;
  std::vector<std::size_t> unread;
  bool scored = false;
  auto admit = [&](std::string_view rid, const RecordMeta& m, double s) {
    slots.admit(rid, m, s, a.now, a.sentiment, a.weights);
    a.pool.back().mark(RecallLane::Fallback);
    if (trace) trace->added("importance_fallback", std::string(rid));
  };
  slots.make_room(kFallbackCap);
  // The cache's importance index walks records in the cap's own order (importance descending,
  // rid ascending), so the first kFallbackCap that pass are the capped collection and the walk
  // stops there instead of visiting every record.
  a.e.meta_cache.walk_by_importance_batched(
      imp_floor,
      [&](std::span<const RecordMetaCache::Entry* const> batch) {
        // The rids' own bytes are fetched for the whole batch before the first is hashed.
        for (const RecordMetaCache::Entry* entry : batch) __builtin_prefetch(entry->first.data());
        for (const RecordMetaCache::Entry* entry : batch) {
          if (keys.size() == kFallbackCap) return false;
          if (!slots.contains(entry->first) && recall_filter(entry->second, a.q)) {
            keys.push_back(entry->first);
            metas.push_back(&entry->second);
          }
        }
        return keys.size() < kFallbackCap;
      },
      [&] {
        // When the index holds every collected vector, the lane needs no database read and is
        // scored in this same read hold: the entries just walked are still there, unchanged.
        // Otherwise the lock is given back for the read, and the records are looked up again
        // afterwards.
        if (from_index && !keys.empty()) {
          // The vectors are scored where the index holds them, under its read lock.
          const std::vector<double> sims = similarities_in_index(*vec_snap->index, keys, a.q.query_embedding);
          if (!sims.empty()) {
            for (std::size_t idx = 0; idx < keys.size(); ++idx) {
              if (sims[idx] < sim_floor) continue;
              admit(keys[idx], *metas[idx], sims[idx]);
            }
            scored = true;
            return;
          }
        }
        vectors = absent_vectors(keys.size());
        if (from_index && !keys.empty())
          unread = fill_from_index(*vec_snap->index, std::span<const std::string_view>(keys), vectors);
        rids.assign(keys.begin(), keys.end());
      });
  keys.clear();
  metas.clear();
  if (!scored && !rids.empty()) {
    if (!from_index) unread = every_position(rids.size());
    if (Status st = fill_from_database(a.e, std::span<const std::string>(rids), unread, vectors); !st)
      return std::unexpected(st.error());
    a.e.meta_cache.read([&](const RecordMetaMap& map) {
      for (std::size_t idx = 0; idx < rids.size(); ++idx) {
        if (!vectors.has(idx)) continue;
        auto m = map.find(rids[idx]);
        if (m == map.end()) continue;
        const std::span<const float> v = vectors.at(idx);
        const double s = cosine_similarity(a.q.query_embedding.data(), a.q.query_embedding.size(), v.data(), v.size());
        if (s < sim_floor) continue;
        admit(rids[idx], m->second, s);
      }
    });
  }
  if (trace) trace->ran("importance_fallback", LaneCount::AddedRids);
  return {};
}

// The full-text lane (word-based work never runs on an encrypted store): the collection beside
// the search, or here when no worker took it, then its pool part. Its lexical strengths go to
// lex_by_rid. Only a failed vector read of a record no lane pooled fails it.
Status full_text_lane_stage(Attempt& a) {
  bool ran = false;
  if (a.full_text) {
    FullTextCollection collected;
    if (a.collecting) {
      // Work that failed on its worker fails the lane as a failed read would.
      if (Status waited = a.collecting->wait(); !waited) collected.read_error = std::move(waited.error());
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
    if (Status waited = a.claiming->wait(); !waited) return waited;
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
  auto found = recall_packs(a.e, a.q, a.now, a.weights, a.sentiment);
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
  if (capture_target()) {
    std::vector<std::pair<std::string, double>> lex(a.lex_by_rid.begin(), a.lex_by_rid.end());
    std::sort(lex.begin(), lex.end());
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& [rid, x] : lex) arr.push_back(nlohmann::json::array({rid, f64_bits_hex(x)}));
    capture_stage(a.e.capture_inst, "lex_by_rid", arr);
    nlohmann::json scored = nlohmann::json::array();
    for (const RecallCandidate& c : pool) {
      const std::vector<std::string> texts = why_texts(c);
      std::string why;
      for (std::size_t idx = 0; idx < texts.size(); ++idx) {
        if (idx > 0) why.push_back('|');
        why += capture_signal(texts[idx], a.e.cipher.has_value());
      }
      scored.push_back(nlohmann::json::array({c.rid, f64_bits_hex(c.score), why}));
    }
    capture_stage(a.e.capture_inst, "scored_pre_reserve", scored);
  }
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
  a.served.reserve(a.pool.size());
  a.fields_from_row.assign(a.pool.size(), false);
  a.e.meta_cache.read([&](const RecordMetaMap& map) {
    for (std::size_t pos = 0; pos < a.pool.size(); ++pos) {
      const auto m = map.find(a.pool[pos].rid);
      RecallResult& r = a.served.emplace_back(serve_candidate(std::move(a.pool[pos])));
      if (m == map.end()) {
        // A pack's record: its fields come from the pack, and hydration finds no host row
        // for it, so its text and metadata stay as the pack gave them.
        if (const auto p = a.pack_fields.find(r.rid); p != a.pack_fields.end()) {
          r.type = p->second.type;
          r.namespace_ = p->second.namespace_;
          r.domain = p->second.domain;
          r.source = p->second.source;
          r.emotional_state = p->second.emotional_state;
          r.text = p->second.text;
          r.metadata = p->second.metadata;
          continue;
        }
        a.fields_from_row[pos] = true;
        continue;
      }
      r.type = m->second.memory_type;
      r.namespace_ = m->second.namespace_;
      r.domain = m->second.domain;
      r.source = m->second.source;
      r.emotional_state = m->second.emotional_state;
    }
  });
  a.pool.clear();
  a.clock.mark(a.times.diversify_us);
}

// Hydration (texts, metadata, the record's own fields where serve left them to the row, and
// what the age notes read) and best spans of the served results. Errors of the hydration read.
Status hydrate(Attempt& a) {
  std::vector<RecallResult>& pool = a.served;
  a.rids.reserve(pool.size());
  for (const RecallResult& r : pool) a.rids.push_back(r.rid);
  // The age notes check that no closing-writes pass committed since this read.
  a.ages_seq = a.e.closing_writes.commit_seq();
  a.ages.assign(pool.size(), AgeRow{});
  {
    diag::Span span(kTarget, "hydrate", {diag::f("count", a.rids.size())});
    auto rows = hydrate_rows(a.e, a.rids);
    if (!rows) return std::unexpected(rows.error());
    for (std::size_t pos = 0; pos < pool.size(); ++pos) {
      std::optional<HydratedRow>& row = (*rows)[pos];
      if (!row) continue;
      pool[pos].text = std::move(row->text);
      pool[pos].metadata = parse_metadata(row->metadata);
      a.ages[pos] = row->age;
    }
    if (std::find(a.fields_from_row.begin(), a.fields_from_row.end(), true) != a.fields_from_row.end()) {
      auto conn = a.e.read_conn();
      if (Status st = read_record_fields(*conn, pool, a.fields_from_row); !st) return st;
    }
  }
  {
    std::unordered_set<std::string> chunked;
    if (!a.rids.empty()) {
      auto found = chunked_rids(a.e, a.rids);
      if (!found) return std::unexpected(found.error());
      chunked = std::move(*found);
    }
    std::unordered_map<std::string, std::uint32_t> chunk_hits;
    // The hits hold one entry per record, as hit_windows does.
    for (const VectorHit& h : a.hits)
      if (chunked.count(h.rid)) chunk_hits.emplace(h.rid, h.chunk_idx);
    compute_best_span(pool, chunk_hits, a.q.query_text, span_window_bytes(a.e.embedder_window_chars.load()));
  }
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
    a.e.closing_writes.push_reinforced(std::move(batch), a.e.meta_cache, a.rids, now_secs(),
                                       static_cast<std::int64_t>(a.e.current_search_state()->generation));
  }
  a.clock.mark(a.times.writes_us);
}

// The dispute, age and superseded notes of the served results. Errors of their reads.
Status annotate(Attempt& a) {
  if (Status st = open_conflict_notes(a.e, a.served); !st) return st;
  if (Status st = annotate_supersede_and_age(a.e, a.served, a.rids, std::move(a.ages), a.ages_seq); !st) return st;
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

Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order) {
  if (!order) return RecallOrder::Relevance;
  if (*order == "relevance") return RecallOrder::Relevance;
  if (*order == "certainty") return RecallOrder::Certainty;
  if (*order == "recency") return RecallOrder::Recency;
  return std::unexpected(err::invalid_input(fmt::format(
      "recall: invalid `order` value {}; expected one of \"relevance\" (default) | \"certainty\" | \"recency\"",
      quote_for_message(*order))));
}

RecallQuery RecallQuery::make(std::vector<float> embedding, std::uint64_t top_k) {
  RecallQuery q;
  q.query_embedding = std::move(embedding);
  q.top_k = top_k;
  return q;
}
RecallQuery RecallQuery::with_memory_type(std::string t) && {
  memory_type = std::move(t);
  return std::move(*this);
}
RecallQuery RecallQuery::with_expand_entities(std::string text) && {
  query_text = std::move(text);
  expand_entities = true;
  return std::move(*this);
}
RecallQuery RecallQuery::with_domain(std::string d) && {
  domain = std::move(d);
  return std::move(*this);
}
RecallQuery RecallQuery::with_source(std::string s) && {
  source = std::move(s);
  return std::move(*this);
}
RecallQuery RecallQuery::with_namespace(std::string ns) && {
  namespace_ = std::move(ns);
  return std::move(*this);
}

bool recall_filter(const RecordMeta& m, const RecallQuery& q) {
  if (q.include_consolidated) {
    if (m.consolidation_status != "active" && m.consolidation_status != "consolidated") return false;
  } else if (m.consolidation_status != "active") {
    return false;
  }
  if (q.memory_type && m.memory_type != *q.memory_type) return false;
  if (q.time_window && (q.time_window->first > m.created_at || m.created_at > q.time_window->second)) return false;
  if (q.namespace_ && m.namespace_ != *q.namespace_) return false;
  if (q.domain && m.domain != *q.domain) return false;
  if (q.source && m.source != *q.source) return false;
  if (q.certainty_min && *q.certainty_min > m.certainty) return false;
  return true;
}

std::uint64_t fetch_k_for(std::uint64_t top_k) {
  const std::uint64_t product = top_k > UINT64_MAX / 20 ? UINT64_MAX : top_k * 20;
  return std::min<std::uint64_t>(product, 500);
}

std::pair<double, double> fallback_floors(std::size_t cached_records) {
  return cached_records <= 5000 ? std::make_pair(0.7, 0.2) : std::make_pair(0.5, 0.15);
}

bool rank_before(const RecallCandidate& a, const RecallCandidate& b) {
  const double qa = std::round(a.score * 1e6);
  const double qb = std::round(b.score * 1e6);
  const std::int64_t ka = total_order_key(qa);
  const std::int64_t kb = total_order_key(qb);
  if (ka != kb) return ka > kb;
  return a.rid < b.rid;
}

void sort_by_rank(std::vector<RecallCandidate>& pool, std::size_t head) {
  // A pool holds up to a few thousand candidates, each a large record: sort their positions on
  // precomputed keys and move every candidate once, instead of moving candidates at every step
  // of the sort. The order is exactly that of a stable sort with rank_before.
  // The key holds a view of the rid: a tie of scores (common where records share vectors)
  // compares the rids' bytes without going through the candidates first.
  struct Key {
    std::int64_t quantized;  // total-order key of round(score x 1e6)
    std::string_view rid;
    std::uint32_t pos;
  };
  std::vector<Key> keys(pool.size());
  for (std::size_t pos = 0; pos < pool.size(); ++pos)
    keys[pos] = Key{total_order_key(std::round(pool[pos].score * 1e6)), pool[pos].rid, static_cast<std::uint32_t>(pos)};
  auto before = [](const Key& a, const Key& b) {
    if (a.quantized != b.quantized) return a.quantized > b.quantized;
    return a.rid < b.rid;
  };
  if (head < keys.size()) {
    // Equal keys keep their order by position, as in the stable sort, so the head is the
    // stable sort's head.
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(head), keys.end(),
                      [&](const Key& a, const Key& b) {
                        if (before(a, b)) return true;
                        if (before(b, a)) return false;
                        return a.pos < b.pos;
                      });
  } else {
    // Fusion sorts twice, and the second sort mostly finds the pool in order (the keyword
    // reserve lifted nothing): a stable sort leaves such a pool as it is.
    if (std::is_sorted(keys.begin(), keys.end(), before)) return;
    std::stable_sort(keys.begin(), keys.end(), before);
  }
  // The permutation is applied in place, one cycle at a time (slot pos takes the candidate
  // from keys[pos].pos): each candidate moves once, plus one move per cycle, and no second
  // pool is allocated.
  std::vector<bool> placed(keys.size(), false);
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (placed[start] || keys[start].pos == start) continue;
    RecallCandidate held = std::move(pool[start]);
    std::size_t slot = start;
    for (;;) {
      placed[slot] = true;
      const std::size_t from = keys[slot].pos;
      if (from == start) {
        pool[slot] = std::move(held);
        break;
      }
      pool[slot] = std::move(pool[from]);
      slot = from;
    }
  }
}

Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, const std::vector<std::string>& rids) {
  return load_vectors(e, std::span<const std::string>(rids));
}

Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, std::span<const std::string_view> rids) {
  return load_vectors(e, rids);
}

Result<std::unordered_map<std::string, std::vector<float>>> load_candidate_embeddings(VelmoraDB& e,
                                                                                     const std::vector<std::string>& rids) {
  auto vectors = load_candidate_vectors(e, rids);
  if (!vectors) return std::unexpected(vectors.error());
  std::unordered_map<std::string, std::vector<float>> out;
  out.reserve(rids.size());
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    if (!vectors->has(idx)) continue;
    const std::span<const float> v = vectors->at(idx);
    out.insert_or_assign(rids[idx], std::vector<float>(v.begin(), v.end()));
  }
  return out;
}

Status visit_admissible(VelmoraDB& e, const RecallQuery& q, const std::vector<std::string>& rids,
                        const std::function<void(std::size_t, const RecordMeta&, double)>& visit) {
  if (rids.empty()) return {};
  auto vectors = load_candidate_vectors(e, rids);
  if (!vectors) return std::unexpected(vectors.error());
  e.meta_cache.read([&](const RecordMetaMap& map) {
    std::vector<const RecordMeta*> metas(rids.size(), nullptr);
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      auto m = map.find(rids[idx]);
      if (m != map.end()) metas[idx] = &m->second;
    }
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      if (metas[idx] == nullptr || !recall_filter(*metas[idx], q) || !vectors->has(idx)) continue;
      const std::span<const float> v = vectors->at(idx);
      visit(idx, *metas[idx], cosine_similarity(q.query_embedding.data(), q.query_embedding.size(), v.data(), v.size()));
    }
  });
  return {};
}

Status visit_admissible_rowids(
    VelmoraDB& e, const RecallQuery& q, std::span<const std::int64_t> rowids, const std::vector<std::string>& rids,
    const std::function<void(std::size_t, std::string_view, const RecordMeta&, double)>& visit) {
  assert(rowids.size() == rids.size() && "a rowid per rid");
  if (rids.empty()) return {};
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  bool visited = false;
  if (index_vectors_usable(e, *snap)) {
    e.meta_cache.visit_rowid_entries(rowids, [&](std::span<const RecordMetaCache::Entry* const> entries) {
      std::vector<std::string_view> keys;
      std::vector<std::uint32_t> at;  // the position of each key among the rowids
      keys.reserve(entries.size());
      at.reserve(entries.size());
      for (std::size_t idx = 0; idx < entries.size(); ++idx) {
        if (entries[idx] == nullptr || !recall_filter(entries[idx]->second, q)) continue;
        keys.push_back(entries[idx]->first);
        at.push_back(static_cast<std::uint32_t>(idx));
      }
      if (keys.empty()) {
        visited = true;
        return;
      }
      // Empty when some record's vector is not in the index: the plain visit reads it.
      const std::vector<double> sims = similarities_in_index(*snap->index, keys, q.query_embedding);
      if (sims.empty()) return;
      for (std::size_t k = 0; k < keys.size(); ++k) visit(at[k], keys[k], entries[at[k]]->second, sims[k]);
      visited = true;
    });
  }
  if (visited) return {};
  return visit_admissible(e, q, rids,
                          [&](std::size_t idx, const RecordMeta& m, double s) { visit(idx, rids[idx], m, s); });
}

void set_index_vectors_for_test(bool use_index) { g_index_vectors.store(use_index); }

void set_concurrent_lanes_for_test(bool concurrent) { g_concurrent_lanes.store(concurrent); }

void set_before_serving_for_test(std::function<void()> hook) { g_before_serving = std::move(hook); }

namespace {

// Fills a default-made candidate: the lanes build theirs in the pool's own slot, so that no
// candidate is moved on its way in.
void fill_admitted(RecallCandidate& c, std::string_view rid, const RecordMeta& m, double s, double now, double sentiment,
                   const LearnedWeights& w) {
  const Freshness fr = freshness_factors(m.created_at, m.importance, now);
  const CandidateScore scored = score_candidate_parts(s, fr.decay, fr.recency, m.importance, m.valence, sentiment, w);
  assign_rid(c.rid, rid);
  c.created_at = m.created_at;
  c.importance = m.importance;
  c.valence = m.valence;
  c.score = scored.score;
  c.scores = RecallScores{s,
                          fr.decay,
                          fr.recency,
                          m.importance,
                          0.0,
                          scored.valence_multiplier,
                          ScoreContributions{w.w_sim * s, 0.25 * w.w_decay * fr.decay, 0.25 * w.w_recency * fr.recency,
                                             scored.gate * w.alpha_imp * std::min(m.importance, 1.0), 0.0}};
  c.certainty = m.certainty;
  c.signals_deferred = true;
}

}  // namespace

RecallCandidate admit_candidate_deferred(std::string_view rid, const RecordMeta& m, double s, double now,
                                         double sentiment, const LearnedWeights& w) {
  RecallCandidate c;
  fill_admitted(c, rid, m, s, now, sentiment, w);
  return c;
}

void append_admitted(std::vector<RecallCandidate>& pool, std::string_view rid, const RecordMeta& m, double similarity,
                     double now, double query_sentiment, const LearnedWeights& w) {
  fill_admitted(pool.emplace_back(), rid, m, similarity, now, query_sentiment, w);
}

// The admission texts come from the very values they were computed from at admission: no
// stage changes a candidate's similarity, recency, decay or valence.
std::vector<std::string> admission_texts(const RecallCandidate& c) {
  return explain_signals(c.scores.similarity, c.scores.recency, c.scores.decay, c.valence);
}

void write_deferred_signals(RecallCandidate& c) {
  if (!c.signals_deferred) return;
  c.signals_deferred = false;
  std::vector<std::string> why = admission_texts(c);
  if (c.why_retrieved.empty()) {
    c.why_retrieved = std::move(why);
    return;
  }
  why.insert(why.end(), std::make_move_iterator(c.why_retrieved.begin()), std::make_move_iterator(c.why_retrieved.end()));
  c.why_retrieved = std::move(why);
}

std::vector<std::string> why_texts(const RecallCandidate& c) {
  std::vector<std::string> out;
  if (c.signals_deferred) out = admission_texts(c);
  const std::size_t notes = std::size_t{c.claim_noted} + std::size_t{c.graph_noted};
  assert(c.why_retrieved.size() >= notes && "a lane note without its text");
  const auto written_end = c.why_retrieved.end() - static_cast<std::ptrdiff_t>(notes);
  out.insert(out.end(), c.why_retrieved.begin(), written_end);
  // The lanes in the order they meet the pool, then fusion's notes in the order fusion applies
  // them: each lane reaches a candidate at most once, so its place in the list is its lane's.
  if (c.found_by(RecallLane::FullText)) {
    out.emplace_back("keyword_match");
    if (c.fts_sourced) out.emplace_back("fts_sourced");
  }
  if (c.claim_noted) out.push_back(*written_end);
  if (c.found_by(RecallLane::Valence)) out.emplace_back("valence_match");
  if (c.found_by(RecallLane::Rescue)) out.emplace_back("lexical_rescue");
  if (c.graph_noted) out.push_back(fmt::format("graph-connected via {}", c.why_retrieved.back()));
  if (c.agreement_lanes > 0) out.push_back(fmt::format("multi-lane agreement ({} lanes)", c.agreement_lanes));
  if (c.found_by(RecallLane::KeywordReserve)) out.emplace_back("keyword_reserved");
  return out;
}

RecallResult serve_candidate(RecallCandidate&& c) {
  RecallResult r;
  r.why_retrieved = why_texts(c);
  r.rid = std::move(c.rid);
  r.created_at = c.created_at;
  r.importance = c.importance;
  r.valence = c.valence;
  r.certainty = c.certainty;
  r.score = c.score;
  r.scores = c.scores;
  r.lanes = c.lanes;
  return r;
}

RecallCandidate admit_candidate(const std::string& rid, const RecordMeta& m, double s, double now, double sentiment,
                                const LearnedWeights& w) {
  RecallCandidate c = admit_candidate_deferred(rid, m, s, now, sentiment, w);
  write_deferred_signals(c);
  return c;
}

RecallStageTimes last_recall_stage_times_for_test() { return t_stage_times; }

void set_correction_wait_polls_for_test(std::uint64_t polls) { g_wait_polls.store(polls); }

diag::Fields recall_span_fields(const RecallQuery& q) {
  std::string window;
  if (q.time_window) window = fmt::format("{}..{}", q.time_window->first, q.time_window->second);
  return diag::Fields{diag::f("time_window", window),
                      diag::f("memory_type", q.memory_type.value_or("")),
                      diag::f("include_consolidated", q.include_consolidated),
                      diag::f("query_len", q.query_text ? q.query_text->size() : 0),
                      diag::f("skip_reinforce", q.skip_reinforce),
                      diag::f("domain", q.domain.value_or("")),
                      diag::f("source", q.source.value_or("")),
                      diag::f("certainty_min", q.certainty_min.value_or(std::numeric_limits<double>::quiet_NaN())),
                      diag::f("order", q.order.value_or("")),
                      diag::f("include_superseded", q.include_superseded),
                      diag::f("top_k", q.top_k),
                      diag::f("expand_entities", q.expand_entities),
                      diag::f("namespace", q.namespace_.value_or(""))};
}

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
