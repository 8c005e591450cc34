/*
 * Checks how the engine learns how much text its embedder really reads, remembers it, and warns
 * about longer writes. A search compares pairs of texts that differ only near their end: while
 * their vectors differ, the embedder still reads that far. The result lives in an atomic on the
 * engine and, for models with a digest, in two `meta` rows that restore it when the same model is
 * attached again. Attaching a model overwrites the engine's value, so tests store a window by hand
 * only after that.
 */
#include "engine/index/embedder_window.hpp"

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "support/fake_embedder.hpp"
#include "engine/index/search_state.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using testing_support::open_bare_memory_engine;

// The probe text repeats a 44-byte sentence, trailing space included, and cuts it at exactly n
// bytes. Length 47 is one full sentence plus "the".
TEST(EmbedderWindow, ProbeText) {
  EXPECT_EQ(window_probe_text(0), "");
  EXPECT_EQ(window_probe_text(9), "the quick");
  EXPECT_EQ(window_probe_text(44), "the quick brown fox jumps over the lazy dog ");
  EXPECT_EQ(window_probe_text(47), "the quick brown fox jumps over the lazy dog the");
  EXPECT_EQ(window_probe_text(65536).size(), 65536u);
}

// A fake embedder that reads only the first `reads` bytes: the two probe inputs for n
// (suffixes " alpha zulu quasar" and " omega tundra basalt") first differ at byte n + 1.
TEST(EmbedderWindow, SearchTable) {
  struct Case {
    const char* name;
    std::size_t reads;  // SIZE_MAX: the whole text
    std::optional<std::size_t> want;
    int want_probes;
  };
  // The longest probe runs first: if its texts still differ there is no limit, and one probe is
  // enough. If the shortest, 128, shows no difference either, 128 is the answer after two.
  // Otherwise the range 128 to 65536 is halved until it is at most 64 wide, which takes ten more
  // probes. Reading 1000 bytes shows a difference up to n = 998; the search ends between 958 and
  // 1022 and returns the lower end, a length known to be read.
  const Case kCases[] = {
      {"reads everything", kWindowUnbounded, std::nullopt, 1},
      {"reads 100", 100, 128, 2},
      {"reads 1000", 1000, 958, 12},
      {"reads 65000: within 64 below the last differing length 64998", 65000, 64961, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    auto got = search_embedder_window([&](std::size_t n) -> Result<bool> {
      ++probes;
      const std::string a = window_probe_text(n) + " alpha zulu quasar";
      const std::string b = window_probe_text(n) + " omega tundra basalt";
      // True means the embedder can tell the two texts apart, so it reads beyond n. Comparing the
      // cut texts stands in for comparing their vectors.
      return a.substr(0, std::min(c.reads, a.size())) != b.substr(0, std::min(c.reads, b.size()));
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(probes, c.want_probes);
  }
}

TEST(EmbedderWindow, SearchStopsAtFirstProbeError) {
  int probes = 0;
  auto got = search_embedder_window([&](std::size_t n) -> Result<bool> {
    ++probes;
    // No difference at the maximum and a difference at the minimum force the search into its
    // halving phase. The third probe, the first midpoint, then fails, and no further probe may
    // follow.
    if (n != kWindowProbeMax && n != kWindowProbeMin) return fail(err::inference("boom"));
    return n == kWindowProbeMin;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "inference error: boom");
  EXPECT_EQ(probes, 3);
}

TEST(EmbedderWindow, MetaText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // Accepted are the exact word "none" and a positive number with an optional plus sign. Zero,
  // spaces, trailing letters, another letter case and a number too large for size_t are all
  // rejected instead of being partly read.
  const Case kCases[] = {{"none", kWindowUnbounded}, {"958", 958}, {"+958", 958}, {"0", std::nullopt},
                         {"", std::nullopt},         {"+", std::nullopt}, {"-5", std::nullopt},
                         {" 5", std::nullopt},       {"5x", std::nullopt}, {"None", std::nullopt},
                         {"99999999999999999999999", std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_window_meta(c.text), c.want);
  }
  EXPECT_EQ(window_meta_text(kWindowUnbounded), "none");
  EXPECT_EQ(window_meta_text(958), "958");
}

TEST(EmbedderWindow, WarningCadenceAndText) {
  std::vector<std::uint64_t> reported;
  for (std::uint64_t n = 1; n <= 300; ++n) {
    if (over_window_reported(n)) reported.push_back(n);
  }
  // Powers of ten up to 100, then every hundredth write, so a long import does not flood the log.
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 10, 100, 200, 300}));
  EXPECT_EQ(over_window_message(1001, 1000, 1),
            "velmoradb: WARNING \u2014 text of 1001 chars exceeds the detected embedder window (~1000 chars); the "
            "tail is stored but NOT embedded, so it cannot be retrieved. 1 such write(s) since boot. Split long "
            "records, or attach an embedder with a larger window.\n");
}


// --- with an engine ---

std::optional<std::string> meta(VelmoraDB& e, const char* key) {
  // An absent key and a failed read both come back as nullopt.
  auto w = e.lock_writer();
  auto v = meta_get(*w, key);
  return v ? *v : std::nullopt;
}

TEST(EmbedderWindowEngine, DetectStoresAndReattachRestores) {
  auto e = open_bare_memory_engine(16);
  ASSERT_TRUE(e);
  auto none = detect_embedder_window(*e);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NoEmbedder);
  EXPECT_FALSE(meta(*e, "embedder_window_chars"));

  ASSERT_TRUE(set_embedder(*e, std::make_unique<testing::FakeEmbedder>(testing::FakeEmbedderSpec{.dim = 16, .reads = 1000})));
  // A shared handle to the attached model, not a pointer into the box handed over.
  const std::shared_ptr<testing::FakeEmbedder> fake =
      std::dynamic_pointer_cast<testing::FakeEmbedder>(e->current_search_state()->embedder);
  ASSERT_NE(fake, nullptr);
  auto got = detect_embedder_window(*e);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::size_t>(958));
  // The count also shows that attaching the model encodes nothing; measuring happens only on
  // request.
  EXPECT_EQ(fake->calls(), 24u);  // 12 probes, two encodings each
  EXPECT_EQ(e->embedder_window_chars.load(), 958u);
  EXPECT_EQ(meta(*e, "embedder_window_chars"), "958");
  EXPECT_EQ(meta(*e, "embedder_window_digest"), "fake:digest-a");

  // Another digest: unknown, the stored value untouched.
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .digest = "fake:digest-b"})));
  // A window measured for one model says nothing about another. The stored pair is kept, which is
  // what lets the next attach restore 958 without measuring.
  EXPECT_EQ(e->embedder_window_chars.load(), kWindowUnknown);
  // The same digest again: restored.
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .reads = 1000})));
  EXPECT_EQ(e->embedder_window_chars.load(), 958u);

  // An embedder that reads everything: unbounded after one probe, stored as "none".
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16})));
  // This model has the default digest too, so attaching it first restores 958. The new measurement
  // must replace that value both in the engine and in `meta`. No limit is expressed as nullopt in
  // the result, kWindowUnbounded in the engine and "none" in the table.
  auto all = detect_embedder_window(*e);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->has_value());
  EXPECT_EQ(e->embedder_window_chars.load(), kWindowUnbounded);
  EXPECT_EQ(meta(*e, "embedder_window_chars"), "none");
}

TEST(EmbedderWindowEngine, NoDigestMeasuresButStoresNothing) {
  auto e = open_bare_memory_engine(16);
  ASSERT_TRUE(e);
  // Without a digest, a later attach could not tell whether a stored window belongs to the same
  // model, so neither row is written and the measurement lasts only until the next attach.
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .reads = 100, .digest = std::nullopt})));
  auto got = detect_embedder_window(*e);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::size_t>(128));
  EXPECT_EQ(e->embedder_window_chars.load(), 128u);
  EXPECT_FALSE(meta(*e, "embedder_window_chars"));
  EXPECT_FALSE(meta(*e, "embedder_window_digest"));
  // And reattaching it leaves the window unknown.
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .reads = 100, .digest = std::nullopt})));
  EXPECT_EQ(e->embedder_window_chars.load(), kWindowUnknown);
}

// A measurement that cannot be stored is still the engine's window; the failed writes are
// reported, not dropped.
TEST(EmbedderWindowEngine, AFailedStoreIsReportedAndTheWindowKept) {
  auto e = open_bare_memory_engine(16);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .reads = 100})));
  {
    auto w = e->lock_writer();
    // The trigger refuses both window keys and leaves other `meta` writes alone.
    ASSERT_TRUE(w->exec("CREATE TRIGGER meta_window_refused BEFORE INSERT ON meta WHEN NEW.key LIKE 'embedder_window_%' "
                        "BEGIN SELECT RAISE(ABORT, 'meta is read-only here'); END;"));
  }
  diag::CaptureSink sink;
  auto got = detect_embedder_window(*e);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(e->embedder_window_chars.load(), 128u);
  EXPECT_FALSE(meta(*e, "embedder_window_chars"));
  auto warned = sink.find("storing the embedder window failed");
  // Two warnings show that the digest write is still tried after the first write has failed.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(std::get<std::string>(*diag::field(warned[0], "key")), "embedder_window_chars");
  EXPECT_EQ(std::get<std::string>(*diag::field(warned[1], "key")), "embedder_window_digest");
  EXPECT_NE(std::get<std::string>(*diag::field(warned[0], "error")).find("meta is read-only here"), std::string::npos);
}

TEST(EmbedderWindowEngine, StoredWindowTextsOnLoad) {
  auto e = open_bare_memory_engine(16);
  ASSERT_TRUE(e);
  struct Case {
    const char* chars;
    std::size_t want;
  };
  const Case kCases[] = {{"958", 958}, {"+77", 77}, {"none", kWindowUnbounded}, {"0", kWindowUnknown},
                         {"abc", kWindowUnknown}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chars);
    {
      auto w = e->lock_writer();
      // The digest has to equal the fake's default one, or every case would end as unknown
      // regardless of its text.
      ASSERT_TRUE(meta_put(w, "embedder_window_digest", "fake:digest-a"));
      ASSERT_TRUE(meta_put(w, "embedder_window_chars", c.chars));
    }
    ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16})));
    // The fake reads whole texts, so 958 and 77 can only come from the stored row. Text that does
    // not parse counts as unknown and does not make the attach fail.
    EXPECT_EQ(e->embedder_window_chars.load(), c.want);
  }
}

TEST(EmbedderWindowEngine, OverWindowCountsBytesAndWarnsOnCadence) {
  auto e = open_bare_memory_engine(16);
  ASSERT_TRUE(e);
  std::vector<std::string> warnings;
  // The sink holds a reference to `warnings`: it must be gone however the test ends.
  struct SinkRestore {
    ~SinkRestore() { set_over_window_sink_for_test({}); }
  } restore;
  set_over_window_sink_for_test([&](const std::string& m) { warnings.push_back(m); });
  e->embedder_window_chars.store(1000);
  warn_over_window(*e, 1000);  // not above the window
  EXPECT_EQ(e->over_window_writes.load(), 0u);
  const std::string two_byte_chars = [] {
    std::string s;
    for (int idx = 0; idx < 600; ++idx) s += "\xC3\xA9";
    return s;
  }();
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 16, .digest = std::nullopt})));
  // Needed again because attaching a model without a digest has just reset the window to unknown.
  e->embedder_window_chars.store(1000);
  ASSERT_TRUE(embed(*e, two_byte_chars));  // 600 characters, 1,200 bytes: over
  EXPECT_EQ(e->over_window_writes.load(), 1u);
  // One write was counted by embed() above; these 199 calls bring the total to 200.
  for (int idx = 1; idx < 200; ++idx) warn_over_window(*e, 1001);
  EXPECT_EQ(e->over_window_writes.load(), 200u);
  ASSERT_EQ(warnings.size(), 4u);  // the 1st, 10th, 100th and 200th
  EXPECT_NE(warnings[0].find("text of 1200 chars exceeds the detected embedder window (~1000 chars)"),
            std::string::npos);
  EXPECT_NE(warnings[1].find(" 10 such write(s) since boot."), std::string::npos);
  EXPECT_NE(warnings[3].find(" 200 such write(s) since boot."), std::string::npos);
  // Unknown and unbounded windows never count.
  e->embedder_window_chars.store(kWindowUnbounded);
  warn_over_window(*e, 5'000'000);
  e->embedder_window_chars.store(kWindowUnknown);
  warn_over_window(*e, 5'000'000);
  // The total is unchanged, so neither special value is compared as if it were an ordinary length.
  EXPECT_EQ(e->over_window_writes.load(), 200u);
}

}  // namespace
}  // namespace velmoradb
