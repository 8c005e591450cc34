#include "embedder/builtin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.hpp"
#include "base/codec.hpp"
#include "embedder_test_support.hpp"

#include <fmt/format.h>

namespace velmoradb {
namespace {

namespace fs = std::filesystem;

using embedder_test_support::read_file;

const fs::path kDataDir = VELMORADB_DATA_DIR;

std::string as_string(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The carried bytes are the committed data files, in the layout the runtime reads.
TEST(BuiltinModel, CarriesTheDataFilesByteForByte) {
  const auto files = builtin_model_files();
  ASSERT_EQ(files.size(), 4u);
  const char* order[] = {"model.safetensors", "tokenizer.json", "config.json", "modules.json"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(files[k].name, order[k]);
    EXPECT_EQ(as_string(files[k].bytes), read_file(kDataDir / order[k])) << order[k];
  }
  const auto& st = files[0].bytes;
  ASSERT_GE(st.size(), 8u);
  EXPECT_EQ(st[0], 80);  // header length 80, little-endian
  EXPECT_EQ(st.size(), 8u + 80u + 29528u * 64u * 4u);
}

TEST(BuiltinModel, DigestFormatAndInputs) {
  const std::string& d = builtin_embedder_digest();
  EXPECT_TRUE(std::regex_match(d, std::regex("blake3:[0-9a-f]{64}"))) << d;
  EXPECT_EQ(&d, &builtin_embedder_digest());
  // Recomputed from the files on disk with the fixed 21-byte tag: the digest covers every
  // carried byte and changes with any of them.
  Blake3Hasher h;
  h.update(std::string_view("velmoradb.builtin.v1:"));
  h.update(std::string_view("potion-base-2M"));
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
    const std::string bytes = read_file(kDataDir / name);
    std::uint8_t size_le[8];
    for (int b = 0; b < 8; ++b) size_le[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * b));
    h.update(ByteView(size_le, 8));
    h.update(std::string_view(bytes));
  }
  EXPECT_EQ(d, "blake3:" + hex_encode(ByteView(h.finalize())));
  const BuiltinEmbedder a, b;
  EXPECT_EQ(a.digest(), b.digest());
  EXPECT_EQ(a.digest(), d);
  EXPECT_EQ(a.name(), "potion-base-2M");
  EXPECT_EQ(a.dim(), 64u);
}

// The model is loaded from the carried bytes: a process that embeds writes nothing to the
// temporary folder (it used to leave an 8 MB copy there per process, never removed). The child
// runs with TMPDIR pointing at an empty folder of its own.
TEST(BuiltinFiles, EmbeddingWritesNothingToTheTemporaryFolder) {
  const fs::path tmp = fs::temp_directory_path() / ("vdb_builtin_tmp_" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const BuiltinEmbedder emb;
    auto v = emb.embed("the cat sat on the mat");
    ::_exit(v.has_value() && v->size() == 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the built-in model left files in " << tmp;
  fs::remove_all(tmp);
}

TEST(BuiltinFiles, EmbedsConcurrentlyWithTheRuntime) {
  auto emb = std::make_unique<BuiltinEmbedder>();
  const std::vector<std::string> texts = {"the cat sat on the mat", "", "stock prices fell sharply", "東京"};
  std::vector<std::thread> threads;
  std::vector<EmbedResult<std::vector<float>>> singles(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) threads.emplace_back([&, k] { singles[k] = emb->embed(texts[k]); });
  for (auto& t : threads) t.join();
  auto batch = emb->embed_batch(texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  const auto reference = StaticModel::load(kDataDir);
  ASSERT_TRUE(reference.has_value());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    ASSERT_TRUE(singles[k].has_value()) << singles[k].error().message;
    EXPECT_EQ(singles[k]->size(), 64u);
    EXPECT_EQ(*singles[k], (*batch)[k]);
    EXPECT_EQ(*singles[k], (*reference)->encode_one(texts[k]).value());
  }
  double dot = 0;
  for (std::size_t d = 0; d < 64; ++d) dot += double{(*batch)[0][d]} * (*batch)[2][d];
  EXPECT_LT(dot, 0.5) << "unrelated texts should not look alike";
}

}  // namespace
}  // namespace velmoradb
