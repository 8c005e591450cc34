// Conversion: a copy of a pack whose every live memory is embedded again by a catalog model,
// with the same rids and texts (so the content digest still verifies), an unsigned manifest that
// names the new embedder and records the space the vectors came from. It uses no host engine:
// a private engine on the destination does the writing.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/packs/manifest.hpp"

namespace velmoradb {

struct VelmoraDB;

// The dimension of a catalog conversion target ("potion-base-8M" 256, "potion-base-32M" 512,
// "potion-multilingual-128M" 256; exact names), or nothing.
[[nodiscard]] std::optional<std::size_t> conversion_target_dim(std::string_view embedder_name);

// Writes the converted pack at `dest` (which must not exist) and returns its manifest.
// PackSealTargetExists, the errors of read_pack_manifest, InvalidInput (unknown target, already
// in the target's dimension, no identity recorded after re-embedding, a digest that changed),
// the errors of opening, fetching the model, embedding and writing; PackOpenFailed, Database.
// A failure after `dest` was created removes it. Caller holds no engine lock.
[[nodiscard]] Result<PackManifest> convert_pack(const std::string& src, const std::string& dest,
                                                const std::string& embedder_name);

// The install step: converts `src` into `dest` when the pack's dimension differs from the
// host's and the host's recorded embedder is a catalog target of the host's dimension; returns
// whether it did. An existing `dest` is replaced. Errors of the identity read and convert_pack,
// PackOpenFailed when `dest` cannot be removed. Takes the writer lock briefly; the caller
// holds no engine lock.
[[nodiscard]] Result<bool> convert_on_install(VelmoraDB& e, const std::string& src, const std::string& dest,
                                              const PackManifest& manifest);

}  // namespace velmoradb
