// The proofs a pack carries about itself: the content digest over its live (rid, text) pairs,
// and an Ed25519 publisher signature over a canonical message built from the manifest's
// fields (never its JSON text, so re-serialising a manifest keeps the signature valid). Also
// the small key toolkit (key pairs, byte signing) that needs no engine.
//
// Both the digest and the signed message are part of the file format: their tags, field order
// and length prefixes must never change.
//
// Public keys are checked beyond what a plain verify does: the 32 bytes must decode to a curve
// point with a canonical y, and the point must not be of small order (such a key verifies
// signatures that prove nothing about who made them).
//
// Thread safety: pure functions over their arguments, except sign_pack, which writes the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/packs/manifest.hpp"

namespace velmoradb {

// Domain-separation tags, fed first and without a length: 25 and 21 bytes.
inline constexpr std::string_view kPackDigestTag = "velmoradb.pack.content.v1";
inline constexpr std::string_view kPackSignatureTag = "velmoradb.pack.sig.v1";

// "blake3:" + 64 lower-case hex digits over every row of memories whose consolidation_status is
// not 'tombstoned' (NULL never passes), in rid byte order, and the number of rows hashed.
// Database when the read fails or a rid or text is not UTF-8 text. Streams the rows.
[[nodiscard]] Result<std::pair<std::string, std::uint64_t>> pack_content_digest(Connection& conn);

// The canonical signed message of a manifest.
[[nodiscard]] Bytes pack_signing_payload(const PackManifest& m);

// Nothing for an unsigned pack; the manifest's publisher key text unchanged when the signature
// verifies; PackSignatureInvalid (pack id, detail) otherwise.
[[nodiscard]] Result<std::optional<std::string>> verify_pack_signature(const PackManifest& m, const std::string& pack_id);

// Signs the pack at `path` in place with `secret_key_hex` and returns the public key hex.
// InvalidInput (a malformed key, before the file is touched), the errors of read_pack_manifest,
// PackOpenFailed when the file cannot be opened for writing, Database when the write fails.
[[nodiscard]] Result<std::string> sign_pack(const std::string& path, std::string_view secret_key_hex);

// The 128-hex-digit signature of `data`. InvalidInput for a malformed key.
[[nodiscard]] Result<std::string> sign_bytes(std::string_view secret_key_hex, ByteView data);
// Whether `signature_hex` verifies over `data`. InvalidInput for a malformed key or signature
// text, and for a key that is not a usable curve point; a signature that merely does not
// verify is false, never an error.
[[nodiscard]] Result<bool> verify_bytes(std::string_view pubkey_hex, ByteView data, std::string_view signature_hex);
// A fresh (secret, public) pair from the operating system's random source, hex. Database-free:
// fails with InvalidInput only when the random source fails.
[[nodiscard]] Result<std::pair<std::string, std::string>> generate_pack_keypair();
// The public key hex of a secret key. InvalidInput for a malformed key.
[[nodiscard]] Result<std::string> pubkey_of(std::string_view secret_key_hex);

// Why 32 bytes are not a usable public key ("Cannot decompress Edwards point", "small-order
// point"), or nothing when they are.
[[nodiscard]] std::optional<std::string> ed25519_point_fault(ByteView key);

// Hex of exactly `bytes` bytes (either case), or nothing.
[[nodiscard]] std::optional<Bytes> decode_hex_exact(std::string_view text, std::size_t bytes);

}  // namespace velmoradb
