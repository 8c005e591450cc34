// The vector index build and rebuild, the entity-graph rebuild and the batch loader of stored
// vectors. The database is the only durable copy of every vector; the graph is built from it
// on request, and at open unless a stored links image proves to be the graph of exactly the
// stored vectors (vec_image.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "vector/hnsw.hpp"

namespace velmoradb {

class FieldCipher;
struct VelmoraDB;

// Builds a fresh graph from the hot, non-tombstoned records (key: rid, in rid order) and,
// when the table exists, their chunk rows with an index above 0 (key: rid#cN), then repairs
// its connectivity. Blobs are opened with `cipher` when given and read as plain f32 blobs, as
// their hot tier says (never by their first bytes); vectors of another length than `dim` are
// skipped. Errors: Database (query or read), Encryption, InvalidInput from the graph. Writes nothing. The caller holds `conn` exclusively (the
// writer lock for the engine's writer connection).
[[nodiscard]] Result<HnswIndex> build_vec_index(Connection& conn, std::size_t dim, const FieldCipher* cipher);

// The rows build_vec_index reads, in its order (records by rid, then chunk rows), decoded the
// same way, with the same rows skipped: `fn` gets each key and its vector of length `dim`,
// and its error ends the walk. Errors: Database, Encryption, or `fn`'s. Writes nothing.
[[nodiscard]] Status for_each_indexed_vector(
    Connection& conn, std::size_t dim, const FieldCipher* cipher,
    const std::function<Status(std::string_view key, std::span<const float> vector)>& fn);

// Vectors with their keys, in the order a build would insert them (for_each_indexed_vector's
// rows, or a mounted pack's own encodings); `fn`'s error ends the walk.
using IndexedVectorFn = std::function<Status(std::string_view key, std::span<const float> vector)>;
using IndexedVectorWalk = std::function<Status(const IndexedVectorFn& fn)>;

// The rows of for_each_indexed_vector, decoded and skipped the same way, in the order they are
// stored (records, then chunk rows), for a check that needs the set and not the order. Errors:
// Database, Encryption, or `fn`'s. Writes nothing.
[[nodiscard]] Status for_each_indexed_vector_stored(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                                    const IndexedVectorFn& fn);

// Brings `graph` to the rows build_vec_index reads, changing only what differs. A row whose
// key maps to a live node for which `matches(node, vector)` holds (it may act on the node, as
// giving it its vector) stays as it is; every live node no row matched is removed, every
// unmatched row inserted in row order (a key whose vector changed is relinked at its node), and
// the connectivity repaired when anything changed. Returns the number of rows inserted plus
// nodes removed, or nullopt when more than `limit` differ: then the graph is left part-way and
// must be dropped. Errors: those of for_each_indexed_vector and of the inserts (the graph must
// be dropped then too). The caller holds `conn` exclusively.
[[nodiscard]] Result<std::optional<std::uint64_t>> catch_up_to_rows(
    Connection& conn, std::size_t dim, const FieldCipher* cipher, HnswIndex& graph, std::uint64_t limit,
    const std::function<bool(std::uint32_t node, std::span<const float> vector)>& matches);
// The same against the vectors of `walk`, each of length `dim`.
[[nodiscard]] Result<std::optional<std::uint64_t>> catch_up_to_rows(
    const IndexedVectorWalk& walk, std::size_t dim, HnswIndex& graph, std::uint64_t limit,
    const std::function<bool(std::uint32_t node, std::span<const float> vector)>& matches);

// The most rows and nodes a catch-up of a graph of `live` nodes folds before a build is the
// better way: a quarter of them, plus a few hundred for a small graph.
[[nodiscard]] std::uint64_t catch_up_limit(std::uint64_t live);

// rebuild_vec_index for callers that changed some stored vectors (repairs, refreshes,
// rechunking): the installed graph is copied and caught up to the rows (catch_up_to_rows, each
// node matched by its exact vector), so the work follows what changed; past catch_up_limit
// the graph is built from the rows as rebuild_vec_index builds it. The same locks, checks,
// errors and result as rebuild_vec_index.
[[nodiscard]] Result<std::uint64_t> update_vec_index(VelmoraDB& engine);

// Rebuilds the graph under the writer lock and installs it into the current search state's
// delta index, unless a reembed cutover began (RebuildDeferred "a reembed cutover began while
// the index was being rebuilt") or the generation moved (RebuildDeferred "generation moved ..."),
// in which case the built graph is dropped. Returns the installed graph's live count.
// Compactions of that index wait from before the database read until the install, so neither
// can discard the other's work. Caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> rebuild_vec_index(VelmoraDB& engine);

// Runs the possessive-alias backfill (its failure ignored) and builds the entity graph under
// the writer lock, then replaces the engine's graph index under the graph lock (never both
// locks at once). Returns the new node count; a build error leaves the installed graph.
// Caller holds no engine lock.
[[nodiscard]] Result<std::size_t> rebuild_graph_index(VelmoraDB& engine);

// Builds the full-text mirror (text_index) from the store, when it is not built yet; stops
// early when `stop` becomes true. Takes a read connection, then the writer lock for the last
// step, so the caller must hold neither. Until it is Ready the full-text lane reads FTS5.
void build_text_index(VelmoraDB& e, const std::atomic<bool>* stop = nullptr);

// Stored vectors by rid: the plain little-endian f32 blob (opened and, for a row whose
// storage_tier is 'cold', decompressed and re-encoded) and the row's embedding_generation (0
// when NULL). Rids without a row, or whose embedding is NULL (a record received from a peer),
// are absent. Database when a row's embedding is not a blob, or its tier is neither 'hot' nor
// 'cold'; Encryption / Serialization from decoding. Takes a read connection for the query only.
using EmbeddingBatch = std::unordered_map<std::string, std::pair<Bytes, std::uint64_t>>;
[[nodiscard]] Result<EmbeddingBatch> load_embeddings_batch(VelmoraDB& engine, const std::vector<std::string>& rids);

// The form of a stored embedding blob, from the row's storage_tier column: 'hot' holds the
// plain f32 blob, 'cold' one Zstandard frame of it.
enum class StorageTier { Hot, Cold };

// Database "unknown storage_tier '<text>'" for any other text.
[[nodiscard]] Result<StorageTier> parse_storage_tier(std::string_view column);

// Opens (cipher) and decodes one stored vector blob in the form its tier names. Errors:
// Encryption, Serialization (a cold blob that does not decompress).
[[nodiscard]] Result<std::vector<float>> decode_stored_vector(ByteView stored, StorageTier tier,
                                                              const FieldCipher* cipher);

}  // namespace velmoradb
