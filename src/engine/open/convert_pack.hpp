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

// Writes the converted pack at `dest` (which must not exist) and returns its manifest.
// PackSealTargetExists, the errors of read_pack_manifest, InvalidInput (unknown target, already
// in the target's dimension, no identity recorded after re-embedding, a digest that changed),
// the errors of opening, fetching the model, embedding and writing; PackOpenFailed, Database.
// A failure after `dest` was created removes it. Caller holds no engine lock.
[[nodiscard]] Result<PackManifest> convert_pack(const std::string& src, const std::string& dest,
                                                const std::string& embedder_name);

}  // namespace velmoradb
