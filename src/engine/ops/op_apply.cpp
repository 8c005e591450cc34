#include "engine/ops/op_apply.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/background/state/reembed_gate.hpp"
#include "engine/degraded.hpp"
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
// together. The vectors of one pass go into the delta at once, reserved before their rows
// change, written in one transaction and published with its commit under the writer lock, as a
// record_batch writes its own: when the delta has no room, the pass starts a fold of it on a
// thread of its own and writes beside that fold once it holds the entries in the way, so a
// catch-up never sleeps for the compactor, and the delta holds at most one fold's entries plus
// kWritesBesideFold times the larger of its limit and one pass (a run of applied ops). Only a write racing in between
// the fold and the reservation can take the room again; then the fold runs again, a bounded
// number of times. Any other failure leaves the records without vectors, as they arrived, and
// nothing else changed. Long texts get the vector of the embedder's window, without chunks.
constexpr std::size_t kRoomAttempts = 64;
constexpr std::string_view kTarget = "velmoradb::engine::replication";

std::vector<std::optional<std::vector<float>>> embed_received(VelmoraDB& e, const SearchState& snap,
                                                               const std::vector<std::string>& texts,
                                                               const CallerEncoder* encoder) {
  std::vector<std::optional<std::vector<float>>> vectors(texts.size());
  if (snap.embedder != nullptr) {
    auto batch = snap.embedder->embed_batch(texts);
    if (batch && batch->size() == texts.size()) {
      for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx) vectors[rec_idx] = std::move((*batch)[rec_idx]);
    } else {
      // One text the embedder refuses must not cost the others their vectors.
      for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx)
        if (auto one = snap.embedder->embed(texts[rec_idx])) vectors[rec_idx] = std::move(*one);
    }
    // The store's vectors are now this embedder's encodings, as when it encodes its own writes:
    // its identity is recorded the same way (a pack mount and an embedder swap check against it).
    if (std::any_of(vectors.begin(), vectors.end(), [](const auto& v) { return v.has_value(); }))
      stamp_embedder_identity(e);
  } else {
    for (std::size_t rec_idx = 0; rec_idx < texts.size(); ++rec_idx)
      if (auto one = (*encoder)(texts[rec_idx])) vectors[rec_idx] = std::move(*one);
  }
  return vectors;
}

// A received record's vector, ready to go in: the vector, its stored blob and the seq it takes.
struct ReceivedVector {
  const std::string* rid;
  const std::string* namespace_;
  std::vector<float> vector;
  std::vector<std::uint8_t> blob;
  std::uint64_t seq = 0;
};

enum class PassEnd { Written, NoRoom, Failed };

// The vector rows go in by groups of kVectorRowsPerStatement, one statement each (the last
// group's slots left unbound are NULL rids, which match no row): the statement's setup and its
// journal are paid once per group instead of once per record.
constexpr std::size_t kVectorRowsPerStatement = 64;

const std::string& vector_rows_sql() {
  static const std::string text = [] {
    std::string rows;
    for (std::size_t k = 0; k < kVectorRowsPerStatement; ++k) {
      if (k > 0) rows += ",";
      rows += fmt::format("(?{},?{})", 3 + 2 * k, 4 + 2 * k);
    }
    return "UPDATE memories SET embedding = v.column2, embedding_generation = ?1, embedding_model = ?2 FROM (VALUES " +
           rows +
           ") AS v WHERE memories.rid = v.column1 AND memories.embedding IS NULL AND "
           "memories.consolidation_status = 'active' AND memories.storage_tier = 'hot' RETURNING memories.rid";
  }();
  return text;
}

// One try at writing `items` (at most all of them) under the writer lock: the rows that still
// wait for a vector take theirs in one transaction, their entries reserved together before the
// commit and published with it. NoRoom when the delta refused the reservation (nothing written).
PassEnd write_received_vectors(VelmoraDB& e, const SearchState& snap, std::vector<ReceivedVector>& items) {
  auto w = e.lock_writer();
  auto txn = Transaction::begin(*w);
  if (!txn) return PassEnd::Failed;
  auto st = w->prepare(vector_rows_sql());
  if (!st) return PassEnd::Failed;
  // A record retired or embedded since its op was applied keeps what it has. A rid twice in the
  // pass takes its first vector.
  std::unordered_map<std::string_view, std::size_t> first_of;
  first_of.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) first_of.try_emplace(*items[k].rid, k);
  std::vector<bool> taken(items.size(), false);
  for (std::size_t start = 0; start < items.size(); start += kVectorRowsPerStatement) {
    st->reset();
    st->bind(1, snap.generation).bind(2, snap.attached_embedder_name);
    const std::size_t end = std::min(items.size(), start + kVectorRowsPerStatement);
    for (std::size_t k = start; k < end; ++k) {
      // A later twin's slot stays NULL (reset cleared it), which matches no row: an UPDATE ...
      // FROM whose row meets two of the list's would take either one's vector.
      if (first_of.find(*items[k].rid)->second != k) continue;
      const int slot = static_cast<int>(3 + 2 * (k - start));
      st->bind_view(slot, *items[k].rid).bind_blob(slot + 1, items[k].blob);
    }
    // A failed write may have rolled the whole transaction back: no vector of the pass is kept.
    for (;;) {
      auto row = st->step();
      if (!row) return PassEnd::Failed;
      if (!*row) break;
      if (const auto it = first_of.find(st->text_view(0)); it != first_of.end()) taken[it->second] = true;
    }
  }
  std::vector<ReceivedVector*> written;
  written.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    if (taken[k]) written.push_back(&items[k]);
  if (written.empty()) return PassEnd::Written;
  std::vector<DeltaIndex::Reservation> reservations;
  reservations.reserve(written.size());
  for (ReceivedVector* item : written) {
    item->seq = e.delta_seq.fetch_add(1) + 1;
    reservations.push_back({*item->rid, item->vector, item->seq});
  }
  PendingVectorGuard guard = PendingVectorGuard::create_batch(snap.index, reservations.size());
  if (auto s = guard.reserve_all(reservations); !s)
    return s.error().kind == ErrorKind::Backpressure ? PassEnd::NoRoom : PassEnd::Failed;
  if (!txn->commit()) return PassEnd::Failed;
  guard.mark_committed();
  // Still under the writer lock: the vectors become searchable with their commit, and seq order
  // stays commit order.
  if (!guard.publish()) {
    constexpr const char* kMissingAtPublish =
        "reserved vector entries of received records missing at publish — rows are durable but unsearchable "
        "until the index is rebuilt from SQL";
    diag::emit(diag::Level::Error, kTarget, kMissingAtPublish, {diag::f("records", written.size())});
    e.degraded.mark(DegradedCause::VectorIndex, kMissingAtPublish);
  }
  for (const ReceivedVector* item : written) note_rid_delta_seq(e, *item->namespace_, item->seq);
  return PassEnd::Written;
}

void index_received_records(VelmoraDB& e, std::vector<ReceivedText>& received, const CallerEncoder* encoder) {
  std::shared_ptr<const SearchState> snap = e.current_search_state();
  if (snap->embedder == nullptr && (encoder == nullptr || !*encoder)) return;
  std::erase_if(received, [](const ReceivedText& r) { return r.text.empty(); });
  if (received.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(received.size());
  for (ReceivedText& r : received) texts.push_back(std::move(r.text));
  std::vector<std::optional<std::vector<float>>> vectors = embed_received(e, *snap, texts, encoder);
  texts = {};

  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return;
  std::vector<ReceivedVector> items;
  items.reserve(received.size());
  for (std::size_t rec_idx = 0; rec_idx < received.size(); ++rec_idx) {
    std::optional<std::vector<float>>& v = vectors[rec_idx];
    if (!v || v->size() != snap->dim || !std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); }))
      continue;
    auto blob = encrypt_blob_field(e.cipher_ptr(), embedding_to_blob(*v));
    if (!blob) continue;
    items.push_back(ReceivedVector{&received[rec_idx].rid, &received[rec_idx].namespace_, std::move(*v),
                                   std::move(*blob)});
  }
  if (items.empty()) return;
  // Joined with no engine lock held (the fold takes the install lock, which a rebuild takes
  // before the writer lock), also on an early return, by its destructor.
  BackgroundFold fold;
  for (std::size_t attempt = 0; attempt <= kRoomAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failed fold left the delta as it was, for the next one to fold.
    if (auto folded = fold.join(); !folded)
      diag::emit(diag::Level::Warn, kTarget, "compaction beside received records failed; the next one retries",
                 {diag::f("error", folded.error().message)});
    if (auto s = snap->index->make_room(items.size(), fold); !s) return;
    if (write_received_vectors(e, *snap, items) != PassEnd::NoRoom) break;
  }
  // The fold goes on after the pass, held by the index, with the next passes beside it.
  snap->index->carry_on(fold);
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
  (void)st->exec();  // an audit row missing is no reason to stop a batch (see the header)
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
