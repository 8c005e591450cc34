/*
 * Pins the text and kind of the errors the err:: functions build, and the plain number format of
 * format_f64. Each row calls one builder and compares the whole message, so a change of wording,
 * quoting or argument order shows up here. Separate tests cover an absent digest, a repeated id
 * and the fixed number and names of kinds.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmoradb {
namespace {

struct Case {
  const char* name;
  // Built while the table is initialised, so the row holds the finished error and the loop only
  // compares.
  EngineError err;
  ErrorKind kind;
  std::string want;
};

TEST(EngineError, MessagesByKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Non-finite numbers are spelled NaN, inf and -inf. Digests print as Some("...") with an inner
  // quote escaped: the b"b row must read b\"b. Where a builder takes several numbers, unequal ones
  // show which goes where, as in the timeout row: 3 seen, 5 requested, 100 ms waited.
  const Case cases[] = {
      {"no_embedder", err::no_embedder(), ErrorKind::NoEmbedder,
       "No embedder configured. Pass an embedder to VelmoraDB() or call set_embedder()."},
      {"missing_query", err::missing_query(), ErrorKind::MissingQuery, "Must provide either query or query_embedding"},
      {"scalar_nan", err::invalid_scalar("record", "importance", std::nan("")), ErrorKind::InvalidScalar,
       "invalid scalar at record(): importance = NaN (must be finite)"},
      {"scalar_inf", err::invalid_scalar("record", "valence", inf), ErrorKind::InvalidScalar,
       "invalid scalar at record(): valence = inf (must be finite)"},
      {"scalar_neg_inf", err::invalid_scalar("record", "valence", -inf), ErrorKind::InvalidScalar,
       "invalid scalar at record(): valence = -inf (must be finite)"},
      {"embedding", err::invalid_embedding("record", "dimension mismatch: expected 384, got 10"),
       ErrorKind::InvalidEmbedding, "invalid embedding at record(): dimension mismatch: expected 384, got 10"},
      {"backpressure", err::backpressure(256, 256, 50), ErrorKind::Backpressure,
       "ingest queue full (256 pending ops, max=256); retry after 50ms"},
      {"digest_both", err::embedder_digest_change(std::string("blake3:aa"), std::string("sha256:b\"b"), 64, 3),
       ErrorKind::EmbedderDigestChange,
       "embedder change requires db.reembed(): active index built with embedder digest Some(\"blake3:aa\"), "
       "candidate digest is Some(\"sha256:b\\\"b\") (dim 64 matches but model differs); 3 memories already "
       "indexed in old embedder's vector space. Call db.reembed(new_embedder_name) to re-encode safely; a plain "
       "set_embedder() with a different model on a populated index would silently corrupt search results."},
      {"dim_change", err::embedder_dim_change(384, 7, 64), ErrorKind::EmbedderDimChange,
       "embedder dimensionality change requires db.reembed(): active index dim is 384 (7 memories already "
       "indexed); candidate embedder dim is 64. Call db.reembed(new_embedder_name) to rebuild the index under "
       "the new dim."},
      {"non_authoritative", err::non_authoritative_origin("relate", "a", "b"), ErrorKind::NonAuthoritativeOrigin,
       "replicated `relate` op rejected: origin 'a' is not the authoritative origin 'b' (single-writer Item 4a; "
       "multi-origin is v0.11 Item 4b)"},
      {"idem_key", err::invalid_idempotency_key("key is 513 bytes; max 512"), ErrorKind::InvalidIdempotencyKey,
       "invalid idempotency key: key is 513 bytes; max 512"},
      {"ryw", err::read_your_writes_timeout("ns", 3, 5, 100), ErrorKind::ReadYourWritesTimeout,
       "read-your-writes timeout: visible_seq[ns] = 3, requested >= 5 (waited 100ms)"},
      {"database", err::database("no such table: meta"), ErrorKind::Database,
       "database error: no such table: meta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.kind, c.kind);
    EXPECT_EQ(c.err.message, c.want);
  }
}

// An absent digest prints as a bare None, without the quotes and Some() around a present one.
TEST(EngineError, DigestChangeWithAbsentCandidate) {
  auto e = err::embedder_digest_change(std::string("x"), std::nullopt, 8, 1);
  // The message is streamed because a failed find would print only a position.
  EXPECT_NE(e.message.find("candidate digest is None (dim 8"), std::string::npos) << e.message;
}

// The id must appear at the start and again inside the suggested forget() call, so that the advice
// can be used as it stands.
TEST(EngineError, CorrectTextRepeatsRid) {
  auto e = err::correct_text_unsupported("r-1");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(e.message.rfind("correct(new_text=...) on r-1 would leave", 0), 0u);
  EXPECT_NE(e.message.find("use: forget(\"r-1\") then record_text(new_text, ...) \u2014 note"), std::string::npos);
}

TEST(EngineError, KindNumbersAndNames) {
  // Pins the number itself, so moving the enumerator fails here even if its name stays the same.
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidInput), 44);
  EXPECT_EQ(error_kind_name(ErrorKind::Database), "Database");
  EXPECT_EQ(error_kind_name(ErrorKind::InvalidInput), "InvalidInput");
  EXPECT_EQ(error_kind_name(ErrorKind::RecallContended), "RecallContended");
}

// Prints the fewest digits that still identify the double, and never in exponent form: 0.1 stays
// "0.1", a whole number has no ".0", and 1e20 and 1e-7 are written out with all their zeros.
TEST(FormatF64, ShortestWithoutExponent) {
  struct F {
    double v;
    const char* want;
  };
  const F cases[] = {{1.0, "1"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {1e20, "100000000000000000000"},
                     {1e-7, "0.0000001"}, {0.1, "0.1"}};
  for (const F& c : cases) EXPECT_EQ(format_f64(c.v), c.want);
}

}  // namespace
}  // namespace velmoradb
