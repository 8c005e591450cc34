/*
 * Exercises how an engine's published search state, the attached embedder and the embedder
 * identity stored in the meta table stay consistent. Tests open a bare in-memory engine of a fixed
 * dimension, attach fake embedders, and check the state loaded from search_state and, in some
 * cases, the meta rows. Order matters throughout: a memory inserted after an embedder is attached
 * locks its identity in, while one inserted before leaves the identity unknown until it is
 * adopted. Expected error messages are compared in full, so rewording one in the engine breaks
 * these tests.
 */
#include "engine/index/search_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/compression.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "support/fake_embedder.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_bare_memory_engine;
using testing::FakeEmbedderSpec;
using testing::make_fake;

// Writes the row with plain SQL and does not go through embed(), so no embedder is needed and no
// identity gets recorded. The vector is dim copies of 0.25. A failed ASSERT leaves only this
// helper, and the calling test carries on.
void insert_memory(VelmoraDB& e, const std::string& rid, std::size_t dim, const std::string& text = "t") {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, ?2, ?3, 1, 1, 1)");
  ASSERT_TRUE(st);
  const std::vector<float> v(dim, 0.25f);
  st->bind(1, rid).bind(2, text).bind_blob(3, embedding_to_blob(v));
  ASSERT_TRUE(st->exec());
}

// Gives nullopt both when the read fails and when the key is absent, so an expectation of "no
// value" cannot tell the two apart. It takes the writer lock itself and gives it up on return.
std::optional<std::string> meta(VelmoraDB& e, const char* key) {
  auto w = e.lock_writer();
  auto v = meta_get(*w, key);
  return v ? *v : std::nullopt;
}

TEST(SearchStatePublish, GenerationNeverMovesBack) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  // Dereferencing makes a private copy, so editing next changes nothing the engine sees until it
  // is published.
  SearchState next = *e->search_state.load();
  next.generation = 5;
  ASSERT_TRUE(publish_search_state(*e, next));
  next.generation = 5;  // equal is accepted
  ASSERT_TRUE(publish_search_state(*e, next));
  // One below the published 5, so the publish is refused. The message must name both numbers, and
  // the state must still read 5 afterwards.
  next.generation = 4;
  auto st = publish_search_state(*e, next);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::StaleSearchState);
  EXPECT_EQ(st.error().message,
            "search state publish stale generation: current_generation=5, attempted_generation=4. Caller must "
            "re-read search_state and rebuild before retrying.");
  EXPECT_EQ(e->search_state.load()->generation, 5u);
}

// Threads load, modify and publish with no retry. All 1600 publishes (8 threads x 200 rounds)
// carry the generation they loaded, and an equal generation is accepted, so none may fail even
// when another thread published in between.
TEST(SearchStatePublish, RacingPublishersOfOneGenerationAllLand) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        SearchState s = *e->search_state.load();
        s.attached_embedder_name = std::to_string(t);
        if (!publish_search_state(*e, s)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SetEmbedder, DimensionMustMatchEvenWhenEmpty) {
  auto e = open_bare_memory_engine(64);
  ASSERT_TRUE(e);
  // The store holds no memories, yet 32 against the index's 64 is still refused: the index is
  // already laid out for 64, and the message reports 0 memories.
  auto st = set_embedder(*e, make_fake({.dim = 32}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::EmbedderDimChange);
  EXPECT_EQ(st.error().message,
            "embedder dimensionality change requires db.reembed(): active index dim is 64 (0 memories already "
            "indexed); candidate embedder dim is 32. Call db.reembed(new_embedder_name) to rebuild the index under "
            "the new dim.");
  EXPECT_FALSE(has_embedder(*e));
}

TEST(SetEmbedder, IdentityRules) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  // Empty store: the first embedder defines the identity, and another of the same dim may
  // still replace it while nothing is indexed.
  ASSERT_TRUE(set_embedder(*e, make_fake({.dim = 8, .digest = "d:a", .name = "a"})));
  ASSERT_TRUE(e->search_state.load()->identity);
  EXPECT_EQ(*e->search_state.load()->identity, (EmbedderIdentity{"a", "d:a", 8}));
  ASSERT_TRUE(set_embedder(*e, make_fake({.dim = 8, .digest = "d:b", .name = "b"})));
  EXPECT_EQ(e->search_state.load()->identity->digest, "d:b");
  // Taken after the second attach and before the row is inserted, as the baseline for the checks
  // at the end of the test.
  const auto gen_before = e->search_state.load()->generation;
  const auto index_before = e->search_state.load()->index;

  // From here the store is populated, so the identity b / d:b can no longer be replaced by
  // attaching another model.
  insert_memory(*e, "r1", 8);
  // An empty digest stands for an embedder that reports none. The want text is read only for
  // refused cases, so the accepted one leaves it blank.
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    bool ok;
    const char* want;
  };
  const Case kCases[] = {
      {"same digest", "d:b", true, ""},
      {"other digest", "d:c", false,
       "embedder change requires db.reembed(): active index built with embedder digest Some(\"d:b\"), candidate "
       "digest is Some(\"d:c\") (dim 8 matches but model differs); 1 memories already indexed in old embedder's "
       "vector space. Call db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a "
       "different model on a populated index would silently corrupt search results."},
      {"no digest", std::nullopt, false,
       "embedder change requires db.reembed(): active index built with embedder digest Some(\"d:b\"), candidate "
       "digest is None (dim 8 matches but model differs); 1 memories already indexed in old embedder's vector "
       "space. Call db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a different "
       "model on a populated index would silently corrupt search results."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = e->search_state.load();
    // The candidate is named x in all three cases while the identity says b. The first is still
    // accepted, which shows that the digest decides and the name does not.
    auto st = set_embedder(*e, make_fake({.dim = 8, .digest = c.digest, .name = "x"}));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, ErrorKind::EmbedderDigestChange);
      EXPECT_EQ(st.error().message, c.want);
      EXPECT_EQ(e->search_state.load(), before);  // nothing changed
    }
  }
  // Attaching changes neither the index nor the generation.
  EXPECT_EQ(e->search_state.load()->index, index_before);
  EXPECT_EQ(e->search_state.load()->generation, gen_before);
}

TEST(SetEmbedder, UnknownIdentityWithVectorsAcceptsAnyDigest) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  // Inserted before any embedder is attached, so the engine has a vector but no record of which
  // model made it.
  insert_memory(*e, "r1", 8);
  ASSERT_FALSE(e->search_state.load()->identity);
  ASSERT_TRUE(set_embedder(*e, make_fake({.dim = 8, .digest = "d:z"})));
  EXPECT_FALSE(e->search_state.load()->identity);  // still Unknown: no digest check was possible
  EXPECT_EQ(e->search_state.load()->attached_embedder_digest, "d:z");
}

TEST(EngineEmbed, ChecksTheVector) {
  auto e = open_bare_memory_engine(64);
  ASSERT_TRUE(e);
  auto none = embed(*e, "hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NoEmbedder);

  struct Case {
    const char* name;
    FakeEmbedderSpec spec;
    ErrorKind kind;
    const char* message;
    // Set only for the NaN case, where one element is at fault; a wrong length or a failing model
    // has no index to report.
    std::optional<std::uint64_t> element;
  };
  const Case kCases[] = {
      {"short", {.dim = 64, .out_len = 63}, ErrorKind::InvalidEmbedding,
       "invalid embedding at embed(): dimension mismatch: expected 64, got 63", std::nullopt},
      {"nan", {.dim = 64, .nan_at = 5}, ErrorKind::InvalidEmbedding,
       "invalid embedding at embed(): non-finite element NaN at index 5", 5},
      {"embedder error", {.dim = 64, .error_text = "model exploded"}, ErrorKind::Inference,
       "inference error: model exploded", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the fake from the one before. This is allowed because the dimension stays
    // 64 and nothing is indexed.
    ASSERT_TRUE(set_embedder(*e, make_fake(c.spec)));
    auto r = embed(*e, "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().element_index, c.element);
  }
}

TEST(EngineEmbed, StampsIdentityOnceAfterASuccessfulEncoding) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  ASSERT_TRUE(set_embedder(*e, make_fake({.dim = 8, .digest = "d:a", .name = "model-a"})));
  EXPECT_FALSE(meta(*e, "embedder_digest"));  // attaching alone records nothing
  auto v = embed(*e, "hello");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 8u);
  EXPECT_EQ(meta(*e, "embedder_digest"), "d:a");
  EXPECT_EQ(meta(*e, "embedder_dim"), "8");
  EXPECT_EQ(meta(*e, "embedder_name"), "model-a");
  EXPECT_TRUE(e->identity_recorded.load());
  // Locked only now, after the meta() calls above, which take the writer lock themselves.
  auto w = e->lock_writer();
  auto id = read_embedder_identity(*w);
  // Two separate checks: the read succeeded, and it found an identity.
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(**id, (EmbedderIdentity{"model-a", "d:a", 8}));
}

TEST(EmbedderIdentityMeta, ReadRules) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> rows;
    std::optional<EmbedderIdentity> want;
  };
  // An identity needs both a digest and a dimension that parses; the name is optional. One leading
  // plus is accepted, but a minus, a second sign, a blank or a letter is not. The overflow row is
  // 2^64, one more than a 64-bit unsigned value can hold.
  const Case kCases[] = {
      {"nothing", {}, std::nullopt},
      {"digest only", {{"embedder_digest", "d"}}, std::nullopt},
      {"bad dim", {{"embedder_digest", "d"}, {"embedder_dim", "x1"}}, std::nullopt},
      {"negative dim", {{"embedder_digest", "d"}, {"embedder_dim", "-1"}}, std::nullopt},
      {"plus sign", {{"embedder_digest", "d"}, {"embedder_dim", "+64"}}, EmbedderIdentity{std::nullopt, "d", 64}},
      {"lone plus", {{"embedder_digest", "d"}, {"embedder_dim", "+"}}, std::nullopt},
      {"two signs", {{"embedder_digest", "d"}, {"embedder_dim", "++64"}}, std::nullopt},
      {"blank", {{"embedder_digest", "d"}, {"embedder_dim", " 64"}}, std::nullopt},
      {"overflow", {{"embedder_digest", "d"}, {"embedder_dim", "18446744073709551616"}}, std::nullopt},
      {"no name", {{"embedder_digest", "d"}, {"embedder_dim", "256"}}, EmbedderIdentity{std::nullopt, "d", 256}},
      {"full", {{"embedder_digest", "d"}, {"embedder_dim", "64"}, {"embedder_name", "n"}},
       EmbedderIdentity{"n", "d", 64}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto w = e->lock_writer();
    // All cases share one engine, so rows left by the previous case must go first; otherwise
    // "digest only" could pick up an old dimension.
    ASSERT_TRUE(w->exec("DELETE FROM meta WHERE key LIKE 'embedder_%'"));
    for (const auto& [k, v] : c.rows) ASSERT_TRUE(meta_put(w, k, v));
    auto got = read_embedder_identity(*w);
    // Malformed or missing rows count as a successful read with no identity, not as an error.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AdoptIdentity, NeedsADigestAndAFreeStore) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  auto none = adopt_embedder_identity(*e);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "invalid input: no fingerprinted embedder is attached, so there is no identity to adopt; attach one "
            "with set_embedder() first");
  // The row goes in before the embedder, so attaching leaves the identity unknown and there is
  // something to adopt.
  insert_memory(*e, "r1", 8);
  ASSERT_TRUE(set_embedder(*e, make_fake({.dim = 8, .digest = "d:a", .name = "a"})));
  ASSERT_FALSE(e->search_state.load()->identity);
  auto adopted = adopt_embedder_identity(*e);
  ASSERT_TRUE(adopted) << adopted.error().message;
  // Adoption returns the digest, and the checks below expect the same identity in both the search
  // state and the meta table.
  EXPECT_EQ(*adopted, "d:a");
  EXPECT_EQ(e->search_state.load()->identity, (EmbedderIdentity{"a", "d:a", 8}));
  EXPECT_EQ(meta(*e, "embedder_digest"), "d:a");
  {
    // The inner scope releases the writer lock before the engine is called again.
    auto w = e->lock_writer();
    // The store now records a different digest from the attached d:a, so a second adoption has to
    // be refused.
    ASSERT_TRUE(meta_put(w, "embedder_digest", "d:other"));
  }
  EXPECT_FALSE(adopt_embedder_identity(*e));
}

}  // namespace
}  // namespace velmoradb
