// The default opening: opens a store without being told its embedding dimension. A path
// that names no file (or an in-memory path) is a new store; an existing file is measured by
// its own vectors, then by its recorded embedder identity. A new store prefers the catalog
// model "potion-base-8M" (256 dimensions) and falls back to the built-in 64-dimension model
// when that cannot be obtained. The chosen dimension is final for the store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class Connection;

// The width of the first stored vector, read without trusting a compressed length: a hot
// row's blob is 4 bytes per element, a cold row's blob is a compressed frame that is
// decompressed to count its elements. Absent when there is no vector or it cannot be read.
[[nodiscard]] std::optional<std::size_t> measure_stored_width(Connection& conn);

// The dimension the default opening would choose for `path`. Never fails; may download the
// default catalog model (and emits the fallback warning when it cannot).
[[nodiscard]] std::size_t choose_default_dim(const std::string& path);

// Chooses the dimension, then opens exactly as the plain constructor does (no master key),
// second stage included. Errors of the open are returned unchanged.
[[nodiscard]] Result<std::shared_ptr<VelmoraDB>> with_default(const std::string& path);

}  // namespace velmoradb
