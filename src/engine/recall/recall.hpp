// Recall: which memories are relevant to a query now.
//
// The road of one recall: `recall` waits until no correction is being applied
// (`VelmoraDB::correction_seq` even), runs one attempt over one SearchState snapshot, and runs
// it again when a correction moved the counter during the attempt (at most 8 attempts, else
// RecallContended). An attempt: setup (order, clock, learned weights, query sentiment, vector
// checks, vector search), the vector lane, the importance-fallback lane, the full-text lane,
// the valence lane and lexical rescue,
// fusion (superseded filter, lane agreement, keyword reserve, rank order, quotas),
// diversification and the final order, serving (candidates become results), hydration and
// best spans, then the coherence check;
// only after it come the writes (impressions, reinforcement, query demand) and the annotations
// (disputes, age, superseded). A stale attempt therefore leaves nothing behind but debug
// capture lines.
//
// After the full-text lane come the claims lane, the valence lane with lexical rescue
// (recall_valence.cpp) and, with `expand_entities`, the graph lane (recall_graph.cpp). The
// mounted-pack lane (engine/packs/pack_lane) adds the mounted packs' candidates last.
//
// The files: recall.cpp holds the pipeline (the attempt and its stages, where the lanes run,
// the attempt loop); each other concern has a file of its own with its contract in its
// header: recall_request (the request's builders, order and span fields), candidate_vectors
// (loading candidates' vectors), admission (the request filter, candidates, the vector and
// fallback lanes), tuning (the environment's settings), lexical (the full-text lane and
// keyword reserve), recall_valence, recall_graph, lane_agreement (agreement and quotas),
// pool_order (rank order, final order, the debug capture), diversify (MMR, novelty), serving
// (candidates become results, hydration), supersede_age (the superseded filter's read, the
// supersede and age notes), pool_slots (the pool's slot table and the hit windows), snippet
// (best spans), closing_writes, impressions and demand (what a recall writes),
// recall_explain.
//
// Locks: no lock against corrections (two atomic loads per attempt); the metadata-cache read
// lock around the lanes' loops, never while SQL runs; read connections for the learned
// weights, the lanes' queries, hydration and the dispute, age and superseded notes. The
// writer lock only where the notes must read again because a closing-writes pass committed
// since hydration, and where the closing-writes queue is full and this recall applies it
// itself; one holding at a time. The impressions, reinforcement and demand are otherwise
// written by the closing-writes thread after the recall returns. Callers must not hold the
// writer lock.
#pragma once

#include <cassert>
#include <cstdint>
#include <limits>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/recall/tuning.hpp"

namespace velmoradb {

struct VelmoraDB;

// ---------------------------------------------------------------------------------------------
// Request and result.

enum class RecallOrder : std::uint8_t { Relevance, Certainty, Recency };
// None, "relevance", "certainty" or "recency" (exact bytes); InvalidInput otherwise.
[[nodiscard]] Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order);

// The recall request: the query vector, how many results, and the filters and switches.
struct RecallQuery {
  std::vector<float> query_embedding;
  std::uint64_t top_k = 10;
  std::optional<std::pair<double, double>> time_window;  // start <= created_at <= end
  std::optional<std::string> memory_type;
  bool include_consolidated = false;
  bool expand_entities = false;
  std::optional<std::string> query_text;
  bool skip_reinforce = false;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  std::optional<double> certainty_min;
  std::optional<std::string> order;
  bool include_superseded = false;

  [[nodiscard]] static RecallQuery make(std::vector<float> embedding, std::uint64_t top_k);
  [[nodiscard]] RecallQuery with_memory_type(std::string t) &&;
  [[nodiscard]] RecallQuery with_expand_entities(std::string text) &&;  // sets the query text too
  [[nodiscard]] RecallQuery with_domain(std::string d) &&;
  [[nodiscard]] RecallQuery with_source(std::string s) &&;
  [[nodiscard]] RecallQuery with_namespace(std::string ns) &&;
};

struct ScoreContributions {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
};

struct RecallScores {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
  double valence_multiplier = 1.0;
  ScoreContributions contributions;
};

struct BestSpan {
  std::size_t start = 0;  // byte offsets into the text, on character boundaries
  std::size_t end = 0;
  bool operator==(const BestSpan&) const = default;
};

// The lanes that can find or mark a candidate, one bit each in RecallCandidate::lanes. A later
// stage asks a candidate's bits which lanes brought it in, never its why_retrieved texts,
// which are for the reader. A new lane takes the next bit.
enum class RecallLane : std::uint16_t {
  Vector = 1U << 0,          // a vector hit
  FullText = 1U << 1,        // admitted or keyword-boosted by the full-text lane
  Claims = 1U << 2,          // a claim of the query's entities came from it
  Graph = 1U << 3,           // lifted or admitted by the graph lane
  Fallback = 1U << 4,        // the importance-fallback lane
  Valence = 1U << 5,         // the valence lane
  Rescue = 1U << 6,          // the lexical rescue
  KeywordReserve = 1U << 7,  // lifted above the cut by the keyword reserve
  Pack = 1U << 8,            // a mounted pack
};

// One candidate of the pool while ranking runs: what the lanes, fusion and diversification
// read and nothing that only a served result needs. A pool holds a thousand candidates and
// more and serves top_k of them; ranking moves every candidate, so the record's texts, its
// metadata and its why_retrieved texts are built only for the candidates served
// (serve_candidate). The numbers a served result shows (created_at, importance, valence,
// certainty) are the ones the candidate was admitted and scored with, so that a result never
// disagrees with its own score, whatever changed in the cache since.
// The lexical strength of each rid the full-text lane matched.
using LexByRid = std::unordered_map<std::string, double>;

struct RecallCandidate {
  // The candidate's identity. Not the metadata cache's rowid slot: the cache holds a slot only
  // for rows it has met by rowid (every row at open, later ones when the full-text mirror applies
  // them, none written after the open of an encrypted store), while vector hits and the cache's
  // walks meet records by rid. Its buffer is lent from one attempt to the next (drop_pool_tail),
  // so holding it costs a copy, not an allocation.
  std::string rid;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double certainty = 0.0;
  double score = 0.0;
  RecallScores scores;
  // The texts written at admission (admit_candidate), then the lanes' notes (claim_noted,
  // graph_noted). Empty for nearly every candidate: the lanes' texts follow from the lane bits
  // and the parts below, and why_texts writes them.
  std::vector<std::string> why_retrieved;
  // True while the admission texts (explain_signals of the similarity, recency, decay and
  // valence above) are still to be put in front of why_retrieved (admit_candidate_deferred).
  bool signals_deferred = false;
  // RecallLane bits: the lanes that found or marked the candidate.
  std::uint16_t lanes = 0;
  // The number of lanes the agreement factor counted (0: it did not apply).
  std::uint8_t agreement_lanes = 0;
  // Admitted by the full-text lane (its texts then end with "fts_sourced").
  bool fts_sourced = false;
  // Whether why_retrieved ends with the lanes' notes: the claims lane's signal (a claim led to
  // this memory), then the entity the graph lane names for it. They live there and not in
  // fields of their own because few candidates have either, and a candidate's size is what
  // ranking moves; only why_texts reads them.
  bool claim_noted = false;
  bool graph_noted = false;

  [[nodiscard]] bool found_by(RecallLane lane) const { return (lanes & static_cast<std::uint16_t>(lane)) != 0; }
  void mark(RecallLane lane) { lanes |= static_cast<std::uint16_t>(lane); }
  // The claims lane comes before the graph lane and each notes a candidate at most once, so
  // the notes keep that order at the end of why_retrieved.
  void note_claim(std::string signal) {
    assert(!claim_noted && !graph_noted && "a claim noted twice or after the graph lane");
    why_retrieved.push_back(std::move(signal));
    claim_noted = true;
  }
  void note_graph(std::string entity) {
    assert(!graph_noted && "a graph entity noted twice");
    why_retrieved.push_back(std::move(entity));
    graph_noted = true;
  }
};

// One recalled memory, as recall serves it.
struct RecallResult {
  std::string rid;
  std::string type;
  std::string text;  // empty until hydration
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double score = 0.0;
  RecallScores scores;
  std::vector<std::string> why_retrieved;
  nlohmann::json metadata;  // null until hydration
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  bool superseded = false;
  std::optional<std::string> superseded_by;
  std::vector<std::string> disputed_with;
  std::optional<double> aged_last_verified;
  std::optional<BestSpan> best_span;
  // RecallLane bits: the lanes that found or marked it while it was pooled.
  std::uint16_t lanes = 0;

  [[nodiscard]] bool found_by(RecallLane lane) const { return (lanes & static_cast<std::uint16_t>(lane)) != 0; }
  void mark(RecallLane lane) { lanes |= static_cast<std::uint16_t>(lane); }
};

// The ranked results, at most top_k, in final order. InvalidInput (order), InvalidEmbedding
// (wrong length, non-finite element), Database, Encryption, Serialization, RecallContended.
// Failures of impressions, reinforcement and demand never fail a recall.
[[nodiscard]] Result<std::vector<RecallResult>> recall(VelmoraDB& e, const RecallQuery& q);
// The same for a request built with the builders.
[[nodiscard]] Result<std::vector<RecallResult>> query(VelmoraDB& e, RecallQuery q);

// ---------------------------------------------------------------------------------------------
// Pieces shared with later lanes and with tests.

// The request filter every lane applies to cached metadata.
[[nodiscard]] bool recall_filter(const RecordMeta& m, const RecallQuery& q);
// min(top_k x 20, 500), saturating.
[[nodiscard]] std::uint64_t fetch_k_for(std::uint64_t top_k);
// The importance and similarity floors of the fallback lane for n cached records.
[[nodiscard]] std::pair<double, double> fallback_floors(std::size_t cached_records);
// At most this many records enter the fallback lane: the most important ones (ties by rid), so
// a large store cannot turn one recall into a scan of every stored vector.
inline constexpr std::size_t kFallbackCap = 1000;

// round(score x 1e6) descending in IEEE total order, then rid ascending.
[[nodiscard]] bool rank_before(const RecallCandidate& a, const RecallCandidate& b);
// Sorts the pool with rank_before, stably. With `head` below the pool's size only the first
// `head` positions are ranked: they hold what a full sort puts there, in its order, and the
// other candidates follow in no particular order.
void sort_by_rank(std::vector<RecallCandidate>& pool, std::size_t head = std::numeric_limits<std::size_t>::max());

// The stored vectors of `rids`, as the stored blobs decode to, position by position: rids[idx]
// has one when offsets[idx] is not kAbsent, its lengths[idx] values starting there in `values`.
struct CandidateVectors {
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::vector<float> values;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> lengths;
  [[nodiscard]] bool has(std::size_t idx) const { return offsets[idx] != kAbsent; }
  [[nodiscard]] std::span<const float> at(std::size_t idx) const { return {values.data() + offsets[idx], lengths[idx]}; }
};
// A record's vector that the current vector index holds live is copied from the index, which
// holds exactly the values its row stores (every route that stores a vector publishes the same
// values, after the row commits; archived and forgotten records are tombstoned there); the
// others (cold tier, not yet indexed, another length) are read from the database in chunks
// below SQLite's parameter limit. While a reembed is in flight the rows may hold vectors of the
// new space that the index does not, so then every vector is read from the database.
// Database, Encryption, Serialization from the database read. Takes a read connection; the
// caller holds no engine lock.
[[nodiscard]] Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, const std::vector<std::string>& rids);
// The same as a map by rid.
[[nodiscard]] Result<std::unordered_map<std::string, std::vector<float>>> load_candidate_embeddings(
    VelmoraDB& e, const std::vector<std::string>& rids);
// Test seam: false makes load_candidate_vectors read every vector from the database, as it
// did before it read the index (the benchmark's and the tests' reference).
void set_index_vectors_for_test(bool use_index);
// Test seam: false makes every recall run its lanes one after another on the caller's thread
// (true, the default, lets the full-text collection and the claims lane's reads, with the
// admission of what they find, run on lane workers beside the others).
void set_concurrent_lanes_for_test(bool concurrent);

// A pool candidate built from cached metadata with the lane's similarity (the vector lane's
// admission rule, shared by every lane).
[[nodiscard]] RecallCandidate admit_candidate(const std::string& rid, const RecordMeta& m, double similarity,
                                              double now, double query_sentiment, const LearnedWeights& w);
// The same candidate with its admission texts deferred (signals_deferred); write_deferred_signals
// puts them in front of why_retrieved, as admit_candidate would have.
[[nodiscard]] RecallCandidate admit_candidate_deferred(std::string_view rid, const RecordMeta& m, double similarity,
                                                       double now, double query_sentiment, const LearnedWeights& w);
// admit_candidate_deferred's candidate, built in place at the end of `pool`.
void append_admitted(std::vector<RecallCandidate>& pool, std::string_view rid, const RecordMeta& m, double similarity,
                     double now, double query_sentiment, const LearnedWeights& w);
void write_deferred_signals(RecallCandidate& c);
// The admission texts of a candidate (written or deferred): explain_signals of its scores.
[[nodiscard]] std::vector<std::string> admission_texts(const RecallCandidate& c);
// The why_retrieved texts of a candidate, in the order the lanes reach it: the admission texts
// (when deferred), the texts written at admission, then the lanes' texts from the bits and
// parts: "keyword_match" (and "fts_sourced" for a memory the full-text lane admitted), the
// claim signal, "valence_match", "lexical_rescue", "graph-connected via {entity}", "multi-lane
// agreement ({n} lanes)", "keyword_reserved".
[[nodiscard]] std::vector<std::string> why_texts(const RecallCandidate& c);
// The result a served candidate becomes: its rid, numbers, scores and lane bits, and its
// why_texts. The record's own fields (type, namespace, domain, source, emotional state, text,
// metadata) are left for the caller to fill.
[[nodiscard]] RecallResult serve_candidate(RecallCandidate&& c);

// Where the wall time of the last recall on this thread went, stage by stage, in microseconds
// (a steady-clock reading between stages; benchmarks read it, recall never does). Stages an
// attempt did not reach stay 0; a retried recall keeps the last attempt's stages and the
// attempt count.
struct RecallStageTimes {
  double setup_us = 0.0;        // order, weights, sentiment, vector checks
  double search_us = 0.0;       // the vector index search
  double vector_lane_us = 0.0;  // admitting the vector hits
  double fallback_us = 0.0;     // importance-fallback lane, vector load included
  double full_text_us = 0.0;    // full-text lane on the caller's path: waiting for its collection, then the pool's part
  double full_text_collect_us = 0.0;  // the lane's collection (its queries), wherever it ran, and
                                      // the admission of what it found when that ran beside the search
  double claims_us = 0.0;       // claims lane on the caller's path: waiting for its reads, then the pool's part
  double claims_collect_us = 0.0;  // the lane's reads and admission when they ran beside the search
  double valence_us = 0.0;      // valence lane, its vector load included
  double rescue_us = 0.0;       // lexical rescue, its vector load included
  double fusion_us = 0.0;       // superseded filter, agreement, reserve, sort, quotas
  double diversify_us = 0.0;    // MMR or novelty (vector or text load included), final order, serving
  double hydrate_us = 0.0;      // hydration and best spans
  double writes_us = 0.0;       // impressions and reinforcement
  double annotate_us = 0.0;     // dispute, age and superseded notes
  double demand_us = 0.0;       // query demand
  double total_us = 0.0;        // the whole call, every attempt
  std::uint32_t attempts = 0;
};
[[nodiscard]] RecallStageTimes last_recall_stage_times_for_test();

// Test seam: the spin bound of the wait for an even correction counter (default 0xFFFFF).
void set_correction_wait_polls_for_test(std::uint64_t polls);

// Test seam: runs on the recall's thread between hydration's read of the stored access counts
// and the age notes' read of the queued reinforcements (empty: nothing runs).
void set_between_age_reads_for_test(std::function<void()> hook);

// Test seam: runs on the recall's thread after diversification, before its candidates become
// the served results (empty: nothing runs).
void set_before_serving_for_test(std::function<void()> hook);

}  // namespace velmoradb
