#include "engine/ops/op_apply.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "base/compression.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/background/state/reembed_gate.hpp"
#include "engine/engine.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

// A received record carries no vector (peers may embed in other spaces): it is embedded here
// (by the engine's embedder, else the caller's encoder), so that recall, which ranks by
// similarity, can return it. With the engine's embedder the texts go through its batch path
// together. Each vector is reserved before its row changes and published after the commit; the
// vectors of one pass are written in one transaction. When the delta index is full, the pass
// commits what it reserved and waits for the compactor to make room, then goes on: a large
// batch must not leave the records past the delta's room without vectors. Any other failure
// leaves the record without a vector, as it arrived, and nothing else changed. Long texts get
// the vector of the embedder's window, without chunks.
constexpr int kDeltaFullRetries = 200;
constexpr auto kDeltaFullWait = std::chrono::milliseconds(50);

void index_received_records(VelmoraDB& e, std::vector<ReceivedText>& received, const CallerEncoder* encoder) {
  std::shared_ptr<const SearchState> snap = e.current_search_state();
  const bool engine_side = snap->embedder != nullptr;
  if (!engine_side && (encoder == nullptr || !*encoder)) return;
  std::erase_if(received, [](const ReceivedText& r) { return r.text.empty(); });
  if (received.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(received.size());
  for (ReceivedText& r : received) texts.push_back(std::move(r.text));
  std::vector<std::optional<std::vector<float>>> vectors(received.size());
  if (engine_side) {
    auto batch = snap->embedder->embed_batch(texts);
    if (batch && batch->size() == texts.size()) {
      for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx) vectors[rec_idx] = std::move((*batch)[rec_idx]);
    } else {
      // One text the embedder refuses must not cost the others their vectors.
      for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx)
        if (auto one = snap->embedder->embed(texts[rec_idx])) vectors[rec_idx] = std::move(*one);
    }
    // The store's vectors are now this embedder's encodings, as when it encodes its own writes:
    // its identity is recorded the same way (a pack mount and an embedder swap check against it).
    if (std::any_of(vectors.begin(), vectors.end(), [](const auto& v) { return v.has_value(); }))
      stamp_embedder_identity(e);
  } else {
    for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx)
      if (auto one = (*encoder)(texts[rec_idx])) vectors[rec_idx] = std::move(*one);
  }
  const auto usable = [&](const std::optional<std::vector<float>>& v) {
    return v && v->size() == snap->dim && std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); });
  };

  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return;
  struct Reserved {
    std::size_t rec_idx;
    std::uint64_t seq;
    PendingVectorGuard guard;  // withdraws the reservation unless committed
  };
  std::size_t next = 0;
  int waits_left = kDeltaFullRetries;
  while (next < received.size()) {
    std::vector<Reserved> reserved;
    bool delta_full = false;
    {
      auto w = e.lock_writer();
      auto txn = Transaction::begin(*w);
      if (!txn) return;
      for (; next < received.size(); ++next) {
        const std::size_t rec_idx = next;
        if (!usable(vectors[rec_idx])) continue;
        const std::vector<float>& vec = *vectors[rec_idx];
        const std::string& rid = received[rec_idx].rid;
        auto blob = encrypt_blob_field(e.cipher_ptr(), embedding_to_blob(vec));
        if (!blob) continue;
        const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
        auto added = snap->index->upsert(rid, vec, seq, false);
        if (!added && added.error().kind == ErrorKind::Backpressure) {
          delta_full = true;
          break;
        }
        if (!added || !*added) continue;
        PendingVectorGuard guard = PendingVectorGuard::create(snap->index, rid, seq);
        auto st = w->prepare(
            "UPDATE memories SET embedding = ?1, embedding_generation = ?2, embedding_model = ?3 WHERE rid = ?4 AND "
            "embedding IS NULL AND consolidation_status = 'active' AND storage_tier = 'hot'");
        // A failed write may have rolled the whole transaction back: no vector of the pass is kept.
        if (!st) return;
        st->bind_blob(1, *blob).bind(2, snap->generation).bind(3, snap->attached_embedder_name).bind(4, rid);
        if (!st->exec()) return;
        if (w->changes() == 0) continue;
        reserved.push_back(Reserved{rec_idx, seq, std::move(guard)});
      }
      if (!txn->commit()) return;
      for (Reserved& r : reserved) r.guard.mark_committed();
    }
    for (Reserved& r : reserved) {
      r.guard.publish();
      note_rid_delta_seq(e, received[r.rec_idx].namespace_, r.seq);
    }
    if (!delta_full) break;
    // The refusal woke the compactor; a pass that made progress earns a fresh allowance.
    if (!reserved.empty()) waits_left = kDeltaFullRetries;
    if (waits_left-- == 0) return;
    std::this_thread::sleep_for(kDeltaFullWait);
  }
}

}  // namespace

OpOrigin local_origin(VelmoraDB& e, WriterGuard& /*w*/, double timestamp, std::optional<std::string> op_id) {
  OpOrigin o;
  o.op_id = op_id ? std::move(*op_id) : new_uuid_v7();
  o.timestamp = timestamp;
  o.hlc = hlc_encode(e.hlc.tick());
  o.origin_actor = e.actor_id;
  o.local = true;
  return o;
}

OpOrigin received_origin(const OpLogEntry& op) {
  OpOrigin o;
  o.op_id = op.op_id;
  o.timestamp = op.timestamp;
  std::copy_n(op.hlc.begin(), std::min(op.hlc.size(), o.hlc.size()), o.hlc.begin());
  o.origin_actor = op.origin_actor;
  return o;
}

Status append_op_row(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, std::string_view op_type,
                     const std::optional<std::string>& target_rid, const nlohmann::json& payload,
                     const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                     const std::optional<std::vector<std::uint8_t>>& embedding,
                     std::optional<std::uint64_t> generation) {
  if (!origin.local) return {};
  const auto gen = static_cast<std::int64_t>(generation ? *generation : e.current_search_state()->generation);
  return log_op_at(e, w, op_type, target_rid, payload, origin.op_id, origin.timestamp, origin.hlc, gen,
                   embedding_hash, embedding);
}

void note_received_op(WriterGuard& w, std::string_view rid, std::string_view op_type, std::string_view origin_actor,
                      std::optional<double> applied_at) {
  auto st = w->prepare(
      "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return;
  st->bind(1, rid).bind(2, op_type).bind(3, origin_actor).bind(4, applied_at ? *applied_at : now_secs());
  (void)st->exec();
}

Status run_effects_holding_writer(WriterGuard& /*w*/, AfterCommit& later) {
  assert(later.to_embed.empty() && "run_effects_holding_writer: embedding takes the writer lock itself");
  Status first;
  for (const auto& effect : later.effects)
    if (Status s = effect(); !s && first) first = std::move(s);
  later.effects.clear();
  return first;
}

Status withdraw_record_vectors(VelmoraDB& e, const std::string& rid, const std::optional<std::string>& namespace_) {
  const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
  e.current_search_state()->index->tombstone(rid, seq);
  if (auto s = delete_record_chunks(e, rid, seq); !s) return s;
  if (namespace_) note_rid_delta_seq(e, *namespace_, seq);
  return {};
}

Status run_after_commit(VelmoraDB& e, AfterCommit& later) {
  Status first;
  for (const auto& effect : later.effects)
    if (Status s = effect(); !s && first) first = std::move(s);
  if (!later.to_embed.empty()) index_received_records(e, later.to_embed, later.encoder);
  return first;
}

}  // namespace velmoradb
