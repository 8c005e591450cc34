// The engine's search-state cell and the operations on it: publishing a snapshot, attaching an
// embedder, encoding, and the durable embedder identity. The snapshot value itself
// (SearchState, EmbedderIdentity) is in state/search_snapshot.hpp, which the engine value holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "embedder/embedder.hpp"
#include "engine/index/state/search_snapshot.hpp"

namespace velmoradb {

class PackFileWriter;  // a pack file's own connection (engine/store/writer_guard.hpp)

class Connection;
class DeltaIndex;
struct VelmoraDB;
class WriterGuard;

// Installs `next` as the current snapshot. Fails with StaleSearchState(current, attempted)
// when `next.generation` is below the installed one (nothing installed); an equal
// generation is accepted, and a lost compare-and-swap race is retried against the winner.
// Takes only the cell's own short lock; thread-safe.
[[nodiscard]] Status publish_search_state(VelmoraDB& engine, SearchState next);

// The current snapshot holds an engine-side embedder. Takes only the cell's own short lock.
[[nodiscard]] bool has_embedder(const VelmoraDB& engine);

// Attaches `embedder` (EmbedderDimChange, EmbedderDigestChange, Database from the indexed
// count, StaleSearchState). Takes embedder_swap_lock, then the writer lock / a read
// connection briefly; the caller must hold neither. On any failure the previous snapshot
// stays current and the candidate is dropped. After a successful attach the stored input
// window for the embedder's digest is restored (load_embedder_window).
[[nodiscard]] Status set_embedder(VelmoraDB& engine, EmbedderBox embedder);

// Fetches a catalog model by name and attaches it. InvalidInput (fetch failures, a model
// whose dim differs from the engine's: a catalog width that differs is refused before any
// download), or any error of set_embedder. Blocks for the whole download. Caller holds no
// engine lock.
[[nodiscard]] Status set_embedder_named(VelmoraDB& engine, std::string_view name);

// Encodes one text with the attached embedder of the current snapshot: NoEmbedder,
// Inference (the embedder's own text), InvalidEmbedding at "embed" (wrong length or a
// non-finite element). Counts and may warn about an over-window text, then stamps the
// embedder identity (failures swallowed). Caller holds no engine lock. Thread-safe.
[[nodiscard]] Result<std::vector<float>> embed(VelmoraDB& engine, std::string_view text);

// Checks a vector produced by an engine-side encoding for operation `op`: the length must
// be `dim` ("dimension mismatch: expected {}, got {}") and every element finite
// ("non-finite element {} at index {}"); both fail with InvalidEmbedding at `op`.
// `op` must be a string with static storage (it names the method in the message).
[[nodiscard]] Status check_encoded_vector(std::string_view op, std::span<const float> v, std::size_t dim);

// --- the durable embedder identity (meta embedder_name, embedder_digest, embedder_dim) ---

// Reads the recorded identity: absent when embedder_digest or embedder_dim is missing or the
// dim is not an unsigned decimal; the name may be absent. Database on a failed read.
[[nodiscard]] Result<std::optional<EmbedderIdentity>> read_embedder_identity(Connection& conn);
// Records `id` unless another digest is recorded already (the first recorded identity wins;
// success, nothing written). The three rows change together or not at all, under the caller's
// writer guard.
[[nodiscard]] Status write_embedder_identity(WriterGuard& w, const EmbedderIdentity& id);
// The same on a pack file being sealed or converted, through the caller's own connection.
[[nodiscard]] Status write_embedder_identity_on(PackFileWriter& pack, const EmbedderIdentity& id);
// Records the attached embedder's identity once: returns at once while identity_recorded is
// true or when the attached embedder has no digest; a failed write is swallowed
// and leaves identity_recorded false so a later call tries again. Takes the writer lock;
// the caller must hold no engine lock.
void stamp_embedder_identity(VelmoraDB& engine);
// Records the attached embedder's identity on a store that has none and publishes a
// snapshot whose index identity is the adopted one. Returns the adopted digest.
// InvalidInput without a fingerprinted embedder or when another identity is recorded;
// Database; StaleSearchState. Takes the writer lock, then embedder_swap_lock (never nested).
[[nodiscard]] Result<std::string> adopt_embedder_identity(VelmoraDB& engine);

// The snapshot as the open installs it: identity kept only when its dim equals `dim`, no
// embedder, the given index and generation.
[[nodiscard]] SearchState initial_search_state(std::size_t dim, std::optional<EmbedderIdentity> recorded,
                                               std::shared_ptr<DeltaIndex> index, std::uint64_t generation);

}  // namespace velmoradb
