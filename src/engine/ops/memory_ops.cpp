/*
 * Turns a memory into a tombstone, or an active one into a consolidated one, with the same apply
 * functions for a local call and a received op. Each op is a value with a payload writer and a
 * decoder; its apply function runs inside the caller's transaction, changes the rows, logs the op
 * if that changed something, and hands the in-memory updates to `later`, so that a rollback leaves
 * them undone. A forget also breaks the record's links and has the supersedes selection around
 * them computed again.
 */
#include "engine/ops/memory_ops.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/ops/link_ops.hpp"
#include "engine/ops/payload_keys.hpp"
#include "knowledge/graph_index.hpp"

namespace velmoradb {
namespace {

std::atomic<int> g_fail_forget_step{0};  // written by the test hook, read by apply_forget

// Fires once: the exchange succeeds only for the armed step and resets it to 0, so a retry passes.
// `want` is a copy because a failed exchange overwrites it.
Status injected(int step) {
  int want = step;
  if (g_fail_forget_step.compare_exchange_strong(want, 0)) return fail(err::database("injected failure for test"));
  return {};
}

Status exec_bound(WriterGuard& w, const char* sql, std::string_view rid) {
  auto st = w->prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, rid);
  return st->exec();
}

// A tombstone written by forget whose `forget` op was never logged: a forget of an older version
// (whose steps committed one by one) stopped part-way. Any failure to tell reads as "finished",
// so nothing is redone on a guess.
bool unfinished_forget(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare(
      "SELECT 1 FROM memories m WHERE m.rid = ?1 AND m.consolidation_status = 'tombstoned' AND m.tombstone_reason "
      "IS NULL AND NOT EXISTS (SELECT 1 FROM oplog o WHERE o.target_rid = ?1 AND o.op_type = 'forget')");
  if (!st) return false;
  st->bind(1, rid);
  auto has = st->step();
  return has && *has;
}

}  // namespace

void fail_forget_step_for_test(int step) { g_fail_forget_step.store(step); }

nlohmann::json forget_payload(const ForgetOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rid"] = op.rid;
  payload["updated_at_unix_micros"] = op.updated_at_unix_micros;
  payload["reason"] = nullptr;
  return payload;
}

Decoded<ForgetOp> decode_forget(const nlohmann::json& p) {
  ForgetOp op;
  auto rid = payload::nonempty_text(p, "rid");
  if (!rid) return payload::bad_key("rid", "a non-empty string");
  op.rid = std::move(*rid);
  // `updated_at` (seconds) is tried first and ends the loop when present, so it wins over the
  // microsecond key. A null under a key that is reached is refused, not read as absent.
  for (const char* key : {"updated_at", "updated_at_unix_micros"}) {
    const auto it = p.find(key);
    if (it == p.end()) continue;
    if (!it->is_number() || !std::isfinite(it->get<double>())) return payload::bad_key(key, "a finite number");
    if (key == std::string_view("updated_at")) {
      op.updated_at_unix_micros = unix_micros_of(it->get<double>());
      break;
    }
    // A fractional count goes through seconds: 1500000.0 becomes 1.5 before conversion.
    op.updated_at_unix_micros = it->is_number_integer() ? it->get<std::int64_t>() : unix_micros_of(it->get<double>() / 1e6);
  }
  return op;
}

Result<bool> apply_forget(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const ForgetOp& op, AfterCommit& later) {
  const double updated_at = static_cast<double>(op.updated_at_unix_micros) / 1000000.0;
  // Stays empty for an unknown rid or a null namespace; neither stops the forget, which still
  // breaks links naming the rid.
  std::optional<std::string> ns;
  {
    auto st = w->prepare("SELECT namespace FROM memories WHERE rid = ?1");
    if (!st) return fail(st.error());
    st->bind(1, op.rid);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (*has && !st->is_null(0)) ns = st->text(0);
  }
  // The earliest forget time wins in either order of delivery: a tombstone at 200 moves to 150 for
  // an op at 150 and ignores one at 250. A row not yet a tombstone is taken whatever its time. The
  // CASE reads the status from before the update, so an existing tombstone keeps its reason and a
  // new one gets null.
  auto st = w->prepare(
      "UPDATE memories SET tombstone_reason = CASE WHEN consolidation_status = 'tombstoned' THEN tombstone_reason END, "
      "consolidation_status = 'tombstoned', updated_at = ?1 WHERE rid = ?2 AND (consolidation_status != 'tombstoned' "
      "OR updated_at > ?1)");
  if (!st) return fail(st.error());
  st->bind(1, updated_at).bind(2, op.rid);
  if (auto s = st->exec(); !s) return fail(s.error());
  // A local forget of an unfinished tombstone counts as a change although the row stayed the same,
  // so that its op gets logged below.
  const bool changed = w->changes() > 0 || (origin.local && unfinished_forget(w, op.rid));
  if (auto s = injected(1); !s) return fail(s.error());
  if (auto s = exec_bound(w, "DELETE FROM memory_mentions WHERE memory_id = (SELECT rowid FROM memories WHERE rid = ?1)", op.rid); !s) return fail(s.error());
  if (auto s = injected(2); !s) return fail(s.error());
  // The supersedes candidates this forget breaks change their components' selection: the other
  // endpoints are resettled once the links are broken, as on a store that met the links after
  // the forget (born broken).
  std::vector<std::string> resettle{op.rid};
  {
    // Must run before the two updates below, since it finds the links by their 'active' status.
    auto ends = w->prepare(
        "SELECT CASE WHEN source_rid = ?1 THEN target_rid ELSE source_rid END FROM record_links WHERE (source_rid = "
        "?1 OR target_rid = ?1) AND link_type = 'supersedes' AND status = 'active' AND selection_state != 'retracted'");
    if (!ends) return fail(ends.error());
    ends->bind(1, op.rid);
    Status read = for_each_row(*ends, [&](const Stmt& row) { resettle.push_back(row.text(0)); });
    if (!read) return fail(read.error());
  }
  // Only active links are touched, so one broken by an earlier forget of its other endpoint keeps
  // that status.
  if (auto s = exec_bound(w, "UPDATE record_links SET status = 'broken_source_forgotten' WHERE source_rid = ?1 AND "
                             "status = 'active'", op.rid);
      !s)
    return fail(s.error());
  if (auto s = exec_bound(w, "UPDATE record_links SET status = 'broken_target_forgotten' WHERE target_rid = ?1 AND "
                             "status = 'active'", op.rid);
      !s)
    return fail(s.error());
  if (resettle.size() > 1)
    if (auto s = settle_supersedes(e, w, resettle); !s) return fail(s.error());
  if (changed) {
    if (auto s = injected(3); !s) return fail(s.error());
    if (auto s = append_op_row(e, w, origin, "forget", op.rid, forget_payload(op)); !s) return fail(s.error());
  }
  // Queued even when nothing changed, so a repeated forget still clears the in-memory state. The
  // rid and namespace are copied because this runs after the call has returned.
  later.effects.push_back([&e, rid = op.rid, ns]() -> Status {
    e.meta_cache.remove(rid);
    graph_index_unlink_memory(*e.graph_index.write(), rid);
    return withdraw_record_vectors(e, rid, ns);
  });
  return changed;
}

nlohmann::json episode_split_payload(const EpisodeSplitOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rid"] = op.rid;
  payload["updated_at"] = op.updated_at;
  return payload;
}

Decoded<EpisodeSplitOp> decode_episode_split(const nlohmann::json& p, double op_timestamp) {
  EpisodeSplitOp op;
  auto rid = payload::nonempty_text(p, "rid");
  if (!rid) return payload::bad_key("rid", "a non-empty string");
  op.rid = std::move(*rid);
  op.updated_at = op_timestamp;
  if (const auto it = p.find("updated_at"); it != p.end()) {
    if (!it->is_number() || !std::isfinite(it->get<double>())) return payload::bad_key("updated_at", "a finite number");
    op.updated_at = it->get<double>();
  }
  return op;
}

Result<bool> apply_episode_split(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const EpisodeSplitOp& op,
                                 AfterCommit& later) {
  // Only an active row moves, so a repeated split, or one arriving after a forget, returns false
  // with nothing logged or queued.
  auto st = w->prepare(
      "UPDATE memories SET consolidation_status = 'consolidated', updated_at = ?1 "
      "WHERE rid = ?2 AND consolidation_status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, op.updated_at).bind(2, op.rid);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (w->changes() == 0) return false;
  if (auto s = append_op_row(e, w, origin, "episode_split", op.rid, episode_split_payload(op)); !s)
    return fail(s.error());
  later.then([&e, rid = op.rid] { e.meta_cache.mark_consolidated(rid, 1.0); });
  return true;
}

}  // namespace velmoradb
