/*
 * Persists the outcome of a learning pass in two places: a history table with one row per weight
 * generation, and the single live row. A swap touches both under one savepoint, a rejection writes
 * history only, and a rollback rewrites the live row before it changes the history status. The
 * read functions borrow the caller's guard, while the writers lock for themselves, so a caller has
 * to release its guard before calling a writer.
 */
#include "engine/learning/weights.hpp"

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/learning/feedback.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kInsertHistory =
    "INSERT OR REPLACE INTO learned_weights_history (generation, weights_json, fitted_at, train_loss, "
    "validation_loss, champion_validation_loss, label_counts_json, distinct_queries, swap_reason, status, "
    "evidence_watermark) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
// Row 1 has to exist already: in SQLite an UPDATE that matches no row still succeeds, so nothing
// here would create it.
constexpr std::string_view kUpdateLive =
    "UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, gate_tau = ?4, alpha_imp = ?5, "
    "keyword_boost = ?6, updated_at = ?7, generation = ?8 WHERE id = 1";

Status insert_history(Connection& c, const LearnedWeights& challenger, const LearningReport& report,
                      std::string_view reason, std::string_view status, double watermark) {
  auto st = c.prepare(kInsertHistory);
  if (!st) return std::unexpected(st.error());
  st->bind(1, challenger.generation)
      .bind(2, learned_weights_to_json(challenger))
      .bind(3, now_secs())
      .bind(4, report.train_loss)
      .bind(5, report.validation_loss)
      .bind(6, report.champion_validation_loss)
      .bind(7, label_counts_to_json(report.label_counts))
      .bind(8, report.distinct_episodes)
      .bind(9, reason)
      .bind(10, status)
      .bind(11, watermark);
  return st->exec();
}

Status update_live(Connection& c, const LearnedWeights& w, double updated_at) {
  auto st = c.prepare(kUpdateLive);
  if (!st) return std::unexpected(st.error());
  st->bind(1, w.w_sim)
      .bind(2, w.w_decay)
      .bind(3, w.w_recency)
      .bind(4, w.gate_tau)
      .bind(5, w.alpha_imp)
      .bind(6, w.keyword_boost)
      .bind(7, updated_at)
      .bind(8, w.generation);
  return st->exec();
}

}  // namespace

Status weight_swap(VelmoraDB& e, const LearnedWeights& challenger, const LearningReport& report,
                   double evidence_watermark) {
  // Declared before the savepoint guard, so it is destroyed after it: a rollback on early return
  // still runs under the writer lock.
  auto w = e.lock_writer();
  // The guard rolls back on every early return and also when the release itself fails (a
  // deferred constraint can refuse the commit), so a failed swap leaves the previous
  // generation in force and no transaction open on the writer.
  auto sp = SavepointGuard::begin(*w, "weight_swap");
  if (!sp) return std::unexpected(sp.error());
  // Has to run before the insert; afterwards it would also mark the challenger's new row as
  // superseded.
  if (Status st = w->exec("UPDATE learned_weights_history SET status = 'superseded' WHERE status = 'active'"); !st)
    return st;
  if (Status st = insert_history(*w, challenger, report, "held-out improvement", "active", evidence_watermark); !st)
    return st;
  if (Status st = update_live(*w, challenger, now_secs()); !st) return st;
  return sp->release();
}

Status record_weight_generation(VelmoraDB& e, const LearnedWeights& challenger, const LearningReport& report,
                                double evidence_watermark) {
  auto w = e.lock_writer();
  // A single statement is atomic by itself, so no savepoint is needed here.
  return insert_history(*w, challenger, report, report.detail, "rejected", evidence_watermark);
}

Status store_learned_weights(VelmoraDB& e, const LearnedWeights& weights) {
  const double updated_at = now_secs();
  auto w = e.lock_writer();
  return update_live(*w, weights, updated_at);
}

Status roll_back_generation(VelmoraDB& e, std::int64_t generation, const LearnedWeights& last_good) {
  LearnedWeights restored = last_good;
  // Keeps the rolled-back number in force. If 7 is undone with the values of 6, the live row still
  // says 7 and the next challenger is 8; restoring 6 would make the next one 7, and its INSERT OR
  // REPLACE would overwrite the rolled-back row.
  restored.generation = generation;
  if (Status st = store_learned_weights(e, restored); !st) return st;
  // Taken only now because store_learned_weights acquires and releases the same lock itself.
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE learned_weights_history SET status = 'rolled_back' WHERE generation = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, generation);
  return st->exec();
}

Result<std::optional<std::pair<std::string, double>>> active_generation_row(WriterGuard& w, std::int64_t generation) {
  auto st = w->prepare(
      "SELECT weights_json, fitted_at FROM learned_weights_history WHERE generation = ?1 AND status = 'active'");
  if (!st) return std::unexpected(st.error());
  st->bind(1, generation);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::string, double>>{};
  // SQLite can hold a value of another storage class in a column, so the type is checked before
  // the text is read.
  if (st->column_type(0) != SQLITE_TEXT)
    return std::unexpected(err::database("learned_weights_history.weights_json is not TEXT"));
  const int t = st->column_type(1);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
    return std::unexpected(err::database("learned_weights_history.fitted_at is not a number"));
  return std::optional<std::pair<std::string, double>>(std::make_pair(st->text(0), st->real(1)));
}

// Skips rejected and rolled-back rows: with 4 superseded, 5 rolled back and 6 active, asking for 6
// yields the weights of 4.
Result<std::optional<std::string>> last_good_weights_row(WriterGuard& w, std::int64_t generation) {
  auto st = w->prepare(
      "SELECT weights_json FROM learned_weights_history WHERE generation < ?1 AND status IN ('active', "
      "'superseded') ORDER BY generation DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, generation);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  if (st->column_type(0) != SQLITE_TEXT)
    return std::unexpected(err::database("learned_weights_history.weights_json is not TEXT"));
  return std::optional<std::string>(st->text(0));
}

Result<double> max_evidence_watermark(WriterGuard& w) {
  // On an empty table MAX gives NULL and COALESCE turns it into integer 0, one reason the check
  // below accepts integers. SQLite orders text and blobs above numbers, so a single such watermark
  // becomes the maximum and is reported as an error.
  auto st = w->prepare("SELECT COALESCE(MAX(evidence_watermark), 0) FROM learned_weights_history");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0.0;
  const int t = st->column_type(0);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
    return std::unexpected(err::database("learned_weights_history.evidence_watermark is not a number"));
  return st->real(0);
}

}  // namespace velmoradb
