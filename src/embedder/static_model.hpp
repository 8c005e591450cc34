// Static-embedding model runtime: loads a model folder (config.json, tokenizer.json and a
// safetensors tensor file) and encodes texts by mean pooling the rows of their tokens.
//
// Encoding of one text, the rule the engine's vectors and the input-window probe rely on:
//  1. keep the first max_tokens x median_token_length characters (the median is taken
//     over the code-point lengths of the vocabulary's tokens);
//  2. tokenise without special tokens and keep the first max_tokens ids (input past them
//     is not tokenised); then drop the unknown token's ids, which still took their places;
//  3. average the ids' rows (a text with no ids gives the zero vector);
//  4. when config.json asks for "normalize", scale to unit length (zero stays zero).
// Texts are taken in batches of batch_size; each batch is spread over the work pool.
// Output is f32 whatever the table's dtype (an F16 table is widened on load).
//
// Thread safety: a loaded model is immutable and shared through shared_ptr; encode may run
// on any number of threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/tokenizer.hpp"

namespace velmoradb {

struct EncodeOptions {
  std::size_t max_tokens = 512;
  std::size_t batch_size = 1024;
  // Worker threads for one batch, the caller's own included; 0 = all the pool has.
  std::size_t threads = 0;
};

class StaticModel {
 public:
  // Errors name the file and the fault ("model.safetensors: header length ... exceeds the
  // file", "config.json: ..."); callers put their own load-step prefix in front.
  static TokResult<std::shared_ptr<const StaticModel>> load(const std::filesystem::path& folder);
  // The same from the three files' bytes (config.json, tokenizer.json, model.safetensors).
  static TokResult<std::shared_ptr<const StaticModel>> from_bytes(std::string_view config_json,
                                                                  std::string_view tokenizer_json,
                                                                  std::string_view safetensors);

  [[nodiscard]] std::size_t dim() const { return dim_; }
  [[nodiscard]] std::size_t rows() const { return rows_; }
  [[nodiscard]] bool normalize() const { return normalize_; }
  [[nodiscard]] std::size_t median_token_length() const { return median_token_length_; }
  [[nodiscard]] const Tokenizer& tokenizer() const { return tokenizer_; }

  // One vector of dim() floats per text, in input order. Fails only when memory runs out
  // (the first failing text's error); never throws.
  [[nodiscard]] TokResult<std::vector<std::vector<float>>> encode(std::span<const std::string> texts,
                                                                  const EncodeOptions& opts = {}) const;
  // As a one-text batch.
  [[nodiscard]] TokResult<std::vector<float>> encode_one(std::string_view text, const EncodeOptions& opts = {}) const;
  // Encodes one text into `out` (dim() floats), reusing `ids` as scratch. No pool. Fails as
  // encode; never throws.
  [[nodiscard]] TokResult<void> encode_into(std::string_view text, const EncodeOptions& opts,
                                            std::vector<std::uint32_t>& ids, std::span<float> out) const;

  StaticModel(Tokenizer tokenizer, std::vector<float> table, std::size_t rows, std::size_t dim, bool normalize);

 private:
  Tokenizer tokenizer_;
  std::vector<float> table_;  // rows_ x dim_, row-major
  std::size_t rows_;
  std::size_t dim_;
  bool normalize_;
  std::size_t median_token_length_ = 1;
  std::optional<std::uint32_t> unk_id_;
};

// Number of threads the shared work pool runs (the hardware's parallelism, at least 1).
[[nodiscard]] std::size_t work_pool_size();

}  // namespace velmoradb
