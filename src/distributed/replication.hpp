// Caller-driven replication between stores: the sending side reads the ops a peer has not seen
// (extract_ops_since), the host carries them by whatever means it likes, the receiving side
// applies them (apply_ops) and the host keeps, per peer, the position it has taken up to
// (set_peer_watermark / get_peer_watermark).
//
// Peers are not authenticated here: the store checks that every received op is well formed,
// within the clock-skew bound and, when the single-writer rule is on, from the one
// authoritative origin, but it cannot tell who sent a batch. The host's transport must
// authenticate the peer and protect the batch in transit.
//
// Order and watermarks: ops are extracted in the order this store received them (the op-log's
// own row order), not by their clock values. A relayed op keeps its origin's clock value, which
// can lie below a watermark a third store already holds from this one; receipt order hands it
// on all the same. A watermark is the (hlc, op_id) of the last op taken; the op_id names its
// place in the sender's log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/index/caller_encoder.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;
class FieldCipher;

// The clock-skew bound of received ops: a meta key the host may set (an unsigned decimal count
// of milliseconds), else this default of 5 minutes.
inline constexpr std::string_view kMaxClockDriftMetaKey = "replication_max_clock_drift_ms";
inline constexpr std::uint64_t kDefaultMaxClockDriftMs = 5 * 60 * 1000;

struct ExtractRequest {
  std::optional<std::vector<std::uint8_t>> since_hlc;
  std::optional<std::string> since_op_id;
  std::optional<std::string> exclude_actor;  // ops that arose at this actor are left out
  std::uint64_t limit = 1000;                // at or above 2^63 means no bound
};

// The ops after the watermark, in receipt order, at most `limit`. Rows without a clock value and
// local work items ("materialize_*") are never returned. The watermark:
//  - since_op_id held by this log (alone or with since_hlc): the rows received after it;
//  - since_op_id not held (alone or with since_hlc): Sync, naming it and saying how to go on;
//    nothing is extracted (a forged op's clock value would otherwise hide every op this store
//    writes below it);
//  - since_hlc alone: the rows whose hlc is above it;
//  - neither: from the first row.
// Payloads are unsealed with `cipher` when given and parsed; embeddings come back as the plain
// vector bytes. Encryption (naming the op) when a sealed payload or embedding cannot be opened,
// Serialization (naming the op) when a payload is not JSON: an op is never shipped without its
// content. Database. Runs on the writer connection under the caller's writer guard.
[[nodiscard]] Result<std::vector<OpLogEntry>> extract_ops_since(WriterGuard& w, const FieldCipher* cipher,
                                                                const ExtractRequest& req);

struct PeerWatermark {
  std::vector<std::uint8_t> hlc;
  std::string op_id;
  bool operator==(const PeerWatermark&) const = default;
};

// Where a batch came from, when the host says so: the peer whose log it was extracted from and
// the watermark it was extracted after (none: from that log's first op).
struct PulledFrom {
  std::string peer;
  std::optional<PeerWatermark> since;
};

struct ApplyOpsResult {
  std::uint64_t ops_applied = 0;  // replayed and stored by this call
  std::uint64_t ops_skipped = 0;  // already in the local op-log
  bool operator==(const ApplyOpsResult&) const = default;
};

// A batch as apply_ops takes it: a place for every op at once, the ops themselves a slice at a
// time, so that a large batch never stands whole as ops (a received op holds its payload as a
// JSON tree: about 2.8 KB for a record). The binding converts the host's list slice by slice;
// a C++ caller that holds the ops already passes them as a vector (VectorFeed).
struct OpPlace {
  std::string op_id;
  std::vector<std::uint8_t> hlc;
};
class OpFeed {
 public:
  virtual ~OpFeed() = default;
  // The op_id and hlc of every op of the batch, in order: what the pull-order check and the
  // watermark read.
  [[nodiscard]] virtual std::span<const OpPlace> places() const = 0;
  // Ops [start, start + count) of the batch, valid until the next call (which frees what this
  // one held). Its failure ends apply_ops with it, the ops before `start` applied.
  [[nodiscard]] virtual Result<std::span<const OpLogEntry>> slice(std::size_t start, std::size_t count) = 0;
  // Frees what the last slice holds, once it is applied.
  virtual void release() {}
};
// The feed of a batch held as a vector, which must outlive it.
class VectorFeed final : public OpFeed {
 public:
  explicit VectorFeed(const std::vector<OpLogEntry>& ops);
  [[nodiscard]] std::span<const OpPlace> places() const override { return places_; }
  [[nodiscard]] Result<std::span<const OpLogEntry>> slice(std::size_t start, std::size_t count) override;

 private:
  const std::vector<OpLogEntry>& ops_;
  std::vector<OpPlace> places_;
};

// Applies a batch in list order: each op whose op_id is new here has its clock value merged,
// is replayed (apply_replicated_op; an op of a stored-only type, or of a type this store doesn't
// know, has no effect) and is stored in the op-log as applied, with its own id, clock value,
// actors and payload (sealed on an encrypted store). A run's received records are extracted in
// the run's own transaction (worked out before the run takes the writer lock, on several
// threads, for the records the store does not hold yet). A forget, correct or conflict_resolve
// ends a run, so no record is corrected or tombstoned within the run that inserts it: a
// consolidate or episode_split replayed after it in the run only retires it (consolidated, its
// text kept), and it gets its links and entities as one received alone does. After the batch,
// when a record or relate op was applied, the mention pass links what the batch can change (link_noted_mentions; a failure leaves the store degraded,
// not the call failed). Received records are embedded by the engine's embedder, else by
// `encoder` when given.
//
// Order: a host applies one peer's batches in the order it pulled them (each after the
// watermark the previous one left). The replay of concurrent changes of one row (forgets,
// settlements of one conflict, moves of one trigger, detections of one pair) gives one result
// in every order; a batch taken out of its pull order may still leave a different store. With
// `pulled` given, the store holds the host to that order (PullOrder, distributed/pull_order):
// a batch that would skip ops of the peer is refused whole with Sync before anything of it is
// applied, and the peer's watermark (get_peer_watermark) moves with the ops committed, in their
// transaction, so the host need not store it. Without it the watermark is the host's to keep.
// Two batches from one peer must not be applied at the same time.
//
// A refused op ends the batch where it stands: the ops before it are applied and stored, it
// and the ops after it are not, and the error names its position, id and type, and says how a
// host steps past it (the op stored as the peer's watermark, the next pull starts after it).
// Any other failure of an op's replay names the op the same way, with its own kind. Refused before
// anything of it is applied or merged: InvalidInput for an empty op_id, op_type, actor_id or
// origin_actor, a non-finite timestamp, a local work item ("materialize_*"), an hlc that is not
// 16 bytes or whose wall is more than the drift bound ahead of the local clock, a payload that
// is not an object, holds a non-finite number, lacks the keys its handler needs, carries another
// id than the op's target_rid, or breaks the local writer's rules (a record's text not a
// string, a scalar not a finite number, metadata not an object), an embedding without an
// embedding_hash or whose hash does not match, an embedding_hash that is not 32 bytes;
// NonAuthoritativeOrigin when meta `authoritative_origin_actor` is set and an op of a replayed
// type comes from another origin (a stored-only type, such as a reader's reinforce or think,
// is stored as from any origin); InvalidInput for a drift setting that is not an unsigned
// integer (nothing applied). Refused by its handler, with the local call's error kind: a link of a record to
// itself, a supersedes link from a memory this store doesn't hold or across namespaces, a
// consolidation whose sources lie in another namespace, a correction of a memory this store
// does not hold.
//
// Runs of up to 1000 ops commit together, each op's rows with its op-log row, so an op's rows
// are stored whole or not at all; forget, correct and conflict_resolve take their own locks and
// run alone between runs. A failure ends the call with the ops before the failing one applied
// and stored, and the failing one not stored (a forget, correction or settlement may have been
// partly replayed, which a replay finishes), so sending the batch again skips what was stored
// and replays the rest. Caller holds no engine lock; the writer lock is taken per run and per
// step of the ops that run alone.
//
// The batch is taken from `feed` in slices (kApplySliceOps ops), each freed before the next is
// taken: the checks above run on each slice before anything of it is applied, and an op's
// position in an error counts from the batch's start. The pull-order check reads the places of
// the whole batch before anything of it is applied.
[[nodiscard]] Result<ApplyOpsResult> apply_ops(VelmoraDB& e, OpFeed& feed, const CallerEncoder& encoder = {},
                                               const PulledFrom* pulled = nullptr);
[[nodiscard]] Result<ApplyOpsResult> apply_ops(VelmoraDB& e, const std::vector<OpLogEntry>& ops,
                                               const CallerEncoder& encoder = {},
                                               const PulledFrom* pulled = nullptr);

// The ops apply_ops takes from its feed at a time.
inline constexpr std::size_t kApplySliceOps = 1000;

// How many received records apply_ops has extracted in this process (tests only).
[[nodiscard]] std::uint64_t received_texts_extracted_for_test();

// The stored watermark of a peer, nothing when none was stored. Database. Under the caller's
// writer guard.
[[nodiscard]] Result<std::optional<PeerWatermark>> get_peer_watermark(WriterGuard& w, std::string_view peer_actor);
// Stores (replaces) the peer's watermark with the local time, also one older than the stored
// one. InvalidInput for an hlc that is not 16 bytes (no op carries another length, so no pull
// could resume after it); the op_id is not checked. Database. Under the caller's writer guard.
[[nodiscard]] Status set_peer_watermark(WriterGuard& w, std::string_view peer_actor,
                                        std::span<const std::uint8_t> hlc, std::string_view op_id);

}  // namespace velmoradb
