// The record write path: the single-record entry (`record_with_idempotency`, `record`), the
// engine-side text entry (`record_text`), the direct route (`record_sync`), recording under a
// given rid (`record_with_rid`), and the pieces the batch and queued routes share with them.
//
// The road of one write: check (dimension, finite vector, finite scalars, created_at) ->
// provenance gate -> sanitise the text -> event dates into the metadata -> namespace default
// -> importance calibration -> idempotency key and payload digest -> ReembedGate -> route.
// Nothing is written before the route.
//
// What must stay true of the direct route and recording under a given rid:
//  - a record becomes visible all at once: its vectors are reserved unpublished in the delta
//    index before the transaction, published after the commit, and withdrawn on any failure,
//    all under the writer lock, so a search never sees a vector whose row is not durable and
//    the seq order of published records is their commit order;
//  - no failure leaves a `memories` row without its op-log rows, or the reverse;
//  - the writer lock is not re-entrant: the routes take it themselves and call only the
//    transactional op-log writers under it.
//
// Lock order: the ReembedGate admission, then the active-session map's read lock (released at
// once), then the writer lock, under which the delta index, the clock and the metadata cache
// locks are taken briefly.
//
// The queued route is engine/write/record_queued.hpp: the entries hand it the prepared record below
// (its embedding and chunks unused there).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/write/idempotency.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/write_rows/stored_rows.hpp"
#include "engine/background/state/reembed_gate.hpp"

namespace velmoradb {

struct VelmoraDB;
struct SearchState;
class FieldCipher;
class WriterGuard;

// One record write request. The member defaults are the values the Python layer fills in
// when its caller omits them; the entry itself defaults only a blank namespace.
struct RecordInput {
  std::string text;
  std::string memory_type = "episodic";
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;  // not read by record_text
  std::string namespace_ = "default";
  double certainty = 0.8;
  std::string domain = "general";
  std::string source = "user";
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;
  std::optional<double> created_at;  // seconds; absent = the time of the write
};

struct IdempotencyKeyDigest {
  std::string key;  // exactly as given
  PayloadDigest digest{};
};

// A checked and prepared record, as the routes receive it.
struct PreparedRecord {
  std::string text;  // sanitised
  std::string memory_type;
  double importance = 0.0;      // calibrated: what is stored
  double raw_importance = 0.0;  // as given: what the namespace average and the digest see
  double valence = 0.0;
  double half_life = 0.0;
  nlohmann::json metadata = nlohmann::json::object();  // event dates added
  // The metadata before the sanitizer's mark, only when it marked it: the digest covers what
  // the caller asked to store, so a retry whose raw text differed only in stripped markup
  // digests alike.
  std::optional<nlohmann::json> unmarked_metadata;
  std::vector<float> embedding;
  std::vector<ChunkVector> chunks;  // only record_text fills it
  std::string namespace_;           // after defaulting
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  bool provenance_flagged = false;  // the gate in mode warn let an inconsistent write through
  std::optional<IdempotencyKeyDigest> idempotency;
  std::optional<double> created_at;
  std::optional<std::string> embedding_model;  // the engine's embedder when it encoded the text
};

// --- checks and preparation shared by the entries (single, text, batch) ---

// default_namespace (engine/write_rows/importance.hpp) resolves the namespace of every entry.
// InvalidScalar at `op` for the first non-finite of importance, valence, certainty, half_life
// (in that order), then created_at when given. `op` must have static storage.
[[nodiscard]] Status check_record_scalars(std::string_view op, double importance, double valence, double certainty,
                                          double half_life, std::optional<double> created_at);

// The sanitised text and the metadata with event dates added (the metadata unchanged when
// the text names no dates) and, when markup was cut, the sanitizer's mark; the metadata
// before the mark is kept beside it for the digest. Pure apart from the sanitizer's audit event.
struct PreparedContent {
  std::string text;
  nlohmann::json metadata;
  std::optional<nlohmann::json> unmarked_metadata;
};
[[nodiscard]] PreparedContent prepare_content(std::string_view text, const nlohmann::json& metadata);

// calibrate_importance under the writer lock, taken and released here. Caller holds no lock.
[[nodiscard]] Result<double> lock_and_calibrate_importance(VelmoraDB& e, std::string_view namespace_, double raw);
// resolve_existing for this engine's actor under the writer lock, taken and released here.
[[nodiscard]] Result<std::optional<std::string>> lock_and_resolve_existing(VelmoraDB& e, std::string_view namespace_,
                                                                          std::string_view key,
                                                                          const PayloadDigest& digest);

// The caller's own fields of a write: namespace defaulted, importance as given (both raw and,
// until calibrated, stored). Text, metadata, embedding, chunks, key and the provenance flag
// are left for the entry to fill.
[[nodiscard]] PreparedRecord prepared_fields_of(const RecordInput& in);

// The digest input of a prepared record (kind 0x01 with its embedding, 0x02 without).
[[nodiscard]] DigestInput digest_input_of(const PreparedRecord& rec, DigestKind kind);

// --- row and payload pieces shared by the routes ---

// The `record` op of a prepared record (direct, queued and batch routes): the calibrated
// importance, the text in the clear (the op-log writer seals the whole payload), created_at as
// updated_at too, and the key with `actor_id` as its actor only when a key is given.
[[nodiscard]] RecordOp record_op_of(std::string_view rid, const PreparedRecord& rec, double created_at,
                                    std::string_view actor_id);
// Its 16-key payload (record_payload of the op).
[[nodiscard]] nlohmann::json record_op_payload(std::string_view rid, const PreparedRecord& rec, double created_at,
                                               std::string_view actor_id);
// --- routes and entries ---

// The direct route: one transaction (claim, row, chunks, session count, namespace importance
// average, writes-since-think, applied `record` row, pending `materialize_record_post` row),
// vectors reserved before and published after, cache updated; all under the writer lock.
// Returns the new rid, or for a keyed write found already committed, the earlier rid.
// Backpressure (10000 pending ops, or the delta's own limit), IdempotencyConflict, Database,
// Serialization, Encryption, InvalidInput. `snapshot` is held, and `admission` released, when
// the route ends. Caller holds no engine lock.
[[nodiscard]] Result<std::string> record_sync(VelmoraDB& e, std::shared_ptr<const SearchState> snapshot,
                                              ReembedAdmission admission, PreparedRecord rec);

// The entry of a single write whose embedding is known. Checks, prepares, settles the key,
// then takes the direct route, or the queued route while a reembed cutover holds the gate.
// InvalidEmbedding, InvalidScalar, ProvenanceInconsistent, InvalidIdempotencyKey,
// IdempotencyConflict, Database and the routes' errors. Caller holds no engine lock.
[[nodiscard]] Result<std::string> record_with_idempotency(VelmoraDB& e, const RecordInput& in);
// The same without a key and without a caller-given creation time (both ignored).
[[nodiscard]] Result<std::string> record(VelmoraDB& e, const RecordInput& in);

// A record whose rows join a transaction of the caller's (one savepoint over several writes
// that must stand or fall together). Made by record_in_transaction; the caller then commits
// its transaction and calls publish() before it drops the writer guard, so that the vector
// becomes searchable only once its row is durable, in commit order. Dropped unpublished, the
// reserved vector is withdrawn (the caller's rollback takes the rows): drop it, too, while the
// writer guard is still held.
class HeldRecord {
 public:
  struct State;
  explicit HeldRecord(std::unique_ptr<State> state);
  HeldRecord(HeldRecord&&) noexcept;
  HeldRecord& operator=(HeldRecord&&) = delete;
  ~HeldRecord();
  [[nodiscard]] const std::string& rid() const;
  // After the caller's commit, under the same writer guard: publishes the vector and enters
  // the record into the metadata cache. Once.
  void publish(VelmoraDB& e, WriterGuard& w);

 private:
  std::unique_ptr<State> state_;
};

// Writes one record as record_with_idempotency's direct route does (the same checks,
// preparation, rows and op-log rows), under the caller's writer guard and inside the caller's
// open transaction or savepoint, with `in.embedding` as its vector. No idempotency key, no
// queued route: the caller holds a ReembedAdmission taken before the writer lock, and
// `snapshot` is the search state read after it. Unlike the direct route, the record is not
// stamped with the namespace's active session nor counted in it: what is written this way (a
// consolidation) is derived from memories already written. InvalidEmbedding, InvalidScalar,
// ProvenanceInconsistent, Backpressure, Database, Serialization, Encryption, InvalidInput.
[[nodiscard]] Result<HeldRecord> record_in_transaction(VelmoraDB& e, WriterGuard& w,
                                                       std::shared_ptr<const SearchState> snapshot,
                                                       const RecordInput& in);

// A single write whose vector (and window chunks) the engine computes with the embedder of
// the current snapshot; `in.embedding` is not read. Encoding runs with no lock and no
// admission; when the snapshot moved meanwhile (generation or attached embedder name) the
// vectors are discarded and the text encoded again. NoEmbedder, Inference, InvalidEmbedding
// at "record_text" / "record_text#chunk", and the errors of record_with_idempotency.
// Caller holds no engine lock.
[[nodiscard]] Result<std::string> record_text(VelmoraDB& e, const RecordInput& in);

// How a record_with_rid write was admitted: Origin gets the provenance gate and counts in
// writes_since_think; Admitted (content admitted once already, e.g. pack conversion) skips both.
enum class RidAdmission : std::uint8_t { Origin = 0, Admitted = 1 };

struct RecordWithRidInput {
  std::string rid;  // any text; not checked for form
  std::string text;
  std::string memory_type;
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;
  std::string namespace_ = "default";
  double certainty = 0.8;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::int64_t created_at_unix_micros = 0;
  std::vector<std::string> extracted_entities;
  std::string embedding_model;
  std::optional<std::uint64_t> seq;  // absent: the next number of the engine's counter
  RidAdmission admission = RidAdmission::Origin;
};

// Writes one memory under a caller-fixed rid, creation time and vector, storing exactly what
// is given (no sanitising, calibration or event dates). A rid that already exists is left
// untouched and the call succeeds without publishing anything. Refused (not queued) while a
// reembed cutover holds the gate: RecordWithRidDeferredDuringReembed. Also the provenance
// error (Origin), DimensionMismatch, InvalidEmbedding, InvalidScalar, Serialization,
// Encryption, Database, Backpressure (a follow-up row with 10000 pending, or the delta's
// limit). Caller holds no engine lock.
[[nodiscard]] Status record_with_rid(VelmoraDB& e, const RecordWithRidInput& in);

}  // namespace velmoradb
