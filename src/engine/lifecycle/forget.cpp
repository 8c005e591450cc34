#include "engine/lifecycle/forget.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "base/diag.hpp"
#include "base/time.hpp"
#include "engine/index/chunking.hpp"
#include "engine/engine.hpp"
#include "engine/store/oplog.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";

std::atomic<int> g_fail_step{0};  // written by the test hook, read by forget_core

Status injected(int step) {
  int want = step;
  if (g_fail_step.compare_exchange_strong(want, 0)) return fail(err::database("injected failure for test"));
  return {};
}

Status exec_bound(Connection& w, const char* sql, std::string_view rid) {
  auto st = w.prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, rid);
  return st->exec();
}

// A tombstone written by forget whose `forget` op was never logged: an earlier forget stopped
// part-way. Any failure to tell reads as "finished", so nothing is redone on a guess.
bool unfinished_forget(Connection& w, std::string_view rid) {
  auto st = w.prepare_uncached(
      "SELECT 1 FROM memories m WHERE m.rid = ?1 AND m.consolidation_status = 'tombstoned' AND m.tombstone_reason "
      "IS NULL AND NOT EXISTS (SELECT 1 FROM oplog o WHERE o.target_rid = ?1 AND o.op_type = 'forget')");
  if (!st) return false;
  st->bind(1, rid);
  auto has = st->step();
  return has && *has;
}

}  // namespace

void fail_forget_step_for_test(int step) { g_fail_step.store(step); }

Result<bool> forget(VelmoraDB& e, std::string_view rid) {
  diag::Span span(kTarget, "forget", {diag::f("rid", rid)});
  const double micros = now_secs() * 1000000.0;
  std::int64_t updated = 0;
  if (std::isnan(micros)) updated = 0;
  else if (micros >= 9223372036854775807.0) updated = std::numeric_limits<std::int64_t>::max();
  else updated = static_cast<std::int64_t>(micros);
  return forget_core(e, rid, updated);
}

Result<bool> forget_core(VelmoraDB& e, std::string_view rid, std::int64_t updated_at_unix_micros) {
  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return fail(err::forget_deferred_during_reembed(std::string(rid)));
  const double updated_at = static_cast<double>(updated_at_unix_micros) / 1000000.0;
  std::optional<std::string> ns;
  bool changed = false;
  bool resume = false;
  {
    auto w = e.lock_writer();
    {
      auto st = w->prepare_uncached("SELECT namespace FROM memories WHERE rid = ?1");
      if (st) {
        st->bind(1, rid);
        auto has = st->step();
        if (has && *has && !st->is_null(0)) ns = st->text(0);
      }
    }
    auto st = w->prepare_uncached(
        "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, tombstone_reason = ?2 WHERE rid = "
        "?3 AND consolidation_status != 'tombstoned'");
    if (!st) return fail(st.error());
    st->bind(1, updated_at).bind(2, nullptr).bind(3, rid);
    if (auto s = st->exec(); !s) return fail(s.error());
    changed = w->changes() > 0;
    if (!changed) resume = unfinished_forget(*w, rid);
  }
  const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
  e.current_search_state()->index->tombstone(rid, seq);
  if (auto s = delete_record_chunks(e, rid, seq); !s) return fail(s.error());
  if (ns) note_rid_delta_seq(e, *ns, seq);
  if (!changed && !resume) return false;

  const std::string key(rid);
  {
    std::unique_lock graph(e.graph_mu);
    graph_index_unlink_memory(e.graph_index, key);
  }
  {
    auto w = e.lock_writer();
    if (auto s = injected(1); !s) return fail(s.error());
    if (auto s = exec_bound(*w, "DELETE FROM memory_entities WHERE memory_rid = ?1", rid); !s) return fail(s.error());
  }
  e.meta_cache.remove(key);
  {
    auto w = e.lock_writer();
    if (auto s = injected(2); !s) return fail(s.error());
    if (auto s = exec_bound(*w,
                            "UPDATE record_links SET status = 'broken_source_forgotten' WHERE source_rid = ?1 AND "
                            "status = 'active'",
                            rid);
        !s)
      return fail(s.error());
    if (auto s = exec_bound(*w,
                            "UPDATE record_links SET status = 'broken_target_forgotten' WHERE target_rid = ?1 AND "
                            "status = 'active'",
                            rid);
        !s)
      return fail(s.error());
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["rid"] = key;
  payload["updated_at_unix_micros"] = updated_at_unix_micros;
  payload["reason"] = nullptr;
  if (auto s = injected(3); !s) return fail(s.error());
  auto op = log_op(e, "forget", key, payload);
  if (!op) return fail(op.error());
  return true;
}

}  // namespace velmoradb
