/*
 * Seals and opens stored values with AES-256-GCM and manages the data key they are sealed under.
 * encrypt_bytes and seal_lookup_field choose the nonce differently, then share seal_under_nonce;
 * decrypt_bytes undoes both, because the nonce travels at the front of the blob. The text forms
 * wrap that core in Base64, and the payload, note and lookup forms put a marker in front, by which
 * open_oplog_payload tells sealed values from clear ones. open_data_key has to run before the
 * rest: it yields the cipher that the field functions take by pointer, null meaning an unencrypted
 * store.
 */
#include "engine/store/sealing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/rng.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kDecryptFailed = "decrypt failed (wrong key?)";
constexpr std::string_view kEncryptFailed = "encrypt failed";
// EVP update calls take an int length; larger messages go through in pieces of this size.
constexpr std::size_t kEvpPiece = std::size_t{1} << 30;

// Lets each early return below release its context; EVP_CIPHER_CTX_free also clears the key
// schedule held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Bytes that may hold plaintext of a failed open: wiped before they are freed.
void wipe(Bytes& b) {
  // The cleanse must come before clear(), which only sets the size to zero and would leave the
  // bytes in the heap. Unlike memset, OPENSSL_cleanse is not optimised away as a dead store.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Fetched once and kept for the life of the process: an implicit fetch on every init costs
// more than sealing a short field.
const EVP_CIPHER* aes_256_gcm() {
  // Initialisation of a function-local static runs once even with several threads. A null from a
  // failed fetch is kept too, so init_ctx tests for it on every call.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Returns a context ready for data, or null on any failure, which callers turn into their own
// encrypt or decrypt message. `nonce` must point to at least kNonceBytes readable bytes.
CtxPtr init_ctx(KeyView key, const std::uint8_t* nonce, bool encrypt) {
  const EVP_CIPHER* algo = aes_256_gcm();
  if (algo == nullptr) return nullptr;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  // Initialisation takes two steps: this one selects the cipher without key or nonce, because the
  // nonce length can only be set once the cipher is known and has to be set before the nonce is
  // read.
  if (EVP_CipherInit_ex(ctx.get(), algo, nullptr, nullptr, nullptr, enc) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    return nullptr;
  }
  // A null cipher argument keeps the one selected above; key and nonce are loaded now that the
  // length is settled.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, enc) != 1) return nullptr;
  return ctx;
}

// Runs the cipher over `in` into `out` (same length), piece by piece.
bool cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  // With 2.5 GiB of input the pieces are 1 GiB, 1 GiB and 0.5 GiB, and the context carries the GCM
  // state from one to the next. Empty input skips the loop and succeeds, so a null data pointer is
  // never passed to OpenSSL.
  std::size_t done = 0;
  while (done < len) {
    const std::size_t piece = std::min(kEvpPiece, len - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1) return false;
    // GCM is a stream mode: every input byte comes out at once.
    if (static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

// A missing row is a success holding nullopt, kept apart from a read error. open_data_key depends
// on the difference: an error taken for a missing key would make it create a new DEK over the
// stored one.
Result<std::optional<std::string>> read_meta(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return stmt->opt_text(0);
}

}  // namespace

SecretKey::SecretKey(KeyView bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// The length is checked before the KeyView is built, since a fixed-extent span made from a pointer
// and a count requires the count to be exactly kKeyBytes.
std::optional<SecretKey> SecretKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kKeyBytes) return std::nullopt;
  return SecretKey(KeyView(bytes.data(), kKeyBytes));
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kKeyBytes) == 0;
}

// SecretKey has no move of its own, so moving copies the bytes; the source is then overwritten so
// that the key lives on in one object only.
FieldCipher::FieldCipher(FieldCipher&& other) noexcept : key_(other.key_) { other.key_ = SecretKey(); }

FieldCipher& FieldCipher::operator=(FieldCipher&& other) noexcept {
  // Without this test a self-move would erase the key it is meant to keep.
  if (this != &other) {
    key_ = other.key_;
    other.key_ = SecretKey();
  }
  return *this;
}

FieldCipher new_field_cipher(KeyView key) { return FieldCipher(key); }

namespace {

// Seals `plaintext` under the nonce already written to the first kNonceBytes of `sealed`
// (sized kNonceBytes + plaintext + kTagBytes).
Status seal_under_nonce(const FieldCipher& cipher, ByteView plaintext, Bytes& sealed);

}  // namespace

Result<Bytes> encrypt_bytes(const FieldCipher& cipher, ByteView plaintext) {
  if (plaintext.size() > kGcmMaxPlaintext) return fail(err::encryption(std::string(kEncryptFailed)));
  // A 5-byte plaintext gives 33 bytes: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to 32.
  Bytes sealed(kNonceBytes + plaintext.size() + kTagBytes);
  // A nonce must never repeat under one key; 96 random bits keep that true far past any
  // number of values a store will seal.
  secure_random_bytes(std::span(sealed.data(), kNonceBytes));
  if (auto s = seal_under_nonce(cipher, plaintext, sealed); !s) return fail(s.error());
  return sealed;
}

namespace {

// Reads the nonce from the front of `sealed` and writes ciphertext and tag behind it, never
// touching the nonce itself. The caller must have sized the buffer and must not reuse a nonce for
// a different plaintext under the same key.
Status seal_under_nonce(const FieldCipher& cipher, ByteView plaintext, Bytes& sealed) {
  CtxPtr ctx = init_ctx(cipher.key(), sealed.data(), true);
  if (!ctx) return fail(err::encryption(std::string(kEncryptFailed)));
  std::uint8_t* body = sealed.data() + kNonceBytes;
  if (!cipher_update(ctx.get(), plaintext.data(), plaintext.size(), body)) {
    return fail(err::encryption(std::string(kEncryptFailed)));
  }
  int tail = 0;
  // Finalising computes the tag, so it must precede the tag request below. GCM has no bytes left
  // to emit here; the tail check confirms that nothing landed where the tag goes.
  if (EVP_CipherFinal_ex(ctx.get(), body + plaintext.size(), &tail) != 1 || tail != 0) {
    return fail(err::encryption(std::string(kEncryptFailed)));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + plaintext.size()) !=
      1) {
    return fail(err::encryption(std::string(kEncryptFailed)));
  }
  return {};
}

}  // namespace

Result<Bytes> decrypt_bytes(const FieldCipher& cipher, ByteView sealed) {
  if (sealed.size() < kNonceBytes) return fail(err::encryption("ciphertext too short"));
  // This keeps the subtraction below from wrapping around. Exactly 28 bytes is valid: the body
  // length is 0 and, if the tag verifies, the result is empty.
  if (sealed.size() < kSealOverhead) return fail(err::encryption(std::string(kDecryptFailed)));
  const std::size_t body_len = sealed.size() - kSealOverhead;
  if (body_len > kGcmMaxPlaintext) return fail(err::encryption(std::string(kDecryptFailed)));

  CtxPtr ctx = init_ctx(cipher.key(), sealed.data(), false);
  if (!ctx) return fail(err::encryption(std::string(kDecryptFailed)));
  // OpenSSL wants a writable tag buffer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + kNonceBytes + body_len, kTagBytes);
  // The expected tag has to be in the context before EVP_CipherFinal_ex, which does the
  // comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    return fail(err::encryption(std::string(kDecryptFailed)));
  }
  Bytes plain(body_len);
  // Finalising gets a block of its own because `plain` has no room past body_len.
  std::uint8_t scratch[16];
  int tail = 0;
  // Plaintext is released only after the tag verifies; unauthenticated output is wiped.
  if (!cipher_update(ctx.get(), sealed.data() + kNonceBytes, body_len, plain.data()) ||
      EVP_CipherFinal_ex(ctx.get(), scratch, &tail) != 1) {
    wipe(plain);
    return fail(err::encryption(std::string(kDecryptFailed)));
  }
  return plain;
}

Result<std::string> encrypt_text(const FieldCipher& cipher, std::string_view text) {
  auto sealed = encrypt_bytes(cipher, as_bytes(text));
  if (!sealed) return fail(sealed.error());
  return base64_encode(ByteView(*sealed));
}

Result<std::string> decrypt_text(const FieldCipher& cipher, std::string_view sealed) {
  auto raw = base64_decode(sealed);
  if (!raw) return fail(err::encryption(fmt::format("base64 decode: {}", raw.error())));
  auto plain = decrypt_bytes(cipher, *raw);
  if (!plain) return fail(plain.error());
  // The text is a second copy of the plaintext, so the buffer it came from is wiped at once,
  // before the UTF-8 check can return early.
  std::string text(as_text(*plain));
  wipe(*plain);
  if (auto bad = utf8_error(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return fail(err::encryption(fmt::format("invalid UTF-8: {}", *bad)));
  }
  return text;
}

Result<std::string> encrypt_text_field(const FieldCipher* cipher, std::string_view text) {
  if (cipher == nullptr) return std::string(text);
  return encrypt_text(*cipher, text);
}

Result<std::string> decrypt_text_field(const FieldCipher* cipher, std::string_view stored) {
  if (cipher == nullptr) return std::string(stored);
  return decrypt_text(*cipher, stored);
}

Result<Bytes> encrypt_blob_field(const FieldCipher* cipher, ByteView bytes) {
  if (cipher == nullptr) return Bytes(bytes.begin(), bytes.end());
  return encrypt_bytes(*cipher, bytes);
}

Result<Bytes> decrypt_blob_field(const FieldCipher* cipher, ByteView stored) {
  if (cipher == nullptr) return Bytes(stored.begin(), stored.end());
  return decrypt_bytes(*cipher, stored);
}

bool is_sealed_oplog_payload(std::string_view stored) { return stored.starts_with(kSealedPayloadPrefix); }

Result<std::string> seal_oplog_payload(const FieldCipher* cipher, std::string_view json) {
  if (cipher == nullptr) return std::string(json);
  auto sealed = encrypt_text(*cipher, json);
  if (!sealed) return fail(sealed.error());
  return std::string(kSealedPayloadPrefix) + *sealed;
}

// The marker is tested before the cipher, so clear values are returned with or without a key, and
// a missing key is an error only for a sealed value.
Result<std::string> open_oplog_payload(const FieldCipher* cipher, std::string_view stored) {
  if (!is_sealed_oplog_payload(stored)) return std::string(stored);
  if (cipher == nullptr) {
    return fail(err::encryption("oplog payload is encrypted but this database was opened without a key"));
  }
  return decrypt_text(*cipher, stored.substr(kSealedPayloadPrefix.size()));
}

Result<std::string> seal_note_field(const FieldCipher* cipher, std::string_view text) {
  return seal_oplog_payload(cipher, text);
}

Result<std::optional<std::string>> seal_optional_note_field(const FieldCipher* cipher,
                                                            const std::optional<std::string>& text) {
  // An absent note stays absent, while an empty one is passed on and, with a cipher, becomes a
  // sealed value; the two remain distinct in storage.
  if (!text) return std::optional<std::string>();
  auto sealed = seal_note_field(cipher, *text);
  if (!sealed) return fail(sealed.error());
  return std::optional<std::string>(std::move(*sealed));
}

Result<std::string> open_note_field(const FieldCipher* cipher, std::string_view stored) {
  // Without a key the store is not encrypted, so nothing in it was sealed: a note that merely
  // starts with the marker is the caller's own text.
  if (cipher == nullptr) return std::string(stored);
  return open_oplog_payload(cipher, stored);
}

Result<std::string> seal_lookup_field(const FieldCipher* cipher, std::string_view text) {
  if (cipher == nullptr) return std::string(text);
  if (text.size() > kGcmMaxPlaintext) return fail(err::encryption(std::string(kEncryptFailed)));
  // The nonce is a keyed hash of the text under a key of its own, derived from the data key:
  // one text always gets one nonce (so one sealed value), and two texts share a nonce only
  // by a collision of the hash, as unlikely as two random nonces meeting.
  constexpr std::string_view kLabel = "velmoradb lookup-field nonce key v1";
  // EVP_MAX_MD_SIZE leaves room for any digest; HMAC-SHA-256 fills 32 bytes and key_len reports
  // that, so only those bytes key the second HMAC.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> nonce_key{};
  unsigned int key_len = 0;
  const KeyView dek = cipher->key();
  if (HMAC(EVP_sha256(), dek.data(), static_cast<int>(dek.size()), reinterpret_cast<const unsigned char*>(kLabel.data()),
           kLabel.size(), nonce_key.data(), &key_len) == nullptr)
    return fail(err::encryption(std::string(kEncryptFailed)));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  const unsigned char* hashed = HMAC(EVP_sha256(), nonce_key.data(), static_cast<int>(key_len),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(),
                                     &digest_len);
  // Wiped before the result is tested, so that the failure path clears the derived key as well.
  OPENSSL_cleanse(nonce_key.data(), nonce_key.size());
  if (hashed == nullptr || digest_len < kNonceBytes) return fail(err::encryption(std::string(kEncryptFailed)));
  Bytes sealed(kNonceBytes + text.size() + kTagBytes);
  // The first 12 of the 32 digest bytes serve as the nonce. Changing the label, the hash or this
  // cut would give the same text a different sealed value, and equality lookups would miss the
  // rows already stored.
  std::memcpy(sealed.data(), digest.data(), kNonceBytes);
  const ByteView plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto s = seal_under_nonce(*cipher, plain, sealed); !s) return fail(s.error());
  // The nonce is stored in the blob as usual, so opening needs no knowledge of how it was derived.
  return std::string(kSealedPayloadPrefix) + base64_encode(ByteView(sealed));
}

SecretKey generate_dek() {
  SecretKey dek;
  secure_random_bytes(dek.mutable_view());
  return dek;
}

Result<Bytes> wrap_dek(KeyView master, KeyView dek) {
  const FieldCipher kek = new_field_cipher(master);
  return encrypt_bytes(kek, ByteView(dek));
}

Result<SecretKey> unwrap_dek(KeyView master, ByteView wrapped) {
  const FieldCipher kek = new_field_cipher(master);
  auto plain = decrypt_bytes(kek, wrapped);
  if (!plain) return fail(plain.error());
  auto dek = SecretKey::from_bytes(*plain);
  // Read before wipe(), which empties the buffer and would make the message report 0.
  const std::size_t got = plain->size();
  wipe(*plain);
  if (!dek) return fail(err::encryption(fmt::format("DEK wrong length: expected 32, got {}", got)));
  return *dek;
}

// With a master key, the presence of `encrypted_dek` alone decides between unwrapping and
// creating; `encryption_enabled` is consulted only when no master key is given.
Result<std::optional<FieldCipher>> open_data_key(Connection& writer, const SecretKey* master) {
  if (master == nullptr) {
    auto enabled = read_meta(writer, "encryption_enabled");
    if (!enabled) return fail(enabled.error());
    if (*enabled == "1") return fail(err::encryption("database is encrypted but no master_key provided"));
    return std::optional<FieldCipher>{};
  }

  auto stored = read_meta(writer, "encrypted_dek");
  if (!stored) return fail(stored.error());
  if (stored->has_value()) {
    auto wrapped = base64_decode(**stored);
    if (!wrapped) return fail(err::encryption(fmt::format("DEK base64: {}", wrapped.error())));
    auto dek = unwrap_dek(master->view(), *wrapped);
    if (!dek) return fail(dek.error());
    return std::optional<FieldCipher>(new_field_cipher(dek->view()));
  }

  // The DEK is generated and wrapped before either row is written, so a failure here leaves meta
  // untouched.
  const SecretKey dek = generate_dek();
  auto wrapped = wrap_dek(master->view(), dek.view());
  if (!wrapped) return fail(wrapped.error());
  {
    // The wrapped key is written before the flag. With this row in place, a later open under the
    // same master key recovers the DEK even if the flag row is missing.
    auto put = writer.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('encrypted_dek', ?1)");
    if (!put) return fail(put.error());
    put->bind(1, base64_encode(ByteView(*wrapped)));
    if (auto done = put->exec(); !done) return fail(done.error());
  }
  {
    auto put = writer.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('encryption_enabled', '1')");
    if (!put) return fail(put.error());
    if (auto done = put->exec(); !done) return fail(done.error());
  }
  return std::optional<FieldCipher>(new_field_cipher(dek.view()));
}

}  // namespace velmoradb
