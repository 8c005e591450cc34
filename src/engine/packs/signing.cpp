/*
 * Signs and verifies packs with Ed25519, and hashes a pack's memories into the digest that its
 * manifest carries. A signature covers the bytes pack_signing_payload builds from the manifest;
 * the rows are covered only through the content_digest string among them, so the digest must be
 * stored before sign_pack runs, as seal_pack does. Signing decodes a hex seed, makes an OpenSSL
 * key from it and returns hex. Verification decodes key and signature, checks the key's curve
 * point, and only then asks OpenSSL.
 */
#include "engine/packs/signing.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/rng.hpp"

namespace velmoradb {

namespace {

constexpr const char* kSecretKeyMsg = "secret key must be 64 hex chars (32 bytes)";

// Least significant byte first, whatever the machine's own order: 258 becomes 02 01 00 00 00 00 00
// 00. Signatures depend on this layout.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int idx = 0; idx < 8; ++idx) out.push_back(static_cast<std::uint8_t>(v >> (8 * idx)));
}
// The length in front keeps neighbouring fields apart: "ab" then "c" and "a" then "bc" give
// different bytes.
void put_text(Bytes& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// An absent value is written like an empty one, as a zero length with no bytes, so the fields
// after it keep their order.
void put_opt_text(Bytes& out, const std::optional<std::string>& s) { put_text(out, s ? std::string_view(*s) : ""); }

// Same byte layout as put_u64, fed straight to the hasher instead of a buffer.
void feed_u64(Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int idx = 0; idx < 8; ++idx) b[idx] = static_cast<std::uint8_t>(v >> (8 * idx));
  h.update(ByteView(b));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A secret seed held for one operation and wiped when it goes, on every path. OpenSSL keeps
// its own expanded copy inside the EVP_PKEY and clears it when the key is freed.
struct Seed {
  std::array<std::uint8_t, 32> bytes{};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object whose life is
  // ending.
  ~Seed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fails unless the text is exactly 64 hex digits, which also keeps the 32-byte copy in bounds. The
// decoded heap buffer is wiped here, since Seed's destructor covers only its own array.
bool decode_seed(std::string_view hex, Seed& out) {
  auto raw = decode_hex_exact(hex, 32);
  if (!raw) return false;
  std::memcpy(out.bytes.data(), raw->data(), 32);
  OPENSSL_cleanse(raw->data(), raw->size());
  return true;
}

PkeyPtr private_key(const Seed& seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data(), seed.bytes.size()));
}

std::string public_hex(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) return {};
  return hex_encode(ByteView(pub));
}

std::optional<std::string> sign_with(EVP_PKEY* key, ByteView data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL takes the
  // message in one call rather than in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return std::nullopt;
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != 64) return std::nullopt;
  return hex_encode(ByteView(sig));
}

// RFC 8032 verification (S below the group order, R recomputed and compared) of a key whose
// point was checked already.
bool verify_with(ByteView pub, ByteView data, ByteView sig) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors;
  // everything but 1 counts as not verified.
  const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  // A failed check can leave entries in OpenSSL's per-thread error queue, where a later call on
  // this thread could take them for its own.
  ERR_clear_error();
  return rc == 1;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

// Odd lengths are refused before decoding, and the decoded size must match: 64 digits pass for 32
// bytes, 62 or 66 do not.
std::optional<Bytes> decode_hex_exact(std::string_view text, std::size_t bytes) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto raw = hex_decode(text);
  if (!raw || raw->size() != bytes) return std::nullopt;
  return std::move(*raw);
}

// Returns no value for an acceptable key, otherwise the reason for refusing it. It recovers x^2
// from y by the curve equation and requires a square root to exist.
std::optional<std::string> ed25519_point_fault(ByteView key) {
  constexpr const char* kNotAPoint = "signature error: Cannot decompress Edwards point";
  if (key.size() != 32) return kNotAPoint;
  // y is the little-endian value of the 255 low bits; the top bit is the sign of x.
  std::array<std::uint8_t, 32> be{};
  // BN_bin2bn reads big-endian, so the key is reversed: key[31], which holds the sign bit, lands
  // in be[0].
  for (std::size_t idx = 0; idx < 32; ++idx) be[idx] = key[31 - idx];
  const bool x_odd = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr p(BN_new()), y(BN_bin2bn(be.data(), 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()),
      x2(BN_new()), x(BN_new()), one(BN_new());
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !x || !one) return kNotAPoint;
  // p = 2^255 - 19, d = -121665 / 121666 mod p
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return kNotAPoint;  // a y at or above p is not canonical
  BN_set_word(t.get(), 121666);
  if (BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) == nullptr) return kNotAPoint;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Negates the quotient, because d is -121665 / 121666.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return kNotAPoint;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x^2 is zero when y is 1 or p - 1. For y = 1, u is 0 and so is x; with the sign bit clear the
  // encoding is canonical, yet the point is refused below as small-order.
  if (BN_is_zero(x2.get())) {
    BN_zero(x.get());
  } else {
    if (BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) == nullptr) {
      ERR_clear_error();
      return kNotAPoint;
    }
    // Squaring the root again confirms that x^2 really has one, so a y with no point on the curve
    // does not pass.
    BnPtr check(BN_new());
    BN_mod_sqr(check.get(), x.get(), p.get(), ctx.get());
    if (BN_cmp(check.get(), x2.get()) != 0) return kNotAPoint;
  }
  if (BN_is_zero(x.get()) && x_odd) return kNotAPoint;  // -0 is not a canonical encoding
  // Small order (1, 2, 4 or 8): x = 0 (orders 1 and 2), y = 0 (order 4), or x^2 + y^2 = 0, the
  // points whose double has y = 0 (order 8).
  BN_mod_add(t.get(), x2.get(), t.get(), p.get(), ctx.get());
  // t still held y^2 before the addition above, so it now holds x^2 + y^2.
  if (BN_is_zero(x.get()) || BN_is_zero(y.get()) || BN_is_zero(t.get())) return std::string("small-order point");
  return std::nullopt;
}

// Hashes a tag, then each live row as length and bytes of rid and text, and returns the digest
// with the row count. ORDER BY rid makes the result independent of how the rows lie in the file,
// so the VACUUM that seal_pack runs afterwards does not change it. With no live rows the digest
// covers the tag alone and the count is 0.
Result<std::pair<std::string, std::uint64_t>> pack_content_digest(Connection& conn) {
  auto st = conn.prepare_uncached(
      "SELECT rid, text FROM memories WHERE consolidation_status != 'tombstoned' ORDER BY rid");
  if (!st) return fail(st.error());
  Blake3Hasher h;
  h.update(kPackDigestTag);
  std::uint64_t rows = 0;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (row.column_type(0) != SQLITE_TEXT || row.column_type(1) != SQLITE_TEXT)
      return fail(err::database("memories.rid and memories.text must be text"));
    const std::string_view rid = row.text_view(0);
    if (utf8_error(rid)) return fail(err::database("memories.rid is not valid UTF-8"));
    feed_u64(h, rid.size());
    h.update(rid);
    const std::string_view text = row.text_view(1);
    if (utf8_error(text)) return fail(err::database("memories.text is not valid UTF-8"));
    feed_u64(h, text.size());
    h.update(text);
    ++rows;
    return {};
  });
  if (!walked) return fail(walked.error());
  const Blake3Digest d = h.finalize();
  return std::pair<std::string, std::uint64_t>("blake3:" + hex_encode(ByteView(d)), rows);
}

// Field order, length prefixes and tag are all part of what is signed, so changing any of them
// invalidates existing signatures. The publisher key and the signature are left out, which lets
// sign_pack fill them in without altering the signed bytes.
Bytes pack_signing_payload(const PackManifest& m) {
  Bytes out;
  out.reserve(256);
  out.insert(out.end(), kPackSignatureTag.begin(), kPackSignatureTag.end());
  put_text(out, m.origin);
  put_text(out, m.name);
  put_text(out, m.version);
  put_opt_text(out, m.namespace_);
  put_opt_text(out, m.content_digest);
  put_opt_text(out, m.embedder.name);
  put_opt_text(out, m.embedder.digest);
  // Numbers get a length prefix too, here 8, so that they are framed like the text fields.
  put_u64(out, 8);
  put_u64(out, m.embedder.dim);
  put_u64(out, 8);
  put_u64(out, m.corpus_rows);
  put_u64(out, 8);
  // The count marks where the list ends. Without it, rules {a, b} with no topics and rule {a} with
  // topic {b} would give the same bytes.
  put_u64(out, m.constitution.size());
  for (const std::string& rule : m.constitution) put_text(out, rule);
  put_u64(out, 8);
  put_u64(out, m.coverage.size());
  for (const std::string& topic : m.coverage) put_text(out, topic);
  // An absent recommendation adds no bytes at all, and a present one is preceded by its name, so
  // the two cannot be mistaken for each other.
  if (m.recommended_top_k) {
    put_text(out, "recommended_top_k");
    put_u64(out, 8);
    put_u64(out, *m.recommended_top_k);
  }
  if (m.recommended_min_similarity) {
    put_text(out, "recommended_min_similarity");
    put_u64(out, 8);
    std::uint64_t bits = 0;
    // The stored bit pattern is signed, not a decimal text, so no rounding or formatting enters
    // the payload.
    std::memcpy(&bits, &*m.recommended_min_similarity, sizeof bits);
    put_u64(out, bits);
  }
  return out;
}

// An unsigned manifest is a success with an empty optional, a verified one yields the publisher
// key, and anything else is an error. Callers must therefore tell unsigned from verified by the
// optional. The digest is taken as the manifest states it and is not recomputed from the rows
// here.
Result<std::optional<std::string>> verify_pack_signature(const PackManifest& m, const std::string& pack_id) {
  if (!m.publisher_pubkey && !m.signature) return std::optional<std::string>();
  auto invalid = [&](std::string detail) { return fail(err::pack_signature_invalid(pack_id, std::move(detail))); };
  if (!m.publisher_pubkey || !m.signature) return invalid("manifest carries a publisher key or signature but not both");
  auto key = decode_hex_exact(*m.publisher_pubkey, 32);
  if (!key) return invalid("publisher key is not 32 hex-encoded bytes");
  auto sig = decode_hex_exact(*m.signature, 64);
  if (!sig) return invalid("signature is not 64 hex-encoded bytes");
  if (auto fault = ed25519_point_fault(*key)) return invalid("publisher key is not a valid Ed25519 point: " + *fault);
  if (!verify_with(*key, pack_signing_payload(m), *sig))
    return invalid("Ed25519 verification failed over the canonical manifest payload");
  return std::optional<std::string>(*m.publisher_pubkey);
}

// Replaces any earlier key and signature in the pack's manifest and returns the public key. The
// signature is computed before the read-write open, so a bad key or a failed signing ends the call
// first. A path like file:a is opened as ./file:a, which keeps SQLite from reading it as a URI.
Result<std::string> sign_pack(const std::string& path, std::string_view secret_key_hex) {
  Seed seed;
  if (!decode_seed(secret_key_hex, seed))
    return fail(err::invalid_input(std::string(kSecretKeyMsg) + "; generate one with generate_pack_keypair()"));
  PkeyPtr key = private_key(seed);
  if (!key) return fail(err::invalid_input(kSecretKeyMsg));
  const std::string pub = public_hex(key.get());
  auto manifest = read_pack_manifest(path);
  if (!manifest) return fail(manifest.error());
  manifest->publisher_pubkey = pub;
  manifest->signature.reset();
  auto sig = sign_with(key.get(), pack_signing_payload(*manifest));
  if (!sig) return fail(err::invalid_input("Ed25519 signing failed"));
  manifest->signature = std::move(*sig);
  // A plain read-write open (no create): the file was just read as a pack.
  auto conn = Connection::open(path.rfind("file:", 0) == 0 ? "./" + path : path, SQLITE_OPEN_READWRITE);
  if (!conn) return fail(err::pack_open_failed(path, conn.error().message));
  PackFileWriter pack(*conn);
  if (auto st = store_pack_manifest(pack, *manifest); !st) return fail(st.error());
  return pub;
}

Result<std::string> sign_bytes(std::string_view secret_key_hex, ByteView data) {
  Seed seed;
  if (!decode_seed(secret_key_hex, seed)) return fail(err::invalid_input(kSecretKeyMsg));
  PkeyPtr key = private_key(seed);
  if (!key) return fail(err::invalid_input(kSecretKeyMsg));
  auto sig = sign_with(key.get(), data);
  if (!sig) return fail(err::invalid_input("Ed25519 signing failed"));
  return std::move(*sig);
}

// Malformed or refused keys and malformed signatures are errors; a well-formed signature that does
// not match is a successful result holding false. Callers must check both.
Result<bool> verify_bytes(std::string_view pubkey_hex, ByteView data, std::string_view signature_hex) {
  auto key = decode_hex_exact(pubkey_hex, 32);
  if (!key) return fail(err::invalid_input("public key must be 64 hex chars (32 bytes)"));
  auto sig = decode_hex_exact(signature_hex, 64);
  if (!sig) return fail(err::invalid_input("signature must be 128 hex chars (64 bytes)"));
  if (auto fault = ed25519_point_fault(*key)) return fail(err::invalid_input("invalid Ed25519 key: " + *fault));
  return verify_with(*key, data, *sig);
}

// Returns the secret first and the public key second. Any 32 random bytes are a valid Ed25519
// seed, so no value has to be drawn again.
Result<std::pair<std::string, std::string>> generate_pack_keypair() {
  Seed seed;
  secure_random_bytes(seed.bytes);
  PkeyPtr key = private_key(seed);
  if (!key) return fail(err::invalid_input("could not derive an Ed25519 key pair"));
  std::string secret = hex_encode(ByteView(seed.bytes));
  return std::pair<std::string, std::string>(std::move(secret), public_hex(key.get()));
}

Result<std::string> pubkey_of(std::string_view secret_key_hex) {
  Seed seed;
  if (!decode_seed(secret_key_hex, seed)) return fail(err::invalid_input(kSecretKeyMsg));
  PkeyPtr key = private_key(seed);
  if (!key) return fail(err::invalid_input(kSecretKeyMsg));
  return public_hex(key.get());
}

}  // namespace velmoradb
