#include "engine/index/vec_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "base/machine_load.hpp"
#include "base/threads.hpp"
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
constexpr std::size_t kFingerprintShare = std::size_t{1} << 16;  // nodes a fingerprint thread takes at least
std::atomic<std::size_t> fingerprint_share{kFingerprintShare};  // written only by the test hook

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

// The watch's count and the image's stamp (vec_image.hpp), decimal texts in meta.
constexpr std::string_view kChangesKey = "vec_rows_changes";
constexpr std::string_view kStampKey = "vec_image_stamp";

// The count stored under `key`: `absent` when there is none (the watch's count is 0 until its
// first change), nullopt when it is no count (a stamp so garbled is never believed) or meta
// cannot be read (a file without one).
Result<std::optional<std::uint64_t>> read_count(Connection& conn, std::string_view key,
                                                std::optional<std::uint64_t> absent) {
  auto st = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::optional<std::uint64_t>{};
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return absent;
  if (st->is_null(0)) return std::optional<std::uint64_t>{};
  return parse_unsigned(st->text_view(0));
}

Status write_stamp(Connection& conn, std::optional<std::uint64_t> stamp) {
  if (!stamp) {
    auto st = conn.prepare("DELETE FROM meta WHERE key = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, kStampKey);
    return st->exec();
  }
  auto st = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, kStampKey).bind(2, std::to_string(*stamp));
  return st->exec();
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

// Whether every node `matched` marks holds a vector with the fingerprint the image gives it.
// Checked after the walk, on a few threads at once, rather than row by row inside it: the walk
// is the open's longest load, and an image not yet stamped (the first open after the close
// that stored it) would otherwise hash every vector on the walk's own thread.
bool fingerprints_match(const HnswIndex& graph, const std::vector<std::uint8_t>& matched,
                        const std::vector<std::uint64_t>& fingerprints) {
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t nodes = matched.size();
  const std::size_t per_thread = fingerprint_share.load(std::memory_order_relaxed);
  const std::size_t threads =
      std::clamp<std::size_t>(std::min<std::size_t>(hardware_threads(), nodes / per_thread), 1, kMaxThreads);
  std::atomic<bool> all_match{true};
  const auto check = [&](std::size_t from, std::size_t to) {
    for (std::size_t node = from; node < to && all_match.load(std::memory_order_relaxed); ++node) {
      if (matched[node] == 0) continue;
      const auto id = static_cast<std::uint32_t>(node);
      if (fingerprints[node] != HnswIndex::vector_fingerprint(graph.vector_of(id)))
        all_match.store(false, std::memory_order_relaxed);
    }
  };
  const std::size_t share = (nodes + threads - 1) / threads;
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);  // a growth that throws would drop a joinable thread
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t from = std::min(nodes, t * share);
    const std::size_t to = std::min(nodes, from + share);
    try {
      helpers.push_back(start_named_thread("velmoradb-opfp", [&check, from, to] { check(from, to); }));
    } catch (const std::system_error&) {
      check(from, to);  // no thread to be had: this share on this thread
    }
  }
  check(0, std::min(nodes, share));
  for (std::thread& helper : helpers) helper.join();
  return all_match.load();
}

// The image's graph with every row's vector in its node, read in storage order, when each row
// finds its own live node by key (and, unless `current`, by vector fingerprint) and every live
// node its row; nullopt at the first difference or when the image does not open (nothing is
// logged: the full check that follows reports it).
Result<std::optional<HnswIndex>> load_in_storage_order(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                                       Bytes image, bool current) {
  if (cipher != nullptr) {
    auto opened = decrypt_bytes(*cipher, image);
    if (!opened) return std::optional<HnswIndex>{};
    image = std::move(*opened);
  }
  std::vector<std::uint64_t> fingerprints;
  Result<HnswIndex> decoded = HnswIndex::decode_links(image, dim, fingerprints);
  image = Bytes{};
  if (!decoded) return std::optional<HnswIndex>{};
  HnswIndex& graph = *decoded;
  std::vector<std::uint8_t> matched(graph.node_count(), 0);
  std::uint64_t rows = 0;
  bool differs = false;
  Status walked = for_each_indexed_vector_stored(conn, dim, cipher, [&](std::string_view key, std::span<const float> vec) {
    const std::uint32_t node = graph.node_of(key);
    if (node == HnswIndex::kNoNode || graph.is_deleted(node) || matched[node] != 0) {
      differs = true;
      return Status{fail(err::invalid_input("the rows differ from the image"))};  // ends the walk
    }
    matched[node] = 1;
    ++rows;
    graph.set_vector_for_load(node, vec);
    return Status{};
  });
  if (differs) return std::optional<HnswIndex>{};
  if (!walked) return fail(std::move(walked.error()));
  if (rows != graph.live_count()) return std::optional<HnswIndex>{};
  // The nodes hold the rows' vectors exactly as read, so their fingerprints are the rows'.
  if (!current && !fingerprints_match(graph, matched, fingerprints)) return std::optional<HnswIndex>{};
  return std::optional<HnswIndex>{std::move(graph)};
}

// load_vec_index inside its snapshot.
Result<LoadedVecIndex> load_in_snapshot(Connection& conn, std::size_t dim, const FieldCipher* cipher, bool current) {
  auto image = read_image(conn);
  if (!image) return fail(std::move(image.error()));
  if (!image->empty()) {
    // The rows in storage order first: a current image (the common case) needs no more. Any
    // difference reads the image again for the full check, which folds what differs in rid
    // order as a build would.
    auto quick = load_in_storage_order(conn, dim, cipher, std::move(*image), current);
    if (!quick) return fail(std::move(quick.error()));
    if (*quick) {
      diag::emit(diag::Level::Info, kTarget, "vec index loaded from its image",
                 {diag::f("nodes", static_cast<std::uint64_t>((*quick)->node_count())), diag::f("folded", std::uint64_t{0}),
                  diag::f("stamped", current)});
      LoadedVecIndex out{std::move(**quick), VecIndexSource::Image, 0};
      out.stamped = current;
      return out;
    }
    image = read_image(conn);
    if (!image) return fail(std::move(image.error()));
  }
  if (!image->empty()) {
    const IndexedVectorWalk rows = [&](const IndexedVectorFn& fn) { return for_each_indexed_vector(conn, dim, cipher, fn); };
    auto loaded = load_from_image(rows, dim, cipher, std::move(*image), false);
    if (!loaded) return fail(std::move(loaded.error()));
    if (*loaded) {
      diag::emit(diag::Level::Info, kTarget, "vec index loaded from its image",
                 {diag::f("nodes", static_cast<std::uint64_t>((*loaded)->graph.node_count())),
                  diag::f("folded", (*loaded)->folded), diag::f("stamped", false)});
      return std::move(**loaded);
    }
  }
  auto built = build_vec_index(conn, dim, cipher);
  if (!built) return fail(std::move(built.error()));
  return LoadedVecIndex{std::move(*built), VecIndexSource::Built, 0};
}

}  // namespace

Result<LoadedVecIndex> load_vec_index(Connection& conn, std::size_t dim, const FieldCipher* cipher,
                                      bool watch_in_place) {
  // One snapshot for the count, the image and the rows, so that the count names what was read
  // even while another connection writes.
  auto snapshot = SavepointGuard::begin(conn, "velmoradb_vec_load");
  if (!snapshot) return fail(std::move(snapshot.error()));
  auto changes = read_count(conn, kChangesKey, 0);
  if (!changes) return fail(std::move(changes.error()));
  auto stamp = read_count(conn, kStampKey, std::nullopt);
  if (!stamp) return fail(std::move(stamp.error()));
  const bool current = watch_in_place && *changes && *stamp && **changes == **stamp;
  auto loaded = load_in_snapshot(conn, dim, cipher, current);
  if (!loaded) return fail(std::move(loaded.error()));
  loaded->rows_changes = *changes;
  if (Status released = snapshot->release(); !released) return fail(std::move(released.error()));
  return std::move(*loaded);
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

Status save_vec_index_image(Connection& conn, const HnswIndex& graph, const FieldCipher* cipher,
                            std::optional<std::uint64_t> proven_at) {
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
  // Whether the rows are still those the graph was proven against, read before this save's own
  // parts move the count.
  bool proven = false;
  if (proven_at) {
    auto before = read_count(conn, kChangesKey, 0);
    if (!before) return fail(std::move(before.error()));
    proven = *before == proven_at;
  }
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
  std::optional<std::uint64_t> stamp;
  if (proven && !image.empty()) {
    auto after = read_count(conn, kChangesKey, 0);
    if (!after) return fail(std::move(after.error()));
    stamp = *after;
  }
  if (Status s = write_stamp(conn, stamp); !s) return fail(std::move(s.error()));
  return sp->release();
}

Status stamp_vec_index_image(Connection& conn, std::optional<std::uint64_t> proven_at) {
  if (!proven_at) return {};
  auto sp = SavepointGuard::begin(conn, "velmoradb_vec_stamp");
  if (!sp) return fail(std::move(sp.error()));
  auto now = read_count(conn, kChangesKey, 0);
  if (!now) return fail(std::move(now.error()));
  if (*now != proven_at) return sp->release();
  if (Status s = write_stamp(conn, proven_at); !s) return fail(std::move(s.error()));
  return sp->release();
}

void set_vec_image_part_bytes_for_test(std::size_t bytes) {
  part_bytes.store(bytes == 0 ? kPartBytes : bytes, std::memory_order_relaxed);
}

void set_vec_image_fingerprint_share_for_test(std::size_t nodes) {
  fingerprint_share.store(nodes == 0 ? kFingerprintShare : nodes, std::memory_order_relaxed);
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
