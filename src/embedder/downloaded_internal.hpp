// Shared private declarations of the catalog-model module; included only in src/embedder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "embedder/downloaded.hpp"

namespace velmoradb::embedder_internal {

struct PreparedModel {
  const CatalogEntry* entry;
  std::string pin;  // the pin in force (the catalog's, or a test override)
  std::filesystem::path folder;
};

// Steps up to a complete model folder: catalog lookup, cache resolution, download with
// retries, digest check, unpack and rename into place.
[[nodiscard]] Result<PreparedModel> prepare_model_folder(std::string_view name);

}  // namespace velmoradb::embedder_internal
