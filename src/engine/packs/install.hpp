// Installing: the durable form of a mount. The pack file is copied (or converted) into the pack
// directory beside the database, mounted from there and recorded in pack_mounts, so that every
// later open mounts it again.
//
// What must stay true:
// - The installed file name is `{name}-{version}.vmxpack`, both parts checked as file-name
//   parts: [A-Za-z0-9._-] only, no leading dot, no "..", at most kMaxPackNamePart bytes, not a
//   reserved device name. The resolved destination stays inside the pack directory.
// - A file name belongs to one pack id: an install whose file name is recorded for another id
//   is refused, so no row is left pointing at a file that now holds another pack.
// - A failed install or re-install leaves a working install as it was: the new file is staged
//   under a temporary name, fully checked (every check of a default mount, index built), and
//   only then renamed over the installed file and swapped into the mounted list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/packs/manifest.hpp"

namespace velmoradb {

struct VelmoraDB;

inline constexpr std::size_t kMaxPackNamePart = 100;

struct InstalledPack {
  std::string pack_id;
  std::string file_name;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> content_digest;
  double installed_at = 0.0;
  // The installed copy's verified publisher key (none when unsigned), known only when
  // signer_recorded: installs made before the key was recorded leave it unknown.
  std::optional<std::string> publisher_pubkey;
  bool signer_recorded = false;
};

struct RemountOutcome {
  std::string pack_id;
  bool mounted = false;
  std::optional<std::string> reason;
};

// "<stem>.packs" beside the database file; nothing for in-memory stores and paths without a
// stem or parent. Never touches the file system.
[[nodiscard]] std::optional<std::filesystem::path> pack_dir(const VelmoraDB& e);
[[nodiscard]] std::optional<std::filesystem::path> pack_dir_for(std::string_view db_path);

// InvalidInput naming the field when `value` cannot be part of an installed file name.
[[nodiscard]] Status check_pack_file_part(std::string_view field, std::string_view value);

// Installs the pack at `path` and returns its pack id. InvalidInput (in-memory store, a bad name
// or version, a file name owned by another pack id), the errors of read_pack_manifest,
// PackOpenFailed (directory, copy, rename), the conversion's and the mount's errors, Database.
// Caller holds no engine lock.
[[nodiscard]] Result<std::string> install_pack(VelmoraDB& e, const std::string& path);
// Whether a pack_mounts row existed; unmounts the pack and deletes its file. Database.
[[nodiscard]] Result<bool> uninstall_pack(VelmoraDB& e, const std::string& pack_id);
// Removes what installs of this store left in its pack directory when their process died before
// they ended: their staging copies (".staging-..." files, each a whole pack, with the side files
// of a conversion's database). Only this store's are removed: the staging name carries a tag of
// the store's file name, since two stores whose names differ only in their extension share a
// pack directory (a staging name without a tag is of an older version, which had none). The
// caller holds the store's lock (any open engine does), so no other process installs into this
// store meanwhile; installs running in this process keep theirs. Returns how many files went;
// a file that cannot be removed is left.
std::size_t remove_stale_staging(VelmoraDB& e);
// Oldest install first. Database.
[[nodiscard]] Result<std::vector<InstalledPack>> installed_packs(VelmoraDB& e);
// Mounts every installed pack that is not mounted; never fails (failures are outcomes and WARN
// events). A file that no longer is what was installed (another pack id, another content
// digest, or another publisher key than the install recorded) is refused, not mounted: the
// pack directory holds what the owner installed, and a copy put in its place outside
// install_pack would otherwise reach recall and the prompt block unnoticed. Reinstalling the
// file records it anew.
[[nodiscard]] std::vector<RemountOutcome> remount_installed(VelmoraDB& e);

// The dimension of a catalog conversion target ("potion-base-8M" 256, "potion-base-32M" 512,
// "potion-multilingual-128M" 256; exact names), or nothing.
[[nodiscard]] std::optional<std::size_t> conversion_target_dim(std::string_view embedder_name);

// The install step: converts `src` into `dest` when the pack's dimension differs from the
// host's and the host's recorded embedder is a catalog target of the host's dimension; returns
// whether it did. An existing `dest` is replaced. Errors of the identity read and of the conversion (VelmoraDB::InstalledCalls::convert_pack_file),
// PackOpenFailed when `dest` cannot be removed. Takes the writer lock briefly; the caller
// holds no engine lock.
[[nodiscard]] Result<bool> convert_on_install(VelmoraDB& e, const std::string& src, const std::string& dest,
                                              const PackManifest& manifest);

}  // namespace velmoradb
