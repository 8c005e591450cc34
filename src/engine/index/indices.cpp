#include "engine/index/indices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/compression.hpp"
#include "base/diag.hpp"
#include "base/heap.hpp"
#include "engine/engine.hpp"
#include "engine/store/registries.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/chunk.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::indices";

// Both queries read hot rows only, so every blob they return is a plain f32 blob.
constexpr std::string_view kRecordRows =
    "SELECT rid, embedding FROM memories WHERE consolidation_status IN ('active', 'consolidated') AND storage_tier = "
    "'hot' AND embedding IS NOT NULL ORDER BY rid";
constexpr std::string_view kChunkTableExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'memory_chunks'";
constexpr std::string_view kChunkRows =
    "SELECT c.rid, c.chunk_idx, c.embedding FROM memory_chunks c JOIN memories m ON m.rid = c.rid WHERE "
    "m.consolidation_status IN ('active', 'consolidated') AND m.storage_tier = 'hot' ORDER BY c.rid, c.chunk_idx";

// A stored vector column must be a BLOB; anything else is a damaged row.
Result<ByteView> blob_column(const Stmt& stmt, int col) {
  if (stmt.column_type(col) != SQLITE_BLOB) return fail(err::database("stored embedding is not a blob"));
  return stmt.blob_view(col);
}

// The same rows in storage order, for a check that needs only the set: a scan of the table
// instead of the rid order's sort of every vector, and the chunk rows found from the chunks
// (none is the common case) instead of one chunk search per record.
constexpr std::string_view kRecordRowsStored =
    "SELECT rid, embedding FROM memories NOT INDEXED WHERE consolidation_status IN ('active', 'consolidated') AND "
    "storage_tier = 'hot' AND embedding IS NOT NULL";
constexpr std::string_view kChunkRowsStored =
    "SELECT c.rid, c.chunk_idx, c.embedding FROM memory_chunks c CROSS JOIN memories m ON m.rid = c.rid WHERE "
    "m.consolidation_status IN ('active', 'consolidated') AND m.storage_tier = 'hot'";

bool chunk_table_exists(Connection& conn) {
  auto stmt = conn.prepare(kChunkTableExists);
  if (!stmt) return false;
  auto row = stmt->step();
  return row && *row;
}

}  // namespace

Result<StorageTier> parse_storage_tier(std::string_view column) {
  if (column == "hot") return StorageTier::Hot;
  if (column == "cold") return StorageTier::Cold;
  return fail(err::database(fmt::format("unknown storage_tier '{}'", column)));
}

Result<std::vector<float>> decode_stored_vector(ByteView stored, StorageTier tier, const FieldCipher* cipher) {
  Bytes opened;
  ByteView view = stored;
  if (cipher != nullptr) {
    auto plain = decrypt_bytes(*cipher, stored);
    if (!plain) return fail(std::move(plain.error()));
    opened = std::move(*plain);
    view = opened;
  }
  // The tier says which form the bytes are in; the bytes cannot: a hot blob whose first float
  // has the bits 0xFD2FB528 (finite, about -1.46e37) starts with the Zstandard magic.
  if (tier == StorageTier::Cold) return decompress_embedding(view);
  return embedding_from_blob(view);
}

namespace {

// The rows of `records_sql` (rid, embedding) and then, when the chunk table exists, of
// `chunks_sql` (rid, chunk_idx, embedding), as for_each_indexed_vector hands them. Every row's
// blob is decoded before its key is asked for: a damaged blob ends the walk even on a row that
// would be skipped. A plain blob is read into one buffer kept for the whole walk, not a vector
// per row.
Status walk_indexed_rows(Connection& conn, std::string_view records_sql, std::string_view chunks_sql, std::size_t dim,
                         const FieldCipher* cipher, const IndexedVectorFn& fn) {
  std::vector<float> plain;
  std::string chunk_key;
  auto walk_rows = [&](std::string_view sql, int blob_col, auto key_of) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    return for_each_row(*stmt, [&](const Stmt& row) -> Status {
      auto blob = blob_column(row, blob_col);
      if (!blob) return fail(std::move(blob.error()));
      std::span<const float> vec;
      std::vector<float> opened;
      if (cipher != nullptr) {
        auto decoded = decode_stored_vector(*blob, StorageTier::Hot, cipher);
        if (!decoded) return fail(std::move(decoded.error()));
        opened = std::move(*decoded);
        vec = opened;
      } else {
        // embedding_from_blob's reading: 4-byte little-endian values, a trailing 1 to 3 bytes
        // ignored.
        plain.resize(blob->size() / sizeof(float));
        if constexpr (std::endian::native == std::endian::little) {
          if (!plain.empty()) std::memcpy(plain.data(), blob->data(), plain.size() * sizeof(float));
        } else {
          const std::vector<float> read = embedding_from_blob(*blob);
          std::copy(read.begin(), read.end(), plain.begin());
        }
        vec = plain;
      }
      const std::optional<std::string_view> key = key_of(row);
      if (!key || vec.size() != dim) return {};
      return fn(*key, vec);
    });
  };
  Status records = walk_rows(records_sql, 1, [](const Stmt& stmt) -> std::optional<std::string_view> {
    return stmt.text_view(0);
  });
  if (!records) return fail(std::move(records.error()));
  if (chunk_table_exists(conn)) {
    // Chunk keys start at 1; the record's own vector goes under the bare rid above.
    Status chunks = walk_rows(chunks_sql, 2, [&chunk_key](const Stmt& stmt) -> std::optional<std::string_view> {
      const std::int64_t chunk_idx = stmt.int64(1);
      if (chunk_idx <= 0) return std::nullopt;
      chunk_key = chunk_vector_key(stmt.text(0), static_cast<std::uint64_t>(chunk_idx));
      return chunk_key;
    });
    if (!chunks) return fail(std::move(chunks.error()));
  }
  return {};
}

}  // namespace

Status for_each_indexed_vector(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                               const std::function<Status(std::string_view key, std::span<const float> vector)>& fn) {
  return walk_indexed_rows(conn, kRecordRows, kChunkRows, dim, cipher, fn);
}

Status for_each_indexed_vector_stored(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                      const IndexedVectorFn& fn) {
  return walk_indexed_rows(conn, kRecordRowsStored, kChunkRowsStored, dim, cipher, fn);
}

Result<HnswIndex> build_vec_index(Connection& conn, std::size_t dim, const FieldCipher* cipher) {
  HnswIndex graph = HnswIndex::create(dim);
  // Rows go into the graph a block at a time through the batched insert, whose neighbour
  // searches run on several threads; blocks are cut at fixed row counts, so the same rows
  // still give the same graph.
  constexpr std::size_t kBlockRows = 4096;
  std::vector<std::string> keys;
  std::vector<float> values;
  std::vector<HnswIndex::BatchItem> items;
  const std::size_t threads = HnswIndex::insert_threads();
  auto flush = [&]() -> Status {
    items.clear();
    for (std::size_t idx = 0; idx < keys.size(); ++idx)
      items.push_back({keys[idx], std::span<const float>(values).subspan(idx * dim, dim)});
    Status st = graph.insert_batch(items, threads);
    keys.clear();
    values.clear();
    return st;
  };
  Status walked = for_each_indexed_vector(conn, dim, cipher, [&](std::string_view key, std::span<const float> vec) {
    keys.emplace_back(key);
    values.insert(values.end(), vec.begin(), vec.end());
    return keys.size() >= kBlockRows ? flush() : Status{};
  });
  if (!walked) return fail(std::move(walked.error()));
  if (Status st = flush(); !st) return fail(std::move(st.error()));
  if (const std::uint64_t rescued = graph.repair_connectivity(); rescued > 0) {
    diag::emit(diag::Level::Warn, kTarget, "vec index rebuild reconnected unreachable nodes",
               {diag::f("rescued", rescued)});
  }
  return graph;
}

std::uint64_t catch_up_limit(std::uint64_t live) { return live / 4 + 256; }

Result<std::optional<std::uint64_t>> catch_up_to_rows(
    Connection& conn, std::size_t dim, const FieldCipher* cipher, HnswIndex& graph, std::uint64_t limit,
    const std::function<bool(std::uint32_t node, std::span<const float> vector)>& matches) {
  const IndexedVectorWalk rows = [&](const IndexedVectorFn& fn) { return for_each_indexed_vector(conn, dim, cipher, fn); };
  return catch_up_to_rows(rows, dim, graph, limit, matches);
}

Result<std::optional<std::uint64_t>> catch_up_to_rows(
    const IndexedVectorWalk& walk, std::size_t dim, HnswIndex& graph, std::uint64_t limit,
    const std::function<bool(std::uint32_t node, std::span<const float> vector)>& matches) {
  // Rows that match no live node wait here; a second row of one key (never written by the
  // engine) lands here too and is inserted as a build would.
  std::vector<std::uint8_t> matched(graph.node_count(), 0);
  std::vector<std::string> unmatched_keys;
  std::vector<float> unmatched_values;
  bool over_limit = false;
  Status walked = walk([&](std::string_view key, std::span<const float> vec) -> Status {
    const std::uint32_t node = graph.node_of(key);
    if (node != HnswIndex::kNoNode && !graph.is_deleted(node) && matched[node] == 0 && matches(node, vec)) {
      matched[node] = 1;
      return {};
    }
    if (unmatched_keys.size() >= limit) {
      over_limit = true;
      return fail(err::invalid_input("catch-up limit"));  // ends the walk; not reported
    }
    unmatched_keys.emplace_back(key);
    unmatched_values.insert(unmatched_values.end(), vec.begin(), vec.end());
    return {};
  });
  if (over_limit) return std::optional<std::uint64_t>{};
  if (!walked) return fail(std::move(walked.error()));

  std::vector<std::string> stale;
  for (std::uint32_t node = 0; node < graph.node_count(); ++node) {
    if (!graph.is_deleted(node) && matched[node] == 0) stale.emplace_back(graph.key_of(node));
  }
  if (stale.size() + unmatched_keys.size() > limit) return std::optional<std::uint64_t>{};
  // Removals first, then inserts in row order, as a compaction folds its entries: a key whose
  // vector changed is revived at its own node and linked for the new vector.
  for (const std::string& key : stale) graph.remove(key);
  std::vector<HnswIndex::BatchItem> items;
  items.reserve(unmatched_keys.size());
  for (std::size_t idx = 0; idx < unmatched_keys.size(); ++idx)
    items.push_back({unmatched_keys[idx], std::span<const float>(unmatched_values).subspan(idx * dim, dim)});
  if (Status st = graph.insert_batch(items, HnswIndex::insert_threads()); !st) return fail(std::move(st.error()));
  const std::uint64_t folded = stale.size() + unmatched_keys.size();
  if (folded > 0) {
    if (const std::uint64_t rescued = graph.repair_connectivity(); rescued > 0) {
      diag::emit(diag::Level::Warn, kTarget, "vec index rebuild reconnected unreachable nodes",
                 {diag::f("rescued", rescued)});
    }
  }
  return std::optional<std::uint64_t>{folded};
}

namespace {

// The graph a rebuild installs: the rows' graph built afresh, or (incremental) the installed
// graph caught up to the rows.
Result<HnswIndex> graph_for_rows(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                 const HnswIndex* installed) {
  if (installed != nullptr) {
    HnswIndex graph = *installed;
    auto caught_up = catch_up_to_rows(conn, dim, cipher, graph, catch_up_limit(graph.live_count()),
                                      [&graph](std::uint32_t node, std::span<const float> vec) {
                                        const std::span<const float> held = graph.vector_of(node);
                                        return std::equal(held.begin(), held.end(), vec.begin(), vec.end(),
                                                          [](float a, float b) {
                                                            return std::bit_cast<std::uint32_t>(a) ==
                                                                   std::bit_cast<std::uint32_t>(b);
                                                          });
                                      });
    if (!caught_up) return fail(std::move(caught_up.error()));
    if (*caught_up) return graph;
  }
  return build_vec_index(conn, dim, cipher);
}

Result<std::uint64_t> install_graph_for_rows(VelmoraDB& engine, bool incremental) {
  const std::shared_ptr<const SearchState> start = engine.current_search_state();
  const std::uint64_t g0 = start->generation;
  const std::shared_ptr<DeltaIndex> index = start->index;
  // Held from before the database read: a compaction that folded entries published after the
  // read and then lost them to this install (or installed over it) would drop vectors.
  std::unique_lock<std::mutex> install = index->lock_install();

  // A record whose vector never reached the index was committed under the writer lock, so the
  // rows read here either hold it (the rebuild mends it) or it came later (still degraded).
  std::uint64_t degraded_epoch = 0;
  Result<HnswIndex> graph = [&]() -> Result<HnswIndex> {
    WriterGuard writer = engine.lock_writer();
    degraded_epoch = engine.degraded.epoch(DegradedCause::VectorIndex);
    return graph_for_rows(writer.conn(), engine.dim, engine.cipher_ptr(), incremental ? index->cold().get() : nullptr);
  }();
  if (!graph) return fail(std::move(graph.error()));

  std::optional<ReembedAdmission> admission = engine.reembed_gate->enter();
  if (!admission) return fail(err::rebuild_deferred("a reembed cutover began while the index was being rebuilt"));
  const std::shared_ptr<const SearchState> now = engine.current_search_state();
  if (now->generation != g0) {
    return fail(err::rebuild_deferred(fmt::format(
        "generation moved {} -> {} during the rebuild; the built index holds vectors from the old embedding space", g0,
        now->generation)));
  }
  const std::uint64_t live = graph->live_count();
  if (now->index == index) {
    index->swap_cold_holding_install(std::move(*graph), install);
  } else {
    // An attachment kept the generation but carries another index object; install there.
    install.unlock();
    now->index->swap_cold(std::move(*graph));
  }
  engine.degraded.clear_unless_marked_since(DegradedCause::VectorIndex, degraded_epoch);
  return live;
}

}  // namespace

Result<std::uint64_t> rebuild_vec_index(VelmoraDB& engine) { return install_graph_for_rows(engine, false); }

Result<std::uint64_t> update_vec_index(VelmoraDB& engine) { return install_graph_for_rows(engine, true); }

Result<std::size_t> rebuild_graph_index(VelmoraDB& engine) {
  Result<GraphIndex> built = [&]() -> Result<GraphIndex> {
    WriterGuard writer = engine.lock_writer();
    (void)migrate_possessive_aliases(writer.conn());  // best effort: the graph is built without the aliases
    return build_graph_index(writer.conn());
  }();
  if (!built) return fail(std::move(built.error()));
  const std::size_t nodes = built->node_count();
  engine.graph_index.replace(std::move(*built));
  return nodes;
}

void build_text_index(VelmoraDB& e, const std::atomic<bool>* stop) {
  const bool was_ready = e.text_index.state() == TextIndex::State::Ready;
  e.text_index.build([&e] { return e.lock_writer(); },
                     [&e](auto&& fn) {
                       auto conn = e.read_conn();
                       return fn(*conn);
                     },
                     stop);
  // The build's parts and token runs (several times the mirror at their peak, on threads of
  // their own) are freed: give their pages back. A call that found the mirror built, or that a
  // stop cut short, built nothing and has nothing to give back.
  if (!was_ready && e.text_index.state() == TextIndex::State::Ready) return_free_heap();
}

Result<EmbeddingBatch> load_embeddings_batch(VelmoraDB& engine, const std::vector<std::string>& rids) {
  EmbeddingBatch out;
  if (rids.empty()) return out;
  // Lists up to kInListMaxWidth go through a cached statement of a fixed width (unbound slots
  // are NULL and match nothing); longer ones get a statement of their own.
  const bool cached = rids.size() <= kInListMaxWidth;
  const std::string sql = fmt::format(
      "SELECT rid, embedding, COALESCE(embedding_generation, 0), storage_tier FROM memories WHERE rid IN ({})",
      in_list_placeholders(cached ? in_list_width(rids.size()) : rids.size()));

  std::vector<std::tuple<std::string, Bytes, std::uint64_t, StorageTier>> rows;
  {
    ConnGuard reader = engine.read_conn();
    auto stmt = cached ? reader.conn().prepare(sql) : reader.conn().prepare_uncached(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    for (std::size_t idx = 0; idx < rids.size(); ++idx) stmt->bind(static_cast<int>(idx + 1), rids[idx]);
    Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
      // A record received from a peer carries no vector until one is written here.
      if (row.is_null(1)) return {};
      auto blob = blob_column(row, 1);
      if (!blob) return fail(std::move(blob.error()));
      auto tier = parse_storage_tier(row.text(3));
      if (!tier) return fail(std::move(tier.error()));
      rows.emplace_back(row.text(0), Bytes(blob->begin(), blob->end()), static_cast<std::uint64_t>(row.int64(2)),
                        *tier);
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  const FieldCipher* cipher = engine.cipher_ptr();
  for (auto& [rid, stored, generation, tier] : rows) {
    Bytes blob = std::move(stored);
    if (cipher != nullptr) {
      auto plain = decrypt_bytes(*cipher, blob);
      if (!plain) return fail(std::move(plain.error()));
      blob = std::move(*plain);
    }
    if (tier == StorageTier::Cold) {
      auto values = decompress_embedding(blob);
      if (!values) return fail(std::move(values.error()));
      blob = embedding_to_blob(*values);
    }
    out.insert_or_assign(std::move(rid), std::make_pair(std::move(blob), generation));
  }
  return out;
}

}  // namespace velmoradb
