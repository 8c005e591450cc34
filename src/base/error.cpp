/*
 * Builds the engine's error values and turns codes, numbers and texts into the exact wording those
 * errors show. The builders in the err namespace fill one fmt template each and end in make(),
 * which pairs the text with its kind; only from_sqlite() and invalid_embedding() then set a
 * further field. Failures reported by SQLite funnel through from_sqlite(), and the code it stores
 * is what storage_fault() later sorts into a fault class. The only state held here is a constant
 * name table, so a builder's result depends on its arguments and, for the overload taking a
 * connection, on that connection's last error.
 */
#include "base/error.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace velmoradb {

namespace {

// Indexed by the numeric value of ErrorKind, so the order here must match the enum exactly:
// Backpressure is 30 and its name sits at index 30. A new kind needs its name at the same position
// and kErrorKindCount raised with it. One name too many fails to compile, but one too few compiles
// and leaves an empty name at the end.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "Database", "NoEmbedder", "MissingQuery", "Serialization", "NotFound", "Sync", "InvalidHlc",
    "Encryption", "ModelLoading", "Inference", "SessionConflict", "InvalidEmbedding", "InvalidScalar",
    "SupersedeConflict", "SupersedeCycle", "ChainLimitExceeded", "InvalidLinkEndpoints",
    "CorrectTextUnsupported", "EmbedderDimChange", "EmbedderDigestChange", "PackOpenFailed",
    "PackManifestMissing", "PackManifestMalformed", "PackEmbedderMismatch", "PackAlreadyMounted",
    "PackNotMounted", "PackEncrypted", "PackSealTargetExists", "PackConstitutionOverBudget",
    "PackSignatureInvalid", "Backpressure", "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed", "RecordWithRidDeferredDuringReembed", "ForgetDeferredDuringReembed",
    "RebuildDeferred", "RecallContended", "NonAuthoritativeOrigin", "ProvenanceInconsistent",
    "IdempotencyConflict", "InvalidIdempotencyKey", "ReadYourWritesTimeout", "DimensionMismatch",
    "StaleSearchState", "InvalidInput"};

// Leaves both optional fields empty, so an error carries an element index or an SQLite code only
// when its builder sets one afterwards.
EngineError make(ErrorKind kind, std::string message) { return EngineError{kind, std::move(message), std::nullopt}; }

}  // namespace

// The lookup has no range check, so `kind` must be one of the declared enumerators and not a
// number cast from elsewhere.
std::string_view error_kind_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view sqlite_code_name(int rc) {
  // SQLite keeps the primary code in the low byte and the extended detail above it.
  // SQLITE_IOERR_READ is 266, or 10 + 256; masking leaves 10, which is SQLITE_IOERR. Without the
  // mask, extended codes would fall to the default.
  switch (rc & 0xff) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    case SQLITE_NOTICE: return "SQLITE_NOTICE";
    case SQLITE_WARNING: return "SQLITE_WARNING";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    default: return "SQLITE_UNKNOWN";
  }
}

// Groups codes by what they tell about the file, so several serious failures still give None:
// SQLITE_CANTOPEN, SQLITE_READONLY and SQLITE_NOMEM all reach the default. None therefore does not
// mean that the call succeeded.
StorageFault storage_fault(int rc) {
  // Masked as in sqlite_code_name(), so this works for a raw extended code as well as for the
  // primary code kept in EngineError. SQLITE_BUSY_SNAPSHOT, 517, reduces to 5 and counts as Busy.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StorageFault::Busy;
    case SQLITE_FULL:
      return StorageFault::Full;
    case SQLITE_IOERR:
      return StorageFault::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StorageFault::Corrupt;
    default:
      return StorageFault::None;
  }
}

std::string format_f64(double v) {
  // Non-finite values are handled before to_chars, whose own spelling for them differs: it writes
  // a lower-case "nan", possibly with a sign. Here the sign of a NaN is dropped, while that of an
  // infinity is kept.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation with no precision gives the shortest text that reads back exactly.
  std::array<char, 400> buf{};
  // The buffer has to hold the longest fixed form, since the error code in `res` is not examined.
  // The largest double has 309 digits before the point, and the smallest negative one takes 327
  // characters with its sign, leading zero, point and 324 decimals, so 400 is enough. As examples,
  // 1.0 gives "1", 0.1 gives "0.1" and 1e21 is written out as a 1 followed by 21 zeros.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end of the text is taken from `res.ptr`.
  return std::string(buf.data(), res.ptr);
}

// An absent text and an empty one stay distinct: the first gives None, the second Some(""). Only
// quotes and backslashes are escaped; a line break passes through as it is, unlike in
// quote_for_message().
std::string format_optional_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    // The backslash goes in ahead of the character it protects, so a"b becomes Some("a\"b").
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

namespace err {

EngineError database(std::string detail) { return make(ErrorKind::Database, fmt::format("database error: {}", detail)); }
// With SQLITE_OK the kind is still Database, but `sqlite_code` stays absent, so
// EngineError::storage_fault() answers None just as for a failure the engine raised itself.
EngineError from_sqlite(int rc, std::string_view message) {
  // Formatting copies the message into the error's own string. That matters for text from
  // sqlite3_errmsg(), whose buffer belongs to the connection and may change with the next call on
  // it.
  EngineError e = make(ErrorKind::Database, fmt::format("database error: {}", message));
  // The connections run with extended result codes on; the primary code is the low byte.
  if (rc != SQLITE_OK) e.sqlite_code = rc & 0xff;
  return e;
}
// Must run straight after the failing call and before anything else uses the connection, because
// SQLite keeps only the state of the most recent call. A later call, even a cleanup step, can
// replace both the code and the message.
EngineError database(sqlite3* db) {
  // SQLite leaves the handle null when it cannot allocate the connection itself, so a null handle
  // is reported as SQLITE_NOMEM, with a fixed text in place of a connection's message.
  if (db == nullptr) return from_sqlite(SQLITE_NOMEM, "out of memory");
  return from_sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}
// For when only a result code is at hand. The text is SQLite's general description of that code,
// so it lacks the detail, such as a table or column name, that a connection's own message can
// give.
EngineError database_code(int rc) { return from_sqlite(rc, sqlite3_errstr(rc)); }
EngineError no_embedder() {
  return make(ErrorKind::NoEmbedder, "No embedder configured. Pass an embedder to VelmoraDB() or call set_embedder().");
}
EngineError missing_query() { return make(ErrorKind::MissingQuery, "Must provide either query or query_embedding"); }
EngineError serialization(std::string d) {
  return make(ErrorKind::Serialization, fmt::format("serialization error: {}", d));
}
EngineError not_found(std::string w) { return make(ErrorKind::NotFound, fmt::format("memory not found: {}", w)); }
EngineError sync(std::string d) { return make(ErrorKind::Sync, fmt::format("sync error: {}", d)); }
EngineError invalid_hlc(std::string d) {
  return make(ErrorKind::InvalidHlc, fmt::format("invalid HLC timestamp: {}", d));
}
EngineError encryption(std::string d) { return make(ErrorKind::Encryption, fmt::format("encryption error: {}", d)); }
EngineError model_loading(std::string d) {
  return make(ErrorKind::ModelLoading, fmt::format("model loading error: {}", d));
}
EngineError inference(std::string d) { return make(ErrorKind::Inference, fmt::format("inference error: {}", d)); }
EngineError session_conflict(std::string d) {
  return make(ErrorKind::SessionConflict, fmt::format("session conflict: {}", d));
}
EngineError invalid_embedding(std::string_view op, std::string detail, std::optional<std::uint64_t> element_index) {
  // The template adds the parentheses, so `op` is the bare operation name; the same holds for
  // invalid_scalar().
  EngineError e = make(ErrorKind::InvalidEmbedding, fmt::format("invalid embedding at {}(): {}", op, detail));
  // The index is stored as a field only and is not added to the text, so a reader of the message
  // sees it only if `detail` mentions it.
  e.element_index = element_index;
  return e;
}
// The value goes through format_f64() rather than straight into fmt, which would print "nan" where
// messages must show "NaN". For op "record", field "importance" and a NaN, the text reads: invalid
// scalar at record(): importance = NaN (must be finite).
EngineError invalid_scalar(std::string_view op, std::string_view field, double value) {
  return make(ErrorKind::InvalidScalar,
              fmt::format("invalid scalar at {}(): {} = {} (must be finite)", op, field, format_f64(value)));
}
// All three arguments are strings, so a swapped pair compiles and gives a message naming the wrong
// record. The order is the record being superseded, the successor it already has, then the edge
// between them.
EngineError supersede_conflict(std::string rid, std::string successor, std::string link_id) {
  return make(ErrorKind::SupersedeConflict,
              fmt::format("supersede conflict: {} already has an active successor {} (edge {}); dispute it or "
                          "supersede the successor instead",
                          rid, successor, link_id));
}
// The message draws the refused link as src -> dst, so the arguments must be given in the
// direction of the link that was attempted.
EngineError supersede_cycle(std::string src, std::string dst) {
  return make(ErrorKind::SupersedeCycle,
              fmt::format("supersede cycle: linking {} -> {} would create a cycle", src, dst));
}
EngineError chain_limit_exceeded(std::uint64_t limit, std::string start_rid) {
  return make(ErrorKind::ChainLimitExceeded,
              fmt::format("chain traversal limit ({}) exceeded walking from {}", limit, start_rid));
}
EngineError invalid_link_endpoints(std::string d) {
  return make(ErrorKind::InvalidLinkEndpoints, fmt::format("invalid link endpoints: {}", d));
}
// The rid appears twice in the text, hence the numbered placeholder {0}. fmt does not allow
// numbered and automatic placeholders in one string, so a further argument here would have to be
// written as {1}.
EngineError correct_text_unsupported(std::string rid) {
  return make(ErrorKind::CorrectTextUnsupported,
              fmt::format("correct(new_text=...) on {0} would leave the memory retrieved under its OLD meaning "
                          "(text would change but its embedding cannot be updated in place). Until "
                          "vector-coherent correction ships, use: forget(\"{0}\") then record_text(new_text, "
                          "...) \u2014 note this mints a NEW rid. Metadata / importance / valence corrections "
                          "remain supported without new_text.",
                          rid));
}
// Three counts of the same type, with the number of indexed memories between the two dimensions.
// Arguments 384, 1000, 768 say that the index has dimension 384, holds 1000 memories and was
// offered an embedder of dimension 768.
EngineError embedder_dim_change(std::uint64_t active_dim, std::uint64_t indexed, std::uint64_t candidate_dim) {
  return make(ErrorKind::EmbedderDimChange,
              fmt::format("embedder dimensionality change requires db.reembed(): active index dim is {} ({} "
                          "memories already indexed); candidate embedder dim is {}. Call "
                          "db.reembed(new_embedder_name) to rebuild the index under the new dim.",
                          active_dim, indexed, candidate_dim));
}
// Both digests are rendered by format_optional_text(), so a missing digest shows as None and a
// known one as Some("..."). The single `dim` is enough because the message states that the
// dimensions match; differing dimensions belong to embedder_dim_change().
EngineError embedder_digest_change(const std::optional<std::string>& active,
                                   const std::optional<std::string>& candidate, std::uint64_t dim,
                                   std::uint64_t indexed) {
  return make(ErrorKind::EmbedderDigestChange,
              fmt::format("embedder change requires db.reembed(): active index built with embedder digest {}, "
                          "candidate digest is {} (dim {} matches but model differs); {} memories already "
                          "indexed in old embedder's vector space. Call db.reembed(new_embedder_name) to "
                          "re-encode safely; a plain set_embedder() with a different model on a populated index "
                          "would silently corrupt search results.",
                          format_optional_text(active), format_optional_text(candidate), dim, indexed));
}
EngineError pack_open_failed(std::string path, std::string reason) {
  return make(ErrorKind::PackOpenFailed, fmt::format("pack at {} could not be opened: {}", path, reason));
}
EngineError pack_manifest_missing(std::string path) {
  return make(ErrorKind::PackManifestMissing,
              fmt::format("no pack manifest in {} \u2014 this is a plain database, not a sealed pack. Produce one "
                          "with db.seal_pack(dest, manifest, namespace).",
                          path));
}
EngineError pack_manifest_malformed(std::string path, std::string reason) {
  return make(ErrorKind::PackManifestMalformed, fmt::format("pack manifest in {} is malformed: {}", path, reason));
}
EngineError pack_embedder_mismatch(std::string pack_id, std::string reason) {
  return make(ErrorKind::PackEmbedderMismatch,
              fmt::format("pack '{}' is not compatible with this database's embedding space: {}. The query is "
                          "encoded once and searched against both indexes, so mounting across embedders "
                          "returns plausible-looking but meaningless results. Rebuild the pack with the host's "
                          "embedder, or (only if you are certain the vectors are compatible) mount with "
                          "MountOptions::allow_unverified_embedder.",
                          pack_id, reason));
}
EngineError pack_already_mounted(std::string pack_id, std::string path) {
  return make(ErrorKind::PackAlreadyMounted, fmt::format("pack '{}' is already mounted (from {})", pack_id, path));
}
EngineError pack_not_mounted(std::string pack_id) {
  return make(ErrorKind::PackNotMounted, fmt::format("no mounted pack with id '{}'", pack_id));
}
EngineError pack_encrypted(std::string path) {
  return make(ErrorKind::PackEncrypted,
              fmt::format("pack at {} is encrypted; encrypted packs are not supported", path));
}
EngineError pack_seal_target_exists(std::string path) {
  return make(ErrorKind::PackSealTargetExists, fmt::format("cannot seal pack to {}: the file already exists", path));
}
EngineError pack_constitution_over_budget(std::uint64_t estimated, std::uint64_t budget) {
  return make(ErrorKind::PackConstitutionOverBudget,
              fmt::format("pack constitution is ~{} tokens; the budget is {}. The constitution is for hard rules "
                          "the model must always see \u2014 move reference facts into the corpus, where retrieval "
                          "serves them on demand.",
                          estimated, budget));
}
EngineError pack_signature_invalid(std::string pack_id, std::string reason) {
  return make(ErrorKind::PackSignatureInvalid,
              fmt::format("pack '{}' carries a signature that does not verify: {}. The pack was modified after "
                          "signing or the signature is forged; re-download it from the publisher.",
                          pack_id, reason));
}
// The suggested wait and the queue figures live only in the text, as EngineError has no field for
// them. For 500, 500 and 50 it reads: ingest queue full (500 pending ops, max=500); retry after
// 50ms.
EngineError backpressure(std::int64_t pending, std::int64_t max, std::uint64_t retry_ms) {
  return make(ErrorKind::Backpressure,
              fmt::format("ingest queue full ({} pending ops, max={}); retry after {}ms", pending, max, retry_ms));
}
// The text promises that no durable state was changed, as do those of the batch, record_with_rid
// and forget variants below. They may therefore be returned only before the operation has
// committed anything, or a caller who retries as told would apply it twice.
EngineError correction_deferred_during_reembed(std::string rid) {
  return make(ErrorKind::CorrectionDeferredDuringReembed,
              fmt::format("correct(new_text=...) on {} deferred: a db.reembed() cutover is in progress, so the "
                          "vector index cannot be updated against a stable generation. No durable state was "
                          "changed \u2014 BUT the OLD text remains ACTIVE and is still served as the record's "
                          "CURRENT value until a retry succeeds; this is a not-yet-applied correction, not a "
                          "harmless no-op. Retry after the reembed completes. To stop serving the old text in the "
                          "meantime, issue a metadata/status correction (NOT blocked by reembed) marking the "
                          "record correction_pending. (Metadata / importance / valence corrections are never "
                          "blocked by reembed.)",
                          rid));
}
EngineError batch_deferred_during_reembed(std::uint64_t inputs) {
  return make(ErrorKind::BatchDeferredDuringReembed,
              fmt::format("record_batch({} inputs) deferred: a db.reembed() cutover is in progress, so the batch "
                          "cannot be committed against a stable generation. No durable state was changed \u2014 "
                          "retry the batch verbatim once the reembed completes. (Single record() writes are not "
                          "blocked; they route through the queued path.)",
                          inputs));
}
EngineError record_with_rid_deferred_during_reembed(std::string rid) {
  return make(ErrorKind::RecordWithRidDeferredDuringReembed,
              fmt::format("record_with_rid({}) deferred: a db.reembed() cutover is in progress, so the "
                          "caller-supplied embedding cannot be committed against a stable generation. No durable "
                          "state was changed \u2014 retry verbatim once the reembed completes. (This path cannot "
                          "take record()'s queued fallback without re-encoding the vector the caller pinned, which "
                          "would break its determinism contract.)",
                          rid));
}
EngineError forget_deferred_during_reembed(std::string rid) {
  return make(ErrorKind::ForgetDeferredDuringReembed,
              fmt::format("forget({}) deferred: a db.reembed() cutover is in progress, so the tombstone could be "
                          "applied to an index that is about to be discarded \u2014 which would resurrect the "
                          "record. No durable state was changed; retry once the reembed completes.",
                          rid));
}
// `reason` is set between "deferred: " and a full stop, so it should be a clause without its own
// closing stop. The text also states that nothing was installed, which ties its use to paths that
// have dropped the rebuilt index.
EngineError rebuild_deferred(std::string reason) {
  return make(ErrorKind::RebuildDeferred,
              fmt::format("rebuild_vec_index deferred: {}. Nothing was installed \u2014 the rebuilt index was "
                          "discarded rather than mixed into a different embedding space. Retry the rebuild.",
                          reason));
}
EngineError recall_contended(std::uint32_t attempts) {
  return make(ErrorKind::RecallContended,
              fmt::format("recall could not obtain a coherent snapshot after {} attempts (concurrent corrections "
                          "kept interleaving); retry",
                          attempts));
}
// The received origin comes before the authoritative one. Both are plain strings, so swapping them
// would compile and blame the wrong side.
EngineError non_authoritative_origin(std::string op_type, std::string origin, std::string authoritative) {
  return make(ErrorKind::NonAuthoritativeOrigin,
              fmt::format("replicated `{}` op rejected: origin '{}' is not the authoritative origin '{}' "
                          "(single-writer Item 4a; multi-origin is v0.11 Item 4b)",
                          op_type, origin, authoritative));
}
EngineError provenance_inconsistent(std::string_view where, std::string detail) {
  return make(ErrorKind::ProvenanceInconsistent, fmt::format("provenance rejected at {}: {}", where, detail));
}
EngineError idempotency_conflict(std::string ns, std::string existing_rid, std::string detail) {
  return make(ErrorKind::IdempotencyConflict,
              fmt::format("idempotency conflict in namespace '{}' (existing rid {}): {}", ns, existing_rid, detail));
}
EngineError invalid_idempotency_key(std::string d) {
  return make(ErrorKind::InvalidIdempotencyKey, fmt::format("invalid idempotency key: {}", d));
}
// `visible` is what had been reached when the wait ended and `requested` is the least value asked
// for. With key "a" and 7, 9, 250 the text reads: visible_seq[a] = 7, requested >= 9 (waited
// 250ms).
EngineError read_your_writes_timeout(std::string seq_key, std::uint64_t visible, std::uint64_t requested,
                                     std::uint64_t waited_ms) {
  return make(ErrorKind::ReadYourWritesTimeout,
              fmt::format("read-your-writes timeout: visible_seq[{}] = {}, requested >= {} (waited {}ms)", seq_key,
                          visible, requested, waited_ms));
}
EngineError dimension_mismatch(std::uint64_t expected, std::uint64_t given) {
  return make(ErrorKind::DimensionMismatch,
              fmt::format("embedding dimension mismatch: expected {}, got {}", expected, given));
}
EngineError stale_search_state(std::uint64_t current, std::uint64_t attempted) {
  return make(ErrorKind::StaleSearchState,
              fmt::format("search state publish stale generation: current_generation={}, attempted_generation={}. "
                          "Caller must re-read search_state and rebuild before retrying.",
                          current, attempted));
}
EngineError invalid_input(std::string d) { return make(ErrorKind::InvalidInput, fmt::format("invalid input: {}", d)); }

}  // namespace err
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps non-ASCII text intact. Where char is signed, bytes from 0x80 up are
        // negative and would pass the < 0x20 test, so each byte of a UTF-8 letter would be escaped
        // separately. As unsigned values they reach the else branch and are copied unchanged.
        // 0x7f, the delete character, is the one control code above the printable ASCII range and
        // needs its own test.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmoradb
