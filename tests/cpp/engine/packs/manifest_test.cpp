/*
 * Checks the JSON form of a pack manifest in both directions and its reading from a database file.
 * Text cases fix what the reader accepts, and writer cases fix the exact output and that it reads
 * back to an equal manifest. The file cases build small databases in which the manifest is JSON
 * text in the meta table, under the key pack_manifest, and check that each kind of damage gets its
 * own error.
 */
#include "engine/packs/manifest.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/pack_store.hpp"

namespace velmoradb {
namespace {

using testing_support::bare_manifest;
using testing_support::TempDir;

// Holds just the keys the reader insists on, so whatever else the manifest contains after parsing
// is a default.
constexpr const char* kMinimal = R"({"name":"n","version":"v","origin":"o","embedder":{"dim":64}})";

TEST(PackManifest, MinimalManifestTakesEveryDefault) {
  auto m = pack_manifest_from_json(kMinimal);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "n");
  EXPECT_EQ(m->embedder.dim, 64U);
  // The fields are optionals, so a single one that is set makes the whole chain true.
  EXPECT_FALSE(m->description || m->content_digest || m->namespace_ || m->publisher_pubkey || m->signature ||
               m->reembedded_from || m->recommended_top_k || m->recommended_min_similarity || m->embedder.name ||
               m->embedder.digest);
  EXPECT_EQ(m->corpus_rows, 0U);
  EXPECT_TRUE(m->constitution.empty() && m->coverage.empty());
}

// The reader's acceptance rules, one text per rule.
TEST(PackManifest, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Has no outer braces, so that each case can append its own key before closing the object.
  const std::string head = R"("name":"n","version":"v","origin":"o","embedder":{"dim":1})";
  // Null is accepted only for optional fields: corpus_rows may be absent, giving 0, but not null.
  // The largest values are the limits of 32 and 64 unsigned bits, each paired with the next number
  // up. A repeated key is refused even when both values agree. In array form the order is name,
  // version, origin, description, embedder, so four elements lack the embedder.
  const Case kCases[] = {
      {"explicit_null_optional", "{" + head + R"(,"description":null,"signature":null})", true},
      {"unknown_key_skipped", "{" + head + R"(,"extra":{"deep":[1,2,{"x":null}]}})", true},
      {"top_k_max", "{" + head + R"(,"recommended_top_k":4294967295})", true},
      {"top_k_over", "{" + head + R"(,"recommended_top_k":4294967296})", false},
      {"corpus_rows_max", "{" + head + R"(,"corpus_rows":18446744073709551615})", true},
      {"corpus_rows_over", "{" + head + R"(,"corpus_rows":18446744073709551616})", false},
      {"corpus_rows_fraction", "{" + head + R"(,"corpus_rows":1.0})", false},
      {"corpus_rows_negative", "{" + head + R"(,"corpus_rows":-1})", false},
      {"corpus_rows_null", "{" + head + R"(,"corpus_rows":null})", false},
      {"duplicate_equal_values", "{" + head + R"(,"description":"a","description":"a"})", false},
      {"duplicate_nulls", "{" + head + R"(,"namespace":null,"namespace":null})", false},
      {"duplicate_embedder_key", R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1,"dim":1}})", false},
      {"key_in_other_case", R"({"Name":"n","version":"v","origin":"o","embedder":{"dim":1}})", false},
      {"null_name", R"({"name":null,"version":"v","origin":"o","embedder":{"dim":1}})", false},
      {"null_embedder", R"({"name":"n","version":"v","origin":"o","embedder":null})", false},
      {"embedder_without_dim", R"({"name":"n","version":"v","origin":"o","embedder":{"name":"x"}})", false},
      {"null_constitution", "{" + head + R"(,"constitution":null})", false},
      {"number_in_coverage", "{" + head + R"(,"coverage":["a",1]})", false},
      {"trailing_text", "{" + head + "} x", false},
      {"trailing_white_space", "{" + head + "} \n\t", true},
      {"not_an_object", "\"manifest\"", false},
      {"array_form_five", R"(["n","v","o",null,["e","blake3:x",8]])", true},
      {"array_form_four", R"(["n","v","o",null])", false},
      {"array_embedder_two_elements", R"(["n","v","o",null,["e",8]])", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = pack_manifest_from_json(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << (m ? std::string("accepted") : m.error());
    if (!c.ok && !m) EXPECT_NE(m.error().find("line 1 column"), std::string::npos) << m.error();
  }
}

TEST(PackManifest, MinSimilarityReadsIntegersAndWritesNonFiniteAsNull) {
  auto m = pack_manifest_from_json(std::string(R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1},)") +
                                   R"("recommended_min_similarity":1})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->recommended_min_similarity, 1.0);
  // The integer 1 comes back out as 1.0, and the closing brace in the pattern shows that this key
  // is written last.
  EXPECT_NE(pack_manifest_to_json(*m).find("\"recommended_min_similarity\":1.0}"), std::string::npos);
  // JSON has no spelling for NaN or infinity. Writing null keeps the text readable, at the cost
  // that the value reads back as unset.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    m->recommended_min_similarity = bad;
    auto back = pack_manifest_from_json(pack_manifest_to_json(*m));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->recommended_min_similarity);
  }
}

TEST(PackManifest, WriterFormIsFixedAndReadsBack) {
  PackManifest m = bare_manifest("faq", "2", "kb");
  // Unset fields are written as null and empty lists as [], so the set of keys and their order do
  // not depend on the content.
  EXPECT_EQ(pack_manifest_to_json(m),
            R"({"name":"faq","version":"2","origin":"kb","description":null,"embedder":{"name":null,"digest":null,"dim":64},)"
            R"("content_digest":null,"corpus_rows":0,"namespace":null,"publisher_pubkey":null,"signature":null,)"
            R"("reembedded_from":null,"constitution":[],"coverage":[],"recommended_top_k":null,)"
            R"("recommended_min_similarity":null})");
  m.description = std::string("tab\tquote\"nul") + '\0' + "\x01 caf\xc3\xa9";
  m.constitution = {"be kind", ""};
  m.recommended_top_k = 7;
  m.recommended_min_similarity = 0.1;
  const std::string json = pack_manifest_to_json(m);
  EXPECT_NE(json.find(R"("tab\tquote\"nul\u0000\u0001 café")"), std::string::npos) << json;
  auto back = pack_manifest_from_json(json);
  ASSERT_TRUE(back) << back.error();
  // Full equality also requires that 0.1 survives as the same double and that the empty
  // constitution entry is kept.
  EXPECT_EQ(*back, m);
}

// Because the origin may hold an "@" itself, an id cannot be taken apart at its first one.
TEST(PackManifest, PackIdJoinsOriginAndVersionUnescaped) {
  EXPECT_EQ(bare_manifest("n", "2", "a@b").pack_id(), "a@b@2");
}

TEST(PackManifest, ReadingAFileReportsWhatIsWrongWithIt) {
  TempDir dir;
  EXPECT_EQ(read_pack_manifest(dir.file("absent.vmxpack")).error().kind, ErrorKind::PackOpenFailed);
  // The same file is edited in steps, each getting it one check further: no meta table, then a
  // table without the manifest row, then a row whose name is a number.
  const std::string plain = dir.file("plain.db");
  testing_support::edit_pack(plain, "CREATE TABLE t (x)");
  EXPECT_EQ(read_pack_manifest(plain).error().kind, ErrorKind::Database);
  testing_support::edit_pack(plain, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  auto missing = read_pack_manifest(plain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::PackManifestMissing);
  testing_support::edit_pack(plain, "INSERT INTO meta VALUES ('pack_manifest', '{\"name\":1}')");
  auto bad = read_pack_manifest(plain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::PackManifestMalformed);
  EXPECT_EQ(bad.error().message.rfind("pack manifest in " + plain + " is malformed: ", 0), 0U) << bad.error().message;
}

TEST(PackManifest, AViewNamedMetaIsRefusedBeforeItRuns) {
  TempDir dir;
  const std::string path = dir.file("view.db");
  // The view would supply a pack_manifest row if it were queried. Its value 'x' is malformed JSON
  // and could end in the same error kind, so the message is what proves that the view was noticed
  // first.
  testing_support::edit_pack(path, "CREATE VIEW meta AS SELECT 'pack_manifest' AS key, 'x' AS value");
  auto m = read_pack_manifest(path);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::PackManifestMalformed);
  EXPECT_NE(m.error().message.find("'meta' is a view, not a table"), std::string::npos) << m.error().message;
}

}  // namespace
}  // namespace velmoradb
