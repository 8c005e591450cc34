/*
 * Checks Ed25519 signing of memory packs from the bottom up: raw keys and signatures first, then
 * the byte payload built from a manifest, then verification of a manifest, the digest of the
 * stored rows, and last the signing of a sealed pack file. The layers feed each other: the payload
 * is what gets signed, and the content digest is one of the manifest fields. Failures come back as
 * results carrying a message, which many cases compare word for word, so rewording an error breaks
 * tests here. Pack files live in temporary directories.
 */
#include "engine/packs/signing.hpp"

#include <cctype>

#include <gtest/gtest.h>

#include "support/pack_store.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_manifest;
using testing_support::edit_pack;
using testing_support::TempDir;

// The cast to unsigned char matters because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Rfc8032Case {
  const char* name;
  const char* secret;
  const char* pub;
  const char* message_hex;
  const char* signature;
};
const Rfc8032Case kRfc8032[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(PackSigning, Rfc8032Vectors) {
  for (const Rfc8032Case& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    // For test1 the hex text is empty, so hex_decode must return an engaged, empty value for this
    // dereference to hold.
    const Bytes msg = *hex_decode(c.message_hex);
    EXPECT_EQ(pubkey_of(c.secret).value_or(""), c.pub);
    EXPECT_EQ(pubkey_of(upper(c.secret)).value_or(""), c.pub);
    EXPECT_EQ(sign_bytes(c.secret, msg).value_or(""), c.signature);
    EXPECT_EQ(verify_bytes(c.pub, msg, c.signature).value_or(false), true);
    EXPECT_EQ(verify_bytes(upper(c.pub), msg, upper(c.signature)).value_or(false), true);
    Bytes other = msg;
    other.push_back(0x00);
    // The fallback is the opposite of the expected answer, so an error fails the check just as a
    // wrong verdict would. Here the added zero byte turns test1's empty message into a one-byte
    // one, which must be answered with false.
    EXPECT_EQ(verify_bytes(c.pub, other, c.signature).value_or(true), false);
  }
}

TEST(PackSigning, MalformedKeysAndSignaturesAreInputErrors) {
  const std::string key = kRfc8032[0].secret;
  const std::string pub = kRfc8032[0].pub;
  const std::string sig = kRfc8032[0].signature;
  struct Case {
    const char* name;
    std::string secret;
  };
  // The first two keep the length at 64 (2 + 62 and 63 + 1), as does non_hex, so a length check
  // alone would let them through. 66_digits is valid hex but decodes to 33 bytes.
  const Case kSecrets[] = {{"prefix_0x", "0x" + key.substr(2)}, {"blank", key.substr(0, 63) + " "},
                           {"63_digits", key.substr(0, 63)},      {"66_digits", key + "00"},
                           {"non_hex", "g" + key.substr(1)}};
  for (const Case& c : kSecrets) {
    SCOPED_TRACE(c.name);
    auto p = pubkey_of(c.secret);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "invalid input: secret key must be 64 hex chars (32 bytes)");
    EXPECT_FALSE(sign_bytes(c.secret, {}));
  }
  // Cutting two digits leaves 126, still an even count that decodes to 63 bytes, so the size is
  // the only thing wrong. The short key below is the same with 31 bytes.
  auto short_sig = verify_bytes(pub, {}, sig.substr(0, 126));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().message, "invalid input: signature must be 128 hex chars (64 bytes)");
  auto short_key = verify_bytes(pub.substr(0, 62), {}, sig);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message, "invalid input: public key must be 64 hex chars (32 bytes)");
  // A well-formed but wrong signature is an answer, not an error.
  std::string wrong = sig;
  // Picks a digit that differs from the present one, so the text stays 128 hex digits and only its
  // value changes.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_bytes(pub, {}, wrong).value_or(true), false);
}

TEST(PackSigning, KeysThatProveNothingAreRefused) {
  // Has the right length, so the error reported below must come from the key and not from the
  // signature's format.
  const std::string sig(128, '0');
  struct Case {
    const char* name;
    std::string key;
    const char* fault;
  };
  const Case kCases[] = {
      // y = 1, x = 0: the neutral element, which verifies a forged all-zero-ish signature.
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", "small-order point"},
      // y = 0: order 4.
      {"order_4", "0000000000000000000000000000000000000000000000000000000000000000", "small-order point"},
      // an order-8 point
      {"order_8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "small-order point"},
      // y = 2 gives no square root for x.
      {"not_on_curve", "0200000000000000000000000000000000000000000000000000000000000000",
       "signature error: Cannot decompress Edwards point"},
      // y = p (non-canonical encoding of 0).
      {"non_canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "signature error: Cannot decompress Edwards point"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = verify_bytes(c.key, {}, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("invalid input: invalid Ed25519 key: ") + c.fault);
  }
  // The counterpart to the cases above: a good key yields no fault.
  EXPECT_FALSE(ed25519_point_fault(*hex_decode(kRfc8032[0].pub)));
}

TEST(PackSigning, KeyPairsAreFreshAndConsistent) {
  auto a = generate_pack_keypair();
  auto b = generate_pack_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->first, b->first);
  EXPECT_EQ(a->first.size(), 64U);
  EXPECT_EQ(pubkey_of(a->first).value_or(""), a->second);
  // Compares the public key with its own lower-case copy, which holds only if it has no upper-case
  // hex digits.
  EXPECT_EQ(a->second, [&] { std::string s = a->second; for (char& c : s) c = static_cast<char>(std::tolower(c)); return s; }());
}

TEST(PackSigning, PayloadCoversIdentityAndContentButNotPresentation) {
  PackManifest base = bare_manifest();
  base.content_digest = "blake3:00";
  base.constitution = {"a", "b"};
  base.coverage = {"x"};
  const Bytes payload = pack_signing_payload(base);
  // The payload opens with the 21-byte tag, ahead of the manifest's fields.
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 21), std::string(kPackSignatureTag));

  PackManifest outside = base;
  outside.description = "new words";
  outside.publisher_pubkey = "aa";
  outside.signature = "bb";
  outside.reembedded_from = "blake3:old";
  EXPECT_EQ(pack_signing_payload(outside), payload);

  PackManifest empty_ns = base;
  empty_ns.namespace_ = "";
  EXPECT_EQ(pack_signing_payload(empty_ns), payload);

  PackManifest top_k = base;
  top_k.recommended_top_k = 5;
  const Bytes with_k = pack_signing_payload(top_k);
  // Setting the optional field adds 41 bytes, where 17 is the length of the text
  // "recommended_top_k". Leaving it unset adds nothing.
  ASSERT_EQ(with_k.size(), payload.size() + 8 + 17 + 8 + 8);
  // This index is the first of the last eight bytes, so the number is stored with its least
  // significant byte first.
  EXPECT_EQ(with_k[payload.size() + 8 + 17 + 8], 5);

  // The list is signed in the order given, not sorted first.
  PackManifest reordered = base;
  reordered.constitution = {"b", "a"};
  EXPECT_NE(pack_signing_payload(reordered), payload);
  PackManifest rows = base;
  rows.corpus_rows = 1;
  EXPECT_NE(pack_signing_payload(rows), payload);
}

TEST(PackSigning, VerifyPackSignatureOutcomes) {
  auto pair = generate_pack_keypair();
  ASSERT_TRUE(pair);
  PackManifest m = bare_manifest();
  m.publisher_pubkey = upper(pair->second);
  // The signature can be filled in after the payload is built because the payload leaves it out;
  // otherwise storing it would invalidate itself.
  m.signature = *sign_bytes(pair->first, pack_signing_payload(m));
  auto ok = verify_pack_signature(m, "acme@1");
  ASSERT_TRUE(ok);
  // The first dereference opens the result, the second the optional key inside it.
  EXPECT_EQ(**ok, upper(pair->second));  // the manifest's own case comes back

  // A manifest with neither key nor signature is not an error: the result succeeds and holds no
  // key.
  EXPECT_FALSE(*verify_pack_signature(bare_manifest(), "acme@1"));

  struct Case {
    const char* name;
    std::function<void(PackManifest&)> edit;
    const char* detail;
  };
  const Case kCases[] = {
      {"key_only", [](PackManifest& x) { x.signature.reset(); }, "manifest carries a publisher key or signature but not both"},
      {"short_key", [](PackManifest& x) { x.publisher_pubkey = x.publisher_pubkey->substr(2); }, "publisher key is not 32 hex-encoded bytes"},
      {"short_signature", [](PackManifest& x) { x.signature = x.signature->substr(2); }, "signature is not 64 hex-encoded bytes"},
      {"not_a_point", [](PackManifest& x) { x.publisher_pubkey = "02" + std::string(62, '0'); },
       "publisher key is not a valid Ed25519 point: signature error: Cannot decompress Edwards point"},
      {"edited_coverage", [](PackManifest& x) { x.coverage = {"new"}; }, "Ed25519 verification failed over the canonical manifest payload"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Edits a fresh copy of the signed manifest, so the cases don't build on one another.
    PackManifest bad = m;
    c.edit(bad);
    auto r = verify_pack_signature(bad, "acme@1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::PackSignatureInvalid);
    EXPECT_EQ(r.error().message, err::pack_signature_invalid("acme@1", c.detail).message);
  }
}

// Each test gets a new database with just the columns declared in SetUp. The digest is read back
// through a newly opened connection, after the edits have been made.
class PackDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    edit_pack(path_, "CREATE TABLE memories (rid TEXT PRIMARY KEY, text TEXT, consolidation_status TEXT)");
  }
  std::pair<std::string, std::uint64_t> digest() {
    auto c = Connection::open_rw(path_);
    auto d = pack_content_digest(*c);
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (!d) throw std::runtime_error(d.error().message);
    return *d;
  }
  // Must be declared before path_, whose initializer calls it.
  TempDir dir_;
  std::string path_ = dir_.file("corpus.db");
};

TEST_F(PackDigest, EmptyCorpusHashesTheTagAlone) {
  auto [d, rows] = digest();
  // 7 characters of "blake3:" plus 64 hex digits.
  EXPECT_EQ(d.size(), 71U);
  EXPECT_EQ(d, "blake3:" + blake3_hex(kPackDigestTag));
  EXPECT_EQ(rows, 0U);
}

TEST_F(PackDigest, CoversLiveRowsInRidOrderOnly) {
  // Rows go in out of rid order, and two of them must not count: the tombstoned one and the one
  // whose status is NULL. That leaves a and b, hence 2.
  edit_pack(path_,
            "INSERT INTO memories VALUES ('b', 'two', 'active'), ('a', 'one', 'consolidated'), "
            "('c', 'gone', 'tombstoned'), ('d', 'unknown', NULL)");
  const auto first = digest();
  EXPECT_EQ(first.second, 2U);
  // Stores only the two counted rows, now in rid order. An equal digest shows that neither
  // insertion order nor the skipped rows affect it.
  edit_pack(path_, "DELETE FROM memories; INSERT INTO memories VALUES ('a', 'one', 'consolidated'), ('b', 'two', 'active')");
  EXPECT_EQ(digest(), first);
  edit_pack(path_, "UPDATE memories SET text = 'twO' WHERE rid = 'b'");
  EXPECT_NE(digest().first, first.first);
}

TEST_F(PackDigest, ANullTextIsAReadError) {
  // The table allows a NULL text, so the failure has to come from the digest's read, not from this
  // insert.
  edit_pack(path_, "INSERT INTO memories VALUES ('a', NULL, 'active')");
  auto c = Connection::open_rw(path_);
  auto d = pack_content_digest(*c);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::Database);
}

TEST(PackSignPack, SignsInPlaceAndRefusesWhatIsNotAPack) {
  TempDir dir;
  auto e = testing_support::open_engine_for_test(dir.file("pub.db"), testing_support::kPackDim);
  testing_support::record_pack_text(*e, "a fact");
  const std::string pack = dir.file("p.vmxpack");
  testing_support::seal_for_test(*e, pack, bare_manifest());
  auto first = generate_pack_keypair();
  auto second = generate_pack_keypair();
  EXPECT_EQ(sign_pack(pack, first->first).value_or(""), first->second);
  // Signing an already signed pack replaces the earlier key. The secret is accepted in upper case,
  // while the returned public key is in lower case.
  EXPECT_EQ(sign_pack(pack, upper(second->first)).value_or(""), second->second);
  auto m = read_pack_manifest(pack);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->publisher_pubkey, second->second);
  EXPECT_TRUE(verify_pack_signature(*m, m->pack_id()));

  // The same format error as for the raw key functions, with a hint added on how to get a key.
  auto bad_key = sign_pack(pack, "abc");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message,
            "invalid input: secret key must be 64 hex chars (32 bytes); generate one with generate_pack_keypair()");
  const std::string plain = dir.file("plain.db");
  // A valid database with an empty meta table: signing must report the missing manifest rather
  // than create one.
  edit_pack(plain, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  EXPECT_EQ(sign_pack(plain, first->first).error().kind, ErrorKind::PackManifestMissing);
}

}  // namespace
}  // namespace velmoradb
