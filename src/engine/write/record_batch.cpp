#include "engine/write/record_batch.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/graph/extraction.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/write/idempotency.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write_rows/provenance.hpp"
#include "engine/background/state/reembed_gate.hpp"
#include "engine/store/full_text_hold.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "engine/sessions/state/active_sessions.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kTarget = "velmoradb::engine::record";
constexpr std::string_view kOp = "record_batch";
// Folds of the delta a batch tries before it gives up with Backpressure: only writes racing in
// between each fold and the reservation can use them up.
constexpr std::size_t kRoomAttempts = 64;

// Per-position working values.
struct Position {
  PreparedRecord rec;                  // namespace resolved, text sanitised, dates added, raw importance
  std::optional<std::size_t> dup_of;   // an earlier position with the same (namespace, key, digest)
  std::optional<std::string> hit_rid;  // answered by an earlier committed write
  // Written positions only:
  std::string rid;
  std::uint64_t seq = 0;
  std::string op_id;
  double created_at = 0.0;
  RecordExtraction extraction;
};

bool is_written(const Position& p) { return !p.dup_of && !p.hit_rid; }

// "provenance rejected at {where}: {detail}" with the detail prefixed by the position.
EngineError prefix_provenance(const EngineError& e, std::size_t idx) {
  constexpr std::string_view kHead = "provenance rejected at ";
  EngineError out = e;
  if (std::string_view(e.message).starts_with(kHead)) {
    const std::size_t colon = e.message.find(": ", kHead.size());
    if (colon != std::string::npos) {
      out.message = e.message.substr(0, colon + 2) + fmt::format("inputs[{}]: ", idx) + e.message.substr(colon + 2);
      return out;
    }
  }
  out.message = fmt::format("{} (inputs[{}])", e.message, idx);
  return out;
}

Status check_position(const VelmoraDB& e, const RecordInput& in, std::size_t idx, bool& flagged) {
  if (in.embedding.size() != e.dim)
    return fail(err::invalid_embedding(
        kOp, fmt::format("inputs[{}]: dimension mismatch: expected {}, got {}", idx, e.dim, in.embedding.size())));
  for (std::size_t k = 0; k < in.embedding.size(); ++k)
    if (!std::isfinite(in.embedding[k]))
      return fail(err::invalid_embedding(
          kOp, fmt::format("inputs[{}]: non-finite element {} at index {}", idx, format_f64(in.embedding[k]), k), k));
  if (auto s = check_record_scalars(kOp, in.importance, in.valence, in.certainty, in.half_life, in.created_at); !s)
    return s;
  auto prov = check_provenance(e, in.source, in.metadata);
  if (!prov) {
    if (prov.error().kind == ErrorKind::ProvenanceInconsistent) return fail(prefix_provenance(prov.error(), idx));
    return fail(prov.error());
  }
  flagged = *prov;
  return {};
}

Status check_batch_key(std::string_view key, std::size_t idx) {
  if (auto fault = idempotency_key_fault(key))
    return fail(err::invalid_idempotency_key(fmt::format("inputs[{}]: {}", idx, *fault)));
  return {};
}

// Probes every keyed position that is neither a duplicate nor already answered, under the
// caller's writer guard.
Status probe_keys(VelmoraDB& e, WriterGuard& w, std::vector<Position>& pos) {
  for (Position& p : pos) {
    if (!p.rec.idempotency || p.dup_of || p.hit_rid) continue;
    auto hit = resolve_existing(w, e.actor_id, p.rec.namespace_, p.rec.idempotency->key, p.rec.idempotency->digest);
    if (!hit) return fail(hit.error());
    if (*hit) p.hit_rid = std::move(**hit);
  }
  return {};
}

bool all_answered(const std::vector<Position>& pos) {
  for (const Position& p : pos)
    if (is_written(p)) return false;
  return true;
}

Result<std::vector<std::string>> resolve_batch_positions(const std::vector<Position>& pos) {
  std::vector<std::string> out;
  out.reserve(pos.size());
  for (const Position& p : pos) {
    const Position& src = p.dup_of ? pos[*p.dup_of] : p;
    if (src.hit_rid) out.push_back(*src.hit_rid);
    else if (!src.rid.empty()) out.push_back(src.rid);
    else return fail(err::invalid_input("every position resolves to a hit or a written rid"));
  }
  return out;
}

// Stage 2 under the caller's writer guard: the savepoint and everything in it.
Status write_batch(VelmoraDB& e, WriterGuard& guard, const SearchState& snap, std::vector<Position>& pos,
                   const SessionStamps& sessions, std::size_t written, AfterCommit& later) {
  Connection& w = *guard;
  const FieldCipher* cipher = e.cipher_ptr();
  auto sp = SavepointGuard::begin(w, "batch_record");
  if (!sp) return fail(sp.error());

  for (std::size_t idx = 0; idx < pos.size(); ++idx) {
    Position& p = pos[idx];
    if (!is_written(p) || !p.rec.idempotency) continue;
    auto claim = claim_idempotency_key(guard, e.actor_id, p.rec.namespace_, p.rec.idempotency->key, p.rid,
                                       p.rec.idempotency->digest, p.op_id, WriteRoute::Batch, snap.generation);
    if (!claim) return fail(claim.error());
    if (!claim->won)
      return fail(err::idempotency_conflict(
          p.rec.namespace_, claim->existing_rid,
          fmt::format("inputs[{}]: claim committed between the locked probe and the batch transaction — impossible "
                      "under the engine's single-writer conn unless the claims table is written outside the engine",
                      idx)));
  }

  // The batch's full-text rows go in together once its memories are in: one flush of the
  // index's pending terms for the batch, not one per memory.
  auto hold = FullTextHold::begin(w);
  if (!hold) return fail(hold.error());
  for (Position& p : pos) {
    if (!is_written(p)) continue;
    p.created_at = p.rec.created_at ? *p.rec.created_at : now_secs();
    const Bytes blob = embedding_to_blob(p.rec.embedding);
    // Reads the namespace averages as they were before the batch: they move only further down.
    auto calibrated = calibrate_importance(guard, p.rec.namespace_, p.rec.raw_importance);
    if (!calibrated) return fail(calibrated.error());
    p.rec.importance = *calibrated;
    auto stored = stored_record_fields(cipher, p.rec.text, p.rec.metadata, blob);
    if (!stored) return fail(stored.error());
    RecordLocalParts parts;
    parts.stored_text = stored->text;
    parts.stored_metadata = stored->metadata;
    parts.stored_blob = stored->blob;
    parts.generation = snap.generation;
    if (p.rec.embedding_model) parts.embedding_model = *p.rec.embedding_model;
    if (auto it = sessions.find(p.rec.namespace_); it != sessions.end()) parts.session_id = it->second;
    parts.embedding_hash = embedding_hash_of(blob);
    parts.extracted_inline = true;
    const OpOrigin origin = local_origin(e, guard, now_secs(), p.op_id);
    auto applied = apply_record(e, guard, origin, record_op_of(p.rid, p.rec, p.created_at, e.actor_id), &parts,
                                ExistingRid::Fail, later);
    if (!applied) return fail(applied.error());
  }
  if (auto s = hold->release(w); !s) return fail(s.error());

  // One count per session for the whole batch: its rows carry the session already.
  std::map<std::string_view, std::uint64_t> stamped;
  for (const Position& p : pos)
    if (is_written(p))
      if (auto it = sessions.find(p.rec.namespace_); it != sessions.end()) ++stamped[it->second];
  for (const auto& [session_id, n] : stamped)
    if (auto s = count_session_memories(guard, session_id, n); !s) return fail(s.error());

  // One reading for the whole batch: entities first seen here share their first_seen.
  const double seen_at = now_secs();
  std::vector<RecordEntities> entity_rows;
  for (const Position& p : pos)
    if (is_written(p)) entity_rows.push_back({p.rid, &p.extraction, seen_at, true});
  if (auto s = store_run_entities(guard, entity_rows); !s) return fail(s.error());

  for (const Position& p : pos)
    if (is_written(p))
      if (auto s = update_namespace_importance(guard, p.rec.namespace_, p.rec.raw_importance); !s) return fail(s.error());
  if (written > 0)
    if (auto s = bump_writes_since_think(guard, static_cast<std::int64_t>(written)); !s) return fail(s.error());
  return sp->release();
}

}  // namespace

Result<std::vector<std::string>> record_batch(VelmoraDB& e, std::span<const RecordInput> inputs) {
  diag::Span span(kTarget, "record_batch", {diag::f("batch_size", inputs.size())});
  if (inputs.empty()) return std::vector<std::string>{};

  // --- stage 1: checks and preparation; nothing is written ---
  std::vector<Position> pos(inputs.size());
  for (std::size_t idx = 0; idx < inputs.size(); ++idx) {
    const RecordInput& in = inputs[idx];
    bool flagged = false;
    if (auto s = check_position(e, in, idx, flagged); !s) return fail(s.error());
    PreparedRecord& r = pos[idx].rec;
    r = prepared_fields_of(in);
    r.embedding = in.embedding;
    r.provenance_flagged = flagged;
  }
  for (std::size_t idx = 0; idx < inputs.size(); ++idx) {
    PreparedContent c = prepare_content(inputs[idx].text, inputs[idx].metadata);
    pos[idx].rec.text = std::move(c.text);
    pos[idx].rec.metadata = std::move(c.metadata);
    pos[idx].rec.unmarked_metadata = std::move(c.unmarked_metadata);
  }
  bool any_key = false;
  std::map<std::pair<std::string, std::string>, std::size_t> first_of;  // (namespace, key) -> first position
  for (std::size_t idx = 0; idx < inputs.size(); ++idx) {
    if (!inputs[idx].idempotency_key) continue;
    any_key = true;
    const std::string& key = *inputs[idx].idempotency_key;
    if (auto s = check_batch_key(key, idx); !s) return fail(s.error());
    PreparedRecord& r = pos[idx].rec;
    r.idempotency = IdempotencyKeyDigest{key, canonical_payload_digest(digest_input_of(r, DigestKind::WithEmbedding))};
    auto [it, inserted] = first_of.try_emplace({r.namespace_, key}, idx);
    if (inserted) continue;
    if (pos[it->second].rec.idempotency->digest != r.idempotency->digest)
      return fail(err::idempotency_conflict(
          r.namespace_, "",
          fmt::format("inputs[{}] reuses inputs[{}]'s idempotency key with a DIFFERENT payload — change the key or "
                      "make the payloads identical",
                      idx, it->second)));
    pos[idx].dup_of = it->second;
  }
  if (any_key) {
    auto w = e.lock_writer();
    if (auto s = probe_keys(e, w, pos); !s) return fail(s.error());
  }
  if (all_answered(pos)) return resolve_batch_positions(pos);

  // --- stage 2: under the gate ---
  // A store that refuses writes says so before the delta's room is looked at (Backpressure
  // there would send the caller into retries that never succeed).
  if (e.degraded.refuses_writes()) return fail(e.degraded.refusal());
  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return fail(err::batch_deferred_during_reembed(inputs.size()));
  const std::shared_ptr<const SearchState> snap = e.current_search_state();

  std::size_t to_write = 0;
  for (const Position& p : pos) to_write += is_written(p) ? 1 : 0;

  const SessionStamps sessions = e.active_sessions.snapshot();
  for (Position& p : pos) {
    if (!is_written(p)) continue;
    p.extraction = extract_for_record(e, p.rec.text);
  }

  PendingVectorGuard guard = PendingVectorGuard::create_batch(snap->index, to_write);
  std::vector<DeltaIndex::Reservation> reservations;
  reservations.reserve(to_write);
  // Every vector of the batch goes into the delta at once. When the delta has no room for the
  // batch, this call starts a fold of it into the graph rather than refusing, and writes beside
  // that fold once it holds the entries in the way: the delta's limit bounds its memory (what
  // one fold holds plus kWritesBesideFold times the larger of the limit and one batch), and a
  // batch larger than the limit goes in beside the fold of the one before it. The fold is handed
  // to the index (carry_on) outside the writer lock (it takes the install lock, which a rebuild
  // takes before the writer lock), and goes on after the batch returns. Only a
  // write racing in between the fold and the reservation can take the room again; then the
  // fold runs again, a bounded number of times.
  BackgroundFold fold;
  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto folded = fold.join(); !folded) return fail(folded.error());
    if (auto s = snap->index->make_room(to_write, fold); !s) return fail(s.error());
    auto w = e.lock_writer();
    // A concurrent keyed write may have claimed a key since the unlocked probe.
    if (any_key) {
      if (auto s = probe_keys(e, w, pos); !s) return fail(s.error());
      if (all_answered(pos)) return resolve_batch_positions(pos);
    }
    reservations.clear();
    for (Position& p : pos) {
      if (!is_written(p)) continue;
      p.rid = new_uuid_v7();
      p.seq = e.delta_seq.fetch_add(1) + 1;
      p.op_id = new_uuid_v7();
      reservations.push_back({p.rid, p.rec.embedding, p.seq});
    }
    to_write = reservations.size();
    if (auto s = guard.reserve_all(reservations); !s) {
      // The writer is released as the loop turns, before the next fold.
      if (s.error().kind == ErrorKind::Backpressure && attempt < kRoomAttempts) continue;
      return fail(s.error());
    }
    AfterCommit later;
    if (auto s = write_batch(e, w, *snap, pos, sessions, to_write, later); !s) return fail(s.error());
    guard.mark_committed();

    // Still under the writer lock: the batch becomes searchable and cached together with its
    // commit, and seq order stays commit order.
    if (!guard.publish()) {
      constexpr const char* kBatchMissingAtPublish =
          "reserved batch vector entries missing at publish — rows are durable but unsearchable until the "
          "index is rebuilt from SQL";
      diag::emit(diag::Level::Error, kTarget, kBatchMissingAtPublish, {diag::f("batch_size", to_write)});
      e.degraded.mark(DegradedCause::VectorIndex, kBatchMissingAtPublish);
    }
    for (Position& p : pos) {
      if (!is_written(p)) continue;
      note_rid_delta_seq(e, p.rec.namespace_, p.seq);
      if (p.rec.provenance_flagged) e.provenance_flagged_since_boot.fetch_add(1);
    }
    (void)run_effects_holding_writer(w, later);  // the cache entries; a record's effects cannot fail
    break;
  }

  // --- stage 3: after the commit; nothing here fails the call ---
  for (const Position& p : pos)
    if (is_written(p))
      finish_record_extraction(e, {p.rid, p.rec.namespace_, p.rec.domain, p.rec.source}, p.extraction, kTarget,
                               "extraction audit", /*batch_route=*/true);
  // The batch is written whatever becomes of the fold beside it, which goes on after the call
  // returns (the next batches go in beside it): a failed fold leaves the delta as it was, for
  // the next one to fold, as a failed compactor turn does.
  snap->index->carry_on(fold);
  return resolve_batch_positions(pos);
}

}  // namespace velmoradb
