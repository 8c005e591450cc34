/*
 * Loads StaticModel from folders on disk, encodes texts and compares the vectors or error messages
 * with expected ones. One group of tests uses the fixture and builtin folders found through the
 * build's path macros, and covers numeric agreement, token limits, batching and concurrent calls.
 * The other assembles a small model folder in a temporary directory, with a hand-built
 * model.safetensors, and covers malformed input and element types. A load yields either a shared
 * model or an error text, so a test has to establish which one it holds before going on.
 */
#include "embedder/static_model.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embedder_test_support.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using embedder_test_support::write_file;

const fs::path kTestData = VELMORADB_TEST_DATA_DIR;
const fs::path kBuiltinDir = VELMORADB_DATA_DIR;

// A damaged archive records a test failure first, then parse normally throws on the truncated
// text, which ends the test.
json read_zst_json(const fs::path& path) { return json::parse(embedder_test_support::read_zst(path)); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed load
// therefore comes back as null, and callers must assert the pointer before using it.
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
  // "index" holds positions in the shared strings list and "long" holds literal texts. The
  // expected vectors follow that same order, so the two loops below must not be swapped.
  const json fx = read_zst_json(kTestData / "static_model" / "parity.json.zst");
  const json strings = read_zst_json(kTestData / "tokenizers" / "strings.json.zst").at("strings");
  std::vector<std::string> texts;
  for (const auto& k : fx.at("index")) texts.push_back(strings.at(k.get<std::size_t>()).get<std::string>());
  for (const auto& t : fx.at("long")) texts.push_back(t.get<std::string>());

  struct Folder {
    const char* name;
    fs::path dir;
    std::size_t dim;
    // Extra tolerance as a fraction of the expected element. For an f16 element of 0.5 the allowed
    // error is 0.5/1024 + 1e-5, about 0.0005.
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
    const auto got = model->encode(texts).value();
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      const auto w = want[k].get<std::vector<float>>();
      ASSERT_EQ(got[k].size(), w.size());
      // Holds the largest error left after the relative allowance. Elements inside their allowance
      // give a negative value and leave it at 0.
      float worst = 0;
      for (std::size_t d = 0; d < w.size(); ++d)
        worst = std::max(worst, std::abs(got[k][d] - w[d]) - f.rel_tol * std::abs(w[d]));
      EXPECT_LE(worst, 1e-5f) << "text " << k << " (" << texts[k].size() << " bytes)";
      // Exact equality: the batch path and the single-text path must agree to the last digit,
      // unlike the comparison with the reference.
      EXPECT_EQ(model->encode_one(texts[k]).value(), got[k]) << k;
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
    const auto v = model->encode_one(t).value();
    ASSERT_EQ(v.size(), 64u);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) << t;
  }
  const auto v = model->encode_one("the cat sat on the mat").value();
  double norm = 0;
  // This sums squares without taking the root, which is enough because a unit vector has 1 for
  // both. Widening to double keeps rounding in the sum well below the tolerance.
  for (float x : v) norm += double{x} * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

// A token limit so large that limit × median token length wraps around must not cut the text
// short: the character cut saturates.
TEST(StaticModel, AHugeTokenLimitDoesNotCutTheText) {
  const auto model = load_ok(kBuiltinDir);
  ASSERT_TRUE(model);
  // With a median of 1 the product could not wrap, and the addition that computes the limit below
  // would itself overflow to 0.
  ASSERT_GT(model->median_token_length(), 1u);
  const std::string text = "the cat sat on the mat";
  const std::vector<float> want = model->encode_one(text).value();
  // The smallest limit whose product wraps. With 64-bit sizes and a median of 6 it is
  // 3074457345618258603, and six times that is 2^64 + 2, so a wrapped cut would keep only 2
  // characters.
  const std::size_t wrapping = std::numeric_limits<std::size_t>::max() / model->median_token_length() + 1;
  EXPECT_EQ(model->encode_one(text, EncodeOptions{wrapping}).value(), want);
  EXPECT_EQ(model->encode_one(text, EncodeOptions{std::numeric_limits<std::size_t>::max()}).value(), want);
}

// Threads, batch sizes and concurrent callers change nothing in the output.
TEST(StaticModel, BatchingAndThreadsDoNotChangeVectors) {
  const auto model = load_ok(kBuiltinDir);
  ASSERT_TRUE(model);
  std::vector<std::string> texts;
  // 1100 texts do not divide evenly by the larger batch sizes below: 1024 leaves 76 over, and 7
  // leaves 1.
  for (int k = 0; k < 1100; ++k) texts.push_back("memory number " + std::to_string(k * 7919) + (k % 3 ? " about cats" : " on trains"));
  const auto serial = model->encode(texts, EncodeOptions{512, 1024, 1}).value();
  for (const EncodeOptions& o : {EncodeOptions{512, 1024, 0}, EncodeOptions{512, 7, 3}, EncodeOptions{512, 1, 0}}) {
    EXPECT_EQ(model->encode(texts, o).value(), serial) << o.batch_size << "/" << o.threads;
  }
  std::vector<std::thread> callers;
  // Each thread writes its own int, so no lock is needed. A vector<bool> would pack the flags into
  // shared bytes and make these writes race.
  std::vector<int> equal(4, 0);
  for (int c = 0; c < 4; ++c) {
    // The index is captured by value because the loop changes it while threads run. Everything
    // else is captured by reference and outlives the joins.
    callers.emplace_back([&, c] { equal[c] = model->encode(texts).value() == serial; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(equal, std::vector<int>(4, 1));
}

// Gives each test a private model folder with a tokenizer and a config but no model.safetensors,
// which the test must write itself.
class StaticModelLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel out of each other's folders.
    // Anything left under the same name is removed before use.
    dir_ = fs::temp_directory_path() / ("vdb_static_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(kTestData / "static_model" / "f16_model" / "tokenizer.json", dir_ / "tokenizer.json");
    write_file(dir_ / "config.json", R"({"normalize": true})");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lays out an 8-byte header length, the header, then zero-filled data. The length is copied in
  // host byte order, so it matches the format on little-endian machines. The data size is
  // independent of the header's offsets, which lets a case make them disagree: "{nope" with no
  // data gives 13 bytes.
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
  // 3000 rows of 2 floats at 4 bytes each make the 24000 bytes declared here.
  const std::string good_header = R"({"embeddings":{"dtype":"F32","shape":[3000,2],"data_offsets":[0,24000]}})";
  // Read as a length this is 2^64 - 1. Adding the 8 prefix bytes to it in 64 bits would wrap to 7,
  // so it also exercises overflow in the bounds check.
  std::string huge_len(8, '\xff');
  // Each expected text is a fragment of the error, so a case must fail for its own reason. In
  // size_mismatch the 8 declared bytes are present, but the shape needs 24000.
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
  // The same header with its full data loads, which shows that the tokenizer and config did not
  // cause the rejections above. The file stays in place, so the next two failures come from
  // config.json alone.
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

// Every stored element type decodes to the same floats. All rows are equal, so any known
// word yields exactly the row (normalize off); a wrong element width or conversion shows.
TEST_F(StaticModelLoad, DecodesEveryElementType) {
  constexpr std::size_t kRows = 1765;  // the tokenizer's whole vocabulary
  // Emits the low byte first, whatever the host order: le(0x3E00, 2) gives 00 then 3E.
  const auto le = [](std::uint64_t v, int width) {
    std::string out;
    for (int b = 0; b < width; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
    return out;
  };
  const auto f32 = [&](float f) { return le(std::bit_cast<std::uint32_t>(f), 4); };
  const auto f64 = [&](double f) { return le(std::bit_cast<std::uint64_t>(f), 8); };
  struct Case {
    const char* dtype;
    std::string row;
    std::vector<float> want;
  };
  // BF16 is the upper half of an F32, so 1.5, stored as 0x3FC00000, becomes 0x3FC0. I8 cannot hold
  // fractions and uses 3 and -2 instead; its explicit length of 3 keeps the trailing zero byte.
  const Case cases[] = {
      {"F32", f32(1.5f) + f32(-0.25f) + f32(0.0f), {1.5f, -0.25f, 0.0f}},
      {"F64", f64(1.5) + f64(-0.25) + f64(0.0), {1.5f, -0.25f, 0.0f}},
      // 0x0001 is the smallest half-precision subnormal, 2^-24.
      {"F16", le(0x3E00, 2) + le(0xB400, 2) + le(0x0001, 2), {1.5f, -0.25f, 0x1p-24f}},
      {"BF16", le(0x3FC0, 2) + le(0xBE80, 2) + le(0x0000, 2), {1.5f, -0.25f, 0.0f}},
      {"I8", std::string("\x03\xfe\x00", 3), {3.0f, -2.0f, 0.0f}},
  };
  // Replaces the fixture's config, since scaling to unit length would change the stored row
  // values.
  write_file(dir_ / "config.json", R"({"normalize": false})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    std::string data;
    for (std::size_t row = 0; row < kRows; ++row) data += c.row;
    const std::string header = fmt::format(R"({{"embeddings":{{"dtype":"{}","shape":[{},3],"data_offsets":[0,{}]}}}})",
                                           c.dtype, kRows, data.size());
    // The helper adds no data of its own here; the real rows follow the header directly, matching
    // offsets that start at 0.
    write_file(dir_ / "model.safetensors", safetensors(header, 0) + data);
    const auto model = load_ok(dir_);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->encode_one("the a").value(), c.want);
  }
}

// Ids past the end of a short table are skipped instead of read out of bounds.
TEST_F(StaticModelLoad, TableShorterThanVocabularyIsSafe) {
  // Two rows of two 4-byte floats fill the 16 bytes, far fewer rows than the tokenizer has ids.
  write_file(dir_ / "model.safetensors",
             safetensors(R"({"embeddings":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})", 16));
  const auto model = load_ok(dir_);
  ASSERT_TRUE(model);
  const auto v = model->encode_one("zebra quagga unlisted words of every kind").value();
  // Only the length is checked: the table is all zeros, so the values could not show which rows
  // were used.
  EXPECT_EQ(v.size(), 2u);
}

}  // namespace
}  // namespace velmoradb
