// Catalog models: a small fixed catalog of static models that are fetched over HTTPS as
// tar.gz archives, checked against a pinned SHA-256, unpacked into the user's cache folder
// and loaded with the static-model runtime. The result is a DownloadedEmbedder.
//
// Cache layout: <user cache>/velmoradb/models/<name>-<version>/ holding model.safetensors,
// tokenizer.json, config.json and modules.json (complete when all four are regular files of
// non-zero size). Unpacking goes to the sibling <name>-<version>.tmp.<pid> and is renamed
// into place, so a reader never sees a half-written model folder.
//
// What must stay true: nothing reaches the disk before the digest matched; archive entries
// are written as regular files only, never through or as a link, and never outside the
// unpack folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "embedder/embedder.hpp"
#include "embedder/static_model.hpp"

namespace velmoradb {

struct CatalogEntry {
  std::string_view name;
  std::string_view version;
  std::string_view archive;  // file name of the release asset
  std::string_view sha256;   // pinned digest of the archive, 64 lower-case hex digits
  std::size_t dim;
};

// The fixed catalog, in its published order.
[[nodiscard]] std::span<const CatalogEntry> model_catalog();
// Exact, case-sensitive lookup; nullptr when unknown.
[[nodiscard]] const CatalogEntry* find_catalog_entry(std::string_view name);

class DownloadedEmbedder final : public Embedder {
 public:
  DownloadedEmbedder(std::string name, std::shared_ptr<const StaticModel> model, std::string archive_sha256,
                     std::size_t dim);

  // Never fail once built.
  [[nodiscard]] EmbedResult<std::vector<float>> embed(std::string_view text) const override;
  [[nodiscard]] EmbedResult<std::vector<std::vector<float>>> embed_batch(
      std::span<const std::string> texts) const override;
  [[nodiscard]] std::size_t dim() const override { return dim_; }
  // "sha256:" + the pinned (and verified) archive digest.
  [[nodiscard]] std::optional<std::string> digest() const override { return "sha256:" + archive_sha256_; }
  [[nodiscard]] std::optional<std::string> name() const override { return name_; }

  [[nodiscard]] const std::string& archive_sha256() const { return archive_sha256_; }

 private:
  std::string name_;
  std::shared_ptr<const StaticModel> model_;
  std::string archive_sha256_;
  std::size_t dim_;
};

// Makes sure the catalog model `name` is in the cache (downloading, verifying and unpacking
// it when needed), then loads it. Every failure is InvalidInput with its own text. Blocks
// the calling thread for the whole download, back-off sleeps included (1, 2, 4 s between
// the at most four attempts). Within one process, fetches of the same model must not
// overlap (they share the unpack folder name); separate processes may race safely.
[[nodiscard]] Result<std::unique_ptr<DownloadedEmbedder>> fetch_named_model(std::string_view name);

// Steps of the fetch that the tests and the default opening reach on their own: the
// resolved model folder of `name` after making sure it is complete (no load).
[[nodiscard]] Result<std::filesystem::path> ensure_model_folder(std::string_view name);

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else HOME/.cache;
// absent when neither resolves.
[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir();
// <user cache>/velmoradb/models, absent when the user cache folder does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> models_dir();

// The four files are regular files (not links) of non-zero size.
[[nodiscard]] bool model_folder_complete(const std::filesystem::path& folder);

// Unpacks a gzip-compressed tar archive into `dest` (an existing folder). The first path
// component is dropped when an entry has two or more; absolute entries and entries with a
// ".." component are skipped; only regular files are written (links, devices and the like
// are skipped), each created afresh without following any link. InvalidInput "tar open: ",
// "tar entry: ", "tar path: " or "tar unpack {}: {}".
[[nodiscard]] Status extract_model_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& dest);


// Lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Test-only seam: the download base, the pins, the CA that verifies the test server, the
// cache folder and the back-off sleep. Never reachable through a user setting. While set,
// every fetch uses it; clear it before its captured state goes away.
struct CatalogHooksForTest {
  std::string base_url;                          // replaces the release base; "<base><version>/<archive>"
  std::map<std::string, std::string> pins;       // catalog name -> pinned sha256 replacing the catalog's
  std::string ca_file;                           // PEM bundle used instead of the system store
  std::optional<std::filesystem::path> cache_dir;  // replaces the user's cache folder
  std::function<void(std::chrono::seconds)> sleep;   // replaces the back-off sleep
  std::function<void(const std::string& url)> on_request;  // told before every request
};
void set_catalog_hooks_for_test(CatalogHooksForTest hooks);
void clear_catalog_hooks_for_test();

}  // namespace velmoradb
