/*
 * Checks AES-GCM sealing from raw bytes up to the key a database is opened with. A raw seal is
 * nonce, ciphertext and tag; a text seal is the base64 of that, and oplog and lookup seals put
 * ENCv1: in front. A null cipher pointer stands for an unencrypted database, so clear values then
 * pass through unchanged. The data key is itself sealed under a master key, kept as base64 in the
 * meta table and unwrapped on later opens. The last tests drive open_data_key against an in-memory
 * database, where the state left by one open decides the outcome of the next.
 */
#include "engine/store/sealing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/diag.hpp"

namespace velmoradb {
namespace {

// Bytes count up from fill, so key_of(3) starts 3, 4, 5 and key_of(4) starts 4, 5, 6: neighbouring
// fills differ at each position. Sums above 255 wrap in the cast.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kKeyBytes> raw{};
  for (std::size_t byte_idx = 0; byte_idx < raw.size(); ++byte_idx) {
    raw[byte_idx] = static_cast<std::uint8_t>(fill + byte_idx);
  }
  return SecretKey(KeyView(raw));
}

Bytes unhex(std::string_view hex) { return hex_decode(hex).value(); }

// Padded base64 turns each started group of 3 bytes into 4 characters: 28 bytes give 30 / 3 * 4 =
// 40, and 35 bytes give 37 / 3 * 4 = 48, because the division drops the remainder.
std::size_t base64_len(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

template <class T>
std::string error_text(const Result<T>& r) {
  // A success becomes a marker that matches no expected message, so a comparison with an error
  // text fails readably and error() is not touched on a result that has none.
  return r.has_value() ? std::string("<ok>") : r.error().message;
}

TEST(Sealing, KnownAnswerLayoutIsNonceCiphertextTag) {
  // AES-256-GCM reference cases with an all-zero key and nonce, no associated data.
  const FieldCipher cipher = new_field_cipher(KeyView(SecretKey().view()));
  struct Case {
    const char* name;
    std::string_view plain_hex;
    std::string_view sealed_hex;
  };
  const Case cases[] = {
      {"empty", "", "000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b"},
      {"one_block", "00000000000000000000000000000000",
       "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only opening can be held against fixed vectors. Sealing picks a new nonce on each call, so
    // its output cannot be predicted.
    auto plain = decrypt_bytes(cipher, unhex(c.sealed_hex));
    ASSERT_TRUE(plain.has_value()) << error_text(plain);
    EXPECT_EQ(*plain, unhex(c.plain_hex));
  }
}

TEST(Sealing, BytesAndTextRoundTripWithFixedOverhead) {
  const FieldCipher cipher = new_field_cipher(key_of(1).view());
  // The lengths sit on both sides of the 16-byte AES block, plus the empty input and one that
  // spans many blocks.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(len);
    Bytes plain(len);
    // The cast keeps the product modulo 256, so index 37 gives 259 and stores 3. As 7 is odd, the
    // pattern repeats only after 256 bytes, which would expose swapped or repeated blocks.
    for (std::size_t byte_idx = 0; byte_idx < len; ++byte_idx) plain[byte_idx] = static_cast<std::uint8_t>(byte_idx * 7);
    auto sealed = encrypt_bytes(cipher, plain);
    ASSERT_TRUE(sealed.has_value());
    // The overhead is a 12-byte nonce plus a 16-byte tag. GCM adds no block padding, so it does
    // not depend on the length.
    EXPECT_EQ(sealed->size(), len + 28);
    auto opened = decrypt_bytes(cipher, *sealed);
    ASSERT_TRUE(opened.has_value()) << error_text(opened);
    EXPECT_EQ(*opened, plain);

    const std::string text(len, 'x');
    auto sealed_text = encrypt_text(cipher, text);
    ASSERT_TRUE(sealed_text.has_value());
    EXPECT_EQ(sealed_text->size(), base64_len(12 + len + 16));
    EXPECT_EQ(decrypt_text(cipher, *sealed_text).value_or("<failed>"), text);
  }

  auto empty = encrypt_text(cipher, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 40u);

  // Holds UTF-8 sequences of two, three and four bytes, to show that the check on decrypted text
  // accepts multi-byte characters.
  const std::string unicode = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80";
  EXPECT_EQ(decrypt_text(cipher, encrypt_text(cipher, unicode).value()).value_or("<failed>"), unicode);
}

TEST(Sealing, FreshNonceEverySeal) {
  const FieldCipher cipher = new_field_cipher(key_of(2).view());
  const std::string a = encrypt_text(cipher, "same text").value();
  const std::string b = encrypt_text(cipher, "same text").value();
  EXPECT_NE(a, b);
  // 16 base64 characters decode to exactly 12 bytes, so this compares the nonces alone, with no
  // ciphertext bits mixed in.
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));  // the nonce leads
  EXPECT_EQ(decrypt_text(cipher, a).value_or(""), "same text");
  EXPECT_EQ(decrypt_text(cipher, b).value_or(""), "same text");
}

TEST(Sealing, WrongKeyAndEveryAlteredByteAreRefused) {
  const FieldCipher cipher = new_field_cipher(key_of(3).view());
  const FieldCipher other = new_field_cipher(key_of(4).view());
  const Bytes sealed = encrypt_bytes(cipher, as_bytes("the memory text")).value();

  auto wrong = decrypt_bytes(other, sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::Encryption);
  EXPECT_EQ(wrong.error().message, "encryption error: decrypt failed (wrong key?)");
  // The text path gives the same message: the base64 is valid, so the refusal comes from the tag
  // check behind it.
  EXPECT_EQ(error_text(decrypt_text(other, encrypt_text(cipher, "t").value())),
            "encryption error: decrypt failed (wrong key?)");

  // Nonce, ciphertext and tag are all covered: flipping any bit of any byte fails.
  for (std::size_t byte_idx = 0; byte_idx < sealed.size(); ++byte_idx) {
    Bytes altered = sealed;
    // Each round alters a new copy, so exactly one bit differs from the good seal. With 15 bytes
    // of text the seal has 43 bytes: 0 to 11 are the nonce, 12 to 26 the ciphertext and 27 to 42
    // the tag.
    altered[byte_idx] ^= 0x01;
    EXPECT_EQ(error_text(decrypt_bytes(cipher, altered)), "encryption error: decrypt failed (wrong key?)")
        << "byte " << byte_idx;
  }
}

TEST(Sealing, ShortInputs) {
  const FieldCipher cipher = new_field_cipher(key_of(5).view());
  // No length below 28 can hold both nonce and tag. At 11 bytes the nonce is incomplete and the
  // input is called too short; from 12 on the nonce can be read, and the missing tag shows up as a
  // failed decrypt.
  for (std::size_t len = 0; len < 28; ++len) {
    SCOPED_TRACE(len);
    const Bytes blob(len, 0xAA);
    const char* want =
        len < 12 ? "encryption error: ciphertext too short" : "encryption error: decrypt failed (wrong key?)";
    EXPECT_EQ(error_text(decrypt_bytes(cipher, blob)), want);
  }
}

TEST(Sealing, DecryptTextRefusals) {
  const FieldCipher cipher = new_field_cipher(key_of(6).view());
  const std::string good = encrypt_text(cipher, "hello!!").value();  // 35 bytes: 48 chars, one '='
  ASSERT_EQ(good.size(), 48u);
  ASSERT_EQ(good.back(), '=');

  std::string changed = good;
  // Character 20 lies past the 16 that encode the nonce, so it alters ciphertext. The replacement
  // is still a base64 symbol, which lets the input pass decoding and reach the tag check.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  std::string stray_bits = good;
  // The last symbol before '=' carries 2 unused bits; setting them breaks canonical form only.
  stray_bits[46] = stray_bits[46] == 'A' ? 'B' : static_cast<char>(stray_bits[46] ^ 0x01);

  // Raw bytes that are not UTF-8, sealed directly.
  const Bytes not_utf8 = {'o', 'k', 0xFF};
  const std::string sealed_not_utf8 = base64_encode(ByteView(encrypt_bytes(cipher, not_utf8).value()));

  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The messages show the order of the checks: base64 form, then seal length, then tag, then
  // UTF-8. With '=' replaced by 'A' the length is still 48, but it decodes to 36 bytes instead of
  // 35, so the final 16 are no longer the tag.
  const Case cases[] = {
      {"one_char_changed", changed, "encryption error: decrypt failed (wrong key?)"},
      {"trailing_newline", good + "\n", "encryption error: base64 decode: invalid length 49 (not a multiple of 4)"},
      {"inner_space", good.substr(0, 10) + " " + good.substr(11),
       "encryption error: base64 decode: invalid byte 0x20 at offset 10"},
      {"padding_dropped", good.substr(0, 47) + "A", "encryption error: decrypt failed (wrong key?)"},
      {"stray_bits", stray_bits, "encryption error: base64 decode: non-zero trailing bits at offset 46"},
      {"empty", "", "encryption error: ciphertext too short"},
      {"not_utf8", sealed_not_utf8, "encryption error: invalid UTF-8: invalid lead byte 0xff at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decrypt_text(cipher, c.in)), c.want);
  }
}

TEST(Sealing, OplogPayloadPrefixRules) {
  const FieldCipher cipher = new_field_cipher(key_of(7).view());
  const std::string json = R"({"rid":"r1","text":"x"})";

  EXPECT_EQ(seal_oplog_payload(nullptr, json).value(), json);
  const std::string sealed = seal_oplog_payload(&cipher, json).value();
  ASSERT_TRUE(sealed.starts_with("ENCv1:"));
  // The JSON has 23 bytes, so the seal has 51, its base64 68 characters, and the whole payload 74
  // with the prefix.
  EXPECT_EQ(sealed.size(), 6 + base64_len(12 + json.size() + 16));
  EXPECT_EQ(open_oplog_payload(&cipher, sealed).value_or(""), json);

  struct Case {
    const char* name;
    const FieldCipher* cipher;
    std::string stored;
    std::string want;  // the opened payload, or the error text
    bool ok;
  };
  // Only the full prefix, colon included, marks a payload as sealed; other text comes back as it
  // is, even when a cipher is given. Without a cipher the prefix alone is enough for a refusal,
  // before the rest is decoded.
  const Case cases[] = {
      {"clear_with_cipher", &cipher, json, json, true},
      {"clear_without_cipher", nullptr, json, json, true},
      {"empty", &cipher, "", "", true},
      {"prefix_without_colon", &cipher, "ENCv1", "ENCv1", true},
      {"other_version", &cipher, "ENCv2:abcd", "ENCv2:abcd", true},
      {"bare_prefix", &cipher, "ENCv1:", "encryption error: ciphertext too short", false},
      {"sealed_without_cipher", nullptr, sealed,
       "encryption error: oplog payload is encrypted but this database was opened without a key", false},
      {"bare_prefix_without_cipher", nullptr, "ENCv1:",
       "encryption error: oplog payload is encrypted but this database was opened without a key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_oplog_payload(c.cipher, c.stored);
    ASSERT_EQ(r.has_value(), c.ok) << error_text(r);
    EXPECT_EQ(r.has_value() ? *r : r.error().message, c.want);
  }
}

TEST(Sealing, FieldOperationsCopyWithoutCipher) {
  const FieldCipher cipher = new_field_cipher(key_of(8).view());
  EXPECT_EQ(encrypt_text_field(nullptr, "plain").value(), "plain");
  EXPECT_EQ(decrypt_text_field(nullptr, "plain").value(), "plain");
  const Bytes blob = {1, 2, 3};
  EXPECT_EQ(encrypt_blob_field(nullptr, blob).value(), blob);
  EXPECT_EQ(decrypt_blob_field(nullptr, blob).value(), blob);

  const std::string stored = encrypt_text_field(&cipher, "secret").value();
  EXPECT_NE(stored, "secret");
  EXPECT_EQ(decrypt_text_field(&cipher, stored).value(), "secret");
  const Bytes stored_blob = encrypt_blob_field(&cipher, blob).value();
  // The stored blob grows from 3 to 31 bytes, so code that reads the column cannot take its size
  // for the plain size.
  EXPECT_EQ(stored_blob.size(), blob.size() + 28);
  EXPECT_EQ(decrypt_blob_field(&cipher, stored_blob).value(), blob);
}

// A lookup seal is one value per text under one key (so SQL equality and UNIQUE hold on it),
// different for different texts and under another key, and opens like a note.
TEST(Sealing, LookupFieldIsOneValuePerTextAndKey) {
  const FieldCipher cipher = new_field_cipher(key_of(10).view());
  const FieldCipher other = new_field_cipher(key_of(11).view());
  EXPECT_EQ(seal_lookup_field(nullptr, "postgres").value(), "postgres");
  const std::string a = seal_lookup_field(&cipher, "postgres").value();
  EXPECT_TRUE(a.starts_with("ENCv1:"));
  EXPECT_EQ(a.find("postgres"), std::string::npos);
  // Unlike encrypt_text, sealing the same text again must give an identical string, or an equality
  // search in SQL would miss the stored row.
  EXPECT_EQ(seal_lookup_field(&cipher, "postgres").value(), a);
  EXPECT_NE(seal_lookup_field(&cipher, "postgrest").value(), a);
  // Empty text and a single space must stay distinct: trimming before sealing would make them
  // collide under UNIQUE.
  EXPECT_NE(seal_lookup_field(&cipher, "").value(), seal_lookup_field(&cipher, " ").value());
  const std::string b = seal_lookup_field(&other, "postgres").value();
  EXPECT_NE(b, a);
  EXPECT_EQ(open_note_field(&cipher, a).value(), "postgres");
  EXPECT_EQ(open_note_field(&other, b).value(), "postgres");
  EXPECT_FALSE(open_note_field(&other, a).has_value());
  // Two texts never share a nonce (the first 12 bytes after the prefix).
  const auto nonce = [](const std::string& sealed) {
    return base64_decode(std::string_view(sealed).substr(6)).value();
  };
  const Bytes na = nonce(a);
  const Bytes nc = nonce(seal_lookup_field(&cipher, "mysql").value());
  // A repeatable seal cannot draw a random nonce, so the nonce has to vary with the text. Using
  // one nonce for two texts under the same key would break AES-GCM's secrecy and its
  // authentication.
  EXPECT_NE(Bytes(na.begin(), na.begin() + kNonceBytes), Bytes(nc.begin(), nc.begin() + kNonceBytes));
}

TEST(Sealing, MovedCipherKeepsWorking) {
  FieldCipher first = new_field_cipher(key_of(9).view());
  const std::string sealed = encrypt_text(first, "kept").value();
  FieldCipher second(std::move(first));
  EXPECT_EQ(decrypt_text(second, sealed).value_or(""), "kept");
  FieldCipher third = new_field_cipher(key_of(10).view());
  // third already holds another key, so move assignment has to replace it; if the old key stayed,
  // opening the seal would fail.
  third = std::move(second);
  EXPECT_EQ(decrypt_text(third, sealed).value_or(""), "kept");
}

TEST(Sealing, DataKeyWrapping) {
  const SecretKey master = key_of(11);
  const SecretKey dek = generate_dek();
  EXPECT_FALSE(dek == SecretKey());
  EXPECT_FALSE(dek == generate_dek());

  const Bytes wrapped = wrap_dek(master.view(), dek.view()).value();
  // 32 key bytes plus 28 of overhead make 60, and 60 / 3 * 4 gives the 80 characters checked next.
  EXPECT_EQ(wrapped.size(), 60u);
  EXPECT_EQ(base64_encode(ByteView(wrapped)).size(), 80u);
  auto back = unwrap_dek(master.view(), wrapped);
  ASSERT_TRUE(back.has_value()) << error_text(back);
  EXPECT_TRUE(*back == dek);

  EXPECT_EQ(error_text(unwrap_dek(key_of(12).view(), wrapped)), "encryption error: decrypt failed (wrong key?)");

  const FieldCipher master_cipher = new_field_cipher(master.view());
  const Bytes short_key(16, 0x42);
  // Sealing a 16-byte key directly under the master yields a wrap that authenticates, so
  // unwrap_dek has to check the length after decrypting.
  const Bytes wrapped_short = encrypt_bytes(master_cipher, short_key).value();
  EXPECT_EQ(error_text(unwrap_dek(master.view(), wrapped_short)),
            "encryption error: DEK wrong length: expected 32, got 16");
}

// SetUp gives each test its own in-memory database with an empty meta table, so no key state
// carries over between tests.
class DataKeyAtOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open_rw(":memory:");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)").has_value());
  }
  std::optional<std::string> meta(const char* key) {
    auto s = conn_.prepare("SELECT value FROM meta WHERE key = ?1");
    s->bind(1, key);
    // A missing row and a failed step both come back as nullopt.
    if (!s->step().value_or(false)) return std::nullopt;
    return s->opt_text(0);
  }
  Connection conn_;
};

TEST_F(DataKeyAtOpen, FirstKeyedOpenEncryptsAndLaterOpensReuseTheKey) {
  // Two layers are checked here: the outer result says whether the open succeeded, the inner
  // optional whether there is a cipher. An open without a key on a fresh database succeeds with no
  // cipher and leaves encryption_enabled unset.
  auto plain = open_data_key(conn_, nullptr);
  ASSERT_TRUE(plain.has_value()) << error_text(plain);
  EXPECT_FALSE(plain->has_value());
  EXPECT_FALSE(meta("encryption_enabled").has_value());

  const SecretKey master = key_of(20);
  // Created before the first keyed open, so it covers both the creation of the data key and its
  // reuse.
  diag::CaptureSink events;
  auto first = open_data_key(conn_, &master);
  ASSERT_TRUE(first.has_value()) << error_text(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(meta("encryption_enabled"), "1");
  const std::optional<std::string> stored_dek = meta("encrypted_dek");
  ASSERT_TRUE(stored_dek.has_value());
  EXPECT_EQ(stored_dek->size(), 80u);
  const std::string sealed = encrypt_text(**first, "memory").value();

  auto second = open_data_key(conn_, &master);
  ASSERT_TRUE(second.has_value()) << error_text(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(decrypt_text(**second, sealed).value_or(""), "memory");
  // Wrapping again, even with the same data key, would use a new nonce and change this text, so
  // equality shows the row was left alone.
  EXPECT_EQ(meta("encrypted_dek"), stored_dek);

  // Nothing about keys is ever reported.
  EXPECT_TRUE(events.events().empty());
}

TEST_F(DataKeyAtOpen, Refusals) {
  const SecretKey master = key_of(30);
  ASSERT_TRUE(open_data_key(conn_, &master).has_value());

  EXPECT_EQ(error_text(open_data_key(conn_, nullptr)),
            "encryption error: database is encrypted but no master_key provided");
  const SecretKey wrong = key_of(31);
  EXPECT_EQ(error_text(open_data_key(conn_, &wrong)), "encryption error: decrypt failed (wrong key?)");

  ASSERT_TRUE(conn_.exec("UPDATE meta SET value = 'not base64!' WHERE key = 'encrypted_dek'").has_value());
  // The text has 11 characters, and the length is checked before the space and '!' are looked at.
  // The DEK prefix tells this failure from a damaged field.
  EXPECT_EQ(error_text(open_data_key(conn_, &master)), "encryption error: DEK base64: invalid length 11 (not a multiple of 4)");
  EXPECT_EQ(meta("encrypted_dek"), "not base64!");  // never rewritten on failure
}

TEST_F(DataKeyAtOpen, OnlyExactlyOneMeansEncrypted) {
  ASSERT_TRUE(conn_.exec("INSERT INTO meta (key, value) VALUES ('encryption_enabled', '0')").has_value());
  // The row exists but holds '0', so its mere presence must not make a keyless open fail.
  auto r = open_data_key(conn_, nullptr);
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_FALSE(r->has_value());
}

TEST_F(DataKeyAtOpen, MissingMetaTableIsADatabaseError) {
  ASSERT_TRUE(conn_.exec("DROP TABLE meta").has_value());
  auto r = open_data_key(conn_, nullptr);
  ASSERT_FALSE(r.has_value());
  // A failed lookup must not pass for a missing flag, or a database whose state cannot be read
  // would open as unencrypted.
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb
