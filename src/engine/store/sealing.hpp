// Field sealing and envelope encryption.
//
// An encrypted store seals the content columns its writers name (memory text and metadata as
// sealed texts, embeddings as sealed blobs) and its op-log payloads with AES-256-GCM under a
// random 32-byte data key (DEK). Only the DEK, sealed under the caller's 32-byte master key,
// is stored (meta `encrypted_dek`, Base64); the master key never is.
//
// Formats (fixed: stored data depends on them):
//   sealed blob    = nonce (12 random bytes) || ciphertext (len of plaintext) || tag (16)
//                    no associated data; always 28 bytes longer than the plaintext
//   sealed text    = standard padded Base64 of the sealed blob of the UTF-8 bytes
//   sealed payload = "ENCv1:" + sealed text of the payload JSON
//   wrapped DEK    = sealed blob of the DEK under the master key (60 bytes, 80 Base64 chars)
//
// Every failure is EngineError kind Encryption ("encryption error: <detail>"); nothing here
// retries, logs or falls back to the clear, and no message, event or log line ever carries
// key bytes, plaintext or ciphertext. Opening a value with the wrong key always fails
// authentication; it never yields wrong plaintext.
//
// Thread safety: a FieldCipher is immutable after construction and may be shared by any
// number of threads; each operation uses its own OpenSSL context and draws its nonce from
// OpenSSL's per-thread CSPRNG.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;
// The GCM bound on one message: 2^39 - 256 bits.
inline constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
inline constexpr std::string_view kSealedPayloadPrefix = "ENCv1:";

using KeyView = std::span<const std::uint8_t, kKeyBytes>;

// 32 bytes of key material that wipe themselves (OPENSSL_cleanse) when destroyed. Copies are
// allowed and each wipes itself. There is deliberately no way to print one.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(KeyView bytes);
  // std::nullopt unless `bytes` is exactly 32 bytes long.
  [[nodiscard]] static std::optional<SecretKey> from_bytes(ByteView bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  [[nodiscard]] KeyView view() const { return KeyView(bytes_); }
  [[nodiscard]] std::span<std::uint8_t, kKeyBytes> mutable_view() { return std::span<std::uint8_t, kKeyBytes>(bytes_); }
  // Constant-time comparison.
  bool operator==(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

// AES-256-GCM state for one key. Move-only so that key material is not copied about; a
// moved-from cipher holds a wiped key and must not be used.
class FieldCipher {
 public:
  explicit FieldCipher(KeyView key) : key_(key) {}
  FieldCipher(FieldCipher&& other) noexcept;
  FieldCipher& operator=(FieldCipher&& other) noexcept;
  FieldCipher(const FieldCipher&) = delete;
  FieldCipher& operator=(const FieldCipher&) = delete;
  ~FieldCipher() = default;  // key_ wipes itself

  [[nodiscard]] KeyView key() const { return key_.view(); }

 private:
  SecretKey key_;
};

[[nodiscard]] FieldCipher new_field_cipher(KeyView key);

// Sealed blob of `plaintext` under a fresh nonce. Fails with "encrypt failed" only for a
// plaintext beyond the GCM limit (or an OpenSSL failure).
[[nodiscard]] Result<Bytes> encrypt_bytes(const FieldCipher& cipher, ByteView plaintext);
// Opens a sealed blob. Fails with "ciphertext too short" below 12 bytes, and with
// "decrypt failed (wrong key?)" below 28 bytes, beyond the GCM limit, or when authentication
// fails (wrong key or altered bytes).
[[nodiscard]] Result<Bytes> decrypt_bytes(const FieldCipher& cipher, ByteView sealed);

// encrypt_bytes of the text's bytes, then Base64.
[[nodiscard]] Result<std::string> encrypt_text(const FieldCipher& cipher, std::string_view text);
// Strict Base64 decoding ("base64 decode: <fault>"), then decrypt_bytes, then a UTF-8 check
// ("invalid UTF-8: <fault>").
[[nodiscard]] Result<std::string> decrypt_text(const FieldCipher& cipher, std::string_view sealed);

// Encrypt-or-copy forms over the engine's optional cipher (nullptr: the store is not
// encrypted and the value is returned as it is).
[[nodiscard]] Result<std::string> encrypt_text_field(const FieldCipher* cipher, std::string_view text);
[[nodiscard]] Result<std::string> decrypt_text_field(const FieldCipher* cipher, std::string_view stored);
[[nodiscard]] Result<Bytes> encrypt_blob_field(const FieldCipher* cipher, ByteView bytes);
[[nodiscard]] Result<Bytes> decrypt_blob_field(const FieldCipher* cipher, ByteView stored);

// With a cipher: "ENCv1:" + encrypt_text(json). Without: the JSON unchanged.
[[nodiscard]] Result<std::string> seal_oplog_payload(const FieldCipher* cipher, std::string_view json);
// A stored payload that starts with "ENCv1:" is opened with the cipher (decrypt_text of the
// rest), or fails with "oplog payload is encrypted but this database was opened without a
// key" when there is none. Anything else, the empty text included, is returned unchanged, so
// rows written before a store was first encrypted stay readable.
[[nodiscard]] Result<std::string> open_oplog_payload(const FieldCipher* cipher, std::string_view stored);
// True when a stored payload is in the sealed form (what open_oplog_payload would open).
[[nodiscard]] bool is_sealed_oplog_payload(std::string_view stored);

// Free-text notes written about a record or a conflict (a correction's reason, a conflict's
// resolution note): on an encrypted store they are sealed like the texts they describe, in the
// op-log payload's form ("ENCv1:" + sealed text), because rows written before notes were sealed
// stay in the clear and must still read. Without a cipher the note is stored and read as it
// is. open_note_field with a cipher opens a value in the sealed form (its decrypt_text
// failures) and returns anything else unchanged; a note stored in the clear before sealing
// began that itself starts with "ENCv1:" therefore fails to open.
[[nodiscard]] Result<std::string> seal_note_field(const FieldCipher* cipher, std::string_view text);
[[nodiscard]] Result<std::optional<std::string>> seal_optional_note_field(const FieldCipher* cipher,
                                                                          const std::optional<std::string>& text);
[[nodiscard]] Result<std::string> open_note_field(const FieldCipher* cipher, std::string_view stored);

// A value the store looks up by equality that is sealed all the same (a learned category's
// name, a learned member's lookup form): with a cipher, "ENCv1:" + a sealed text whose nonce is
// derived from the text itself, so one text always seals to the same value under one store's
// key: SQL still finds it by equality and a UNIQUE column still holds. Opened with
// open_note_field. What it gives away is which stored values are equal, nothing of what they
// say. Without a cipher the text is returned as it is.
[[nodiscard]] Result<std::string> seal_lookup_field(const FieldCipher* cipher, std::string_view text);

// A fresh data key from the OS CSPRNG.
[[nodiscard]] SecretKey generate_dek();
// The sealed blob of `dek` under `master`.
[[nodiscard]] Result<Bytes> wrap_dek(KeyView master, KeyView dek);
// decrypt_bytes under `master`, then "DEK wrong length: expected 32, got {}" unless the
// plaintext is exactly 32 bytes.
[[nodiscard]] Result<SecretKey> unwrap_dek(KeyView master, ByteView wrapped);

// The data-key step of opening a store, on the writer connection (caller holds it; the meta
// table exists). Returns the store's cipher, or std::nullopt for an unencrypted store.
//  - No master key: fails with "database is encrypted but no master_key provided" when meta
//    `encryption_enabled` is exactly "1"; otherwise the store stays unencrypted.
//  - A master key and no `encrypted_dek`: creates a DEK, stores it wrapped and Base64 in
//    `encrypted_dek` and sets `encryption_enabled` to "1". This is the one-way switch of a
//    store to encrypted; the caller should run it inside its open transaction so that a
//    failure leaves neither row behind.
//  - A master key and a stored `encrypted_dek`: "DEK base64: <fault>" when it is not
//    canonical Base64, the unwrap_dek failures otherwise (a wrong master key fails with
//    "decrypt failed (wrong key?)"); nothing is rewritten.
// Meta reads and writes that fail are Database errors.
[[nodiscard]] Result<std::optional<FieldCipher>> open_data_key(Connection& writer, const SecretKey* master);

}  // namespace velmoradb
