/*
 * Checks how records move between the hot and cold storage tiers: the score that ranks them,
 * archiving one, evicting the lowest-scored, and hydrating one back. The tests look at three
 * places that must agree after a move: the tier and embedding in the table, the entries in the
 * operation log, and the live vectors in the search index. Chunk rows are added before archiving,
 * so that the record and its chunks are converted together. Refused moves are checked for leaving
 * the tier and the log unchanged.
 */
#include "engine/lifecycle/storage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "engine/store/sealing.hpp"
#include "support/lifecycle_store.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using testing_support::FixedClock;
using testing_support::LifecycleStore;

constexpr double kNow = 1'800'000'000.0;

// True when the index holds a published, undeleted vector under the key. The scan does not stop at
// the first match, so the last entry for a key decides, and an unknown key gives false.
bool live(const LifecycleStore& s, const std::string& key) {
  bool is_live = false;
  for (const DeltaEntry& d : s.e->current_search_state()->index->entries_snapshot())
    if (d.rid == key) is_live = d.published && !d.tombstone;
  return is_live;
}

// Returns the raw column bytes, which are still sealed on an encrypted store, so callers must open
// them before looking inside. EXPECT is used because the ASSERT macros cannot return from a
// function that has a return value.
std::vector<std::uint8_t> stored_embedding(const LifecycleStore& s, const std::string& rid) {
  auto w = s.e->lock_writer();
  auto st = w->prepare_uncached("SELECT embedding FROM memories WHERE rid = ?1");
  EXPECT_TRUE(st);
  st->bind(1, rid);
  auto has = st->step();
  EXPECT_TRUE(has && *has);
  return st->blob(0);
}

// Chunk rows of the values 1, 2, 3, 4, sealed as the write path seals them.
void add_chunks(LifecycleStore& s, const std::string& rid, int n) {
  const std::vector<float> values = {1, 2, 3, 4};
  auto stored = encrypt_blob_field(s.e->cipher_ptr(), embedding_to_blob(values));
  ASSERT_TRUE(stored);
  auto w = s.e->lock_writer();
  // Chunk numbers start at 1, matching the keys the tests pass to chunk_vector_key. Only table
  // rows are written, not index entries, so these chunks become searchable only once hydrate
  // publishes them.
  for (int idx = 1; idx <= n; ++idx) {
    auto st = w->prepare_uncached("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st);
    st->bind(1, rid).bind(2, idx).bind_blob(3, *stored);
    ASSERT_TRUE(st->exec());
  }
}

// The score is a sum of three terms: 0.6 times importance, halved per half-life since last access;
// 0.4 times exp(-age / one week); and an access bonus that is 0.5 at both 20 and 1000 uses. One
// half-life at full importance gives 0.3 + 0.4. Times in the future count as zero elapsed, a
// negative count adds nothing, and a zero half-life drops the first term. The sum can exceed 1.
TEST(RetentionScore, TermTable) {
  struct Case {
    const char* name;
    double importance, half_life, last_access, created_at;
    std::int64_t access_count;
    double want;
  };
  const double week = 604800.0;
  const Case kCases[] = {
      {"fresh_unused", 1.0, week, kNow, kNow, 0, 0.6 + 0.4},
      {"one_half_life", 1.0, week, kNow - week, kNow, 0, 0.3 + 0.4},
      {"zero_half_life", 1.0, 0.0, kNow, kNow, 0, 0.4},
      {"future_access", 0.5, week, kNow + week, kNow, 0, 0.3 + 0.4},
      {"future_created", 0.0, week, kNow, kNow + 100, 0, 0.4},
      {"one_week_old", 0.0, week, kNow, kNow - week, 0, 0.4 * std::exp(-1.0)},
      {"twenty_accesses", 0.0, week, kNow, kNow, 20, 0.5 + 0.4},
      {"many_accesses", 0.0, week, kNow, kNow, 1000, 0.5 + 0.4},
      {"negative_count", 0.0, week, kNow, kNow, -5, 0.4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(retention_score(kNow, c.importance, c.half_life, c.last_access, c.created_at, c.access_count), c.want,
                1e-12);
  }
}

// Runs the full cycle on a plain and an encrypted store: archive must compress the vector and take
// the record and its chunks out of the index, and hydrate must restore both.
TEST(Archive, ColdBlobIsOneZstdFrameAndRoundTrips) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    LifecycleStore s(encrypted);
    const std::string rid = s.add("to the cold tier");
    add_chunks(s, rid, 3);
    const std::vector<std::uint8_t> hot = stored_embedding(s, rid);
    auto moved = archive(*s.e, rid);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(*moved);
    EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + rid + "'"), "cold");
    std::vector<std::uint8_t> cold = stored_embedding(s, rid);
    // Compression happens before sealing, so the seal has to be opened before the compressed frame
    // is visible.
    if (encrypted) {
      auto opened = decrypt_bytes(*s.e->cipher, cold);
      ASSERT_TRUE(opened);
      cold = *opened;
    }
    ASSERT_GE(cold.size(), 4u);
    // A zstd frame begins with these four bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(cold.begin(), cold.begin() + 4), (std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD}));
    EXPECT_FALSE(live(s, rid));
    for (int idx = 1; idx <= 3; ++idx) EXPECT_FALSE(live(s, chunk_vector_key(rid, idx)));
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'archive'"), "1");
    if (!encrypted) {  // sealed payloads are opened by the replication reader, not here
      // Exact equality means the log entry must carry the row's own timestamp, not a second
      // reading of the clock.
      const auto payload = nlohmann::json::parse(s.one("SELECT payload FROM oplog WHERE op_type = 'archive'"));
      EXPECT_EQ(payload["updated_at"].get<double>(),
                std::stod(s.one("SELECT updated_at FROM memories WHERE rid = '" + rid + "'")));
    }

    auto back = hydrate(*s.e, rid);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back);
    std::vector<std::uint8_t> rehot = stored_embedding(s, rid);
    // The opened bytes are compared, so the test does not demand that sealing again yields the
    // same ciphertext.
    if (encrypted) {
      auto a = decrypt_bytes(*s.e->cipher, rehot);
      auto b = decrypt_bytes(*s.e->cipher, hot);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(rehot, hot);
    }
    EXPECT_TRUE(live(s, rid));
    for (int idx = 1; idx <= 3; ++idx) EXPECT_TRUE(live(s, chunk_vector_key(rid, idx)));
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'hydrate'"), "1");
  }
}

// A record that is already cold, consolidated, tombstoned or unknown gives a successful false, so
// callers need not check the state first. A missing embedding is different: it is an error.
TEST(Archive, OnlyActiveHotRecordsMove) {
  LifecycleStore s;
  const std::string cold = s.add("cold"), merged = s.add("merged"), gone = s.add("gone"), no_vec = s.add("null");
  ASSERT_TRUE(archive(*s.e, cold));
  s.exec("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = '" + merged + "'");
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + gone + "'");
  for (const std::string& rid : {cold, merged, gone, std::string("missing")}) {
    auto r = archive(*s.e, rid);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << rid;
  }
  // The single entry comes from the first archive; the refused calls must log nothing.
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'archive'"), "1");
  s.exec("UPDATE memories SET embedding = NULL WHERE rid = '" + no_vec + "'");
  auto r = archive(*s.e, no_vec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + no_vec + "'"), "hot");
  // This record never left the hot tier, so hydrate has nothing to do and answers false.
  auto hot_hydrate = hydrate(*s.e, merged);
  ASSERT_TRUE(hot_hydrate);
  EXPECT_FALSE(*hot_hydrate);
}

// The argument is how many hot records to keep. At zero, those with an embedding go, lowest score
// first. The one without cannot be archived, so it is skipped with one diagnostic and does not
// fail the whole run.
TEST(Evict, MaxActiveZeroArchivesAllInScoreOrderAndSkipsNullEmbeddings) {
  FixedClock clock(kNow);
  LifecycleStore s;
  const std::string high = s.add("high"), low = s.add("low"), mid = s.add("mid"), blank = s.add("blank");
  s.exec("UPDATE memories SET importance = 0.9, access_count = 5 WHERE rid = '" + high + "'");
  s.exec("UPDATE memories SET importance = 0.1, access_count = 0 WHERE rid = '" + low + "'");
  s.exec("UPDATE memories SET importance = 0.5, access_count = 1 WHERE rid = '" + mid + "'");
  s.exec("UPDATE memories SET embedding = NULL WHERE rid = '" + blank + "'");
  // Four records exist, so keeping four leaves nothing to move and nothing to log.
  auto none = evict(*s.e, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'archive'"), "0");
  // Must be in place before the call whose diagnostics it collects.
  diag::CaptureSink sink;
  auto all = evict(*s.e, 0);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, (std::vector<std::string>{low, mid, high}));
  EXPECT_EQ(sink.find("evict: skipping a hot record without an embedding").size(), 1u);
  EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + blank + "'"), "hot");
}

TEST(Evict, KeepsTheBestScoredHot) {
  FixedClock clock(kNow);
  LifecycleStore s;
  std::vector<std::string> rids;
  for (int idx = 0; idx < 4; ++idx) rids.push_back(s.add(fmt::format("r{}", idx)));
  // Importance runs 0.2, 0.4, 0.6, 0.8, so keeping two archives the first two, weakest first.
  for (int idx = 0; idx < 4; ++idx)
    s.exec("UPDATE memories SET importance = " + std::to_string(0.2 * (idx + 1)) + " WHERE rid = '" + rids[idx] + "'");
  auto r = evict(*s.e, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{rids[0], rids[1]}));
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM memories WHERE storage_tier = 'hot'"), "2");
}

// When the index has no room, hydrate must fail before it changes the tier or the log, so the same
// call succeeds once space is free.
TEST(Hydrate, BackpressureLeavesTheRecordColdAndRetryable) {
  LifecycleStore s;
  const std::string rid = s.add("cold one");
  ASSERT_TRUE(archive(*s.e, rid));
  // Fill the delta with reserved entries until it refuses.
  auto index = s.e->current_search_state()->index;
  const std::vector<float> v = {1, 0, 0, 0};
  std::size_t filled = 0;
  // Filling until the first refusal avoids hard-coding the capacity. Each filler has its own key
  // and number, and the withdrawal below must pass the same pair.
  while (true) {
    auto r = index->upsert("filler" + std::to_string(filled), v, 1000000 + filled, false);
    if (!r) break;
    ++filled;
  }
  auto refused = hydrate(*s.e, rid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Backpressure);
  EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + rid + "'"), "cold");
  EXPECT_EQ(s.one("SELECT COUNT(*) FROM oplog WHERE op_type = 'hydrate'"), "0");
  for (std::size_t idx = 0; idx < filled; ++idx) index->withdraw_pending("filler" + std::to_string(idx), 1000000 + idx);
  auto retried = hydrate(*s.e, rid);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_TRUE(*retried);
  EXPECT_TRUE(live(s, rid));
}

// A record deleted while cold can still be hydrated, unlike archive, which refuses tombstoned
// ones. Its tier returns to hot, but neither its vector nor its chunk may become searchable again.
TEST(Hydrate, TombstonedRecordComesBackHotWithoutVectors) {
  LifecycleStore s;
  const std::string rid = s.add("forgotten later");
  add_chunks(s, rid, 1);
  ASSERT_TRUE(archive(*s.e, rid));
  s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + rid + "'");
  auto r = hydrate(*s.e, rid);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.one("SELECT storage_tier FROM memories WHERE rid = '" + rid + "'"), "hot");
  EXPECT_FALSE(live(s, rid));
  EXPECT_FALSE(live(s, chunk_vector_key(rid, 1)));
}

// Hydrate must cope with a record whose chunks are in different formats: it expands the compressed
// chunk and passes the plain one through.
TEST(Hydrate, PlainChunkIsKeptAsIs) {
  LifecycleStore s;
  const std::string rid = s.add("mixed");
  add_chunks(s, rid, 2);
  ASSERT_TRUE(archive(*s.e, rid));
  // A half-converted record: chunk 2 went back to plain bytes.
  s.exec("UPDATE memory_chunks SET embedding = x'0000803f000000400000404000008040' WHERE rid = '" + rid +
         "' AND chunk_idx = 2");
  ASSERT_TRUE(hydrate(*s.e, rid));
  // Both rows must end as the same bytes, the floats 1, 2, 3, 4 in little-endian order: chunk 1
  // through decompression, chunk 2 by being left alone.
  EXPECT_EQ(s.rows("SELECT hex(embedding) FROM memory_chunks WHERE rid = '" + rid + "' ORDER BY chunk_idx"),
            (std::vector<std::string>{"0000803F000000400000404000008040", "0000803F000000400000404000008040"}));
  EXPECT_TRUE(live(s, chunk_vector_key(rid, 2)));
}

}  // namespace
}  // namespace velmoradb
