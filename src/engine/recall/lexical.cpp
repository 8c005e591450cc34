// The full-text lane: keywords of the query text (keywords.cpp) against the FTS5 index over
// memory text, a keyword boost for pooled candidates that match, new candidates for matches the
// other lanes missed, and the lexical strength of every match; also the keyword reserve of
// fusion.
//
// A full-text read that fails (a statement that cannot be prepared or stepped, a missing index)
// fails the recall: the read stops there, its error is kept as the thread's read error
// (note_read_error), and the lane's pool part (apply_full_text) or the rescue returns it. A
// store whose index cannot be queried never passes for one with no lexical matches. Caller
// text only ever reaches SQL as a bound MATCH expression whose terms are all quoted strings.
//
// Per-thread state: LaneScratch (lane_scratch), the lane's working vectors and its first read
// error, on each thread that runs the lane (a recall's thread or a lane worker), kept from one
// recall to the next since a broad expression matches tens of thousands of rows. The read error
// is reset when a collection starts and taken when it ends. Each vector is refilled by the one
// step that uses it and never trimmed: it keeps the size of the largest match set the thread has
// seen (up to every row of the store, some 150 bytes a row over all of them) and holds the last
// recall's rows until the next; all of it is freed when the thread exits. With it, the entries of
// a finished recall's lexical strengths (keep_lex_entries, at most kSpareLexMax), for the next
// map built on that thread.
#include "engine/recall/lexical.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/recall/match_cuts.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_graph.hpp"
#include "engine/recall/recall_internal.hpp"

namespace velmoradb {
namespace {

// Every full-text read of the lane asks the index alone for the matches of an expression and
// their BM25 ranks ("SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1", in the
// index's own order: rowid ascending) and takes the status, type, namespace and importance of
// each match from the metadata cache, which holds exactly those columns of every record that
// is not tombstoned. Joining memories in SQL instead costs a table seek per match, as much as
// the ranks themselves on a broad expression. The rows are the ones the statements of the lane
// give ("... FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE
// memories_fts MATCH ?1 AND m.consolidation_status = 'active' [AND m.type = ..] [AND
// m.namespace = ..] ... ORDER BY .. LIMIT .."): the cuts below keep tied rows in scan order,
// as those statements do. Once the engine's mirror of the index (text_index) is built it
// answers the same read in memory, rows and ranks identical, without FTS5 computing bm25()
// through its auxiliary-function interface for every match; an expression it cannot answer
// exactly, or a mirror not built yet, goes to FTS5.
constexpr const char* kMatchSql = "SELECT rowid, rank FROM memories_fts WHERE memories_fts MATCH ?1";
constexpr const char* kRidsSql = "SELECT rowid, rid FROM memories WHERE rowid IN ({})";

// One active match of the request's type and namespace.
struct FtsMatch {
  std::int64_t rowid = 0;
  double rank = 0.0;
  double importance = 0.0;
};

// Keeps the first failure of the reads below for the caller that runs them, on this thread.
void note_read_error(EngineError error);

// The rids of rowids the cache has not met yet, read from memories in chunks; a failed read
// gives what was read before it and is noted (note_read_error), failing the lane's caller.
std::vector<std::pair<std::int64_t, std::string>> read_rids(VelmoraDB& e, const std::vector<std::int64_t>& rowids) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (std::size_t begin = 0; begin < rowids.size(); begin += kInListMaxWidth) {
    const std::size_t n = std::min(kInListMaxWidth, rowids.size() - begin);
    auto conn = e.read_conn();
    auto stmt = conn->prepare(fmt::format(kRidsSql, in_list_placeholders(in_list_width(n))));
    if (!stmt) {
      note_read_error(stmt.error());
      return out;
    }
    for (std::size_t idx = 0; idx < n; ++idx) stmt->bind(static_cast<int>(idx + 1), rowids[begin + idx]);
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        note_read_error(row.error());
        return out;
      }
      if (!*row) break;
      if (stmt->column_type(1) == SQLITE_TEXT) out.emplace_back(stmt->int64(0), stmt->text(1));
    }
  }
  return out;
}

// The matches of one expression as the index gives them: rowids in scan order with their ranks.
using RawMatches = std::vector<RankedRow>;

// Storage the lane's reads reuse from one recall to the next: a broad expression matches tens
// of thousands of rows, and vectors of that size allocated and freed per recall cost page
// faults and the allocator's consolidation on every query. One per thread, since the lane runs
// on whichever thread recalls, concurrently with other recalls. Each member is used by one
// step at a time, so no two live results share one.
struct LaneScratch {
  RawMatches any;                                  // the OR expression's rows from the mirror
  std::vector<std::uint8_t> in_every_group;        // of `any`: the row matched every group
  std::vector<std::vector<RankedRow>> group_rows;  // each group's rows alone
  RawMatches all_groups;                           // the rows of `any` that matched every group
  std::vector<std::int64_t> rowids;                // classify_matches
  std::vector<RecordMetaCache::RowidClass> classes;
  std::vector<double> importance;
  std::vector<std::pair<double, std::size_t>> keyed;  // the cuts' keys
  std::vector<std::pair<std::int64_t, std::uint32_t>> sighted;  // the lane's hits by rowid
  std::vector<std::pair<std::uint32_t, double>> records;        // name_hits: first hit, merged rank
  RawMatches first_raw;                                         // the first expression's rows from FTS5
  MatchCuts first_cuts;                                         // the first expression's cuts
  MatchCuts or_cuts;                                            // the OR expression's, when the first fell short
  MatchCuts keyword_cuts;                                       // one group's
  // A finished recall's lexical strengths (keep_lex_entries), whose entries name_hits takes
  // for the next map instead of allocating an entry and a rid for each record.
  LexByRid spare_lex;
  // The first read that failed since the caller cleared it: the helpers between the reads and
  // the lane's callers return plain rows, so the failure waits here until the caller asks.
  std::optional<EngineError> read_error;
};

LaneScratch& lane_scratch() {
  thread_local LaneScratch scratch;
  return scratch;
}

void note_read_error(EngineError error) {
  std::optional<EngineError>& first = lane_scratch().read_error;
  if (!first) first = std::move(error);
}

// A failure of the index read yields the rows collected so far and is noted.
RawMatches read_matches(VelmoraDB& e, const std::string& match) {
  // The in-memory mirror gives FTS5's rows and ranks without FTS5 ranking every match.
  if (std::optional<std::vector<RankedRow>> mirrored = e.text_index.match(match)) return std::move(*mirrored);
  RawMatches out;
  auto conn = e.read_conn();
  auto stmt = conn->prepare(kMatchSql);
  if (!stmt) {
    note_read_error(stmt.error());
    return out;
  }
  stmt->bind(1, match);
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      note_read_error(row.error());
      break;
    }
    if (!*row) break;
    const int t = stmt->column_type(1);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) continue;
    out.push_back(RankedRow{stmt->int64(0), stmt->real(1)});
  }
  return out;
}

using RowidClass = RecordMetaCache::RowidClass;

// The class of each of `rowids` (In, with its importance, or Out), the rids of rowids the
// cache has not met read first.
void classify_rowids(VelmoraDB& e, std::span<const std::int64_t> rowids, const std::optional<std::string>& type,
                     const std::optional<std::string>& ns, std::vector<RowidClass>& classes,
                     std::vector<double>& importance) {
  e.meta_cache.classify_active_rowids(rowids, type, ns, classes, importance);
  std::vector<std::int64_t> unknown;
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (classes[pos] == RowidClass::Unknown) unknown.push_back(rowids[pos]);
  if (!unknown.empty()) {
    // Records the cache has not met through this index yet (the first full-text recalls after
    // an open, new records): their rids once, then classified like the others.
    e.meta_cache.note_rowids(read_rids(e, unknown));
    std::vector<RowidClass> again;
    std::vector<double> again_importance;
    e.meta_cache.classify_active_rowids(unknown, type, ns, again, again_importance);
    std::size_t next = 0;
    for (std::size_t pos = 0; pos < rowids.size(); ++pos) {
      if (classes[pos] != RowidClass::Unknown) continue;
      classes[pos] = again[next];
      importance[pos] = again_importance[next];
      ++next;
    }
  }
}

// The active matches of the request's type and namespace, in scan order, into `out`.
void classify_into(VelmoraDB& e, std::span<const RankedRow> raw, const std::optional<std::string>& type,
                   const std::optional<std::string>& ns, std::vector<FtsMatch>& out) {
  LaneScratch& s = lane_scratch();
  std::vector<std::int64_t>& rowids = s.rowids;
  rowids.resize(raw.size());
  for (std::size_t pos = 0; pos < raw.size(); ++pos) rowids[pos] = raw[pos].rowid;
  std::vector<RowidClass>& classes = s.classes;
  std::vector<double>& importance = s.importance;
  classify_rowids(e, rowids, type, ns, classes, importance);
  std::size_t in_rows = 0;
  for (RowidClass c : classes) in_rows += c == RowidClass::In ? 1 : 0;
  out.clear();
  out.reserve(in_rows);
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (classes[pos] == RowidClass::In) out.push_back(FtsMatch{rowids[pos], raw[pos].rank, importance[pos]});
}

std::vector<FtsMatch> classify_matches(VelmoraDB& e, std::span<const RankedRow> raw,
                                       const std::optional<std::string>& type, const std::optional<std::string>& ns) {
  std::vector<FtsMatch> out;
  classify_into(e, raw, type, ns, out);
  return out;
}

std::atomic<bool> g_exhaustive_cuts_for_test{false};

// The greatest importance of any cached record, when every importance is a finite number (the
// mean is finite only then): no match the cuts classify In can exceed it. Nothing otherwise, or
// under the test seam: the cuts then classify every match.
std::optional<double> importance_ceiling(VelmoraDB& e) {
  if (g_exhaustive_cuts_for_test.load(std::memory_order_relaxed)) return std::nullopt;
  const std::optional<double> mean = e.meta_cache.mean_importance();
  if (!mean || !std::isfinite(*mean)) return std::nullopt;
  double top = std::numeric_limits<double>::quiet_NaN();
  e.meta_cache.walk_by_importance(-std::numeric_limits<double>::infinity(), [&](const std::string&, const RecordMeta& m) {
    top = m.importance;
    return false;
  });
  if (!std::isfinite(top)) return std::nullopt;
  return top;
}

// Prepares `cuts` over `raw` (which must outlive them): the rows they classify are classified
// as classify_into does, the rids the cache has not met read first.
void start_cuts(VelmoraDB& e, MatchCuts& cuts, std::span<const RankedRow> raw, const std::optional<std::string>& type,
                const std::optional<std::string>& ns, std::optional<double> ceiling) {
  cuts.reset(raw, ceiling, [&e, &type, &ns](std::span<const std::int64_t> rowids, std::span<MatchClass> out) {
    LaneScratch& s = lane_scratch();
    classify_rowids(e, rowids, type, ns, s.classes, s.importance);
    for (std::size_t pos = 0; pos < rowids.size(); ++pos)
      out[pos] = MatchClass{s.classes[pos] == RowidClass::In, s.importance[pos]};
  });
}

// Every active match of one expression of the request's type and namespace, in scan order.
std::vector<FtsMatch> run_fts_matches(VelmoraDB& e, const std::string& match, const std::optional<std::string>& type,
                                      const std::optional<std::string>& ns) {
  return classify_matches(e, read_matches(e, match), type, ns);
}

// The `limit` matches of the smallest key, ties in scan order (the positions break them), as
// rows: the lane keeps rowids until the end, where each record it kept is named once.
std::vector<RankedRow> cut_by_key(const std::vector<FtsMatch>& matches, std::size_t limit,
                                  std::vector<std::pair<double, std::size_t>>& order) {
  const std::size_t take = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end());
  std::vector<RankedRow> rows;
  rows.reserve(take);
  for (std::size_t pos = 0; pos < take; ++pos) {
    const FtsMatch& m = matches[order[pos].second];
    rows.push_back(RankedRow{m.rowid, m.rank});
  }
  return rows;
}

// The rows with their rids, for the readers outside the lane.
std::vector<FtsHit> with_rids(VelmoraDB& e, const std::vector<RankedRow>& rows) {
  std::vector<std::int64_t> rowids;
  rowids.reserve(rows.size());
  for (const RankedRow& r : rows) rowids.push_back(r.rowid);
  std::vector<std::string> rids = e.meta_cache.rids_of_rowids(rowids);
  std::vector<FtsHit> hits;
  hits.reserve(rows.size());
  for (std::size_t pos = 0; pos < rows.size(); ++pos) hits.push_back(FtsHit{std::move(rids[pos]), rows[pos].rank});
  return hits;
}

// The per-keyword rows of one group, as fts_keyword_hits: the group's matches given (the
// mirror's rows of the group alone), or read.
std::vector<RankedRow> keyword_rows(VelmoraDB& e, const std::string& group, const std::optional<std::string>& type,
                                    const std::optional<std::string>& ns, std::optional<double> ceiling,
                                    const std::vector<RankedRow>* given = nullptr) {
  RawMatches read;
  if (given == nullptr) read = read_matches(e, group);
  MatchCuts& cuts = lane_scratch().keyword_cuts;
  start_cuts(e, cuts, given != nullptr ? std::span<const RankedRow>(*given) : std::span<const RankedRow>(read), type,
             ns, ceiling);
  return cuts.important(0.5, kKeywordLimit);
}

}  // namespace

FtsFirstQueries fts_first_queries(VelmoraDB& e, const std::string& match, std::uint64_t limit, double threshold,
                                  const std::optional<std::string>& type, const std::optional<std::string>& ns) {
  const RawMatches raw = read_matches(e, match);
  MatchCuts& cuts = lane_scratch().first_cuts;
  start_cuts(e, cuts, raw, type, ns, importance_ceiling(e));
  std::vector<RankedRow> ranked = cuts.ranked(static_cast<std::size_t>(limit));
  std::vector<RankedRow> important = cuts.important(threshold, kImportantLimit);
  return FtsFirstQueries{with_rids(e, ranked), with_rids(e, important)};
}

std::vector<FtsHit> fts_keyword_hits(VelmoraDB& e, const std::string& group, const std::optional<std::string>& type,
                                     const std::optional<std::string>& ns) {
  return with_rids(e, keyword_rows(e, group, type, ns, importance_ceiling(e)));
}

void exhaustive_full_text_cuts_for_test(bool on) { g_exhaustive_cuts_for_test.store(on); }

Result<std::vector<std::string>> fts_rids_by_importance(VelmoraDB& e, const std::string& match,
                                                        const std::optional<std::string>& type,
                                                        const std::optional<std::string>& ns, std::size_t limit) {
  lane_scratch().read_error.reset();
  const std::vector<FtsMatch> matches = run_fts_matches(e, match, type, ns);
  if (std::optional<EngineError> failed = std::exchange(lane_scratch().read_error, std::nullopt))
    return fail(std::move(*failed));
  std::vector<std::pair<double, std::size_t>>& keyed = lane_scratch().keyed;
  keyed.resize(matches.size());
  for (std::size_t pos = 0; pos < matches.size(); ++pos) {
    const double imp = matches[pos].importance;
    keyed[pos] = {std::isnan(imp) ? std::numeric_limits<double>::infinity() : -imp, pos};
  }
  std::vector<std::int64_t> rowids;
  for (const RankedRow& r : cut_by_key(matches, limit, keyed)) rowids.push_back(r.rowid);
  return e.meta_cache.rids_of_rowids(rowids);
}

std::vector<std::string> drop_pooled_rids(const std::vector<std::string>& rids,
                                         const std::unordered_set<std::string>& pooled) {
  std::vector<std::string> out;
  for (const std::string& r : rids)
    if (!pooled.count(r)) out.push_back(r);
  return out;
}

namespace {

// The records of the lane's hits, once each in first-sighting order, and their lexical
// strengths, into `found` (rowids, rids, lex, lex_by_rid): as normalize_min_scores over the
// hits named by rid, a rowid standing for its rid. A record's ranks are merged in the order the
// hits give them (the smaller wins, a NaN loses to any number), so its rank is the same value,
// bit for bit.
void name_hits(VelmoraDB& e, const std::vector<RankedRow>& all_hits, FullTextCollection& found) {
  std::vector<std::pair<std::int64_t, std::uint32_t>>& sighted = lane_scratch().sighted;  // (rowid, hit position)
  sighted.clear();
  for (std::size_t pos = 0; pos < all_hits.size(); ++pos)
    sighted.emplace_back(all_hits[pos].rowid, static_cast<std::uint32_t>(pos));
  std::sort(sighted.begin(), sighted.end());
  // Each record's first hit and merged rank, then the records in the order of their first hits.
  std::vector<std::pair<std::uint32_t, double>>& records = lane_scratch().records;
  records.clear();
  for (std::size_t at = 0; at < sighted.size();) {
    const std::int64_t rowid = sighted[at].first;
    double best = all_hits[sighted[at].second].rank;
    const std::uint32_t first_hit = sighted[at].second;
    for (++at; at < sighted.size() && sighted[at].first == rowid; ++at) {
      merge_smaller_rank(best, all_hits[sighted[at].second].rank);
    }
    records.emplace_back(first_hit, best);
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.rowids.reserve(records.size());
  found.lex.reserve(records.size());
  for (const auto& [first_hit, best] : records) {
    found.rowids.push_back(all_hits[first_hit].rowid);
    found.lex.push_back(best);
  }
  normalize_min_values(found.lex);
  found.rids = e.meta_cache.rids_of_rowids(found.rowids);
  found.lex_by_rid.reserve(found.rids.size());
  // Each entry is a spare one where there is one: its rid's buffer is reused, and the map is
  // built by the same insertions into the same buckets as with new entries.
  LexByRid& spare = lane_scratch().spare_lex;
  for (std::size_t pos = 0; pos < found.rids.size(); ++pos) {
    if (spare.empty()) {
      found.lex_by_rid.emplace(found.rids[pos], found.lex[pos]);
      continue;
    }
    LexByRid::node_type entry = spare.extract(spare.begin());
    entry.key() = found.rids[pos];
    entry.mapped() = found.lex[pos];
    found.lex_by_rid.insert(std::move(entry));
  }
}

}  // namespace

FullTextCollection collect_full_text(VelmoraDB& e, const RecallQuery& q) {
  FullTextCollection found;
  lane_scratch().read_error.reset();
  std::vector<std::string> keywords =
      anchor_fts_keywords(e, extract_keywords(*q.query_text), *q.query_text);
  if (keywords.empty()) return found;
  found.ran = true;

  std::vector<std::string> groups;
  groups.reserve(keywords.size());
  for (const std::string& k : keywords) groups.push_back(term_group(k));
  const std::optional<std::string> and_expr =
      groups.size() >= 2 ? std::optional<std::string>(join_fts_terms(groups, " AND ")) : std::nullopt;
  const std::string or_expr = join_fts_terms(groups, " OR ");
  const std::string& first = and_expr ? *and_expr : or_expr;

  const std::size_t n = e.meta_cache.size();
  const std::uint64_t limit = std::min<std::uint64_t>(std::max<std::uint64_t>(n / 100, 30), kRankedLimitMax);
  // The cache keeps the importance sum up to date, so the mean costs no walk over the records.
  double threshold = 0.5;
  if (const std::optional<double> mean = e.meta_cache.mean_importance()) threshold = std::max(0.7 * *mean, 0.25);

  const bool typed = q.memory_type.has_value();
  const bool ns = q.namespace_.has_value();
  // Every hit of every read, in the order the reads give them, by rowid: each record is named
  // (its rid copied from the cache) once, at the end.
  std::vector<RankedRow> all_hits;

  // The per-keyword queries only return active records above importance 0.5 of the request's
  // type and namespace. When the cache holds none (a store of default importances), every one
  // of them would scan all its keyword's matches to return nothing, so they are not run.
  bool any_above_half = false;
  e.meta_cache.walk_by_importance(0.5, [&](const std::string&, const RecordMeta& m) {
    if (!(m.importance > 0.5)) return false;
    any_above_half = m.consolidation_status == "active" && (!typed || m.memory_type == *q.memory_type) &&
                     (!ns || m.namespace_ == *q.namespace_);
    return !any_above_half;
  });
  const bool per_keyword = groups.size() >= 2 && any_above_half;

  // With two groups or more the lane may need the AND and the OR expression of the same groups
  // and each group alone. The mirror answers all of them from one evaluation of the OR (the
  // rows of the AND are those that matched every group, ranks unchanged; a group alone sums
  // its own phrases); the OR's matches are classified only when a fallback needs them. From
  // FTS5 each is its own read, the OR only when needed. Each cut classifies only the matches
  // that can still enter it (MatchCuts).
  LaneScratch& scratch = lane_scratch();
  const std::optional<double> ceiling = importance_ceiling(e);
  const RawMatches* first_raw = nullptr;
  const RawMatches* or_raw = nullptr;  // the OR's rows when the mirror gave them
  std::vector<std::vector<RankedRow>>& group_rows = scratch.group_rows;
  group_rows.clear();
  if (and_expr &&
      e.text_index.match_any(or_expr, scratch.any, scratch.in_every_group, per_keyword ? &group_rows : nullptr)) {
    or_raw = &scratch.any;
    RawMatches& all_groups = scratch.all_groups;
    all_groups.clear();
    for (std::size_t pos = 0; pos < scratch.any.size(); ++pos)
      if (scratch.in_every_group[pos]) all_groups.push_back(scratch.any[pos]);
    first_raw = &all_groups;
  }
  if (!or_raw) {
    scratch.first_raw = read_matches(e, first);
    first_raw = &scratch.first_raw;
  }
  start_cuts(e, scratch.first_cuts, *first_raw, q.memory_type, q.namespace_, ceiling);
  // The OR's rows are read (from FTS5) at most once, only when a cut of the AND came out short.
  std::vector<RankedRow> hits = scratch.first_cuts.ranked(static_cast<std::size_t>(limit));
  std::vector<RankedRow> important = scratch.first_cuts.important(threshold, kImportantLimit);
  const bool or_ranked = and_expr && hits.size() < 5;
  const bool or_important = and_expr && important.size() < 10;
  if (or_ranked || or_important) {
    RawMatches read;  // the OR's rows when the mirror did not give them
    if (!or_raw) read = read_matches(e, or_expr);
    start_cuts(e, scratch.or_cuts, or_raw ? std::span<const RankedRow>(*or_raw) : std::span<const RankedRow>(read),
               q.memory_type, q.namespace_, ceiling);
    if (or_ranked) hits = scratch.or_cuts.ranked(static_cast<std::size_t>(limit));
    if (or_important) {
      // A rowid names one record and a record one rowid, so rowids tell rids apart.
      std::vector<std::int64_t> firsts;
      firsts.reserve(important.size());
      for (const RankedRow& h : important) firsts.push_back(h.rowid);
      std::sort(firsts.begin(), firsts.end());
      for (const RankedRow& h : scratch.or_cuts.important(threshold, kImportantLimit))
        if (!std::binary_search(firsts.begin(), firsts.end(), h.rowid)) important.push_back(h);
    }
  }
  all_hits.reserve(hits.size() + important.size() + (per_keyword ? groups.size() * kKeywordLimit : 0));
  all_hits.insert(all_hits.end(), hits.begin(), hits.end());
  all_hits.insert(all_hits.end(), important.begin(), important.end());

  if (per_keyword) {
    const bool from_one_read = or_raw && group_rows.size() == groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::vector<RankedRow> keyword_hits = keyword_rows(e, groups[g], q.memory_type, q.namespace_, ceiling,
                                                               from_one_read ? &group_rows[g] : nullptr);
      all_hits.insert(all_hits.end(), keyword_hits.begin(), keyword_hits.end());
    }
  }
  found.read_error = std::exchange(scratch.read_error, std::nullopt);
  if (found.read_error) return found;
  name_hits(e, all_hits, found);
  return found;
}

namespace {

// Whether the lane admits a record it found that no other lane pooled: none below the
// similarity floor unless its lexical strength is high.
bool full_text_admits(const AttemptContext& ctx, double similarity, double lex) {
  return !(similarity < ctx.tuning.fts_min_sim && lex < 0.75);
}

// An admitted candidate's keyword boost.
void boost_full_text(const AttemptContext& ctx, RecallCandidate& cand, double similarity, double lex) {
  cand.score += keyword_boost_value(ctx.weights.keyword_boost, similarity, lex, ctx.tuning.keyword_boost);
}

// An admitted candidate's lane, and that the lane admitted it (its texts say so).
void sign_full_text(RecallCandidate& cand) {
  cand.mark(RecallLane::FullText);
  cand.fts_sourced = true;
}

// An admitted candidate's keyword boost and signals.
void mark_full_text(const AttemptContext& ctx, RecallCandidate& cand, double similarity, double lex) {
  boost_full_text(ctx, cand, similarity, lex);
  sign_full_text(cand);
}

// A record the lane found that no other lane pooled, as the lane admits it.
std::optional<RecallCandidate> full_text_candidate(const AttemptContext& ctx, const std::string& rid, const RecordMeta& m,
                                                   double similarity, double lex) {
  if (!full_text_admits(ctx, similarity, lex)) return std::nullopt;
  RecallCandidate cand = admit_candidate_deferred(rid, m, similarity, ctx.now, ctx.sentiment, ctx.weights);
  mark_full_text(ctx, cand, similarity, lex);
  return cand;
}

}  // namespace

void keep_lex_entries(LexByRid&& lex) {
  LexByRid& spare = lane_scratch().spare_lex;
  if (lex.size() <= spare.size() || lex.size() > kSpareLexMax) return;
  spare = std::move(lex);
  lex.clear();
}

LexByRid take_lex_entries() { return std::exchange(lane_scratch().spare_lex, {}); }

void admit_full_text(const AttemptContext& ctx, FullTextCollection& found) {
  EarlyAdmission& early = found.early;
  early = EarlyAdmission{};
  if (!found.ran || found.rids.empty()) {
    early.complete = true;
    return;
  }
  // Reserved up front: a growing vector of candidates moves them all at every doubling.
  early.at.reserve(found.rids.size());
  early.candidates.reserve(found.rids.size());
  // Each candidate is built in its place at the end of the vector (reserved: none moves). Its
  // signals wait for apply_full_text: the ones another lane pooled first are dropped there, and
  // a candidate's signal list is an allocation of its own.
  const Status st = visit_admissible_rowids(
      ctx.e, ctx.q, found.rowids, found.rids, [&](std::size_t pos, std::string_view rid, const RecordMeta& m, double s) {
        if (!full_text_admits(ctx, s, found.lex[pos])) return;
        early.at.push_back(static_cast<std::uint32_t>(pos));
        append_admitted(early.candidates, rid, m, s, ctx.now, ctx.sentiment, ctx.weights);
        boost_full_text(ctx, early.candidates.back(), s, found.lex[pos]);
      });
  if (!st) early = EarlyAdmission{};
  early.complete = st.has_value();
}

Result<FullTextOutcome> apply_full_text(const AttemptContext& ctx, FullTextCollection found, PoolSlots& slots) {
  // A match read that failed fails the recall: the lane's part of the answer would be missing
  // without a word.
  if (found.read_error) return std::unexpected(std::move(*found.read_error));
  FullTextOutcome outcome;
  outcome.ran = found.ran;
  if (!found.ran) return outcome;
  outcome.lex_by_rid = std::move(found.lex_by_rid);
  std::vector<RecallCandidate>& pool = slots.pool();

  // Keyword boost of candidates already pooled.
  std::vector<std::uint8_t> pooled(found.rids.size(), 0);
  std::size_t fresh = 0;
  for (std::size_t pos = 0; pos < found.rids.size(); ++pos) {
    const std::optional<std::size_t> slot = slots.slot_of(found.rids[pos]);
    if (!slot) {
      ++fresh;
      continue;
    }
    pooled[pos] = 1;
    RecallCandidate& c = pool[*slot];
    if (c.found_by(RecallLane::FullText)) continue;
    c.score += keyword_boost_value(ctx.weights.keyword_boost, c.scores.similarity, found.lex[pos],
                                   ctx.tuning.keyword_boost);
    c.mark(RecallLane::FullText);
  }
  if (fresh == 0) return outcome;

  // New candidates: the claims lane comes next and appends too, so room is made for it as well.
  if (found.early.complete) {
    const EarlyAdmission& early = found.early;
    std::size_t kept = 0;
    for (std::uint32_t pos : early.at) kept += pooled[pos] ? 0 : 1;
    slots.make_room(kept, kMaxClaimHits);
    for (std::size_t idx = 0; idx < early.at.size(); ++idx) {
      if (pooled[early.at[idx]]) continue;
      RecallCandidate& cand = found.early.candidates[idx];
      sign_full_text(cand);
      slots.append(std::move(cand));
    }
    return outcome;
  }
  std::vector<std::string> fresh_rids;
  std::vector<std::int64_t> fresh_rowids;
  std::vector<std::uint32_t> fresh_pos;
  fresh_rids.reserve(fresh);
  fresh_rowids.reserve(fresh);
  fresh_pos.reserve(fresh);
  for (std::size_t pos = 0; pos < found.rids.size(); ++pos) {
    if (pooled[pos]) continue;
    fresh_rids.push_back(std::move(found.rids[pos]));
    fresh_rowids.push_back(found.rowids[pos]);
    fresh_pos.push_back(static_cast<std::uint32_t>(pos));
  }
  slots.make_room(fresh, kMaxClaimHits);
  // By rowid, as the early admission visits them: the cache's entries through its rowid slots
  // and the vectors scored where the index holds them, in the same order with the same
  // similarities as a visit by rid.
  const Status st = visit_admissible_rowids(
      ctx.e, ctx.q, fresh_rowids, fresh_rids, [&](std::size_t idx, std::string_view, const RecordMeta& m, double s) {
        std::optional<RecallCandidate> cand =
            full_text_candidate(ctx, fresh_rids[idx], m, s, found.lex[fresh_pos[idx]]);
        if (cand) slots.append(std::move(*cand));
      });
  if (!st) return std::unexpected(st.error());
  return outcome;
}

Result<FullTextOutcome> full_text_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool) {
  PoolSlots slots(pool);
  return apply_full_text(ctx, collect_full_text(ctx.e, ctx.q), slots);
}

void reserve_keyword_slots(std::vector<RecallCandidate>& pool, const LexByRid& lex_by_rid, std::uint64_t top_k,
                           std::size_t head) {
  sort_by_rank(pool, std::max<std::uint64_t>(head, top_k));
  if (pool.empty()) return;
  const std::size_t cut_pos =
      top_k == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(pool.size(), top_k) - 1);
  const double c = pool[cut_pos].score;
  const double qc = std::round(c * 1e6);
  struct Entry {
    std::size_t pos;
    double lexical;
    double similarity;
  };
  std::vector<Entry> entries;
  for (std::size_t pos = 0; pos < pool.size(); ++pos) {
    const RecallCandidate& cand = pool[pos];
    const bool keyword = cand.found_by(RecallLane::FullText);
    const bool claims = cand.found_by(RecallLane::Claims);
    if (!keyword && !claims) continue;
    if (!(std::round(cand.score * 1e6) < qc)) continue;
    double x = 1.0;
    if (!claims) {
      auto it = lex_by_rid.find(cand.rid);
      x = it == lex_by_rid.end() ? 0.0 : it->second;
      if (!(x >= 0.5 || cand.scores.similarity >= 0.25)) continue;
    }
    entries.push_back(Entry{pos, x, cand.scores.similarity});
  }
  auto total_gt = [](double a, double b) { return total_order_key(a) > total_order_key(b); };
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (total_gt(a.lexical, b.lexical)) return true;
    if (total_gt(b.lexical, a.lexical)) return false;
    if (total_gt(a.similarity, b.similarity)) return true;
    if (total_gt(b.similarity, a.similarity)) return false;
    return pool[a.pos].rid < pool[b.pos].rid;
  });
  const double lifts[3] = {0.003, 0.002, 0.001};
  for (std::size_t idx = 0; idx < entries.size() && idx < 3; ++idx) {
    RecallCandidate& cand = pool[entries[idx].pos];
    cand.score = c + lifts[idx];
    cand.mark(RecallLane::KeywordReserve);
  }
}

}  // namespace velmoradb
