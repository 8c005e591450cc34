// Shared private declarations of the recall modules (recall, recall_request, admission,
// candidate_vectors, serving, lexical, recall_graph, snippet, impressions, demand), and the
// rooms of the pipeline through their own headers (diversify, lane_agreement, pool_slots,
// supersede_age). Included only inside src/engine/recall.
#pragma once

#include <bit>
#include <map>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/diag.hpp"
#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "engine/recall/closing_writes.hpp"
#include "engine/recall/diversify.hpp"
#include "engine/recall/lane_agreement.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/supersede_age.hpp"
#include "knowledge/graph_index.hpp"
#include "engine/recall/recall_explain.hpp"

namespace velmoradb {

class DeltaIndex;
class LaneRecorder;

// What every lane of one attempt reads.
struct AttemptContext {
  VelmoraDB& e;
  const RecallQuery& q;
  double now = 0.0;
  LearnedWeights weights;
  double sentiment = 0.0;
  const RecallTuning& tuning;
  // Present only for an explained recall; every lane reports into it (recall_explain.cpp).
  LaneRecorder* trace = nullptr;
};

using LexByRid = std::unordered_map<std::string, double>;

// --- keywords (keywords.cpp) and the full-text lane with the keyword reserve (lexical.cpp) ---

[[nodiscard]] const std::vector<std::string_view>& keyword_stop_words();
// A query text gives at most this many keywords, the first ones in text order. Each keyword is a
// term group of the full-text expressions and, with two or more, a read of its own, so an
// unbounded list made the recall of a pasted document cost far more than its length; a question
// or a paragraph stays well below it, and gets every keyword it holds.
inline constexpr std::size_t kMaxQueryKeywords = 64;
[[nodiscard]] std::vector<std::string> extract_keywords(std::string_view text);
// The same rule with another stop list (the lexical rescue keeps more words).
[[nodiscard]] std::vector<std::string> extract_keywords_except(std::string_view text,
                                                               std::span<const std::string_view> stops);
[[nodiscard]] std::optional<std::string> stem_query_term(std::string_view word);
// The other forms of an irregular verb keyed by `word` (base or past form), or nullptr.
[[nodiscard]] const std::vector<std::string_view>* irregular_verb_base(std::string_view word);
// The FTS5 expression of one keyword: its quoted form, its quoted prefix stem and the quoted
// forms of its irregular verb, OR-ed in parentheses when there is more than one. Every term is
// a quoted string with embedded double quotes doubled, so no keyword can change the shape of
// the MATCH expression.
[[nodiscard]] std::string term_group(std::string_view keyword);
// The terms of term_group, in order, without the grouping.
[[nodiscard]] std::vector<std::string> keyword_terms(std::string_view keyword);
// `open`, the parts separated by `sep`, then `close`, in a string sized once.
[[nodiscard]] std::string join_fts_terms(const std::vector<std::string>& parts, std::string_view sep,
                                         std::string_view open = {}, std::string_view close = {});
[[nodiscard]] std::vector<std::string> drop_pooled_rids(const std::vector<std::string>& rids,
                                                       const std::unordered_set<std::string>& pooled);

// One row of a full-text query: the record and its BM25 rank (more negative: better).
struct FtsHit {
  std::string rid;
  double rank = 0.0;
  bool operator==(const FtsHit&) const = default;
};
// The rows of the lane's first two queries for one match expression, cut from one read of
// its matches: `ranked` as "... ORDER BY rank * (0.5 + m.importance) LIMIT {limit}",
// `important` as "... AND m.importance > {threshold} ORDER BY m.importance DESC LIMIT 100", both
// over active records of the request's type and namespace. Best effort: a failing read gives
// what was read before it.
struct FtsFirstQueries {
  std::vector<FtsHit> ranked;
  std::vector<FtsHit> important;
};
[[nodiscard]] FtsFirstQueries fts_first_queries(VelmoraDB& e, const std::string& match, std::uint64_t limit,
                                                double threshold, const std::optional<std::string>& type,
                                                const std::optional<std::string>& ns);
inline constexpr std::size_t kImportantLimit = 100;
inline constexpr std::size_t kKeywordLimit = 10;
// The largest limit of the lane's ranked read (a hundredth of the records, 30 to 200).
inline constexpr std::size_t kRankedLimitMax = 200;
// Room for the candidates the full-text lane usually adds: its ranked read's largest limit and
// one important read's (the extra rows of the OR expression's and the per-keyword reads grow
// the pool when they come).
inline constexpr std::size_t kFullTextRoom = kRankedLimitMax + kImportantLimit;
// The rows of one per-keyword query, as "... AND m.importance > 0.5 ORDER BY m.importance DESC
// LIMIT 10" over active records of the request's type and namespace. Best effort.
[[nodiscard]] std::vector<FtsHit> fts_keyword_hits(VelmoraDB& e, const std::string& group,
                                                   const std::optional<std::string>& type,
                                                   const std::optional<std::string>& ns);

// The rids of the lexical rescue's read, as "... ORDER BY m.importance DESC LIMIT {limit}" over
// active records of the request's type and namespace (no importance floor; a record without a
// finite importance sorts last). Database when a read of the index or of memories fails.
[[nodiscard]] Result<std::vector<std::string>> fts_rids_by_importance(VelmoraDB& e, const std::string& match,
                                                                      const std::optional<std::string>& type,
                                                                      const std::optional<std::string>& ns,
                                                                      std::size_t limit);

// --- the pool as the lanes after the vector lane meet it (admission.cpp) ---

// The candidates a lane admitted from what it collected before it met the pool (beside the
// vector search, where the pool is not known yet): one for each collected record the lane
// would admit if no other lane had pooled it, in collection order. The lane's pool part keeps
// those whose rid is not pooled. Not complete when it was not built or its vector read failed:
// the pool part then admits the records not pooled itself, as it would have, failing as it
// would have (the early read covered pooled records too, whose vectors the lane never needs).
struct EarlyAdmission {
  bool complete = false;
  std::vector<std::uint32_t> at;  // positions in the collection, ascending
  std::vector<RecallCandidate> candidates;
};

// Calls `visit(idx, entry, similarity)`, in order, for each of `rids` whose record the metadata
// cache holds, passes the request filter and has a stored vector; `similarity` is that vector's
// cosine with the query. The entries are looked up first, in a loop of lookups alone, so that
// the cache misses of a large map overlap. `visit` runs under the cache's read lock. Errors of
// the vector read (load_candidate_vectors), before any visit. Takes a read connection, then
// the cache's read lock; the caller holds neither.
[[nodiscard]] Status visit_admissible(VelmoraDB& e, const RecallQuery& q, const std::vector<std::string>& rids,
                                      const std::function<void(std::size_t, const RecordMeta&, double)>& visit);
// The same visit, in the same order with the same similarities, for records known by their
// rowids too (rowids[idx] names rids[idx]; `visit` is given the cache's own rid): the entries
// are found through the cache's rowid slots and, when the vector index holds every vector
// they need, each vector is scored where the index holds it, without a copy and without a
// lookup of the rid in the cache's map; otherwise as visit_admissible. `visit` runs under the
// cache's read lock. Same errors and locks as visit_admissible.
[[nodiscard]] Status visit_admissible_rowids(
    VelmoraDB& e, const RecallQuery& q, std::span<const std::int64_t> rowids, const std::vector<std::string>& rids,
    const std::function<void(std::size_t, std::string_view, const RecordMeta&, double)>& visit);

struct FullTextOutcome {
  LexByRid lex_by_rid;
  bool ran = false;
};
// What the full-text lane finds from the query and the store alone, before it meets the pool:
// its keywords' reads, classified and cut, and the lexical strength of every rid they gave.
struct FullTextCollection {
  bool ran = false;               // the query has keywords
  std::vector<std::string> rids;  // every rid the reads gave, once each, in first-sighting order
  std::vector<std::int64_t> rowids;  // rowids[pos]: the memories rowid of rids[pos]
  std::vector<double> lex;        // lex[pos]: the lexical strength of rids[pos]
  LexByRid lex_by_rid;
  EarlyAdmission early;           // built by admit_full_text
  std::optional<EngineError> read_error;  // a match or rid read failed: apply_full_text fails with it
};
// The lane's pool-free part, on an unencrypted store with a query text; see lexical.cpp for the
// queries. Reads through a read connection (only for rowids the cache has not met, or when the
// mirror cannot answer), the graph lock shared, the metadata cache and the mirror; writes
// nothing but the cache's rowid slots. Safe on any thread that holds none of those locks and
// not the writer. A read that fails is kept in read_error (the rest of the collection is then
// empty) and fails apply_full_text.
[[nodiscard]] FullTextCollection collect_full_text(VelmoraDB& e, const RecallQuery& q);
// Admits every collected record as the pool part admits those that are not pooled (the
// request filter, the vector, the similarity floor, the keyword boost), into found.early. Never
// fails (a failed vector read leaves found.early incomplete); pool-free, so safe where
// collect_full_text is, with a context whose trace is null.
void admit_full_text(const AttemptContext& ctx, FullTextCollection& found);
// The pool's part: the keyword boost of pooled candidates the collection found and new
// candidates for the others (those of found.early when it is complete). Only a failed
// embedding load is an error.
[[nodiscard]] Result<FullTextOutcome> apply_full_text(const AttemptContext& ctx, FullTextCollection found,
                                                      PoolSlots& slots);
// Both parts one after the other.
[[nodiscard]] Result<FullTextOutcome> full_text_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);


// Lifts up to three strong keyword or claim matches from below the top_k cut to just above it.
// The pool is ranked first (sort_by_rank with `head`, at least top_k): the candidates past the
// head may stay in any order, as long as no rid is pooled twice.
void reserve_keyword_slots(std::vector<RecallCandidate>& pool, const LexByRid& lex_by_rid, std::uint64_t top_k,
                           std::size_t head = std::numeric_limits<std::size_t>::max());

// --- knowledge-graph lanes (recall_graph.cpp) ---

// The keyword list after the query anchors: words naming a person of the query leave it
// (unless none would remain), and a collective noun ("team", "group", ...) adds the name words
// of up to 15 persons within two hops of the entities the query names. Takes the graph lock
// shared.
[[nodiscard]] std::vector<std::string> anchor_fts_keywords(VelmoraDB& e, std::vector<std::string> keywords,
                                                           std::string_view query_text);
[[nodiscard]] std::vector<GraphMention> keep_person_entities(const std::vector<GraphMention>& mentions);
[[nodiscard]] bool anchor_is_person(const std::vector<GraphMention>& mentions);
// Lower-cased mention name -> 1 / (ln(max(count, 1)) + 1); a later mention of the same
// lower-cased name wins.
[[nodiscard]] std::unordered_map<std::string, double> entity_term_weights(const std::vector<GraphMention>& mentions);

// One claim that leads to a memory: the claim's source memory and the signal stating it.
struct ClaimHit {
  std::string rid;
  std::string signal;
  bool operator==(const ClaimHit&) const = default;
};
// "claims_match: {src} -[NOT ]{rel_type}-> {dst} (anchor {anchor})", "NOT " for a negative
// polarity.
[[nodiscard]] std::string claim_signal_text(std::string_view src, std::string_view rel_type, std::string_view dst,
                                            std::int64_t polarity, std::string_view anchor);
// The claims of the (at most 4) most mentioned entities that the tokens name, newest first,
// 24 per anchor, each source memory once (first anchor, newest claim). Live claims with a
// source memory only, of `namespace_` when given; claims with a noise endpoint are passed
// over. Best effort: a statement that cannot be prepared ends the list, an anchor whose rows
// cannot be read adds nothing. The caller holds the graph lock shared and owns `conn`.
[[nodiscard]] std::vector<ClaimHit> claims_lane_query(Connection& conn, const GraphIndex& g,
                                                      std::span<const std::string> tokens,
                                                      const std::optional<std::string>& namespace_);
// The claims lane's hits, at most this many.
inline constexpr std::size_t kMaxClaimAnchors = 4;
inline constexpr std::size_t kClaimRowsPerAnchor = 24;
inline constexpr std::size_t kMaxClaimHits = kMaxClaimAnchors * kClaimRowsPerAnchor;

// What the claims lane finds from the query, the graph and the store alone, before it meets
// the pool.
struct ClaimsCollection {
  std::vector<ClaimHit> hits;
  EarlyAdmission early;  // built by admit_claims
};
// The claims of the query text's entities (claims_lane_query). Best effort: never fails. Takes
// the graph lock shared and, inside it, a read connection; pool-free, so safe on any thread
// that holds neither and not the writer.
[[nodiscard]] ClaimsCollection collect_claims(VelmoraDB& e, const RecallQuery& q);
// Admits every hit's memory as the pool part admits those that are not pooled, into
// found.early. Never fails; pool-free (a context whose trace is null will do).
void admit_claims(const AttemptContext& ctx, ClaimsCollection& found);
// The pool's part: marks pooled memories that a hit came from and admits the others (those of
// found.early when it is complete). Only a failed embedding load is an error.
[[nodiscard]] Status apply_claims(const AttemptContext& ctx, ClaimsCollection found, PoolSlots& slots);
// Both parts one after the other. Does nothing without a query text; runs on encrypted stores too.
[[nodiscard]] Status claims_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

// Where the graph lane starts: the anchor names (at most 8), the lane weight and the term
// weights of the mentions (empty without mentions).
struct GraphAnchors {
  std::vector<std::string> anchors;
  double weight = 0.0;
  std::unordered_map<std::string, double> term_weights;
};
// From the query text's mentions (weight 0.2 with a person, else 0.12 for one mention, 0.15
// for more), widened by a collective noun (weight at least 0.2); without a query text, from the
// entities of the three best pooled memories (weight 0.05). The caller holds the graph lock.
[[nodiscard]] GraphAnchors graph_lane_anchors(const GraphIndex& g, const std::optional<std::string>& query_text,
                                              const std::vector<RecallCandidate>& pool);
// Lifts pooled candidates linked to entities within two hops of the anchors and admits up to
// 5 x max(top_k, 1) memories of those entities that no lane found. Only a failed embedding load
// is an error. Holds the graph lock shared throughout, the metadata-cache read lock inside it.
[[nodiscard]] Status graph_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

// A why_retrieved text as the debug capture writes it: on an encrypted store the claims and
// graph signals keep only their prefix, since they name entities taken from sealed text.
[[nodiscard]] std::string capture_signal(std::string_view why, bool sealed_store);

// --- explain trace (recall_explain.cpp) ---

// Where a lane's candidate count comes from when the trace is built after fusion.
enum class LaneCount : std::uint8_t {
  Given,     // the count the lane passed to ran()
  AddedRids, // the distinct rids the lane recorded with added()
  PoolRows,  // the fused pool's rows whose lanes_admitted names the lane
};

// What the lanes of one explained attempt report: each lane says, where its gate is decided,
// whether it ran (and how its candidates are counted) or why it did not; the lanes whose
// candidates are known only by rid record those rids. Only an explained recall creates one, so
// a plain recall does none of this work. Lives on the caller's thread for one attempt.
class LaneRecorder {
 public:
  void ran(std::string_view lane, LaneCount how, std::uint64_t given = 0);
  void never_ran(std::string_view lane, std::string reason);
  void added(std::string_view lane, const std::string& rid);
  [[nodiscard]] bool was_added(std::string_view lane, const std::string& rid) const;

  struct Report {
    bool ran = false;
    LaneCount how = LaneCount::Given;
    std::uint64_t given = 0;
    std::optional<std::string> reason;
  };
  [[nodiscard]] const std::map<std::string, Report, std::less<>>& reports() const { return reports_; }
  [[nodiscard]] std::size_t added_count(std::string_view lane) const;

 private:
  std::map<std::string, Report, std::less<>> reports_;
  std::map<std::string, std::unordered_set<std::string>, std::less<>> added_;
};

// Reports a lane that runs exactly when `runs`: ran (counted from the pool) or never ran with
// `reason`. For the lanes whose count is the pool's rows (claims, graph).
void report_gate(LaneRecorder* rec, std::string_view lane, bool runs, std::string_view reason);

// The trace of an attempt that found an empty index: only "vector", ran_empty.
[[nodiscard]] RecallExplain empty_index_trace();
// The trace of the fused pool (sorted, quotas applied), before diversification.
[[nodiscard]] RecallExplain fused_pool_trace(const std::vector<RecallCandidate>& pool, const LexByRid& lex_by_rid,
                                             const LaneRecorder& rec, double sentiment);
// Marks the pool rows whose rids are among `results`.
void mark_selected(RecallExplain& trace, const std::vector<RecallResult>& results);
// The lanes a candidate was admitted by (its lane bits), in the trace's fixed order.
[[nodiscard]] std::vector<std::string> lanes_admitted(const RecallCandidate& c);

// The attempt loop of `recall` under the span `span_name`. With a slot, each attempt records its
// lanes, and the slot (emptied first) holds the trace of the attempt whose results come back.
[[nodiscard]] Result<std::vector<RecallResult>> run_recall(VelmoraDB& e, const RecallQuery& q,
                                                           std::string_view span_name,
                                                           std::optional<RecallExplain>* slot);
// The fields of the recall spans: the request's arguments, the query text as its length only.
[[nodiscard]] diag::Fields recall_span_fields(const RecallQuery& q);

// --- valence lane and lexical rescue (recall_valence.cpp) ---

// At most this many records are scored by the valence lane, and read by the rescue query.
inline constexpr std::size_t kValenceLaneLimit = 30;
inline constexpr std::size_t kRescueRowLimit = 30;
// The rescue runs while no pooled candidate scores at least this.
inline constexpr double kRescueThreshold = 0.55;

// The first 56 words of keyword_stop_words ("an" .. "them").
[[nodiscard]] std::span<const std::string_view> rescue_stop_words();
[[nodiscard]] std::vector<std::string> extract_rescue_keywords(std::string_view text);
// Every keyword's terms joined with " OR ", no parentheses; empty for no keywords.
[[nodiscard]] std::string rescue_match_expression(const std::vector<std::string>& keywords);
// The largest non-NaN score of the pool, not below 0.
[[nodiscard]] double best_pool_score(const std::vector<RecallCandidate>& pool);

struct ValenceScanContext {
  const PoolSlots& pooled;
  double sentiment = 0.0;
  const RecallQuery& q;
};
[[nodiscard]] bool valence_scan_filter(const std::string& rid, const RecordMeta& m, const ValenceScanContext& ctx);
// Adds important same-sign emotional memories for a query with a clear sentiment (|s| > 0.5).
// Only the embedding load fails it.
[[nodiscard]] Status valence_scan_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);
// One broad full-text query when the pool is weak (best score below kRescueThreshold); the
// caller runs it only with a query text on an unencrypted store. A failed match read or embedding
// load fails it.
[[nodiscard]] Status lexical_rescue_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool);

// --- the pipeline's pieces the rooms share (admission.cpp, serving.cpp, candidate_vectors.cpp) ---

// Keeps the first `keep` candidates of the pool; the rid buffers of the others go to this
// thread's spares, for the candidates its next admissions build.
void drop_pool_tail(std::vector<RecallCandidate>& pool, std::size_t keep);

// One served result's stored row as hydration reads it.
struct HydratedRow {
  std::string text;
  std::string metadata;
  AgeRow age;
};
// The stored text and metadata text of each of `rids`, by position (nullopt: no row has that
// rid), decrypted on an encrypted store. A rid given twice gets the same row at both places.
// Read connections, IN-lists of at most kInListMaxWidth rids. Database, Encryption.
[[nodiscard]] Result<std::vector<std::optional<HydratedRow>>> hydrate_rows(VelmoraDB& e,
                                                                           const std::vector<std::string>& rids);

// load_candidate_vectors for rids the caller keeps alive (views), with the same answers.
[[nodiscard]] Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, std::span<const std::string_view> rids);

// --- snippet (best spans) ---

[[nodiscard]] std::vector<std::string> snippet_terms(std::string_view query_text);
[[nodiscard]] std::vector<BestSpan> span_windows(std::string_view text, std::size_t window);
void compute_best_span(std::vector<RecallResult>& results, const std::unordered_map<std::string, std::uint32_t>& hits,
                       const std::optional<std::string>& query_text, std::size_t window);
// 700 when the measured window is unknown (0) or unbounded (the largest value).
[[nodiscard]] std::size_t span_window_bytes(std::size_t measured);

// --- impressions and reinforcement ---

// FNV-1a 64 over the query vector's little-endian f32 bytes, 16 lower-case hex digits.
[[nodiscard]] std::string query_hash(std::span<const float> embedding);
[[nodiscard]] Result<std::string> log_recall_impressions(VelmoraDB& e, const std::vector<RecallResult>& results,
                                                         std::span<const float> query_embedding,
                                                         const std::optional<std::string>& ns, std::int64_t generation);
// The impressions of a served list (a fresh episode id; no rows for an empty list), and their
// insertion with the writer held: rows before a failing one stay. Database.
[[nodiscard]] ImpressionBatch build_impressions(const std::vector<RecallResult>& results,
                                                std::span<const float> query_embedding,
                                                const std::optional<std::string>& ns, std::int64_t generation);
[[nodiscard]] Status insert_impressions(WriterGuard& w, const ImpressionBatch& b);
[[nodiscard]] Status reinforce_recalled(VelmoraDB& e, const std::string& rid);
// The UPDATE of one reinforced record and its "reinforce" op-log row, with the writer held.
// `updated` says whether the UPDATE ran (an op-log error leaves it in place). Database, or the
// op-log's error.
[[nodiscard]] Status reinforce_row(VelmoraDB& e, WriterGuard& w, const std::string& rid, double half_life, double now,
                                   std::int64_t generation, bool& updated);
// Reinforces every rid in one writer hold and one transaction; one outcome per rid, in order.
// A failed commit fails every rid and leaves the cache untouched.
[[nodiscard]] std::vector<Status> reinforce_recalled_all(VelmoraDB& e, std::span<const std::string> rids);
// The "reinforce" op's payload {half_life, last_access, local_only: true, rid} as canonical_json
// writes it, put together from the serializer's own value texts without building the object.
// Serialization when the rid is not valid UTF-8, as canonical_json.
[[nodiscard]] Result<std::string> reinforce_payload_text(double half_life, double last_access, const std::string& rid);

}  // namespace velmoradb
