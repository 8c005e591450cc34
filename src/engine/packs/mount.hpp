// Mounting: attaching a sealed pack file to a running engine for reading. The file is opened
// with the hardened pack connection, its checks run in a fixed order (the first failure is the
// one reported), and a MountedPack is built whole before it is appended to the engine's list.
//
// Invariants:
// - A MountedPack never changes after it is published; the list and every snapshot share it,
//   and its connection closes when the last handle goes.
// - No two entries of the list carry the same pack id: the append re-checks under the
//   exclusive lock, so two overlapping mounts of one id cannot both land.
// - The list lock (inside VelmoraDB::mounted_packs, a MountedPackList) is held only while the
//   list of handles is copied, read or edited: no SQL and no other lock inside it.
// - Mounting never writes to the pack file or to the host database.
// - The Signed tier is given only when the pack's vectors are the engine's own encodings of the
//   signed texts: the digest covers (rid, text) alone, so stored vectors of a signed pack are
//   vouched for by nobody. A pack that could be Signed is therefore indexed from vectors the
//   engine's embedder computes from its texts; without an engine embedder of the pack's digest
//   the tier stays Unsigned.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/index/state/cache.hpp"
#include "engine/packs/manifest.hpp"
#include "engine/packs/state/mounted_packs.hpp"
#include "vector/hnsw.hpp"

namespace velmoradb {

struct VelmoraDB;

enum class TrustTier : std::uint8_t { Signed = 0, Unsigned = 1, Unverified = 2 };
[[nodiscard]] double tier_multiplier(TrustTier t);
// "Signed", "Unsigned", "Unverified".
[[nodiscard]] std::string_view trust_tier_name(TrustTier t);

// The largest memories table a pack may have to be mounted (tombstones counted), and the
// largest chunk table (sixteen windows per text at most).
inline constexpr std::int64_t kMaxPackRows = 2'000'000;
inline constexpr std::int64_t kMaxPackChunkRows = 16 * kMaxPackRows;

struct MountOptions {
  bool allow_unverified_embedder = false;
  bool skip_content_digest = false;
};

struct MountedPack {
  PackManifest manifest;
  HnswIndex index;
  std::string path;
  RecordMetaMap records;
  TrustTier trust = TrustTier::Unverified;
  // Guards connection: the recall lane's text reads, one at a time per pack.
  std::mutex conn_mu;
  PackConnection connection;

  MountedPack(PackManifest m, HnswIndex i, std::string p, RecordMetaMap r, TrustTier t, PackConnection c);
  MountedPack(const MountedPack&) = delete;
  MountedPack& operator=(const MountedPack&) = delete;

  // The records entry of an index node's record (a chunk node's is its record's: the key's rid
  // as split_chunk_key reads it), or null when the map holds no such record. Lets a search go
  // from node ids to records without building a key or hashing one. Any thread.
  [[nodiscard]] const RecordMetaMap::value_type* record_of_node(std::uint32_t node) const {
    return node < node_records_.size() ? node_records_[node] : nullptr;
  }

 private:
  // One entry per index node, filled once when the pack is built: the index and the map never
  // change afterwards, and the map's entries never move, so the pointers stay valid for the
  // life of the pack.
  std::vector<const RecordMetaMap::value_type*> node_records_;
};

struct MountedPackInfo {
  std::string pack_id;
  std::string name;
  std::string version;
  std::string origin;
  std::optional<std::string> description;
  std::optional<std::string> namespace_;
  std::string path;
  std::uint64_t rows = 0;
  double tier_multiplier = 0.0;
  TrustTier trust = TrustTier::Unverified;
};

enum class EmbedderCompat : std::uint8_t { Proven, Unproven };

// Whether the pack's vectors are provably in the host's space. PackEmbedderMismatch (pack id,
// reason) for a proven mismatch, and for an unproven one without allow_unverified; Database.
// Takes the writer lock briefly, then a read connection: the caller holds no engine lock.
[[nodiscard]] Result<EmbedderCompat> check_embedder_compat(VelmoraDB& e, const PackManifest& m,
                                                           const std::string& pack_id, bool allow_unverified);

// Mounts the pack at `path` and returns its pack id. Errors in check order: PackOpenFailed;
// Database (settings, meta reads); PackEncrypted; PackManifestMissing; PackManifestMalformed;
// PackAlreadyMounted; PackSignatureInvalid; PackEmbedderMismatch; the trusted-publisher lookup's
// Database; PackManifestMalformed for a memories or memory_chunks table that is not a plain
// table of bounded size (checked before either is read); the digest's Database;
// PackManifestMalformed for a digest mismatch; the index build's and record load's errors.
// After a failure nothing of the attempt remains. Caller holds no engine lock.
[[nodiscard]] Result<std::string> mount_pack(VelmoraDB& e, const std::string& path, const MountOptions& opts);
// Whether an entry with that id was removed. Snapshots keep it alive. Never fails.
bool unmount_pack(VelmoraDB& e, std::string_view pack_id);
// How many entries there were.
std::size_t unmount_all_packs(VelmoraDB& e);
[[nodiscard]] std::vector<MountedPackInfo> mounted_packs(const VelmoraDB& e);
// (The handles in mount order, to work on without any lock: VelmoraDB::mounted_packs.snapshot().)
[[nodiscard]] bool find_mounted_pack(const std::vector<std::shared_ptr<MountedPack>>& handles, std::string_view pack_id);
// Whether a pack of that id is mounted (read under the list's shared lock).
[[nodiscard]] bool is_pack_mounted(const MountedPackList& packs, std::string_view pack_id);

// A record of some mounted pack, as a link endpoint: the first pack in mount order that holds
// `rid` gives its namespace and status. Takes the list's shared lock only.
struct PackRecordEndpoint {
  std::string namespace_;
  std::string consolidation_status;
};
[[nodiscard]] std::optional<PackRecordEndpoint> find_pack_record(const MountedPackList& packs, std::string_view rid);

}  // namespace velmoradb
