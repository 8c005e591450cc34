/*
 * Pins how the vector width is chosen for a store that is about to be opened, and that the open
 * then uses it. The fixture gives each test a temporary folder and points the model catalog at a
 * dead port, so the answer depends on the rows and meta entries that make_store writes. The table
 * fixes the order of evidence: a measurable vector beats the recorded dim, a non-zero recorded dim
 * beats the new-store rule, and offline that rule ends at 64. The later tests cover paths that
 * lead to no readable database and compare the opened engine's width with the expected one.
 */
#include "engine/open/default_open.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/sqlite.hpp"
#include "embedder/downloaded.hpp"
#include "engine/engine.hpp"
#include "engine/store/schema.hpp"
#include "engine/index/search_state.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;

class DefaultOpenChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vdb-defopen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // No catalog model can be obtained: a dead loopback port, no waiting between attempts.
    CatalogHooksForTest h;
    h.base_url = "https://127.0.0.1:9/";
    h.cache_dir = dir_ / "cache";
    h.sleep = [](std::chrono::seconds) {};
    // The hook keeps a pointer to this fixture, so it must be cleared before the fixture goes
    // away; TearDown does that first.
    h.on_request = [this](const std::string&) { ++requests_; };
    set_catalog_hooks_for_test(std::move(h));
  }
  void TearDown() override {
    clear_catalog_hooks_for_test();
    // With an error_code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A store with the base schema and the given rows.
  std::string make_store(const std::string& name, const std::vector<std::pair<std::vector<std::uint8_t>, const char*>>& rows,
                         const std::vector<std::pair<const char*, const char*>>& meta = {}) {
    const std::string path = (dir_ / name).string();
    auto conn = Connection::open_rw(path);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->exec("PRAGMA synchronous=OFF; BEGIN"));
    EXPECT_TRUE(conn->exec(base_schema()));
    int n = 0;
    for (const auto& [blob, tier] : rows) {
      auto st = conn->prepare(
          "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, storage_tier) "
          "VALUES (?1, 't', ?2, 1, 1, 1, ?3)");
      EXPECT_TRUE(st);
      // Rids are r0, r1 and so on in the order of the rows, so a case may repeat a blob and tier
      // without repeating a rid.
      st->bind(1, "r" + std::to_string(n++)).bind_blob(2, blob).bind(3, tier);
      EXPECT_TRUE(st->exec());
    }
    for (const auto& [k, v] : meta) {
      auto st = conn->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
      EXPECT_TRUE(st);
      st->bind(1, k).bind(2, v);
      EXPECT_TRUE(st->exec());
    }
    EXPECT_TRUE(conn->exec("COMMIT"));
    return path;
  }

  fs::path dir_;
  int requests_ = 0;
};

// Four bytes per float: a width of 384 gives a 1536-byte blob, from which the width can be
// measured as length / 4.
std::vector<std::uint8_t> plain(std::size_t dim) { return embedding_to_blob(std::vector<float>(dim, 0.5f)); }
// A compressed blob's length does not give its width, so a reader has to decompress it before
// counting floats.
std::vector<std::uint8_t> cold(std::size_t dim) { return *compress_embedding(std::vector<float>(dim, 0.5f)); }

TEST_F(DefaultOpenChoice, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<std::uint8_t>, const char*>> rows;
    std::vector<std::pair<const char*, const char*>> meta;
    std::size_t want;
    bool want_fallback_warning;
    bool want_disagreement;
  };
  // In the disagreement case plain(64) is 256 bytes, and 256 / 4 = 64 wins over the recorded 256,
  // with a warning. A recorded dim of 0 is treated like no record, so that case ends at 64 through
  // the offline fallback and expects the fallback warning instead.
  const Case kCases[] = {
      {"384-wide vectors", {{plain(384), "hot"}}, {}, 384, false, false},
      {"only a cold row: decompressed, not length / 4", {{cold(64), "cold"}}, {}, 64, false, false},
      {"cold first, hot later: the hot row is measured", {{cold(64), "cold"}, {plain(64), "hot"}}, {}, 64, false, false},
      {"recorded dim without vectors", {}, {{"embedder_digest", "d"}, {"embedder_dim", "256"}}, 256, false, false},
      {"vectors disagree with the record", {{plain(64), "hot"}}, {{"embedder_digest", "d"}, {"embedder_dim", "256"}},
       64, false, true},
      {"recorded dim 0 does not count", {}, {{"embedder_digest", "d"}, {"embedder_dim", "0"}}, 64, true, false},
      {"neither: new-store rule, offline", {}, {}, 64, true, false},
      {"blob under 4 bytes is no measurement", {{{1, 2, 3}, "hot"}}, {}, 64, true, false},
  };
  int idx = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_store("s" + std::to_string(idx++) + ".db", c.rows, c.meta);
    // Created after the store is built and anew for each case, so the counts below cover this one
    // choice.
    diag::CaptureSink sink;
    EXPECT_EQ(choose_default_dim(path), c.want);
    EXPECT_EQ(sink.find("could not obtain the default embedder (offline?); creating this store with the bundled "
                        "potion-base-2M at 64 dims instead. Retrieval on large stores is measurably worse \u2014 to "
                        "switch later you must re-embed, since dimension is fixed at creation.")
                  .size(),
              c.want_fallback_warning ? 1u : 0u);
    const auto dis = sink.find(
        "database records an embedder dim that disagrees with its own vectors; opening at the measured width. The "
        "recorded identity is not describing the vectors in this file \u2014 check how they were produced before "
        "relying on provenance checks or mounting packs against it.");
    // Fatal on a wrong count, because the lines below index dis[0].
    ASSERT_EQ(dis.size(), c.want_disagreement ? 1u : 0u);
    if (c.want_disagreement) {
      EXPECT_EQ(std::get<std::uint64_t>(*diag::field(dis[0], "measured_dim")), 64u);
      EXPECT_EQ(std::get<std::uint64_t>(*diag::field(dis[0], "recorded_dim")), 256u);
    }
  }
}

TEST_F(DefaultOpenChoice, PathsThatAreNotFiles) {
  diag::CaptureSink sink;
  EXPECT_EQ(choose_default_dim(":memory:"), 64u);
  EXPECT_EQ(choose_default_dim(""), 64u);
  // The counter runs through the whole test, so this check has to come before the lookups that do
  // go to the catalog.
  EXPECT_EQ(requests_, 0);  // nothing probed or downloaded
  // A URI is looked up as literal text: that fails, so the new-store rule applies.
  const std::string real = make_store("real.db", {{plain(384), "hot"}});
  // Getting 64 and not 384 shows that the store behind the URI was not measured.
  EXPECT_EQ(choose_default_dim("file:" + real), 64u);
  EXPECT_GT(requests_, 0);
  // A file that is not a database: the read-only open or the queries fail, new-store rule.
  const fs::path junk = dir_ / "junk.db";
  { std::ofstream(junk) << "this is not sqlite"; }
  EXPECT_EQ(choose_default_dim(junk.string()), 64u);
}

TEST_F(DefaultOpenChoice, OpensAtTheChosenWidth) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t want_dim;
  };
  // The stores are built while this array is initialised, so they all exist before the first open.
  const Case kCases[] = {
      {"in memory", ":memory:", 64},
      {"384-wide store", make_store("wide.db", {{plain(384), "hot"}}), 384},
      {"cold-only 64-wide store", make_store("cold.db", {{cold(64), "cold"}}), 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto e = with_default(c.path);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ((*e)->dim, c.want_dim);
    // The width is held in the engine and again in its published search state; both must agree
    // with the choice.
    EXPECT_EQ((*e)->search_state.load()->dim, c.want_dim);
    if (c.want_dim == 384) {
      EXPECT_FALSE(has_embedder(**e));  // neither 64 nor 256: nothing attached
    }
  }
  // Errors of the open itself come back unchanged.
  const fs::path junk = dir_ / "junk2.db";
  { std::ofstream(junk) << std::string(4096, 'x'); }
  // Choosing a width for an unreadable file yields 64 and no error, as the junk case above shows,
  // so the Database error here comes from the open that follows.
  auto bad = with_default(junk.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace velmoradb
