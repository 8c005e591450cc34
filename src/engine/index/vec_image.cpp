#include "engine/index/vec_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::indices";

// Parts of at most this many bytes: one blob per part stays well under SQLite's blob limit at
// any store size, and a part is written and read in one piece.
constexpr std::size_t kPartBytes = std::size_t{8} << 20;
std::atomic<std::size_t> part_bytes{kPartBytes};  // written only by the test hook

// The stored image, its parts joined; empty when none is stored. A read error is an error
// (an unreadable table is not "no image").
Result<Bytes> read_image(Connection& conn) {
  Bytes image;
  {
    // The joined size first (length() reads only the parts' headers), so that the image is one
    // allocation instead of a copy per doubling; a failed read costs only that.
    auto size = conn.prepare("SELECT sum(length(body)) FROM vec_graph_image");
    if (size) {
      auto row = size->step();
      if (row && *row && size->column_type(0) == SQLITE_INTEGER && size->int64(0) > 0)
        image.reserve(static_cast<std::size_t>(size->int64(0)));
    }
  }
  auto stmt = conn.prepare("SELECT body FROM vec_graph_image ORDER BY part");
  if (!stmt) return fail(std::move(stmt.error()));
  Status walked = for_each_row(*stmt, [&](const Stmt& row) -> Status {
    if (row.column_type(0) != SQLITE_BLOB) return fail(err::database("vec_graph_image part is not a blob"));
    const ByteView part = row.blob_view(0);
    image.insert(image.end(), part.begin(), part.end());
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return image;
}

// The node count an image's header claims (the third little-endian u32, after the format mark
// and the dimension), read before decode_links allocates for every node; nullopt when the
// image is too short to say, which the decode then refuses.
std::optional<std::uint64_t> claimed_node_count(const Bytes& image) {
  constexpr std::size_t kAt = 8;
  if (image.size() < kAt + 4) return std::nullopt;
  std::uint64_t nodes = 0;
  for (std::size_t k = 0; k < 4; ++k) nodes |= static_cast<std::uint64_t>(image[kAt + k]) << (8 * k);
  return nodes;
}

void not_used(std::string_view reason) {
  diag::emit(diag::Level::Warn, kTarget, "vec index image not used", {diag::f("reason", reason)});
}

// The image's graph with every vector of `walk` in place and the differences folded in, or
// nullopt when the image cannot stand for the rows (the reason logged). With `exact` no
// difference at all is folded: one is enough to refuse the image.
Result<std::optional<LoadedVecIndex>> load_from_image(const IndexedVectorWalk& walk, std::size_t dim,
                                                      const FieldCipher* cipher, Bytes image, bool exact) {
  if (cipher != nullptr) {
    auto opened = decrypt_bytes(*cipher, image);
    if (!opened) {
      not_used(opened.error().message);
      return std::optional<LoadedVecIndex>{};
    }
    image = std::move(*opened);
  }
  std::vector<std::uint64_t> fingerprints;
  Result<HnswIndex> decoded = HnswIndex::decode_links(image, dim, fingerprints);
  image = Bytes{};
  if (!decoded) {
    not_used(decoded.error().message);
    return std::optional<LoadedVecIndex>{};
  }
  HnswIndex& graph = *decoded;
  // Each row's vector goes to the node it matches by fingerprint; catch_up_to_rows folds the
  // rest in, as a compaction folds a delta (nothing at all when the image must be exact).
  auto caught_up = catch_up_to_rows(walk, dim, graph, exact ? 0 : catch_up_limit(graph.live_count()),
                                    [&](std::uint32_t node, std::span<const float> vec) {
                                      if (fingerprints[node] != HnswIndex::vector_fingerprint(vec)) return false;
                                      graph.set_vector_for_load(node, vec);
                                      return true;
                                    });
  if (!caught_up) return fail(std::move(caught_up.error()));
  if (!*caught_up) {
    not_used("too many rows differ from the image");
    return std::optional<LoadedVecIndex>{};
  }
  const std::uint64_t folded = **caught_up;
  return std::optional<LoadedVecIndex>{
      LoadedVecIndex{std::move(graph), folded == 0 ? VecIndexSource::Image : VecIndexSource::CaughtUp, folded}};
}

}  // namespace

Result<LoadedVecIndex> load_vec_index(Connection& conn, std::size_t dim, const FieldCipher* cipher) {
  auto image = read_image(conn);
  if (!image) return fail(std::move(image.error()));
  if (!image->empty()) {
    const IndexedVectorWalk rows = [&](const IndexedVectorFn& fn) { return for_each_indexed_vector(conn, dim, cipher, fn); };
    auto loaded = load_from_image(rows, dim, cipher, std::move(*image), false);
    if (!loaded) return fail(std::move(loaded.error()));
    if (*loaded) {
      diag::emit(diag::Level::Info, kTarget, "vec index loaded from its image",
                 {diag::f("nodes", static_cast<std::uint64_t>((*loaded)->graph.node_count())),
                  diag::f("folded", (*loaded)->folded)});
      return std::move(**loaded);
    }
  }
  auto built = build_vec_index(conn, dim, cipher);
  if (!built) return fail(std::move(built.error()));
  return LoadedVecIndex{std::move(*built), VecIndexSource::Built, 0};
}

Result<std::optional<HnswIndex>> load_exact_vec_image(Connection& conn, std::size_t dim, std::uint64_t max_nodes,
                                                     const IndexedVectorWalk& walk) {
  auto image = read_image(conn);
  if (!image) return fail(std::move(image.error()));
  if (image->empty()) return std::optional<HnswIndex>{};
  if (const auto nodes = claimed_node_count(*image); nodes && *nodes > max_nodes) {
    not_used("the image holds more nodes than the rows it may stand for");
    return std::optional<HnswIndex>{};
  }
  auto loaded = load_from_image(walk, dim, nullptr, std::move(*image), true);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return std::optional<HnswIndex>{};
  return std::optional<HnswIndex>(std::move((*loaded)->graph));
}

Status save_vec_index_image(Connection& conn, const HnswIndex& graph, const FieldCipher* cipher) {
  Bytes image;
  if (graph.node_count() > 0) {
    image = graph.encode_links();
    if (cipher != nullptr) {
      auto sealed = encrypt_bytes(*cipher, image);
      if (!sealed) return fail(std::move(sealed.error()));
      image = std::move(*sealed);
    }
  }
  auto sp = SavepointGuard::begin(conn, "velmoradb_vec_image");
  if (!sp) return fail(std::move(sp.error()));
  if (auto s = conn.exec("DELETE FROM vec_graph_image"); !s) return fail(std::move(s.error()));
  auto insert = conn.prepare("INSERT INTO vec_graph_image (part, body) VALUES (?1, ?2)");
  if (!insert) return fail(std::move(insert.error()));
  const std::size_t step = part_bytes.load(std::memory_order_relaxed);
  for (std::size_t at = 0, part = 0; at < image.size(); at += step, ++part) {
    const std::size_t len = std::min(step, image.size() - at);
    insert->reset();
    insert->bind(1, static_cast<std::uint64_t>(part));
    insert->bind_blob(2, ByteView(image.data() + at, len));
    if (auto s = insert->exec(); !s) return fail(std::move(s.error()));
  }
  insert->reset();
  return sp->release();
}

void set_vec_image_part_bytes_for_test(std::size_t bytes) {
  part_bytes.store(bytes == 0 ? kPartBytes : bytes, std::memory_order_relaxed);
}

void save_vec_index_at_close(VelmoraDB& engine) {
  if (is_memory_path(engine.path)) return;
  auto failed = [](std::string_view why) {
    diag::emit(diag::Level::Warn, kTarget, "vec index image not saved", {diag::f("reason", why)});
  };
  const std::shared_ptr<DeltaIndex> index = engine.current_search_state()->index;
  if (!index) return;
  if (auto folded = index->compact(); !folded) return failed(folded.error().message);
  // Entries left (reserved by a write that never ended) are not in the graph: the stored
  // image, old or none, is what the next open checks and catches up from.
  if (index->len() != 0) return failed("the delta could not be emptied");
  const std::shared_ptr<const HnswIndex> graph = index->cold();
  if (graph == engine.vec_image_graph.lock()) return;
  WriterGuard writer = engine.lock_writer();
  if (Status saved = save_vec_index_image(writer.conn(), *graph, engine.cipher_ptr()); !saved)
    return failed(saved.error().message);
  engine.vec_image_graph = graph;
}

}  // namespace velmoradb
