/*
 * Pins the rules that keep vectors from different embedders apart, within one store and between a
 * store and a pack. Recording a text stamps a store with its embedder's digest, and later writes
 * or adoptions cannot replace it with another. The pack check compares digests, first against the
 * host's recorded identity and, for an empty host, against the attached embedder.
 */
#include <gtest/gtest.h>

#include "engine/index/search_state.hpp"
#include "engine/packs/mount.hpp"
#include "support/pack_store.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_manifest;
using testing_support::record_pack_text;

// Takes the writer lock itself, so the tests end the block that holds their own lock before they
// call it.
std::optional<EmbedderIdentity> recorded(VelmoraDB& e) {
  auto w = e.lock_writer();
  return *read_embedder_identity(*w);
}

// Once a digest is recorded, no later identity write relabels the stored vectors.
TEST(PackIdentity, TheFirstRecordedDigestWins) {
  auto e = testing_support::open_memory_engine(testing_support::kPackDim);
  record_pack_text(*e, "stamped by the built-in model");
  const auto first = recorded(*e);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dim, testing_support::kPackDim);
  {
    auto w = e->lock_writer();
    // The write reports success although it changes nothing; the comparison below is what shows
    // that the first identity stayed.
    ASSERT_TRUE(write_embedder_identity(w, EmbedderIdentity{std::string("other"), "sha256:other", 64}));
  }
  EXPECT_EQ(recorded(*e), first);
  // Adopting is idempotent for the same embedder.
  EXPECT_EQ(adopt_embedder_identity(*e).value_or(""), first->digest);
}

TEST(PackIdentity, AdoptionRefusals) {
  auto bare = testing_support::open_memory_engine(32);  // no engine embedder at this width
  auto none = adopt_embedder_identity(*bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "invalid input: no fingerprinted embedder is attached, so there is no identity to adopt; attach one with "
            "set_embedder() first");
  auto e = testing_support::open_memory_engine(testing_support::kPackDim);
  {
    auto w = e->lock_writer();
    // Written before any text is recorded, so this foreign digest is the store's first and the
    // attached embedder is the one that conflicts. It has no name, so the refusal has to identify
    // it by its digest.
    ASSERT_TRUE(write_embedder_identity(w, EmbedderIdentity{std::nullopt, "sha256:elsewhere", 64}));
  }
  auto other = adopt_embedder_identity(*e);
  ASSERT_FALSE(other);
  // Searching backwards from position 0 matches only at the start, so this checks the message up
  // to the attached embedder's digest without fixing the digest itself.
  EXPECT_EQ(other.error().message.rfind("invalid input: this database already records embedder sha256:elsewhere; "
                                        "adopting blake3:",
                                        0),
            0U)
      << other.error().message;
  EXPECT_NE(other.error().message.find("would silently reinterpret its existing vectors. Use reembed() to move an "
                                       "index between embedders."),
            std::string::npos);
}

TEST(PackIdentity, CompatibilityDecisions) {
  auto host = testing_support::open_memory_engine(testing_support::kPackDim);
  record_pack_text(*host, "the host's own memory");
  const std::string digest = recorded(*host)->digest;
  struct Case {
    const char* name;
    std::optional<std::string> pack_digest;
    bool allow;
    std::optional<EmbedderCompat> want;  // nothing: refused
    const char* reason;
  };
  // The allow flag covers a missing digest and nothing more: without a digest the result moves
  // from refused to Unproven, while a different digest is refused even with the flag set.
  const Case kCases[] = {
      {"same_digest", digest, false, EmbedderCompat::Proven, ""},
      {"other_digest", std::string("sha256:x"), true, std::nullopt, "pack was built with embedder sha256:x"},
      {"no_digest", std::nullopt, false, std::nullopt, "declares no embedder digest"},
      {"no_digest_allowed", std::nullopt, true, EmbedderCompat::Unproven, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PackManifest m = bare_manifest();
    m.embedder.digest = c.pack_digest;
    auto r = check_embedder_compat(*host, m, "acme@1", c.allow);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::PackEmbedderMismatch);
      EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    }
  }
  // An empty host without an identity compares the pack with its attached embedder.
  auto empty = testing_support::open_memory_engine(testing_support::kPackDim);
  PackManifest m = bare_manifest();
  m.embedder.digest = "sha256:x";
  // The flag is set here as well, so an empty host is no reason to accept a digest that is known
  // to differ.
  auto refused = check_embedder_compat(*empty, m, "acme@1", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("this database is empty, but its attached embedder is"), std::string::npos);
  m.embedder.digest = digest;
  // Falling back to Unproven makes a refusal fail this comparison too, without a separate check.
  EXPECT_EQ(check_embedder_compat(*empty, m, "acme@1", false).value_or(EmbedderCompat::Unproven),
            EmbedderCompat::Proven);
}

}  // namespace
}  // namespace velmoradb
