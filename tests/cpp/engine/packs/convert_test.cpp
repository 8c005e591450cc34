#include "engine/open/convert_pack.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "embedder/builtin.hpp"
#include "embedder/downloaded.hpp"
#include "engine/packs/install.hpp"
#include "engine/packs/mount.hpp"
#include "engine/packs/signing.hpp"
#include "support/pack_store.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
using testing_support::bare_manifest;
using testing_support::record_pack_text;
using testing_support::seal_for_test;
using testing_support::TempDir;

// Binary mode keeps the bytes unchanged, and the stream is flushed and closed on return, so the
// file is complete for the next reader.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A catalog model folder that needs no download: the built-in model's tokenizer with its
// 64-wide table repeated four times per row, as "potion-base-8M" (256 wide) in a cache folder of
// the test's own, routed in through the catalog hooks for the object's lifetime.
class TestCatalogModel {
 public:
  explicit TestCatalogModel(const fs::path& cache) {
    const fs::path dir = cache / "velmoradb" / "models" / "potion-base-8M-v0.1.0";
    fs::create_directories(dir);
    for (const BuiltinFile& f : builtin_model_files()) {
      const std::string_view bytes(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      if (f.name == "model.safetensors") {
        write_file(dir / f.name, widened(bytes));
      } else if (f.name == "config.json") {
        std::string config(bytes);
        // The matched text is 16 characters long, which is the length given to replace. The config
        // has to state 256 because the table beside it is widened to that; if the text is not
        // found, the config is written unchanged.
        const auto at = config.find("\"hidden_dim\": 64");
        if (at != std::string::npos) config.replace(at, 16, "\"hidden_dim\": 256");
        write_file(dir / f.name, config);
      } else {
        write_file(dir / f.name, bytes);
      }
    }
    CatalogHooksForTest hooks;
    // Only the cache folder is overridden, and only after the model folder has been filled, so a
    // lookup through the hooks finds a complete model.
    hooks.cache_dir = cache;
    set_catalog_hooks_for_test(std::move(hooks));
  }
  ~TestCatalogModel() { clear_catalog_hooks_for_test(); }
  // A copy's destructor would clear the hooks while the first object still relied on them.
  TestCatalogModel(const TestCatalogModel&) = delete;
  TestCatalogModel& operator=(const TestCatalogModel&) = delete;

 private:
  // A safetensors file is an 8-byte little-endian header length, a JSON header, then the tensor
  // data. This expects the data to be one table of 64 floats per row and writes a new file with
  // 256 per row. Repeating a vector four times multiplies dot products by 4 and each norm by 2, so
  // cosine similarities stay as they were.
  static std::string widened(std::string_view st) {
    std::uint64_t header_len = 0;
    std::memcpy(&header_len, st.data(), 8);
    const std::string_view data = st.substr(8 + header_len);
    // A row takes 64 * 4 = 256 bytes. For example, 2560 bytes of data are 10 rows, giving shape
    // [10,256] and data offsets [0,10240].
    const std::size_t rows = data.size() / (64 * 4);
    std::string header = "{\"embeddings\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows) +
                         ",256],\"data_offsets\":[0," + std::to_string(rows * 256 * 4) + "]}}";
    while (header.size() % 8 != 0) header += ' ';
    std::string out(8, '\0');
    // Read after the padding, so the length includes the trailing spaces and the data starts at a
    // multiple of 8.
    const std::uint64_t len = header.size();
    std::memcpy(out.data(), &len, 8);
    out += header;
    for (std::size_t row = 0; row < rows; ++row)
      for (int copy = 0; copy < 4; ++copy) out.append(data.substr(row * 256, 256));
    return out;
  }
};

TEST(PackConvert, ReembedsIntoACatalogSpaceKeepingRidsAndTexts) {
  // Declared first and so destroyed last, after the engines and the model that use files inside
  // it.
  TempDir dir;
  TestCatalogModel model(dir.path() / "cache");
  EngineRef pub = testing_support::open_engine_for_test(dir.file("pub.db"), testing_support::kPackDim);
  const std::string rid = record_pack_text(*pub, "The refund window is 30 days from delivery.");
  record_pack_text(*pub, "Deliveries take five working days.");
  const std::string forgotten = record_pack_text(*pub, "A withdrawn answer.");
  const std::string src = dir.file("faq.vmxpack");
  const PackManifest sealed = seal_for_test(*pub, src, bare_manifest("faq", "2", "kb"));
  {
    auto c = Connection::open_rw(src);
    // The tombstoned row stays in the source file, so the conversion has to leave it out by
    // itself.
    ASSERT_TRUE(c->exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = '" + forgotten + "'"));
    ASSERT_TRUE(c->exec("UPDATE memories SET metadata = '{\"topic\":\"refunds\"}' WHERE rid = '" + rid + "'"));
  }
  // The tombstone is outside the digest: recompute the declared one as the publisher would see it.
  PackManifest declared = *read_pack_manifest(src);
  {
    auto c = Connection::open_rw(src);
    // The digest is taken from the edited file, and the row count drops from the three recorded
    // texts to the two still live.
    declared.content_digest = pack_content_digest(*c)->first;
    declared.corpus_rows = 2;
    PackFileWriter pack(*c);
    ASSERT_TRUE(store_pack_manifest(pack, declared));
  }
  auto pair = generate_pack_keypair();
  // Signing comes after the last manifest change, so the source goes into the conversion with a
  // key and signature that the result must not carry.
  ASSERT_TRUE(sign_pack(src, pair->first));

  const std::string dest = dir.file("faq-256.vmxpack");
  auto converted = convert_pack(src, dest, "potion-base-8M");
  ASSERT_TRUE(converted) << converted.error().message;
  EXPECT_EQ(converted->pack_id(), "kb@2");
  // Equal although each vector was replaced: the content digest does not depend on the embeddings.
  EXPECT_EQ(converted->content_digest, declared.content_digest);
  EXPECT_EQ(converted->corpus_rows, 2U);
  EXPECT_EQ(converted->embedder.name, "potion-base-8M");
  EXPECT_EQ(converted->embedder.dim, 256U);
  ASSERT_TRUE(converted->embedder.digest);
  EXPECT_EQ(converted->embedder.digest->rfind("sha256:", 0), 0U);
  // The result names the embedder of the source, so its origin can still be traced after the
  // digest in embedder has changed.
  EXPECT_EQ(converted->reembedded_from, sealed.embedder.digest);
  EXPECT_FALSE(converted->publisher_pubkey || converted->signature);
  EXPECT_FALSE(fs::exists(dest + ".lock"));
  // What the call returned must be what was stored in the file.
  EXPECT_EQ(*read_pack_manifest(dest), *converted);
  auto c = Connection::open_rw(dest);
  EXPECT_EQ(testing_support::sql_rows(*c, "SELECT metadata FROM memories WHERE rid = '" + rid + "'"),
            std::vector<std::string>{"{\"topic\":\"refunds\"}"});
  EXPECT_EQ(testing_support::sql_rows(*c, "SELECT COUNT(*) FROM memories"), std::vector<std::string>{"2"});

  // Already in the target's dimension: refused as a no-op, whichever model built it.
  auto again = convert_pack(dest, dir.file("again.vmxpack"), "potion-multilingual-128M");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "invalid input: pack is already 256-dimensional; conversion would be a no-op");

  // An install into a 256-wide host recorded on the catalog model converts the 64-wide pack first.
  EngineRef host = testing_support::open_engine_for_test(dir.file("agent.db"), 256);
  // Recording a text stamps the host with its embedder's identity, which the incoming pack then
  // has to match.
  record_pack_text(*host, "the host's own memory");
  auto id = install_pack(*host, src);
  ASSERT_TRUE(id) << id.error().message;
  const auto mounted = mounted_packs(*host);
  ASSERT_EQ(mounted.size(), 1U);
  EXPECT_EQ(mounted[0].rows, 2U);
  // The source was signed, but the mounted file is its conversion, which has no signature.
  EXPECT_EQ(mounted[0].trust, TrustTier::Unsigned);
  EXPECT_EQ(read_pack_manifest(mounted[0].path)->embedder.dim, 256U);
  // No temporary or unconverted copy may remain beside the installed pack.
  for (const auto& entry : fs::directory_iterator(dir.path() / "agent.packs"))
    EXPECT_EQ(entry.path().filename(), "faq-2.vmxpack");

  // Metadata that does not parse fails the conversion: carried on as {} it would be lost
  // without a word. Nothing is left at the destination.
  {
    auto w = Connection::open_rw(src);
    ASSERT_TRUE(w->exec("UPDATE memories SET metadata = 'not json' WHERE rid = '" + rid + "'"));
  }
  const std::string broken = dir.file("broken.vmxpack");
  auto refused = convert_pack(src, broken, "potion-base-8M");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("the metadata of source memory " + rid + " is not JSON"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(broken));
}

}  // namespace
}  // namespace velmoradb
