// Applying a `correct` op received from a peer to the local copy of the record.
//
// Convergence rule: an op changes the record only when its clock value is newer than the last
// correction applied to the rid here (a local one, or a received one applied earlier). An older
// op changes nothing but is kept as a revision under the next free number, so that concurrent
// corrections on two stores end with the same record on both and neither store drops the state
// the other held. Revision numbers come from the peer when free here, else the next free one.
//
// Called by replication's per-op dispatch (apply_replicated_op), after the batch's checks and
// the duplicate test; the dispatch stores the op in the local op-log afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/store/hlc.hpp"

namespace velmoradb {

struct VelmoraDB;

struct ReplicatedCorrectOp {
  nlohmann::json payload;                                  // the sender's `correct` payload
  std::optional<std::vector<std::uint8_t>> embedding;       // the op row's embedding, as carried
  std::optional<std::vector<std::uint8_t>> embedding_hash;  // the op row's embedding_hash
  std::string origin_actor;
  HlcBytes hlc{};  // the op row's clock value
};

// Success also for an op that changes nothing (no usable rid; no active record with it).
// InvalidInput when the origin is this store's own actor (its corrections are never replayed
// back into it); NoEmbedder, Inference, InvalidEmbedding at "apply_replicated_correct" (and
// "#chunk") when the text must be embedded here; CorrectionDeferredDuringReembed while a
// reembed cutover holds the gate or when the search state keeps moving; Database, Encryption,
// Serialization; InvalidInput and Backpressure from the delta index. A failure leaves nothing
// written. A peer vector is used only when its model is the local embedder's and it has the
// index dimension, finite values and the hash the op carries; otherwise the text is embedded
// here. Caller holds no engine lock.
[[nodiscard]] Status apply_replicated_correct(VelmoraDB& e, const ReplicatedCorrectOp& op);

}  // namespace velmoradb
