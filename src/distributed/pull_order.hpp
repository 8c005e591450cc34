// Holding a host to the order of its pulls from one peer. A host that tells apply_ops where a
// batch came from (the peer, and the watermark the batch was extracted after) gets two things:
// a batch that would skip ops of that peer is refused whole, and the store's watermark of the
// peer (`sync_peers`, the row get_peer_watermark reads) moves with the ops it commits.
//
// What must stay true: every op the peer's log holds up to the stored watermark is held here.
// The watermark therefore moves only over a stretch of the batch that continues from it (the
// batch was extracted after it, or holds it), and only to an op committed here, in the same
// transaction as that op; it never moves back. A position in a peer's log is named by op_id
// (its receipt order there), so the check compares op ids, never clock values: a relayed op
// keeps its origin's clock value, which says nothing about where it lies in the peer's log.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "distributed/replication.hpp"

namespace velmoradb {

class WriterGuard;

class PullOrder {
 public:
  // A batch of unknown origin: no check, the watermark left to the host.
  PullOrder() = default;

  // Decides for a batch pulled from `from.peer` after `from.since` (none: from its first op),
  // against the stored watermark M of that peer:
  //  - the batch holds M: the ops after M continue from it (those before it are a re-send);
  //  - `since` is M (or both are none): the batch continues from M;
  //  - `since` is none: a pull from the first op skips nothing (the watermark stays);
  //  - every op of the batch is held here already: nothing to apply, nothing skipped here (the
  //    watermark stays, so the ops between M and `since` are still pulled next time);
  //  - otherwise the batch may skip the ops between M and `since`: Sync, naming the peer, the
  //    batch's `since` and M, and nothing of the batch is applied.
  // InvalidInput for an empty peer, or a `since` whose hlc is not 16 bytes or whose op_id is
  // empty. Database. Under the caller's writer guard.
  [[nodiscard]] static Result<PullOrder> check(WriterGuard& w, const PulledFrom& from, std::span<const OpPlace> ops);

  // Called once ops[0..last_idx] are all held here, inside the transaction that commits the
  // last of them: stores ops[last_idx] as the peer's watermark when the batch moves it and
  // last_idx lies past what it stored already. A no-op for a batch of unknown origin.
  // Database. Under the caller's writer guard.
  [[nodiscard]] Status advance(WriterGuard& w, std::span<const OpPlace> ops, std::size_t last_idx);

 private:
  std::optional<std::string> peer_;  // none: the host keeps the watermark
  bool moves_ = false;
  std::size_t first_idx_ = 0;  // the first op of the batch that may become the watermark
  std::optional<std::size_t> stored_idx_;
};

}  // namespace velmoradb
