#include "cognition/maintenance_think.hpp"

#include "base/time.hpp"
#include "engine/engine.hpp"

namespace velmoradb {
namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Result<std::uint64_t> count(Stmt& st) {
  auto row = st.step();
  if (!row) return fail(row.error());
  const std::int64_t n = *row ? st.int64(0) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

Result<std::uint64_t> count_pending(WriterGuard& w) {
  auto st = w->prepare("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  if (!st) return fail(st.error());
  return count(*st);
}

}  // namespace

// TEMPORARY SEAM: the think pass is being built beside this work; until it lands this reports
// think as not run. The think work replaces this body with a call to think() with the default
// ThinkConfig, keeping consolidation_count, conflicts_found and expired_triggers of its result.
Result<std::optional<CycleThinkCounts>> maintenance_run_think(VelmoraDB&) { return std::optional<CycleThinkCounts>(); }

// TEMPORARY SEAM: the trigger work owns prune_triggers; until it lands this body runs the same
// statements, and the trigger work replaces it with a call to its own.
Result<TriggerPruneCounts> maintenance_prune_triggers(VelmoraDB& e, bool dry_run, std::uint64_t max_pending) {
  TriggerPruneCounts r;
  r.dry_run = dry_run;
  const double now = now_secs();
  auto w = e.lock_writer();
  auto before = count_pending(w);
  if (!before) return fail(before.error());
  r.pending_before = *before;
  auto overdue = w->prepare(
      "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at < ?1");
  if (!overdue) return fail(overdue.error());
  overdue->bind(1, now);
  auto n_overdue = count(*overdue);
  if (!n_overdue) return fail(n_overdue.error());
  r.expired_overdue = *n_overdue;
  const std::uint64_t live = saturating_sub(r.pending_before, r.expired_overdue);
  r.expired_over_cap = saturating_sub(live, max_pending);
  if (dry_run) {
    r.pending_after = saturating_sub(live, r.expired_over_cap);
    return r;
  }
  auto expire = w->prepare(
      "UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at < ?1");
  if (!expire) return fail(expire.error());
  expire->bind(1, now);
  if (auto s = expire->exec(); !s) return fail(s.error());
  if (max_pending < live) {
    auto evict = w->prepare(
        "UPDATE trigger_log SET status = 'expired' WHERE trigger_id IN (SELECT trigger_id FROM trigger_log "
        "WHERE status = 'pending' ORDER BY urgency ASC, created_at ASC LIMIT ?1)");
    if (!evict) return fail(evict.error());
    evict->bind(1, r.expired_over_cap);
    if (auto s = evict->exec(); !s) return fail(s.error());
  }
  auto after = count_pending(w);
  if (!after) return fail(after.error());
  r.pending_after = *after;
  return r;
}

nlohmann::ordered_json trigger_prune_json(const TriggerPruneCounts& r) {
  nlohmann::ordered_json j;
  j["dry_run"] = r.dry_run;
  j["pending_before"] = r.pending_before;
  j["expired_overdue"] = r.expired_overdue;
  j["expired_over_cap"] = r.expired_over_cap;
  j["pending_after"] = r.pending_after;
  return j;
}

}  // namespace velmoradb
