/*
 * Checks the pieces that make a repeated write return its first result: the payload digest, the
 * rules for keys, and the claims table that joins them. A claim is looked up by actor, namespace
 * and key, and the stored digest then decides between a replay, which returns the first rid, and a
 * conflict. The digest tests therefore pin which differences count as other content, and the
 * claims tests run against a memory engine to cover winning, replaying and refusing.
 */
#include "engine/write/idempotency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/engine.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;

// A complete digest input together with the storage it refers to. `in` holds a pointer to
// `metadata` and a view of `embedding`, so both must live as long as the input is used, and a
// copied fixture would still refer to the original's data.
struct DigestFixture {
  json metadata = json::object();
  std::vector<float> embedding{0.5f, -1.0f, 2.0f};
  DigestInput in;
  DigestFixture() {
    in.namespace_ = "default";
    in.text = "Bought milk";
    in.memory_type = "episodic";
    in.importance = 0.5;
    in.valence = 0.0;
    in.half_life = 604800.0;
    in.certainty = 0.8;
    in.domain = "general";
    in.source = "user";
    in.metadata = &metadata;
    in.embedding = std::span<const float>(embedding);
  }
};

TEST(PayloadDigest, WhatChangesTheDigest) {
  struct Case {
    const char* name;
    std::function<void(DigestFixture&)> change;
    bool same;
  };
  // Negative zero must digest like zero, while 1 and 1.0 in metadata must not. The last case moves
  // "user" from source to domain: "general" + "user" and "generaluser" + "" join to the same
  // characters, so the digest has to keep field boundaries.
  const Case kCases[] = {
      {"nothing", [](DigestFixture&) {}, true},
      {"negative_zero_importance", [](DigestFixture& f) { f.in.importance = -0.0; f.in.valence = -0.0; }, true},
      {"int_vs_float_metadata", [](DigestFixture& f) { f.metadata = {{"a", 1.0}}; }, false},
      {"kind_byte", [](DigestFixture& f) { f.in.kind = DigestKind::EngineText; }, false},
      {"created_at_present", [](DigestFixture& f) { f.in.created_at = 0.0; }, false},
      {"emotional_state_empty_vs_absent", [](DigestFixture& f) { f.in.emotional_state = ""; }, false},
      {"embedding_element", [](DigestFixture& f) { f.embedding[2] = 2.5f; }, false},
      {"embedding_absent", [](DigestFixture& f) { f.in.embedding.reset(); }, false},
      {"namespace", [](DigestFixture& f) { f.in.namespace_ = "other"; }, false},
      {"domain_source_boundary", [](DigestFixture& f) { f.in.domain = "generaluser"; f.in.source = ""; }, false},
  };
  // The reference uses the same metadata and zeros that the loop sets before applying a change, so
  // a case differs from it only by its own edit.
  DigestFixture base;
  base.metadata = {{"a", 1}};
  base.in.importance = 0.0;
  base.in.valence = 0.0;
  const PayloadDigest want = canonical_payload_digest(base.in);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DigestFixture f;
    f.metadata = {{"a", 1}};
    f.in.importance = 0.0;
    f.in.valence = 0.0;
    c.change(f);
    f.in.metadata = &f.metadata;
    // Renewed only if still present; setting it without the test would undo the case that removes
    // the embedding.
    if (f.in.embedding) f.in.embedding = std::span<const float>(f.embedding);
    EXPECT_EQ(canonical_payload_digest(f.in) == want, c.same);
  }
}

TEST(PayloadDigest, ObjectKeyOrderAndParsedIntegersDoNotMatter) {
  DigestFixture a, b;
  a.metadata = {{"x", 1}, {"y", json{{"q", true}, {"p", nullptr}}}};
  // Parsed text keeps non-negative integers unsigned; they must digest like signed ones.
  b.metadata = json::parse(R"({"y":{"p":null,"q":true},"x":1})");
  a.in.metadata = &a.metadata;
  b.in.metadata = &b.metadata;
  EXPECT_EQ(canonical_payload_digest(a.in), canonical_payload_digest(b.in));
  // This is the largest unsigned 64-bit value and does not fit a signed integer, so it must not be
  // folded into the signed form. `in` points at b.metadata, so the new content is seen without
  // setting the pointer again.
  b.metadata = json::parse(R"({"y":{"p":null,"q":true},"x":18446744073709551615})");
  EXPECT_NE(canonical_payload_digest(a.in), canonical_payload_digest(b.in));
}

TEST(PayloadDigest, NaNHasItsOwnEncoding) {
  DigestFixture a, b;
  a.in.valence = std::nan("");
  b.in.valence = std::nan("1");  // another NaN payload digests the same
  EXPECT_EQ(canonical_payload_digest(a.in), canonical_payload_digest(b.in));
  b.in.valence = 0.0;
  EXPECT_NE(canonical_payload_digest(a.in), canonical_payload_digest(b.in));
}

TEST(IdempotencyKey, Rules) {
  struct Case {
    const char* name;
    std::string key;
    const char* error;  // nullptr: valid
  };
  // The limit is inclusive: 512 bytes pass, 513 do not. 600 spaces break both rules and report the
  // length, which shows that length is tested before blankness. Blank includes the Unicode spaces
  // U+3000 and U+00A0, but spaces around a real character are accepted.
  const Case kCases[] = {
      {"512_bytes", std::string(512, 'k'), nullptr},
      {"513_bytes", std::string(513, 'k'), "invalid idempotency key: key is 513 bytes; max 512"},
      {"600_spaces", std::string(600, ' '), "invalid idempotency key: key is 600 bytes; max 512"},
      {"three_spaces", "   ", "invalid idempotency key: key is empty or whitespace-only"},
      {"empty", "", "invalid idempotency key: key is empty or whitespace-only"},
      {"unicode_space_only", "\u3000\u00a0", "invalid idempotency key: key is empty or whitespace-only"},
      {"padded_is_valid", " k ", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = check_idempotency_key(c.key);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().message;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidIdempotencyKey);
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

// Gives each test a new memory engine and two digests that differ in content, standing for two
// payloads without computing real ones.
class ClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_ = testing_support::open_memory_engine(4);
    d1_.fill(1);
    d2_.fill(2);
  }
  // Runs one claim in a transaction of its own and commits even if the claim was refused, so later
  // calls see a settled table. The writer is held until return, so callers use this before taking
  // the writer themselves. Actor, operation, route and generation are fixed; the first test reads
  // some of them back.
  Result<ClaimOutcome> claim(std::string_view ns, std::string_view key, std::string_view rid, const PayloadDigest& d) {
    auto w = e_->lock_writer();
    auto txn = Transaction::begin(*w);
    EXPECT_TRUE(txn);
    auto r = claim_idempotency_key(w, "actor", ns, key, rid, d, "op-1", WriteRoute::Sync, 7);
    EXPECT_TRUE(txn->commit());
    return r;
  }
  EngineRef e_;
  PayloadDigest d1_{}, d2_{};
};

TEST_F(ClaimsTest, WinHitConflictAndScope) {
  auto first = claim("default", "k", "rid-1", d1_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->won);
  // Same scope and digest, so the offered rid-2 is dropped and the caller is told rid-1.
  auto again = claim("default", "k", "rid-2", d1_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->won);
  EXPECT_EQ(again->existing_rid, "rid-1");
  auto other_ns = claim("ns2", "k", "rid-3", d1_);
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->won);
  // Only the digest differs from the winning claim, which turns a replay into a conflict.
  auto changed = claim("default", "k", "rid-4", d2_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ErrorKind::IdempotencyConflict);
  EXPECT_EQ(changed.error().message,
            "idempotency conflict in namespace 'default' (existing rid rid-1): same idempotency key with a DIFFERENT "
            "payload — the first write's content stands; change the key or the payload");

  auto w = e_->lock_writer();
  auto hit = resolve_existing(w, "actor", "default", "k", d1_);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, std::optional<std::string>("rid-1"));
  // Another actor with the same namespace and key finds nothing: the call succeeds with an empty
  // result, so absence is not an error.
  auto none = resolve_existing(w, "other-actor", "default", "k", d1_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Reads back the row of the first claim: the values handed in by the helper were stored, and the
  // state is already 'committed'.
  auto st = w->prepare("SELECT route, state, generation, op_id FROM idempotency_claims WHERE rid = 'rid-1'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "sync");
  EXPECT_EQ(st->text(1), "committed");
  EXPECT_EQ(st->int64(2), 7);
  EXPECT_EQ(st->text(3), "op-1");
}

TEST_F(ClaimsTest, UncommittedStateOrShortDigestIsAConflict) {
  {
    // Written directly, because the helper makes only committed claims with full digests. The
    // first row's digest is 32 zero bytes, matching the one looked up below, so its 'pending'
    // state is what refuses it. The second is committed but holds a digest of one byte.
    auto w = e_->lock_writer();
    ASSERT_TRUE(w->exec(
        "INSERT INTO idempotency_claims VALUES ('actor','default','p','rid-p',zeroblob(32),'op','sync',0,'pending',0);"
        "INSERT INTO idempotency_claims VALUES ('actor','default','s','rid-s',x'01','op','sync',0,'committed',0);"));
  }
  PayloadDigest zero{};
  auto w = e_->lock_writer();
  auto pending = resolve_existing(w, "actor", "default", "p", zero);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message,
            "idempotency conflict in namespace 'default' (existing rid rid-p): claim is in state 'pending', not "
            "'committed' — a crashed prior attempt; the recovery sweep that reconciles this is not yet implemented");
  // A stored digest of the wrong length is answered as a conflict, not as a missing claim, so the
  // key cannot be taken for unused.
  auto short_digest = resolve_existing(w, "actor", "default", "s", zero);
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().kind, ErrorKind::IdempotencyConflict);
}

}  // namespace
}  // namespace velmoradb
