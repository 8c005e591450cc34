#include "embedder/static_model.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kTestData = VELMORADB_TEST_DATA_DIR;
const fs::path kBuiltinDir = VELMORADB_DATA_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

json read_zst_json(const fs::path& path) {
  const std::string src = read_file(path);
  std::string out;
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  std::vector<char> buf(1 << 16);
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(ds, &o, &in))) break;
    out.append(buf.data(), o.pos);
  }
  ZSTD_freeDStream(ds);
  return json::parse(out);
}

std::shared_ptr<const StaticModel> load_ok(const fs::path& dir) {
  auto m = StaticModel::load(dir);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? *m : nullptr;
}

// The reference runtime's vectors for the same folders and texts, within 1e-5 per element,
// both through the batch path (pooled) and one text at a time. For an F16 table the
// reference returns F16 vectors (pooled in half precision), so there the bound is that
// format's rounding; ours stay f32.
TEST(StaticModel, MatchesReferenceVectors) {
  const json fx = read_zst_json(kTestData / "static_model" / "parity.json.zst");
  const json strings = read_zst_json(kTestData / "tokenizers" / "strings.json.zst").at("strings");
  std::vector<std::string> texts;
  for (const auto& k : fx.at("index")) texts.push_back(strings.at(k.get<std::size_t>()).get<std::string>());
  for (const auto& t : fx.at("long")) texts.push_back(t.get<std::string>());

  struct Folder {
    const char* name;
    fs::path dir;
    std::size_t dim;
    float rel_tol;
  };
  for (const Folder& f : {Folder{"builtin", kBuiltinDir, 64, 0.0f},
                          Folder{"f16", kTestData / "static_model" / "f16_model", 24, 1.0f / 1024}}) {
    SCOPED_TRACE(f.name);
    const auto model = load_ok(f.dir);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->dim(), f.dim);
    const auto& want = fx.at(f.name);
    ASSERT_EQ(want.size(), texts.size());
    const auto got = model->encode(texts);
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const auto w = want[k].get<std::vector<float>>();
      ASSERT_EQ(got[k].size(), w.size());
      float worst = 0;
      for (std::size_t d = 0; d < w.size(); ++d)
        worst = std::max(worst, std::abs(got[k][d] - w[d]) - f.rel_tol * std::abs(w[d]));
      EXPECT_LE(worst, 1e-5f) << "text " << k << " (" << texts[k].size() << " bytes)";
      EXPECT_EQ(model->encode_one(texts[k]), got[k]) << k;
    }
  }
}

TEST(StaticModel, BuiltinFolderShape) {
  const auto model = load_ok(kBuiltinDir);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->rows(), 29528u);
  EXPECT_TRUE(model->normalize());
  EXPECT_EQ(model->median_token_length(), 6u);
  // Texts that yield no ids (empty, blanks, only unknown characters) give the zero vector.
  for (const char* t : {"", "   ", "\xE2\x98\x83\xE2\x98\x83"}) {
    const auto v = model->encode_one(t);
    ASSERT_EQ(v.size(), 64u);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) << t;
  }
  const auto v = model->encode_one("the cat sat on the mat");
  double norm = 0;
  for (float x : v) norm += double{x} * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

// Threads, batch sizes and concurrent callers change nothing in the output.
TEST(StaticModel, BatchingAndThreadsDoNotChangeVectors) {
  const auto model = load_ok(kBuiltinDir);
  ASSERT_TRUE(model);
  std::vector<std::string> texts;
  for (int k = 0; k < 1100; ++k) texts.push_back("memory number " + std::to_string(k * 7919) + (k % 3 ? " about cats" : " on trains"));
  const auto serial = model->encode(texts, EncodeOptions{512, 1024, 1});
  for (const EncodeOptions& o : {EncodeOptions{512, 1024, 0}, EncodeOptions{512, 7, 3}, EncodeOptions{512, 1, 0}}) {
    EXPECT_EQ(model->encode(texts, o), serial) << o.batch_size << "/" << o.threads;
  }
  std::vector<std::thread> callers;
  std::vector<int> equal(4, 0);
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] { equal[c] = model->encode(texts) == serial; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(equal, std::vector<int>(4, 1));
}

class StaticModelLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vdb_static_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kTestData / "static_model" / "f16_model" / "tokenizer.json", dir_ / "tokenizer.json");
    write_file(dir_ / "config.json", R"({"normalize": true})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string safetensors(const std::string& header, std::size_t data_bytes) {
    std::string out(8, '\0');
    const std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + std::string(data_bytes, '\0');
  }
  fs::path dir_;
};

TEST_F(StaticModelLoad, RejectsDamagedTensorFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const std::string good_header = R"({"embeddings":{"dtype":"F32","shape":[3000,2],"data_offsets":[0,24000]}})";
  std::string huge_len(8, '\xff');
  const Case cases[] = {
      {"too_short", "abc", "shorter than its header length"},
      {"header_past_end", huge_len + "{}", "exceeds the file"},
      {"header_not_json", safetensors("{nope", 0), "header"},
      {"no_embeddings", safetensors(R"({"other":{}})", 0), "no tensor \"embeddings\""},
      {"data_past_end", safetensors(good_header, 100), "does not fit the file"},
      {"size_mismatch", safetensors(R"({"embeddings":{"dtype":"F32","shape":[3000,2],"data_offsets":[0,8]}})", 8),
       "does not fit the file"},
      {"bad_dtype", safetensors(R"({"embeddings":{"dtype":"U4","shape":[1,1],"data_offsets":[0,1]}})", 1),
       "dtype U4 is not supported"},
      {"three_d", safetensors(R"({"embeddings":{"dtype":"F32","shape":[1,1,1],"data_offsets":[0,4]}})", 4),
       "2-d tensor"},
      {"weights_tensor", safetensors(R"({"embeddings":{},"weights":{}})", 0), "\"weights\" is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "model.safetensors", c.bytes);
    auto m = StaticModel::load(dir_);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().find(c.want), std::string::npos) << m.error();
  }
  write_file(dir_ / "model.safetensors", safetensors(good_header, 24000));
  EXPECT_TRUE(StaticModel::load(dir_).has_value());
  write_file(dir_ / "config.json", R"({"hidden_dim": 3})");
  auto wrong_dim = StaticModel::load(dir_);
  ASSERT_FALSE(wrong_dim.has_value());
  EXPECT_NE(wrong_dim.error().find("hidden_dim 3"), std::string::npos);
  fs::remove(dir_ / "config.json");
  auto no_config = StaticModel::load(dir_);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_NE(no_config.error().find("config.json: cannot open"), std::string::npos);
}

// Ids past the end of a short table are skipped instead of read out of bounds.
TEST_F(StaticModelLoad, TableShorterThanVocabularyIsSafe) {
  write_file(dir_ / "model.safetensors",
             safetensors(R"({"embeddings":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 16));
  const auto model = load_ok(dir_);
  ASSERT_TRUE(model);
  const auto v = model->encode_one("zebra quagga unlisted words of every kind");
  EXPECT_EQ(v.size(), 2u);
}

}  // namespace
}  // namespace velmoradb
