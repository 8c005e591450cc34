/*
 * Decides whether a pulled batch continues from the stored watermark of its peer, and later moves
 * that watermark as ops are committed. The check fixes two facts for the batch, whether it may
 * move the watermark and from which index, and advance relies on them. Both must therefore be
 * given the same ops in the same order.
 */
#include "distributed/pull_order.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"

namespace velmoradb {
namespace {

// How many ops of the batch this store does not hold yet. One statement over the batch's op ids:
// the check runs before anything is applied, so no op of the batch can be half-held here.
Result<std::int64_t> ops_not_held(WriterGuard& w, std::span<const OpPlace> ops) {
  nlohmann::json ids = nlohmann::json::array();
  for (const OpPlace& op : ops) ids.push_back(op.op_id);
  // Counts array entries, so an id listed twice counts twice, and an empty batch gives 0.
  auto st = w->prepare("SELECT COUNT(*) FROM json_each(?1) WHERE value NOT IN (SELECT op_id FROM oplog)");
  if (!st) return fail(st.error());
  // An id that is not UTF-8 becomes one no log holds: the batch then counts as not held.
  st->bind(1, ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto has = st->step();
  if (!has) return fail(has.error());
  return *has ? st->int64(0) : 0;
}

}  // namespace

Result<PullOrder> PullOrder::check(WriterGuard& w, const PulledFrom& from, std::span<const OpPlace> ops) {
  if (from.peer.empty()) return fail(err::invalid_input("apply_ops: peer must be a non-empty actor id"));
  if (from.since && from.since->hlc.size() != 16)
    return fail(err::invalid_input(fmt::format("apply_ops: since's hlc must be 16 bytes, got {}", from.since->hlc.size())));
  if (from.since && from.since->op_id.empty()) return fail(err::invalid_input("apply_ops: since's op_id is empty"));
  auto stored = get_peer_watermark(w, from.peer);
  if (!stored) return fail(stored.error());
  const std::optional<PeerWatermark>& mark = *stored;
  PullOrder order;
  order.peer_ = from.peer;
  if (mark) {
    // The mark is looked for before since is compared, so a batch that holds it is accepted
    // whatever since says. With ops A, M, B the mark is at index 1 and first_idx_ becomes 2, so
    // only B can move it. If M is last, first_idx_ equals the batch size and nothing moves.
    const auto at = std::find_if(ops.begin(), ops.end(), [&](const OpPlace& op) { return op.op_id == mark->op_id; });
    if (at != ops.end()) {
      order.moves_ = true;
      order.first_idx_ = static_cast<std::size_t>(at - ops.begin()) + 1;
      return order;
    }
  }
  const bool same_place = mark ? from.since && from.since->op_id == mark->op_id : !from.since;
  if (same_place) {
    order.moves_ = true;
    return order;
  }
  // From here on an accepted batch keeps moves_ false: its ops may be applied, but advance stores
  // nothing.
  if (!from.since) return order;
  auto missing = ops_not_held(w, ops);
  if (!missing) return fail(missing.error());
  if (*missing == 0) return order;
  if (!mark)
    return fail(err::sync(fmt::format(
        "apply_ops refused the batch from peer '{}': it was pulled after op '{}', but this store holds no watermark "
        "of that peer, so the ops before that one would be skipped; nothing of the batch was applied. Pull from the "
        "peer's first op, or store the watermark up to which its ops were applied with set_peer_watermark",
        from.peer, from.since->op_id)));
  return fail(err::sync(fmt::format(
      "apply_ops refused the batch from peer '{}': it was pulled after op '{}', but this store has applied that "
      "peer's ops up to op '{}', so the ops between them would be skipped; nothing of the batch was applied. Apply "
      "the batches pulled before it first, or pull again after get_peer_watermark('{}')",
      from.peer, from.since->op_id, mark->op_id, from.peer)));
}

Status PullOrder::advance(WriterGuard& w, std::span<const OpPlace> ops, std::size_t last_idx) {
  // The first_idx_ bound keeps a re-sent op that lies before the mark from pulling the watermark
  // back.
  if (!peer_ || !moves_ || last_idx < first_idx_ || last_idx >= ops.size()) return {};
  if (stored_idx_ && last_idx <= *stored_idx_) return {};
  if (auto s = set_peer_watermark(w, *peer_, ops[last_idx].hlc, ops[last_idx].op_id); !s) return s;
  // Set only after the write succeeded, so a failed one does not count as stored.
  stored_idx_ = last_idx;
  return {};
}

}  // namespace velmoradb
