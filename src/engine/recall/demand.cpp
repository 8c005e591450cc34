/*
 * Tallies recall queries in one additive row per bucket and normalised text, and reads the rows
 * back as averages. build_demand decides whether there is a row at all and touches no connection;
 * insert_demand needs the writer held. record_recall_demand runs the two in turn, taking the lock
 * only once a row exists. The table keeps sums and a count, so an upsert needs no earlier read and
 * knowledge_gaps does the dividing.
 */
#include "engine/recall/demand.hpp"

#include <algorithm>

#include "base/scoring.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"

namespace velmoradb {

// A blank namespace shares the "default" bucket, while one with text keeps its outer spaces, so "
// a" and "a" are tallied apart.
std::string demand_bucket(const std::optional<std::string>& ns) {
  if (!ns) return "";
  if (text::space_pieces(*ns).empty()) return "default";
  return *ns;
}

std::optional<DemandRow> build_demand(const VelmoraDB& e, const std::optional<std::string>& ns,
                                      const std::string& query_text, std::uint64_t results, double top_score) {
  if (e.cipher) return std::nullopt;
  std::string q = normalize_query(query_text);
  if (q.empty()) return std::nullopt;
  return DemandRow{demand_bucket(ns), std::move(q), query_text, top_score, static_cast<std::int64_t>(results),
                   now_secs()};
}

Status insert_demand(WriterGuard& w, const DemandRow& row) {
  // The conflict key makes a repeated query add to its row. Two recalls with top scores 0.2 and
  // 0.4 and 3 and 5 results leave count 2, sum_top_score 0.6 and sum_results 8, with the later raw
  // text as sample_text.
  auto stmt = w->prepare(
      "INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, sum_results, last_seen) "
      "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) ON CONFLICT(namespace, query_norm) DO UPDATE SET count = count + 1, "
      "sample_text = ?3, sum_top_score = sum_top_score + ?4, sum_results = sum_results + ?5, last_seen = ?6");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, row.bucket).bind(2, row.query_norm).bind(3, row.query_text).bind(4, row.top_score);
  stmt->bind(5, row.results).bind(6, row.now);
  return stmt->exec();
}

Status record_recall_demand(VelmoraDB& e, const std::optional<std::string>& ns, const std::string& query_text,
                            std::uint64_t results, double top_score) {
  std::optional<DemandRow> row = build_demand(e, ns, query_text, results, top_score);
  if (!row) return {};
  auto w = e.lock_writer();
  row->now = now_secs();  // the time of the upsert, read under the lock
  return insert_demand(w, *row);
}

Result<std::vector<KnowledgeGap>> knowledge_gaps(VelmoraDB& e, const std::optional<std::string>& ns,
                                                 std::int64_t min_count, double max_avg_top_score, std::int64_t limit) {
  const std::string bucket = demand_bucket(ns);
  auto w = e.lock_writer();
  // The average is filtered in SQL so that LIMIT counts qualifying rows only: count 4 with
  // sum_top_score 1.0 averages 0.25 and passes a bound of 0.3.
  auto stmt = w->prepare(
      "SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand WHERE namespace = ?1 AND "
      "count >= ?2 AND (sum_top_score / count) <= ?3 ORDER BY count DESC, (sum_top_score / count) ASC LIMIT ?4");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, bucket).bind(2, min_count).bind(3, max_avg_top_score).bind(4, limit);
  std::vector<KnowledgeGap> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    KnowledgeGap g;
    g.query = stmt->text(0);
    const std::int64_t count = stmt->int64(1);
    g.count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    // At least 1, so that a stored count of 0 or less cannot divide by zero.
    const double denom = static_cast<double>(std::max<std::int64_t>(count, 1));
    g.avg_top_score = stmt->real(2) / denom;
    g.avg_results = static_cast<double>(stmt->int64(3)) / denom;
    g.last_seen = stmt->real(4);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace velmoradb
