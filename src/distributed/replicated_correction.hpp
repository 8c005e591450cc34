// Applying a `correct` op received from a peer to the local copy of the record: the payload
// decoded and checked, the new vector taken from the op or embedded here, and the correction
// written by the one apply function the local call uses too (engine/ops/correct_ops.hpp, which
// states the convergence rule).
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
  std::optional<double> timestamp;  // the op row's time: a payload without applied_at takes it (else now)
};

// Success also for an op that changes nothing (no usable rid; a record with it that is no
// longer active). InvalidInput when the store holds no record with the rid, and when the origin
// is this store's own actor (its corrections are never replayed back into it); NoEmbedder, Inference, InvalidEmbedding at "apply_replicated_correct" (and
// "#chunk") when the text must be embedded here; CorrectionDeferredDuringReembed while a
// reembed cutover holds the gate or when the search state keeps moving; Database, Encryption,
// Serialization; InvalidInput and Backpressure from the delta index. A failure leaves nothing
// written. A peer vector is used only when its model is the local embedder's and it has the
// index dimension, finite values and the hash the op carries; otherwise the text is embedded
// here. Caller holds no engine lock.
[[nodiscard]] Status apply_replicated_correct(VelmoraDB& e, const ReplicatedCorrectOp& op);

}  // namespace velmoradb
