// Corrections of a stored memory in place, with a revision history.
//
// A correction keeps the rid and created_at; what the record held before is appended to
// `record_revisions` (numbered 1, 2, ... per rid, shared by the scalar path, the text path and
// received corrections) and the change is logged as one `correct` op. A correction whose new
// text differs from the stored one takes the text path: the text is embedded again, its vector,
// chunk rows and chunk vectors are replaced, stale entity links are pruned. Every other
// correction is scalar: metadata, importance and valence (and a new text equal to the stored
// one, which is sanitised and written back) without touching vectors or links.
//
// The write section protocol: `correction_seq` is incremented once right after the writer lock
// is taken (odd) and once before it is released (even), on every path; recall waits while it is
// odd and retries when it moved. A scalar correction does not enter the reembed gate; the text
// path does, after embedding and before taking the writer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

struct CallerEmbedding {
  std::vector<float> vector;    // embedding of the new text, of the engine's dimension
  std::uint64_t generation = 0;  // SearchState generation it was computed under
};

struct Correction {
  std::string rid;
  std::string reason;  // trimmed before it is validated, stored and logged
  std::optional<std::string> new_text;
  std::optional<nlohmann::json> metadata_merge;
  std::optional<double> new_importance;
  std::optional<double> new_valence;
  // The new text's vector computed by the caller (the binding, with a Python embedder and no
  // engine embedder); the text path embeds the text itself when absent.
  std::optional<CallerEmbedding> caller_embedding;
};

struct CorrectionResult {
  std::string original_rid;
  std::string corrected_rid;  // always the same rid: corrections are in place
  bool original_tombstoned = false;
  std::int64_t revision_num = 0;
  bool operator==(const CorrectionResult&) const = default;
};

struct RecordRevision {
  std::string revision_id;
  std::string rid;
  std::int64_t revision_num = 0;
  std::string prior_text;  // unsealed
  nlohmann::json prior_metadata = nlohmann::json::object();
  double prior_importance = 0.0;
  double prior_valence = 0.0;
  std::string reason;
  double applied_at = 0.0;
  std::string origin_actor;
  std::optional<std::string> prior_embedding_model;
  std::optional<std::string> prior_embedding_hash;  // lower-case hex
};

// How many times the text path embeds again after the search state moved under it before it
// gives up with CorrectionDeferredDuringReembed (each turn is one full embedding of the text).
inline constexpr int kMaxCorrectionEmbedAttempts = 8;

// Validates, then routes to the scalar or the text path. Errors, in check order: InvalidInput
// (blank reason; no change given; a non-finite new importance or valence), the read's Database
// or Encryption, NotFound "memory: {rid}" (no record), then the path's own: NotFound "memory
// {rid} is no longer active (consolidated into {into})" or "... (forgotten during
// correction)", ProvenanceInconsistent,
// Serialization, Encryption, Database; the text path adds NoEmbedder, Inference,
// InvalidEmbedding at "correct" / "correct#chunk", CorrectionDeferredDuringReembed,
// Backpressure and InvalidInput from the delta index. A failure leaves nothing written. Caller
// holds no engine lock.
[[nodiscard]] Result<CorrectionResult> correct(VelmoraDB& e, Correction c);

// The current search-state generation, read without locking.
[[nodiscard]] std::uint64_t current_search_generation(const VelmoraDB& e);

// The rid's revisions, oldest first (empty for a rid never corrected or unknown). Database;
// Encryption when a prior text or metadata cannot be unsealed. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<RecordRevision>> history(VelmoraDB& e, std::string_view rid);

}  // namespace velmoradb
