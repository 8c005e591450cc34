// Sealing: writing a pack file from the live database. A consistent copy of the host is taken
// under the writer lock into a temporary file beside the destination, stripped down to an
// allow-list (the memories of the sealed namespace that are not tombstoned, their chunks and
// entity mentions, the entities they mention, and the meta keys that describe the store's
// format and embedding space), described by a manifest carrying the content digest, compacted,
// and only then linked into place. A failed seal leaves nothing at the destination, and the
// host database is never written.
//
// The allow-list is the safety rule: a pack is handed to other people, so it carries nothing
// the host did not choose to publish (no other namespace's rows, no op-log, revisions,
// feedback, peers, keys or sessions). The tables themselves all stay, empty, so the file has
// the complete schema of the store it came from.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/packs/manifest.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::uint64_t kConstitutionTokenBudget = 1500;
// (sum over rules of (UTF-8 bytes + 1)) / 4, rounded down.
[[nodiscard]] std::uint64_t constitution_token_estimate(const std::vector<std::string>& rules);

// Writes the pack and returns the manifest as written: the caller's manifest with
// content_digest, corpus_rows and namespace replaced. InvalidInput on an encrypted store (before
// anything is created), PackSealTargetExists (something exists at
// the path, also when it appears while sealing), PackConstitutionOverBudget, PackOpenFailed,
// Database, and the digest's and identity write's errors. Takes the writer lock for the copy
// only; the caller holds no engine lock.
[[nodiscard]] Result<PackManifest> seal_pack(VelmoraDB& e, const std::string& dest_path, const PackManifest& manifest,
                                             const std::optional<std::string>& namespace_);

}  // namespace velmoradb
