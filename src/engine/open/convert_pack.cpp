/*
 * Re-embeds the live memories of a pack into a new file through a private engine, then finishes
 * that file as an unsigned pack. `convert_pack` makes the checks that need no output, and
 * `convert_into` creates and fills `dest`; a failure there returns to `convert_pack`, which
 * removes the file and its companions. The order in `convert_into` matters: the engine must be
 * closed before the file is reopened on a plain connection, and the content digest must match
 * before the new manifest is stored.
 */
#include "engine/open/convert_pack.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "engine/packs/install.hpp"
#include "engine/packs/signing.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {

namespace {

// One source memory, its values copied out so that it outlives the statement and connection it was
// read from. The optional fields keep NULL apart from empty text.
struct SourceRow {
  std::string rid, text, type;
  double importance = 0, valence = 0, half_life = 0;
  std::optional<std::string> metadata;
  std::string namespace_;
  double certainty = 0;
  std::string domain, source;
  std::optional<std::string> emotional_state;
  std::int64_t created_at_unix_micros = 0;
};

// The empty suffix is the database itself, the others its SQLite companions and the engine's lock
// file. Results of `unlink` are ignored, so a name that does not exist does no harm.
void remove_file(const std::string& p) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm", ".lock"}) ::unlink((p + suffix).c_str());
}

// The type is checked before the read because SQLite's own conversion would turn NULL or
// non-numeric text into 0. Integers pass, since a whole number may be stored as one.
Result<double> real_column(const Stmt& row, int col) {
  const int t = row.column_type(col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(err::database("a numeric column of the source is not a number"));
  return row.real(col);
}

// Loads every row into memory before the first is embedded; one malformed row fails the whole
// read.
Result<std::vector<SourceRow>> read_source_rows(const std::string& src) {
  auto pc = PackConnection::open(src);
  if (!pc) return fail(pc.error());
  Connection& conn = pc->conn();
  auto st = conn.prepare_uncached(
      "SELECT rid, text, type, importance, valence, half_life, metadata, namespace, certainty, domain, source, "
      "emotional_state, created_at_unix_micros FROM memories WHERE consolidation_status != 'tombstoned' ORDER BY rid");
  if (!st) return fail(st.error());
  std::vector<SourceRow> rows;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    // Positions in the SELECT above: rid, text, type, namespace, domain, source. Reordering that
    // list means changing these numbers and each index below.
    for (int col : {0, 1, 2, 7, 9, 10})
      if (row.column_type(col) != SQLITE_TEXT) return fail(err::database("a text column of the source is not text"));
    SourceRow r;
    r.rid = row.text(0);
    r.text = row.text(1);
    r.type = row.text(2);
    auto imp = real_column(row, 3), val = real_column(row, 4), hl = real_column(row, 5), cert = real_column(row, 8);
    if (!imp || !val || !hl || !cert) return fail(err::database("a numeric column of the source is not a number"));
    r.importance = *imp;
    r.valence = *val;
    r.half_life = *hl;
    r.certainty = *cert;
    if (row.column_type(6) != SQLITE_TEXT && row.column_type(6) != SQLITE_NULL)
      return fail(err::database("a metadata column of the source is neither text nor NULL"));
    r.metadata = row.opt_text(6);
    r.namespace_ = row.text(7);
    r.domain = row.text(9);
    r.source = row.text(10);
    r.emotional_state = row.opt_text(11);
    if (row.column_type(12) != SQLITE_INTEGER) return fail(err::database("created_at_unix_micros is not an integer"));
    r.created_at_unix_micros = row.int64(12);
    rows.push_back(std::move(r));
    return {};
  });
  if (!walked) return fail(walked.error());
  return rows;
}

// Steps 5 to 20 of a conversion, `dest` created; the caller removes it on failure.
Result<PackManifest> convert_into(const std::string& src, const std::string& dest, const std::string& embedder_name,
                                  std::size_t target_dim, const PackManifest& source) {
  // Declared outside the block because it outlives the private engine: read back from its store,
  // then written into the finished pack.
  EmbedderIdentity identity;
  {
    // `open_inner` skips `finish_open`, which would attach a default embedder by width (at 256,
    // "potion-base-8M") and remount installed packs. No key is passed, so the output is not
    // encrypted.
    auto opened = open_inner(dest, target_dim, std::nullopt);
    if (!opened) return fail(opened.error());
    std::unique_ptr<VelmoraDB> engine = std::move(*opened);
    // Must precede the first `embed`, as `open_inner` attaches no embedder.
    if (auto st = set_embedder_named(*engine, embedder_name); !st) return fail(st.error());
    auto rows = read_source_rows(src);
    if (!rows) return fail(rows.error());
    for (SourceRow& r : *rows) {
      auto vec = embed(*engine, r.text);
      if (!vec) return fail(vec.error());
      RecordWithRidInput in;
      in.rid = r.rid;
      in.text = r.text;
      in.memory_type = r.type;
      in.importance = r.importance;
      in.valence = r.valence;
      in.half_life = r.half_life;
      // Metadata that does not parse fails the conversion: carried on as {} it would be lost
      // from the converted pack without a word.
      nlohmann::json meta = nlohmann::json::object();
      // NULL metadata stays the empty object; the non-throwing parse reports bad text as a
      // discarded value.
      if (r.metadata) {
        meta = nlohmann::json::parse(*r.metadata, nullptr, false);
        if (meta.is_discarded())
          return fail(err::database(fmt::format("the metadata of source memory {} is not JSON", r.rid)));
      }
      in.metadata = std::move(meta);
      in.embedding = std::move(*vec);
      in.namespace_ = r.namespace_;
      in.certainty = r.certainty;
      in.domain = r.domain;
      in.source = r.source;
      in.emotional_state = r.emotional_state;
      in.created_at_unix_micros = r.created_at_unix_micros;
      in.embedding_model = embedder_name;
      in.admission = RidAdmission::Admitted;
      if (auto st = record_with_rid(*engine, in); !st) return fail(st.error());
    }
    std::optional<EmbedderIdentity> recorded;
    {
      // The writer guard ends with this block: `close_engine` takes the writer lock itself.
      auto w = engine->lock_writer();
      auto id = read_embedder_identity(*w);
      if (!id) return fail(id.error());
      recorded = std::move(*id);
    }
    if (!recorded)
      return fail(err::invalid_input(
          "re-embedding left no durable embedder identity; the converted pack could not prove its space to any host"));
    identity = std::move(*recorded);
    // `close_engine` refuses a shared engine, so ownership moves into one fresh reference. It also
    // applies pending closing writes and stops the threads before the file is reopened.
    EngineRef shared(std::move(engine));
    if (auto st = close_engine(shared); !st) return fail(st.error());
    // The private engine's store lock file: no other process has a reason to open a conversion's
    // output while it is written, and the pack must not travel with a companion file.
    ::unlink((dest + ".lock").c_str());
  }
  auto opened = Connection::open_rw(dest);
  if (!opened) return fail(err::pack_open_failed(dest, opened.error().message));
  Connection& conn = *opened;
  // The engine left the file in WAL mode; switching back folds the log into the main file, so the
  // pack is a single file.
  if (auto st = conn.exec("PRAGMA journal_mode = DELETE"); !st) return fail(st.error());
  auto digest = pack_content_digest(conn);
  if (!digest) return fail(digest.error());
  // A source manifest that declares no digest is refused here too.
  if (!source.content_digest || *source.content_digest != digest->first) {
    return fail(err::invalid_input(fmt::format(
        "content digest changed during conversion ({} rows): re-embedding must not alter any rid or text. Refusing "
        "to write a pack that no longer matches what the publisher sealed.",
        digest->second)));
  }
  PackManifest out = source;
  out.embedder = PackEmbedder{identity.name, identity.digest, identity.dim};
  // Key and signature belong to the source's manifest, and this one names another embedder.
  out.publisher_pubkey.reset();
  out.signature.reset();
  // Taken from `source`, because `out.embedder` already names the new model.
  out.reembedded_from = source.embedder.digest;
  PackFileWriter pack(conn);
  if (auto st = store_pack_manifest(pack, out); !st) return fail(st.error());
  if (auto st = write_embedder_identity_on(pack, identity); !st) return fail(st.error());
  // Runs after the last write, so pages freed by earlier writes are not left in the pack.
  if (auto st = conn.exec("VACUUM"); !st) return fail(st.error());
  // Closed explicitly so that a failing close fails the conversion.
  if (auto st = conn.close(); !st) return fail(st.error());
  return out;
}

}  // namespace

Result<PackManifest> convert_pack(const std::string& src, const std::string& dest, const std::string& embedder_name) {
  // Must come first: the cleanup at the end deletes `dest`, and this check keeps it from deleting
  // a file that was there before.
  if (pack_path_taken(dest)) return fail(err::pack_seal_target_exists(dest));
  auto manifest = read_pack_manifest(src);
  if (!manifest) return fail(manifest.error());
  const auto target = conversion_target_dim(embedder_name);
  if (!target)
    return fail(err::invalid_input(fmt::format(
        "unknown embedder name {}; cannot convert a pack into an embedding space whose dimension is unknown",
        quote_pack_value(embedder_name))));
  // Only widths are compared: 64 to 256 goes on, 256 to 256 is refused whichever models are
  // involved.
  if (manifest->embedder.dim == *target)
    return fail(err::invalid_input(fmt::format("pack is already {}-dimensional; conversion would be a no-op", *target)));
  // The source's signature and digest are checked before anything is written: a conversion
  // drops the signature, so it must never turn a pack whose signature fails into an unsigned
  // one that looks clean.
  if (auto sig = verify_pack_signature(*manifest, manifest->pack_id()); !sig) return fail(sig.error());
  {
    auto pc = PackConnection::open(src);
    if (!pc) return fail(pc.error());
    // Compared before converting, so that an altered source is reported as such and not as a
    // digest that changed during conversion.
    if (manifest->content_digest) {
      auto digest = pack_content_digest(pc->conn());
      if (!digest) return fail(digest.error());
      if (digest->first != *manifest->content_digest)
        return fail(err::pack_manifest_malformed(
            src, fmt::format("content digest mismatch: manifest declares {}, file hashes to {} \u2014 the pack has "
                             "been modified since sealing",
                             *manifest->content_digest, digest->first)));
    }
  }
  auto out = convert_into(src, dest, embedder_name, *target, *manifest);
  if (!out) remove_file(dest);
  return out;
}

}  // namespace velmoradb
