// The built-in 64-dimension static model ("potion-base-2M"): four files carried in the
// module's read-only data and loaded once per process by the static-model runtime, straight
// from those bytes (nothing is written to disk).
//
// States of the process-wide model: unloaded until the first embed or embed_batch of any
// BuiltinEmbedder, then loaded or failed for good. A failed load is not retried; every
// later call returns the same error text. Several engines share the one loaded model.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/embedder.hpp"
#include "embedder/static_model.hpp"

namespace velmoradb {

inline constexpr std::size_t kBuiltinDim = 64;
inline constexpr std::string_view kBuiltinName = "potion-base-2M";

struct BuiltinFile {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

// The four carried files, in the order model.safetensors, tokenizer.json, config.json,
// modules.json.
[[nodiscard]] std::span<const BuiltinFile> builtin_model_files();

// "blake3:" + 64 lower-case hex digits over a fixed tag, the model name and each carried
// file's size and bytes. Computed once per process; the same on every machine for a build.
[[nodiscard]] const std::string& builtin_embedder_digest();

// The run-once load from the carried bytes. The outcome is kept.
class BuiltinModelCell {
 public:
  BuiltinModelCell();
  [[nodiscard]] const std::expected<std::shared_ptr<const StaticModel>, std::string>& get() const;
  // How many times the load ran (0 or 1).
  [[nodiscard]] int loads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class BuiltinEmbedder final : public Embedder {
 public:
  // Uses the process-wide model.
  BuiltinEmbedder();

  [[nodiscard]] EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  [[nodiscard]] EmbedResult<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const override;
  [[nodiscard]] std::size_t dim() const override { return kBuiltinDim; }
  [[nodiscard]] std::optional<std::string> digest() const override { return builtin_embedder_digest(); }
  [[nodiscard]] std::optional<std::string> name() const override { return std::string(kBuiltinName); }

 private:
  std::shared_ptr<BuiltinModelCell> cell_;
};

}  // namespace velmoradb
