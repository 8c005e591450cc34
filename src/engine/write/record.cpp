#include "engine/write/record.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/compression.hpp"
#include "base/datetext.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/write_rows/provenance.hpp"
#include "engine/write/record_queued.hpp"
#include "engine/write_rows/stored_rows.hpp"
#include "engine/write_rows/sanitize.hpp"
#include "engine/store/sealing.hpp"
#include "engine/index/search_state.hpp"
#include "engine/sessions/state/active_sessions.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"


namespace velmoradb {

namespace {

constexpr const char* kTarget = "velmoradb::engine::record";
constexpr const char* kMissingAtPublish =
    "reserved vector entry missing at publish — row is durable but unsearchable until the index is rebuilt from SQL";

// Span fields of the write entries. Lengths and flags stand in for the memory text and the
// idempotency key, which never reach a diagnostic.
diag::Fields entry_fields(std::string_view text, double importance, double valence, double half_life,
                          double certainty, std::string_view domain, std::string_view source,
                          const std::optional<std::string>& emotional_state) {
  diag::Fields f{diag::f("text_len", text.size()),   diag::f("importance", importance),
                 diag::f("valence", valence),        diag::f("half_life", half_life),
                 diag::f("certainty", certainty),    diag::f("domain", domain),
                 diag::f("source", source)};
  if (emotional_state) f.push_back(diag::f("emotional_state", *emotional_state));
  return f;
}

void add_key_fields(diag::Fields& f, const std::optional<std::string>& key, std::optional<double> created_at) {
  f.push_back(diag::f("has_idempotency_key", key.has_value()));
  if (key) f.push_back(diag::f("idempotency_key_len", key->size()));
  if (created_at) f.push_back(diag::f("created_at", *created_at));
}

// Text and metadata prepared, namespace defaulted, importance calibrated: steps shared by the
// single-record and text entries after their own checks and gate.
struct EntryPrep {
  PreparedContent content;
  std::string namespace_;
  double calibrated = 0.0;
};

Result<EntryPrep> prepare_entry(VelmoraDB& e, std::string_view text, const nlohmann::json& metadata,
                                std::string_view ns, double raw_importance) {
  EntryPrep p{prepare_content(text, metadata), default_namespace(ns), 0.0};
  auto calibrated = lock_and_calibrate_importance(e, p.namespace_, raw_importance);
  if (!calibrated) return fail(std::move(calibrated.error()));
  p.calibrated = *calibrated;
  return p;
}

PreparedRecord assemble(const RecordInput& in, EntryPrep prep, bool flagged) {
  PreparedRecord rec = prepared_fields_of(in);
  rec.text = std::move(prep.content.text);
  rec.importance = prep.calibrated;
  rec.metadata = std::move(prep.content.metadata);
  rec.unmarked_metadata = std::move(prep.content.unmarked_metadata);
  rec.provenance_flagged = flagged;
  return rec;
}

// The transaction of the direct route. Returns the earlier rid when another write claimed the
// key first (everything rolled back), nothing when the rows were committed.
struct SyncRows {
  const PreparedRecord* rec;
  const RecordOp* op;
  const RecordLocalParts* parts;
  std::string_view op_id;
  std::span<const StoredChunk> chunks;
  const std::optional<std::string>* session_id;
  AfterCommit* later;  // the record op's in-memory effects, run with the publish
};

// The rows of a direct write after its key claim, inside the caller's transaction: the record
// op (its row, its op-log row, its queued extraction) and this store's own rows beside it.
Status write_record_rows_in(VelmoraDB& e, WriterGuard& w, const SyncRows& r) {
  const PreparedRecord& rec = *r.rec;
  const std::string_view rid = r.op->rid;
  const OpOrigin origin = local_origin(e, w, now_secs(), std::string(r.op_id));
  if (auto s = apply_record(e, w, origin, *r.op, r.parts, ExistingRid::Fail, *r.later); !s) return fail(s.error());
  if (auto s = insert_chunk_rows(w, rid, r.chunks, ExistingChunk::Fail); !s) return fail(s.error());
  if (*r.session_id) {
    if (auto s = count_session_memories(w, **r.session_id, 1); !s) return fail(s.error());
  }
  if (auto s = update_namespace_importance(w, rec.namespace_, rec.raw_importance); !s) return fail(s.error());
  if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
  return {};
}

Result<std::optional<std::string>> write_record_rows(VelmoraDB& e, WriterGuard& w, const SyncRows& r) {
  Connection& conn = *w;
  const PreparedRecord& rec = *r.rec;
  auto txn = Transaction::begin(conn);
  if (!txn) return fail(txn.error());
  if (rec.idempotency) {
    auto claim = claim_idempotency_key(w, e.actor_id, rec.namespace_, rec.idempotency->key, r.op->rid,
                                       rec.idempotency->digest, r.op_id, WriteRoute::Sync, r.parts->generation);
    if (!claim) return fail(std::move(claim.error()));
    if (!claim->won) return std::optional<std::string>(std::move(claim->existing_rid));
  }
  if (auto s = write_record_rows_in(e, w, r); !s) return fail(s.error());
  if (auto s = txn->commit(); !s) return fail(s.error());
  return std::optional<std::string>();
}

// Checks the key, stores it with the digest of `rec` as it stands, and answers a write already
// committed under it. Nothing when there is no key or it was never used.
Result<std::optional<std::string>> settle_key(VelmoraDB& e, PreparedRecord& rec, const std::optional<std::string>& key,
                                              DigestKind kind) {
  if (!key) return std::optional<std::string>();
  if (auto s = check_idempotency_key(*key); !s) return fail(s.error());
  rec.idempotency = IdempotencyKeyDigest{*key, canonical_payload_digest(digest_input_of(rec, kind))};
  return lock_and_resolve_existing(e, rec.namespace_, rec.idempotency->key, rec.idempotency->digest);
}

std::string_view rid_admission_text(RidAdmission a) { return a == RidAdmission::Origin ? "Origin" : "Admitted"; }

}  // namespace

// --- shared checks and preparation ---

Status check_record_scalars(std::string_view op, double importance, double valence, double certainty,
                            double half_life, std::optional<double> created_at) {
  const std::pair<std::string_view, double> scalars[] = {
      {"importance", importance}, {"valence", valence}, {"certainty", certainty}, {"half_life", half_life}};
  for (const auto& [name, value] : scalars)
    if (!std::isfinite(value)) return fail(err::invalid_scalar(op, name, value));
  if (created_at && !std::isfinite(*created_at)) return fail(err::invalid_scalar(op, "created_at", *created_at));
  return {};
}

PreparedContent prepare_content(std::string_view text, const nlohmann::json& metadata) {
  PreparedContent out;
  std::optional<std::string> cleaned = sanitize_write_text(text);
  out.text = cleaned ? std::move(*cleaned) : std::string(text);
  out.metadata = extract_event_dates(metadata, out.text);
  if (cleaned && out.metadata.is_object()) {
    out.unmarked_metadata = out.metadata;
    out.metadata[kSanitizedMetadataKey] = true;
  }
  return out;
}

PreparedRecord prepared_fields_of(const RecordInput& in) {
  PreparedRecord rec;
  rec.memory_type = in.memory_type;
  rec.importance = in.importance;
  rec.raw_importance = in.importance;
  rec.valence = in.valence;
  rec.half_life = in.half_life;
  rec.namespace_ = default_namespace(in.namespace_);
  rec.certainty = in.certainty;
  rec.domain = in.domain;
  rec.source = in.source;
  rec.emotional_state = in.emotional_state;
  rec.created_at = in.created_at;
  return rec;
}

Result<double> lock_and_calibrate_importance(VelmoraDB& e, std::string_view namespace_, double raw) {
  auto w = e.lock_writer();
  return calibrate_importance(w, namespace_, raw);
}

Result<std::optional<std::string>> lock_and_resolve_existing(VelmoraDB& e, std::string_view namespace_,
                                                             std::string_view key, const PayloadDigest& digest) {
  auto w = e.lock_writer();
  return resolve_existing(w, e.actor_id, namespace_, key, digest);
}

DigestInput digest_input_of(const PreparedRecord& rec, DigestKind kind) {
  DigestInput d;
  d.kind = kind;
  d.namespace_ = rec.namespace_;
  d.text = rec.text;
  d.memory_type = rec.memory_type;
  d.importance = rec.raw_importance;
  d.valence = rec.valence;
  d.half_life = rec.half_life;
  d.certainty = rec.certainty;
  d.domain = rec.domain;
  d.source = rec.source;
  if (rec.emotional_state) d.emotional_state = *rec.emotional_state;
  d.metadata = rec.unmarked_metadata ? &*rec.unmarked_metadata : &rec.metadata;
  if (kind == DigestKind::WithEmbedding) d.embedding = std::span<const float>(rec.embedding);
  d.created_at = rec.created_at;
  return d;
}

// --- rows and payloads ---

RecordOp record_op_of(std::string_view rid, const PreparedRecord& rec, double created_at, std::string_view actor_id) {
  RecordOp op;
  op.form = RecordForm::Record;
  op.rid = rid;
  op.memory_type = rec.memory_type;
  op.text = rec.text;
  op.importance = rec.importance;
  op.valence = rec.valence;
  op.half_life = rec.half_life;
  op.metadata = rec.metadata;
  op.created_at = created_at;
  op.updated_at = created_at;
  op.created_at_unix_micros = unix_micros_of(created_at);
  op.namespace_ = rec.namespace_;
  op.certainty = rec.certainty;
  op.domain = rec.domain;
  op.source = rec.source;
  op.emotional_state = rec.emotional_state;
  if (rec.idempotency) {
    op.idempotency_key = rec.idempotency->key;
    op.key_actor = std::string(actor_id);
  }
  return op;
}

nlohmann::json record_op_payload(std::string_view rid, const PreparedRecord& rec, double created_at,
                                 std::string_view actor_id) {
  return record_payload(record_op_of(rid, rec, created_at, actor_id));
}

// --- the direct route ---

namespace {

// Everything of a direct write that needs no database. `row` holds views into `rec` and into
// the other members, so a stage is built in place and never moved.
struct SyncStage {
  SyncStage() = default;
  SyncStage(const SyncStage&) = delete;
  SyncStage& operator=(const SyncStage&) = delete;

  std::string rid;
  double created_at = 0.0;
  Bytes blob;
  std::vector<StoredChunk> chunks;
  std::string op_id;
  StoredRecordFields stored;
  std::optional<std::string> session_id;
  RecordOp op;
  RecordLocalParts parts;  // views into `stored`, `blob` and `session_id`
  AfterCommit later;
};

Status stage_sync(VelmoraDB& e, const SearchState& snapshot, const PreparedRecord& rec, SyncStage& s) {
  const FieldCipher* cipher = e.cipher_ptr();
  s.rid = new_uuid_v7();
  s.created_at = rec.created_at ? *rec.created_at : now_secs();
  s.blob = embedding_to_blob(rec.embedding);
  auto chunks = seal_chunk_rows(cipher, s.rid, rec.chunks);
  if (!chunks) return fail(std::move(chunks.error()));
  s.chunks = std::move(*chunks);
  s.op_id = new_uuid_v7();
  auto stored = stored_record_fields(cipher, rec.text, rec.metadata, s.blob);
  if (!stored) return fail(std::move(stored.error()));
  s.stored = std::move(*stored);
  s.session_id = e.active_sessions.get(rec.namespace_);
  s.op = record_op_of(s.rid, rec, s.created_at, e.actor_id);
  s.parts.stored_text = s.stored.text;
  s.parts.stored_metadata = s.stored.metadata;
  s.parts.stored_blob = s.stored.blob;
  s.parts.generation = snapshot.generation;
  if (rec.embedding_model) s.parts.embedding_model = *rec.embedding_model;
  if (s.session_id) s.parts.session_id = *s.session_id;
  s.parts.embedding_hash = embedding_hash_of(s.blob);
  return {};
}

// Reserves the record's vector and chunk vectors unpublished in the snapshot's delta, under the
// writer lock the caller holds, so that reservation order is commit order.
Result<PendingVectorGuard> reserve_sync_vectors(VelmoraDB& e, const SearchState& snapshot, const PreparedRecord& rec,
                                                const SyncStage& s, std::uint64_t& seq) {
  seq = e.delta_seq.fetch_add(1) + 1;
  const std::shared_ptr<DeltaIndex>& index = snapshot.index;
  auto added = index->upsert(s.rid, rec.embedding, seq, false);
  if (!added) return fail(std::move(added.error()));
  if (!*added)
    return fail(err::invalid_input(
        fmt::format("freshly minted rid {} already present in the delta at seq {} — engine invariant violation", s.rid,
                    seq)));
  PendingVectorGuard guard = PendingVectorGuard::create(index, s.rid, seq);
  for (std::size_t idx = 0; idx < s.chunks.size(); ++idx) {
    const StoredChunk& c = s.chunks[idx];
    auto chunk_added = index->upsert(c.key, rec.chunks[idx].vector, seq, false);
    if (!chunk_added) return fail(std::move(chunk_added.error()));
    if (!*chunk_added)
      return fail(err::invalid_input(fmt::format(
          "freshly minted chunk key {} already present in the delta at seq {} — engine invariant violation", c.key,
          seq)));
    guard.add_chunk_key(c.key);
  }
  return guard;
}

// After the commit, still under the writer lock: the vectors go live, and the record op's
// effects (the cache entry, the count of its queued extraction) run with them, so that the row,
// its vector and its cache entry become visible together.
void publish_sync(VelmoraDB& e, WriterGuard& w, PendingVectorGuard& guard, const PreparedRecord& rec, SyncStage& s,
                  std::uint64_t seq) {
  guard.mark_committed();
  const bool published = guard.publish();
  if (rec.provenance_flagged) e.provenance_flagged_since_boot.fetch_add(1);
  if (!published) {
    diag::emit(diag::Level::Error, kTarget, kMissingAtPublish, {diag::f("rid", s.rid), diag::f("seq", seq)});
    e.degraded.mark(DegradedCause::VectorIndex, kMissingAtPublish);
  }
  (void)run_effects_holding_writer(w, s.later);  // a record's effects cannot fail
  note_rid_delta_seq(e, rec.namespace_, seq);
}

}  // namespace

Result<std::string> record_sync(VelmoraDB& e, std::shared_ptr<const SearchState> snapshot,
                                ReembedAdmission admission, PreparedRecord rec) {
  // Held to the end of the route on every path; a cutover waits for it.
  const ReembedAdmission held = std::move(admission);
  (void)held;

  // Everything that needs no database is done before the writer lock.
  SyncStage stage;
  if (auto s = stage_sync(e, *snapshot, rec, stage); !s) return fail(s.error());
  // A keyed write skips the early refusal so that a retry of a committed write is answered.
  if (!rec.idempotency) {
    if (auto s = check_pending_admission(e); !s) return fail(s.error());
  }

  auto w = e.lock_writer();
  if (rec.idempotency) {
    auto existing = resolve_existing(w, e.actor_id, rec.namespace_, rec.idempotency->key, rec.idempotency->digest);
    if (!existing) return fail(std::move(existing.error()));
    if (*existing) return std::move(**existing);
  }
  if (auto s = check_pending_admission(e); !s) return fail(s.error());

  std::uint64_t seq = 0;
  // Made after the writer lock, so it withdraws (or publishes) while the lock is held.
  auto guard = reserve_sync_vectors(e, *snapshot, rec, stage, seq);
  if (!guard) return fail(std::move(guard.error()));

  const SyncRows rows{&rec, &stage.op, &stage.parts, stage.op_id, stage.chunks, &stage.session_id, &stage.later};
  auto outcome = write_record_rows(e, w, rows);
  if (!outcome) return fail(std::move(outcome.error()));
  if (*outcome) return std::move(**outcome);  // another write owns the key; ours is withdrawn

  publish_sync(e, w, *guard, rec, stage, seq);
  return stage.rid;
}

// --- a record inside the caller's transaction ---

struct HeldRecord::State {
  PreparedRecord rec;
  SyncStage stage;
  std::shared_ptr<const SearchState> snapshot;
  std::optional<PendingVectorGuard> guard;
  std::uint64_t seq = 0;
};

HeldRecord::HeldRecord(std::unique_ptr<State> state) : state_(std::move(state)) {}
HeldRecord::HeldRecord(HeldRecord&&) noexcept = default;
HeldRecord::~HeldRecord() = default;
const std::string& HeldRecord::rid() const { return state_->stage.rid; }

void HeldRecord::publish(VelmoraDB& e, WriterGuard& w) {
  if (!state_->guard) return;
  publish_sync(e, w, *state_->guard, state_->rec, state_->stage, state_->seq);
  state_->guard.reset();
}

Result<HeldRecord> record_in_transaction(VelmoraDB& e, WriterGuard& w, std::shared_ptr<const SearchState> snapshot,
                                         const RecordInput& in) {
  if (auto s = check_encoded_vector("record", in.embedding, e.dim); !s) return fail(s.error());
  if (auto s = check_record_scalars("record", in.importance, in.valence, in.certainty, in.half_life, in.created_at);
      !s)
    return fail(s.error());
  auto flagged = check_provenance(e, in.source, in.metadata);
  if (!flagged) return fail(std::move(flagged.error()));
  auto state = std::make_unique<HeldRecord::State>();
  PreparedRecord& rec = state->rec;
  rec = prepared_fields_of(in);
  PreparedContent content = prepare_content(in.text, in.metadata);
  rec.text = std::move(content.text);
  rec.metadata = std::move(content.metadata);
  rec.unmarked_metadata = std::move(content.unmarked_metadata);
  rec.provenance_flagged = *flagged;
  auto calibrated = calibrate_importance(w, rec.namespace_, in.importance);
  if (!calibrated) return fail(std::move(calibrated.error()));
  rec.importance = *calibrated;
  rec.embedding = in.embedding;
  if (auto s = check_pending_admission(e); !s) return fail(s.error());

  if (auto s = stage_sync(e, *snapshot, rec, state->stage); !s) return fail(s.error());
  // What is written this way is derived from memories already written (a consolidation), not
  // work of the namespace's active session: it is neither stamped with it nor counted in it.
  state->stage.session_id.reset();
  state->stage.parts.session_id.reset();
  auto guard = reserve_sync_vectors(e, *snapshot, rec, state->stage, state->seq);
  if (!guard) return fail(std::move(guard.error()));
  state->guard.emplace(std::move(*guard));
  state->snapshot = std::move(snapshot);
  SyncStage& st = state->stage;
  const SyncRows rows{&rec, &st.op, &st.parts, st.op_id, st.chunks, &st.session_id, &st.later};
  if (auto s = write_record_rows_in(e, w, rows); !s) return fail(s.error());
  return HeldRecord(std::move(state));
}

// --- the single-record entry ---

namespace {

Result<std::string> record_entry(VelmoraDB& e, const RecordInput& in) {
  if (auto s = check_encoded_vector("record", in.embedding, e.dim); !s) return fail(s.error());
  if (auto s = check_record_scalars("record", in.importance, in.valence, in.certainty, in.half_life, in.created_at);
      !s)
    return fail(s.error());
  auto flagged = check_provenance(e, in.source, in.metadata);
  if (!flagged) return fail(std::move(flagged.error()));
  auto prep = prepare_entry(e, in.text, in.metadata, in.namespace_, in.importance);
  if (!prep) return fail(std::move(prep.error()));
  PreparedRecord rec = assemble(in, std::move(*prep), *flagged);
  rec.embedding = in.embedding;

  auto existing = settle_key(e, rec, in.idempotency_key, DigestKind::WithEmbedding);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) {
    // The given vector is dropped: a queued record is encoded again when it is drained.
    rec.embedding.clear();
    return record_queued(e, rec);
  }
  return record_sync(e, e.current_search_state(), std::move(*admission), std::move(rec));
}

}  // namespace

Result<std::string> record_with_idempotency(VelmoraDB& e, const RecordInput& in) {
  diag::Fields fields = entry_fields(in.text, in.importance, in.valence, in.half_life, in.certainty, in.domain,
                                     in.source, in.emotional_state);
  add_key_fields(fields, in.idempotency_key, in.created_at);
  fields.push_back(diag::f("memory_type", in.memory_type));
  fields.push_back(diag::f("namespace", in.namespace_));
  diag::Span span(kTarget, "record_with_idempotency", std::move(fields));
  return record_entry(e, in);
}

Result<std::string> record(VelmoraDB& e, const RecordInput& in) {
  diag::Fields fields = entry_fields(in.text, in.importance, in.valence, in.half_life, in.certainty, in.domain,
                                     in.source, in.emotional_state);
  fields.push_back(diag::f("memory_type", in.memory_type));
  fields.push_back(diag::f("namespace", in.namespace_));
  diag::Span span(kTarget, "record", std::move(fields));
  RecordInput plain = in;
  plain.idempotency_key.reset();
  plain.created_at.reset();
  return record_with_idempotency(e, plain);
}

// --- engine-side text recording ---

Result<std::string> record_text(VelmoraDB& e, const RecordInput& in) {
  if (auto s =
          check_record_scalars("record_text", in.importance, in.valence, in.certainty, in.half_life, in.created_at);
      !s)
    return fail(s.error());
  auto flagged = check_provenance(e, in.source, in.metadata);
  if (!flagged) return fail(std::move(flagged.error()));
  stamp_embedder_identity(e);
  auto prep = prepare_entry(e, in.text, in.metadata, in.namespace_, in.importance);
  if (!prep) return fail(std::move(prep.error()));
  PreparedRecord rec = assemble(in, std::move(*prep), *flagged);

  // A committed key is answered before any encoding, even with no embedder attached.
  auto existing = settle_key(e, rec, in.idempotency_key, DigestKind::EngineText);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  for (;;) {
    const std::shared_ptr<const SearchState> pre = e.current_search_state();
    if (!pre->embedder) return fail(err::no_embedder());
    auto vec = pre->embedder->embed(rec.text);
    if (!vec) return fail(inference_error(std::move(vec.error())));
    if (auto s = check_encoded_vector("record_text", *vec, pre->dim); !s) return fail(s.error());

    std::vector<ChunkVector> chunks;
    const std::size_t window = e.embedder_window_chars.load();
    if (window != kWindowUnknown && window != kWindowUnbounded && rec.text.size() > window) {
      const std::vector<TextSlice> slices = split_at_char_boundaries(rec.text, window);
      for (std::size_t pos = 0; pos < slices.size(); ++pos) {
        const std::string_view slice =
            std::string_view(rec.text).substr(slices[pos].start, slices[pos].end - slices[pos].start);
        auto cv = pre->embedder->embed(slice);
        if (!cv) return fail(inference_error(std::move(cv.error())));
        if (auto s = check_encoded_vector("record_text#chunk", *cv, pre->dim); !s) return fail(s.error());
        chunks.push_back(ChunkVector{pos + 1, std::move(*cv)});
      }
    }
    if (!chunks.empty()) e.embedder_chunked_writes.fetch_add(1);
    else warn_over_window(e, rec.text.size());

    std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return record_queued(e, rec);  // the vectors are not kept
    std::shared_ptr<const SearchState> post = e.current_search_state();
    if (post->generation == pre->generation && post->attached_embedder_name == pre->attached_embedder_name) {
      rec.embedding = std::move(*vec);
      rec.chunks = std::move(chunks);
      rec.embedding_model = post->attached_embedder_name;
      return record_sync(e, std::move(post), std::move(*admission), std::move(rec));
    }
    admission.reset();
    diag::emit(diag::Level::Info, "velmoradb::engine", "record_text: SearchState advanced mid-embed, retrying",
               {diag::f("gen_pre", pre->generation), diag::f("gen_post", post->generation)});
  }
}

// --- recording under a given rid ---

namespace {

// The `record_with_rid` op of a write under a given rid: what is given, stored as given.
RecordOp record_with_rid_op(const RecordWithRidInput& in, std::string_view ns) {
  RecordOp op;
  op.form = RecordForm::WithRid;
  op.rid = in.rid;
  op.memory_type = in.memory_type;
  op.text = in.text;
  op.importance = in.importance;
  op.valence = in.valence;
  op.half_life = in.half_life;
  op.metadata = in.metadata;
  op.created_at = static_cast<double>(in.created_at_unix_micros) / 1000000.0;
  op.updated_at = op.created_at;
  op.created_at_unix_micros = in.created_at_unix_micros;
  op.namespace_ = ns;
  op.certainty = in.certainty;
  op.domain = in.domain;
  op.source = in.source;
  op.emotional_state = in.emotional_state;
  op.embedding_model = in.embedding_model;
  op.extracted_entities = in.extracted_entities;
  return op;
}

}  // namespace

Status record_with_rid(VelmoraDB& e, const RecordWithRidInput& in) {
  diag::Fields fields = entry_fields(in.text, in.importance, in.valence, in.half_life, in.certainty, in.domain,
                                     in.source, in.emotional_state);
  fields.push_back(diag::f("created_at_unix_micros", in.created_at_unix_micros));
  if (in.seq) fields.push_back(diag::f("seq", *in.seq));
  fields.push_back(diag::f("admission", rid_admission_text(in.admission)));
  fields.push_back(diag::f("rid", in.rid));
  diag::Span span(kTarget, "record_with_rid", std::move(fields));

  bool flagged = false;
  if (in.admission == RidAdmission::Origin) {
    auto gate = check_provenance(e, in.source, in.metadata);
    if (!gate) return fail(std::move(gate.error()));
    flagged = *gate;
  }
  const std::string ns = default_namespace(in.namespace_);
  if (in.embedding.size() != e.dim) return fail(err::dimension_mismatch(e.dim, in.embedding.size()));
  if (auto s = check_encoded_vector("record_with_rid", in.embedding, e.dim); !s) return fail(s.error());
  if (auto s = check_record_scalars("record_with_rid", in.importance, in.valence, in.certainty, in.half_life,
                                    std::nullopt);
      !s)
    return fail(s.error());

  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return fail(err::record_with_rid_deferred_during_reembed(in.rid));
  const std::shared_ptr<const SearchState> snapshot = e.current_search_state();
  const RecordOp op = record_with_rid_op(in, ns);

  const Bytes blob = embedding_to_blob(in.embedding);
  auto stored = stored_record_fields(e.cipher_ptr(), in.text, in.metadata, blob);
  if (!stored) return fail(std::move(stored.error()));
  const std::optional<std::string> session_id = e.active_sessions.get(ns);
  RecordLocalParts parts;
  parts.stored_text = stored->text;
  parts.stored_metadata = stored->metadata;
  parts.stored_blob = stored->blob;
  parts.generation = snapshot->generation;
  parts.embedding_model = in.embedding_model;
  if (session_id) parts.session_id = *session_id;
  parts.embedding_hash = embedding_hash_of(blob);

  auto w = e.lock_writer();
  std::uint64_t seq = 0;
  if (in.seq) {
    seq = *in.seq;
    std::uint64_t cur = e.delta_seq.load();
    while (cur < seq && !e.delta_seq.compare_exchange_weak(cur, seq)) {
    }
  } else {
    seq = e.delta_seq.fetch_add(1) + 1;
  }
  const std::shared_ptr<DeltaIndex>& index = snapshot->index;
  auto added = index->upsert(in.rid, in.embedding, seq, false);
  if (!added) return fail(std::move(added.error()));
  // Only a reservation of our own is guarded; an entry that already held (rid, seq) is not
  // ours to publish or withdraw.
  std::optional<PendingVectorGuard> guard;
  if (*added) guard.emplace(PendingVectorGuard::create(index, in.rid, seq));

  auto sp = SavepointGuard::begin(*w, "record_with_rid");
  if (!sp) return fail(sp.error());
  AfterCommit later;
  auto new_row = apply_record(e, w, local_origin(e, w, now_secs()), op, &parts, ExistingRid::Keep, later);
  if (!new_row) return fail(new_row.error());
  if (*new_row) {
    // The follow-up row of the given entities is refused at a full backlog (it is counted once
    // committed, so the bound reads as it stood before this write).
    if (!in.extracted_entities.empty()) {
      if (auto s = check_pending_admission(e); !s) return fail(s.error());
    }
    if (session_id) {
      if (auto s = count_session_memories(w, *session_id, 1); !s) return fail(s.error());
    }
    if (in.admission == RidAdmission::Origin) {
      if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
    }
  }
  if (auto s = sp->release(); !s) return fail(s.error());

  // A rid that already existed stored nothing, so its reservation is withdrawn when the guard
  // goes: publishing it would put a vector in the index that no row holds.
  if (*new_row) {
    bool published = true;
    if (guard) {
      guard->mark_committed();
      published = guard->publish();
    }
    if (!published) {
      diag::emit(diag::Level::Error, kTarget, kMissingAtPublish, {diag::f("rid", in.rid), diag::f("seq", seq)});
      e.degraded.mark(DegradedCause::VectorIndex, kMissingAtPublish);
    }
    note_rid_delta_seq(e, ns, seq);
    (void)run_effects_holding_writer(w, later);  // the cache entry and the queued row's count
    if (flagged) e.provenance_flagged_since_boot.fetch_add(1);
  }
  return {};
}

}  // namespace velmoradb
