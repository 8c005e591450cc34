// The record ops: a new memory ("record", and "record_with_rid" for a memory written under a
// rid, creation time and vector its caller fixed), with its payload forms and the one function
// that inserts the memory for every route that creates one from an op: the direct route, the
// batch, recording under a given rid, and the replay of a received op.
//
// What a received record gets that its origin computed locally: no vector (peers may embed in
// other spaces; the text is embedded here after the commit), no chunks, no session, no
// idempotency claim, no namespace-importance or writes-since-think count. What it gets alike:
// the row's replicated columns, and the same post-record work (entity, mention and claim
// extraction for "record", queued or written by the replay in the same transaction; the given
// entities for "record_with_rid", queued), so that its graph and claims lanes find it as they
// find it at its origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

class WriterGuard;

// The values of one new `memories` row. Every route that creates a memory (the record op, the
// queued drain) writes it through insert_memory_row, so all of them fill the same columns.
// Views into the caller's values; texts and blob already sealed on an encrypted store.
struct MemoryRowValues {
  std::string_view rid;
  std::string_view memory_type;
  std::string_view stored_text;
  std::optional<ByteView> stored_blob;  // none: no vector yet (a received record)
  double created_at = 0.0;              // also last_access, and updated_at unless given
  std::optional<double> updated_at;
  std::int64_t created_at_unix_micros = 0;
  double importance = 0.0;  // calibrated
  double half_life = 0.0;
  double valence = 0.0;
  std::string_view stored_metadata;
  std::string_view namespace_;
  double certainty = 0.0;
  std::string_view domain;
  std::string_view source;
  std::optional<std::string_view> emotional_state;         // as given: what the cache holds
  std::optional<std::string_view> stored_emotional_state;  // as stored (sealed like a note on an encrypted store)
  std::optional<std::uint64_t> generation;          // of the vector, when there is one
  std::optional<std::string_view> embedding_model;  // the embedder that produced the vector, when known
  std::optional<std::string_view> idempotency_key;
  std::optional<std::string_view> origin_actor;  // the actor id when a key is given
  std::optional<std::string_view> session_id;    // the active session of the namespace, when one stamps it
};

// What an insert does with a rid that already has a row: fail the statement (a freshly minted
// rid must be new), or keep the row already stored and insert nothing (routes that write under
// a rid fixed earlier and may run again, and the replay).
enum class ExistingRid : std::uint8_t { Fail = 0, Keep = 1 };

// Inserts the row under the caller's writer guard (inside its transaction, where it has one).
// True when a row was inserted; false only with ExistingRid::Keep and a rid (or a keyed write's
// idempotency key) already stored. Database on failure (with ExistingRid::Fail, a duplicate rid
// too).
[[nodiscard]] Result<bool> insert_memory_row(WriterGuard& w, const MemoryRowValues& row, ExistingRid existing);

// The cache entry of a new memory row: what the row stores, with consolidation status
// "active" and no accesses.
[[nodiscard]] RecordMeta new_record_meta(const MemoryRowValues& row);

// The 6-key `materialize_record_post` payload; `stored_text` is the text as stored (sealed on
// an encrypted store).
[[nodiscard]] nlohmann::json materialize_record_post_payload(std::string_view rid, std::string_view stored_text,
                                                             std::string_view namespace_, double ts_secs,
                                                             std::string_view domain, std::string_view source);

// Which of the two op types a record op is; they differ in their payload keys only.
enum class RecordForm : std::uint8_t { Record = 0, WithRid = 1 };
[[nodiscard]] std::string_view record_op_type(RecordForm form);

// One new memory as an op value. The text and metadata are in the clear.
struct RecordOp {
  RecordForm form = RecordForm::Record;
  std::string rid;
  std::string memory_type = "episodic";
  std::string text;
  double importance = 0.5;  // calibrated: what is stored
  double valence = 0.0;
  double half_life = 604800.0;
  nlohmann::json metadata = nlohmann::json::object();
  double created_at = 0.0;
  double updated_at = 0.0;
  std::int64_t created_at_unix_micros = 0;
  std::string namespace_ = "default";
  double certainty = 0.8;
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
  // A keyed write's key and the actor that holds it (the row's origin_actor column); "record" only.
  std::optional<std::string> idempotency_key;
  std::optional<std::string> key_actor;
  // "record_with_rid" only: the embedder its caller named, and the entities it extracted.
  std::string embedding_model;
  std::vector<std::string> extracted_entities;
};

// The payload of the op's type: "record" with its 16 keys (created_at, updated_at, the key and
// its actor, null when unkeyed), "record_with_rid" with its 15 (created_at_unix_micros, the
// embedding model, the extracted entities).
[[nodiscard]] nlohmann::json record_payload(const RecordOp& op);

// A received payload of `op_type` ("record" or "record_with_rid") as the value, held to the
// rules of the local write: a non-empty rid, a text that is a string, scalars that are finite
// numbers, texts where the row holds text. Defaults stand only for keys that are absent (older
// peers wrote fewer), never for a value of the wrong kind: "high" is no importance, and NaN no
// creation time. The creation time comes from "created_at", else "created_at_unix_micros",
// else 0; updated_at defaults to it. What is wrong names the key.
[[nodiscard]] Decoded<RecordOp> decode_record(std::string_view op_type, const nlohmann::json& payload);

// What a local write stores beside the op's own values, none of which a peer carries: the
// sealed forms it prepared before the writer lock, its vector and the search state it was
// encoded under, the namespace's active session.
struct RecordLocalParts {
  std::string_view stored_text;  // sealed on an encrypted store
  std::string_view stored_metadata;
  ByteView stored_blob;
  std::uint64_t generation = 0;
  std::optional<std::string_view> embedding_model;
  std::optional<std::string_view> session_id;
  std::vector<std::uint8_t> embedding_hash;  // of the plain blob: the op row's column
  // The route extracts the record's entities itself inside its transaction (the batch), so no
  // post-record row is queued for it.
  bool extracted_inline = false;
};

// Inserts the memory under the caller's writer guard, inside its transaction, from the op value
// and, for a local write, `local` (required then; null for a received op). When the row is new:
// for a local origin the op-log row with the embedding hash; the pending post-record row the
// form queues; and through `later` the cache entry and the count of the queued row, and for a
// received record its text to embed. A received op is noted in `replication_apply_log` either
// way. True when the row was inserted. A rid already stored (a late record for a memory
// forgotten or consolidated since, a second delivery under another op id) keeps its row and
// its cache entry, which an upsert would bring back into recall as 'active'. Database,
// Serialization, Encryption.
[[nodiscard]] Result<bool> apply_record(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const RecordOp& op,
                                        const RecordLocalParts* local, ExistingRid existing, AfterCommit& later);

}  // namespace velmoradb
