/*
 * Pins the text form of chunk vector keys, how they split back into record and chunk, and how a
 * hit list folds to one hit per record.
 */
#include "vector/chunk.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmoradb {
namespace {

TEST(ChunkKeys, FormatAndSplit) {
  EXPECT_EQ(chunk_vector_key("r1", 3), "r1#c3");
  // Chunk 0 is written out too, though a bare "r1" also splits to chunk 0.
  EXPECT_EQ(chunk_vector_key("r1", 0), "r1#c0");
  struct Case {
    std::string_view key;
    std::string_view rid;
    std::uint32_t chunk;
  };
  // A suffix counts only if plain digits fitting 32 bits follow the last "#c"; otherwise the whole
  // key is the rid with chunk 0, with no retry at an earlier "#c".
  const Case cases[] = {
      {"r1", "r1", 0},
      {"r1#c2", "r1", 2},
      {"r3#cx", "r3#cx", 0},
      {"r3#c", "r3#c", 0},
      {"r4#c99999999999", "r4#c99999999999", 0},
      {"r5#c4294967295", "r5", 4294967295u},
      {"r6#c4294967296", "r6#c4294967296", 0},
      {"a#c1#c7", "a#c1", 7},   // the last "#c" decides
      {"a#c7#cz", "a#c7#cz", 0},
      {"r7#c-1", "r7#c-1", 0},
      {"r8#c+1", "r8#c+1", 0},
      {"#c9", "", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ChunkKeyParts parts = split_chunk_key(c.key);
    EXPECT_EQ(parts.rid, c.rid);
    EXPECT_EQ(parts.chunk_idx, c.chunk);
  }
}

TEST(ChunkKeys, CollapseKeepsTheFirstHitOfEachRecord) {
  const std::vector<std::pair<std::string, double>> hits = {
      {"r1#c2", 0.1}, {"r1", 0.2}, {"r2#c1", 0.3}, {"r1#c5", 0.4}, {"r3#cx", 0.5}, {"r3#c", 0.6}};
  // r1 keeps 0.1 from chunk 2, dropping 0.2 and 0.4; the malformed r3 keys stay separate records.
  const std::vector<VectorHit> want = {{"r1", 0.1, 2}, {"r2", 0.3, 1}, {"r3#cx", 0.5, 0}, {"r3#c", 0.6, 0}};
  EXPECT_EQ(collapse_chunk_hits(hits), want);
  EXPECT_TRUE(collapse_chunk_hits({}).empty());
  // A limit keeps the first records of the whole fold: later hits of records already kept
  // are still skipped on the way.
  for (std::size_t limit : {0U, 1U, 2U, 3U, 4U, 9U}) {
    SCOPED_TRACE(limit);
    // Clamped because limit 9 exceeds the four expected records.
    const std::vector<VectorHit> first(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(limit, want.size())));
    EXPECT_EQ(collapse_chunk_hits(hits, limit), first);
  }
}

}  // namespace
}  // namespace velmoradb
