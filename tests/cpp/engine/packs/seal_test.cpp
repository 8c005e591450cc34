/*
 * Exercises sealing an engine's records into a standalone pack file, over both successful and
 * refused seals. Tests fill a temporary host database through the engine, seal to a path in the
 * same directory, then judge the outcome from the returned manifest or error, the files on disk,
 * and SQL run on the pack or the host. Scoped writer locks are released before sealing starts.
 */
#include "engine/packs/seal.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/packs/signing.hpp"
#include "support/pack_store.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
using testing_support::bare_manifest;
using testing_support::record_pack_text;
using testing_support::seal_for_test;
using testing_support::sql_rows;
using testing_support::TempDir;

class PackSeal : public ::testing::Test {
 protected:
  // Declared before the engine because members are built in order and destroyed in reverse: the
  // engine needs this path to open, and is gone before the directory object is.
  TempDir dir_;
  EngineRef e_ = testing_support::open_engine_for_test(dir_.file("pub.db"), testing_support::kPackDim);
};

TEST_F(PackSeal, KeepsOnlyTheSealedNamespaceAndNothingHostOnly) {
  record_pack_text(*e_, "The refund window is 30 days.", "faq");
  record_pack_text(*e_, "My bank password hint is the cat's name.", "private");
  const std::string forgotten = record_pack_text(*e_, "An old faq answer", "faq");
  {
    // The braces drop the writer before the seal below uses the same engine.
    auto w = e_->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + forgotten + "'"));
  }
  const std::string pack = dir_.file("faq.vmxpack");
  const PackManifest m = seal_for_test(*e_, pack, bare_manifest(), std::string("faq"));
  EXPECT_EQ(m.namespace_, "faq");
  // Three records went in; one is in another namespace and one is tombstoned, so 3 - 1 - 1 = 1
  // remains.
  EXPECT_EQ(m.corpus_rows, 1U);
  ASSERT_TRUE(m.content_digest);
  EXPECT_EQ(m.content_digest->size(), 71U);

  auto c = Connection::open_rw(pack);
  ASSERT_TRUE(c);
  EXPECT_EQ(sql_rows(*c, "SELECT namespace FROM memories"), std::vector<std::string>{"faq"});
  // COUNT(*) must return 0 rather than fail, so these tables have to exist in the pack with their
  // rows gone.
  for (const char* table : {"oplog", "record_revisions", "recall_feedback", "sync_peers", "trusted_publishers",
                            "sessions", "record_links", "claims"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(sql_rows(*c, std::string("SELECT COUNT(*) FROM ") + table), std::vector<std::string>{"0"});
  }
  // Meta is filtered, not emptied: these host keys must be absent, while schema_version below must
  // survive.
  EXPECT_TRUE(sql_rows(*c, "SELECT value FROM meta WHERE key IN ('actor_id', 'node_id', 'encrypted_dek')").empty());
  EXPECT_EQ(sql_rows(*c, "SELECT COUNT(*) FROM meta WHERE key = 'schema_version'"), std::vector<std::string>{"1"});
  // SQLite stores WAL mode in the database file itself, so "delete" shows that the pack does not
  // carry it and can be opened without WAL side files.
  EXPECT_EQ(sql_rows(*c, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // Recomputing from the reopened file proves that the manifest's digest matches what was actually
  // written.
  auto d = pack_content_digest(*c);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, *m.content_digest);
  // The pack records the embedder it was sealed with.
  EXPECT_EQ(sql_rows(*c, "SELECT value FROM meta WHERE key = 'embedder_digest'"),
            std::vector<std::string>{*m.embedder.digest});
}

TEST_F(PackSeal, AnExistingTargetIsRefusedAndLeftAlone) {
  const std::string file = dir_.file("empty.vmxpack");
  // Creates a zero-byte file, so the size check at the end would reveal any write to it.
  std::ofstream(file).close();
  fs::create_directory(dir_.file("folder"));
  for (const std::string& target : {file, dir_.file("folder")}) {
    SCOPED_TRACE(target);
    auto r = seal_pack(*e_, target, bare_manifest(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::PackSealTargetExists);
    EXPECT_EQ(r.error().message, "cannot seal pack to " + target + ": the file already exists");
  }
  EXPECT_EQ(fs::file_size(file), 0U);
}

// The boundaries fit adding one to each rule's length, then dividing by four and rounding down:
// 1500 rules of 3 give 6000 / 4 = 1500, and one rule of 6003 gives 6004 / 4 = 1501, one over. A
// single rule of 6002 gives 6003 / 4, which still rounds down to 1500.
TEST_F(PackSeal, ConstitutionBudget) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    bool ok;
  };
  const Case kCases[] = {
      {"1500_items_of_3", std::vector<std::string>(1500, "abc"), true},
      {"1501_items_of_3", std::vector<std::string>(1501, "abc"), false},
      {"one_of_6002", {std::string(6002, 'x')}, true},
      {"one_of_6003", {std::string(6003, 'x')}, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PackManifest m = bare_manifest();
    m.constitution = c.rules;
    // The counter gives every case its own path; a reused one could be refused because an earlier
    // seal succeeded there, hiding the budget result.
    const std::string dest = dir_.file(("c" + std::to_string(n++) + ".vmxpack").c_str());
    auto r = seal_pack(*e_, dest, m, std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, ErrorKind::PackConstitutionOverBudget);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  PackManifest m = bare_manifest();
  m.constitution = std::vector<std::string>(1501, "abc");
  EXPECT_EQ(seal_pack(*e_, dir_.file("x.vmxpack"), m, std::nullopt).error().message,
            "pack constitution is ~1501 tokens; the budget is 1500. The constitution is for hard rules the model must "
            "always see \u2014 move reference facts into the corpus, where retrieval serves them on demand.");
}

// A seal that fails after the copy leaves nothing at the destination, and no stray file beside it.
TEST_F(PackSeal, AFailedSealLeavesNothingBehind) {
  record_pack_text(*e_, "a fact");
  {
    // A text that is not UTF-8 cannot be hashed: the digest fails after the copy was made.
    auto w = e_->lock_writer();
    ASSERT_TRUE(w->exec("UPDATE memories SET text = CAST(x'ff' AS TEXT)"));
  }
  const std::string dest = dir_.file("broken.vmxpack");
  auto r = seal_pack(*e_, dest, bare_manifest(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dest));
  // Matching on the name fragment also catches side files such as a journal named after the
  // target, while the host's pub.db passes.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().filename().string().find("broken"), std::string::npos) << entry.path();
}

TEST_F(PackSeal, AMissingFolderIsADatabaseErrorAndCreatesNothing) {
  const std::string dest = dir_.file("no/such/folder/p.vmxpack");
  auto r = seal_pack(*e_, dest, bare_manifest(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  // Checks the topmost missing folder, so even a partly created path would fail the test.
  EXPECT_FALSE(fs::exists(dir_.file("no")));
}

TEST_F(PackSeal, TheHostIsNotWritten) {
  record_pack_text(*e_, "a fact");
  // Snapshots the oplog row count and all meta pairs joined into one string, so an added log entry
  // or a changed setting shows up as a difference. The writer is released on return, before the
  // seal runs.
  auto before = [&] {
    auto w = e_->lock_writer();
    auto rows = sql_rows(*w, "SELECT COUNT(*) FROM oplog");
    rows.push_back(sql_rows(*w, "SELECT group_concat(key || value) FROM meta").at(0));
    return rows;
  };
  const auto was = before();
  seal_for_test(*e_, dir_.file("p.vmxpack"), bare_manifest());
  EXPECT_EQ(before(), was);
}

}  // namespace
}  // namespace velmoradb
