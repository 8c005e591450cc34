/*
 * Forgets one memory in two stages: its row changes commit under the writer lock, then the work
 * collected in `later` runs once that lock is released. The reembed gate admission taken first is
 * held through both. forget supplies the current time and a diagnostic span, while forget_core
 * does the work with the time stamp it is given.
 */
#include "engine/lifecycle/forget.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/ops/memory_ops.hpp"
#include "engine/background/state/reembed_gate.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";

}  // namespace

Result<bool> forget(VelmoraDB& e, std::string_view rid) {
  diag::Span span(kTarget, "forget", {diag::f("rid", rid)});
  const double micros = now_secs() * 1000000.0;
  std::int64_t updated = 0;
  // Casting NaN to an integer is undefined, as is casting 2^63, which the literal below rounds to,
  // so both are replaced before the cast.
  if (std::isnan(micros)) updated = 0;
  else if (micros >= 9223372036854775807.0) updated = std::numeric_limits<std::int64_t>::max();
  else updated = static_cast<std::int64_t>(micros);
  return forget_core(e, rid, updated);
}

Result<bool> forget_core(VelmoraDB& e, std::string_view rid, std::int64_t updated_at_unix_micros) {
  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return fail(err::forget_deferred_during_reembed(std::string(rid)));
  AfterCommit later;
  bool changed = false;
  {
    auto w = e.lock_writer();
    // The tombstone, the memory's mentions and links and the op-log row commit together.
    auto sp = SavepointGuard::begin(*w, "forget");
    if (!sp) return fail(sp.error());
    auto applied =
        apply_forget(e, w, local_origin(e, w, now_secs()), ForgetOp{std::string(rid), updated_at_unix_micros}, later);
    if (!applied) return fail(applied.error());
    if (auto s = sp->release(); !s) return fail(s.error());
    changed = *applied;
  }
  if (auto s = run_after_commit(e, later); !s) return fail(s.error());
  return changed;
}

}  // namespace velmoradb
