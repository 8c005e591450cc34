#include "engine/index/vec_image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/compression.hpp"
#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/open/open.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write/record.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"
#include "vector/delta_index.hpp"
#include "vector/vector_test_data.hpp"

namespace velmoradb {
namespace {

using Vec = std::vector<float>;
constexpr std::size_t kDim = 16;

std::string rid_of(std::size_t idx) { return fmt::format("r{:05}", idx); }

// An in-memory database with the base schema, holding `n` records of seeded vectors, with
// helpers that change the rows behind a stored image's back.
struct Store {
  Connection conn;
  std::vector<Vec> vectors;
  const FieldCipher* cipher = nullptr;

  explicit Store(std::size_t n, std::uint64_t seed = 11) {
    auto c = Connection::open_rw(":memory:");
    EXPECT_TRUE(c.has_value());
    conn = std::move(*c);
    EXPECT_TRUE(conn.exec(base_schema()).has_value());
    vectors = testdata::clustered(kDim, n, 0, seed).points;
  }
  Bytes blob(const Vec& v) const { return cipher ? *encrypt_bytes(*cipher, embedding_to_blob(v)) : embedding_to_blob(v); }
  void fill() {
    for (std::size_t idx = 0; idx < vectors.size(); ++idx) add(rid_of(idx), vectors[idx]);
  }
  void add(const std::string& rid, const Vec& v) {
    auto st = conn.prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) VALUES (?1, 't', ?2, 0, 0, 0)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind_blob(2, blob(v));
    ASSERT_TRUE(st->exec().has_value());
  }
  void set_vector(const std::string& rid, const Vec& v) {
    auto st = conn.prepare("UPDATE memories SET embedding = ?2 WHERE rid = ?1");
    ASSERT_TRUE(st.has_value());
    st->bind(1, rid).bind_blob(2, blob(v));
    ASSERT_TRUE(st->exec().has_value());
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn.exec(sql).has_value()) << sql; }

  // The oracle: the vectors a build from the rows would index, by key.
  std::map<std::string, Vec> indexed_rows() {
    std::map<std::string, Vec> rows;
    EXPECT_TRUE(for_each_indexed_vector(conn, kDim, cipher, [&](std::string_view key, std::span<const float> v) {
                  rows[std::string(key)] = Vec(v.begin(), v.end());
                  return Status{};
                }).has_value());
    return rows;
  }
};

// The graph holds exactly the indexed rows, each under its own key with its own vector, and
// every one of them is found as its own nearest neighbour.
void expect_graph_of_rows(const HnswIndex& graph, Store& store) {
  const std::map<std::string, Vec> rows = store.indexed_rows();
  EXPECT_EQ(graph.live_count(), rows.size());
  for (const auto& [key, v] : rows) {
    SCOPED_TRACE(key);
    const std::uint32_t node = graph.node_of(key);
    ASSERT_NE(node, HnswIndex::kNoNode);
    ASSERT_FALSE(graph.is_deleted(node));
    const auto held = graph.vector_of(node);
    EXPECT_EQ(Vec(held.begin(), held.end()), v);
    const auto hits = graph.search(v, 1);
    ASSERT_FALSE(hits.empty());
    EXPECT_NEAR(hits[0].second, 0.0, 1e-9);
  }
}

struct Events {
  std::mutex mu;
  std::vector<diag::Event> seen;
  Events() {
    diag::set_sink([this](const diag::Event& ev) {
      std::lock_guard lock(mu);
      seen.push_back(ev);
    });
  }
  ~Events() { diag::set_sink({}); }
  std::vector<std::string> reasons_not_used() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& ev : seen) {
      if (ev.message != "vec index image not used") continue;
      for (const auto& field : ev.fields)
        if (field.name == "reason") out.push_back(std::get<std::string>(field.value));
    }
    return out;
  }
};

struct Case {
  const char* name;
  std::function<void(Store&)> change;  // run after the image is saved
  VecIndexSource want;
  const char* reason = nullptr;  // of the image not used, when the graph was built
};

TEST(VecIndexImage, OpenUsesCatchesUpOrRebuildsAsTheRowsSay) {
  constexpr std::size_t kRows = 1200;  // a catch-up folds at most 1200 / 4 + 256 = 556 rows
  const Case cases[] = {
      {"unchanged", [](Store&) {}, VecIndexSource::Image},
      {"rows added", [](Store& s) {
         s.add("x-new-1", Vec(kDim, 0.5f));
         s.add("x-new-2", s.vectors[3]);
       }, VecIndexSource::CaughtUp},
      {"rows tombstoned or cold", [](Store& s) {
         s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r00007'");
         s.exec("UPDATE memories SET storage_tier = 'cold' WHERE rid = 'r00008'");
         s.exec("DELETE FROM memories WHERE rid = 'r00009'");
       }, VecIndexSource::CaughtUp},
      {"vector changed", [](Store& s) { s.set_vector("r00010", s.vectors[500]); }, VecIndexSource::CaughtUp},
      {"a vector's last bit changed", [](Store& s) {
         Vec v = s.vectors[11];
         std::uint32_t bits;
         std::memcpy(&bits, &v[kDim - 1], sizeof bits);
         bits ^= 1u;
         std::memcpy(&v[kDim - 1], &bits, sizeof bits);
         s.set_vector("r00011", v);
       }, VecIndexSource::CaughtUp},
      {"chunk rows added", [](Store& s) {
         s.exec("INSERT INTO memory_chunks (rid, chunk_idx, embedding) SELECT rid, 1, embedding FROM memories "
                "WHERE rid = 'r00012'");
       }, VecIndexSource::CaughtUp},
      {"too many rows changed", [](Store& s) {
         for (std::size_t idx = 0; idx < 600; ++idx) s.set_vector(rid_of(idx), s.vectors[kRows - 1 - idx]);
       }, VecIndexSource::Built, "too many rows differ from the image"},
      {"every row gone", [](Store& s) { s.exec("DELETE FROM memories"); }, VecIndexSource::Built,
       "too many rows differ from the image"},
      {"damaged image", [](Store& s) { s.exec("UPDATE vec_graph_image SET body = x'00112233'"); },
       VecIndexSource::Built, "hnsw links image: truncated header"},
      {"a part lost", [](Store& s) {
         s.exec("INSERT INTO vec_graph_image (part, body) SELECT 1, substr(body, 100) FROM vec_graph_image");
         s.exec("UPDATE vec_graph_image SET body = substr(body, 1, 99) WHERE part = 0");
         s.exec("DELETE FROM vec_graph_image WHERE part = 1");
       }, VecIndexSource::Built, "hnsw links image:"},
      {"no image", [](Store& s) { s.exec("DELETE FROM vec_graph_image"); }, VecIndexSource::Built},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(kRows);
    store.fill();
    auto built = build_vec_index(store.conn, kDim, nullptr);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value());
    c.change(store);

    Events events;
    auto loaded = load_vec_index(store.conn, kDim, nullptr);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->source, c.want);
    expect_graph_of_rows(loaded->graph, store);
    const std::vector<std::string> reasons = events.reasons_not_used();
    if (c.reason != nullptr) {
      ASSERT_EQ(reasons.size(), 1u);
      EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
    } else {
      EXPECT_TRUE(reasons.empty()) << reasons[0];
    }
    if (c.want == VecIndexSource::Image) {
      // The image is the built graph itself: the same answers, not merely good ones.
      const auto queries = testdata::clustered(kDim, 0, 25, 99).queries;
      for (const auto& q : queries) EXPECT_EQ(loaded->graph.search(q, 10), built->search(q, 10));
    }
  }
}

// A caught-up graph stored again is then used as it is, and answers as the caught-up one did.
TEST(VecIndexImage, ACaughtUpGraphStoredAgainIsUsedWhole) {
  Store store(300);
  store.fill();
  auto built = build_vec_index(store.conn, kDim, nullptr);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value());
  store.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r00001'");
  store.add("x-new", Vec(kDim, 0.25f));
  auto caught_up = load_vec_index(store.conn, kDim, nullptr);
  ASSERT_TRUE(caught_up.has_value());
  ASSERT_EQ(caught_up->source, VecIndexSource::CaughtUp);
  EXPECT_EQ(caught_up->folded, 2u);
  ASSERT_TRUE(save_vec_index_image(store.conn, caught_up->graph, nullptr).has_value());
  auto again = load_vec_index(store.conn, kDim, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->source, VecIndexSource::Image);
  expect_graph_of_rows(again->graph, store);
  for (const auto& q : testdata::clustered(kDim, 0, 20, 5).queries)
    EXPECT_EQ(again->graph.search(q, 10), caught_up->graph.search(q, 10));
}

// An image the open cannot take by its stamp has every vector's fingerprint compared, on
// several threads each taking a share of the nodes: a changed last bit in any share (its first
// node, its last, the graph's last) sends the open to the full check, which folds the change.
TEST(VecIndexImage, AnUnstampedImageComparesTheFingerprintsOfEveryShare) {
  struct Share {
    ~Share() { set_vec_image_fingerprint_share_for_test(0); }
  } restore;
  set_vec_image_fingerprint_share_for_test(100);  // 1,200 nodes: four threads of 300
  constexpr std::size_t kRows = 1200;
  for (const std::size_t changed : {std::size_t{0}, std::size_t{299}, std::size_t{300}, std::size_t{650},
                                    std::size_t{899}, std::size_t{900}, kRows - 1, kRows}) {
    SCOPED_TRACE(changed);
    Store store(kRows);
    store.fill();
    auto built = build_vec_index(store.conn, kDim, nullptr);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value());
    if (changed < kRows) {
      Vec v = store.vectors[changed];
      std::uint32_t bits;
      std::memcpy(&bits, &v[kDim - 1], sizeof bits);
      bits ^= 1u;
      std::memcpy(&v[kDim - 1], &bits, sizeof bits);
      store.set_vector(rid_of(changed), v);
    }
    auto loaded = load_vec_index(store.conn, kDim, nullptr);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->source, changed < kRows ? VecIndexSource::CaughtUp : VecIndexSource::Image);
    expect_graph_of_rows(loaded->graph, store);
  }
}

// An image of several parts is stored and read back whole (each part is one more row).
TEST(VecIndexImage, AnImageOfManyPartsReadsBackWhole) {
  struct PartSize {
    ~PartSize() { set_vec_image_part_bytes_for_test(0); }
  } restore;
  set_vec_image_part_bytes_for_test(1000);
  Store store(300);
  store.fill();
  auto built = build_vec_index(store.conn, kDim, nullptr);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value());
  ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value()) << "a second save replaces the first";
  auto parts = store.conn.prepare("SELECT COUNT(*), SUM(length(body)) FROM vec_graph_image");
  ASSERT_TRUE(parts.has_value());
  ASSERT_TRUE(*parts->step());
  EXPECT_EQ(parts->int64(0), static_cast<std::int64_t>((built->encode_links().size() + 999) / 1000));
  EXPECT_EQ(parts->int64(1), static_cast<std::int64_t>(built->encode_links().size()));
  auto loaded = load_vec_index(store.conn, kDim, nullptr);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->source, VecIndexSource::Image);
  expect_graph_of_rows(loaded->graph, store);
}

// On an encrypted store the image is sealed: no key of the graph is readable in its bytes,
// and it opens only with the store's own cipher.
TEST(VecIndexImage, EncryptedStoreSealsTheImage) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  const FieldCipher cipher = new_field_cipher(KeyView(key));
  Store store(200);
  store.cipher = &cipher;
  store.fill();
  auto built = build_vec_index(store.conn, kDim, &cipher);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(save_vec_index_image(store.conn, *built, &cipher).has_value());
  Bytes stored;
  {
    auto st = store.conn.prepare("SELECT body FROM vec_graph_image ORDER BY part");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(for_each_row(*st, [&](const Stmt& row) {
                  const auto part = row.blob_view(0);
                  stored.insert(stored.end(), part.begin(), part.end());
                }).has_value());
  }
  const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  EXPECT_EQ(text.find("r00001"), std::string_view::npos);
  const Bytes plain_image = built->encode_links();
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(plain_image.data()), plain_image.size()).find("r00001"),
            std::string_view::npos);

  auto loaded = load_vec_index(store.conn, kDim, &cipher);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->source, VecIndexSource::Image);
  expect_graph_of_rows(loaded->graph, store);
}

Vec vector_for(std::size_t idx) { return testdata::clustered(kDim, 1, 0, 1000 + idx).points[0]; }

// Records `n` memories numbered from `first` through the engine, each with its own vector.
void record_memories(VelmoraDB& e, std::size_t first, std::size_t n) {
  for (std::size_t idx = first; idx < first + n; ++idx) {
    RecordInput in;
    in.text = fmt::format("memory {}", idx);
    in.embedding = vector_for(idx);
    ASSERT_TRUE(record_with_idempotency(e, in).has_value());
  }
}

// A file store at `path` holding `n` memories, closed (so its vector image is stored).
void store_memories(const std::string& path, std::size_t n) {
  EngineRef e = testing_support::open_engine_for_test(path, kDim);
  record_memories(*e, 0, n);
  ASSERT_TRUE(close_engine(e).has_value());
}

// An image stamped after a full check is taken without comparing a vector, and only while
// nothing the watch counts has changed: each change behind the image (rows added, deleted,
// given another vector, status or tier; chunk rows; the image itself written over, with
// another store's image or edited) makes the next load run the full check and come out as the
// graph of the rows.
TEST(VecIndexImage, AStampedImageIsTakenOnlyWhileNothingItStandsForChanged) {
  constexpr std::size_t kRows = 240;
  Store other(kRows, 23);
  other.fill();
  auto other_graph = build_vec_index(other.conn, kDim, nullptr);
  ASSERT_TRUE(other_graph.has_value());
  const Bytes foreign = other_graph->encode_links();

  struct StampCase {
    const char* name;
    std::function<void(Store&)> change;
    bool stamped_after;
  };
  const std::vector<StampCase> cases = {
      {"nothing", [](Store&) {}, true},
      {"a row added", [](Store& s) { s.add("r99999", s.vectors[3]); }, false},
      {"a row deleted", [](Store& s) { s.exec("DELETE FROM memories WHERE rid = 'r00007'"); }, false},
      {"a vector corrected", [](Store& s) { s.set_vector("r00010", s.vectors[200]); }, false},
      {"the same vector written again", [](Store& s) { s.set_vector("r00010", s.vectors[10]); }, false},
      {"tombstoned", [](Store& s) { s.exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r00011'"); },
       false},
      {"moved to the cold tier", [](Store& s) { s.exec("UPDATE memories SET storage_tier = 'cold' WHERE rid = 'r00012'"); },
       false},
      {"a chunk row added",
       [](Store& s) {
         auto st = s.conn.prepare("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES ('r00013', 1, ?1)");
         ASSERT_TRUE(st.has_value());
         st->bind_blob(1, s.blob(s.vectors[100]));
         ASSERT_TRUE(st->exec().has_value());
       },
       false},
      {"another store's image written over it",
       [&foreign](Store& s) {
         s.exec("DELETE FROM vec_graph_image");
         auto st = s.conn.prepare("INSERT INTO vec_graph_image (part, body) VALUES (0, ?1)");
         ASSERT_TRUE(st.has_value());
         st->bind_blob(1, foreign);
         ASSERT_TRUE(st->exec().has_value());
       },
       false},
      {"the image edited", [](Store& s) { s.exec("UPDATE vec_graph_image SET body = body WHERE part = 0"); }, false},
      {"the text changed (not watched)", [](Store& s) { s.exec("UPDATE memories SET text = 'other' WHERE rid = 'r00014'"); },
       true},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(kRows);
    store.fill();
    auto built = build_vec_index(store.conn, kDim, nullptr);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(save_vec_index_image(store.conn, *built, nullptr).has_value());
    // An image without a stamp (as the release before this one stored it) gets the full check,
    // and only then its stamp.
    auto checked = load_vec_index(store.conn, kDim, nullptr, true);
    ASSERT_TRUE(checked.has_value()) << checked.error().message;
    EXPECT_EQ(checked->source, VecIndexSource::Image);
    EXPECT_FALSE(checked->stamped);
    ASSERT_TRUE(stamp_vec_index_image(store.conn, checked->rows_changes).has_value());
    auto stamped = load_vec_index(store.conn, kDim, nullptr, true);
    ASSERT_TRUE(stamped.has_value());
    EXPECT_TRUE(stamped->stamped);
    EXPECT_EQ(stamped->source, VecIndexSource::Image);
    // Where the watch was not known to be in place, the stamp is not believed.
    auto unwatched = load_vec_index(store.conn, kDim, nullptr, false);
    ASSERT_TRUE(unwatched.has_value());
    EXPECT_FALSE(unwatched->stamped);

    c.change(store);
    auto loaded = load_vec_index(store.conn, kDim, nullptr, true);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->stamped, c.stamped_after);
    expect_graph_of_rows(loaded->graph, store);
    if (c.stamped_after) {
      const auto queries = testdata::clustered(kDim, 0, 25, 99).queries;
      for (const auto& q : queries) EXPECT_EQ(loaded->graph.search(q, 10), built->search(q, 10));
    }
  }
}

// A graph built or caught up from rows is stamped only when the rows are still the ones it was
// read from; a save without that proof (as at close, or for a pack) leaves the image unstamped,
// and so does a stamp asked for after the rows moved.
TEST(VecIndexImage, OnlyAGraphProvenAgainstTheRowsItIsSavedWithGetsAStamp) {
  Store store(200);
  store.fill();
  auto first = load_vec_index(store.conn, kDim, nullptr, true);  // no image: built
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->source, VecIndexSource::Built);

  store.add("r77777", store.vectors[5]);  // the rows move after the read
  ASSERT_TRUE(save_vec_index_image(store.conn, first->graph, nullptr, first->rows_changes).has_value());
  auto after_move = load_vec_index(store.conn, kDim, nullptr, true);
  ASSERT_TRUE(after_move.has_value());
  EXPECT_FALSE(after_move->stamped);
  EXPECT_EQ(after_move->source, VecIndexSource::CaughtUp);
  expect_graph_of_rows(after_move->graph, store);

  ASSERT_TRUE(save_vec_index_image(store.conn, after_move->graph, nullptr, after_move->rows_changes).has_value());
  auto proven = load_vec_index(store.conn, kDim, nullptr, true);
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(proven->stamped);
  expect_graph_of_rows(proven->graph, store);

  ASSERT_TRUE(save_vec_index_image(store.conn, proven->graph, nullptr).has_value());  // no proof
  auto unproven = load_vec_index(store.conn, kDim, nullptr, true);
  ASSERT_TRUE(unproven.has_value());
  EXPECT_FALSE(unproven->stamped);

  const auto at = unproven->rows_changes;
  store.set_vector("r00001", store.vectors[150]);
  ASSERT_TRUE(stamp_vec_index_image(store.conn, at).has_value());  // too late: nothing stamped
  auto late = load_vec_index(store.conn, kDim, nullptr, true);
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->stamped);
  EXPECT_EQ(late->source, VecIndexSource::CaughtUp);
  expect_graph_of_rows(late->graph, store);
}

// The stamped path on an encrypted store opens every vector as the full check does.
TEST(VecIndexImage, AStampedSealedImageOpensItsVectors) {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  const FieldCipher cipher = new_field_cipher(KeyView(key));
  Store store(150);
  store.cipher = &cipher;
  store.fill();
  auto built = load_vec_index(store.conn, kDim, &cipher, true);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(save_vec_index_image(store.conn, built->graph, &cipher, built->rows_changes).has_value());
  auto stamped = load_vec_index(store.conn, kDim, &cipher, true);
  ASSERT_TRUE(stamped.has_value());
  EXPECT_TRUE(stamped->stamped);
  expect_graph_of_rows(stamped->graph, store);
}

// Whether the open's image load said it took the image by its stamp.
bool loaded_stamped(Events& events) {
  std::lock_guard lock(events.mu);
  for (const auto& ev : events.seen) {
    if (ev.message != "vec index loaded from its image") continue;
    for (const auto& field : ev.fields)
      if (field.name == "stamped") return std::get<bool>(field.value);
  }
  return false;
}

// Through the open, which loads the image on a read connection of its own: the second open
// after a close takes the image by its stamp; a change made to the file while no engine had it
// open (another program's SQL, with the watch's trigger dropped first or not) is caught, and the
// open's graph is the graph of the rows.
TEST(VecIndexImage, OpensTakeAStampedImageAndCatchEveryChangeAroundTheEngine) {
  using testing_support::open_engine_for_test;
  struct AroundCase {
    const char* name;
    const char* sql;  // run on the closed file; ?1 binds another record's vector
  };
  const std::vector<AroundCase> cases = {
      {"a vector corrected", "UPDATE memories SET embedding = ?1 WHERE rid = (SELECT min(rid) FROM memories)"},
      {"a vector corrected with the watch dropped",
       "DROP TRIGGER vec_rows_watch_memory_changed; UPDATE memories SET embedding = ?1 WHERE rid = (SELECT min(rid) FROM "
       "memories)"},
      {"a row deleted", "DELETE FROM memories WHERE rid = (SELECT max(rid) FROM memories)"},
  };
  for (const AroundCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string path = dir.file("store.db");
    {
      EngineRef e = open_engine_for_test(path, kDim);
      for (std::size_t idx = 0; idx < 120; ++idx) {
        RecordInput in;
        in.text = fmt::format("memory {}", idx);
        in.embedding = vector_for(idx);
        ASSERT_TRUE(record_with_idempotency(*e, in).has_value());
      }
      ASSERT_TRUE(close_engine(e).has_value());
    }
    for (const bool want_stamped : {false, true}) {  // the open after the close checks, then stamps
      Events events;
      EngineRef e = open_engine_for_test(path, kDim);
      EXPECT_EQ(loaded_stamped(events), want_stamped);
      e.reset();
    }
    {
      auto raw = Connection::open_rw(path);
      ASSERT_TRUE(raw.has_value());
      std::string sql = c.sql;
      std::size_t at = sql.find("; ");
      while (at != std::string::npos) {
        ASSERT_TRUE(raw->exec(sql.substr(0, at)).has_value());
        sql = sql.substr(at + 2);
        at = sql.find("; ");
      }
      auto st = raw->prepare(sql);
      ASSERT_TRUE(st.has_value()) << sql;
      if (sql.find("?1") != std::string::npos) st->bind_blob(1, embedding_to_blob(vector_for(500)));
      ASSERT_TRUE(st->exec().has_value());
    }
    Events events;
    EngineRef e = open_engine_for_test(path, kDim);
    EXPECT_FALSE(loaded_stamped(events));
    const auto cold = e->current_search_state()->index->cold();
    auto rows = Connection::open_rw(path);
    ASSERT_TRUE(rows.has_value());
    std::size_t indexed = 0;
    ASSERT_TRUE(for_each_indexed_vector(*rows, kDim, nullptr, [&](std::string_view key, std::span<const float> v) {
                  ++indexed;
                  const std::uint32_t node = cold->node_of(key);
                  EXPECT_NE(node, HnswIndex::kNoNode) << key;
                  if (node == HnswIndex::kNoNode) return Status{};
                  const auto held = cold->vector_of(node);
                  EXPECT_EQ(Vec(held.begin(), held.end()), Vec(v.begin(), v.end())) << key;
                  const auto hits = cold->search(Vec(v.begin(), v.end()), 1);
                  EXPECT_FALSE(hits.empty());
                  if (!hits.empty()) {
                    EXPECT_NEAR(hits[0].second, 0.0, 1e-9) << key;
                  }
                  return Status{};
                }).has_value());
    EXPECT_EQ(cold->live_count(), indexed);
  }
}

// The open loads the cache and the vector graph on threads of their own: a load that fails
// still fails the open with its own error, as when the loads ran one after another, and the
// store opens once the row is mended.
TEST(VecIndexImage, AFailedLoadBesideTheOthersFailsTheOpenWithItsError) {
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  store_memories(path, 40);
  auto raw = Connection::open_rw(path);
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->exec("UPDATE memories SET embedding = 'not a vector' WHERE rid = (SELECT min(rid) FROM memories)")
                  .has_value());
  auto refused = open_engine(path, kDim);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("stored embedding is not a blob"), std::string::npos) << refused.error().message;

  auto st = raw->prepare("UPDATE memories SET embedding = ?1 WHERE rid = (SELECT min(rid) FROM memories)");
  ASSERT_TRUE(st.has_value());
  st->bind_blob(1, embedding_to_blob(vector_for(0)));
  ASSERT_TRUE(st->exec().has_value());
  auto opened = open_engine(path, kDim);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ((*opened)->current_search_state()->index->cold()->live_count(), 40u);
  EXPECT_EQ((*opened)->meta_cache.size(), 40u);
}

// A chunk row no vector is keyed by (an index below 1, written around the engine) is still
// decoded before it is skipped, on the open that takes the stored image as on the one that
// builds from the rows: a damaged blob there fails both opens with the same error.
TEST(VecIndexImage, ASkippedChunkRowIsDecodedWithOrWithoutTheImage) {
  for (const bool keep_image : {true, false}) {
    SCOPED_TRACE(keep_image);
    testing_support::TempDir dir;
    const std::string path = dir.file("store.db");
    store_memories(path, 40);
    auto raw = Connection::open_rw(path);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(raw->exec("INSERT INTO memory_chunks (rid, chunk_idx, embedding) SELECT min(rid), 0, 'not a vector' "
                          "FROM memories")
                    .has_value());
    if (!keep_image) ASSERT_TRUE(raw->exec("DELETE FROM vec_graph_image").has_value());
    auto refused = open_engine(path, kDim);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("stored embedding is not a blob"), std::string::npos)
        << refused.error().message;
  }
}

// Through the engine: a close stores the image (a plain drop as well as close_engine), the
// next open takes it whole, and its answers are those of a graph rebuilt from the rows.
TEST(VecIndexImage, CloseStoresTheGraphAndTheNextOpenUsesIt) {
  using testing_support::open_engine_for_test;
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  std::vector<std::string> rids;
  for (const bool plain_drop : {false, true}) {
    SCOPED_TRACE(plain_drop);
    EngineRef e = open_engine_for_test(path, kDim);
    for (std::size_t idx = 0; idx < 150; ++idx) {
      RecordInput in;
      in.text = fmt::format("memory {} {}", rids.size(), plain_drop);
      in.embedding = vector_for(rids.size());
      auto rid = record_with_idempotency(*e, in);
      ASSERT_TRUE(rid.has_value()) << rid.error().message;
      rids.push_back(*rid);
    }
    if (plain_drop) e.reset();
    else ASSERT_TRUE(close_engine(e).has_value());

    Events events;
    EngineRef reopened = open_engine_for_test(path, kDim);
    bool from_image = false;
    for (const auto& ev : events.seen) {
      if (ev.message != "vec index loaded from its image") continue;
      from_image = true;
      for (const auto& field : ev.fields)
        if (field.name == "folded") {
          EXPECT_EQ(std::get<std::uint64_t>(field.value), 0u);
        }
    }
    EXPECT_TRUE(from_image);
    const auto index = reopened->current_search_state()->index;
    EXPECT_EQ(index->cold()->live_count(), rids.size());
    std::vector<std::vector<std::pair<std::string, double>>> before;
    for (std::size_t idx = 0; idx < 20; ++idx) before.push_back(*search_vectors(*index, vector_for(idx * 7), 10));
    ASSERT_TRUE(rebuild_vec_index(*reopened).has_value());
    for (std::size_t idx = 0; idx < 20; ++idx) EXPECT_EQ(*search_vectors(*index, vector_for(idx * 7), 10), before[idx]);
  }
}

// Compactions swap the live graph with a spare, so after an even number of them the live graph
// sits over the storage of the one the open loaded, which the stored image holds. The close must
// still see a graph the image lacks and store it: the next open then takes the image whole, with
// nothing to fold in.
TEST(VecIndexImage, CloseStoresTheGraphAfterCompactionsReuseTheOpensStorage) {
  using testing_support::open_engine_for_test;
  testing_support::TempDir dir;
  const std::string path = dir.file("store.db");
  store_memories(path, 100);
  std::size_t recorded = 100;
  for (const std::size_t compactions : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(compactions);
    {
      EngineRef e = open_engine_for_test(path, kDim);
      const auto index = e->current_search_state()->index;
      for (std::size_t round = 0; round < compactions; ++round) {
        record_memories(*e, recorded, 10);
        recorded += 10;
        auto folded = index->compact();
        ASSERT_TRUE(folded.has_value()) << folded.error().message;
        EXPECT_EQ(*folded, 10u);
      }
      ASSERT_TRUE(close_engine(e).has_value());
    }
    Events events;
    EngineRef reopened = open_engine_for_test(path, kDim);
    std::optional<std::uint64_t> folded;
    {
      std::lock_guard lock(events.mu);
      for (const auto& ev : events.seen) {
        if (ev.message != "vec index loaded from its image") continue;
        for (const auto& field : ev.fields)
          if (field.name == "folded") folded = std::get<std::uint64_t>(field.value);
      }
    }
    EXPECT_EQ(folded, std::optional<std::uint64_t>{0});
    EXPECT_EQ(reopened->current_search_state()->index->cold()->live_count(), recorded);
  }
}

}  // namespace
}  // namespace velmoradb
