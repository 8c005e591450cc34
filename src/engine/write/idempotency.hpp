// Idempotency keys: the first write under a key in its (actor, namespace) scope is the only
// one that takes effect. A repetition with the same payload gets the first write's rid back
// and writes nothing; a repetition with a different payload is refused.
//
// Two things make it work: one durable `idempotency_claims` row per key, inserted inside the
// writing transaction (that insert is where concurrent writers of one key are serialised),
// and the payload digest, a BLAKE3 hash over a canonical byte encoding of everything the
// caller asked to store. Claims are never updated or deleted: a key stays bound to its first
// payload for the life of the database, so the digest encoding (and its tag) must never
// change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

class WriterGuard;

inline constexpr std::size_t kMaxIdempotencyKeyBytes = 512;

using PayloadDigest = std::array<std::uint8_t, 32>;

// 0x01: the write carries its embedding; 0x02: engine-side text recording (no embedding).
enum class DigestKind : std::uint8_t { WithEmbedding = 0x01, EngineText = 0x02 };

enum class WriteRoute : std::uint8_t { Sync, Queued, Batch };
[[nodiscard]] std::string_view write_route_text(WriteRoute r);  // "sync" | "queued" | "batch"

// Everything a digest covers, in feeding order. Views: the caller keeps the values alive.
struct DigestInput {
  DigestKind kind = DigestKind::WithEmbedding;
  std::string_view namespace_;  // after defaulting
  std::string_view text;        // sanitised
  std::string_view memory_type;
  double importance = 0.0;  // raw, as given (never the calibrated value)
  double valence = 0.0;
  double half_life = 0.0;
  double certainty = 0.0;
  std::string_view domain;
  std::string_view source;
  std::optional<std::string_view> emotional_state;
  const nlohmann::json* metadata = nullptr;  // after event-date extraction; null hashes as JSON null
  std::optional<std::span<const float>> embedding;
  std::optional<double> created_at;  // as given
};

// Pure; cannot fail.
[[nodiscard]] PayloadDigest canonical_payload_digest(const DigestInput& in);
// Feeds the canonical encoding of one JSON value (objects in ascending key byte order,
// whatever order the value holds them in; integer 1 and float 1.0 encode differently).
void hash_canonical_json(Blake3Hasher& hasher, const nlohmann::json& value);

// Key rules of the write entries: at most 512 bytes ("key is {} bytes; max 512", checked
// first), and not empty after trimming Unicode white space ("key is empty or
// whitespace-only"). A valid key is used exactly as given. The fault text alone (nothing for a
// valid key), so that the batch can name the position; check_idempotency_key wraps it as
// InvalidIdempotencyKey.
[[nodiscard]] std::optional<std::string> idempotency_key_fault(std::string_view key);
[[nodiscard]] Status check_idempotency_key(std::string_view key);

// Hit (the committed rid for the same payload) or IdempotencyConflict for a stored claim.
[[nodiscard]] Result<std::string> idempotency_outcome(std::string_view namespace_, const PayloadDigest& digest,
                                                      std::string_view row_rid,
                                                      std::span<const std::uint8_t> row_digest,
                                                      std::string_view row_state);

// Read-only probe: nothing (no claim), the existing rid (Hit), IdempotencyConflict, or
// Database. Runs under the caller's writer guard.
[[nodiscard]] Result<std::optional<std::string>> resolve_existing(WriterGuard& w, std::string_view origin_actor,
                                                                  std::string_view namespace_, std::string_view key,
                                                                  const PayloadDigest& digest);

struct ClaimOutcome {
  bool won = false;           // this write owns the key and must write
  std::string existing_rid;   // !won: the committed write that owns the key (same payload)
};

// Inserts the claim inside the caller's open transaction (it commits or rolls back with it),
// under the caller's writer guard. Won, Hit with the owner's rid, IdempotencyConflict or Database.
[[nodiscard]] Result<ClaimOutcome> claim_idempotency_key(WriterGuard& w, std::string_view origin_actor,
                                                         std::string_view namespace_, std::string_view key,
                                                         std::string_view rid, const PayloadDigest& digest,
                                                         std::string_view op_id, WriteRoute route,
                                                         std::uint64_t generation);

}  // namespace velmoradb
