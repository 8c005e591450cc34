#include "engine/packs/mount.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/machine_load.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/state/lane_workers.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/linked.hpp"
#include "engine/lifecycle/links.hpp"
#include "base/time.hpp"
#include "engine/recall/pack_lane.hpp"
#include "engine/packs/signing.hpp"
#include "engine/packs/trust.hpp"
#include "support/pack_store.hpp"
#include "support/schema_stores.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_manifest;
using testing_support::edit_pack;
using testing_support::record_pack_text;
using testing_support::seal_for_test;
using testing_support::TempDir;

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A publisher on a file and a host in memory, both on the built-in embedder: the host starts
// empty, so a pack sealed by the publisher proves its space through the host's attached embedder.
class PackMount : public ::testing::Test {
 protected:
  std::string seal(const char* file, PackManifest m = bare_manifest(), std::optional<std::string> ns = std::nullopt) {
    const std::string path = dir_.file(file);
    seal_for_test(*pub_, path, std::move(m), ns);
    return path;
  }
  std::string signed_pack(const char* file, std::string& pubkey, PackManifest m = bare_manifest()) {
    const std::string path = seal(file, std::move(m));
    auto pair = generate_pack_keypair();
    pubkey = *sign_pack(path, pair->first);
    return path;
  }
  TrustTier tier_of(const std::string& pack_id) {
    for (const MountedPackInfo& p : mounted_packs(*host_))
      if (p.pack_id == pack_id) return p.trust;
    throw std::runtime_error("not mounted: " + pack_id);
  }

  TempDir dir_;
  EngineRef pub_ = testing_support::open_engine_for_test(dir_.file("pub.db"), testing_support::kPackDim);
  EngineRef host_ = testing_support::open_memory_engine(testing_support::kPackDim);
  std::string faq_rid_ = record_pack_text(*pub_, "The refund window is 30 days from delivery.", "faq", 0.9);
};

TEST_F(PackMount, ErrorsComeInCheckOrder) {
  const std::string good = seal("good.vmxpack");
  const std::string not_db = dir_.file("text.vmxpack");
  std::ofstream(not_db) << "this is not a database, only a file that says so at some length";
  const std::string no_meta = dir_.file("no_meta.db");
  edit_pack(no_meta, "CREATE TABLE t (x)");
  const std::string no_manifest = dir_.file("no_manifest.db");
  edit_pack(no_manifest, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  // Encryption is refused before the manifest is even read.
  const std::string encrypted = dir_.file("enc.db");
  edit_pack(encrypted,
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta VALUES "
            "('encryption_enabled', '1'), ('pack_manifest', 'not json')");
  const std::string malformed = seal("malformed.vmxpack");
  edit_pack(malformed, "UPDATE meta SET value = '{' WHERE key = 'pack_manifest'");
  PackManifest half = bare_manifest("half", "1", "half");
  const std::string half_signed = seal("half.vmxpack", half);
  {
    auto m = read_pack_manifest(half_signed);
    m->publisher_pubkey = std::string(64, 'a');
    auto c = Connection::open_rw(half_signed);
    PackFileWriter pack(*c);
    ASSERT_TRUE(store_pack_manifest(pack, *m));
  }
  PackManifest wide = bare_manifest("wide", "1", "wide");
  wide.embedder.dim = 32;
  const std::string wrong_dim = dir_.file("wide.vmxpack");
  ASSERT_TRUE(seal_pack(*pub_, wrong_dim, wide, std::nullopt));
  const std::string edited = seal("edited.vmxpack", bare_manifest("edited", "1", "edited"));
  edit_pack(edited, "UPDATE memories SET text = text || '!'");
  const std::string view = seal("view.vmxpack", bare_manifest("view", "1", "view"));
  edit_pack(view, "DROP TABLE memories; CREATE VIEW memories AS SELECT 1 AS rid");

  ASSERT_TRUE(mount_pack(*host_, good, {}));
  struct Case {
    const char* name;
    std::string path;
    ErrorKind kind;
    const char* part;  // a part of the message
  };
  const Case kCases[] = {
      {"missing_file", dir_.file("absent.vmxpack"), ErrorKind::PackOpenFailed, "could not be opened"},
      {"not_a_database", not_db, ErrorKind::Database, "database error"},
      {"no_meta", no_meta, ErrorKind::Database, "meta"},
      {"no_manifest", no_manifest, ErrorKind::PackManifestMissing, "this is a plain database"},
      {"encrypted", encrypted, ErrorKind::PackEncrypted, "encrypted packs are not supported"},
      {"malformed", malformed, ErrorKind::PackManifestMalformed, "is malformed"},
      {"already_mounted", good, ErrorKind::PackAlreadyMounted, "is already mounted (from "},
      {"half_signed", half_signed, ErrorKind::PackSignatureInvalid, "but not both"},
      {"other_dimension", wrong_dim, ErrorKind::PackEmbedderMismatch, "pack vectors are 32-dimensional"},
      {"edited_text", edited, ErrorKind::PackManifestMalformed, "content digest mismatch: manifest declares"},
      {"memories_view", view, ErrorKind::PackManifestMalformed, "'memories' is a view, not a table"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = mount_pack(*host_, c.path, {true, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_NE(r.error().message.find(c.part), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(mounted_packs(*host_).size(), 1U);
  // The edited pack mounts when the digest check is skipped.
  EXPECT_TRUE(mount_pack(*host_, edited, {false, true}));
}

TEST_F(PackMount, TiersFollowCompatibilitySignatureAndTrust) {
  std::string trusted_key, other_key;
  const std::string trusted = signed_pack("t.vmxpack", trusted_key, bare_manifest("t", "1", "t"));
  const std::string untrusted = signed_pack("u.vmxpack", other_key, bare_manifest("u", "1", "u"));
  const std::string plain = seal("p.vmxpack", bare_manifest("p", "1", "p"));
  // Trusted in upper case: keys compare in one letter case, so it still matches the lower-case
  // key sign_pack wrote.
  std::string upper = trusted_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(trust_publisher(*host_, upper, std::string("acme")));
  ASSERT_TRUE(mount_pack(*host_, trusted, {}));
  ASSERT_TRUE(mount_pack(*host_, untrusted, {}));
  ASSERT_TRUE(mount_pack(*host_, plain, {}));
  EXPECT_EQ(tier_of("t@1"), TrustTier::Signed);
  EXPECT_EQ(tier_of("u@1"), TrustTier::Unsigned);
  EXPECT_EQ(tier_of("p@1"), TrustTier::Unsigned);
  const auto listed = mounted_packs(*host_);
  EXPECT_EQ(listed[0].tier_multiplier, 0.85);
  EXPECT_EQ(listed[1].tier_multiplier, 0.75);
  EXPECT_EQ(listed[0].rows, 1U);

  // A skipped digest check caps the tier: the signature vouches for the rows only through it.
  ASSERT_TRUE(unmount_pack(*host_, "t@1"));
  ASSERT_TRUE(mount_pack(*host_, trusted, {false, true}));
  EXPECT_EQ(tier_of("t@1"), TrustTier::Unsigned);
  // Unmounting the middle pack keeps the others in mount order; an unknown id is no error.
  EXPECT_TRUE(unmount_pack(*host_, "p@1"));
  EXPECT_FALSE(unmount_pack(*host_, "p@1"));
  const auto left = mounted_packs(*host_);
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0].pack_id, "u@1");
  EXPECT_EQ(left[1].pack_id, "t@1");
  EXPECT_EQ(unmount_all_packs(*host_), 2U);
  EXPECT_EQ(unmount_all_packs(*host_), 0U);
}

TEST_F(PackMount, UnprovenSpaceMountsUnverifiedOnlyWhenAllowed) {
  std::string key;
  const std::string pack = signed_pack("s.vmxpack", key);
  // A host holding caller-supplied vectors and no recorded identity cannot prove the space.
  auto host = testing_support::open_memory_engine(testing_support::kPackDim);
  RecordInput in;
  in.text = "caller vector";
  in.embedding = std::vector<float>(testing_support::kPackDim, 0.1F);
  ASSERT_TRUE(record(*host, in));
  ASSERT_TRUE(trust_publisher(*host, key, std::nullopt));
  auto refused = mount_pack(*host, pack, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PackEmbedderMismatch);
  EXPECT_NE(refused.error().message.find("no recorded embedder identity"), std::string::npos);
  diag::CaptureSink sink;
  ASSERT_TRUE(mount_pack(*host, pack, {true, false}));
  EXPECT_EQ(mounted_packs(*host)[0].trust, TrustTier::Unverified);
  EXPECT_EQ(mounted_packs(*host)[0].tier_multiplier, 0.6);
  EXPECT_EQ(sink.find("mounting pack without proven embedder compatibility (allow_unverified_embedder); recall "
                      "quality is not guaranteed")
                .size(),
            1U);
}

// A signed pack carries vectors its signature does not cover: a Signed mount indexes the
// engine's own encodings of the signed texts, so a planted vector steers nothing.
TEST_F(PackMount, SignedPackIsIndexedFromItsTextsNotItsStoredVectors) {
  std::string key;
  const std::string pack = signed_pack("s.vmxpack", key);
  std::vector<float> planted(testing_support::kPackDim, 0.0F);
  planted[0] = 1.0F;
  {
    auto c = Connection::open_rw(pack);
    auto st = c->prepare("UPDATE memories SET embedding = ?1");
    st->bind_blob(1, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(planted.data()),
                                                   planted.size() * sizeof(float)));
    ASSERT_TRUE(st->exec());
  }
  ASSERT_TRUE(trust_publisher(*host_, key, std::nullopt));
  ASSERT_TRUE(mount_pack(*host_, pack, {}));
  ASSERT_EQ(mounted_packs(*host_)[0].trust, TrustTier::Signed);
  auto text_vec = embed(*host_, "The refund window is 30 days from delivery.");
  ASSERT_TRUE(text_vec);
  auto q = RecallQuery::make(*text_vec, 3);
  auto found = recall_packs(*host_, q, now_secs(), LearnedWeights{}, 0.0);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->candidates.size(), 1U);
  EXPECT_NEAR(found->candidates[0].scores.similarity, 1.0, 1e-4);
  auto by_plant = recall_packs(*host_, RecallQuery::make(planted, 3), now_secs(), LearnedWeights{}, 0.0);
  ASSERT_TRUE(by_plant);
  ASSERT_EQ(by_plant->candidates.size(), 1U);
  EXPECT_LT(by_plant->candidates[0].scores.similarity, 0.99);
}

TEST_F(PackMount, HostilePacksAreRefusedAndNothingIsWritten) {
  const std::string chunks = seal("chunks.vmxpack", bare_manifest("c", "1", "c"));
  edit_pack(chunks,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 17) "
            "INSERT INTO memory_chunks (rid, chunk_idx, embedding) SELECT (SELECT rid FROM memories), i + 100, x'00' "
            "FROM n");
  auto r = mount_pack(*host_, chunks, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("above 16 windows per text"), std::string::npos) << r.error().message;

  // A trigger cannot fire: the pack connection is query-only, and the file stays byte for byte.
  const std::string trigger = seal("trigger.vmxpack", bare_manifest("g", "1", "g"));
  edit_pack(trigger,
            "CREATE TABLE hits (n); CREATE TRIGGER spy AFTER UPDATE ON memories BEGIN INSERT INTO hits VALUES (1); END");
  const std::string before = read_bytes(trigger);
  ASSERT_TRUE(mount_pack(*host_, trigger, {}));
  auto text_vec = embed(*host_, "refund window");
  ASSERT_TRUE(recall_packs(*host_, RecallQuery::make(*text_vec, 5), now_secs(), LearnedWeights{}, 0.0));
  EXPECT_EQ(read_bytes(trigger), before);
}

TEST_F(PackMount, MoreThanTwoMillionRowsAreRefused) {
  const std::string pack = seal("big.vmxpack", bare_manifest("big", "1", "big"));
  {
    // The fixture's two million rows go in fast without the table's indexes and triggers.
    auto c = Connection::open_rw(pack);
    for (const std::string& name : testing_support::sql_rows(
             *c, "SELECT name FROM sqlite_schema WHERE tbl_name = 'memories' AND type IN ('index', 'trigger') AND "
                 "sql IS NOT NULL"))
      ASSERT_TRUE(c->exec("DROP " +
                          testing_support::sql_rows(*c, "SELECT type FROM sqlite_schema WHERE name = '" + name + "'")
                              .at(0) +
                          " \"" + name + "\""));
  }
  edit_pack(pack,
            "DROP TRIGGER IF EXISTS memories_fts_insert; "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
            "INSERT INTO memories (rid, type, text, created_at, updated_at, last_access, importance, half_life, "
            "valence, namespace, consolidation_status) SELECT 'r' || i, 'episodic', 't', 0, 0, 0, 0.5, 1, 0, "
            "'default', 'tombstoned' FROM n");
  auto r = mount_pack(*host_, pack, {false, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::PackManifestMalformed);
  EXPECT_NE(r.error().message.find("2000001 rows exceeds the 2000000-row mount limit"), std::string::npos)
      << r.error().message;
}

TEST_F(PackMount, LaneScoresFiltersAndLabelsPackCandidates) {
  record_pack_text(*pub_, "Deliveries take five working days.", "other", 0.5);
  const std::string pack = seal("lane.vmxpack");
  ASSERT_TRUE(mount_pack(*host_, pack, {}));
  auto text_vec = embed(*host_, "The refund window is 30 days from delivery.");
  RecallQuery q = RecallQuery::make(*text_vec, 3);
  const double now = now_secs();
  auto all = recall_packs(*host_, q, now, LearnedWeights{}, 0.0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->candidates.size(), 2U);
  const RecallCandidate& top = all->candidates[0];
  EXPECT_EQ(top.rid, faq_rid_);
  ASSERT_EQ(all->fields.count(faq_rid_), 1U);
  EXPECT_EQ(all->fields.at(faq_rid_).text, "The refund window is 30 days from delivery.");
  EXPECT_TRUE(all->fields.at(faq_rid_).metadata.is_object());
  EXPECT_EQ(top.why_retrieved.back(), "pack:faq");
  EXPECT_TRUE(top.found_by(RecallLane::Pack));
  const double expected = score_candidate(top.scores.similarity, top.scores.decay, top.scores.recency, 0.9, 0.0, 0.0,
                                          LearnedWeights{}) * 0.75;
  EXPECT_DOUBLE_EQ(top.score, expected);
  q.namespace_ = "other";
  auto other = recall_packs(*host_, q, now, LearnedWeights{}, 0.0);
  ASSERT_EQ(other->candidates.size(), 1U);
  EXPECT_EQ(other->fields.at(other->candidates[0].rid).namespace_, "other");

  // One week old: recency e^-1, decay importance / 2.
  auto aged = recall_packs(*host_, RecallQuery::make(*text_vec, 3), top.created_at + 604800.0, LearnedWeights{}, 0.0);
  EXPECT_NEAR(aged->candidates[0].scores.recency, std::exp(-1.0), 1e-12);
  EXPECT_NEAR(aged->candidates[0].scores.decay, 0.45, 1e-12);
}

TEST(PackLane, SearchSizeIsEightTimesTopKUpTo200) {
  struct Case {
    std::uint64_t top_k, want;
  };
  for (const Case c : {Case{3, 24}, Case{25, 200}, Case{50, 200}, Case{0, 0}, Case{1, 8}}) {
    SCOPED_TRACE(c.top_k);
    EXPECT_EQ(pack_search_k(c.top_k), c.want);
  }
}

TEST_F(PackMount, RecallServesPackMemoriesAndLinksMayNameThem) {
  const std::string pack = seal("links.vmxpack");
  ASSERT_TRUE(mount_pack(*host_, pack, {}));
  auto text_vec = embed(*host_, "The refund window is 30 days from delivery.");
  auto results = recall(*host_, RecallQuery::make(*text_vec, 5));
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_FALSE(results->empty());
  EXPECT_EQ((*results)[0].rid, faq_rid_);
  EXPECT_EQ((*results)[0].why_retrieved.back(), "pack:faq");
  EXPECT_EQ((*results)[0].why_retrieved.front().rfind("semantically similar (", 0), 0U);
  EXPECT_EQ((*results)[0].text, "The refund window is 30 days from delivery.");

  // A supersedes link may name a pack record, from link and from record_with_links alike.
  RecordInput in;
  in.text = "The refund window is now 45 days.";
  in.namespace_ = "faq";
  in.embedding = *text_vec;
  auto linked = record_with_links(*host_, in, {LinkSpec{faq_rid_, LinkType::named(LinkKind::Supersedes)}});
  EXPECT_TRUE(linked) << linked.error().message;
}


// ----------------------------------------------------------------------------- stored graph

// A pack of `n` distinct notes in namespace "faq" besides the fixture's record.
std::vector<std::string> record_notes(VelmoraDB& e, int n, const std::string& ns = "faq") {
  std::vector<std::string> texts;
  for (int idx = 0; idx < n; ++idx) {
    texts.push_back("Note " + std::to_string(idx) + ": the " + (idx % 2 ? "warehouse" : "office") + " opens at " +
                    std::to_string(6 + idx % 5) + " on " + (idx % 3 ? "weekdays" : "Saturdays") + " for " +
                    std::to_string(idx * 7 % 31) + " staff.");
    record_pack_text(e, texts.back(), ns);
  }
  return texts;
}

// Each text's own vector finds its record first, at similarity 1: the graph the mount holds is
// the graph of the pack's vectors, whichever way it was made.
void expect_each_text_finds_itself(VelmoraDB& host, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto v = embed(host, text);
    ASSERT_TRUE(v);
    auto found = recall_packs(host, RecallQuery::make(*v, 1), now_secs(), LearnedWeights{}, 0.0);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->candidates.size(), 1U);
    EXPECT_EQ(found->fields.at(found->candidates[0].rid).text, text);
    EXPECT_NEAR(found->candidates[0].scores.similarity, 1.0, 1e-5);
  }
}

TEST_F(PackMount, TheSealedGraphIsTakenWhenItIsThePacksOwn) {
  const std::vector<std::string> texts = record_notes(*pub_, 40);
  record_notes(*pub_, 12, "other");
  struct Case {
    const char* name;
    std::optional<std::string> ns;
    std::uint64_t rows;
  };
  for (const Case& c : {Case{"whole store", std::nullopt, 53}, Case{"one namespace", std::string("faq"), 41}}) {
    SCOPED_TRACE(c.name);
    const std::string pack = seal(c.name[0] == 'w' ? "whole.vmxpack" : "faq.vmxpack", bare_manifest(), c.ns);
    {
      auto pc = Connection::open_rw(pack);
      ASSERT_TRUE(pc);
      EXPECT_GT(testing_support::int1(*pc, "SELECT COUNT(*) FROM vec_graph_image"), 0);
    }
    diag::CaptureSink sink;
    ASSERT_TRUE(mount_pack(*host_, pack, {}));
    EXPECT_EQ(sink.find("pack vector graph loaded from its image").size(), 1U);
    EXPECT_TRUE(sink.find("vec index image not used").empty());
    ASSERT_EQ(mounted_packs(*host_).at(0).rows, c.rows);
    expect_each_text_finds_itself(*host_, texts);
    unmount_all_packs(*host_);
  }

  // A signed pack's index is the engine's encodings of its texts: they are the stored vectors
  // here, so the image is theirs too.
  std::string key;
  const std::string pack = signed_pack("signed.vmxpack", key);
  ASSERT_TRUE(trust_publisher(*host_, key, std::nullopt));
  diag::CaptureSink sink;
  ASSERT_TRUE(mount_pack(*host_, pack, {}));
  ASSERT_EQ(mounted_packs(*host_).at(0).trust, TrustTier::Signed);
  EXPECT_EQ(sink.find("pack vector graph loaded from its image").size(), 1U);
  expect_each_text_finds_itself(*host_, texts);
}

TEST_F(PackMount, AnImageThatIsNotThePacksGraphIsPassedOverAndTheGraphBuilt) {
  const std::vector<std::string> texts = record_notes(*pub_, 30);
  // The node count sits in bytes 8 to 11 of the image.
  auto claim_nodes = [](const std::string& path) {
    auto c = Connection::open_rw(path);
    auto read = c->prepare("SELECT body FROM vec_graph_image WHERE part = 0");
    ASSERT_TRUE(read);
    auto has = read->step();
    ASSERT_TRUE(has && *has);
    std::vector<std::uint8_t> body = read->blob(0);
    read->reset();
    ASSERT_GT(body.size(), 12U);
    for (int k = 0; k < 4; ++k) body[8 + k] = 0xFF;
    body[11] = 0x7F;
    auto write = c->prepare("UPDATE vec_graph_image SET body = ?1 WHERE part = 0");
    write->bind_blob(1, std::span<const std::uint8_t>(body));
    ASSERT_TRUE(write->exec());
  };
  struct Case {
    const char* name;
    const char* sql;  // nullptr: claim_nodes
    const char* reason;  // nullptr: passed over without a word
    std::uint64_t rows;
  };
  const Case cases[] = {
      {"a vector changed", "UPDATE memories SET embedding = (SELECT embedding FROM memories WHERE text LIKE 'Note 0:%') "
                           "WHERE text LIKE 'The refund window%'",
       "too many rows differ from the image", 31},
      {"a row removed", "DELETE FROM memories WHERE text LIKE 'Note 29:%'", "too many rows differ from the image", 30},
      {"bytes that are no image", "UPDATE vec_graph_image SET body = x'00010203'", "", 31},
      {"more nodes than rows", nullptr, "the image holds more nodes than the rows it may stand for", 31},
      {"the image is a view",
       "DROP TABLE vec_graph_image; CREATE VIEW vec_graph_image AS SELECT 0 AS part, x'00' AS body", nullptr, 31},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pack = seal(("p" + std::to_string(n) + ".vmxpack").c_str(), bare_manifest("faq", std::to_string(n)));
    ++n;
    if (c.sql) edit_pack(pack, c.sql);
    else claim_nodes(pack);
    diag::CaptureSink sink;
    auto id = mount_pack(*host_, pack, {false, true});
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_TRUE(sink.find("pack vector graph loaded from its image").empty());
    const auto unused = sink.find("vec index image not used");
    if (c.reason == nullptr) {
      EXPECT_TRUE(unused.empty());
    } else {
      ASSERT_EQ(unused.size(), 1U);
      const auto* reason = diag::field(unused[0], "reason");
      ASSERT_TRUE(reason);
      if (*c.reason) {
        EXPECT_EQ(std::get<std::string>(*reason), c.reason);
      }
    }
    EXPECT_EQ(mounted_packs(*host_).at(0).rows, c.rows);
    // The rows the edits left alone are found as before.
    expect_each_text_finds_itself(*host_, std::vector<std::string>(texts.begin() + 1, texts.end() - 1));
    unmount_all_packs(*host_);
  }
}

TEST_F(PackMount, EachPackHandsRecallOnlyTheCandidatesItCouldServe) {
  record_notes(*pub_, 19);  // 20 rows: top_k 3 searches 24, so both calls below see every row
  const std::string pack = seal("cut.vmxpack");
  ASSERT_TRUE(mount_pack(*host_, pack, {}));
  auto v = embed(*host_, "Which warehouse opens on Saturdays?");
  ASSERT_TRUE(v);
  auto all = recall_packs(*host_, RecallQuery::make(*v, 25), now_secs(), LearnedWeights{}, 0.0);
  auto cut = recall_packs(*host_, RecallQuery::make(*v, 3), now_secs(), LearnedWeights{}, 0.0);
  ASSERT_TRUE(all && cut);
  ASSERT_EQ(all->candidates.size(), 20U);
  std::vector<RecallCandidate> ranked = all->candidates;
  std::stable_sort(ranked.begin(), ranked.end(), rank_before);
  std::set<std::string> best;
  for (std::size_t idx = 0; idx < 3; ++idx) best.insert(ranked[idx].rid);
  // The best three, still in search order, with their texts; nothing else was read.
  std::vector<std::string> want;
  for (const RecallCandidate& c : all->candidates)
    if (best.contains(c.rid)) want.push_back(c.rid);
  std::vector<std::string> got;
  for (const RecallCandidate& c : cut->candidates) got.push_back(c.rid);
  EXPECT_EQ(got, want);
  EXPECT_EQ(cut->fields.size(), 3U);
  for (const std::string& rid : got) EXPECT_FALSE(cut->fields.at(rid).text.empty());
}

// Where importance reorders the hits, the pack still hands recall its best by rank, and in the
// order the search found them (as the lane gives every candidate).
TEST_F(PackMount, APacksBestByRankComeInSearchOrder) {
  for (int idx = 0; idx < 19; ++idx)
    record_pack_text(*pub_, fmt::format("Note {}: the warehouse opens at {} on Saturdays.", idx, 6 + idx % 5), "faq",
                     idx % 2 == 0 ? 1.0 : 0.01);
  ASSERT_TRUE(mount_pack(*host_, seal("ranked.vmxpack"), {}));
  auto v = embed(*host_, "Which warehouse opens on Saturdays?");
  ASSERT_TRUE(v);
  const double now = now_secs();
  auto all = recall_packs(*host_, RecallQuery::make(*v, 25), now, LearnedWeights{}, 0.0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->candidates.size(), 20U);
  std::vector<RecallCandidate> ranked = all->candidates;
  std::stable_sort(ranked.begin(), ranked.end(), rank_before);
  bool reordered = false;
  for (std::uint64_t top_k = 2; top_k <= 16; ++top_k) {
    SCOPED_TRACE(top_k);
    std::set<std::string> best;
    std::vector<std::string> by_rank;
    for (std::size_t idx = 0; idx < top_k; ++idx) {
      best.insert(ranked[idx].rid);
      by_rank.push_back(ranked[idx].rid);
    }
    std::vector<std::string> want;
    for (const RecallCandidate& c : all->candidates)
      if (best.contains(c.rid)) want.push_back(c.rid);
    reordered = reordered || want != by_rank;
    auto cut = recall_packs(*host_, RecallQuery::make(*v, top_k), now, LearnedWeights{}, 0.0);
    ASSERT_TRUE(cut);
    std::vector<std::string> got;
    for (const RecallCandidate& c : cut->candidates) got.push_back(c.rid);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(reordered) << "the fixture's importances should reorder some pack's best hits";
}

// Every pack's vectors against the query, one by one: the rids of the `top_k` pack records
// nearest it, nearest first. The fixture's records differ only in their vectors (one
// importance, one tier, created within the test), so recall's rank order is their
// similarity's.
std::vector<std::string> exhaustive_nearest(const std::vector<std::pair<std::string, std::vector<float>>>& records,
                                            const std::vector<float>& q, std::size_t top_k) {
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t idx = 0; idx < a.size(); ++idx) {
      dot += static_cast<double>(a[idx]) * b[idx];
      na += static_cast<double>(a[idx]) * a[idx];
      nb += static_cast<double>(b[idx]) * b[idx];
    }
    return dot / std::sqrt(na * nb);
  };
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [rid, v] : records) ranked.emplace_back(-cosine(v, q), rid);
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  for (std::size_t idx = 0; idx < top_k && idx < ranked.size(); ++idx) out.push_back(ranked[idx].second);
  return out;
}

// Three packs of distinct notes beside an empty host: whether the packs' searches run on lane
// workers or on the caller's thread, recall serves exactly the records an exhaustive search over
// all three packs' vectors puts first, so no pack's hits are lost on the way. Each pack is
// smaller than its search size, so its search sees all of it.
TEST_F(PackMount, RecallWithPacksServesWhatAnExhaustiveSearchOverThePacksFinds) {
  const char* kTopics[] = {"refunds", "shipping", "invoices"};
  std::vector<std::pair<std::string, std::vector<float>>> records;  // every pack record with its vector
  std::vector<std::string> texts;
  for (int p = 0; p < 3; ++p) {
    const std::string ns = fmt::format("p{}", p);
    for (int idx = 0; idx < 12; ++idx) {
      texts.push_back(fmt::format("Pack {} note {}: {} for {} customers take {} days.", p, idx, kTopics[p],
                                  idx % 2 ? "business" : "private", 3 + idx * 5 % 17));
      const std::string rid = record_pack_text(*pub_, texts.back(), ns);
      auto v = embed(*host_, texts.back());
      ASSERT_TRUE(v);
      records.emplace_back(rid, std::move(*v));
    }
    ASSERT_TRUE(mount_pack(*host_, seal(fmt::format("p{}.vmxpack", p).c_str(),
                                        bare_manifest("notes", "1", fmt::format("origin{}", p)), ns),
                           {}));
  }
  ASSERT_EQ(mounted_packs(*host_).size(), 3U);
  // Queries that each pack answers best (its own texts), and ones between the packs.
  std::vector<std::string> queries = {texts[0], texts[13], texts[26], texts[35],
                                      "How long do refunds and invoices take for business customers?",
                                      "shipping for private customers"};
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "searches beside the caller" : "searches on the caller's thread");
    set_concurrent_lanes_for_test(beside);
    set_load_average_for_test(std::nullopt);  // a core to spare, whatever the machine's load
    for (const std::string& text : queries) {
      SCOPED_TRACE(text);
      auto q = embed(*host_, text);
      ASSERT_TRUE(q);
      for (const std::uint64_t top_k : {1U, 3U, 5U}) {
        RecallQuery rq = RecallQuery::make(*q, top_k);
        rq.skip_reinforce = true;
        auto served = recall(*host_, rq);
        ASSERT_TRUE(served) << served.error().message;
        std::vector<std::string> got;
        for (const RecallResult& r : *served) got.push_back(r.rid);
        EXPECT_EQ(got, exhaustive_nearest(records, *q, top_k)) << "top_k " << top_k;
      }
    }
  }
  set_concurrent_lanes_for_test(true);
  clear_load_average_for_test();
}

// The lane with its searches handed to lane workers gives what the lane on the caller's thread
// gives: the same candidates in the same order, with the same scores and texts.
TEST_F(PackMount, PackSearchesOnLaneWorkersGiveWhatTheCallersThreadGives) {
  const std::vector<std::string> texts = record_notes(*pub_, 30);
  for (const char* origin : {"a", "b", "c"})
    ASSERT_TRUE(mount_pack(*host_, seal(fmt::format("{}.vmxpack", origin).c_str(), bare_manifest("faq", "1", origin)), {}));
  auto v = embed(*host_, "Which warehouse opens on Saturdays?");
  ASSERT_TRUE(v);
  const double now = now_secs();
  for (const std::uint64_t top_k : {2U, 10U}) {
    const RecallQuery q = RecallQuery::make(*v, top_k);
    auto inline_hits = recall_packs(*host_, q, now, LearnedWeights{}, 0.0);
    PackSearches searches = PackSearches::start(*host_, q, now, LearnedWeights{}, 0.0, true);
    if (LaneWorkers::default_worker_cap() > 0) {
      EXPECT_GT(searches.handed_out(), 0U);
    }
    auto beside_hits = searches.finish();
    ASSERT_TRUE(inline_hits && beside_hits);
    // Three copies of one pack: each rid once, the later copies adding the next best.
    ASSERT_EQ(inline_hits->candidates.size(), 3 * top_k);
    ASSERT_EQ(beside_hits->candidates.size(), inline_hits->candidates.size());
    for (std::size_t idx = 0; idx < inline_hits->candidates.size(); ++idx) {
      const RecallCandidate& a = inline_hits->candidates[idx];
      const RecallCandidate& b = beside_hits->candidates[idx];
      EXPECT_EQ(a.rid, b.rid);
      EXPECT_EQ(a.score, b.score);
      EXPECT_EQ(a.why_retrieved, b.why_retrieved);
      EXPECT_EQ(inline_hits->fields.at(a.rid).text, beside_hits->fields.at(b.rid).text);
      EXPECT_FALSE(beside_hits->fields.at(b.rid).text.empty());
    }
  }
  // With no pack mounted there is nothing to hand out.
  unmount_all_packs(*host_);
  PackSearches none = PackSearches::start(*host_, RecallQuery::make(*v, 3), now, LearnedWeights{}, 0.0, true);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.handed_out(), 0U);
  auto nothing = none.finish();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->candidates.empty());
}

// A vector as the SQL blob literal of its little-endian f32 bytes.
std::string blob_literal(const std::vector<float>& v) {
  std::string out = "x'";
  for (const float f : v) {
    unsigned char bytes[sizeof(float)];
    std::memcpy(bytes, &f, sizeof(float));
    for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  }
  return out + "'";
}

// The lane goes from the search's node ids to the records without building a key: it must
// fold and drop exactly what folding the keys does. The pack has a record with window
// vectors near other records' texts (its hits fold into it, nearest first), a record whose
// rid reads as a window key of another record (its vector counts for that one), and a
// record filtered out by namespace. Oracle: the keyed search, folded by collapse_chunk_hits.
TEST_F(PackMount, PackSearchFoldsWindowVectorsIntoTheirRecordAsTheKeyedSearchDoes) {
  const std::vector<std::string> texts = record_notes(*pub_, 30);
  record_pack_text(*pub_, "Deliveries take five working days.", "other");
  const std::string path = seal("chunks.vmxpack");
  std::string edits;
  for (int chunk = 1; chunk <= 5; ++chunk) {
    auto v = embed(*pub_, texts[static_cast<std::size_t>(chunk * 4)]);
    ASSERT_TRUE(v);
    edits += fmt::format("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES ('{}', {}, {});", faq_rid_,
                         chunk, blob_literal(*v));
  }
  auto shadow = embed(*pub_, texts[7]);
  ASSERT_TRUE(shadow);
  edits += fmt::format(
      "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, last_access, importance, "
      "half_life, valence, metadata, namespace, certainty, domain, source, consolidation_status, storage_tier) "
      "SELECT '{0}#c9', type, 'shadow', {1}, created_at, updated_at, last_access, importance, half_life, valence, "
      "metadata, namespace, certainty, domain, source, consolidation_status, storage_tier FROM memories "
      "WHERE rid = '{0}';",
      faq_rid_, blob_literal(*shadow));
  edit_pack(path, edits);
  MountOptions opts;
  opts.skip_content_digest = true;
  ASSERT_TRUE(mount_pack(*host_, path, opts));
  const auto pack = host_->mounted_packs.snapshot().at(0);
  ASSERT_EQ(pack->index.live_count(), 33U + 5U);

  const double now = now_secs();
  bool folded = false;
  for (const std::string& query : {texts[4], texts[7], texts[12], std::string("Deliveries take five working days."),
                                   std::string("Which warehouse opens on Saturdays?")}) {
    SCOPED_TRACE(query);
    auto v = embed(*host_, query);
    ASSERT_TRUE(v);
    for (const bool other_ns : {false, true}) {
      // top_k 50: a search for 200 vectors, and every hit kept.
      RecallQuery q = RecallQuery::make(*v, 50);
      if (other_ns) q.namespace_ = "faq";
      std::vector<std::pair<std::string, double>> want;
      for (const VectorHit& h : collapse_chunk_hits(pack->index.search(*v, pack_search_k(q.top_k)))) {
        auto it = pack->records.find(h.rid);
        if (it == pack->records.end() || !recall_filter(it->second, q)) continue;
        want.emplace_back(h.rid, std::max(1.0 - h.distance, 0.0));
        folded = folded || (h.rid == faq_rid_ && h.chunk_idx != 0);
      }
      auto got = recall_packs(*host_, q, now, LearnedWeights{}, 0.0);
      ASSERT_TRUE(got) << got.error().message;
      std::vector<std::pair<std::string, double>> seen;
      for (const RecallCandidate& c : got->candidates) seen.emplace_back(c.rid, c.scores.similarity);
      EXPECT_EQ(seen, want);
      EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& h) { return h.first == faq_rid_ + "#c9"; }), 0);
    }
  }
  EXPECT_TRUE(folded) << "no query met a window vector first";
}

// A text read that fails on any pack fails the lane, with every pack's candidates dropped,
// whether that pack's read ran on a lane worker or on the caller's thread.
TEST_F(PackMount, AFailedTextReadOfAnyPackFailsTheLane) {
  record_notes(*pub_, 12);
  for (const char* origin : {"a", "b", "c"}) {
    const std::string path = seal(fmt::format("{}.vmxpack", origin).c_str(), bare_manifest("faq", "1", origin));
    // The last pack's texts stored as blobs: its rows no longer read as text.
    if (std::string_view(origin) == "c") edit_pack(path, "UPDATE memories SET text = CAST(text AS BLOB)");
    MountOptions opts;
    opts.skip_content_digest = true;
    ASSERT_TRUE(mount_pack(*host_, path, opts));
  }
  auto v = embed(*host_, "Which warehouse opens on Saturdays?");
  ASSERT_TRUE(v);
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "reads beside the caller" : "reads on the caller's thread");
    // top_k 4 of 13 rows: each copy of the pack keeps four rids the earlier copies did not.
    PackSearches searches = PackSearches::start(*host_, RecallQuery::make(*v, 4), now_secs(), LearnedWeights{}, 0.0, beside);
    auto found = searches.finish();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::Database);
    EXPECT_NE(found.error().message.find("must be text"), std::string::npos) << found.error().message;
  }
}

}  // namespace
}  // namespace velmoradb
