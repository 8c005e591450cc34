// The built-in 64-dimension static model ("potion-base-2M"): four files carried in the
// module's read-only data, written to a private folder under the system temporary folder
// on first use and loaded once per process by the static-model runtime.
//
// States of the process-wide model: unloaded until the first embed or embed_batch of any
// BuiltinEmbedder, then loaded or failed for good. A failed load is not retried; every
// later call returns the same error text. Several engines share the one loaded model.
//
// The folder: <temp>/velmoradb/potion-2M-<pid>, created owner-only (0700). A folder of that
// name is reused only when it is a real directory (not a link) owned by this user and
// private to it, inside a parent that nobody else can write to; otherwise a fresh private
// folder "potion-2M-<pid>-XXXXXX" is made with mkdtemp. A file already there is reused only
// when it is a regular file whose bytes hash to those carried; anything else is rewritten
// through a partial file created exclusively (never through a link) and renamed into place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Writes (or verifies and keeps) the four files under `temp_root` and returns the folder
// used. Error texts: "create temp dir {}: {}", "create {}: {}", "write {}: {}",
// "sync {}: {}", "publish {}: {}". Thread-safe only against other processes; within one
// process the run-once load is its only caller (tests call it directly).
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_builtin_model_files(
    const std::filesystem::path& temp_root);

// The run-once load: write the files, then load the folder. The outcome is kept.
class BuiltinModelCell {
 public:
  explicit BuiltinModelCell(std::filesystem::path temp_root);
  [[nodiscard]] const std::expected<std::shared_ptr<const StaticModel>, std::string>& get() const;
  // How many times the load ran (0 or 1).
  [[nodiscard]] int loads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class BuiltinEmbedder final : public Embedder {
 public:
  // Uses the process-wide model under the system temporary folder.
  BuiltinEmbedder();
  // Test seam: an embedder with its own load cell rooted at `temp_root`.
  static std::unique_ptr<BuiltinEmbedder> with_temp_root_for_test(std::filesystem::path temp_root);

  [[nodiscard]] EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  [[nodiscard]] EmbedResult<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const override;
  [[nodiscard]] std::size_t dim() const override { return kBuiltinDim; }
  [[nodiscard]] std::optional<std::string> digest() const override { return builtin_embedder_digest(); }
  [[nodiscard]] std::optional<std::string> name() const override { return std::string(kBuiltinName); }

 private:
  explicit BuiltinEmbedder(std::shared_ptr<BuiltinModelCell> cell);
  std::shared_ptr<BuiltinModelCell> cell_;
};

}  // namespace velmoradb
