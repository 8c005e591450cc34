#include "engine/write/record_queued.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write/idempotency.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"

namespace velmoradb {

namespace {

constexpr const char* kInsertQueuedRow =
    "INSERT INTO oplog_rows (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
    "origin_actor, applied, embedding, embedding_model, applied_generation, payload_form) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, 0, NULL, ?10, NULL, ?11)";

// The drain only asks whether a queued row names an embedder; a row naming none is retired
// without a memory. So an attached embedder that reports no name is recorded by its digest,
// and failing that by a fixed marker, never as NULL.
std::string embedding_model_of(const SearchState& snap) {
  if (snap.attached_embedder_name) return *snap.attached_embedder_name;
  if (snap.attached_embedder_digest) return *snap.attached_embedder_digest;
  return "unnamed-embedder";
}

}  // namespace

Result<std::string> record_queued(VelmoraDB& e, const PreparedRecord& rec) {
  std::string rid = new_uuid_v7();
  const double created_at = rec.created_at ? *rec.created_at : now_secs();

  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (!snap || !snap->embedder)
    return fail(err::invalid_input(
        "record: a reembed cutover holds writes and no engine-side embedder is attached to re-encode a queued "
        "record, so it could never be stored; retry after the cutover or attach an embedder"));
  const std::string embedding_model = embedding_model_of(*snap);

  const nlohmann::json payload = record_op_payload(rid, rec, created_at, e.actor_id);
  const std::uint64_t generation = snap->generation;
  auto text = canonical_json(payload);
  if (!text) return fail(text.error());
  auto sealed = seal_oplog_payload(e.cipher_ptr(), *text);
  if (!sealed) return fail(sealed.error());

  // A keyed write skips the early bound so that a retry of a committed write is answered.
  if (!rec.idempotency) {
    if (auto s = check_pending_admission(e); !s) return fail(s.error());
  }

  auto w = e.lock_writer();
  if (rec.idempotency) {
    auto hit = resolve_existing(w, e.actor_id, rec.namespace_, rec.idempotency->key, rec.idempotency->digest);
    if (!hit) return fail(hit.error());
    if (*hit) return std::move(**hit);
  }
  // Checked and raised under the same writer lock, so queued writes cannot push the backlog
  // past the bound together.
  if (auto s = check_pending_admission(e); !s) return fail(s.error());

  const std::string op_id = new_uuid_v7();
  const HlcBytes hlc = hlc_encode(e.hlc.tick());

  auto txn = Transaction::begin(*w);
  if (!txn) return fail(txn.error());
  if (rec.idempotency) {
    auto claim = claim_idempotency_key(w, e.actor_id, rec.namespace_, rec.idempotency->key, rid,
                                       rec.idempotency->digest, op_id, WriteRoute::Queued, generation);
    if (!claim) return fail(claim.error());
    if (!claim->won) return claim->existing_rid;  // the transaction rolls back with txn
  }
  {
    const std::optional<std::string> target(rid);
    auto stored = stored_oplog_payload(*w, "record", target, *sealed, payload);
    if (!stored) return fail(stored.error());
    auto st = w->prepare(kInsertQueuedRow);
    if (!st) return fail(st.error());
    st->bind(1, op_id).bind(2, "record").bind(3, now_secs()).bind(4, rid).bind(5, stored->text);
    st->bind(6, e.actor_id).bind_blob(7, hlc).bind(8, nullptr).bind(9, e.actor_id).bind(10, embedding_model);
    st->bind(11, stored->form);
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  if (auto s = update_namespace_importance(w, rec.namespace_, rec.raw_importance); !s) return fail(s.error());
  if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
  if (auto s = txn->commit(); !s) return fail(s.error());
  e.pending_ops.fetch_add(1);

  // The lock goes before the flagged counter moves; the counter is only ever read by stats.
  { auto release = std::move(w); }
  if (rec.provenance_flagged) e.provenance_flagged_since_boot.fetch_add(1);
  return rid;
}

}  // namespace velmoradb
