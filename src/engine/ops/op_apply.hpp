// The one road by which a change reaches a replicated table. Every change is an op value (a
// type and a typed payload); one apply function per op type writes its rows inside the
// writer's transaction. The local call builds the value and applies it with a local origin,
// which also appends the op-log row; the replay of a received op decodes its payload into the
// same value and applies it with the op's own origin (the replay stores the received row
// itself). So a store that takes a peer's op ends with the rows the peer's own call left.
//
// What must stay true:
//  - an apply function reproduces the change from the value and the origin alone: ids, clock
//    values, times and actors come from them, never from this store's clock;
//  - applying one value a second time (a re-delivered op) leaves the rows as the first time;
//  - in-memory state (metadata cache, vector index, graph index, queued work) changes only
//    through the AfterCommit list, once the rows are committed: a rolled-back op leaves memory
//    as it found it.
//
// Locking: the apply functions run under the caller's writer guard, inside its transaction or
// savepoint; run_after_commit runs with no engine lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/index/caller_encoder.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// Where an applied op comes from.
struct OpOrigin {
  std::string op_id;
  double timestamp = 0.0;
  HlcBytes hlc{};
  std::string origin_actor;
  // A local call: the apply function appends the op-log row. A received op's row is stored by
  // its replay as it arrived.
  bool local = false;
};

// A received payload decoded into its op value, or what is wrong with it: a text naming the key,
// which the replay reports as the op's refusal.
template <class T>
using Decoded = std::expected<T, std::string>;

// A fresh op of this store at `timestamp`: a new id (or `op_id`, minted earlier by a route that
// names the op in rows of its own, such as an idempotency claim) and the clock ticked now. The
// caller holds the writer guard, so that ops commit in clock order.
[[nodiscard]] OpOrigin local_origin(VelmoraDB& e, WriterGuard& w, double timestamp,
                                    std::optional<std::string> op_id = std::nullopt);
// A received op, whose clock value has been checked to be the 16-byte form.
[[nodiscard]] OpOrigin received_origin(const OpLogEntry& op);

// Appends the op-log row of a local op, with the origin's id, time and clock value (nothing for
// a received op), and the embedding hash of a vector the op's change stored (the generation is
// the current search state's, or `generation` when the caller wrote under a snapshot of its
// own). Serialization, Encryption, Database.
[[nodiscard]] Status append_op_row(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, std::string_view op_type,
                                   const std::optional<std::string>& target_rid, const nlohmann::json& payload,
                                   const std::optional<std::vector<std::uint8_t>>& embedding_hash = std::nullopt,
                                   const std::optional<std::vector<std::uint8_t>>& embedding = std::nullopt,
                                   std::optional<std::uint64_t> generation = std::nullopt);

// The local audit row of a received op that touched `rid` (replication_apply_log), at
// `applied_at` (the local time now when none); its failure is ignored: an audit row missing is
// no reason to stop a batch. Writer guard held.
void note_received_op(WriterGuard& w, std::string_view rid, std::string_view op_type, std::string_view origin_actor,
                      std::optional<double> applied_at = std::nullopt);

// A record whose row an op inserted without a vector (a received record; peers may embed in
// other spaces), to be embedded once its row is committed.
struct ReceivedText {
  std::string rid;
  std::string namespace_;
  std::string text;
};

// What applied ops leave to do once their rows are committed and the writer lock is released:
// the in-memory effects, run in order, and the records to embed, all of them together. Both
// the local calls and the replay collect here and run it with run_after_commit.
struct AfterCommit {
  // An effect that fails (withdrawing a retired record's chunk vectors) is reported by
  // run_after_commit; the effects after it still run.
  std::vector<std::function<Status()>> effects;
  // Adds an effect that cannot fail.
  void then(std::function<void()> effect) {
    effects.push_back([effect = std::move(effect)]() -> Status {
      effect();
      return {};
    });
  }
  std::vector<ReceivedText> to_embed;
  // Set by a replay that writes its received records' extraction itself, in the transaction
  // that inserts them (worked out before it took the writer lock): a received "record" then
  // queues no post-record row. Its text to embed marks it as inserted.
  bool received_records_extracted = false;
  // Encodes the received texts when the engine has no embedder of its own (the binding's Python
  // embedder); none: such a store keeps received records without vectors.
  const CallerEncoder* encoder = nullptr;
};

// Runs the effects of `later` at once, under the writer guard the caller still holds after its
// commit: for a local write whose effects take no lock (a record's cache entry and queued-work
// count), so that its row, its published vector and its cache entry become visible together.
// `later` must hold no text to embed. Returns the first failure, after every effect has run.
[[nodiscard]] Status run_effects_holding_writer(WriterGuard& w, AfterCommit& later);

// Runs `later` once its rows are committed: the effects in order (the first failure is
// returned once every effect has run), then the records' texts
// through the engine embedder's batch encoding (else the caller's encoder, one text at a
// time), and their vectors written and published. A full delta index is waited out: the
// vectors go in as the compactor makes room, each part in one transaction, so every received
// record gets its vector however large the batch. Nothing here fails: a record whose vector
// cannot be made or stored (no embedder, an encoder's refusal, a reembed cutover, a delta that
// stays full, a record retired meanwhile) stays without one, as it arrived, for
// refresh_embeddings to repair: the embedding never fails the call. Takes the reembed gate and
// then the writer lock itself; the caller holds no engine lock.
[[nodiscard]] Status run_after_commit(VelmoraDB& e, AfterCommit& later);

// Drops a retired record's vectors (its main one and its chunk vectors, whose rows go too) from
// the index at one delta number: an after-commit effect of the ops that retire a record. With
// the record's namespace, the namespace's newest delta number is noted too. Takes the writer
// lock briefly; the caller holds no engine lock. Database.
[[nodiscard]] Status withdraw_record_vectors(VelmoraDB& e, const std::string& rid,
                                             const std::optional<std::string>& namespace_ = std::nullopt);

}  // namespace velmoradb
