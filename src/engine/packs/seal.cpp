#include "engine/packs/seal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/rng.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/index/vec_image.hpp"
#include "engine/packs/signing.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

// The tables whose rows a pack keeps (each pruned to the sealed memories below); every other
// table is emptied.
const std::set<std::string, std::less<>> kKeptTables = {"meta", "memories", "memory_chunks", "memory_mentions",
                                                        "mention_names", "entities"};
// The meta keys a pack keeps: the store's format, read policy and embedding space. Identifiers,
// the wrapped data key, replication and think-cycle bookkeeping stay with the host.
constexpr const char* kKeptMetaKeys =
    "'schema_version', 'status_read_policy', 'provenance_gate_mode', 'active_generation', 'encryption_enabled', "
    "'embedder_name', 'embedder_digest', 'embedder_dim', 'embedder_window_digest', 'embedder_window_chars', "
    "'ranking_feature_epoch'";

// Removes the temporary file (and any journal SQLite left beside it), ignoring failures.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (path.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  }
};

Status exec_sql(Connection& c, const std::string& sql) { return c.exec(sql); }

// Strips the copy to the allow-list, inside one transaction.
Status strip_copy(Connection& c, const std::optional<std::string>& ns) {
  if (auto st = c.exec("BEGIN DEFERRED"); !st) return st;
  auto rollback = [&](Status st) {
    (void)c.exec("ROLLBACK");  // the failure that ends the strip is returned
    return st;
  };
  // Each memory's mentions go before the memory: a deleted memory row would otherwise have its
  // trigger move them into pending_mentions, which the prune below then empties.
  if (ns) {
    for (const char* sql : {"DELETE FROM memory_mentions WHERE memory_id IN (SELECT rowid FROM memories WHERE "
                            "namespace != ?1)",
                            "DELETE FROM memories WHERE namespace != ?1"}) {
      auto del = c.prepare_uncached(sql);
      if (!del) return rollback(fail(del.error()));
      del->bind(1, *ns);
      if (auto st = del->exec(); !st) return rollback(st);
    }
  }
  for (const char* sql : {"DELETE FROM memory_mentions WHERE memory_id IN (SELECT rowid FROM memories WHERE "
                          "consolidation_status = 'tombstoned')",
                          "DELETE FROM memories WHERE consolidation_status = 'tombstoned'"})
    if (auto st = c.exec(sql); !st) return rollback(st);
  const char* prune[] = {
      "DELETE FROM memory_chunks WHERE rid NOT IN (SELECT rid FROM memories)",
      "DELETE FROM memory_mentions WHERE memory_id NOT IN (SELECT rowid FROM memories)",
      "DELETE FROM pending_mentions",
      "DELETE FROM mention_names WHERE name_id NOT IN (SELECT name_id FROM memory_mentions)",
      "DELETE FROM entities WHERE name NOT IN (SELECT name FROM mention_names)",
  };
  for (const char* sql : prune)
    if (auto st = c.exec(sql); !st) return rollback(st);
  if (auto st = exec_sql(c, std::string("DELETE FROM meta WHERE key NOT IN (") + kKeptMetaKeys + ")"); !st)
    return rollback(st);
  // Every other ordinary table is emptied; the full-text index follows memories through its
  // triggers, and its shadow tables belong to it.
  std::vector<std::string> others;
  {
    auto list = c.prepare_uncached(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
        "'memories_fts%' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
    if (!list) return rollback(fail(list.error()));
    Status walked = for_each_row(*list, [&](const Stmt& row) { others.push_back(row.text(0)); });
    if (!walked) return rollback(walked);
  }
  for (const std::string& t : others) {
    if (kKeptTables.contains(t)) continue;
    std::string quoted = "\"";
    for (char ch : t) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += '"';
    if (auto st = c.exec("DELETE FROM " + quoted); !st) return rollback(st);
  }
  return c.exec("COMMIT");
}

// The pack's vector graph, stored beside its rows so that a mount takes it instead of building
// one: the host's own graph caught up to the rows the pack kept, or built from them when too many
// differ, as an open of the pack would. A sealed (encrypted) host gives no image, since no mount
// takes its pack, nor does a manifest of another width than the host's vectors.
Status store_pack_graph(VelmoraDB& e, Connection& c, std::uint64_t dim) {
  if (e.cipher_ptr() != nullptr) return {};
  const auto snap = e.current_search_state();
  if (!snap->index || snap->dim != dim) return {};
  const std::shared_ptr<const HnswIndex> host = snap->index->cold();
  if (host && host->dim() == dim) {
    if (auto st = save_vec_index_image(c, *host, nullptr); !st) return st;
  }
  auto loaded = load_vec_index(c, static_cast<std::size_t>(dim), nullptr);
  if (!loaded) return fail(loaded.error());
  if (loaded->source == VecIndexSource::Image) return {};
  return save_vec_index_image(c, loaded->graph, nullptr);
}

}  // namespace

std::uint64_t constitution_token_estimate(const std::vector<std::string>& rules) {
  std::uint64_t sum = 0;
  for (const std::string& r : rules) sum += r.size() + 1;
  return sum / 4;
}

Result<PackManifest> seal_pack(VelmoraDB& e, const std::string& dest_path, const PackManifest& manifest,
                               const std::optional<std::string>& namespace_) {
  if (pack_path_taken(dest_path)) return fail(err::pack_seal_target_exists(dest_path));
  const std::uint64_t estimate = constitution_token_estimate(manifest.constitution);
  if (estimate > kConstitutionTokenBudget)
    return fail(err::pack_constitution_over_budget(estimate, kConstitutionTokenBudget));
  // A pack is published in the clear and mounting refuses an encrypted one, so a copy of an
  // encrypted store would be ciphertext nobody can mount; writing the texts out decrypted
  // instead would put an encrypted store's content into a plain file behind its owner's back.
  if (e.cipher_ptr() != nullptr)
    return fail(err::invalid_input(
        "seal_pack: this store is encrypted, and a pack is always written in the clear (encrypted packs cannot be "
        "mounted); refusing to write its memories to " + dest_path + ". Seal from an unencrypted store."));

  TempFile tmp;
  tmp.path = fmt::format("{}.sealing-{}-{:016x}", dest_path, static_cast<long>(::getpid()), secure_random_u64());
  {
    auto w = e.lock_writer();
    auto st = w->prepare_uncached("VACUUM INTO ?1");
    if (!st) return fail(st.error());
    st->bind(1, tmp.path);
    if (auto done = st->exec(); !done) return fail(done.error());
  }
  PackManifest out = manifest;
  {
    auto opened = Connection::open(tmp.path, SQLITE_OPEN_READWRITE);
    if (!opened) return fail(err::pack_open_failed(dest_path, opened.error().message));
    Connection& c = *opened;
    PackFileWriter pack(c);
    if (auto st = c.exec("PRAGMA journal_mode = DELETE"); !st) return fail(st.error());
    if (auto st = strip_copy(c, namespace_); !st) return fail(st.error());
    if (auto st = store_pack_graph(e, c, out.embedder.dim); !st) return fail(st.error());
    auto digest = pack_content_digest(c);
    if (!digest) return fail(digest.error());
    out.content_digest = digest->first;
    out.corpus_rows = digest->second;
    out.namespace_ = namespace_;
    if (auto st = store_pack_manifest(pack, out); !st) return fail(st.error());
    if (out.embedder.digest) {
      const EmbedderIdentity id{out.embedder.name, *out.embedder.digest, static_cast<std::size_t>(out.embedder.dim)};
      if (auto st = write_embedder_identity_on(pack, id); !st) return fail(st.error());
    }
    if (auto st = c.exec("VACUUM"); !st) return fail(st.error());
    if (auto st = c.close(); !st) return fail(st.error());
  }
  // link() refuses an existing name, so a file that appeared at the destination meanwhile is
  // never replaced.
  if (::link(tmp.path.c_str(), dest_path.c_str()) != 0) {
    const int err_no = errno;
    if (err_no == EEXIST) return fail(err::pack_seal_target_exists(dest_path));
    return fail(err::pack_open_failed(dest_path, std::strerror(err_no)));
  }
  return out;
}

}  // namespace velmoradb
