#include "engine/index/indices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <set>
#include <thread>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/write/record.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sealing.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"
#include "vector/vector_test_data.hpp"

namespace velmoradb {
namespace {

using Vec = std::vector<float>;

Vec unit(std::size_t dim, std::size_t axis) {
  Vec v(dim, 0.0f);
  v[axis % dim] = 1.0f;
  return v;
}

// An in-memory database with the base schema and helpers to put rows into it.
struct Store {
  Connection conn;
  Store() {
    auto c = Connection::open_rw(":memory:");
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
    EXPECT_TRUE(conn.exec(base_schema()).has_value());
  }
  void memory(const std::string& rid, const Bytes& blob, const char* status = "active", const char* tier = "hot") {
    auto st = conn.prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, consolidation_status, "
        "storage_tier) VALUES (?1, 't', ?2, 0, 0, 0, ?3, ?4)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind_blob(2, blob).bind(3, status).bind(4, tier);
    ASSERT_TRUE(st->exec().has_value());
  }
  void chunk(const std::string& rid, std::int64_t idx, const Bytes& blob) {
    auto st = conn.prepare("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind(2, idx).bind_blob(3, blob);
    ASSERT_TRUE(st->exec().has_value());
  }
};

// A finite vector whose blob begins with the Zstandard frame magic 28 B5 2F FD: its first
// float has the bits 0xFD2FB528 (about -1.46e37).
Vec magic_vector() {
  return {std::bit_cast<float>(std::uint32_t{0xFD2FB528}), 0.0f, 1.0f, 0.0f};
}

std::vector<std::string> live_keys(const HnswIndex& graph) {
  std::vector<std::string> keys;
  for (std::uint32_t node = 0; node < graph.node_count(); ++node) {
    if (!graph.is_deleted(node)) keys.emplace_back(graph.key_of(node));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(BuildVecIndex, HotRowsAndChunksEnterColdAndTombstonedDoNot) {
  Store s;
  s.memory("a", embedding_to_blob(unit(4, 0)));
  s.memory("b", embedding_to_blob(unit(4, 1)), "consolidated");
  s.memory("gone", embedding_to_blob(unit(4, 2)), "tombstoned");
  s.memory("cold", embedding_to_blob(unit(4, 3)), "active", "cold");
  s.memory("short", embedding_to_blob(Vec{1, 2, 3}));  // another length: skipped silently
  s.memory("magic", embedding_to_blob(magic_vector()));  // hot: plain, whatever its first bytes
  s.chunk("a", 0, embedding_to_blob(unit(4, 3)));       // window 0 is the record's own vector
  s.chunk("a", 1, embedding_to_blob(unit(4, 1)));
  s.chunk("a", 2, embedding_to_blob(unit(4, 2)));
  s.chunk("a", 3, embedding_to_blob(unit(4, 3)));
  s.chunk("a", -1, embedding_to_blob(unit(4, 3)));
  s.chunk("cold", 1, embedding_to_blob(unit(4, 3)));  // chunks follow their record's tier
  s.chunk("b", 1, embedding_to_blob(Vec{1, 2}));      // wrong length

  auto graph = build_vec_index(s.conn, 4, nullptr);
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  EXPECT_EQ(live_keys(*graph), (std::vector<std::string>{"a", "a#c1", "a#c2", "a#c3", "b", "magic"}));
  EXPECT_EQ(graph->search(unit(4, 2), 1).at(0).second, 0.0);
}

TEST(BuildVecIndex, EmptyStoreAndStoreWithoutChunkTable) {
  Store s;
  auto empty = build_vec_index(s.conn, 8, nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->live_count(), 0u);

  auto c = Connection::open_rw(":memory:");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->exec("CREATE TABLE memories (rid TEXT PRIMARY KEY, embedding BLOB, consolidation_status TEXT, "
                      "storage_tier TEXT); INSERT INTO memories VALUES ('x', x'0000803f00000000', 'active', 'hot');")
                  .has_value());
  auto only_records = build_vec_index(*c, 2, nullptr);
  ASSERT_TRUE(only_records.has_value()) << only_records.error().message;
  EXPECT_EQ(live_keys(*only_records), std::vector<std::string>{"x"});
}

TEST(BuildVecIndex, SealedBlobsOpenWithTheCipherAndFailWithAnother) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  std::array<std::uint8_t, 32> other{};
  other.fill(9);
  const FieldCipher cipher = new_field_cipher(KeyView(key));
  const FieldCipher wrong = new_field_cipher(KeyView(other));
  Store s;
  s.memory("a", *encrypt_bytes(cipher, embedding_to_blob(unit(4, 0))));
  s.memory("z", *encrypt_bytes(cipher, embedding_to_blob(magic_vector())));
  s.chunk("a", 1, *encrypt_bytes(cipher, embedding_to_blob(unit(4, 2))));

  auto graph = build_vec_index(s.conn, 4, &cipher);
  ASSERT_TRUE(graph.has_value()) << graph.error().message;
  EXPECT_EQ(live_keys(*graph), (std::vector<std::string>{"a", "a#c1", "z"}));

  auto refused = build_vec_index(s.conn, 4, &wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Encryption);
}

TEST(BuildVecIndex, DamagedRowsEndTheBuild) {
  struct Case {
    const char* name;
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"text_embedding", "UPDATE memories SET embedding = 'abcd' WHERE rid = 'a'", ErrorKind::Database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.memory("a", embedding_to_blob(unit(4, 0)));
    ASSERT_TRUE(s.conn.exec(c.sql).has_value());
    auto graph = build_vec_index(s.conn, 4, nullptr);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().kind, c.kind);
  }
}

TEST(BuildVecIndex, SameRowsGiveTheSameGraph) {
  Store s;
  for (int i = 0; i < 300; ++i) {
    Vec v(6);
    for (int d = 0; d < 6; ++d) v[d] = static_cast<float>(((i * 37 + d * 11) % 17) - 8);
    s.memory("r" + std::to_string(1000 + i), embedding_to_blob(v));
  }
  auto a = build_vec_index(s.conn, 6, nullptr);
  auto b = build_vec_index(s.conn, 6, nullptr);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_EQ(a->node_count(), b->node_count());
  for (std::uint32_t node = 0; node < a->node_count(); ++node) {
    const auto la = a->neighbours(node, 0);
    const auto lb = b->neighbours(node, 0);
    ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end()));
  }
}

TEST(BuildVecIndex, TightClustersAreReconnectedAndReported) {
  // Groups of identical vectors larger than a layer-0 list fill every list with their own
  // copies, so insertion alone leaves whole groups unreachable; the build must relink them and
  // say how many it rescued.
  const auto data = testdata::clustered(16, 1500, 0, 99, 5, 0.0f);
  Store s;
  ASSERT_TRUE(s.conn.exec("BEGIN").has_value());
  for (std::size_t i = 0; i < data.points.size(); ++i) s.memory(fmt::format("r{:05}", i), embedding_to_blob(data.points[i]));
  ASSERT_TRUE(s.conn.exec("COMMIT").has_value());
  diag::CaptureSink sink;
  auto graph = build_vec_index(s.conn, 16, nullptr);
  ASSERT_TRUE(graph.has_value());
  const auto events = sink.find("vec index rebuild reconnected unreachable nodes");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Warn);
  EXPECT_EQ(events[0].target, "velmoradb::engine::indices");
  const auto* rescued = diag::field(events[0], "rescued");
  ASSERT_NE(rescued, nullptr);
  EXPECT_GT(std::get<std::uint64_t>(*rescued), 0u);
  EXPECT_EQ(graph->repair_connectivity(), 0u);  // nothing left unreachable
}

// ---- rebuild on an opened engine ----

struct EngineFixture {
  EngineRef engine;
  EngineFixture() : engine(testing_support::open_memory_engine(4)) {}
  void insert(const std::string& rid, const Vec& v) {
    WriterGuard w = engine->lock_writer();
    auto st = w->prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, 't', ?2, 0, 0, 0)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind_blob(2, embedding_to_blob(v));
    ASSERT_TRUE(st->exec().has_value());
  }
  std::shared_ptr<DeltaIndex> index() const { return engine->current_search_state()->index; }
};

TEST(RebuildVecIndex, InstallsTheStoredVectorsAndKeepsTheDelta) {
  EngineFixture f;
  auto empty = rebuild_vec_index(*f.engine);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(*empty, 0u);

  f.insert("a", unit(4, 0));
  f.insert("b", unit(4, 1));
  ASSERT_EQ(f.index()->upsert("delta_only", unit(4, 2), 1, true), true);
  auto n = rebuild_vec_index(*f.engine);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(f.index()->cold()->contains("a"));
  EXPECT_EQ(f.index()->len(), 1u);
  const auto hits = f.index()->search(unit(4, 2), 1);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->at(0).rid, "delta_only");
}

TEST(RebuildVecIndex, DeferredDuringACutover) {
  EngineFixture f;
  f.insert("a", unit(4, 0));
  const auto before = f.index()->cold();
  auto hold = f.engine->reembed_gate->hold_cutover_for_test();
  auto res = rebuild_vec_index(*f.engine);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::RebuildDeferred);
  EXPECT_EQ(res.error().message,
            "rebuild_vec_index deferred: a reembed cutover began while the index was being rebuilt. Nothing was "
            "installed \u2014 the rebuilt index was discarded rather than mixed into a different embedding space. "
            "Retry the rebuild.");
  EXPECT_EQ(f.index()->cold(), before);
}

TEST(RebuildVecIndex, DeferredWhenTheGenerationMoves) {
  EngineFixture f;
  f.insert("a", unit(4, 0));
  const auto before = f.index()->cold();
  Result<std::uint64_t> res = 0u;
  std::thread rebuild;
  {
    WriterGuard w = f.engine->lock_writer();  // the rebuild reads g0, then waits here
    rebuild = std::thread([&] { res = rebuild_vec_index(*f.engine); });
    // It takes the install lock after reading g0 and before the writer.
    EXPECT_TRUE(testing_support::wait_until([&] { return f.index()->install_locked_for_test(); }));
    SearchState next = *f.engine->current_search_state();
    next.generation += 1;
    ASSERT_TRUE(publish_search_state(*f.engine, std::move(next)).has_value());
  }
  rebuild.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::RebuildDeferred);
  EXPECT_NE(res.error().message.find("generation moved 0 -> 1 during the rebuild; the built index holds vectors "
                                     "from the old embedding space"),
            std::string::npos);
  EXPECT_EQ(f.index()->cold(), before);
}

TEST(RebuildVecIndex, ACompactionOverlappingTheRebuildLosesNothing) {
  // A vector published while the rebuild runs is not in the graph it builds. Were a compaction
  // to fold it into the old graph and drop it from the list before the rebuild installs, the
  // install would lose it; the install lock makes that compaction wait and fold it into the
  // rebuilt graph instead.
  EngineFixture f;
  f.insert("stored", unit(4, 0));
  auto index = f.index();
  Result<std::uint64_t> rebuilt = 0u;
  Result<std::uint64_t> folded = 0u;
  std::atomic<bool> compacting{false};
  std::thread rebuild, compaction;
  {
    WriterGuard w = f.engine->lock_writer();
    rebuild = std::thread([&] { rebuilt = rebuild_vec_index(*f.engine); });
    // Past its first step: the install lock is held, the database read waits for the writer.
    EXPECT_TRUE(testing_support::wait_until([&] { return index->install_locked_for_test(); }));
    ASSERT_EQ(index->upsert("late", unit(4, 1), 1, true), true);
    compaction = std::thread([&] {
      compacting.store(true);
      folded = index->compact();
    });
    // Only a few instructions lie between the flag and the compaction's wait for the install
    // lock, while the rebuild has its whole read and build ahead of it once the writer is free.
    EXPECT_TRUE(testing_support::wait_until([&] { return compacting.load(); }));
  }
  rebuild.join();
  compaction.join();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message;
  ASSERT_TRUE(folded.has_value());
  const auto hits = index->search(unit(4, 1), 1);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).rid, "late");
  EXPECT_TRUE(index->cold()->contains("stored"));
}

// The update after a repair or refresh changes only what the rows changed: untouched keys keep
// their node ids (a build from the rows would renumber every one, since the new rids sort
// first), changed vectors are relinked and found, tombstoned rows leave the graph, and past a
// quarter of the rows it builds from the rows instead.
TEST(UpdateVecIndex, FoldsOnlyWhatTheRowsChangedAndBuildsPastTheLimit) {
  constexpr std::size_t kWide = 16;
  EngineRef engine = testing_support::open_memory_engine(kWide);
  auto data = testdata::clustered(kWide, 3000, 40, 321, 30, 0.6f);
  auto write = [&](const char* sql, const std::string& rid, const Vec& v) {
    WriterGuard w = engine->lock_writer();
    auto st = w->prepare(sql);
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind_blob(2, embedding_to_blob(v));
    ASSERT_TRUE(st->exec().has_value());
  };
  constexpr const char* kInsert =
      "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, 't', ?2, 0, 0, 0)";
  constexpr const char* kUpdate = "UPDATE memories SET embedding = ?2 WHERE rid = ?1";
  std::vector<std::string> rids;
  for (std::size_t i = 0; i < 2500; ++i) {
    rids.push_back(fmt::format("r{:05}", i));
    write(kInsert, rids.back(), data.points[i]);
  }
  ASSERT_TRUE(rebuild_vec_index(*engine).has_value());
  const auto index = engine->current_search_state()->index;
  const auto before = index->cold();

  const auto moved_to = testdata::clustered(kWide, 100, 0, 322, 30, 0.6f);
  std::set<std::size_t> gone, moved;
  for (std::size_t i = 3; i < 2500; i += 37) {
    moved.insert(i);
    data.points[i] = moved_to.points[i % 100];
    write(kUpdate, rids[i], data.points[i]);
  }
  for (std::size_t i = 10; i < 2500; i += 101) {
    WriterGuard w = engine->lock_writer();
    ASSERT_TRUE(w->exec(fmt::format("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '{}'", rids[i]))
                    .has_value());
    gone.insert(i);
  }
  for (std::size_t i = 2500; i < 2560; ++i) {
    rids.push_back(fmt::format("a{:05}", i));
    write(kInsert, rids.back(), data.points[i]);
  }
  auto live = update_vec_index(*engine);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_EQ(*live, 2560 - gone.size());
  const auto after = index->cold();
  ASSERT_NE(after, before);
  for (std::size_t i = 0; i < 2500; ++i) {
    // A moved key may land in another freed slot; an untouched one stays where it was.
    if (!gone.contains(i) && !moved.contains(i)) ASSERT_EQ(after->node_of(rids[i]), before->node_of(rids[i])) << i;
  }
  testdata::Clustered now;
  now.queries = data.queries;
  for (std::size_t i = 0; i < 2560; ++i) {
    const auto hits = index->search(data.points[i], 1);
    ASSERT_TRUE(hits.has_value());
    if (gone.contains(i)) {
      if (!hits->empty()) EXPECT_NE(hits->at(0).rid, rids[i]);
      continue;
    }
    now.points.push_back(data.points[i]);
    ASSERT_FALSE(hits->empty());
    EXPECT_NEAR(hits->at(0).distance, 0.0, 1e-9) << i;
  }
  std::size_t found = 0;
  for (const auto& q : now.queries) {
    const auto truth = testdata::brute_force(now.points, q, 10);
    const auto hits = index->search(q, 10);
    ASSERT_TRUE(hits.has_value());
    for (const VectorHit& h : *hits) found += h.distance <= truth.back().second + 1e-12 ? 1 : 0;
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(10 * now.queries.size()), 0.97);

  // A quarter of the rows and more: the graph is the one a build from the rows gives.
  for (std::size_t i = 0; i < 2500; i += 3) write(kUpdate, rids[i], moved_to.points[i % 100]);
  ASSERT_TRUE(update_vec_index(*engine).has_value());
  WriterGuard w = engine->lock_writer();
  auto built = build_vec_index(w.conn(), kWide, nullptr);
  ASSERT_TRUE(built.has_value());
  const auto rebuilt = index->cold();
  ASSERT_EQ(rebuilt->node_count(), built->node_count());
  for (std::uint32_t node = 0; node < built->node_count(); ++node) {
    ASSERT_EQ(rebuilt->key_of(node), built->key_of(node));
    const auto la = rebuilt->neighbours(node, 0);
    const auto lb = built->neighbours(node, 0);
    ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end())) << node;
  }
}

TEST(LoadEmbeddingsBatch, DecodesStoredFormsAndSkipsMissingRids) {
  EngineFixture f;
  EXPECT_TRUE(load_embeddings_batch(*f.engine, {})->empty());
  f.insert("plain", unit(4, 0));
  {
    WriterGuard w = f.engine->lock_writer();
    auto st = w->prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, storage_tier, "
        "embedding_generation) VALUES ('packed', 't', ?1, 0, 0, 0, 'cold', 3)");
    ASSERT_TRUE(st.has_value());
    st->bind_blob(1, *compress_embedding(unit(4, 1)));
    ASSERT_TRUE(st->exec().has_value());
  }
  f.insert("magic", magic_vector());
  auto batch = load_embeddings_batch(*f.engine, {"plain", "packed", "magic", "absent"});
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ(batch->at("magic").first, embedding_to_blob(magic_vector()));
  EXPECT_EQ(batch->at("plain").first, embedding_to_blob(unit(4, 0)));
  EXPECT_EQ(batch->at("plain").second, 0u);
  EXPECT_EQ(batch->at("packed").first, embedding_to_blob(unit(4, 1)));
  EXPECT_EQ(batch->at("packed").second, 3u);
}

TEST(LoadEmbeddingsBatch, ADamagedColdFrameIsASerializationError) {
  EngineFixture f;
  {
    WriterGuard w = f.engine->lock_writer();
    ASSERT_TRUE(w->exec("INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
                        "storage_tier) VALUES ('broken', 't', x'28B52FFD0000', 0, 0, 0, 'cold')")
                    .has_value());
  }
  auto batch = load_embeddings_batch(*f.engine, {"broken"});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().kind, ErrorKind::Serialization);
}

// The open used to take this hot vector's blob for a compressed frame and fail with "zstd
// decompression failed", leaving the store unopenable.
TEST(RebuildVecIndex, AVectorStartingWithTheFrameMagicSurvivesAReopen) {
  testing_support::TempDir dir;
  const std::string path = dir.file("magic.db");
  std::string rid;
  {
    auto opened = open_engine(path, 4);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EngineRef e = std::move(*opened);
    RecordInput in;
    in.text = "a vector whose blob starts like a zstd frame";
    in.embedding = magic_vector();
    auto recorded = record_with_idempotency(*e, in);
    ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
    rid = *recorded;
    ASSERT_TRUE(close_engine(e).has_value());
  }
  auto reopened = open_engine(path, 4);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  const auto hits = (*reopened)->current_search_state()->index->search(magic_vector(), 1);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).rid, rid);
}

}  // namespace
}  // namespace velmoradb
