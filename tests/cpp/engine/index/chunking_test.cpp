/*
 * Checks how long text is cut into overlapping byte windows, and how those windows become chunk
 * rows and index vectors. The first group calls the slicer directly and pins its arithmetic, its
 * cap and its handling of UTF-8. The engine group starts from bare in-memory engines, writes rows
 * with plain SQL, sets the window by hand and then runs the rechunk, lookup and delete calls. In
 * those tests the table `memory_chunks` and the search index are two copies of the same chunks.
 * Attaching an embedder resets the window, so tests that need both attach first and store the
 * window afterwards.
 */
#include "engine/index/chunking.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "base/compression.hpp"
#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "support/fake_embedder.hpp"
#include "engine/index/search_state.hpp"
#include "support/engine_support.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::open_bare_memory_engine;

TEST(WindowChunking, SliceTable) {
  struct Case {
    const char* name;
    std::size_t len;
    std::size_t window;
    std::vector<TextSlice> want;
  };
  // Slice k starts at k times the stride, counting from 1, because the record's own vector covers
  // the first window. With length 2000 and window 1000 the stride is 800: [800,1800), then
  // [1600,2600) clipped to 2000. Slicing ends with the slice that reaches the end of the text: for
  // length 10 and window 4, [6,10) is the last, although the next grid start, 9, is still inside
  // the text. A text that fits its window gives no slices.
  const Case kCases[] = {
      {"two windows", 2000, 1000, {{800, 1800}, {1600, 2000}}},
      {"fits exactly", 1000, 1000, {}},
      {"one byte over", 1001, 1000, {{800, 1001}}},
      {"zero window", 5000, 0, {}},
      {"window 4: overlap 1, stride 3", 10, 4, {{3, 7}, {6, 10}}},
      {"window 2 never advances past its overlap", 10, 2, {}},
      {"short text", 3, 1000, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_at_char_boundaries(std::string(c.len, 'a'), c.window), c.want);
  }
  // Stride and overlap add up to the window. The small case shows that the overlap does not round
  // down to nothing: window 4 keeps 1 byte and moves on by 3.
  EXPECT_EQ(window_overlap(1000), 200u);
  EXPECT_EQ(window_stride(1000), 800u);
  EXPECT_EQ(window_overlap(4), 1u);
  EXPECT_EQ(window_stride(4), 3u);
}

// The cap wins over coverage. Slice 16 starts at 16 * 800 = 12800 and ends at 13800, so the
// remaining 86200 of the 100000 bytes get no slice. The slices before it are unaffected by the cap
// and keep the full 1000 bytes.
TEST(WindowChunking, LongTextStopsAtSixteenSlices) {
  const auto slices = split_at_char_boundaries(std::string(100000, 'x'), 1000);
  ASSERT_EQ(slices.size(), kMaxChunksPerText);
  for (std::size_t idx = 0; idx < slices.size(); ++idx) {
    EXPECT_EQ(slices[idx].start, 800 * (idx + 1));
    EXPECT_EQ(slices[idx].end - slices[idx].start, 1000u);
  }
  EXPECT_EQ(slices.back().end, 13800u);
}

TEST(WindowChunking, BoundariesMoveBackToCharacterStarts) {
  // 3-byte characters: "€" is E2 82 AC. 700 of them = 2100 bytes; 800 and 1800 fall inside
  // characters (800 % 3 == 2, 1800 % 3 == 0, 1600 % 3 == 1).
  std::string text;
  for (int idx = 0; idx < 700; ++idx) text += "\xE2\x82\xAC";
  const auto slices = split_at_char_boundaries(text, 1000);
  ASSERT_GE(slices.size(), 2u);
  // Grid start 800 is the third byte of a character, so it moves back to 798. The end is taken
  // from the grid, 800 + 1000 = 1800, and not from the moved start: 798 + 1000 would have given
  // 1798 and then 1797. A slice can therefore be slightly longer than the window, here 1002 bytes.
  EXPECT_EQ(slices[0], (TextSlice{798, 1800}));
  // Grid start 1600 moves back one byte to 1599, and the end 2600 is clipped to the text's 2100
  // bytes.
  EXPECT_EQ(slices[1], (TextSlice{1599, 2100}));
  for (const TextSlice& s : slices) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so a slice must not start on
    // one. An end may equal the text size, where there is no byte to look at.
    EXPECT_FALSE((static_cast<unsigned char>(text[s.start]) & 0xC0) == 0x80);
    EXPECT_TRUE(s.end == text.size() || (static_cast<unsigned char>(text[s.end]) & 0xC0) != 0x80);
  }
  // An ASCII prefix then a 4-byte character straddling the first window's end.
  std::string mixed(1798, 'a');
  mixed += "\xF0\x9F\x98\x80";  // bytes 1798..1801
  mixed += std::string(400, 'b');
  const auto m = split_at_char_boundaries(mixed, 1000);
  ASSERT_FALSE(m.empty());
  // Start 800 lies in the ASCII part and stays. The grid end 1800 is the third byte of the 4-byte
  // character, so it moves back to 1798 and leaves the whole character to the next slice.
  EXPECT_EQ(m[0], (TextSlice{800, 1798}));
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t idx = 0; idx < times; ++idx) out += unit;
  return out;
}

bool on_boundary(std::string_view text, std::size_t pos) {
  // The size test has to come first: a string_view has no terminator to read at `pos == size()`.
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Small windows used to move two grid starts back to the same character (window 4 over
// 2-byte characters gave [3,7) then [3,8)). The slicing rules must hold for every window.
TEST(WindowChunking, RulesHoldForEveryWindowOverMultiByteText) {
  struct Text {
    const char* name;
    std::string text;
  };
  const Text kTexts[] = {
      {"2_byte", repeat("\xC3\xA9", 40)},
      {"3_byte", repeat("\xE2\x82\xAC", 40)},
      {"4_byte", repeat("\xF0\x9F\x98\x80", 40)},
      {"mixed", repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 12)},
      {"ascii_then_4_byte", "abc" + repeat("\xF0\x9F\x98\x80", 20)},
      {"short_4_byte", repeat("\xF0\x9F\x98\x80", 3)},
  };
  for (const Text& t : kTexts) {
    for (std::size_t window = 1; window <= 16; ++window) {
      SCOPED_TRACE(::testing::Message() << t.name << " window " << window);
      const std::string_view text = t.text;
      const auto slices = split_at_char_boundaries(text, window);
      // Windows 1 and 2 may give no slices at all, as the table above shows for window 2. From 3
      // upwards, a text longer than its window must be sliced.
      if (window >= 3 && text.size() > window) {
        EXPECT_FALSE(slices.empty());
      }
      if (slices.empty()) continue;
      // The first slice overlaps (or adjoins) the part the record's own vector covers.
      EXPECT_LE(slices.front().start, window);
      for (std::size_t idx = 0; idx < slices.size(); ++idx) {
        const TextSlice& sl = slices[idx];
        SCOPED_TRACE(::testing::Message() << "slice " << idx << " [" << sl.start << "," << sl.end << ")");
        EXPECT_LT(sl.start, sl.end);
        EXPECT_LE(sl.end, text.size());
        EXPECT_TRUE(on_boundary(text, sl.start));
        EXPECT_TRUE(on_boundary(text, sl.end));
        if (idx > 0) {
          // Starts must strictly increase, or two chunks would begin at the same character. Each
          // start must also be no later than the previous end, so that moving boundaries back
          // leaves no bytes uncovered between two slices.
          EXPECT_GT(sl.start, slices[idx - 1].start);
          EXPECT_LE(sl.start, slices[idx - 1].end);
        }
      }
      EXPECT_LE(slices.size(), kMaxChunksPerText);
      // Only a list that stopped below the cap has to reach the end of the text; at the cap the
      // tail may be left out.
      if (slices.size() < kMaxChunksPerText) {
        EXPECT_EQ(slices.back().end, text.size());
      }
    }
  }
}

// --- with an engine ---

void insert_memory(VelmoraDB& e, const std::string& rid, const std::string& text, std::size_t dim,
                   const char* tier = "hot", const char* status = "active") {
  // Inserts the row directly, so no chunks are made and the embedder is not called. The stored
  // vector is a constant filler that does not depend on the text. The ASSERT macros leave only
  // this helper, so after a failed insert the calling test still runs on.
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, storage_tier, "
      "consolidation_status) VALUES (?1, ?2, ?3, 1, 1, 1, ?4, ?5)");
  ASSERT_TRUE(st);
  const std::vector<float> v(dim, 0.25f);
  st->bind(1, rid).bind(2, text).bind_blob(3, embedding_to_blob(v)).bind(4, tier).bind(5, status);
  ASSERT_TRUE(st->exec());
}

std::vector<std::pair<std::string, std::int64_t>> chunk_rows(VelmoraDB& e) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto w = e.lock_writer();
  // Sorted so that tests can compare rows by position.
  auto st = w->prepare("SELECT rid, chunk_idx FROM memory_chunks ORDER BY rid, chunk_idx");
  EXPECT_TRUE(st);
  while (*st->step()) out.emplace_back(st->text(0), st->int64(1));
  return out;
}

TEST(WindowChunkingEngine, SplitIntoWindowsFollowsTheEngineWindow) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  const std::string text(2000, 'a');
  // Unknown window, unbounded window and a text of exactly the window's length all give an empty
  // result rather than an empty list. Only a finite window smaller than the text produces slices.
  EXPECT_FALSE(split_into_windows(*e, text));  // unknown
  e->embedder_window_chars.store(kWindowUnbounded);
  EXPECT_FALSE(split_into_windows(*e, text));
  e->embedder_window_chars.store(2000);
  EXPECT_FALSE(split_into_windows(*e, text));  // fits
  e->embedder_window_chars.store(1000);
  const auto slices = split_into_windows(*e, text);
  ASSERT_TRUE(slices);
  EXPECT_EQ(*slices, (std::vector<TextSlice>{{800, 1800}, {1600, 2000}}));
}

// The rids are asked in lists of a few fixed widths and in several lists past the widest: at
// every length around those edges the answer is exactly the asked rids that have chunks (the
// unbound slots of a list match nothing).
TEST(WindowChunkingEngine, ChunkedRidsAtEveryListWidth) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  std::vector<std::string> all;
  {
    auto w = e->lock_writer();
    for (int idx = 0; idx < 2010; ++idx) {
      all.push_back(fmt::format("m{:04}", idx));
      // Every third rid gets a chunk row, so chunked and unchunked rids are mixed throughout each
      // list. The embedding bytes are filler, since the lookup goes by rid.
      if (idx % 3 != 0) continue;
      auto st = w->prepare("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, 1, x'00000000')");
      ASSERT_TRUE(st);
      st->bind(1, all.back());
      ASSERT_TRUE(st->exec());
    }
  }
  for (std::size_t n : {1U, 2U, 16U, 17U, 128U, 129U, 999U, 1000U, 1001U, 2010U}) {
    SCOPED_TRACE(n);
    std::vector<std::string> asked(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    // The unknown rid makes each list one longer than n, so n = 16 asks for 17 rids and n = 1000
    // for 1001. It must not appear in the answer. For n = 16 the expected set is m0000, m0003,
    // m0006, m0009, m0012 and m0015.
    asked.push_back("no-such-rid");
    std::unordered_set<std::string> want;
    for (std::size_t idx = 0; idx < n; idx += 3) want.insert(all[idx]);
    EXPECT_EQ(chunked_rids(*e, asked).value(), want);
  }
}

TEST(WindowChunkingEngine, ChunkedRidsFailsWhenTheReadFails) {
  // A failed read must not pass for "no record is chunked": recall would then serve chunked
  // records without their best span and never say so.
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  {
    auto w = e->lock_writer();
    ASSERT_TRUE(w->exec("DROP TABLE memory_chunks"));
  }
  auto found = chunked_rids(*e, {"r1"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, ErrorKind::Database);
}

TEST(WindowChunkingEngine, ChunkedRidsAndDeleteRecordChunks) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  const auto index = e->search_state.load()->index;
  const auto fake = testing::FakeEmbedder({.dim = 8});
  const std::vector<std::string> keys = {"r1#c1", "r1#c2", "r2#c1"};
  {
    auto w = e->lock_writer();
    // Each chunk goes into both the table and the index, because deletion has to clear both. The
    // key "r1#c2" supplies the rid in its first two characters and the chunk number in its last
    // digit, which works only for two-character rids and single-digit chunks.
    for (const std::string& key : keys) {
      const auto v = *fake.embed(key);
      const std::string rid = key.substr(0, 2);
      const std::int64_t chunk_idx = key.back() - '0';
      auto st = w->prepare("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(st);
      st->bind(1, rid).bind(2, chunk_idx).bind_blob(3, embedding_to_blob(v));
      ASSERT_TRUE(st->exec());
      ASSERT_TRUE(index->upsert(key, v, 1, true));
    }
  }
  EXPECT_EQ(chunked_rids(*e, {"r1", "r2", "r3"}).value(), (std::unordered_set<std::string>{"r1", "r2"}));
  // An empty question is answered with an empty set and is not an error.
  EXPECT_TRUE(chunked_rids(*e, {}).value().empty());

  ASSERT_TRUE(delete_record_chunks(*e, "r1", 2));
  EXPECT_EQ(chunked_rids(*e, {"r1", "r2"}).value(), (std::unordered_set<std::string>{"r2"}));
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // The query is the very vector stored under this key, so a surviving r1 chunk would be the
    // nearest hit. The limit of 5 exceeds the three stored vectors, so it cannot hide one either.
    auto hits = index->search(*fake.embed(key), 5);
    ASSERT_TRUE(hits);
    for (const VectorHit& h : *hits) EXPECT_NE(h.rid, "r1");  // r1's chunk vectors are tombstoned
  }
  auto r2 = index->search(*fake.embed("r2#c1"), 1);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->size(), 1u);
  // The distance is copied from the hit itself, so this compares just the rid and the chunk
  // number. The index reports them separately although the vector was stored under the joined key
  // "r2#c1".
  EXPECT_EQ((*r2)[0], (VectorHit{"r2", (*r2)[0].distance, 1}));
}


TEST(WindowChunkingEngine, RechunkPreconditions) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  insert_memory(*e, "r1", std::string(3000, 'a'), 8);
  auto unknown = rechunk_long_records(*e);  // unknown window: nothing read, even without an embedder
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // With a usable window there is work to do, so the absent embedder now becomes an error.
  // Together with the call above this fixes the order of the checks: window first, embedder
  // second.
  e->embedder_window_chars.store(1000);
  auto no_embedder = rechunk_long_records(*e);
  ASSERT_FALSE(no_embedder);
  EXPECT_EQ(no_embedder.error().kind, ErrorKind::NoEmbedder);
}

TEST(WindowChunkingEngine, RechunkAddsChunksToLongHotActiveRecordsOnly) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  insert_memory(*e, "a-long", std::string(2000, 'a'), 8);
  insert_memory(*e, "b-short", std::string(900, 'b'), 8);
  insert_memory(*e, "c-cold", std::string(2000, 'c'), 8, "cold");
  insert_memory(*e, "d-consolidated", std::string(2000, 'd'), 8, "hot", "consolidated");
  insert_memory(*e, "e-long", std::string(100000, 'e'), 8);
  ASSERT_TRUE(set_embedder(*e, testing::make_fake({.dim = 8})));
  // Must follow set_embedder, which would replace the value with unknown because no measured
  // window is stored for this model.
  e->embedder_window_chars.store(1000);
  auto r = rechunk_long_records(*e);
  ASSERT_TRUE(r) << r.error().message;
  // The pair holds records chunked and chunks written. The 2000-byte record gives 2 slices and the
  // 100000-byte one stops at the cap of 16, so 18 in all. The 900-byte record fits the window, and
  // the cold and consolidated records are passed over despite their length.
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{2, 2 + 16}));
  const auto rows = chunk_rows(*e);
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::int64_t>{"a-long", 1}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::int64_t>{"a-long", 2}));
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::int64_t>{"e-long", 16}));
  EXPECT_EQ(chunked_rids(*e, {"a-long", "b-short", "e-long", "zz"}).value(),
            (std::unordered_set<std::string>{"a-long", "e-long"}));
  EXPECT_TRUE(chunked_rids(*e, {}).value().empty());
  // The index was rebuilt with the chunk vectors: a query equal to a-long's first slice finds
  // that chunk.
  const auto fake = testing::FakeEmbedder({.dim = 8});
  // The index is loaded again from the search state to get the rebuilt one. The first slice,
  // [800,1800), is 1000 letters 'a', exactly the query text. The second slice has only 400, so
  // chunk 1 has to win.
  auto hits = e->search_state.load()->index->search(*fake.embed(std::string(1000, 'a')), 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].rid, "a-long");
  EXPECT_EQ((*hits)[0].chunk_idx, 1u);
  // A second run finds nothing left to do.
  auto again = rechunk_long_records(*e);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(WindowChunkingEngine, RecordEditedWhileEncodingIsSkipped) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  insert_memory(*e, "r1", std::string(2000, 'a'), 8);
  insert_memory(*e, "r2", std::string(2000, 'b'), 8);
  bool edited = false;
  VelmoraDB* engine = e.get();
  auto spec = testing::FakeEmbedderSpec{.dim = 8};
  // The hook fires inside the encoding, between the first read of the record and the write of its
  // chunks. The flag limits it to one edit, so r2 is encoded undisturbed. Without the later
  // comparison, r1 would get vectors for text it no longer holds.
  spec.on_embed = [&](std::string_view) {
    if (edited) return;
    edited = true;  // first encoding of r1: a concurrent correction changes its text
    auto w = engine->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET text = 'changed' WHERE rid = 'r1'"));
  };
  ASSERT_TRUE(set_embedder(*e, testing::make_fake(std::move(spec))));
  e->embedder_window_chars.store(1000);
  auto r = rechunk_long_records(*e);
  ASSERT_TRUE(r) << r.error().message;
  // Only r2 counts, with its two slices. The skipped record neither fails the run nor adds to
  // either number.
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(chunked_rids(*e, {"r1", "r2"}).value(), (std::unordered_set<std::string>{"r2"}));
}

TEST(WindowChunkingEngine, AFailedReReadIsAnErrorNotASkip) {
  auto e = open_bare_memory_engine(8);
  ASSERT_TRUE(e);
  insert_memory(*e, "r1", std::string(2000, 'a'), 8);
  bool broken = false;
  VelmoraDB* engine = e.get();
  auto spec = testing::FakeEmbedderSpec{.dim = 8};
  // The rename happens after the long records were found, so the first read succeeds and only the
  // re-read fails. Treating that as a changed record would hide a database failure behind a
  // successful run.
  spec.on_embed = [&](std::string_view) {
    if (broken) return;
    broken = true;  // the table cannot be read when the record is re-read
    auto w = engine->lock_writer();
    ASSERT_TRUE(w->exec("ALTER TABLE memories RENAME TO memories_away"));
  };
  ASSERT_TRUE(set_embedder(*e, testing::make_fake(std::move(spec))));
  e->embedder_window_chars.store(1000);
  auto r = rechunk_long_records(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_NE(r.error().message.find("memories"), std::string::npos) << r.error().message;
  EXPECT_TRUE(chunk_rows(*e).empty());
}

TEST(WindowChunkingEngine, EncodingFaultsAreReturnedAsRechunkErrors) {
  struct Case {
    const char* name;
    testing::FakeEmbedderSpec spec;
    const char* message;
  };
  // All three embedders declare the engine's dimension, so attaching them succeeds and the fault
  // shows only when a slice is encoded. A wrong length and a non-finite element are reported as
  // invalid embeddings that name rechunk(), while the embedder's own failure passes through as an
  // inference error.
  const Case kCases[] = {
      {"short", {.dim = 8, .out_len = 7}, "invalid embedding at rechunk(): dimension mismatch: expected 8, got 7"},
      {"nan", {.dim = 8, .nan_at = 2}, "invalid embedding at rechunk(): non-finite element NaN at index 2"},
      {"error", {.dim = 8, .error_text = "no"}, "inference error: no"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = open_bare_memory_engine(8);
    ASSERT_TRUE(e);
    insert_memory(*e, "r1", std::string(2000, 'a'), 8);
    ASSERT_TRUE(set_embedder(*e, testing::make_fake(c.spec)));
    e->embedder_window_chars.store(1000);
    auto r = rechunk_long_records(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // The fault ends the run before any chunk of the record is stored.
    EXPECT_TRUE(chunk_rows(*e).empty());
  }
}

}  // namespace
}  // namespace velmoradb
