/*
 * Reduces a write's payload to a digest and ties that digest to a record id in one claim row per
 * actor, namespace and key. claim_idempotency_key tries to insert the row; if one is already
 * there, resolve_existing reads it back and idempotency_outcome compares its digest and state with
 * the new write. A match returns the stored rid, a mismatch a conflict error. The digest is built
 * by small put_ helpers that fix byte order, lengths and marker bytes, so equal payloads give
 * equal digests on every machine.
 */
#include "engine/write/idempotency.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/sanitize.hpp"

namespace velmoradb {

namespace {

// Fixed for the life of every database: changing one byte makes every stored digest
// mismatch its own repetition.
constexpr std::string_view kDigestTag = "velmoradb.payload.1";
// The tag is hashed without a length before it, so its size is part of the encoding; the assert
// stops a build in which that size changed.
static_assert(kDigestTag.size() == 19);

// resolve_existing reads these columns by position. The three conditions name the same columns as
// the conflict target of the claim insert, so at most one row matches.
constexpr const char* kClaimQuery =
    "SELECT rid, payload_digest, state FROM idempotency_claims "
    "WHERE origin_actor = ?1 AND namespace = ?2 AND idempotency_key = ?3";

void put_u64(Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  // Shifting puts the lowest byte first whatever the machine's own byte order: 258 becomes 02 01
  // and six zero bytes.
  for (std::size_t idx = 0; idx < 8; ++idx) b[idx] = static_cast<std::uint8_t>(v >> (8 * idx));
  h.update(ByteView(b));
}

void put_byte(Blake3Hasher& h, std::uint8_t v) { h.update(ByteView(&v, 1)); }

void put_text(Blake3Hasher& h, std::string_view s) {
  // The byte count keeps neighbouring fields apart; without it "ab" then "c" would hash like "a"
  // then "bc".
  put_u64(h, s.size());
  h.update(s);
}

void put_f64(Blake3Hasher& h, double v) {
  // NaN has many bit patterns, so each is reduced to one marker with no bits after it.
  if (std::isnan(v)) {
    put_byte(h, 0x0b);
    return;
  }
  if (v == 0.0) v = 0.0;  // -0.0 and +0.0 are one value to a caller
  put_byte(h, 0x0a);
  put_u64(h, std::bit_cast<std::uint64_t>(v));
}

}  // namespace

Result<std::optional<std::string>> resolve_existing(WriterGuard& w, std::string_view origin_actor,
                                                    std::string_view namespace_, std::string_view key,
                                                    const PayloadDigest& digest) {
  Connection& conn = *w;
  auto st = conn.prepare(kClaimQuery);
  if (!st) return fail(st.error());
  st->bind(1, origin_actor).bind(2, namespace_).bind(3, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  // An unclaimed key is a success holding an empty optional, which keeps it distinct from a failed
  // lookup.
  if (!*row) return std::optional<std::string>();
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT ||
      st->column_type(1) != SQLITE_BLOB)
    return fail(err::database("idempotency claim row has a column of the wrong type"));
  auto hit = idempotency_outcome(namespace_, digest, st->text(0), st->blob_view(1), st->text(2));
  if (!hit) return fail(std::move(hit.error()));
  return std::optional<std::string>(std::move(*hit));
}

std::string_view write_route_text(WriteRoute r) {
  switch (r) {
    case WriteRoute::Sync: return "sync";
    case WriteRoute::Queued: return "queued";
    case WriteRoute::Batch: return "batch";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "sync";
}

// Recurses through the value and writes a type marker before each part, so null, false, 0 and ""
// all differ. Arrays and objects also write their element count, which tells [[1],2] from [[1,2]].
void hash_canonical_json(Blake3Hasher& h, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      put_byte(h, 0x14);
      return;
    case T::boolean:
      put_byte(h, 0x15);
      put_byte(h, v.get<bool>() ? 1 : 0);
      return;
    case T::number_integer:
      put_byte(h, 0x16);
      // Negative numbers go in as two's complement: -1 becomes eight ff bytes.
      put_u64(h, static_cast<std::uint64_t>(v.get<std::int64_t>()));
      return;
    case T::number_unsigned: {
      // The parser keeps every non-negative integer unsigned; the encoding only tells apart
      // the values a signed 64-bit integer cannot hold.
      const auto u = v.get<std::uint64_t>();
      // A 5 held as signed or unsigned gives 0x16 and the same eight bytes. 2^63 needs 0x17,
      // because under 0x16 its bits would equal those of the smallest signed value.
      put_byte(h, u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0x16 : 0x17);
      put_u64(h, u);
      return;
    }
    case T::number_float:
      put_byte(h, 0x18);
      put_f64(h, v.get<double>());
      return;
    case T::string:
      put_byte(h, 0x1a);
      put_text(h, v.get_ref<const std::string&>());
      return;
    case T::binary: {
      // Never produced by the write entries (JSON text has no binary); hashed as an array of
      // byte values so that it cannot collide with a string.
      const auto& bin = v.get_binary();
      put_byte(h, 0x1b);
      put_u64(h, bin.size());
      for (std::uint8_t b : bin) {
        put_byte(h, 0x16);
        put_u64(h, b);
      }
      return;
    }
    case T::array:
      put_byte(h, 0x1b);
      put_u64(h, v.size());
      for (const auto& el : v) hash_canonical_json(h, el);
      return;
    case T::object: {
      put_byte(h, 0x1c);
      put_u64(h, v.size());
      // Sorted by key bytes explicitly, so the digest never depends on the container's order.
      std::map<std::string_view, const nlohmann::json*> sorted;
      // The map holds views and pointers into v, so nothing is copied; v must stay unchanged
      // during the walk.
      for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
      for (const auto& [key, val] : sorted) {
        put_text(h, key);
        hash_canonical_json(h, *val);
      }
      return;
    }
  }
}

// Fields are fed without names, so their position alone tells one from another, and the order is
// part of the encoding.
PayloadDigest canonical_payload_digest(const DigestInput& in) {
  Blake3Hasher h;
  h.update(kDigestTag);
  const std::array<std::uint8_t, 4> version{1, 0, 0, 0};
  h.update(ByteView(version));
  put_byte(h, static_cast<std::uint8_t>(in.kind));
  put_text(h, in.namespace_);
  put_text(h, in.text);
  put_text(h, in.memory_type);
  put_f64(h, in.importance);
  put_f64(h, in.valence);
  put_f64(h, in.half_life);
  put_f64(h, in.certainty);
  put_text(h, in.domain);
  put_text(h, in.source);
  // The marker separates an absent state (00) from an empty one (01 and a zero length).
  if (in.emotional_state) {
    put_byte(h, 0x01);
    put_text(h, *in.emotional_state);
  } else {
    put_byte(h, 0x00);
  }
  if (in.metadata) hash_canonical_json(h, *in.metadata);
  else hash_canonical_json(h, nlohmann::json());
  if (in.embedding) {
    put_byte(h, 0x01);
    // The length counts bytes, so three floats write 12. Elements go in as raw bits without the
    // folding of put_f64, so 0.0 and -0.0 differ here.
    put_u64(h, in.embedding->size() * sizeof(float));
    for (float f : *in.embedding) {
      std::array<std::uint8_t, 4> b{};
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (std::size_t idx = 0; idx < 4; ++idx) b[idx] = static_cast<std::uint8_t>(bits >> (8 * idx));
      h.update(ByteView(b));
    }
  } else {
    put_byte(h, 0x00);
  }
  // An absent created_at adds nothing, not even the 0x00 used above. This stays unambiguous
  // because the field comes last; writing a marker for absence would change the digest of every
  // payload without it.
  if (in.created_at) {
    put_byte(h, 0x1e);
    put_f64(h, *in.created_at);
  }
  return h.finalize();
}

std::optional<std::string> idempotency_key_fault(std::string_view key) {
  // The limit counts bytes, not characters: 200 characters of three bytes each make 600 and are
  // refused, while exactly 512 bytes pass.
  if (key.size() > kMaxIdempotencyKeyBytes)
    return fmt::format("key is {} bytes; max {}", key.size(), kMaxIdempotencyKeyBytes);
  if (trim_unicode_whitespace(key).empty()) return std::string("key is empty or whitespace-only");
  return std::nullopt;
}

Status check_idempotency_key(std::string_view key) {
  if (auto fault = idempotency_key_fault(key)) return fail(err::invalid_idempotency_key(std::move(*fault)));
  return {};
}

Result<std::string> idempotency_outcome(std::string_view namespace_, const PayloadDigest& digest,
                                        std::string_view row_rid, std::span<const std::uint8_t> row_digest,
                                        std::string_view row_state) {
  // Sizes are compared first, so memcmp never reads past a shorter stored blob. The digest is
  // judged before the state, so a different payload is reported as such whatever state the row is
  // in.
  if (row_digest.size() != digest.size() || std::memcmp(row_digest.data(), digest.data(), digest.size()) != 0)
    return fail(err::idempotency_conflict(
        std::string(namespace_), std::string(row_rid),
        "same idempotency key with a DIFFERENT payload — the first write's content stands; change the key or the "
        "payload"));
  if (row_state != "committed")
    return fail(err::idempotency_conflict(
        std::string(namespace_), std::string(row_rid),
        fmt::format("claim is in state '{}', not 'committed' — a crashed prior attempt; the recovery sweep that "
                    "reconciles this is not yet implemented",
                    row_state)));
  return std::string(row_rid);
}

Result<ClaimOutcome> claim_idempotency_key(WriterGuard& w, std::string_view origin_actor,
                                           std::string_view namespace_, std::string_view key, std::string_view rid,
                                           const PayloadDigest& digest, std::string_view op_id, WriteRoute route,
                                           std::uint64_t generation) {
  Connection& conn = *w;
  const double created_at = now_secs();
  // DO NOTHING turns a taken key into zero changed rows instead of an error, and leaves the stored
  // claim as it was.
  auto st = conn.prepare(
      "INSERT INTO idempotency_claims (origin_actor, namespace, idempotency_key, rid, payload_digest, op_id, route, "
      "generation, state, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'committed', ?9) "
      "ON CONFLICT(origin_actor, namespace, idempotency_key) DO NOTHING");
  if (!st) return fail(st.error());
  st->bind(1, origin_actor).bind(2, namespace_).bind(3, key).bind(4, rid).bind_blob(5, digest);
  st->bind(6, op_id).bind(7, write_route_text(route)).bind(8, generation).bind(9, created_at);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Read straight after the insert, before another statement can alter the count: 1 means the row
  // went in, 0 that the key was already claimed.
  if (conn.changes() == 1) return ClaimOutcome{true, {}};
  auto existing = resolve_existing(w, origin_actor, namespace_, key, digest);
  if (!existing) return fail(std::move(existing.error()));
  // The outer result has succeeded here; the empty optional inside means the lookup found no row
  // although the insert had just met one.
  if (!*existing)
    return fail(err::idempotency_conflict(
        std::string(namespace_), "",
        "claim row vanished between ON CONFLICT and read-back (engine invariant violation — retry; if it persists, "
        "the claims table is being mutated outside the engine)"));
  return ClaimOutcome{false, std::move(**existing)};
}

}  // namespace velmoradb
