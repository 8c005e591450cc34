/*
 * Lowers the stored importance of active memories that sit above the baseline and have gone
 * unused. A pass copies the candidate rows out under the writer lock, computes each new value
 * after letting it go, and keeps only changes above a small threshold. A dry run, or a pass with
 * nothing to change, ends there with its report. Otherwise the changes are written in one
 * savepoint, and the metadata cache is updated only after its release.
 */
#include "engine/background/maintenance_importance.hpp"

#include <algorithm>
#include <cmath>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"

namespace velmoradb {
namespace {

struct Candidate {
  std::string rid;
  double importance = 0.0;
  std::int64_t access_count = 0;
  double last_access = 0.0;
};

Result<std::vector<Candidate>> read_candidates(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT rid, importance, access_count, last_access FROM memories "
      "WHERE consolidation_status = 'active' AND importance > ?1");
  if (!st) return fail(st.error());
  st->bind(1, kRecalBaseline);
  std::vector<Candidate> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(Candidate{row.text(0), row.real(1), row.int64(2), row.real(3)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

double recalibrated_importance(double q, std::int64_t access_count, double last_access, double now) {
  // The negated test also returns a NaN importance unchanged.
  if (!(q > kRecalBaseline)) return q;
  // A last access in the future counts as age 0.
  const double age = std::min(1.0, std::max(0.0, now - last_access) / kRecalHorizonSecs);
  const double usage = std::log1p(static_cast<double>(std::max<std::int64_t>(0, access_count)));
  const double pull = (age * kRecalMaxPull) / (usage + 1.0);
  // Never recalled and unused for 90 days: pull 0.6, target 0.4 * 0.5 + 0.5 = 0.7, so 0.9 drops to
  // 0.7. At 45 days the target is 0.85, so 0.8 stays. The target does not depend on q, so repeated
  // passes do not compound.
  const double target = (1.0 - std::min(kRecalMaxPull, std::max(0.0, pull))) * kRecalBaseline + kRecalBaseline;
  return std::min(q, target);
}

// A local pass: the new importance is computed from this store's own access counts and last
// access times, which peers do not share, so it writes no op. After it runs, `importance` of
// the rows it lowered is this store's ranking state, not the value the record and correct ops
// carry (a later correct op still sets it everywhere).
Status set_importance(WriterGuard& w, std::span<const std::pair<std::string, double>> updates) {
  auto st = w->prepare("UPDATE memories SET importance = ?1 WHERE rid = ?2");
  if (!st) return fail(st.error());
  for (const auto& [rid, importance] : updates) {
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    st->reset();
    st->bind(1, importance).bind(2, rid);
    if (auto s = st->exec(); !s) return s;
  }
  return {};
}

Result<ImportanceRecalReport> recalibrate_unused_importance(VelmoraDB& e, bool dry_run) {
  ImportanceRecalReport report;
  report.dry_run = dry_run;
  const double now = now_secs();
  auto rows = read_candidates(e);
  if (!rows) return fail(std::move(rows.error()));
  report.scanned = rows->size();

  std::vector<std::pair<std::string, double>> kept;
  for (Candidate& c : *rows) {
    const double next = recalibrated_importance(c.importance, c.access_count, c.last_access, now);
    if (!(c.importance - next > kRecalMinChange)) continue;
    ++report.adjusted;
    report.total_drift += c.importance - next;
    // Copied here because the next line moves the rid away.
    if (report.sample_rids.size() < kMaintenanceSampleCap) report.sample_rids.push_back(c.rid);
    kept.emplace_back(std::move(c.rid), next);
  }
  if (dry_run || kept.empty()) return report;

  {
    auto w = e.lock_writer();
    // Declared after the lock guard, so it is destroyed first and a rollback still runs under the
    // writer lock.
    auto sp = SavepointGuard::begin(*w, "importance_recal");
    if (!sp) return fail(sp.error());
    if (auto s = set_importance(w, kept); !s) return fail(s.error());  // the guard rolls back
    if (auto s = sp->release(); !s) return fail(s.error());
  }
  for (const auto& [rid, importance] : kept) e.meta_cache.apply_correction(rid, importance, std::nullopt, std::nullopt);
  diag::emit(diag::Level::Info, "velmoradb::audit::importance", "unused-importance recalibration complete",
             {diag::f("scanned", report.scanned), diag::f("adjusted", report.adjusted),
              diag::f("total_drift", report.total_drift)});
  return report;
}

nlohmann::ordered_json importance_recal_report_json(const ImportanceRecalReport& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["scanned"] = r.scanned;
  j["adjusted"] = r.adjusted;
  // JSON has no infinity or NaN, so such a sum becomes null.
  j["total_drift"] = std::isfinite(r.total_drift) ? nlohmann::ordered_json(r.total_drift) : nlohmann::ordered_json();
  j["sample_rids"] = r.sample_rids;
  return j;
}

}  // namespace velmoradb
