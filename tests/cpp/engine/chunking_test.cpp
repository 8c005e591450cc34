/*
 * Checks how a text longer than the embedder's window is cut into overlapping slices, and how
 * stored chunks are looked up and deleted. The first tests call split_at_char_boundaries with a
 * window given by hand; the engine tests take the window from embedder_window_chars, or write
 * chunk rows and index vectors side by side. The slices leave out the text's first window: the
 * list begins one stride in, and is empty when the text fits.
 */
#include "engine/chunking.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/compression.hpp"
#include "engine/embedder_window.hpp"
#include "engine/engine.hpp"
#include "engine/fake_embedder.hpp"
#include "engine/search_state.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

TEST(WindowChunking, SliceTable) {
  struct Case {
    const char* name;
    std::size_t len;
    std::size_t window;
    std::vector<TextSlice> want;
  };
  // Slices are half-open byte ranges. With window 1000 the stride is 800, so 2000 bytes give 800
  // to 1800, then 1600 to 2000, cut at the text's end. Cutting stops once a slice reaches that
  // end: in the window 4 case a start at 9 would still lie inside the text, but adds no slice.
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
  EXPECT_EQ(window_overlap(1000), 200u);
  EXPECT_EQ(window_stride(1000), 800u);
  EXPECT_EQ(window_overlap(4), 1u);
  EXPECT_EQ(window_stride(4), 3u);
}

TEST(WindowChunking, LongTextStopsAtSixteenSlices) {
  // Uncapped, a stride of 800 would need 124 slices to reach byte 100000. With the cap the last
  // one starts at 16 * 800 = 12800 and ends at 13800, and the text after that gets no slice.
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
  EXPECT_EQ(slices[0], (TextSlice{798, 1800}));
  // The start is 1600 moved back to 1599, not the adjusted 798 plus 800, which would round to
  // 1596. Rounding one slice therefore does not shift the next.
  EXPECT_EQ(slices[1], (TextSlice{1599, 2100}));
  for (const TextSlice& s : slices) {
    // A UTF-8 continuation byte has the form 10xxxxxx, so the mask gives 0x80 just for a byte
    // inside a character. The end is exclusive, so text[s.end] is the first byte after the slice
    // and must begin a character too.
    EXPECT_FALSE((static_cast<unsigned char>(text[s.start]) & 0xC0) == 0x80);
    EXPECT_TRUE(s.end == text.size() || (static_cast<unsigned char>(text[s.end]) & 0xC0) != 0x80);
  }
  // An ASCII prefix then a 4-byte character straddling the first window's end.
  std::string mixed(1798, 'a');
  mixed += "\xF0\x9F\x98\x80";  // bytes 1798..1801
  mixed += std::string(400, 'b');
  const auto m = split_at_char_boundaries(mixed, 1000);
  ASSERT_FALSE(m.empty());
  // The plain end, 1800, lies inside the character at 1798 to 1801, so the slice stops before it
  // instead of splitting it.
  EXPECT_EQ(m[0], (TextSlice{800, 1798}));
}


// --- with an engine ---

std::unique_ptr<VelmoraDB> open_bare(std::size_t dim) {
  auto e = open_inner(":memory:", dim, std::nullopt);
  // A function that returns a value cannot use ASSERT, so a failed open is recorded here and gives
  // null, which callers must assert on before use.
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? std::move(*e) : nullptr;
}

[[maybe_unused]] void insert_memory(VelmoraDB& e, const std::string& rid, const std::string& text, std::size_t dim,
                   const char* tier = "hot", const char* status = "active") {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, storage_tier, "
      "consolidation_status) VALUES (?1, ?2, ?3, 1, 1, 1, ?4, ?5)");
  ASSERT_TRUE(st);
  const std::vector<float> v(dim, 0.25f);
  st->bind(1, rid).bind(2, text).bind_blob(3, embedding_to_blob(v)).bind(4, tier).bind(5, status);
  ASSERT_TRUE(st->exec());
}

[[maybe_unused]] std::vector<std::pair<std::string, std::int64_t>> chunk_rows(VelmoraDB& e) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT rid, chunk_idx FROM memory_chunks ORDER BY rid, chunk_idx");
  EXPECT_TRUE(st);
  while (*st->step()) out.emplace_back(st->text(0), st->int64(1));
  return out;
}

TEST(WindowChunkingEngine, SplitIntoWindowsFollowsTheEngineWindow) {
  auto e = open_bare(8);
  ASSERT_TRUE(e);
  const std::string text(2000, 'a');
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

TEST(WindowChunkingEngine, ChunkedRidsAndDeleteRecordChunks) {
  auto e = open_bare(8);
  ASSERT_TRUE(e);
  const auto index = e->search_state.load()->index;
  const auto fake = testing::FakeEmbedder({.dim = 8});
  // A chunk's index key is its rid, then "#c" and the chunk number. The loop takes the key apart
  // by position, which holds for two-character rids and one-digit numbers only.
  const std::vector<std::string> keys = {"r1#c1", "r1#c2", "r2#c1"};
  {
    auto w = e->lock_writer();
    for (const std::string& key : keys) {
      const auto v = *fake.embed(key);
      const std::string rid = key.substr(0, 2);
      const std::int64_t chunk_idx = key.back() - '0';
      auto st = w->prepare("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(st);
      st->bind(1, rid).bind(2, chunk_idx).bind_blob(3, embedding_to_blob(v));
      ASSERT_TRUE(st->exec());
      // Row and vector are written as a pair because delete_record_chunks has to clear both
      // places, and each is checked below.
      ASSERT_TRUE(index->upsert(key, v, 1, true));
    }
  }
  // r1 has two chunks but appears once, and r3 has none, so it is left out.
  EXPECT_EQ(chunked_rids(*e, {"r1", "r2", "r3"}), (std::unordered_set<std::string>{"r1", "r2"}));
  EXPECT_TRUE(chunked_rids(*e, {}).empty());

  ASSERT_TRUE(delete_record_chunks(*e, "r1", 2));
  EXPECT_EQ(chunked_rids(*e, {"r1", "r2"}), (std::unordered_set<std::string>{"r2"}));
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    auto hits = index->search(*fake.embed(key), 5);
    ASSERT_TRUE(hits);
    for (const VectorHit& h : *hits) EXPECT_NE(h.rid, "r1");  // r1's chunk vectors are tombstoned
  }
  auto r2 = index->search(*fake.embed("r2#c1"), 1);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->size(), 1u);
  // The distance is copied from the hit itself, so this compares only the other two fields. The
  // hit names the record r2, not the key r2#c1.
  EXPECT_EQ((*r2)[0], (VectorHit{"r2", (*r2)[0].distance, 1}));
}

}  // namespace
}  // namespace velmoradb
