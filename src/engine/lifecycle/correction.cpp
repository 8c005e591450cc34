#include "engine/lifecycle/correction.hpp"

#include <sqlite3.h>

#include <cmath>
#include <string>
#include <utility>

#include "base/codec.hpp"
#include "base/compression.hpp"
#include "base/datetext.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/index/chunking.hpp"
#include "engine/engine.hpp"
#include "engine/graph/entity_links.hpp"
#include "engine/write/importance.hpp"
#include "engine/lifecycle/lifecycle.hpp"
#include "engine/write/oplog.hpp"
#include "engine/write/provenance.hpp"
#include "engine/write/record.hpp"
#include "engine/write/sanitize.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";
constexpr const char* kReasonRequired =
    "correct: `reason` is required and must be non-empty; the audit trail is load-bearing";
constexpr const char* kNoChange =
    "correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` must be supplied; "
    "a correction with no changes is a no-op";

EngineError no_longer_active(std::string_view rid) {
  return err::not_found("memory " + std::string(rid) + " is no longer active (forgotten during correction)");
}

nlohmann::json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// The active row as stored, re-read inside the correction's transaction.
struct StoredRow {
  std::string text;      // sealed on an encrypted store
  std::string metadata;  // sealed on an encrypted store
  double importance = 0.0;
  double valence = 0.0;
  std::optional<Bytes> embedding;
  std::optional<std::string> embedding_model;
  bool cold = false;
};

Result<std::optional<StoredRow>> read_active_row(Connection& w, std::string_view rid, bool with_embedding) {
  auto st = w.prepare_uncached(
      with_embedding ? "SELECT text, metadata, importance, valence, embedding, embedding_model, storage_tier FROM "
                       "memories WHERE rid = ?1 AND consolidation_status = 'active'"
                     : "SELECT text, metadata, importance, valence FROM memories WHERE rid = ?1 AND "
                       "consolidation_status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<StoredRow>{};
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT)
    return fail(err::database("memories.text and memories.metadata must be TEXT to be corrected"));
  StoredRow row;
  row.text = st->text(0);
  row.metadata = st->text(1);
  row.importance = st->real(2);
  row.valence = st->real(3);
  if (with_embedding) {
    if (!st->is_null(4)) row.embedding = st->blob(4);
    row.embedding_model = st->opt_text(5);
    row.cold = st->opt_text(6).value_or("hot") == "cold";
  }
  return std::optional<StoredRow>(std::move(row));
}

// The stored metadata unsealed and parsed; text that does not parse counts as null.
Result<nlohmann::json> prior_metadata_of(const FieldCipher* cipher, const StoredRow& row) {
  auto text = decrypt_text_field(cipher, row.metadata);
  if (!text) return fail(text.error());
  return parse_stored_json(*text).value_or(nlohmann::json());
}

// The reason is sealed like the prior text it explains.
Status insert_revision(WriterGuard& w, const FieldCipher* cipher, const std::string& revision_id, std::string_view rid,
                       std::int64_t num, const StoredRow& prior, std::string_view reason, double applied_at,
                       const HlcBytes& hlc, std::string_view origin_actor,
                       const std::optional<std::string>& prior_model, const std::optional<Bytes>& prior_hash) {
  auto stored_reason = seal_note_field(cipher, reason);
  if (!stored_reason) return fail(stored_reason.error());
  auto st = w->prepare_uncached(
      "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, "
      "prior_valence, reason, applied_at, hlc, origin_actor, prior_embedding_model, prior_embedding_hash) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!st) return fail(st.error());
  st->bind(1, revision_id).bind(2, rid).bind(3, num).bind(4, prior.text).bind(5, prior.metadata);
  st->bind(6, prior.importance).bind(7, prior.valence).bind(8, *stored_reason).bind(9, applied_at);
  st->bind_blob(10, hlc).bind(11, origin_actor).bind(12, prior_model);
  if (prior_hash) st->bind_blob(13, *prior_hash);
  else st->bind(13, nullptr);
  return st->exec();
}

// --- the scalar path ---

// Nothing (and no change) when the stored text no longer equals a given new text: the caller
// then hands the correction to the text path.
Result<std::optional<CorrectionResult>> correct_scalar(VelmoraDB& e, const Correction& c, const Memory& record) {
  const double applied_at = now_secs();
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  const std::string revision_id = new_uuid_v7();
  const FieldCipher* cipher = e.cipher_ptr();

  std::int64_t revision_num = 0;
  bool flagged = false;
  double importance = 0.0;
  double valence = 0.0;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    auto row = read_active_row(*w, c.rid, false);
    if (!row) return fail(row.error());
    if (!*row) return fail(no_longer_active(c.rid));
    const StoredRow& prior = **row;
    auto stored_text = decrypt_text_field(cipher, prior.text);
    if (!stored_text) return fail(stored_text.error());
    std::string text_to_write;
    if (c.new_text) {
      if (*stored_text != *c.new_text) return std::optional<CorrectionResult>{};  // rolled back by the guard
      text_to_write = sanitize_write_text(*c.new_text).value_or(*c.new_text);
    } else {
      text_to_write = std::move(*stored_text);
    }
    importance = c.new_importance.value_or(prior.importance);
    valence = c.new_valence.value_or(prior.valence);
    auto prior_meta = prior_metadata_of(cipher, prior);
    if (!prior_meta) return fail(prior_meta.error());
    const nlohmann::json merged = merge_metadata(*prior_meta, c.metadata_merge);
    auto gate = check_provenance(e, record.source, merged);
    if (!gate) return fail(gate.error());
    flagged = *gate;
    auto sealed_text = encrypt_text_field(cipher, text_to_write);
    if (!sealed_text) return fail(sealed_text.error());
    auto meta_json = canonical_json(merged);
    if (!meta_json) return fail(meta_json.error());
    auto sealed_meta = encrypt_text_field(cipher, *meta_json);
    if (!sealed_meta) return fail(sealed_meta.error());
    revision_num = next_revision_num(w, c.rid);
    if (auto s = insert_revision(w, cipher, revision_id, c.rid, revision_num, prior, c.reason, applied_at, hlc,
                                 e.actor_id, std::nullopt, std::nullopt);
        !s)
      return fail(s.error());
    {
      auto st = w->prepare_uncached(
          "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, last_access = ?5 WHERE rid "
          "= ?6");
      if (!st) return fail(st.error());
      st->bind(1, *sealed_text).bind(2, *sealed_meta).bind(3, importance).bind(4, valence).bind(5, applied_at);
      st->bind(6, c.rid);
      if (auto s = st->exec(); !s) return fail(s.error());
    }
    const std::uint64_t generation = current_search_generation(e);
    nlohmann::json payload = nlohmann::json::object();
    payload["rid"] = c.rid;
    payload["revision_num"] = revision_num;
    // The text actually written (sanitised), so that a peer replaying the op holds what this
    // store holds.
    payload["new_text"] = c.new_text ? nlohmann::json(text_to_write) : nlohmann::json();
    payload["metadata_merge"] = c.metadata_merge ? *c.metadata_merge : nlohmann::json();
    payload["new_importance"] = number_or_null(c.new_importance);
    payload["new_valence"] = number_or_null(c.new_valence);
    payload["reason"] = c.reason;
    payload["applied_at"] = applied_at;
    if (auto s = log_correct_op(e, w, c.rid, payload, std::nullopt, std::nullopt, generation); !s)
      return fail(s.error());
    if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
    if (auto s = txn->commit(); !s) return fail(s.error());
    if (flagged) e.provenance_flagged_since_boot.fetch_add(1);
    e.meta_cache.apply_correction(c.rid, importance, valence, applied_at);
  }
  label_caller_used(e, c.rid);
  return std::optional<CorrectionResult>(CorrectionResult{c.rid, c.rid, false, revision_num});
}

// --- the text path ---

struct ChunkRow {
  std::string key;
  std::uint64_t idx = 0;
  std::vector<float> vector;
};

struct Embedded {
  std::shared_ptr<const SearchState> snapshot;
  ReembedAdmission admission;
  std::vector<float> vector;
  std::vector<ChunkRow> chunks;
};

Result<std::vector<float>> embed_checked(const SearchState& snap, std::string_view text, std::string_view op) {
  auto v = snap.embedder->embed(text);
  if (!v) return fail(err::inference(v.error().message));
  if (auto s = check_encoded_vector(op, *v, snap.dim); !s) return fail(s.error());
  return std::move(*v);
}

// Embeds under a pinned snapshot, then confirms under the gate that the snapshot did not move.
Result<Embedded> embed_for_correction(VelmoraDB& e, const Correction& c) {
  const std::string& text = *c.new_text;
  for (int attempt = 1; attempt <= kMaxCorrectionEmbedAttempts; ++attempt) {
    std::shared_ptr<const SearchState> pinned = e.current_search_state();
    std::vector<float> vector;
    std::vector<ChunkRow> chunks;
    if (c.caller_embedding) {
      if (c.caller_embedding->generation != pinned->generation)
        return fail(err::correction_deferred_during_reembed(c.rid));
      vector = c.caller_embedding->vector;
      if (auto s = check_encoded_vector("correct", vector, pinned->dim); !s) return fail(s.error());
    } else {
      if (!pinned->embedder) return fail(err::no_embedder());
      auto v = embed_checked(*pinned, text, "correct");
      if (!v) return fail(v.error());
      vector = std::move(*v);
      if (auto slices = split_into_windows(e, text)) {
        std::uint64_t idx = 0;
        for (const TextSlice& slice : *slices) {
          auto cv = embed_checked(*pinned, std::string_view(text).substr(slice.start, slice.end - slice.start),
                                  "correct#chunk");
          if (!cv) return fail(cv.error());
          ++idx;
          chunks.push_back(ChunkRow{chunk_vector_key(c.rid, idx), idx, std::move(*cv)});
        }
      }
    }
    std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return fail(err::correction_deferred_during_reembed(c.rid));
    std::shared_ptr<const SearchState> now = e.current_search_state();
    if (now->generation == pinned->generation && now->attached_embedder_digest == pinned->attached_embedder_digest)
      return Embedded{std::move(now), std::move(*admission), std::move(vector), std::move(chunks)};
    admission.reset();
    if (c.caller_embedding) return fail(err::correction_deferred_during_reembed(c.rid));
    diag::emit(diag::Level::Info, kTarget, "correct_with_reembed: SearchState advanced mid-embed, retrying",
               {diag::f("gen_pre", pinned->generation), diag::f("gen_post", now->generation),
                diag::f("attempt", attempt)});
  }
  // The snapshot kept moving (a reembed or embedder swap in progress): give up rather than spin.
  return fail(err::correction_deferred_during_reembed(c.rid));
}

struct WriteOutcome {
  std::int64_t revision_num = 0;
  std::vector<std::uint64_t> prior_chunks;
  bool flagged = false;
};

Result<WriteOutcome> write_correction(VelmoraDB& e, WriterGuard& w, const Correction& c, const Memory& record,
                                      double now, const HlcBytes& hlc, const std::string& revision_id,
                                      const Bytes& stored_blob, std::uint64_t generation,
                                      const std::optional<std::string>& embedding_model,
                                      std::span<const StoredChunk> chunks, const Bytes& embedding_hash) {
  const FieldCipher* cipher = e.cipher_ptr();
  const std::string& new_text = *c.new_text;
  auto txn = Transaction::begin(*w);
  if (!txn) return fail(txn.error());
  auto row = read_active_row(*w, c.rid, true);
  if (!row) return fail(row.error());
  if (!*row) return fail(no_longer_active(c.rid));
  const StoredRow& prior = **row;
  auto prior_meta = prior_metadata_of(cipher, prior);
  if (!prior_meta) return fail(prior_meta.error());
  std::optional<Bytes> prior_hash;
  if (prior.embedding) {
    Bytes opened = *prior.embedding;
    if (cipher != nullptr) {
      auto o = decrypt_bytes(*cipher, *prior.embedding);
      if (!o) return fail(o.error());
      opened = std::move(*o);
    }
    if (prior.cold) {
      // A cold record holds a compressed frame: hash the vector it carries, as for a hot one.
      auto values = decompress_embedding(opened);
      if (!values) return fail(values.error());
      opened = embedding_to_blob(*values);
    } else {
      opened.resize(opened.size() / 4 * 4);
    }
    prior_hash = embedding_hash_of(opened);
  }
  const double importance = c.new_importance.value_or(prior.importance);
  const double valence = c.new_valence.value_or(prior.valence);
  nlohmann::json merged = merge_metadata(*prior_meta, c.metadata_merge);
  const bool caller_dates = c.metadata_merge && c.metadata_merge->is_object() && !c.metadata_merge->empty() &&
                            (c.metadata_merge->contains("event_dates") || c.metadata_merge->contains("event_time_min") ||
                             c.metadata_merge->contains("event_time_max"));
  if (!caller_dates) {
    if (merged.is_object()) {
      merged.erase("event_dates");
      merged.erase("event_time_min");
      merged.erase("event_time_max");
    }
    merged = extract_event_dates(merged, new_text);
  }
  auto gate = check_provenance(e, record.source, merged);
  if (!gate) return fail(gate.error());
  auto sealed_text = encrypt_text_field(cipher, new_text);
  if (!sealed_text) return fail(sealed_text.error());
  auto meta_json = canonical_json(merged);
  if (!meta_json) return fail(meta_json.error());
  auto sealed_meta = encrypt_text_field(cipher, *meta_json);
  if (!sealed_meta) return fail(sealed_meta.error());
  WriteOutcome out;
  out.flagged = *gate;
  out.revision_num = next_revision_num(w, c.rid);
  if (auto s = insert_revision(w, cipher, revision_id, c.rid, out.revision_num, prior, c.reason, now, hlc,
                               e.actor_id, prior.embedding_model, prior_hash);
      !s)
    return fail(s.error());
  {
    // The record leaves the cold tier: it now holds an uncompressed embedding and live vectors.
    auto st = w->prepare_uncached(
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, embedding = ?5, "
        "embedding_generation = ?6, embedding_model = ?7, embedding_new = NULL, embedding_new_model = NULL, "
        "updated_at = ?8, last_access = ?8, storage_tier = 'hot' WHERE rid = ?9");
    if (!st) return fail(st.error());
    st->bind(1, *sealed_text).bind(2, *sealed_meta).bind(3, importance).bind(4, valence);
    st->bind_blob(5, stored_blob).bind(6, generation).bind(7, embedding_model).bind(8, now).bind(9, c.rid);
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  auto replaced = replace_chunk_rows(w, c.rid, chunks);
  if (!replaced) return fail(replaced.error());
  out.prior_chunks = std::move(*replaced);
  if (auto s = prune_stale_entity_links(w, c.rid, new_text); !s) return fail(s.error());
  nlohmann::json payload = nlohmann::json::object();
  payload["applied_at"] = now;
  payload["embedding_model"] = embedding_model ? nlohmann::json(*embedding_model) : nlohmann::json();
  payload["metadata_merge"] = c.metadata_merge ? *c.metadata_merge : nlohmann::json();
  payload["new_importance"] = number_or_null(c.new_importance);
  payload["new_text"] = new_text;
  payload["new_valence"] = number_or_null(c.new_valence);
  payload["prior_embedding_hash"] = prior_hash ? nlohmann::json(hex_encode(*prior_hash)) : nlohmann::json();
  payload["prior_embedding_model"] =
      prior.embedding_model ? nlohmann::json(*prior.embedding_model) : nlohmann::json();
  payload["reason"] = c.reason;
  payload["reembedded"] = true;
  payload["revision_num"] = out.revision_num;
  payload["rid"] = c.rid;
  if (auto s = log_correct_op(e, w, c.rid, payload, embedding_hash, stored_blob, generation); !s)
    return fail(s.error());
  if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
  if (auto s = txn->commit(); !s) return fail(s.error());
  return out;
}

// The new text goes through the write path's sanitizer before it is embedded or stored, so a
// correction keeps exactly what a record of the same text would, and a later repair pass finds
// nothing more to cut; a cut is marked in the metadata as a record's is.
Correction sanitised_correction(const Correction& given) {
  Correction c = given;
  if (std::optional<std::string> cleaned = sanitize_write_text(*c.new_text)) {
    c.new_text = std::move(*cleaned);
    if (!c.metadata_merge) c.metadata_merge = nlohmann::json::object();
    if (c.metadata_merge->is_object()) (*c.metadata_merge)[kSanitizedMetadataKey] = true;
  }
  return c;
}

Result<CorrectionResult> correct_with_reembed(VelmoraDB& e, const Correction& given, const Memory& record) {
  const Correction c = sanitised_correction(given);
  auto embedded_r = embed_for_correction(e, c);
  if (!embedded_r) return fail(embedded_r.error());
  // Holds the gate admission until the writer lock has been released.
  std::optional<Embedded> embedded(std::move(*embedded_r));
  const std::shared_ptr<const SearchState> snapshot = embedded->snapshot;
  const SearchState& snap = *snapshot;
  const FieldCipher* cipher = e.cipher_ptr();
  const std::optional<std::string> embedding_model = snap.attached_embedder_name;
  const double now = now_secs();
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  const std::string revision_id = new_uuid_v7();
  const Bytes blob = embedding_to_blob(embedded->vector);
  auto stored_blob = encrypt_blob_field(cipher, blob);
  if (!stored_blob) return fail(stored_blob.error());
  std::vector<StoredChunk> stored_chunks;
  stored_chunks.reserve(embedded->chunks.size());
  for (const ChunkRow& chunk : embedded->chunks) {
    auto stored = encrypt_blob_field(cipher, embedding_to_blob(chunk.vector));
    if (!stored) return fail(stored.error());
    stored_chunks.push_back(StoredChunk{chunk.key, chunk.idx, std::move(*stored)});
  }
  const Bytes hash = embedding_hash_of(blob);

  WriteOutcome out;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    const std::uint64_t seq = e.delta_seq.fetch_add(1) + 1;
    auto added = snap.index->upsert(c.rid, embedded->vector, seq, false);
    if (!added) return fail(added.error());
    if (!*added)
      return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for rid " + c.rid +
                                     " already present in the delta — engine invariant violation"));
    PendingVectorGuard guard = PendingVectorGuard::create(snap.index, c.rid, seq);
    for (const ChunkRow& chunk : embedded->chunks) {
      auto chunk_added = snap.index->upsert(chunk.key, chunk.vector, seq, false);
      if (!chunk_added) return fail(chunk_added.error());
      if (!*chunk_added)
        return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for chunk key " + chunk.key +
                                       " already present in the delta — engine invariant violation"));
      guard.add_chunk_key(chunk.key);
    }
    auto written = write_correction(e, w, c, record, now, hlc, revision_id, *stored_blob, snap.generation,
                                    embedding_model, stored_chunks, hash);
    if (!written) return fail(written.error());
    out = std::move(*written);
    guard.mark_committed();
    (void)guard.publish();
    for (std::uint64_t idx : out.prior_chunks) {
      if (idx >= 1 && idx <= embedded->chunks.size()) continue;  // replaced by a new chunk of that index
      snap.index->tombstone(chunk_vector_key(c.rid, idx), seq);
    }
    if (out.flagged) e.provenance_flagged_since_boot.fetch_add(1);
    e.meta_cache.apply_correction(c.rid, c.new_importance, c.new_valence, now);
    note_rid_delta_seq(e, record.namespace_, seq);
  }
  embedded.reset();  // leaves the gate
  if (auto s = resync_graph_index_for_rid(e, c.rid); !s)
    diag::emit(diag::Level::Warn, kTarget, "graph-index resync after correction failed; stale entity links until reload",
               {diag::f("rid", c.rid), diag::f("error", s.error().message)});
  label_caller_used(e, c.rid);
  return CorrectionResult{c.rid, c.rid, false, out.revision_num};
}

Result<CorrectionResult> correct_core(VelmoraDB& e, Correction c) {
  c.reason = std::string(trim_unicode_whitespace(c.reason));
  if (c.reason.empty()) return fail(err::invalid_input(kReasonRequired));
  if (!c.new_text && !c.metadata_merge && !c.new_importance && !c.new_valence)
    return fail(err::invalid_input(kNoChange));
  // A NaN cannot be stored in the NOT NULL columns and an infinity would poison every score and
  // replica that reads it: refuse both before anything is read or written.
  if (c.new_importance && !std::isfinite(*c.new_importance))
    return fail(err::invalid_input("correct: `new_importance` must be a finite number, got " +
                                   format_f64(*c.new_importance)));
  if (c.new_valence && !std::isfinite(*c.new_valence))
    return fail(err::invalid_input("correct: `new_valence` must be a finite number, got " +
                                   format_f64(*c.new_valence)));
  auto found = fetch_record_row(e, c.rid);
  if (!found) return fail(found.error());
  if (!*found) return fail(err::not_found("memory: " + c.rid));
  const Memory& record = **found;
  if (c.new_text && *c.new_text != record.text) return correct_with_reembed(e, c, record);
  auto scalar = correct_scalar(e, c, record);
  if (!scalar) return fail(scalar.error());
  if (*scalar) return std::move(**scalar);
  // The stored text changed between the first read and the transaction: take the text path.
  return correct_with_reembed(e, c, record);
}

}  // namespace

CorrectionSection::CorrectionSection(VelmoraDB& e) : e_(e) { e_.correction_seq.fetch_add(1); }
CorrectionSection::~CorrectionSection() { e_.correction_seq.fetch_add(1); }

Result<CorrectionResult> correct(VelmoraDB& e, Correction c) {
  // Only presence and lengths: the new text, the merge and the reason are memory content.
  diag::Span span(kTarget, "correct",
                  {diag::f("rid", c.rid), diag::f("new_text", c.new_text.has_value()),
                   diag::f("new_text_len", c.new_text ? c.new_text->size() : std::size_t{0}),
                   diag::f("metadata_merge", c.metadata_merge.has_value()),
                   diag::f("new_importance", c.new_importance.has_value()),
                   diag::f("new_valence", c.new_valence.has_value()), diag::f("reason_len", c.reason.size()),
                   diag::f("caller_embedding", c.caller_embedding.has_value())});
  return correct_core(e, std::move(c));
}

std::uint64_t current_search_generation(const VelmoraDB& e) { return e.current_search_state()->generation; }

nlohmann::json merge_metadata(const nlohmann::json& prior, const std::optional<nlohmann::json>& merge) {
  if (!merge) return prior;
  if (prior.is_object() && merge->is_object()) {
    nlohmann::json out = prior;
    for (const auto& [key, value] : merge->items()) out[key] = value;
    return out;
  }
  return *merge;
}

std::optional<std::vector<std::uint8_t>> stored_embedding_hash(VelmoraDB& e, std::span<const std::uint8_t> stored,
                                                              bool cold) {
  Bytes opened(stored.begin(), stored.end());
  if (const FieldCipher* cipher = e.cipher_ptr()) {
    auto o = decrypt_bytes(*cipher, stored);
    if (!o) return std::nullopt;
    opened = std::move(*o);
  }
  if (cold) {
    auto values = decompress_embedding(opened);
    if (!values) return std::nullopt;
    return embedding_hash_of(embedding_to_blob(*values));
  }
  opened.resize(opened.size() / 4 * 4);
  return embedding_hash_of(opened);
}

Status log_correct_op(VelmoraDB& e, WriterGuard& w, std::string_view rid, const nlohmann::json& payload,
                      const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                      const std::optional<std::vector<std::uint8_t>>& embedding_blob, std::uint64_t generation) {
  auto op = log_op_with_embedding(e, w, "correct", std::string(rid), payload, embedding_hash, embedding_blob,
                                  static_cast<std::int64_t>(generation));
  if (!op) return fail(op.error());
  return {};
}

std::int64_t next_revision_num(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare_uncached("SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1");
  if (!st) return 1;
  st->bind(1, rid);
  auto has = st->step();
  if (!has || !*has) return 1;
  return st->int64(0);
}

Result<std::vector<RecordRevision>> history(VelmoraDB& e, std::string_view rid) {
  std::vector<RecordRevision> out;
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(
      "SELECT revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, prior_valence, reason, "
      "applied_at, origin_actor, prior_embedding_model, prior_embedding_hash FROM record_revisions WHERE rid = ?1 "
      "ORDER BY revision_num ASC");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    RecordRevision r;
    r.revision_id = row.text(0);
    r.rid = row.text(1);
    r.revision_num = row.int64(2);
    auto text = decrypt_text_field(e.cipher_ptr(), row.text(3));
    if (!text) return fail(text.error());
    r.prior_text = std::move(*text);
    auto meta = decrypt_text_field(e.cipher_ptr(), row.text(4));
    if (!meta) return fail(meta.error());
    r.prior_metadata = parse_metadata_text(*meta);
    r.prior_importance = row.real(5);
    r.prior_valence = row.real(6);
    auto reason = open_note_field(e.cipher_ptr(), row.text(7));
    if (!reason) return fail(reason.error());
    r.reason = std::move(*reason);
    r.applied_at = row.real(8);
    r.origin_actor = row.text(9);
    r.prior_embedding_model = row.opt_text(10);
    if (!row.is_null(11)) r.prior_embedding_hash = hex_encode(row.blob_view(11));
    out.push_back(std::move(r));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
