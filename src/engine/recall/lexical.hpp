// The full-text lane: the query's keywords against the FTS5 index over memory text (or its
// in-memory mirror), a keyword boost for the pooled candidates that match, new candidates for
// the matches the other lanes missed and the lexical strength of every match; and the keyword
// reserve of fusion. Private to engine/recall; defined in lexical.cpp.
//
// Reads read connections, the graph lock shared (the query anchors), the metadata cache under
// its read lock and the full-text mirror; touches only the cache's rowid slots and the pool it
// is handed. A read that fails fails the recall (FullTextCollection::read_error). Threads: the
// collection and its admission (collect_full_text, admit_full_text) run on a lane worker
// beside the search, or on the recall's thread in its place; the pool part, the whole lane and
// the reserve run on the recall's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_internal.hpp"

namespace velmoradb {

class PoolSlots;
struct VelmoraDB;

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

// Test seam: while set, the lane's cuts classify every match (as before they stopped early), so
// that a test can compare the two. Never reachable through a user setting.
void exhaustive_full_text_cuts_for_test(bool on);

// The most entries keep_lex_entries holds for a thread (a full-text collection names a few
// hundred records).
inline constexpr std::size_t kSpareLexMax = 4096;
// Keeps the entries of a finished recall's lexical strengths for the next full-text collection
// on this thread (the larger of the two maps when one is kept already, up to kSpareLexMax
// entries); `lex` is left empty or as it was. Its values never reach another map: each kept
// entry is given a rid and a strength again before it is used.
void keep_lex_entries(LexByRid&& lex);
// The entries keep_lex_entries holds for this thread, taken (this thread keeps none): for a
// collection about to run on another thread, which keeps them there (keep_lex_entries).
[[nodiscard]] LexByRid take_lex_entries();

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

}  // namespace velmoradb
