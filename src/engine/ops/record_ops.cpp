/*
 * Carries a new memory between its JSON payload, its typed value and its `memories` row.
 * decode_record checks a payload and builds a RecordOp, apply_record stores that value through
 * insert_memory_row, and record_payload turns it back into JSON for the op row of a local write.
 * Whether the insert added a row decides the rest: the op row, the queued post-record work and the
 * cache entry follow only for a new one. Database work runs under the caller's writer guard, while
 * changes to the cache and the pending counter wait in `later`. An error returns at once, which
 * leaves undoing the earlier statements to the caller's transaction.
 */
#include "engine/ops/record_ops.hpp"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// An absent text still gets its key, holding null, so a payload has the same keys with or without
// a value. text_member reads that null back as absent, while an empty string stays a string.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// The member when present: a finite number, or what is wrong with it.
Decoded<std::optional<double>> finite_member(const nlohmann::json& p, const char* key) {
  const auto it = p.find(key);
  if (it == p.end()) return std::optional<double>{};
  // Only a missing key counts as absent here. A null is an error: `"importance": null` gives
  // "payload key 'importance' must be a number, got null".
  if (!it->is_number()) return payload::bad_key(key, fmt::format("a number, got {}", it->type_name()).c_str());
  const double v = it->get<double>();
  // is_number also holds for a float that is NaN or infinite, so finiteness needs its own test.
  if (!std::isfinite(v)) return payload::bad_key(key, "finite");
  return std::optional<double>(v);
}

// The member when present: a string, or what is wrong with it. Null reads as absent (the
// writers store an absent optional text as null).
Decoded<std::optional<std::string>> text_member(const nlohmann::json& p, const char* key, bool null_ok) {
  const auto it = p.find(key);
  // With `null_ok` false a null falls through to the string test and is refused, which keeps a
  // null from silently standing for a default.
  if (it == p.end() || (null_ok && it->is_null())) return std::optional<std::string>{};
  if (!it->is_string()) return payload::bad_key(key, fmt::format("a string, got {}", it->type_name()).c_str());
  return std::optional<std::string>(it->get<std::string>());
}

// The pending post-record row of the form, when it queues one: the extraction a local record
// queues, or the given entities of a record under a rid. True when a row was written.
Result<bool> queue_post_work(VelmoraDB& e, WriterGuard& w, const RecordOp& op, std::string_view stored_text) {
  const std::optional<std::string> target(op.rid);
  if (op.form == RecordForm::Record) {
    // The queue row takes the text as stored, not op.text, so on an encrypted store it does not
    // hold the clear text.
    const nlohmann::json post =
        materialize_record_post_payload(op.rid, stored_text, op.namespace_, op.created_at, op.domain, op.source);
    if (auto queued = log_pending_op(e, w, "materialize_record_post", target, post); !queued)
      return fail(queued.error());
    return true;
  }
  // With no entities there is nothing to queue. The false tells apply_record not to raise the
  // pending count.
  if (op.extracted_entities.empty()) return false;
  nlohmann::json post = nlohmann::json::object();
  post["rid"] = op.rid;
  post["namespace"] = op.namespace_;
  post["ts_secs"] = op.created_at;
  post["extracted_entities"] = op.extracted_entities;
  // This can be a constant because apply_record gets here only after its insert added the row.
  post["was_new_row"] = true;
  if (auto queued = log_pending_op(e, w, "materialize_record_with_rid_post", target, post); !queued)
    return fail(queued.error());
  return true;
}

}  // namespace

// Binds 21 parameters for 22 columns: ?5 fills both created_at and last_access, and updated_at
// takes ?21 although it stands sixth in the list. A new column needs its place in the list, its
// parameter and its bind to agree. The row holds views, so the values behind them must live until
// the statement has run.
Result<bool> insert_memory_row(WriterGuard& w, const MemoryRowValues& row, ExistingRid existing) {
  Connection& conn = *w;
  // The one column list of a new memory; every other column takes its default.
  constexpr const char* kColumns =
      " INTO memories (rid, type, text, embedding, created_at, updated_at, importance, half_life, last_access, "
      "valence, metadata, namespace, certainty, domain, source, emotional_state, created_at_unix_micros, "
      "embedding_model, embedding_generation, idempotency_key, origin_actor, session_id) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?21, ?6, ?7, ?5, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)";
  // Both statements share one column list and differ only in how they meet a conflict: the plain
  // INSERT fails, while OR IGNORE succeeds without adding a row.
  static const std::string kInsert = std::string("INSERT") + kColumns;
  static const std::string kInsertOrIgnore = std::string("INSERT OR IGNORE") + kColumns;
  auto st = conn.prepare(existing == ExistingRid::Keep ? kInsertOrIgnore : kInsert);
  if (!st) return fail(st.error());
  st->bind(1, row.rid).bind(2, row.memory_type).bind(3, row.stored_text);
  // A row without a vector stores NULL, which keeps it distinct from an empty blob.
  if (row.stored_blob) st->bind_blob(4, *row.stored_blob);
  else st->bind(4, nullptr);
  st->bind(5, row.created_at).bind(6, row.importance).bind(7, row.half_life).bind(8, row.valence);
  st->bind(9, row.stored_metadata).bind(10, row.namespace_).bind(11, row.certainty).bind(12, row.domain);
  st->bind(13, row.source).bind(14, row.stored_emotional_state).bind(15, row.created_at_unix_micros);
  st->bind(16, row.embedding_model).bind(17, row.generation).bind(18, row.idempotency_key);
  st->bind(19, row.origin_actor).bind(20, row.session_id).bind(21, row.updated_at.value_or(row.created_at));
  if (auto s = st->exec(); !s) return fail(s.error());
  // An ignored insert is no error, so the change count is what tells the two outcomes apart: 1 for
  // a new row, 0 for one that was skipped.
  return conn.changes() == 1;
}

// Copies the row's views into owned strings, because the entry is used after the commit, when the
// caller's values may be gone.
RecordMeta new_record_meta(const MemoryRowValues& row) {
  RecordMeta m;
  m.created_at = row.created_at;
  m.importance = row.importance;
  m.half_life = row.half_life;
  m.last_access = row.created_at;
  m.valence = row.valence;
  m.consolidation_status = "active";
  m.memory_type = std::string(row.memory_type);
  m.namespace_ = std::string(row.namespace_);
  m.access_count = 0;
  m.certainty = row.certainty;
  m.domain = std::string(row.domain);
  m.source = std::string(row.source);
  // The cache takes the clear value; stored_emotional_state may be sealed.
  if (row.emotional_state) m.emotional_state = std::string(*row.emotional_state);
  return m;
}

nlohmann::json materialize_record_post_payload(std::string_view rid, std::string_view stored_text,
                                               std::string_view namespace_, double ts_secs, std::string_view domain,
                                               std::string_view source) {
  nlohmann::json p = nlohmann::json::object();
  p["rid"] = rid;
  p["text"] = stored_text;
  p["namespace"] = namespace_;
  p["ts_secs"] = ts_secs;
  p["domain"] = domain;
  p["source"] = source;
  return p;
}

// These names must match the ones decode_record compares against, or a written op could not be
// decoded again.
std::string_view record_op_type(RecordForm form) {
  return form == RecordForm::Record ? "record" : "record_with_rid";
}

// Writes 12 keys common to both forms, then 4 for "record" or 3 for "record_with_rid". The text,
// metadata and emotional state go in as the op holds them, not in their stored form, and nothing
// from RecordLocalParts is included.
nlohmann::json record_payload(const RecordOp& op) {
  nlohmann::json p = nlohmann::json::object();
  p["rid"] = op.rid;
  p["type"] = op.memory_type;
  p["text"] = op.text;
  p["importance"] = op.importance;
  p["valence"] = op.valence;
  p["half_life"] = op.half_life;
  p["metadata"] = op.metadata;
  p["namespace"] = op.namespace_;
  p["certainty"] = op.certainty;
  p["domain"] = op.domain;
  p["source"] = op.source;
  p["emotional_state"] = text_or_null(op.emotional_state);
  if (op.form == RecordForm::Record) {
    p["created_at"] = op.created_at;
    p["updated_at"] = op.updated_at;
    p["idempotency_key"] = text_or_null(op.idempotency_key);
    p["origin_actor"] = text_or_null(op.key_actor);
  } else {
    // This form sends integer microseconds and no created_at, so decode_record takes its creation
    // time from them. It sends no updated_at either, which the decoder then sets to the creation
    // time.
    p["created_at_unix_micros"] = op.created_at_unix_micros;
    p["embedding_model"] = op.embedding_model;
    p["extracted_entities"] = op.extracted_entities;
  }
  return p;
}

Decoded<RecordOp> decode_record(std::string_view op_type, const nlohmann::json& p) {
  RecordOp op;
  if (op_type == "record") op.form = RecordForm::Record;
  else if (op_type == "record_with_rid") op.form = RecordForm::WithRid;
  else return std::unexpected(fmt::format("'{}' is not a record op", op_type));
  // The direct p.find calls below, and those in the two member helpers, rely on the payload being
  // an object.
  if (!p.is_object()) return std::unexpected(std::string("payload is not a JSON object"));
  auto rid = payload::nonempty_text(p, "rid");
  if (!rid) return payload::bad_key("rid", "a non-empty string");
  op.rid = std::move(*rid);
  // Unlike the rid, the text may be empty; it only has to be a string.
  const auto text_it = p.find("text");
  if (text_it == p.end() || !text_it->is_string()) return payload::bad_key("text", "a string");
  op.text = text_it->get<std::string>();

  std::optional<double> created_at, created_micros, updated_at, updated_micros;
  // Every number is checked in one pass. A null pointer marks a key that is only checked here and
  // read afterwards; the others are kept as optionals, because the time rules below need to know
  // which were present.
  const std::pair<const char*, std::optional<double>*> numbers[] = {
      {"importance", nullptr},  {"valence", nullptr},          {"certainty", nullptr},
      {"half_life", nullptr},   {"created_at", &created_at},   {"created_at_unix_micros", &created_micros},
      {"updated_at", &updated_at}, {"updated_at_unix_micros", &updated_micros},
  };
  for (const auto& [key, into] : numbers) {
    auto v = finite_member(p, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (into != nullptr) *into = *v;
  }
  // After the loop a present scalar is known to be a finite number, so value_or can only stand in
  // for a missing key. A payload without importance keeps 0.5, and one without half_life keeps
  // 604800.
  op.importance = payload::number(p, "importance").value_or(op.importance);
  op.valence = payload::number(p, "valence").value_or(op.valence);
  op.certainty = payload::number(p, "certainty").value_or(op.certainty);
  op.half_life = payload::number(p, "half_life").value_or(op.half_life);
  const std::pair<const char*, std::string*> texts[] = {
      {"type", &op.memory_type}, {"namespace", &op.namespace_}, {"domain", &op.domain}, {"source", &op.source}};
  // These four have defaults, so null is refused and a missing key leaves the default in place.
  for (const auto& [key, into] : texts) {
    auto v = text_member(p, key, false);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) *into = std::move(**v);
  }
  const std::pair<const char*, std::optional<std::string>*> optional_texts[] = {
      {"emotional_state", &op.emotional_state}, {"idempotency_key", &op.idempotency_key}, {"origin_actor", &op.key_actor}};
  for (const auto& [key, into] : optional_texts) {
    auto v = text_member(p, key, true);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = std::move(*v);
  }
  // The local writes take metadata as an object, and read it back as one.
  if (const auto it = p.find("metadata"); it != p.end() && !it->is_null()) {
    if (!it->is_object()) return payload::bad_key("metadata", fmt::format("an object, got {}", it->type_name()).c_str());
    // A missing or null member leaves the empty object the op starts with.
    op.metadata = *it;
  }
  // A blank namespace is the default one, as for a local write.
  op.namespace_ = default_namespace(op.namespace_);

  // The seconds win over the microseconds. With only created_at_unix_micros = 1500000 the creation
  // time is 1.5; with neither key it stays 0.
  if (created_at) op.created_at = *created_at;
  else if (created_micros) op.created_at = *created_micros / 1000000.0;
  const auto micros_it = p.find("created_at_unix_micros");
  // Integer microseconds are kept exactly, without a detour through a double, but only when they
  // are the source of the creation time. If created_at is present too, the microseconds are
  // derived from it, so that both columns tell the same time. A fractional microsecond value is
  // also derived.
  op.created_at_unix_micros = !created_at && micros_it != p.end() && micros_it->is_number_integer()
                                  ? micros_it->get<std::int64_t>()
                                  : unix_micros_of(op.created_at);
  op.updated_at = updated_at ? *updated_at : op.created_at;
  if (op.form == RecordForm::WithRid) {
    // A record under a rid carries no key: its row is never claimed by one.
    op.idempotency_key.reset();
    op.key_actor.reset();
    // Neither key can fail the decode: a model that is not a string reads as empty, and entities
    // that are not strings are left out.
    op.embedding_model = payload::text(p, "embedding_model").value_or("");
    op.extracted_entities = payload::strings(p, "extracted_entities");
  }
  return op;
}

// The order matters: sealing comes before any write, the insert decides whether the record is new,
// and the op row and queue row follow it in the same transaction. The effects in memory are only
// registered here.
Result<bool> apply_record(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const RecordOp& op,
                          const RecordLocalParts* local, ExistingRid existing, AfterCommit& later) {
  // A received record is sealed here; a local write sealed its fields before the writer lock.
  std::string sealed_text, sealed_meta;
  if (local == nullptr) {
    auto text = encrypt_text_field(e.cipher_ptr(), op.text);
    if (!text) return fail(text.error());
    sealed_text = std::move(*text);
    auto meta_json = canonical_json(op.metadata);
    if (!meta_json) return fail(meta_json.error());
    auto meta = encrypt_text_field(e.cipher_ptr(), *meta_json);
    if (!meta) return fail(meta.error());
    sealed_meta = std::move(*meta);
  }
  // The row only views its texts. They live in `op`, in `local` or in the two sealed strings
  // above, which are declared outside the block so that they outlast it.
  MemoryRowValues row;
  row.rid = op.rid;
  row.memory_type = op.memory_type;
  row.stored_text = local != nullptr ? local->stored_text : std::string_view(sealed_text);
  row.stored_metadata = local != nullptr ? local->stored_metadata : std::string_view(sealed_meta);
  row.created_at = op.created_at;
  row.updated_at = op.updated_at;
  row.created_at_unix_micros = op.created_at_unix_micros;
  row.importance = op.importance;
  row.half_life = op.half_life;
  row.valence = op.valence;
  row.namespace_ = op.namespace_;
  row.certainty = op.certainty;
  row.domain = op.domain;
  row.source = op.source;
  if (op.emotional_state) row.emotional_state = *op.emotional_state;
  // The local parts carry no sealed form of this field, so it is sealed here for both routes.
  // `stored_state` must stay in scope until the insert, since the row views its content.
  auto stored_state = seal_optional_note_field(e.cipher_ptr(), op.emotional_state);
  if (!stored_state) return fail(stored_state.error());
  if (*stored_state) row.stored_emotional_state = **stored_state;
  if (op.idempotency_key) row.idempotency_key = *op.idempotency_key;
  if (op.key_actor) row.origin_actor = *op.key_actor;
  // For a received op these stay unset, so the vector, generation, model and session columns are
  // NULL. The model the op names does not go into the row, as its vector did not travel.
  if (local != nullptr) {
    row.stored_blob = local->stored_blob;
    row.generation = local->generation;
    row.embedding_model = local->embedding_model;
    row.session_id = local->session_id;
  }
  auto inserted = insert_memory_row(w, row, existing);
  if (!inserted) return fail(inserted.error());
  // This comes before the early return so that a received op is noted even when its memory was
  // already stored.
  if (!origin.local) note_received_op(w, op.rid, "record", origin.origin_actor);
  if (!*inserted) return false;

  // A local origin must come with local parts, since the op row needs their embedding hash and
  // generation.
  if (origin.local) {
    assert(local != nullptr && "apply_record: a local write brings its local parts");
    if (auto s = append_op_row(e, w, origin, record_op_type(op.form), op.rid, record_payload(op),
                               local->embedding_hash, std::nullopt, local->generation);
        !s)
      return fail(s.error());
  }
  // The route extracts the record itself: the batch (its local parts say so) and a replay that
  // worked the extraction out before the run (for a "record"; a record under a rid brings its
  // entities).
  const bool extracted_inline = local != nullptr ? local->extracted_inline
                                                 : later.received_records_extracted && op.form == RecordForm::Record;
  // Starts as false so that a record extracted inline adds nothing to the pending count.
  Result<bool> queued = false;
  if (!extracted_inline) queued = queue_post_work(e, w, op, row.stored_text);
  if (!queued) return fail(queued.error());
  // The callback owns copies of the rid and the cache entry, because `op` and `row` may be gone
  // when it runs. Only the engine is held by reference.
  later.then([&e, key = op.rid, meta = new_record_meta(row), counted = *queued] {
    e.meta_cache.upsert(key, meta);
    if (counted) e.pending_ops.fetch_add(1);  // the queued row, counted once committed
  });
  // The clear text is handed on, as the embedder cannot work from the sealed form.
  if (!origin.local) later.to_embed.push_back(ReceivedText{op.rid, op.namespace_, op.text});
  return true;
}

}  // namespace velmoradb
