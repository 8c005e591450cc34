/*
 * Corrects one stored memory, whether the correction is made here or arrives from another store,
 * and keeps a revision row for each one it takes. apply_correct reads the active row and compares
 * the op's clock value with the newest correction already applied to that rid. A newer op has its
 * prior state saved and the row rewritten; an older one is only recorded as a superseded revision.
 * A new vector is reserved unpublished before the database writes and published by a callback
 * after the commit, so the index and the table move together. The writer guard must be held
 * throughout, and decode_correct comes first for a received payload.
 */
#include "engine/ops/correct_ops.hpp"

#include <sqlite3.h>

#include <cassert>
#include <cmath>
#include <limits>

#include "base/codec.hpp"
#include "base/compression.hpp"
#include "base/datetext.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/index/entity_links.hpp"
#include "engine/index/search_state.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/ops/payload_keys.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/provenance.hpp"
#include "engine/write_rows/stored_rows.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

// JSON has no form for NaN or infinity, so such a value is written as null, just like an absent
// one.
nlohmann::json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// The active row as stored (text and metadata sealed on an encrypted store).
struct StoredRow {
  std::string text;
  std::string metadata;
  double importance = 0.0;
  double valence = 0.0;
  // The bytes exactly as stored: sealed on an encrypted store and, for a cold row, compressed as
  // well. stored_embedding_hash undoes both before hashing.
  std::optional<Bytes> embedding;
  std::optional<std::string> embedding_model;
  bool cold = false;
  std::string namespace_;
};

// Nothing when the rid has no active row. Database, and Database for a text or metadata that
// is not TEXT.
Result<std::optional<StoredRow>> read_active_row(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare_uncached(
      "SELECT text, metadata, importance, valence, embedding, embedding_model, storage_tier, namespace FROM memories "
      "WHERE rid = ?1 AND consolidation_status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<StoredRow>{};
  // SQLite lets a row hold a type other than its column's declared one, so the stored type is
  // checked before either value is read as text and written back.
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT)
    return fail(err::database("memories.text and memories.metadata must be TEXT to be corrected"));
  StoredRow row;
  row.text = st->text(0);
  row.metadata = st->text(1);
  row.importance = st->real(2);
  row.valence = st->real(3);
  if (!st->is_null(4)) row.embedding = st->blob(4);
  row.embedding_model = st->opt_text(5);
  row.cold = st->opt_text(6).value_or("hot") == "cold";
  row.namespace_ = st->opt_text(7).value_or("default");
  return std::optional<StoredRow>(std::move(row));
}

// The newest clock value of a correction applied to the rid here: this store's own `correct`
// ops, and received ops whose revisions carry their clock value.
Result<Bytes> last_applied_hlc(WriterGuard& w, std::string_view rid, std::string_view actor) {
  // The first arm covers this store's own corrections through its op log, the second those of
  // other actors through their revision rows. insert_revision gives a superseded op an empty hlc,
  // so the length test leaves it out; otherwise an op that lost could block a later one. MAX
  // compares blobs byte by byte, which is also how apply_correct compares them.
  auto st = w->prepare_uncached(
      "SELECT MAX(h) FROM (SELECT hlc AS h FROM oplog WHERE target_rid = ?1 AND op_type = 'correct' AND "
      "origin_actor = ?2 UNION ALL SELECT hlc AS h FROM record_revisions WHERE rid = ?1 AND origin_actor != ?2 AND "
      "length(hlc) = 16)");
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, actor);
  auto has = st->step();
  if (!has) return fail(has.error());
  // MAX over no rows still yields one row, holding NULL. The empty value returned then sorts
  // before any real clock value, so the first correction of a rid counts as newer.
  if (!*has || st->is_null(0)) return Bytes{};
  return st->blob(0);
}

// The peer's number when this store does not hold it yet, else the next free one.
Result<std::int64_t> revision_number(WriterGuard& w, std::string_view rid, std::int64_t wanted) {
  // If the peer sends 3 and no revision 3 exists for the rid, 3 is kept. If 3 is taken and the
  // highest number here is 5, the op gets 6, so numbers can differ between stores.
  auto st = w->prepare_uncached("SELECT 1 FROM record_revisions WHERE rid = ?1 AND revision_num = ?2");
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, wanted);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return wanted;
  return next_revision_num(w, rid);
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
  // A reason that cannot be opened fails the whole check instead of counting as different, since a
  // wrong "not seen" would add a second revision for the same op.
  Status walked = for_each_row(*seen, [&](const Stmt& r) -> Status {
    auto opened = open_note_field(cipher, r.text(0));
    if (!opened) return fail(opened.error());
    again = again || *opened == reason;
    return {};
  });
  if (!walked) return fail(walked.error());
  return again;
}

// The metadata the correction leaves: the merge over the stored metadata and, for a new text,
// its event dates found again (dropped first) unless the merge brings its own.
nlohmann::json corrected_metadata(const nlohmann::json& prior, const CorrectOp& op) {
  nlohmann::json merged = merge_metadata(prior, op.metadata_merge);
  // Dates are searched for again only when the text changed and the op is marked reembedded. A
  // correction of metadata or numbers alone keeps the dates the merge left.
  if (!op.reembedded || !op.new_text) return merged;
  const std::optional<nlohmann::json>& m = op.metadata_merge;
  // One of the three keys is enough to count as the caller's own dates: a merge with only
  // event_time_min turns the search off, and the other two keys stay as the merge left them.
  const bool caller_dates = m && m->is_object() && !m->empty() &&
                            (m->contains("event_dates") || m->contains("event_time_min") ||
                             m->contains("event_time_max"));
  if (caller_dates) return merged;
  // These keys describe the old text. They go before the search so that they cannot carry over
  // when the new text mentions no date.
  if (merged.is_object()) {
    merged.erase("event_dates");
    merged.erase("event_time_min");
    merged.erase("event_time_max");
  }
  return extract_event_dates(merged, *op.new_text);
}

// One revision row. An applied op keeps the state it replaces, marked with its clock value; an
// older op is kept as the state the peer held, superseded here, with no clock value, so it
// never counts as applied.
struct RevisionRow {
  std::int64_t num = 0;
  // The views borrow from strings in apply_correct, which must outlive the insert.
  std::string_view text;
  std::string_view metadata;
  double importance = 0.0;
  double valence = 0.0;
  // Decides whether the row gets the op's clock value, and so whether last_applied_hlc takes it
  // into account.
  bool applied = false;
  // Set together with prior_hash only when the op replaces the vector; both are NULL in the row
  // otherwise.
  std::optional<std::string> prior_model;
  std::optional<Bytes> prior_hash;
};

Status insert_revision(WriterGuard& w, const FieldCipher* cipher, const OpOrigin& origin, const CorrectOp& op,
                       const RevisionRow& r) {
  auto stored_reason = seal_note_field(cipher, op.reason);
  if (!stored_reason) return fail(stored_reason.error());
  auto st = w->prepare_uncached(
      "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, "
      "prior_valence, reason, applied_at, hlc, origin_actor, prior_embedding_model, prior_embedding_hash) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!st) return fail(st.error());
  st->bind(1, new_uuid_v7()).bind(2, op.rid).bind(3, r.num).bind(4, r.text).bind(5, r.metadata);
  st->bind(6, r.importance).bind(7, r.valence).bind(8, *stored_reason).bind(9, op.applied_at);
  // An empty blob, not a copy of the clock value, marks a superseded op. Writing the real value
  // here would make last_applied_hlc treat the op as applied.
  if (r.applied) st->bind_blob(10, origin.hlc);
  else st->bind_blob(10, Bytes{});
  st->bind(11, origin.origin_actor).bind(12, r.prior_model);
  if (r.prior_hash) st->bind_blob(13, *r.prior_hash);
  else st->bind(13, nullptr);
  return st->exec();
}

// The corrected fields, and with a new vector (`blob`, as stored) the embedding columns of its
// search state, the row made hot (it holds an uncompressed embedding and live vectors again)
// and updated_at the correction's time.
struct CorrectedRow {
  std::string_view text;
  std::string_view metadata;
  double importance;
  double valence;
  double applied_at;
};

// blob and snap go together: a non-null blob means snap is dereferenced for the model name and
// generation. Without a blob the embedding columns, the storage tier and updated_at keep their
// values, and only last_access takes the correction's time.
Status write_corrected_row(WriterGuard& w, std::string_view rid, const CorrectedRow& c, const Bytes* blob,
                           const SearchState* snap) {
  if (blob != nullptr) {
    // The embedding, its model and its generation change in one statement with the text, so no row
    // pairs the new text with the old vector. The embedding_new columns are emptied, which leaves
    // the row with a single embedding, the one just written.
    auto st = w->prepare_uncached(
        "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, embedding = ?5, "
        "embedding_model = ?6, embedding_generation = ?7, embedding_new = NULL, embedding_new_model = NULL, "
        "updated_at = ?8, last_access = ?8, storage_tier = 'hot' WHERE rid = ?9");
    if (!st) return fail(st.error());
    st->bind(1, c.text).bind(2, c.metadata).bind(3, c.importance).bind(4, c.valence);
    st->bind_blob(5, *blob).bind(6, snap->attached_embedder_name).bind(7, snap->generation);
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

// The local op's payload: the scalar form with its 8 keys, the text form with its 12.
nlohmann::json correct_payload(const CorrectOp& op, std::int64_t revision_num, const SearchState* snap,
                               const std::optional<std::string>& prior_model, const std::optional<Bytes>& prior_hash) {
  nlohmann::json p = nlohmann::json::object();
  p["rid"] = op.rid;
  p["revision_num"] = revision_num;
  p["new_text"] = op.new_text ? nlohmann::json(*op.new_text) : nlohmann::json();
  p["metadata_merge"] = op.metadata_merge ? *op.metadata_merge : nlohmann::json();
  p["new_importance"] = number_or_null(op.new_importance);
  p["new_valence"] = number_or_null(op.new_valence);
  p["reason"] = op.reason;
  p["applied_at"] = op.applied_at;
  // The last four keys appear only for a reembedded op. The prior hash is written as hex because
  // JSON has no binary type.
  if (op.reembedded) {
    const std::optional<std::string> model = snap != nullptr ? snap->attached_embedder_name : std::nullopt;
    p["embedding_model"] = model ? nlohmann::json(*model) : nlohmann::json();
    p["prior_embedding_hash"] = prior_hash ? nlohmann::json(hex_encode(*prior_hash)) : nlohmann::json();
    p["prior_embedding_model"] = prior_model ? nlohmann::json(*prior_model) : nlohmann::json();
    p["reembedded"] = true;
  }
  return p;
}

// Reserves the new vector and its chunk vectors unpublished at a fresh delta number; the guard
// withdraws them unless it is marked committed. InvalidInput when a key already holds the
// number (an engine invariant broken); the delta index's errors.
Result<PendingVectorGuard> reserve_vectors(VelmoraDB& e, const CorrectionVectors& v, const std::string& rid,
                                           std::uint64_t& seq) {
  // fetch_add returns the value before the addition, so a counter at 41 gives this correction 42.
  // The memory's vector and its chunk vectors share that number and can be published or withdrawn
  // as one.
  seq = e.delta_seq.fetch_add(1) + 1;
  const std::shared_ptr<DeltaIndex>& index = v.snap->index;
  auto added = index->upsert(rid, v.vector, seq, false);
  if (!added) return fail(added.error());
  if (!*added)
    return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for rid " + rid +
                                   " already present in the delta — engine invariant violation"));
  // Created as soon as the main vector is in, so that a failure on a later chunk also withdraws
  // what was already added.
  PendingVectorGuard guard = PendingVectorGuard::create(index, rid, seq);
  for (const auto& [idx, cv] : v.chunks) {
    const std::string key = chunk_vector_key(rid, idx);
    auto chunk_added = index->upsert(key, cv, seq, false);
    if (!chunk_added) return fail(chunk_added.error());
    if (!*chunk_added)
      return fail(err::invalid_input("freshly minted seq " + std::to_string(seq) + " for chunk key " + key +
                                     " already present in the delta — engine invariant violation"));
    // Recorded only after its upsert succeeded, so the guard never withdraws a key that this call
    // did not add.
    guard.add_chunk_key(key);
  }
  return guard;
}

// The new vector as stored, its hash and its chunk rows (sealed on an encrypted store).
struct SealedVectors {
  Bytes blob;
  Bytes hash;
  std::vector<StoredChunk> chunks;
};

Result<SealedVectors> seal_vectors(const FieldCipher* cipher, const CorrectionVectors& v, const std::string& rid) {
  SealedVectors out;
  // The hash is taken over the plain bytes before sealing. A hash of the sealed bytes would depend
  // on the encryption and could not be compared with that of the same vector elsewhere.
  const Bytes plain = embedding_to_blob(v.vector);
  out.hash = embedding_hash_of(plain);
  auto sealed = encrypt_blob_field(cipher, plain);
  if (!sealed) return fail(sealed.error());
  out.blob = std::move(*sealed);
  for (const auto& [idx, cv] : v.chunks) {
    auto chunk = encrypt_blob_field(cipher, embedding_to_blob(cv));
    if (!chunk) return fail(chunk.error());
    out.chunks.push_back(StoredChunk{chunk_vector_key(rid, idx), idx, std::move(*chunk)});
  }
  return out;
}

// Why a record a local correction names is not active: consolidated (into which rid) or
// forgotten. A failed read of the row reads as forgotten: the refusal stands either way.
EngineError no_longer_active(WriterGuard& w, std::string_view rid) {
  const std::string head = "memory " + std::string(rid) + " is no longer active ";
  auto st = w->prepare_uncached("SELECT consolidation_status, consolidated_into FROM memories WHERE rid = ?1");
  if (st) {
    st->bind(1, rid);
    auto has = st->step();
    // The row may also be missing or have another status; those cases fall through to the
    // forgotten message.
    if (has && *has && st->opt_text(0).value_or("") == "consolidated") {
      const std::optional<std::string> into = st->opt_text(1);
      return err::not_found(head + (into ? "(consolidated into " + *into + ")" : "(consolidated)"));
    }
  }
  return err::not_found(head + "(forgotten during correction)");
}

}  // namespace

// Stops at the first bad key and names it, so a payload is either taken whole or refused. Only the
// rid is required; the other fields may be absent.
Decoded<CorrectOp> decode_correct(const nlohmann::json& p, double op_timestamp) {
  CorrectOp op;
  if (!p.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
  auto rid = payload::nonempty_text(p, "rid");
  if (!rid) return payload::bad_key("rid", "a non-empty string");
  op.rid = std::move(*rid);
  // Treats a missing key and an explicit null alike, which fits correct_payload, where unset
  // values are written as null.
  const auto present = [&](const char* key) {
    const auto it = p.find(key);
    return it != p.end() && !it->is_null() ? &*it : nullptr;
  };
  if (const nlohmann::json* v = present("revision_num")) {
    if (!v->is_number_integer()) return payload::bad_key("revision_num", "an integer");
    // An unsigned value above the int64 maximum would wrap to a negative number when converted.
    // 9223372036854775808, for example, is not converted, and revision_num keeps its default.
    if (!(v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      op.revision_num = v->get<std::int64_t>();
  }
  // The type is checked before the values are read, so a number under new_text is refused by name.
  for (const char* key : {"reason", "new_text"}) {
    const nlohmann::json* v = present(key);
    if (v != nullptr && !v->is_string()) return payload::bad_key(key, "a string");
  }
  op.reason = payload::text(p, "reason").value_or("");
  op.new_text = payload::text(p, "new_text");
  const std::pair<const char*, std::optional<double>*> numbers[] = {
      {"new_importance", &op.new_importance}, {"new_valence", &op.new_valence}};
  for (const auto& [key, into] : numbers) {
    auto v = payload::finite_number(p, key, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) *into = **v;
  }
  auto applied_at = payload::finite_number(p, "applied_at", true);
  if (!applied_at) return std::unexpected(std::move(applied_at.error()));
  // A payload without its own time takes the op's timestamp. This value also serves as part of the
  // key by which received_already recognises a repeated op.
  op.applied_at = applied_at->value_or(op_timestamp);
  // The local correct merges a dict; anything else would replace the memory's metadata.
  if (const nlohmann::json* v = present("metadata_merge")) {
    if (!v->is_object()) return payload::bad_key("metadata_merge", "an object");
    op.metadata_merge = *v;
  }
  const auto reembedded = p.find("reembedded");
  // Only a JSON true counts; 1 or "true" reads as false. The type test must come first because
  // get<bool> throws on another type.
  op.reembedded = reembedded != p.end() && reembedded->is_boolean() && reembedded->get<bool>();
  return op;
}

// Checks come first, then sealing and reserving, then the writes, then the callbacks. The result
// tells the outcomes apart: found is false for a received op without an active row, text_moved
// means the expected text no longer matched, and changed says whether the op won over earlier
// corrections. A returned error leaves the rows already written to the caller's transaction to
// undo.
Result<CorrectApplied> apply_correct(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const CorrectOp& op,
                                     const CorrectionVectors* vectors, const CorrectLocal* local,
                                     AfterCommit& later) {
  assert((!origin.local || local != nullptr) && "apply_correct: a local call brings its local parts");
  const FieldCipher* cipher = e.cipher_ptr();
  CorrectApplied out;
  auto active = read_active_row(w, op.rid);
  if (!active) return fail(active.error());
  // A local caller gets an error saying why the memory cannot be corrected. A received op is no
  // failure here: it returns with found false and writes nothing.
  if (!*active) {
    if (origin.local) return fail(no_longer_active(w, op.rid));
    return out;
  }
  out.found = true;
  const StoredRow& row = **active;
  out.namespace_ = row.namespace_;
  auto stored_text_clear = decrypt_text_field(cipher, row.text);
  if (!stored_text_clear) return fail(stored_text_clear.error());
  // The local call may name the text it worked from. If the row holds another text by now, it
  // returns before anything is reserved or written, so the caller can start again from the current
  // text. The comparison uses opened text because sealed copies of one text differ.
  if (local != nullptr && local->expect_text && *stored_text_clear != *local->expect_text) {
    out.text_moved = true;
    return out;
  }
  // This must come before the clock comparison: a repeated op is not newer than itself, so it
  // would otherwise be stored a second time as a superseded revision.
  if (!origin.local) {
    auto again = received_already(w, cipher, op.rid, origin.origin_actor, op.applied_at, op.reason);
    if (!again) return fail(again.error());
    if (*again) return out;
  }
  auto last = last_applied_hlc(w, op.rid, e.actor_id);
  if (!last) return fail(last.error());
  // Strictly newer, so an equal clock value does not apply again. Because the highest clock value
  // wins, the order in which ops arrive does not decide which text, importance and valence remain
  // when each op sets them.
  out.changed = Bytes(origin.hlc.begin(), origin.hlc.end()) > *last;

  // The fields as this op leaves them.
  std::string stored_text = row.text;
  if (op.new_text) {
    auto sealed = encrypt_text_field(cipher, *op.new_text);
    if (!sealed) return fail(sealed.error());
    stored_text = std::move(*sealed);
  }
  auto meta_text = decrypt_text_field(cipher, row.metadata);
  if (!meta_text) return fail(meta_text.error());
  // Stored metadata that does not parse counts as null, on every store alike.
  const nlohmann::json merged = corrected_metadata(parse_stored_json(*meta_text).value_or(nlohmann::json()), op);
  // Checked against the merged metadata, not the merge alone, because the merged form is what the
  // row will hold. A refusal here ends the call before any vector is reserved.
  if (local != nullptr) {
    auto gate = check_provenance(e, local->source, merged);
    if (!gate) return fail(gate.error());
    out.flagged = *gate;
  }
  auto meta_json = canonical_json(merged);
  if (!meta_json) return fail(meta_json.error());
  auto stored_meta = encrypt_text_field(cipher, *meta_json);
  if (!stored_meta) return fail(stored_meta.error());
  // A field the op does not carry keeps the stored value. With 0.5 stored and only new_valence
  // given, importance stays 0.5.
  const double importance = op.new_importance.value_or(row.importance);
  const double valence = op.new_valence.value_or(row.valence);
  // An op that lost on its clock value needs no vector, so it can be recorded even without an
  // embedder.
  const bool new_vector = out.changed && op.reembedded;
  if (new_vector && vectors == nullptr) return fail(err::no_embedder());

  std::optional<SealedVectors> sealed;
  std::optional<Bytes> prior_hash;
  std::optional<PendingVectorGuard> guard;
  std::uint64_t seq = 0;
  // Sealing can fail and runs before the reservation, so such a failure leaves nothing in the
  // index. From the reservation on, an early return destroys the guard, which withdraws the
  // vectors.
  if (new_vector) {
    auto s = seal_vectors(cipher, *vectors, op.rid);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
    if (row.embedding) prior_hash = stored_embedding_hash(e, *row.embedding, row.cold);
    auto reserved = reserve_vectors(e, *vectors, op.rid, seq);
    if (!reserved) return fail(reserved.error());
    guard.emplace(std::move(*reserved));
  }

  RevisionRow revision;
  if (origin.local) {
    revision.num = next_revision_num(w, op.rid);
  } else {
    auto num = revision_number(w, op.rid, op.revision_num);
    if (!num) return fail(num.error());
    revision.num = *num;
  }
  out.revision_num = revision.num;
  revision.applied = out.changed;
  if (out.changed) {
    // Text and metadata go in as read, still sealed where the store is encrypted. The model and
    // hash describe the replaced vector and stay empty when the vector is kept.
    revision = RevisionRow{revision.num, row.text, row.metadata, row.importance, row.valence, true,
                           new_vector ? row.embedding_model : std::nullopt, new_vector ? prior_hash : std::nullopt};
  } else {
    // Fields the op does not carry are filled from the current row, so the revision holds a
    // complete state even for a partial correction.
    revision = RevisionRow{revision.num, stored_text, *stored_meta, importance, valence, false, {}, {}};
  }
  if (auto s = insert_revision(w, cipher, origin, op, revision); !s) return fail(s.error());

  std::vector<std::uint64_t> prior_chunks;
  if (out.changed) {
    const CorrectedRow corrected{stored_text, *stored_meta, importance, valence, op.applied_at};
    if (auto s = write_corrected_row(w, op.rid, corrected, new_vector ? &sealed->blob : nullptr,
                                     new_vector ? vectors->snap.get() : nullptr);
        !s)
      return fail(s.error());
    if (new_vector) {
      // The returned chunk indexes are those of the old text. They are kept for the callback,
      // which needs them to find the vectors that have no successor.
      auto prior = replace_chunk_rows(w, op.rid, sealed->chunks);
      if (!prior) return fail(prior.error());
      prior_chunks = std::move(*prior);
    }
    // Works on the clear text from the op, since stored_text may be sealed by now.
    if (op.reembedded && op.new_text) {
      if (auto s = prune_stale_entity_links(w, op.rid, *op.new_text); !s) return fail(s.error());
    }
  }
  if (!origin.local) note_received_op(w, op.rid, "correct", origin.origin_actor, op.applied_at);
  // Only a local correction adds an op-log row here. last_applied_hlc finds the store's own
  // corrections through that row, so it has to be written in the same transaction as the memory.
  if (origin.local) {
    const SearchState* snap = new_vector ? vectors->snap.get() : nullptr;
    const nlohmann::json payload = correct_payload(op, revision.num, snap, row.embedding_model, prior_hash);
    const std::optional<Bytes> hash = sealed ? std::optional<Bytes>(sealed->hash) : std::nullopt;
    const std::optional<Bytes> blob = sealed ? std::optional<Bytes>(sealed->blob) : std::nullopt;
    const std::optional<std::uint64_t> generation =
        snap != nullptr ? std::optional<std::uint64_t>(snap->generation) : std::nullopt;
    if (auto s = append_op_row(e, w, origin, "correct", op.rid, payload, hash, blob, generation); !s)
      return fail(s.error());
    if (auto s = bump_writes_since_think(w, 1); !s) return fail(s.error());
  }

  if (guard) {
    // The callback takes over the guard through a shared pointer. If it is dropped without
    // running, the guard is never marked committed and withdraws the vectors.
    auto held = std::make_shared<PendingVectorGuard>(std::move(*guard));
    const std::size_t new_chunks = vectors->chunks.size();
    // Values are captured by copy or move because op, row and vectors may be gone when this runs.
    // With old chunks 1 to 4 and a new text of two chunks, 3 and 4 are tombstoned, while 1 and 2
    // were already replaced at seq.
    later.then([&e, held, snap = vectors->snap, rid = op.rid, seq, prior_chunks = std::move(prior_chunks),
                new_chunks, ns = row.namespace_] {
      held->mark_committed();
      (void)held->publish();
      // A chunk index the new text no longer has leaves the index; the others were replaced.
      for (std::uint64_t idx : prior_chunks)
        if (idx < 1 || idx > new_chunks) snap->index->tombstone(chunk_vector_key(rid, idx), seq);
      note_rid_delta_seq(e, ns, seq);
    });
  }
  // The cached numbers change only after the commit, so a rollback cannot leave the cache ahead of
  // the table. An op that lost skips this because the row did not change.
  if (out.changed)
    later.then([&e, rid = op.rid, importance, valence, at = op.applied_at] {
      e.meta_cache.apply_correction(rid, importance, valence, at);
    });
  return out;
}

// --- pieces the local correction shares with the apply function ---

CorrectionSection::CorrectionSection(VelmoraDB& e) : e_(e) { e_.correction_seq.fetch_add(1); }
// The counter rises on entry and again on exit, for example from 10 to 11 to 12. Two equal
// readings therefore mean that no section began or ended between them.
CorrectionSection::~CorrectionSection() { e_.correction_seq.fetch_add(1); }

// Merges the top level only. {"a":{"x":1},"b":2} merged with {"a":{"y":3}} gives
// {"a":{"y":3},"b":2}: the inner object is replaced, not combined. A null value is stored as null
// and does not remove its key. If either side is not an object, the merge replaces the prior value
// whole.
nlohmann::json merge_metadata(const nlohmann::json& prior, const std::optional<nlohmann::json>& merge) {
  if (!merge) return prior;
  if (prior.is_object() && merge->is_object()) {
    nlohmann::json out = prior;
    for (const auto& [key, value] : merge->items()) out[key] = value;
    return out;
  }
  return *merge;
}

// Gives the hash of the plain, uncompressed form, so it can be compared with the one seal_vectors
// computes. Decryption comes before decompression, the reverse of how the bytes are layered. Bytes
// that cannot be opened or unpacked give no hash instead of an error, and the correction goes on
// without one.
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
  // Drops trailing bytes that do not fill a whole 4-byte value: 10 bytes become 8.
  opened.resize(opened.size() / 4 * 4);
  return embedding_hash_of(opened);
}

// One above the highest number held: 1 for a rid without revisions, 5 after 4. Gaps left by peers'
// numbers are not filled.
std::int64_t next_revision_num(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare_uncached("SELECT COALESCE(MAX(revision_num), 0) + 1 FROM record_revisions WHERE rid = ?1");
  if (!st) return 1;
  st->bind(1, rid);
  auto has = st->step();
  if (!has || !*has) return 1;
  return st->int64(0);
}

}  // namespace velmoradb
