// The one error type of the engine: a closed set of kinds, each with a fixed message
// template. Callers outside the engine see only the kind number and the display text,
// so both are part of the external interface and must not change.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace velmoradb {

enum class ErrorKind : std::uint8_t {
  Database = 0,
  NoEmbedder = 1,
  MissingQuery = 2,
  Serialization = 3,
  NotFound = 4,
  Sync = 5,
  InvalidHlc = 6,
  Encryption = 7,
  ModelLoading = 8,
  Inference = 9,
  SessionConflict = 10,
  InvalidEmbedding = 11,
  InvalidScalar = 12,
  SupersedeConflict = 13,
  SupersedeCycle = 14,
  ChainLimitExceeded = 15,
  InvalidLinkEndpoints = 16,
  CorrectTextUnsupported = 17,
  EmbedderDimChange = 18,
  EmbedderDigestChange = 19,
  PackOpenFailed = 20,
  PackManifestMissing = 21,
  PackManifestMalformed = 22,
  PackEmbedderMismatch = 23,
  PackAlreadyMounted = 24,
  PackNotMounted = 25,
  PackEncrypted = 26,
  PackSealTargetExists = 27,
  PackConstitutionOverBudget = 28,
  PackSignatureInvalid = 29,
  Backpressure = 30,
  CorrectionDeferredDuringReembed = 31,
  BatchDeferredDuringReembed = 32,
  RecordWithRidDeferredDuringReembed = 33,
  ForgetDeferredDuringReembed = 34,
  RebuildDeferred = 35,
  RecallContended = 36,
  NonAuthoritativeOrigin = 37,
  ProvenanceInconsistent = 38,
  IdempotencyConflict = 39,
  InvalidIdempotencyKey = 40,
  ReadYourWritesTimeout = 41,
  DimensionMismatch = 42,
  StaleSearchState = 43,
  InvalidInput = 44,
};

inline constexpr int kErrorKindCount = 45;

// The kind's name as written in the error table ("Database", "Backpressure", ...).
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind);

// What a failure SQLite reported says about the store's file, by its primary result code:
// - Busy: SQLITE_BUSY, SQLITE_LOCKED. Another connection holds a lock; nothing is wrong with
//   the file, and the same call may succeed later.
// - Full: SQLITE_FULL. The disk (or the file size limit) had no room for the write; SQLite
//   refused the write whole.
// - Io: SQLITE_IOERR and every extended code of it. The operating system failed a read, write,
//   sync or lock of the file: what reached the disk is uncertain.
// - Corrupt: SQLITE_CORRUPT, SQLITE_NOTADB. The file is not a sound database.
// - None: every other code, and a failure the engine refused itself (no code).
enum class StorageFault : std::uint8_t { None, Busy, Full, Io, Corrupt };
// The fault class of a result code; extended codes count as their primary code.
[[nodiscard]] StorageFault storage_fault(int rc);

// An error value. `message` is the display text, rendered once when the error is built.
// `element_index` is set only for InvalidEmbedding raised by a non-finite element.
// `sqlite_code` is SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL, SQLITE_IOERR,
// SQLITE_CORRUPT, ...) when SQLite reported the failure, absent for what the engine refuses
// itself: callers that must tell a busy store from a full or broken one read it, never the text.
struct EngineError {
  ErrorKind kind;
  std::string message;
  std::optional<std::uint64_t> element_index{};
  std::optional<int> sqlite_code{};

  [[nodiscard]] int code() const { return static_cast<int>(kind); }
  // What the failure says about the store's file: None unless SQLite reported it.
  [[nodiscard]] StorageFault storage_fault() const {
    return sqlite_code ? velmoradb::storage_fault(*sqlite_code) : StorageFault::None;
  }
  bool operator==(const EngineError&) const = default;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = Result<void>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

// Renders an f64 the way every message shows it: shortest round-trip decimal, no exponent,
// and exactly "NaN", "inf" or "-inf" for non-finite values.
[[nodiscard]] std::string format_f64(double v);
// Debug form of an optional text: Some("...") with \" and \\ escaped, or None.
[[nodiscard]] std::string format_optional_text(const std::optional<std::string>& v);

// "SQLITE_BUSY" for SQLITE_BUSY and every extended code of it, and so on for each primary
// result code; "SQLITE_UNKNOWN" for a code SQLite does not define.
[[nodiscard]] std::string_view sqlite_code_name(int rc);

// One constructor per kind, values in placeholder order.
namespace err {
// Database raised by the engine itself (a row of the wrong shape, a missing row): no
// sqlite_code.
EngineError database(std::string detail);
// The one mapping of a failure SQLite reported: Database with "database error: {message}"
// and the primary code of `rc` (which may be an extended code) as sqlite_code, when `rc` is
// not SQLITE_OK.
EngineError from_sqlite(int rc, std::string_view message);
// from_sqlite with the connection's current error code and message (out of memory when
// `db` is null).
EngineError database(sqlite3* db);
EngineError database_code(int rc);  // from_sqlite with sqlite3_errstr(rc)
EngineError no_embedder();
EngineError missing_query();
EngineError serialization(std::string description);
EngineError not_found(std::string what);
EngineError sync(std::string detail);
EngineError invalid_hlc(std::string detail);
EngineError encryption(std::string detail);
EngineError model_loading(std::string detail);
EngineError inference(std::string detail);
EngineError session_conflict(std::string detail);
EngineError invalid_embedding(std::string_view op, std::string detail,
                              std::optional<std::uint64_t> element_index = std::nullopt);
EngineError invalid_scalar(std::string_view op, std::string_view field, double value);
EngineError supersede_conflict(std::string rid, std::string successor, std::string link_id);
EngineError supersede_cycle(std::string src, std::string dst);
EngineError chain_limit_exceeded(std::uint64_t limit, std::string start_rid);
EngineError invalid_link_endpoints(std::string detail);
EngineError correct_text_unsupported(std::string rid);
EngineError embedder_dim_change(std::uint64_t active_dim, std::uint64_t indexed, std::uint64_t candidate_dim);
EngineError embedder_digest_change(const std::optional<std::string>& active,
                                   const std::optional<std::string>& candidate, std::uint64_t dim,
                                   std::uint64_t indexed);
EngineError pack_open_failed(std::string path, std::string reason);
EngineError pack_manifest_missing(std::string path);
EngineError pack_manifest_malformed(std::string path, std::string reason);
EngineError pack_embedder_mismatch(std::string pack_id, std::string reason);
EngineError pack_already_mounted(std::string pack_id, std::string path);
EngineError pack_not_mounted(std::string pack_id);
EngineError pack_encrypted(std::string path);
EngineError pack_seal_target_exists(std::string path);
EngineError pack_constitution_over_budget(std::uint64_t estimated, std::uint64_t budget);
EngineError pack_signature_invalid(std::string pack_id, std::string reason);
EngineError backpressure(std::int64_t pending, std::int64_t max, std::uint64_t retry_ms);
EngineError correction_deferred_during_reembed(std::string rid);
EngineError batch_deferred_during_reembed(std::uint64_t inputs);
EngineError record_with_rid_deferred_during_reembed(std::string rid);
EngineError forget_deferred_during_reembed(std::string rid);
EngineError rebuild_deferred(std::string reason);
EngineError recall_contended(std::uint32_t attempts);
EngineError non_authoritative_origin(std::string op_type, std::string origin, std::string authoritative);
EngineError provenance_inconsistent(std::string_view where, std::string detail);
EngineError idempotency_conflict(std::string ns, std::string existing_rid, std::string detail);
EngineError invalid_idempotency_key(std::string detail);
EngineError read_your_writes_timeout(std::string seq_key, std::uint64_t visible, std::uint64_t requested,
                                     std::uint64_t waited_ms);
EngineError dimension_mismatch(std::uint64_t expected, std::uint64_t given);
EngineError stale_search_state(std::uint64_t current, std::uint64_t attempted);
EngineError invalid_input(std::string detail);
}  // namespace err

// A text as a quoted literal for messages: double quotes around it, with double quotes,
// backslashes and control characters backslash-escaped.
[[nodiscard]] std::string quote_for_message(std::string_view s);

}  // namespace velmoradb
