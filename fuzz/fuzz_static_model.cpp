// Static-model loading with arbitrary bytes as model.safetensors (the first byte picks one of
// a few config.json files; the tokenizer is a fixed small one). Invariants: a loaded model has
// the shape its header claims, config hidden_dim agrees with it, and encoding gives dim()
// floats, of unit length when the model normalises and the table is finite.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "embedder/static_model.hpp"
#include "fuzz_support.hpp"

using namespace velmoradb;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenizer = R"({"version":"1.0","truncation":null,"padding":null,
"added_tokens":[{"id":0,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,
"normalized":false,"special":true}],"normalizer":{"type":"Lowercase"},
"pre_tokenizer":{"type":"Whitespace"},"post_processor":null,"decoder":null,
"model":{"type":"WordLevel","vocab":{"[UNK]":0,"hello":1,"world":2,"the":3,"a":4,"model":5},
"unk_token":"[UNK]"}})";

constexpr std::array<std::string_view, 4> kConfigs = {
    R"({"model_type":"model2vec","normalize":false})", R"({"model_type":"model2vec","normalize":true})",
    R"({"model_type":"model2vec","hidden_dim":2,"normalize":true})", R"([1,2,3])"};

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// One folder for the whole run, rewritten for each input: the loader reads files only.
const fs::path& model_folder() {
  static const fs::path folder = [] {
    const char* dir = std::getenv("FUZZ_TMPDIR");
    const fs::path root = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
    std::string pattern = (root / "velmoradb-fuzz-model-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    write_file(fs::path(pattern) / "tokenizer.json", kTokenizer);
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t config_idx = in.byte() % kConfigs.size();
  const fs::path& folder = model_folder();
  write_file(folder / "config.json", kConfigs[config_idx]);
  write_file(folder / "model.safetensors", in.rest());

  auto model = StaticModel::load(folder);
  if (!model) {
    FUZZ_CHECK(!model.error().empty());
    return 0;
  }
  FUZZ_CHECK(config_idx != 3);
  const StaticModel& m = **model;
  FUZZ_CHECK(m.dim() > 0 && m.rows() > 0);
  if (config_idx == 2) FUZZ_CHECK(m.dim() == 2);
  FUZZ_CHECK(m.normalize() == (config_idx != 0));

  const auto encoded = m.encode_one("Hello the world of a MODEL unknown", EncodeOptions{.max_tokens = 16});
  FUZZ_CHECK(encoded.has_value());  // a small text on a loaded model fails only on out of memory
  const std::vector<float>& v = *encoded;
  FUZZ_CHECK(v.size() == m.dim());
  bool finite = true;
  double norm = 0;
  for (const float x : v) {
    finite = finite && std::isfinite(x);
    norm += double{x} * x;
  }
  if (m.normalize() && finite && norm > 1e-30 && norm < 1e30) FUZZ_CHECK(std::fabs(std::sqrt(norm) - 1.0) < 1e-3);
  const auto batch = m.encode(std::vector<std::string>{"hello", "", "world world"}, EncodeOptions{.threads = 1});
  FUZZ_CHECK(batch.has_value() && batch->size() == 3);
  for (const auto& row : *batch) FUZZ_CHECK(row.size() == m.dim());
  return 0;
}
