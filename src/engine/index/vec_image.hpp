// The stored links image of the cold vector graph, so that an open need not build the graph
// again from every stored vector.
//
// The image (table vec_graph_image, its bytes cut into parts) holds the graph's links, levels,
// keys, generator state and one fingerprint per live node's vector, never a vector: the rows
// of memories and memory_chunks stay the only copy of every vector. On an encrypted store the
// whole image is sealed with the store's field cipher, so its keys and neighbourhoods are no
// more readable than the rows.
//
// What must stay true:
// - An open uses an image only when it proves to be the graph of exactly the stored vectors:
//   every stored (key, vector) that a build would index matches one live node of the image by
//   key and vector fingerprint, and every live node is matched. A small difference (rows
//   written after the image, as after a kill) is caught up the way a compaction folds a delta:
//   the unmatched nodes are removed, the unmatched rows inserted, then the connectivity is
//   repaired. Anything else (no image, an image that does not decode or open, too many
//   differences) builds the graph from the rows as before.
// - The image is written in one savepoint, so a kill at any moment leaves the old image or the
//   new one, whole; the check above makes either safe to find.
// - An image is stamped (meta vec_image_stamp) with the count of the vector rows' watch (meta
//   vec_rows_changes, schema.cpp) at which it was proven to be that graph: by the full check
//   above, or by building or catching it up from rows read in one snapshot with that count. An
//   open that finds the count still at the stamp, the watch in place since before it ran and no
//   migration in between takes the image as current: it reads the vectors into their nodes in
//   storage order and compares none, and still requires every row to find its own live node and
//   every live node its row. Anything else, or any of those requirements failing, runs the
//   full check. Saving an image without such a proof (at close, for a pack) removes the stamp.
//   Every change the watch counts moves the count, so rows added, deleted or given another
//   vector, through the engine or around it, and an image written over the stored one, all
//   leave a stamp that no longer matches.
// - Nodes deleted in the image load with the zero vector: they keep routing searches and are
//   never returned, and their slot is reused by the next new key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/index/indices.hpp"
#include "vector/hnsw.hpp"

namespace velmoradb {

class FieldCipher;
struct VelmoraDB;

enum class VecIndexSource : std::uint8_t {
  Image,     // the stored image, exactly
  CaughtUp,  // the stored image with a few rows folded in or taken out
  Built,     // built from the rows
};

struct LoadedVecIndex {
  HnswIndex graph;
  VecIndexSource source = VecIndexSource::Built;
  std::uint64_t folded = 0;  // rows inserted plus nodes removed by a catch-up
  // The watch's count in the snapshot the rows were read from (nullopt: the store has none
  // yet): the graph is the graph of the rows at that count.
  std::optional<std::uint64_t> rows_changes;
  bool stamped = false;  // taken as current by its stamp, no vector compared
};

// The cold graph for an open: from the stored image when it checks out (see the header
// comment), else build_vec_index; everything read in one snapshot. `watch_in_place`: the
// watch's triggers were all there before this open ran and no migration ran (else a stamp is
// not believed). An unusable image is logged (WARN "vec index image not used", field `reason`)
// and never an error. Errors: those of build_vec_index or of reading the rows (Database,
// Encryption). Writes nothing. The caller holds `conn` exclusively.
[[nodiscard]] Result<LoadedVecIndex> load_vec_index(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                                    bool watch_in_place = false);

// For a store that is only read (a mounted pack): the graph of the stored image when it is the
// graph of exactly the vectors `walk` gives (every one matches a live node by key and vector
// fingerprint, every live node is matched; nothing is caught up), else nullopt: no image, one
// whose header claims more than `max_nodes` nodes (checked before anything is allocated for
// them), or one that does not decode or differs (logged as load_vec_index does). The image is
// read whole, so the caller bounds its bytes first when the file comes from outside. Errors:
// reading the image (Database) or the walk's. Writes nothing; the caller holds `conn`
// exclusively.
[[nodiscard]] Result<std::optional<HnswIndex>> load_exact_vec_image(Connection& conn, std::size_t dim,
                                                                    std::uint64_t max_nodes,
                                                                    const IndexedVectorWalk& walk);

// Replaces the stored image with the links image of `graph` (sealed under `cipher` when
// given), in one savepoint on `conn`; an empty graph leaves no image. `proven_at`: the watch's
// count at which `graph` is the graph of the rows (LoadedVecIndex::rows_changes); the image is
// stamped when the count is still there, else (or without it) left unstamped. Errors:
// Database, Encryption. The caller holds `conn` exclusively (the writer lock for the writer).
[[nodiscard]] Status save_vec_index_image(Connection& conn, const HnswIndex& graph, const FieldCipher* cipher,
                                          std::optional<std::uint64_t> proven_at = std::nullopt);

// Stamps the stored image as current at `proven_at` (the count at which a full check found it
// to be the rows' graph), when the watch's count is still there; nothing otherwise. Errors:
// Database. The caller holds `conn` exclusively.
[[nodiscard]] Status stamp_vec_index_image(Connection& conn, std::optional<std::uint64_t> proven_at);

// At close: folds the delta into the cold graph and stores its image, unless the delta could
// not be emptied or the graph is the one the stored image already holds. Failures are logged
// (WARN "vec index image not saved") and leave whatever image was stored. File stores only.
// Takes the install lock, then the writer lock; the caller holds no engine lock, and no other
// thread writes to the engine any more.
void save_vec_index_at_close(VelmoraDB& engine);

// Test hook: the largest part the image is cut into (0: the default of 8 MiB), so that a small
// graph's image spans several parts.
void set_vec_image_part_bytes_for_test(std::size_t bytes);

// Test hook: the fewest nodes one thread of the fingerprint check takes (0: the default of
// 65,536), so that a small graph's check runs on several threads.
void set_vec_image_fingerprint_share_for_test(std::size_t nodes);

}  // namespace velmoradb
