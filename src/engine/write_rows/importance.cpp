/*
 * Deflates high importances in namespaces whose running average is already high, and keeps the
 * statistics row that this decision reads. The calibration only reads that row; the update folds a
 * write in afterwards, so swapping the two would let a write influence its own calibration. Both
 * resolve the namespace the same way and therefore meet on one row. The think counter in meta is
 * separate state, raised by writes and zeroed when a think pass completes. Nothing here opens a
 * transaction.
 */
#include "engine/write_rows/importance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/sanitize.hpp"

namespace velmoradb {

std::string default_namespace(std::string_view namespace_) {
  return trim_unicode_whitespace(namespace_).empty() ? std::string("default") : std::string(namespace_);
}

Result<double> calibrate_importance(WriterGuard& w, std::string_view namespace_, double raw) {
  Connection& conn = *w;
  const std::string ns = default_namespace(namespace_);
  auto st = conn.prepare("SELECT ewma, count FROM namespace_importance_stats WHERE namespace = ?1");
  if (!st) return fail(st.error());
  st->bind(1, ns);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A namespace without a row keeps count 0, which fails the minimum-writes test below, so its raw
  // value is returned.
  double ewma = raw;
  std::int64_t count = 0;
  if (*row) {
    ewma = st->real(0);
    count = st->int64(1);
  }
  // The bounds are strict for raw and ewma: exactly 0.7, or an average of exactly 0.8, is left
  // alone.
  if (raw <= kCalibrationRawThreshold || count < kCalibrationMinWrites || ewma <= kCalibrationEwmaThreshold) return raw;
  // The span (0.7, 1.0] maps linearly onto (0.7, top]; top falls from 1.0 to 0.75 as the
  // average saturates. Computed in this order so that stored values do not drift by an ulp
  // between releases: (1.0, >= 8 writes of 1.0) must give exactly 0.75.
  const double saturation = std::min(1.0, std::max(0.0, (ewma - kCalibrationEwmaThreshold) / (1.0 - kCalibrationEwmaThreshold)));
  const double top = 1.0 - kCalibrationMaxDeflation * saturation;
  // With ewma 0.9 and raw 0.85, saturation is 0.5 and top 0.875, giving 0.7 + 0.175 x 0.5 =
  // 0.7875.
  const double c = kCalibrationRawThreshold +
                   (top - kCalibrationRawThreshold) * ((raw - kCalibrationRawThreshold) / (1.0 - kCalibrationRawThreshold));
  const double calibrated = std::min(1.0, std::max(0.0, c));
  if (std::abs(calibrated - raw) > std::numeric_limits<double>::epsilon())
    diag::emit(diag::Level::Debug, "velmoradb::audit::importance", "deflated saturated importance",
               {diag::f("namespace", ns), diag::f("raw", raw), diag::f("calibrated", calibrated),
                diag::f("ewma", ewma), diag::f("count", count)});
  return calibrated;
}

Status update_namespace_importance(WriterGuard& w, std::string_view namespace_, double importance) {
  Connection& conn = *w;
  // The first write, or a row whose count is 0, takes the importance as its average. Later ones
  // blend: 0.8 followed by 1.0 gives 0.85 x 0.8 + 0.15 x 1.0 = 0.83.
  auto st = conn.prepare(
      "INSERT INTO namespace_importance_stats (namespace, ewma, count, updated_at) VALUES (?1, ?2, 1, ?3) "
      "ON CONFLICT(namespace) DO UPDATE SET ewma = CASE WHEN namespace_importance_stats.count = 0 THEN ?2 "
      "ELSE (1.0 - ?4) * namespace_importance_stats.ewma + ?4 * ?2 END, "
      "count = namespace_importance_stats.count + 1, updated_at = ?3");
  if (!st) return fail(st.error());
  st->bind(1, default_namespace(namespace_)).bind(2, importance).bind(3, now_secs()).bind(4, kImportanceEwmaAlpha);
  return st->exec();
}

Status bump_writes_since_think(WriterGuard& w, std::int64_t n) {
  Connection& conn = *w;
  // The value is kept as text, hence the casts around the addition; a missing key starts at n.
  auto st = conn.prepare(
      "INSERT INTO meta (key, value) VALUES ('writes_since_think', CAST(?1 AS TEXT)) "
      "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + ?1 AS TEXT)");
  if (!st) return fail(st.error());
  st->bind(1, n);
  return st->exec();
}

Status record_think_completed(WriterGuard& w, double now) {
  Connection& conn = *w;
  auto stamp = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('last_think_at', ?1)");
  if (!stamp) return fail(stamp.error());
  stamp->bind(1, format_f64(now));
  if (auto s = stamp->exec(); !s) return s;
  // Reached only once the stamp is stored, so a failed stamp leaves the count intact.
  auto reset = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('writes_since_think', '0')");
  if (!reset) return fail(reset.error());
  return reset->exec();
}

}  // namespace velmoradb
