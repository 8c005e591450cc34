#include "distributed/replicated_correction.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string>

#include "base/compression.hpp"
#include "engine/ops/payload_keys.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/index/chunking.hpp"
#include "engine/lifecycle/correction.hpp"
#include "engine/engine.hpp"
#include "engine/graph/entity_links.hpp"
#include "engine/lifecycle/lifecycle.hpp"
#include "engine/write/oplog.hpp"
#include "engine/write/record.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";
constexpr const char* kOp = "apply_replicated_correct";

// The peer's vector when it can be trusted as this store's embedding of the text.
std::optional<std::vector<float>> peer_vector(VelmoraDB& e, const ReplicatedCorrectOp& op, const SearchState& snap) {
  if (!op.embedding) return std::nullopt;
  Bytes plain = *op.embedding;
  if (const FieldCipher* cipher = e.cipher_ptr()) {
    auto opened = decrypt_bytes(*cipher, *op.embedding);
    if (!opened) return std::nullopt;
    plain = std::move(*opened);
  }
  std::vector<float> v = embedding_from_blob(plain);
  if (v.size() != snap.dim) return std::nullopt;
  for (float x : v)
    if (!std::isfinite(x)) return std::nullopt;
  if (op.embedding_hash && embedding_hash_of(embedding_to_blob(v)) != *op.embedding_hash) return std::nullopt;
  return v;
}

Result<std::vector<float>> embed_here(const SearchState& snap, std::string_view text, std::string_view op) {
  auto v = snap.embedder->embed(text);
  if (!v) return fail(err::inference(v.error().message));
  if (auto s = check_encoded_vector(op, *v, snap.dim); !s) return fail(s.error());
  return std::move(*v);
}

struct Prepared {
  std::shared_ptr<const SearchState> snap;
  ReembedAdmission admission;
  std::optional<std::vector<float>> vector;
  std::vector<std::pair<std::uint64_t, std::vector<float>>> chunks;  // (index, vector), from 1
};

Result<Prepared> prepare(VelmoraDB& e, const ReplicatedCorrectOp& op, const std::string& rid, bool reembedded,
                         const std::optional<std::string>& model, const std::optional<std::string>& new_text) {
  for (int attempt = 1; attempt <= kMaxCorrectionEmbedAttempts; ++attempt) {
    std::shared_ptr<const SearchState> pinned = e.current_search_state();
    std::optional<std::vector<float>> vector;
    std::vector<std::pair<std::uint64_t, std::vector<float>>> chunks;
    if (reembedded) {
      if (model && pinned->attached_embedder_name == *model) vector = peer_vector(e, op, *pinned);
      if (!vector) {
        if (!pinned->embedder || !new_text) return fail(err::no_embedder());
        auto v = embed_here(*pinned, *new_text, kOp);
        if (!v) return fail(v.error());
        vector = std::move(*v);
      }
      const std::size_t window = e.embedder_window_chars.load();
      if (pinned->embedder && new_text && window != 0 && window != std::numeric_limits<std::size_t>::max() &&
          new_text->size() > window) {
        std::uint64_t idx = 0;
        for (const TextSlice& s : split_at_char_boundaries(*new_text, window)) {
          auto cv = embed_here(*pinned, std::string_view(*new_text).substr(s.start, s.end - s.start),
                               "apply_replicated_correct#chunk");
          if (!cv) return fail(cv.error());
          chunks.emplace_back(++idx, std::move(*cv));
        }
      }
    }
    std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return fail(err::correction_deferred_during_reembed(rid));
    std::shared_ptr<const SearchState> now = e.current_search_state();
    if (now->generation == pinned->generation && now->attached_embedder_digest == pinned->attached_embedder_digest)
      return Prepared{std::move(now), std::move(*admission), std::move(vector), std::move(chunks)};
  }
  return fail(err::correction_deferred_during_reembed(rid));
}

struct Row {
  std::string text;
  std::string metadata;
  double importance = 0.0;
  double valence = 0.0;
  std::optional<Bytes> embedding;
  std::optional<std::string> embedding_model;
  bool cold = false;
};

// The newest clock value of a correction applied to the rid here: this store's own `correct`
// ops, and received ops whose revisions carry their clock value.
Result<Bytes> last_applied_hlc(Connection& w, std::string_view rid, std::string_view actor) {
  auto st = w.prepare_uncached(
      "SELECT MAX(h) FROM (SELECT hlc AS h FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' AND "
      "origin_actor = ?2 UNION ALL SELECT hlc AS h FROM record_revisions WHERE rid = ?1 AND origin_actor != ?2 AND "
      "length(hlc) = 16)");
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, actor);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has || st->is_null(0)) return Bytes{};
  return st->blob(0);
}

// The peer's number when this store does not hold it yet, else the next free one.
Result<std::int64_t> revision_number(WriterGuard& w, std::string_view rid, std::int64_t wanted) {
  auto st = w->prepare_uncached("SELECT 1 FROM record_revisions WHERE rid = ?1 AND revision_num = ?2");
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, wanted);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return wanted;
  return next_revision_num(w, rid);
}

Status exec_ok(Stmt& st) { return st.exec(); }

// The row a correction applies to: an active memory, nothing when there is none. Database, and
// Database for a text or metadata that is not TEXT.
Result<std::optional<Row>> read_active_row(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare_uncached(
      "SELECT text, metadata, importance, valence, embedding, embedding_model, storage_tier FROM memories WHERE "
      "rid = ?1 AND consolidation_status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<Row>{};
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT)
    return fail(err::database("memories.text and memories.metadata must be TEXT to be corrected"));
  Row row;
  row.text = st->text(0);
  row.metadata = st->text(1);
  row.importance = st->real(2);
  row.valence = st->real(3);
  if (!st->is_null(4)) row.embedding = st->blob(4);
  row.embedding_model = st->opt_text(5);
  row.cold = st->opt_text(6).value_or("hot") == "cold";
  return std::optional<Row>(std::move(row));
}

// The same op received again (a retried batch): it was applied or kept already. Reasons are
// compared opened: a sealed one differs in every copy.
Result<bool> received_already(WriterGuard& w, const FieldCipher* cipher, std::string_view rid,
                              std::string_view origin, double applied_at, const std::string& reason) {
  auto seen = w->prepare_uncached(
      "SELECT reason FROM record_revisions WHERE rid = ?1 AND origin_actor = ?2 AND applied_at = ?3");
  if (!seen) return fail(seen.error());
  seen->bind(1, rid).bind(2, origin).bind(3, applied_at);
  bool again = false;
  Status walked = for_each_row(*seen, [&](const Stmt& r) -> Status {
    auto opened = open_note_field(cipher, r.text(0));
    if (!opened) return fail(opened.error());
    again = again || *opened == reason;
    return {};
  });
  if (!walked) return fail(walked.error());
  return again;
}

// Reserves the new vector and its chunk vectors in the delta index at `seq`, withdrawn again
// unless the guard is marked committed. InvalidInput when a key already holds `seq` (an
// engine invariant broken); the delta index's errors.
Result<PendingVectorGuard> reserve_vectors(const Prepared& prepared, const std::string& rid, std::uint64_t seq) {
  const std::shared_ptr<const SearchState>& snap = prepared.snap;
  auto added = snap->index->upsert(rid, *prepared.vector, seq, false);
  if (!added) return fail(added.error());
  if (!*added)
    return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for rid " + rid +
                                   " already present in the delta — engine invariant violation"));
  PendingVectorGuard guard = PendingVectorGuard::create(snap->index, rid, seq);
  for (const auto& [idx, cv] : prepared.chunks) {
    const std::string key = chunk_vector_key(rid, idx);
    auto chunk_added = snap->index->upsert(key, cv, seq, false);
    if (!chunk_added) return fail(chunk_added.error());
    if (!*chunk_added)
      return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for chunk key " + key +
                                     " already present in the delta — engine invariant violation"));
    guard.add_chunk_key(key);
  }
  return guard;
}

// The chunk rows of the new chunk vectors, sealed on an encrypted store. Encryption.
Result<std::vector<StoredChunk>> sealed_chunk_rows(const FieldCipher* cipher, const std::string& rid,
                                                   const std::vector<std::pair<std::uint64_t, std::vector<float>>>& chunks) {
  std::vector<StoredChunk> rows;
  for (const auto& [idx, cv] : chunks) {
    auto sealed = encrypt_blob_field(cipher, embedding_to_blob(cv));
    if (!sealed) return fail(sealed.error());
    rows.push_back(StoredChunk{chunk_vector_key(rid, idx), idx, std::move(*sealed)});
  }
  return rows;
}

// The local audit row of a received correction. Database.
Status note_received_correction(WriterGuard& w, std::string_view rid, std::string_view origin, double applied_at) {
  auto st = w->prepare_uncached(
      "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) VALUES (?1, 'correct', ?2, "
      "?3)");
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, origin).bind(3, applied_at);
  return st->exec();
}

// The memory's fields as the applied correction leaves them (text and metadata as stored).
struct CorrectedRow {
  const std::string& text;
  const std::string& metadata;
  double importance;
  double valence;
  double applied_at;
};

// Writes the corrected fields, and with a new vector (`blob`, as stored) the embedding columns
// of the current search state, the row made hot. Database.
Status write_corrected_row(WriterGuard& w, std::string_view rid, const CorrectedRow& c, const Bytes* blob,
                           const SearchState& snap) {
  if (blob != nullptr) {
    auto st = w->prepare_uncached(
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, embedding = ?5, "
        "embedding_model = ?6, embedding_generation = ?7, embedding_new = NULL, embedding_new_model = NULL, "
        "last_access = ?8, storage_tier = 'hot' WHERE rid = ?9");
    if (!st) return fail(st.error());
    st->bind(1, c.text).bind(2, c.metadata).bind(3, c.importance).bind(4, c.valence);
    st->bind_blob(5, *blob).bind(6, snap.attached_embedder_name).bind(7, snap.generation);
    st->bind(8, c.applied_at).bind(9, rid);
    return st->exec();
  }
  auto st = w->prepare_uncached(
      "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, last_access = ?5 WHERE rid = ?6");
  if (!st) return fail(st.error());
  st->bind(1, c.text).bind(2, c.metadata).bind(3, c.importance).bind(4, c.valence).bind(5, c.applied_at);
  st->bind(6, rid);
  return st->exec();
}


}  // namespace

Status apply_replicated_correct(VelmoraDB& e, const ReplicatedCorrectOp& op) {
  const nlohmann::json& p = op.payload;
  const std::optional<std::string> rid_opt = payload::text(p, "rid");
  if (!rid_opt || rid_opt->empty()) return {};
  const std::string& rid = *rid_opt;
  // Replaying a store's own correction into it would count it twice; the origin of a received op
  // must be another store.
  if (op.origin_actor == e.actor_id)
    return fail(err::invalid_input("apply_replicated_correct: origin " + op.origin_actor +
                                   " is this store's own actor; its corrections are never replayed into it"));
  const bool reembedded = p.contains("reembedded") && p["reembedded"].is_boolean() && p["reembedded"].get<bool>();
  std::int64_t revision_num = 1;
  if (auto it = p.find("revision_num"); it != p.end() && it->is_number_integer()) {
    if (!(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      revision_num = it->get<std::int64_t>();
  }
  const std::string reason = payload::text(p, "reason").value_or("");
  const double applied_at = payload::number(p, "applied_at").value_or(now_secs());
  const std::optional<std::string> model = payload::text(p, "embedding_model");
  const std::optional<std::string> new_text = payload::text(p, "new_text");
  std::optional<nlohmann::json> merge;
  if (auto it = p.find("metadata_merge"); it != p.end() && !it->is_null()) merge = *it;

  auto prepared_r = prepare(e, op, rid, reembedded, model, new_text);
  if (!prepared_r) return fail(prepared_r.error());
  std::optional<Prepared> prepared(std::move(*prepared_r));
  const std::shared_ptr<const SearchState> snap = prepared->snap;
  const FieldCipher* cipher = e.cipher_ptr();
  bool applied = false;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    auto active = read_active_row(w, rid);
    if (!active) return fail(active.error());
    if (!*active) return {};
    const Row& row = **active;
    auto again = received_already(w, cipher, rid, op.origin_actor, applied_at, reason);
    if (!again) return fail(again.error());
    if (*again) return {};
    auto last = last_applied_hlc(*w, rid, e.actor_id);
    if (!last) return fail(last.error());
    applied = Bytes(op.hlc.begin(), op.hlc.end()) > *last;

    std::string stored_text = row.text;
    if (new_text) {
      auto sealed = encrypt_text_field(cipher, *new_text);
      if (!sealed) return fail(sealed.error());
      stored_text = std::move(*sealed);
    }
    auto meta_text = decrypt_text_field(cipher, row.metadata);
    if (!meta_text) return fail(meta_text.error());
    const nlohmann::json merged =
        merge_metadata(parse_stored_json(*meta_text).value_or(nlohmann::json::object()), merge);
    auto meta_json = canonical_json(merged);
    if (!meta_json) return fail(meta_json.error());
    auto stored_meta = encrypt_text_field(cipher, *meta_json);
    if (!stored_meta) return fail(stored_meta.error());
    const double importance = payload::number(p, "new_importance").value_or(row.importance);
    const double valence = payload::number(p, "new_valence").value_or(row.valence);
    const std::optional<std::vector<float>>& vector = prepared->vector;

    std::optional<Bytes> stored_blob;
    std::optional<Bytes> prior_hash;
    if (applied && vector) {
      auto sealed = encrypt_blob_field(cipher, embedding_to_blob(*vector));
      if (!sealed) return fail(sealed.error());
      stored_blob = std::move(*sealed);
      if (row.embedding) prior_hash = stored_embedding_hash(e, *row.embedding, row.cold);
    }
    std::vector<StoredChunk> chunk_rows;
    if (applied) {
      auto sealed = sealed_chunk_rows(cipher, rid, prepared->chunks);
      if (!sealed) return fail(sealed.error());
      chunk_rows = std::move(*sealed);
    }

    std::uint64_t seq = 0;
    std::optional<PendingVectorGuard> guard;
    if (applied && vector) {
      seq = e.delta_seq.fetch_add(1) + 1;
      auto reserved = reserve_vectors(*prepared, rid, seq);
      if (!reserved) return fail(reserved.error());
      guard.emplace(std::move(*reserved));
    }

    std::vector<std::uint64_t> prior_chunks;
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    auto number = revision_number(w, rid, revision_num);
    if (!number) return fail(number.error());
    {
      auto st = w->prepare_uncached(
          "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, "
          "prior_valence, reason, applied_at, hlc, origin_actor, prior_embedding_model, prior_embedding_hash) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      if (!st) return fail(st.error());
      auto stored_reason = seal_note_field(cipher, reason);
      if (!stored_reason) return fail(stored_reason.error());
      st->bind(1, new_uuid_v7()).bind(2, rid).bind(3, *number).bind(8, *stored_reason).bind(9, applied_at);
      st->bind(11, op.origin_actor);
      if (applied) {
        // The state this op replaces; the op's clock value marks it applied.
        st->bind(4, row.text).bind(5, row.metadata).bind(6, row.importance).bind(7, row.valence);
        st->bind_blob(10, op.hlc);
        st->bind(12, vector ? row.embedding_model : std::nullopt);
        if (vector && prior_hash) st->bind_blob(13, *prior_hash);
        else st->bind(13, nullptr);
      } else {
        // An older op is kept as the state the peer held, superseded here; it carries no clock
        // value, so it never counts as applied.
        st->bind(4, stored_text).bind(5, *stored_meta).bind(6, importance).bind(7, valence);
        st->bind_blob(10, Bytes{}).bind(12, nullptr).bind(13, nullptr);
      }
      if (auto s = exec_ok(*st); !s) return fail(s.error());
    }
    if (applied) {
      const CorrectedRow corrected{stored_text, *stored_meta, importance, valence, applied_at};
      if (auto s = write_corrected_row(w, rid, corrected, vector ? &*stored_blob : nullptr, *snap); !s) return s;
      if (reembedded) {
        auto prior = replace_chunk_rows(w, rid, chunk_rows);
        if (!prior) return fail(prior.error());
        prior_chunks = std::move(*prior);
      }
      if (new_text) {
        if (auto s = prune_stale_entity_links(w, rid, *new_text); !s) return fail(s.error());
      }
    }
    if (auto s = note_received_correction(w, rid, op.origin_actor, applied_at); !s) return s;
    if (auto s = txn->commit(); !s) return fail(s.error());
    if (guard) {
      guard->mark_committed();
      (void)guard->publish();
      for (std::uint64_t idx : prior_chunks)
        if (idx < 1 || idx > prepared->chunks.size()) snap->index->tombstone(chunk_vector_key(rid, idx), seq);
    }
    if (applied) e.meta_cache.apply_correction(rid, importance, valence, applied_at);
  }
  prepared.reset();  // leaves the gate
  if (applied) {
    if (auto s = resync_graph_index_for_rid(e, rid); !s)
      diag::emit(diag::Level::Warn, kTarget, "graph-index resync after replicated correction failed; stale links until reload",
                 {diag::f("rid", rid), diag::f("error", s.error().message)});
  }
  return {};
}

}  // namespace velmoradb
