#include "engine/ops/memory_ops.hpp"

#include <cmath>

#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"

namespace velmoradb {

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
