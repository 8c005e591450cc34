/*
 * Installs pack files into a directory beside the database, records each in the pack_mounts table,
 * and mounts the recorded ones again later. An install checks the manifest's name parts, builds
 * the file under a staging name by conversion or copy, prepares it as a mount there, renames it
 * into place, publishes the mount and writes the row last. A remount compares each file with its
 * row before publishing it. Staging paths in use are held in a process-wide set, so that the
 * cleanup run by one install leaves another's files alone. The writer lock is taken for short
 * stretches around table access, not across a whole install.
 */
#include "engine/packs/install.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/fnv.hpp"
#include "base/rng.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/packs/manifest.hpp"
#include "engine/packs/mount.hpp"
#include "engine/packs/packs_internal.hpp"

namespace velmoradb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmoradb::engine::pack";

bool reserved_device_name(std::string_view part) {
  // The name before the first dot, as the platforms that reserve device names read it.
  std::string base(part.substr(0, part.find('.')));
  // Upper-cased so that the match ignores case: "con.txt" gives "CON" and is reserved. "COM1" to
  // "COM9" are too, but "COM0" and the five-character "COM10" are not.
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* kNames[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* n : kNames)
    if (base == n) return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

std::string path_text(const fs::path& p) { return p.string(); }

// A failure to remove is ignored: cleanup is best effort.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// There are three outcomes: an error when the query fails, an empty optional when no row has this
// file name, and otherwise the id of the pack that owns it.
Result<std::optional<std::string>> file_owner(VelmoraDB& e, const std::string& file_name) {
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT pack_id FROM pack_mounts WHERE file_name = ?1");
  if (!st) return fail(st.error());
  st->bind(1, file_name);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

std::string key_text(const std::optional<std::string>& key) { return key ? *key : std::string("none (unsigned)"); }

// What differs between the install's record and the file now in its place, or nothing.
std::optional<std::string> installed_copy_changed(const InstalledPack& row, const PackManifest& now) {
  // The id is compared first, since a different pack makes the other differences beside the point.
  // Only the first difference found is reported.
  if (now.pack_id() != row.pack_id) return fmt::format("it now holds pack {}", quote_pack_value(now.pack_id()));
  if (now.content_digest != row.content_digest)
    return fmt::format("content digest {} where the install recorded {}", now.content_digest.value_or("none"),
                       row.content_digest.value_or("none"));
  // A row without signer_recorded says nothing about the key, so the key is compared only when the
  // flag is set. With the flag set, a missing key means the pack was unsigned, and gaining or
  // losing a key counts as a change.
  if (row.signer_recorded && now.publisher_pubkey != row.publisher_pubkey)
    return fmt::format("publisher key {} where the install recorded {}", key_text(now.publisher_pubkey),
                       key_text(row.publisher_pubkey));
  return std::nullopt;
}

// Staging files of installs running in this process, by full path: a cleanup leaves them.
std::mutex g_staging_mu;  // guards g_staging_in_flight
std::set<std::string> g_staging_in_flight;

// Holds a staging path in g_staging_in_flight for the length of one install.
class StagingClaim {
 public:
  // Claim the path before creating the file. In the other order, a cleanup in another thread could
  // find the file unclaimed and delete it.
  explicit StagingClaim(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(g_staging_mu);
    g_staging_in_flight.insert(path_);
  }
  ~StagingClaim() {
    std::lock_guard lock(g_staging_mu);
    g_staging_in_flight.erase(path_);
  }
  // Not copyable: a copy's destructor would release the path while the first claim still needs it.
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;

 private:
  std::string path_;
};

constexpr std::string_view kStaging = ".staging-";

// ".staging-s{tag}-": the start of every staging name of this store, the tag a hash of its
// database file's name.
std::string staging_prefix(const VelmoraDB& e) {
  // The tag matters because the pack directory is named from the stem alone: "a.db" and "a.sqlite"
  // in one folder share "a.packs", and only the hash of the full file name tells their staging
  // files apart. The "s" before the tag is no hex digit, so is_untagged_staging cannot match a
  // tagged name.
  return fmt::format("{}s{:016x}-", kStaging, fnv1a64(fs::path(e.path).filename().string()));
}

bool is_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A staging name of a version that put no store tag in it: ".staging-{16 hex}-{file}".
bool is_untagged_staging(std::string_view name) {
  if (!name.starts_with(kStaging)) return false;
  name.remove_prefix(kStaging.size());
  // Longer than 17 means 16 hex digits, the dash and at least one character of file name. The
  // length test also keeps the index 16 in range.
  return name.size() > 17 && is_hex16(name.substr(0, 16)) && name[16] == '-';
}

// Whether `file` is `staged` itself or one of the side files SQLite makes beside it.
bool belongs_to(const std::string& file, const std::string& staged) {
  // The rest after the staged path must match a known suffix exactly, so a longer name that merely
  // begins the same way is not taken as part of the claim.
  if (!file.starts_with(staged)) return false;
  const std::string_view rest = std::string_view(file).substr(staged.size());
  return rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal";
}

}  // namespace

std::size_t remove_stale_staging(VelmoraDB& e) {
  const auto dir = pack_dir(e);
  if (!dir) return 0;
  const std::string ours = staging_prefix(e);
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return 0;  // no pack directory yet, or none readable: nothing to remove
  // Names are collected first and removed after the walk, so the directory does not change under
  // the iterator.
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(ours) && !is_untagged_staging(name)) continue;
    const std::string full = it->path().string();
    bool in_flight = false;
    {
      // Locked for each entry rather than for the whole walk, so other installs can claim and
      // release paths meanwhile.
      std::lock_guard lock(g_staging_mu);
      for (const std::string& staged : g_staging_in_flight) in_flight = in_flight || belongs_to(full, staged);
    }
    if (!in_flight) stale.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& p : stale) {
    std::error_code rm;
    // fs::remove returns false without an error when the file is already gone, so the count holds
    // only files this call removed.
    if (fs::remove(p, rm) && !rm) ++removed;
  }
  if (removed > 0)
    diag::emit(diag::Level::Info, kTarget, "removed staging files that interrupted installs left behind",
               {diag::f("files", removed), diag::f("dir", path_text(*dir))});
  return removed;
}

std::optional<fs::path> pack_dir_for(std::string_view db_path) {
  if (db_path == ":memory:" || (db_path.size() >= 13 && db_path.starts_with("file::memory:"))) return std::nullopt;
  const fs::path p{std::string(db_path)};
  const fs::path stem = p.stem();
  if (stem.empty() || !p.has_filename()) return std::nullopt;
  // "/data/notes.db" gives "/data/notes.packs". Changing this rule would leave already installed
  // packs in a directory that is no longer looked at.
  return p.parent_path() / (stem.string() + ".packs");
}

std::optional<fs::path> pack_dir(const VelmoraDB& e) {
  if (is_memory_path(e.path)) return std::nullopt;
  return pack_dir_for(e.path);
}

Status check_pack_file_part(std::string_view field, std::string_view value) {
  // The empty value is turned away in this first test, which the call to value.front() further
  // down relies on.
  const bool separator_like = value.empty() || value.find('/') != std::string_view::npos ||
                              value.find('\\') != std::string_view::npos ||
                              value.find("..") != std::string_view::npos ||
                              value.find('\0') != std::string_view::npos;
  if (separator_like) {
    return fail(err::invalid_input(fmt::format(
        "pack manifest {} {} contains a path separator, '..', a NUL, or is empty \u2014 refusing to derive a file "
        "path from it",
        field, quote_pack_value(value))));
  }
  // The second test is an allow-list over what passed the first: "my-pack" and "1.2.0" pass, while
  // ".hidden", "a b" and "nul.x" do not.
  bool plain = value.size() <= kMaxPackNamePart && value.front() != '.' && !reserved_device_name(value);
  for (const char c : value) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) plain = false;
  }
  if (!plain) {
    return fail(err::invalid_input(fmt::format(
        "pack manifest {} {} is not a plain file-name part (letters, digits, '.', '_' and '-' only, no leading dot, "
        "at most {} characters, no reserved device name) \u2014 refusing to derive a file path from it",
        field, quote_pack_value(value), kMaxPackNamePart)));
  }
  return {};
}

Result<std::string> install_pack(VelmoraDB& e, const std::string& path) {
  const auto dir = pack_dir(e);
  if (!dir)
    return fail(err::invalid_input(
        "an in-memory database cannot install packs (there is no directory to put them in); use mount_pack() for a "
        "transient mount"));
  // This first read supplies the file name and the pack id. The contents are checked later, on the
  // staged file.
  auto manifest = read_pack_manifest(path);
  if (!manifest) return fail(manifest.error());
  if (auto st = check_pack_file_part("name", manifest->name); !st) return fail(st.error());
  if (auto st = check_pack_file_part("version", manifest->version); !st) return fail(st.error());
  const std::string pack_id = manifest->pack_id();
  const std::string file_name = manifest->name + "-" + manifest->version + ".vmxpack";
  auto owner = file_owner(e, file_name);
  if (!owner) return fail(owner.error());
  // Joining with a dash is not unique: name "a-1" with version "2" and name "a" with version "1-2"
  // both give "a-1-2.vmxpack". A row with the same pack id is let through, which is what allows a
  // reinstall.
  if (*owner && **owner != pack_id)
    return fail(err::invalid_input(fmt::format(
        "pack file name {} already belongs to installed pack {}; uninstall it first or give this pack another name "
        "or version",
        quote_pack_value(file_name), quote_pack_value(**owner))));
  {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail(err::pack_open_failed(path_text(*dir), "could not create pack directory: " + ec.message()));
  }
  const fs::path dest = *dir / file_name;
  {
    // The name parts are checked, so this holds unless the directory itself is a link that
    // leads elsewhere; then the file still lands inside it.
    std::error_code ec;
    // The weak form is needed because the destination usually does not exist yet, and
    // fs::canonical fails on a missing path.
    const fs::path canon_dir = fs::weakly_canonical(*dir, ec);
    const fs::path canon_dest = fs::weakly_canonical(dest, ec);
    if (!ec && canon_dest.parent_path() != canon_dir)
      return fail(err::invalid_input("pack file would resolve outside the pack directory"));
  }
  // True when the caller passes the very file that sits at the destination. It is then checked in
  // place: copying it would be pointless, and staged_is_temp stays false so that no failure path
  // deletes the installed file.
  bool same_file = false;
  {
    std::error_code ec1, ec2;
    const fs::path a = fs::canonical(path, ec1);
    const fs::path b = fs::canonical(dest, ec2);
    same_file = !ec1 && !ec2 && a == b;
  }

  // What installs killed part-way left here: this process holds the store's lock.
  (void)remove_stale_staging(e);

  // The new file goes to a staging name first and is checked whole there.
  fs::path staged = dest;
  bool staged_is_temp = false;
  std::optional<StagingClaim> claim;
  if (!same_file) {
    staged = *dir / fmt::format("{}{:016x}-{}", staging_prefix(e), secure_random_u64(), file_name);
    // Declared outside this block so that the claim lasts until the function returns, past the
    // rename. The random number in the name keeps simultaneous installs of the same pack apart.
    claim.emplace(path_text(staged));
    staged_is_temp = true;
    auto converted = convert_on_install(e, path, path_text(staged), *manifest);
    if (!converted) {
      remove_quietly(staged);
      return fail(converted.error());
    }
    // False means no conversion was made and nothing was written, so the file is copied as it is.
    if (!*converted) {
      std::error_code ec;
      fs::copy_file(path, staged, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        remove_quietly(staged);
        return fail(err::pack_open_failed(path, fmt::format("could not copy into {}: {}", path_text(*dir), ec.message())));
      }
    }
  }
  // The destination has not been touched yet, so if a staged copy fails here, an earlier installed
  // file stays as it was.
  auto prepared = prepare_mount(e, path_text(staged), MountOptions{}, true);
  if (!prepared) {
    if (staged_is_temp) remove_quietly(staged);
    return fail(prepared.error());
  }
  // The source was read once for its manifest and again to fill the staging file, and could have
  // been replaced in between. The file name and the row use the first id, so both reads must
  // agree.
  if ((*prepared)->manifest.pack_id() != pack_id) {
    if (staged_is_temp) remove_quietly(staged);
    return fail(err::invalid_input("the pack changed while it was being installed"));
  }
  if (staged_is_temp) {
    // rename() replaces the installed file atomically; the prepared pack's connection keeps
    // reading the same file under its new name.
    std::error_code ec;
    fs::rename(staged, dest, ec);
    if (ec) {
      remove_quietly(staged);
      return fail(err::pack_open_failed(path_text(dest), "could not move the staged pack into place: " + ec.message()));
    }
  }
  (*prepared)->path = path_text(dest);
  // Copied before the prepared pack is moved away. It is the manifest of the file now in place,
  // not of the source: a conversion drops the signature and names another embedder, and a remount
  // compares the file with what is recorded here.
  PackManifest recorded = (*prepared)->manifest;
  if (auto st = publish_mount(e, std::move(*prepared), true); !st) return fail(st.error());
  auto w = e.lock_writer();
  // signer_recorded is set to 1 even for an unsigned pack, so that the empty key counts as a
  // recorded fact when the pack is mounted again.
  auto st = w->prepare(
      "INSERT OR REPLACE INTO pack_mounts (pack_id, file_name, name, version, content_digest, installed_at, "
      "publisher_pubkey, signer_recorded) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1)");
  if (!st) return fail(st.error());
  st->bind(1, pack_id).bind(2, file_name).bind(3, recorded.name).bind(4, recorded.version);
  st->bind(5, recorded.content_digest).bind(6, now_secs()).bind(7, recorded.publisher_pubkey);
  if (auto done = st->exec(); !done) return fail(done.error());
  return pack_id;
}

Result<bool> uninstall_pack(VelmoraDB& e, const std::string& pack_id) {
  std::string file_name;
  {
    auto w = e.lock_writer();
    auto st = w->prepare("SELECT file_name FROM pack_mounts WHERE pack_id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, pack_id);
    auto has = st->step();
    if (!has) return fail(has.error());
    // An unknown id is not an error: the result is false and nothing is unmounted or removed.
    if (!*has) return false;
    file_name = st->text(0);
  }
  (void)unmount_pack(e, pack_id);
  {
    auto w = e.lock_writer();
    // The row goes before the file. If the delete fails, the file is still there for the row to
    // point at; if the process stops in between, only an unlisted file is left.
    auto st = w->prepare("DELETE FROM pack_mounts WHERE pack_id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, pack_id);
    if (auto done = st->exec(); !done) return fail(done.error());
  }
  if (auto dir = pack_dir(e)) {
    // Only a plain file name inside the directory: a row written by hand cannot send the
    // removal elsewhere.
    if (file_name.find('/') == std::string::npos && file_name.find('\\') == std::string::npos && file_name != ".." &&
        file_name != ".")
      remove_quietly(*dir / file_name);
  }
  return true;
}

Result<std::vector<InstalledPack>> installed_packs(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT pack_id, file_name, name, version, content_digest, installed_at, publisher_pubkey, signer_recorded FROM "
      "pack_mounts ORDER BY installed_at");
  if (!st) return fail(st.error());
  std::vector<InstalledPack> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    // The values fill InstalledPack by position, so the column list, these indexes and the order
    // of the struct's fields must change together.
    out.push_back(InstalledPack{row.text(0), row.text(1), row.opt_text(2), row.opt_text(3), row.opt_text(4),
                                row.real(5), row.opt_text(6), row.int64(7) != 0});
  });
  if (!walked) return fail(walked.error());
  return out;
}

std::vector<RemountOutcome> remount_installed(VelmoraDB& e) {
  std::vector<RemountOutcome> out;
  const auto dir = pack_dir(e);
  if (!dir) return out;
  auto rows = installed_packs(e);
  if (!rows) {
    diag::emit(diag::Level::Warn, kTarget, "could not read installed packs", {diag::f("error", rows.error().message)});
    return out;
  }
  for (const InstalledPack& row : *rows) {
    // Each row gets its own outcome, and a pack that cannot be mounted does not stop the ones
    // after it.
    RemountOutcome o{row.pack_id, false, std::nullopt};
    const fs::path file = *dir / row.file_name;
    std::error_code ec;
    const bool plain_name = row.file_name.find('/') == std::string::npos && row.file_name.find('\\') == std::string::npos;
    if (plain_name) (void)fs::symlink_status(file, ec);
    // A pack that is already mounted counts as a success without its file being opened or compared
    // again.
    if (is_pack_mounted(e.mounted_packs, row.pack_id)) {
      o.mounted = true;
    } else if (!plain_name || ec) {
      o.reason = fmt::format("file {} is missing from {}", row.file_name, path_text(*dir));
    } else {
      // Prepare, compare, publish, in this order: a file that differs from its record is dropped
      // while still unpublished, so it does not join the mounted packs.
      auto prepared = prepare_mount(e, path_text(file), MountOptions{}, false);
      if (!prepared) {
        o.reason = prepared.error().message;
      } else if (auto changed = installed_copy_changed(row, (*prepared)->manifest)) {
        o.reason = fmt::format(
            "installed pack file {} no longer matches what was installed ({}); it was not mounted. Reinstall it with "
            "install_pack() if the change is intended",
            row.file_name, *changed);
      } else if (auto st = publish_mount(e, std::move(*prepared), false); !st) {
        o.reason = st.error().message;
      } else {
        o.mounted = true;
      }
    }
    // The reason is dereferenced below, so each branch above that leaves `mounted` false has to
    // set one.
    if (!o.mounted)
      diag::emit(diag::Level::Warn, kTarget, "installed pack was not re-mounted",
                 {diag::f("pack_id", o.pack_id), diag::f("reason", *o.reason)});
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::size_t> conversion_target_dim(std::string_view embedder_name) {
  if (embedder_name == "potion-base-8M" || embedder_name == "potion-multilingual-128M") return 256;
  if (embedder_name == "potion-base-32M") return 512;
  return std::nullopt;
}

Result<bool> convert_on_install(VelmoraDB& e, const std::string& src, const std::string& dest,
                                const PackManifest& manifest) {
  // Equal dimensions need no conversion, whichever embedder the pack names.
  if (manifest.embedder.dim == e.dim) return false;
  std::optional<EmbedderIdentity> recorded;
  {
    // The lock covers only the identity read and is released before the conversion, which must run
    // with no engine lock held.
    auto w = e.lock_writer();
    auto id = read_embedder_identity(*w);
    if (!id) return fail(id.error());
    recorded = std::move(*id);
  }
  if (!recorded || !recorded->name) return false;
  const auto target = conversion_target_dim(*recorded->name);
  // The recorded embedder must produce the host's own dimension. A 512-dimension pack on a
  // 256-dimension host is converted if the host records "potion-base-8M", but not if it records
  // "potion-base-32M", whose vectors would not fit.
  if (!target || *target != e.dim) return false;
  // Conversion refuses a destination that exists, so whatever is there is removed first.
  if (pack_path_taken(dest)) {
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    if (ec) return fail(err::pack_open_failed(dest, "could not replace existing pack file: " + ec.message()));
  }
  diag::emit(diag::Level::Info, "velmoradb::pack",
             "pack was published in a different embedding space; re-embedding it into this database's space on install",
             {diag::f("pack", manifest.pack_id()), diag::f("from_dim", manifest.embedder.dim), diag::f("to_dim", e.dim),
              diag::f("embedder", *recorded->name)});
  if (auto converted = e.installed.convert_pack_file(src, dest, *recorded->name); !converted)
    return fail(converted.error());
  return true;
}

}  // namespace velmoradb
