// Same-space embedding refresh: re-encodes, with the embedder already attached, the hot records
// whose stored vector is missing or malformed (most of all replicated rows, whose follower insert
// leaves the vector columns empty, so they are active yet invisible to semantic recall). It is
// not a re-embed: model, fingerprint, dimension and generation stay as they are.
//
// What must stay true (as for the artifact repair): only hot rows are written, the tier tested
// again at the write; a row whose text changed since it was read keeps what it has and counts as
// a concurrent modification; every vector of a pass commits together (savepoint
// "refresh_embeddings"). Local only: no op-log row, no chunk vectors, the metadata cache untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "engine/background/maintenance_repair.hpp"
#include "engine/index/caller_encoder.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

struct EmbeddingRefreshReport {
  bool dry_run = true;
  std::optional<std::string> namespace_;  // the filter as given; none for the whole store
  std::uint64_t scanned = 0;
  std::uint64_t unusable_found = 0;
  std::uint64_t refreshed = 0;  // 0 in a dry run
  std::uint64_t skipped_concurrent_modification = 0;
  std::vector<std::string> sample_rids;  // the first 50 unusable rows, rid order
  std::vector<RepairError> errors;       // rid order, no cap
};

// Whether a stored vector of `bytes` length is usable: present and, on a plain store, exactly
// dim x 4 bytes; on an encrypted store any non-empty sealed blob (the seal adds a nonce and a tag,
// so its length says nothing about the width). The values themselves are not judged.
[[nodiscard]] bool stored_vector_usable(std::optional<std::int64_t> bytes, std::size_t dim, bool encrypted);

// A vector prepared by the refresh: the rid, the text exactly as read, the new stored embedding.
struct RefreshedVector {
  std::string rid;
  std::string text_as_read;
  Bytes stored_blob;
};

// Writes each prepared vector in order, only where the rid matches, the row is still hot and its
// text is still the text as read (embedding_model the name or NULL, the generation, updated_at
// `now`), under the caller's guard inside its savepoint. Adds to `refreshed` or `skipped` per
// row; the first Database error at once.
[[nodiscard]] Status store_refreshed_embedding(WriterGuard& w, std::span<const RefreshedVector> rows,
                                               const std::optional<std::string>& embedder_name,
                                               std::uint64_t generation, double now, std::uint64_t& refreshed,
                                               std::uint64_t& skipped);

// One pass over the hot active and consolidated rows (of exactly `namespace_` when given). Unless
// dry_run, NoEmbedder up front without an engine-side embedder or a fallback. Per-row failures ("decrypt
// failed: ", "embed failed: ", "encrypt embedding failed: ") go into `errors`. Database for the
// read, the savepoint or a write (every vector rolled back); after a commit, the vector-index
// rebuild's error, the vectors staying. Caller holds no engine lock.
// Without an engine-side embedder, `fallback` (when given) encodes the texts.
[[nodiscard]] Result<EmbeddingRefreshReport> refresh_embeddings(VelmoraDB& e, const std::optional<std::string>& namespace_,
                                                                bool dry_run, const CallerEncoder& fallback = {});

}  // namespace velmoradb
