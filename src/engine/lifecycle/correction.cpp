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
#include "engine/index/entity_links.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/ops/correct_ops.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write_rows/provenance.hpp"
#include "engine/write_rows/stored_rows.hpp"
#include "engine/write_rows/sanitize.hpp"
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

// --- the scalar path ---

// Nothing (and no change) when the stored text no longer equals a given new text: the caller
// then hands the correction to the text path.
Result<std::optional<CorrectionResult>> correct_scalar(VelmoraDB& e, const Correction& c, const Memory& record) {
  CorrectOp op;
  op.rid = c.rid;
  op.reason = c.reason;
  // The text actually written (sanitised), so that a peer replaying the op holds what this
  // store holds.
  if (c.new_text) op.new_text = sanitize_write_text(*c.new_text).value_or(*c.new_text);
  op.metadata_merge = c.metadata_merge;
  op.new_importance = c.new_importance;
  op.new_valence = c.new_valence;
  op.applied_at = now_secs();
  const CorrectLocal local{c.new_text, record.source};
  CorrectApplied applied;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    AfterCommit later;
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    auto done = apply_correct(e, w, local_origin(e, w, op.applied_at), op, nullptr, &local, later);
    if (!done) return fail(done.error());
    if (done->text_moved) return std::optional<CorrectionResult>{};  // rolled back by the guard
    if (auto s = txn->commit(); !s) return fail(s.error());
    (void)run_effects_holding_writer(w, later);  // the cached scalars
    applied = std::move(*done);
  }
  if (applied.flagged) e.provenance_flagged_since_boot.fetch_add(1);
  label_caller_used(e, c.rid);
  return std::optional<CorrectionResult>(CorrectionResult{c.rid, c.rid, false, applied.revision_num});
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
  CorrectionVectors vectors;
  vectors.snap = embedded->snapshot;
  vectors.vector = std::move(embedded->vector);
  for (ChunkRow& chunk : embedded->chunks) vectors.chunks.emplace_back(chunk.idx, std::move(chunk.vector));
  CorrectOp op;
  op.rid = c.rid;
  op.reason = c.reason;
  op.new_text = c.new_text;
  op.metadata_merge = c.metadata_merge;
  op.new_importance = c.new_importance;
  op.new_valence = c.new_valence;
  op.applied_at = now_secs();
  op.reembedded = true;
  const CorrectLocal local{std::nullopt, record.source};
  CorrectApplied applied;
  {
    auto w = e.lock_writer();
    CorrectionSection section(e);
    AfterCommit later;  // holds the reserved vectors: dropped before the writer lock, it withdraws them
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    auto done = apply_correct(e, w, local_origin(e, w, op.applied_at), op, &vectors, &local, later);
    if (!done) return fail(done.error());
    if (auto s = txn->commit(); !s) return fail(s.error());
    // The new vectors go live, the replaced chunk vectors leave, the cache learns the scalars.
    (void)run_effects_holding_writer(w, later);
    applied = std::move(*done);
  }
  embedded.reset();  // leaves the gate
  if (applied.flagged) e.provenance_flagged_since_boot.fetch_add(1);
  if (auto s = resync_graph_index_for_rid(e, c.rid); !s)
    diag::emit(diag::Level::Warn, kTarget, "graph-index resync after correction failed; stale entity links until reload",
               {diag::f("rid", c.rid), diag::f("error", s.error().message)});
  label_caller_used(e, c.rid);
  return CorrectionResult{c.rid, c.rid, false, applied.revision_num};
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
