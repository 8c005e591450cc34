/*
 * Attaches sealed pack files to a running engine for reading, and answers lookups over the
 * attached ones. A mount has two phases: prepare_mount opens and checks the file, settles its
 * trust tier, builds or loads its vector graph and reads its records, all without touching the
 * engine's list; publish_mount then adds the finished object under the list's lock. Failures in
 * the first phase therefore leave the list as it was. The lookups at the end share that list,
 * working under its lock or on a snapshot of handles.
 */
#include "engine/packs/mount.hpp"
#include "engine/packs/packs_internal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/index/vec_image.hpp"
#include "engine/packs/context.hpp"
#include "engine/packs/signing.hpp"
#include "engine/packs/trust.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

namespace {

constexpr std::string_view kTarget = "velmoradb::engine::pack";

// Missing columns are found here, before any statement names them. The row cap is 2,000,000, which
// also keeps the later row arithmetic far from overflow.
const PackTableCheck kMemoriesCheck{"memories",
                                    {"rid", "text", "type", "embedding", "created_at", "importance", "half_life",
                                     "last_access", "valence", "metadata", "namespace", "access_count", "certainty",
                                     "domain", "source", "emotional_state", "consolidation_status", "storage_tier"},
                                    kMaxPackRows};
// The cap is absolute, 16 * 2,000,000 = 32,000,000 rows. It says nothing about a small pack with a
// huge chunk table, so check_pack_corpus adds a limit relative to the number of memories.
const PackTableCheck kChunksCheck{"memory_chunks", {"rid", "chunk_idx", "embedding"}, kMaxPackChunkRows};

// The corpus tables are plain tables of bounded size: checked before anything reads them.
Status check_pack_corpus(Connection& conn, const std::string& path) {
  // The memories table is required, while memory_chunks may be absent: a pack without it passes
  // and skips the ratio check below.
  auto memories = check_pack_table(conn, path, kMemoriesCheck);
  if (!memories) return fail(memories.error());
  if (!*memories) return fail(err::pack_manifest_malformed(path, "no 'memories' table"));
  auto chunks = check_pack_table(conn, path, kChunksCheck);
  if (!chunks) return fail(chunks.error());
  if (*chunks) {
    // A text has at most kMaxChunksPerText windows: more chunk rows than that per memory are
    // no honest pack's, only work for the host's index build.
    auto counts = conn.prepare_uncached("SELECT (SELECT COUNT(*) FROM memories), (SELECT COUNT(*) FROM memory_chunks)");
    if (!counts) return fail(counts.error());
    auto has = counts->step();
    if (!has) return fail(has.error());
    const std::int64_t memories_n = counts->int64(0);
    const std::int64_t chunks_n = counts->int64(1);
    const auto per_text = static_cast<std::int64_t>(kMaxChunksPerText);
    // With 16 windows per text, 10 memories allow 160 chunk rows and the 161st refuses the pack.
    // An empty memories table allows no chunk rows.
    if (chunks_n > memories_n * per_text) {
      return fail(err::pack_manifest_malformed(
          path, fmt::format("'memory_chunks' holds {} rows for {} memories, above {} windows per text", chunks_n,
                            memories_n, per_text)));
    }
  }
  return {};
}

// The engine's own encodings of the pack's texts (and of their windows), keyed and ordered as a
// build inserts them, for a pack whose signature and digest vouch for the texts alone. Errors
// of the read, of the embedder and of `fn`.
Status for_each_encoded_vector(VelmoraDB& e, const SearchState& snap, Connection& conn, const IndexedVectorFn& fn) {
  // The embedding column only selects rows here; its bytes are never read. The status and tier
  // filters leave out every record that is not hot and either active or consolidated.
  auto st = conn.prepare_uncached(
      "SELECT rid, text FROM memories WHERE consolidation_status IN ('active', 'consolidated') AND storage_tier = "
      "'hot' AND embedding IS NOT NULL ORDER BY rid");
  if (!st) return fail(st.error());
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    const std::string rid = row.text(0);
    const std::string text = row.text(1);
    auto vec = snap.embedder->embed(text);
    if (!vec) return fail(inference_error(std::move(vec.error())));
    // Each vector is checked against the engine's dimension before fn sees it, so a bad encoding
    // stops the walk and does not reach the index or a fingerprint comparison.
    if (auto ok = check_encoded_vector("mount_pack", *vec, snap.dim); !ok) return ok;
    if (auto ok = fn(rid, *vec); !ok) return ok;
    // When no windows come back, the text is represented by its whole-text vector alone.
    if (auto slices = split_into_windows(e, text)) {
      for (std::size_t idx = 0; idx < slices->size(); ++idx) {
        const TextSlice& s = (*slices)[idx];
        auto window = snap.embedder->embed(std::string_view(text).substr(s.start, s.end - s.start));
        if (!window) return fail(inference_error(std::move(window.error())));
        if (auto ok = check_encoded_vector("mount_pack", *window, snap.dim); !ok) return ok;
        // The plain rid already keys the whole text, so window numbers start at 1: a text cut into
        // three windows yields the rid itself and then chunk keys 1, 2 and 3.
        if (auto ok = fn(chunk_vector_key(rid, idx + 1), *window); !ok) return ok;
      }
    }
    return {};
  });
  if (!walked) return fail(walked.error());
  return {};
}

// Inserts every encoded vector into a fresh graph of the engine's dimension. An error from the
// walk or from an insert drops the partly filled graph, and connectivity is repaired once, after
// the last insert.
Result<HnswIndex> build_encoded_index(VelmoraDB& e, const SearchState& snap, Connection& conn) {
  HnswIndex index = HnswIndex::create(snap.dim);
  Status walked = for_each_encoded_vector(
      e, snap, conn, [&](std::string_view key, std::span<const float> vec) { return index.insert(key, vec); });
  if (!walked) return fail(walked.error());
  index.repair_connectivity();
  return index;
}

// Parts a sealed image is cut into stay few (8 MiB each); a node of a sealed graph takes well
// under kImageBytesPerNode in its image; and a sealed graph holds at most a quarter more nodes
// than rows (the deleted ones its seal caught up), so twice the rows bounds an honest image.
constexpr std::int64_t kMaxImageParts = 4096;
constexpr std::uint64_t kImageBytesPerNode = 1024;
// A fixed allowance on top of twice the rows, so the bound is not too tight for tiny packs: 3 rows
// give 2 * 3 + 256 = 262 nodes.
constexpr std::uint64_t kImageNodeSlack = 256;

// How many nodes the pack's stored graph may claim, or nullopt when the mount passes its image
// over: none, not a plain table of its columns, or more bytes than the rows could need. The
// image is the publisher's bytes and only ever spares the build, so a doubtful one is a reason
// to build, never to refuse the mount; a failing read is still an error.
Result<std::optional<std::uint64_t>> pack_image_node_bound(Connection& conn, const std::string& path) {
  auto present = check_pack_table(conn, path, PackTableCheck{"vec_graph_image", {"part", "body"}, kMaxImageParts});
  if (!present) {
    // The same error kind from the corpus tables refuses the pack; here it only discards the
    // image.
    if (present.error().kind == ErrorKind::PackManifestMalformed) return std::optional<std::uint64_t>{};
    return fail(present.error());
  }
  if (!*present) return std::optional<std::uint64_t>{};
  // The chunk table is looked up by name in the schema because a statement naming an absent table
  // would not even prepare. Its rows are counted by a second statement once it is known to exist.
  // COALESCE turns the NULL sum of an empty image table into 0.
  auto st = conn.prepare_uncached(
      "SELECT (SELECT COUNT(*) FROM memories), (SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = "
      "'memory_chunks'), (SELECT COALESCE(SUM(length(body)), 0) FROM vec_graph_image)");
  if (!st) return fail(st.error());
  auto has = st->step();
  if (!has) return fail(has.error());
  std::uint64_t rows = static_cast<std::uint64_t>(std::max<std::int64_t>(st->int64(0), 0));
  const bool chunks = st->int64(1) > 0;
  const std::uint64_t bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(st->int64(2), 0));
  st->reset();
  if (chunks) {
    auto counted = conn.prepare_uncached("SELECT COUNT(*) FROM memory_chunks");
    if (!counted) return fail(counted.error());
    auto got = counted->step();
    if (!got) return fail(got.error());
    rows += static_cast<std::uint64_t>(std::max<std::int64_t>(counted->int64(0), 0));
  }
  // For 1000 memories and 500 chunk rows, rows is 1500 and max_nodes is 3256, so an image above
  // 3256 * 1024 = 3,334,144 bytes is passed over. Deleted or unindexed memories count too, which
  // only loosens the bound.
  const std::uint64_t max_nodes = 2 * rows + kImageNodeSlack;
  if (bytes > max_nodes * kImageBytesPerNode) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(max_nodes);
}

// The pack's vector graph: the one sealed into the pack when it is exactly the graph of the
// vectors this mount indexes (the stored ones, or for a signed pack the engine's own encodings
// of its texts, whose fingerprints the image must then match), else built from those vectors.
Result<HnswIndex> pack_index(VelmoraDB& e, const SearchState& snap, Connection& conn, const std::string& path,
                             std::size_t dim, bool own_encodings) {
  auto bound = pack_image_node_bound(conn, path);
  if (!bound) return fail(bound.error());
  if (*bound) {
    // The walk yields the same vectors that the build at the end would insert, so loading and
    // building start from one source. It captures by reference and must not outlive this call.
    const IndexedVectorWalk walk = [&](const IndexedVectorFn& fn) -> Status {
      return own_encodings ? for_each_encoded_vector(e, snap, conn, fn) : for_each_indexed_vector(conn, dim, nullptr, fn);
    };
    auto loaded = load_exact_vec_image(conn, dim, **bound, walk);
    if (!loaded) return fail(loaded.error());
    // An empty result is not an error: control falls through to the build below, which costs time
    // but gives a graph of the same vectors.
    if (*loaded) {
      diag::emit(diag::Level::Info, kTarget, "pack vector graph loaded from its image",
                 {diag::f("nodes", static_cast<std::uint64_t>((*loaded)->node_count()))});
      return std::move(**loaded);
    }
  }
  return own_encodings ? build_encoded_index(e, snap, conn) : build_vec_index(conn, dim, nullptr);
}

}  // namespace

// The pointers must be taken from the member map, since the parameter r has already been moved
// from. The object can be neither copied nor moved afterwards, so they keep pointing into its own
// map.
MountedPack::MountedPack(PackManifest m, HnswIndex i, std::string p, RecordMetaMap r, TrustTier t, PackConnection c)
    : manifest(std::move(m)), index(std::move(i)), path(std::move(p)), records(std::move(r)), trust(t),
      connection(std::move(c)) {
  // Entries start as null, and stay null for deleted nodes and for nodes whose rid has no record,
  // so readers of record_of_node must handle null.
  node_records_.assign(index.node_count(), nullptr);
  for (std::uint32_t node = 0; node < node_records_.size(); ++node) {
    if (index.is_deleted(node)) continue;  // never returned by a search
    // A window's key is reduced to its rid, so all the window nodes of one text share the record
    // entry of that text.
    const auto it = records.find(std::string(split_chunk_key(index.key_of(node)).rid));
    if (it != records.end()) node_records_[node] = &*it;
  }
}

// Each tier weighs less than 1, and weaker trust weighs less. A value outside the enum falls
// through to the Unverified figure, the lowest, so an unknown tier never gains weight.
double tier_multiplier(TrustTier t) {
  switch (t) {
    case TrustTier::Signed: return 0.85;
    case TrustTier::Unsigned: return 0.75;
    case TrustTier::Unverified: return 0.6;
  }
  return 0.6;
}

std::string_view trust_tier_name(TrustTier t) {
  switch (t) {
    case TrustTier::Signed: return "Signed";
    case TrustTier::Unsigned: return "Unsigned";
    case TrustTier::Unverified: return "Unverified";
  }
  return "Unverified";
}

// Decides in order of certainty: dimensions first, then the recorded identity of the host's
// vectors, then, for a host with nothing indexed, the attached embedder. A proven mismatch returns
// at once, whatever allow_unverified says; only the undecided cases reach the test of that flag.
Result<EmbedderCompat> check_embedder_compat(VelmoraDB& e, const PackManifest& m, const std::string& pack_id,
                                             bool allow_unverified) {
  const auto snap = e.current_search_state();
  const std::size_t host_dim = snap->dim;
  auto mismatch = [&](std::string reason) { return fail(err::pack_embedder_mismatch(pack_id, std::move(reason))); };
  // Vectors of unequal length cannot be compared at all, so a 768-dimensional pack on a
  // 384-dimensional host is refused even with allow_unverified.
  if (m.embedder.dim != host_dim) {
    return mismatch(fmt::format(
        "pack vectors are {}-dimensional, this database's are {}. mount_pack is a read-only attach and cannot "
        "re-embed; use install_pack(), which converts a pack into this database's space automatically, or "
        "convert_pack(src, dest, embedder) to produce a converted copy yourself",
        m.embedder.dim, host_dim));
  }
  std::optional<EmbedderIdentity> recorded;
  {
    // The inner scope releases the writer lock before the count below takes its own access to the
    // database; the identity is moved out so that it survives the scope.
    auto w = e.lock_writer();
    auto id = read_embedder_identity(*w);
    if (!id) return fail(id.error());
    recorded = std::move(*id);
  }
  std::string reason;
  if (recorded) {
    // Equal dimensions do not show equal spaces, since two embedders can share a length, so only
    // equal digests count as proof.
    if (m.embedder.digest && *m.embedder.digest == recorded->digest) return EmbedderCompat::Proven;
    if (m.embedder.digest) {
      return mismatch(fmt::format(
          "pack was built with embedder {}, this database's vectors were built with {} (both {}-dimensional, which "
          "is why this cannot be caught later)",
          *m.embedder.digest, recorded->digest, host_dim));
    }
    reason = "the pack manifest declares no embedder digest, so compatibility cannot be proven";
  } else {
    auto indexed = count_indexed_memories(e);
    if (!indexed) return fail(indexed.error());
    // The attached embedder can stand in for a recorded identity only while nothing is indexed.
    // Once vectors exist without a recorded identity, nothing here tells which embedder made them,
    // and the case stays unproven.
    if (*indexed == 0 && snap->attached_embedder_digest && m.embedder.digest) {
      if (*m.embedder.digest == *snap->attached_embedder_digest) return EmbedderCompat::Proven;
      return mismatch(fmt::format(
          "this database is empty, but its attached embedder is {} while the pack was built with {} \u2014 queries "
          "would be encoded in a different space from the pack's vectors",
          *snap->attached_embedder_digest, *m.embedder.digest));
    }
    reason =
        "this database has no recorded embedder identity, so compatibility cannot be proven (it predates durable "
        "embedder identity, or has never been written to with a fingerprinted embedder)";
  }
  if (!allow_unverified) return mismatch(std::move(reason));
  diag::emit(diag::Level::Warn, kTarget,
             "mounting pack without proven embedder compatibility (allow_unverified_embedder); recall quality is not "
             "guaranteed",
             {diag::f("pack_id", pack_id), diag::f("host_digest", recorded ? recorded->digest : std::string()),
              diag::f("pack_digest", m.embedder.digest.value_or(""))});
  return EmbedderCompat::Unproven;
}

// Returns a complete pack that no other thread can see yet. The connection is a local until the
// last line, so an early return closes it and ends any open read transaction with it. With
// replacing set, only the duplicate check is skipped; every check of the file still runs.
Result<std::shared_ptr<MountedPack>> prepare_mount(VelmoraDB& e, const std::string& path, const MountOptions& opts,
                                                   bool replacing) {
  auto opened = PackConnection::open(path);
  if (!opened) return fail(opened.error());
  PackConnection pc = std::move(*opened);
  Connection& conn = pc.conn();
  // Must come before meta_get and the manifest fetch, which both read this table.
  if (auto st = check_pack_meta(conn, path); !st) return fail(st.error());
  // Tested before the manifest, so an encrypted pack is reported as such and not by whatever its
  // manifest read would give. An absent key or any value other than "1" counts as not encrypted.
  auto encrypted = meta_get(conn, "encryption_enabled");
  if (!encrypted) return fail(encrypted.error());
  if (*encrypted && **encrypted == "1") return fail(err::pack_encrypted(path));
  auto manifest = fetch_pack_manifest(conn, path);
  if (!manifest) return fail(manifest.error());
  const std::string pack_id = manifest->pack_id();
  // An early exit that saves the costly digest and index work for a duplicate. It is not the final
  // word, because another mount may land meanwhile; publish_mount decides under the lock.
  if (!replacing && is_pack_mounted(e.mounted_packs, pack_id)) return fail(err::pack_already_mounted(pack_id, path));

  auto key = verify_pack_signature(*manifest, pack_id);
  if (!key) return fail(key.error());
  auto compat = check_embedder_compat(e, *manifest, pack_id, opts.allow_unverified_embedder);
  if (!compat) return fail(compat.error());
  // The tier starts at the lowest and rises only on evidence. Without proven embedder
  // compatibility it stays Unverified even for a signed pack; with it, the pack is Unsigned until
  // its key belongs to a trusted publisher. That Signed is still provisional and may be taken back
  // below.
  TrustTier tier = TrustTier::Unverified;
  if (*compat == EmbedderCompat::Proven) {
    tier = TrustTier::Unsigned;
    if (*key) {
      auto trusted = is_trusted_publisher(e, **key);
      if (!trusted) return fail(trusted.error());
      if (*trusted) tier = TrustTier::Signed;
    }
  }

  // One read transaction from here: the digest, the index and the records see one state of the
  // file even if something else writes it meanwhile.
  if (auto st = conn.exec("BEGIN"); !st) return fail(st.error());
  if (auto st = check_pack_corpus(conn, path); !st) return fail(st.error());
  // Skipping the digest, or a manifest that declares none, does not fail the mount, but it rules
  // out the Signed tier below.
  const bool digest_checked = !opts.skip_content_digest && manifest->content_digest.has_value();
  if (digest_checked) {
    auto digest = pack_content_digest(conn);
    if (!digest) return fail(digest.error());
    if (digest->first != *manifest->content_digest) {
      return fail(err::pack_manifest_malformed(
          path, fmt::format("content digest mismatch: manifest declares {}, file hashes to {} \u2014 the pack has been "
                            "modified since sealing",
                            *manifest->content_digest, digest->first)));
    }
  }
  // The signature vouches for the texts through the digest only; see the header.
  const auto snap = e.current_search_state();
  // The search state is fetched afresh here, apart from the one check_embedder_compat used, so the
  // attached embedder's digest is compared again. Compatibility may also have been proven through
  // the recorded identity, with no matching embedder attached to do the encoding.
  const bool own_encodings = tier == TrustTier::Signed && digest_checked && snap->embedder &&
                             snap->attached_embedder_digest && manifest->embedder.digest &&
                             *snap->attached_embedder_digest == *manifest->embedder.digest;
  // A trusted signature without own encodings drops one tier and does not fail: the pack is then
  // indexed from its stored vectors.
  if (tier == TrustTier::Signed && !own_encodings) tier = TrustTier::Unsigned;
  auto index = pack_index(e, *snap, conn, path, own_encodings ? snap->dim : static_cast<std::size_t>(manifest->embedder.dim),
                          own_encodings);
  if (!index) return fail(index.error());
  auto records = load_record_cache(conn, nullptr);  // a pack is written in the clear
  if (!records) return fail(records.error());
  if (auto st = conn.exec("COMMIT"); !st) return fail(st.error());
  // The digest, index and record reads drew on the step budget, so later reads of the mounted pack
  // start with a full one.
  pc.reset_budget();

  return std::make_shared<MountedPack>(std::move(*manifest), std::move(*index), path, std::move(*records), tier,
                                       std::move(pc));
}

// Removal and append happen in one edit, so a reader of the list sees either the old entry or the
// new one and never a gap. The refusal comes only when not replacing, before anything was removed,
// so it leaves the list unchanged. A replacement goes to the end, which changes its place in mount
// order.
Status publish_mount(VelmoraDB& e, std::shared_ptr<MountedPack> pack, bool replacing) {
  const std::string pack_id = pack->manifest.pack_id();
  MountedPackList::Handles removed;  // released after the lock
  return e.mounted_packs.edit([&](MountedPackList::Handles& list) -> Status {
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->manifest.pack_id() != pack_id) {
        ++it;
      } else if (replacing) {
        removed.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        return fail(err::pack_already_mounted(pack_id, pack->path));
      }
    }
    list.push_back(std::move(pack));
    return {};
  });
}

Result<std::string> mount_pack(VelmoraDB& e, const std::string& path, const MountOptions& opts) {
  auto pack = prepare_mount(e, path, opts, false);
  if (!pack) return fail(pack.error());
  // The id is copied out first because publishing moves the handle away.
  std::string pack_id = (*pack)->manifest.pack_id();
  if (auto st = publish_mount(e, std::move(*pack), false); !st) return fail(st.error());
  return pack_id;
}



// Dropping a handle may destroy the pack and close its connection, which is why the handles are
// carried out of the edit. A snapshot taken earlier can still search the pack after this returns.
bool unmount_pack(VelmoraDB& e, std::string_view pack_id) {
  MountedPackList::Handles removed;  // released after the lock
  e.mounted_packs.edit([&](MountedPackList::Handles& list) {
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->manifest.pack_id() == pack_id) {
        removed.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  });
  return !removed.empty();
}

std::size_t unmount_all_packs(VelmoraDB& e) {
  MountedPackList::Handles removed;  // released after the lock
  // Swapping with an empty list takes all entries in one short step; the count is read from the
  // local list after the lock is gone.
  e.mounted_packs.edit([&](MountedPackList::Handles& list) { removed.swap(list); });
  return removed.size();
}

std::vector<MountedPackInfo> mounted_packs(const VelmoraDB& e) {
  std::vector<MountedPackInfo> out;
  // The snapshot holds its own handles, so building the strings needs no lock and a concurrent
  // unmount cannot free a pack in the middle of the loop.
  for (const auto& p : e.mounted_packs.snapshot()) {
    const PackManifest& m = p->manifest;
    std::optional<std::string> description;
    if (m.description) description = shown_pack_description(*m.description);
    out.push_back(MountedPackInfo{m.pack_id(), m.name, m.version, m.origin, std::move(description), m.namespace_, p->path,
                                  p->index.live_count(), tier_multiplier(p->trust), p->trust});
  }
  return out;
}

// Takes no lock itself: handles must be a snapshot, or the live list read under its lock as
// is_pack_mounted does.
bool find_mounted_pack(const std::vector<std::shared_ptr<MountedPack>>& handles, std::string_view pack_id) {
  for (const auto& h : handles)
    if (h->manifest.pack_id() == pack_id) return true;
  return false;
}

bool is_pack_mounted(const MountedPackList& packs, std::string_view pack_id) {
  return packs.read([&](const MountedPackList::Handles& list) { return find_mounted_pack(list, pack_id); });
}

std::optional<PackRecordEndpoint> find_pack_record(const MountedPackList& packs, std::string_view rid) {
  // The key string is built before the lock is taken, which keeps the allocation out of the locked
  // section.
  const std::string key(rid);
  return packs.read([&](const MountedPackList::Handles& list) -> std::optional<PackRecordEndpoint> {
    for (const auto& p : list) {
      // The endpoint owns copies of both strings, so it stays valid if the pack is unmounted right
      // after the lock is released. When two packs hold the same rid, the one earlier in the list
      // answers.
      auto it = p->records.find(key);
      if (it != p->records.end()) return PackRecordEndpoint{it->second.namespace_, it->second.consolidation_status};
    }
    return std::nullopt;
  });
}

}  // namespace velmoradb
