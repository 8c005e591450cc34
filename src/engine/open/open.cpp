#include "engine/open/open.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "base/decimal.hpp"
#include "base/diag.hpp"
#include "base/heap.hpp"
#include "base/rng.hpp"
#include "base/threads.hpp"
#include "embedder/builtin.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/conflicts/conflict_seed.hpp"
#include "engine/engine.hpp"
#include "engine/recall/state/capture.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "engine/index/vec_image.hpp"
#include "engine/open/convert_pack.hpp"
#include "engine/packs/install.hpp"
#include "engine/recall/closing_writes.hpp"
#include "engine/store/registries.hpp"
#include "engine/store/migrations.hpp"
#include "engine/store/full_text_hold.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/store_file_check.hpp"
#include "engine/store/store_lock.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

constexpr const char* kTarget = "velmoradb::engine";
// temp_store=MEMORY: a statement inside a batch's transaction keeps a statement journal (to
// undo itself alone), and SQLite spills one past 64 KiB to a temporary file; each record of a
// batch touches enough index pages to cross that, so every row cost a round of file writes.
constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; "
    "PRAGMA wal_autocheckpoint=1000; PRAGMA temp_store=MEMORY;";
// Read connections do not map the database file. SQLite drops a connection's whole mapping at
// the first read after any commit (it cannot tell whether the file shrank), so with recall's own
// closing writes every recall unmapped and remapped the file once per read connection: each
// unmap flushes the TLB of every core running one of the process's threads, and every page is
// faulted in again. Pages copied into the connection's page cache cost less than that.
// Read connections refuse every write (query_only): the writer connection, under its guard, is
// the one way to change the store, and a write slipped onto a reader would bypass the writer
// lock and everything ordered by it.
constexpr const char* kReaderPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA "
    "query_only=1;";

// Database "reading meta <key>: <SQLite's message>" for a failed prepare or step.
EngineError meta_read_error(Connection& conn, std::string_view key) {
  return err::from_sqlite(sqlite3_extended_errcode(conn.raw()),
                          fmt::format("reading meta {}: {}", key, sqlite3_errmsg(conn.raw())));
}

// The stored schema version: `readable` false when there is none (no meta table, no row). A
// value that is present but not a number is reported separately: replaying every migration
// over a store of unknown shape would run the destructive ones (dropping recall_demand,
// resetting the learned weights), so the open refuses instead.
struct StoredVersion {
  bool readable = false;
  std::optional<std::int32_t> value;
  std::string raw;
};

// A meta table that exists but cannot be read is an error, never "no version": that would
// skip the migrations and stamp the current version over a store of an older shape.
Result<StoredVersion> read_schema_version(Connection& conn) {
  StoredVersion out;
  auto has_meta = query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'");
  if (!has_meta) return fail(meta_read_error(conn, "schema_version"));
  if (has_meta->value_or(0) == 0) return out;
  auto st = conn.prepare_uncached("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!st) return fail(meta_read_error(conn, "schema_version"));
  auto row = st->step();
  if (!row) return fail(meta_read_error(conn, "schema_version"));
  if (!*row) return out;
  out.readable = true;
  out.raw = st->text(0);
  if (auto v = parse_unsigned(out.raw, std::numeric_limits<std::int32_t>::max()))
    out.value = static_cast<std::int32_t>(*v);
  return out;
}

Result<bool> probe_fresh(Connection& conn) {
  auto v = query_int(conn, "SELECT COUNT(*) = 0 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

// A failed read is an error: taken as "no reembed in flight" it would leave the staged
// vectors of an interrupted reembed in place and the crash undecided.
Status recover_reembed(Connection& conn, std::uint64_t active_generation) {
  std::optional<std::string> raw;
  {
    auto st = conn.prepare_uncached("SELECT value FROM meta WHERE key = 'reembed_state'");
    if (!st) return fail(meta_read_error(conn, "reembed_state"));
    auto row = st->step();
    if (!row) return fail(meta_read_error(conn, "reembed_state"));
    if (!*row) return {};
    raw = st->opt_text(0);
  }
  if (!raw) return {};
  nlohmann::json state = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return {};
  auto git = state.find("generation");
  if (git == state.end() || !git->is_number_unsigned()) return {};
  const std::uint64_t gen = git->get<std::uint64_t>();
  std::string phase = "Probing";
  if (auto pit = state.find("phase"); pit != state.end() && pit->is_string()) phase = pit->get<std::string>();

  const double now = now_secs();
  if (auto s = conn.exec("UPDATE memories SET embedding_new = NULL, embedding_new_model = NULL WHERE embedding_new "
                         "IS NOT NULL");
      !s)
    return s;
  if (auto s = conn.exec("DELETE FROM meta WHERE key = 'reembed_state'"); !s) return s;

  const bool committed = active_generation >= gen;
  const std::string decision = committed ? "completed_durable" : "discarded_staging";
  const std::string phase_row = committed ? "Completed" : "Aborted";
  const std::string reason =
      committed ? fmt::format("crash at phase {}; SQL swap committed (active_generation={} >= "
                              "in_flight_generation={}); SearchState rebuilt at new generation",
                              phase, active_generation, gen)
                : fmt::format("crash at phase {}; SQL swap not committed (active_generation={} < "
                              "in_flight_generation={})",
                              phase, active_generation, gen);
  // Keys already sort in the required order; ordered_json keeps that explicit.
  nlohmann::ordered_json payload;
  payload["active_generation_after"] = active_generation;
  payload["reason"] = reason;
  payload["recovery"] = decision;
  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const std::exception& ex) {
    return fail(err::serialization(ex.what()));
  }
  auto ins = conn.prepare_uncached(
      "INSERT INTO reembed_events (generation, phase, timestamp, payload_json) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return fail(ins.error());
  ins->bind(1, gen).bind(2, phase_row).bind(3, now).bind(4, payload_text);
  if (auto s = ins->exec(); !s) return s;
  const std::string summary = committed ? fmt::format("completed_durable (gen {} phase {})", gen, phase)
                                        : fmt::format("discarded_staging (in-flight gen {} phase {})", gen, phase);
  diag::emit(diag::Level::Warn, "velmoradb::reembed::recovery",
             "open(): in-flight reembed detected; applied crash-recovery decision", {diag::f("summary", summary)});
  return {};
}

Result<std::uint32_t> load_node_id(Connection& conn) {
  auto stored = meta_get(conn, "node_id");
  if (!stored) return fail(stored.error());
  if (*stored) {
    if (auto v = parse_unsigned(**stored, std::numeric_limits<std::uint32_t>::max()))
      return static_cast<std::uint32_t>(*v);
    // Unparsable: a fresh id for this open only; the stored text is left as it is.
    return secure_random_u32();
  }
  const std::uint32_t id = secure_random_u32();
  auto st = conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('node_id', ?1)");
  if (!st) return fail(st.error());
  st->bind(1, std::to_string(id));
  if (auto s = st->exec(); !s) return fail(s.error());
  return id;
}

// Whether the store already holds sealed-column data (memory text, metadata or vectors).
Result<bool> holds_sealable_rows(Connection& conn) {
  auto v = query_int(conn,
                     "SELECT EXISTS(SELECT 1 FROM memories) OR EXISTS(SELECT 1 FROM memory_chunks)");
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

Result<std::optional<FieldCipher>> setup_encryption(Connection& conn,
                                                    std::optional<std::span<const std::uint8_t, 32>> master_key) {
  if (master_key) {
    auto wrapped = meta_get(conn, "encrypted_dek");
    if (!wrapped) return fail(wrapped.error());
    if (!*wrapped) {
      // Switching a plaintext store that already holds memories to encrypted would leave its
      // existing text and vectors unreadable under the cipher (and the store unopenable
      // without the key), so only a store without memory rows may be switched here.
      auto has_rows = holds_sealable_rows(conn);
      if (!has_rows) return fail(has_rows.error());
      if (*has_rows)
        return fail(err::encryption(
            "database holds unencrypted memories; refusing to enable encryption on it (open it without an "
            "encryption_key, or copy its memories into a new encrypted store)"));
    }
    SecretKey master(*master_key);
    return open_data_key(conn, &master);
  }
  return open_data_key(conn, nullptr);
}


// The width of the oldest stored vector: the width the store was created at. Nothing when the
// store holds no vector; then there is nothing an open at another width could miss.
Result<std::optional<std::size_t>> stored_vector_width(Connection& conn, const FieldCipher* cipher) {
  auto st = conn.prepare_uncached(
      "SELECT embedding, storage_tier FROM memories WHERE embedding IS NOT NULL ORDER BY rowid LIMIT 1");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::size_t>{};
  if (st->column_type(0) != SQLITE_BLOB) return fail(err::database("stored embedding is not a blob"));
  auto tier = parse_storage_tier(st->text(1));
  if (!tier) return fail(tier.error());
  auto vec = decode_stored_vector(st->blob_view(0), *tier, cipher);
  if (!vec) return fail(vec.error());
  return std::optional<std::size_t>(vec->size());
}

Status check_stored_width(Connection& conn, const std::string& path, std::size_t dim, const FieldCipher* cipher) {
  auto stored = stored_vector_width(conn, cipher);
  if (!stored) return fail(error_at_path(stored.error(), path));
  if (!*stored || **stored == dim) return {};
  return fail(err::invalid_input(fmt::format(
      "store {} holds {}-dimension vectors, the width it was created at, and cannot be opened with "
      "embedding_dim={}: recall would miss every memory stored at {}. Open it with embedding_dim={}, or with "
      "VelmoraDB.with_default(path), which reads the width from the store",
      path, **stored, dim, **stored, **stored)));
}

Status check_open_arguments(const std::string& path, std::size_t dim) {
  if (path.find('\0') != std::string::npos)
    return fail(err::invalid_input("the database path holds a NUL byte; SQLite would cut it there and open another file"));
  if (dim == 0 || dim > kMaxEmbeddingDim)
    return fail(err::invalid_input(
        fmt::format("embedding_dim must be between 1 and {}, got {}", kMaxEmbeddingDim, dim)));
  return {};
}

std::optional<Blake3Digest> key_digest_of(std::optional<std::span<const std::uint8_t, 32>> master_key) {
  if (!master_key) return std::nullopt;
  return blake3(ByteView(master_key->data(), master_key->size()));
}

// The engine this process already has open on the file `path` names, or none. A database with
// no file has none. Another process holding the file is the open's own refusal, reported here
// already.
Result<EngineRef> engine_open_on(const std::string& path) {
  if (is_memory_path(path)) return EngineRef{};
  auto probe = Connection::open_rw(path);
  if (!probe) return EngineRef{};  // the open proper reports it, with the path
  const char* file = sqlite3_db_filename(probe->raw(), "main");
  if (file == nullptr || *file == '\0') return EngineRef{};
  auto lock = acquire_store_lock(file);
  if (!lock) return fail(lock.error());
  return (*lock)->engine();
}

// Hands out the engine already open on the file when it was opened as this open asks; a second
// engine would build its own caches and indexes and miss every write of the first.
Result<EngineRef> open_or_share(const std::string& path, std::size_t dim,
                                std::optional<std::span<const std::uint8_t, 32>> master_key) {
  if (auto s = check_open_arguments(path, dim); !s) return fail(s.error());
  auto open = engine_open_on(path);
  if (!open) return fail(open.error());
  const std::optional<Blake3Digest> key_digest = key_digest_of(master_key);
  if (EngineRef existing = std::move(*open)) {
    if (existing->dim != dim)
      return fail(err::invalid_input(fmt::format(
          "store {} is already open in this process at embedding_dim={} and cannot be opened again at "
          "embedding_dim={}; use the open object, or pass embedding_dim={}",
          path, existing->dim, dim, existing->dim)));
    if (existing->master_key_digest != key_digest)
      return fail(err::invalid_input(fmt::format(
          "store {} is already open in this process {}; it cannot be opened again {}: close the open object first",
          path, existing->master_key_digest ? "with an encryption key" : "without an encryption key",
          key_digest ? "with another encryption key" : "without its encryption key")));
    return existing;
  }
  auto engine = open_inner(path, dim, master_key);
  if (!engine) return fail(engine.error());
  (*engine)->master_key_digest = key_digest;
  finish_open(**engine);
  EngineRef shared(std::move(*engine));
  if (shared->store_lock) shared->store_lock->set_engine(shared);
  return shared;
}

// Whether the last failure of `conn` was SQLite failing to make the write-ahead log's
// shared-memory index (its file is written before the first read; a full disk refuses that).
bool wal_index_unavailable(Connection& conn) {
  const int rc = sqlite3_extended_errcode(conn.raw());
  return rc == SQLITE_IOERR_SHMSIZE || rc == SQLITE_IOERR_SHMOPEN || rc == SQLITE_IOERR_SHMMAP || rc == SQLITE_FULL;
}

Result<Connection> open_reader(const std::string& path) {
  auto conn = Connection::open_rw(path);
  if (!conn) return fail(conn.error());
  if (auto s = conn->exec(kReaderPragmas); !s) return fail(s.error());
  return conn;
}

// The writer connection as the open's first steps leave it, with what they learnt of the file.
struct OpenedWriter {
  // Declared before the connection, so that on a failed open the connection closes while the
  // lock still keeps other processes out.
  std::shared_ptr<StoreLock> store_lock;
  Connection conn;
  bool wal_index_in_memory = false;  // no shared-memory index could be made: no read pool
  bool in_wal = false;
  int checkpoint_threshold = 0;  // the automatic checkpoint's threshold as the pragmas left it
};

// Opens the writer, takes the store lock, checks that the file is new or ours, and sets the
// writer's pragmas. Nothing is written before the file is known to be new or ours.
Result<OpenedWriter> open_writer(const std::string& path) {
  OpenedWriter out;
  auto writer = Connection::open_rw(path);
  if (!writer) {
    if (!path.starts_with("file:"))
      if (auto why = unwritable_reason(path)) return fail(unwritable_store(path, *why));
    return fail(error_at_path(writer.error(), path));
  }
  out.conn = std::move(*writer);
  Connection& conn = out.conn;
  // SQLite falls back to reading a file it may not write; every step of the open writes.
  if (sqlite3_db_readonly(conn.raw(), "main") == 1) {
    const char* file = sqlite3_db_filename(conn.raw(), "main");
    auto why = file != nullptr && *file != '\0' ? unwritable_reason(file) : std::nullopt;
    return fail(unwritable_store(path, why.value_or("SQLite could open it for reading only")));
  }
  // One process per store file, from before the first read: see store_lock.hpp. A database
  // with no file (in memory, or SQLite's private temporary one) has nothing to share.
  if (const char* file = sqlite3_db_filename(conn.raw(), "main"); file != nullptr && *file != '\0') {
    auto lock = acquire_store_lock(file);
    if (!lock) return fail(lock.error());
    out.store_lock = std::move(*lock);
    // Before SQLite's first read, which would delete a log that another store still writes.
    if (auto s = check_no_orphaned_log(file, path); !s) return fail(s.error());
  }
  // Nothing is written before the file is known to be new or ours: the WAL switch below
  // already rewrites the header of whatever file this is.
  if (auto s = conn.exec("PRAGMA busy_timeout=5000;"); !s) return fail(error_at_path(s.error(), path));
  // The first read of a store in WAL mode makes the log's shared-memory index, a file that must
  // be written: on a full disk that read fails, and the store could not even be read. Then the
  // index is kept in this process's memory instead (exclusive locking, which only this process
  // uses anyway) and the read pool stays empty, since no other connection could read beside it.
  if (auto s = check_store_file(conn, path); !s) {
    if (!wal_index_unavailable(conn)) return fail(s.error());
    auto again = Connection::open_rw(path);
    if (!again) return fail(error_at_path(again.error(), path));
    conn = std::move(*again);
    if (auto e = conn.exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA busy_timeout=5000;"); !e)
      return fail(error_at_path(e.error(), path));
    if (auto c = check_store_file(conn, path); !c) return fail(c.error());
    out.wal_index_in_memory = true;
    diag::emit(diag::Level::Warn, kTarget,
               "the write-ahead log's shared-memory index cannot be created (disk full?); the store is opened with "
               "the index in memory and no read pool",
               {diag::f("path", path)});
  }
  if (auto s = conn.exec(kWriterPragmas); !s) return fail(error_at_path(s.error(), path));

  // Journal mode.
  std::string mode;
  if (auto m = query_text(conn, "PRAGMA journal_mode"); m && *m) mode = **m;
  if (mode != "wal" && path != ":memory:")
    diag::emit(diag::Level::Warn, kTarget, "SQLite journal_mode pragma did not take effect",
               {diag::f("expected", "wal"), diag::f("actual", mode), diag::f("path", path)});
  out.in_wal = mode == "wal";
  // The background checkpoints take the threshold over once the engine stands.
  if (auto v = query_int(conn, "PRAGMA wal_autocheckpoint"); v && *v) out.checkpoint_threshold = static_cast<int>(**v);
  return out;
}

// The stored version read before this open touches the schema, the versioned migrations (only
// when the version is known), the base schema, the built-in seeds, the schema version (never
// lowered) and the meta defaults.
Status bring_schema_up(Connection& conn) {
  auto read_version = read_schema_version(conn);
  if (!read_version) return fail(read_version.error());
  const StoredVersion version = std::move(*read_version);
  auto fresh = probe_fresh(conn);
  const bool is_fresh = fresh && *fresh;
  if (version.readable && (!version.value || *version.value < 0))
    return fail(err::database(fmt::format(
        "meta schema_version '{}' is not a valid version number; refusing to open a store of unknown shape "
        "(replaying every migration would drop or reset stored data)",
        version.raw)));

  if (version.readable) {
    if (auto s = run_migrations(conn, *version.value); !s) return fail(s.error());
  }
  if (auto s = conn.exec(base_schema()); !s) return fail(s.error());
  if (auto s = put_full_text_hold_in_place(conn); !s) return fail(s.error());
  if (auto s = clear_left_full_text_hold(conn); !s) return fail(s.error());

  if (auto s = seed_substitution_categories(conn); !s) return fail(s.error());
  if (auto s = seed_move_registries(conn); !s) return fail(s.error());

  {
    // Written only when it changes: an open with nothing to change writes nothing, so that it
    // succeeds on a full disk.
    const std::int32_t stored = version.readable ? *version.value : 0;
    const std::string wanted = std::to_string(std::max<std::int32_t>(stored, kSchemaVersion));
    auto current = meta_get(conn, "schema_version");
    if (!current) return fail(current.error());
    if (*current != wanted) {
      auto st = conn.prepare_uncached("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)");
      if (!st) return fail(st.error());
      st->bind(1, wanted);
      if (auto s = st->exec(); !s) return fail(s.error());
    }
  }

  if (!version.readable) {
    if (auto s = conn.exec("INSERT OR IGNORE INTO meta (key, value) VALUES ('status_read_policy', "
                           "'exclude_superseded')");
        !s)
      return fail(s.error());
  }
  {
    auto st = conn.prepare_uncached("INSERT OR IGNORE INTO meta (key, value) VALUES ('provenance_gate_mode', ?1)");
    if (!st) return fail(st.error());
    st->bind(1, is_fresh ? "enforce" : "warn");
    if (auto s = st->exec(); !s) return fail(s.error());
  }
  if (auto s = conn.exec("INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0')"); !s)
    return fail(s.error());
  return {};
}

// Whether the stored schema version is this release's own (no migration to run); false when
// it cannot be read.
bool stored_version_is_current(Connection& conn) {
  auto version = read_schema_version(conn);
  return version && version->readable && version->value && *version->value == kSchemaVersion;
}

// The store's actor id, made and stored on the first open.
Result<std::string> load_actor_id(Connection& conn) {
  auto stored = meta_get(conn, "actor_id");
  if (!stored) return fail(stored.error());
  if (*stored) return std::move(**stored);
  std::string actor_id = new_uuid_v7();
  auto st = conn.prepare_uncached("INSERT OR REPLACE INTO meta (key, value) VALUES ('actor_id', ?1)");
  if (!st) return fail(st.error());
  st->bind(1, actor_id);
  if (auto s = st->exec(); !s) return fail(s.error());
  return actor_id;
}

// The active generation (0 when unset). Read as 0, a garbled value would make the crash
// recovery discard a committed reembed and open the store at the old generation: Database.
Result<std::uint64_t> load_active_generation(Connection& conn) {
  auto stored = meta_get(conn, "active_generation");
  if (!stored) return fail(stored.error());
  if (!*stored) return std::uint64_t{0};
  const auto parsed = parse_unsigned(**stored);
  if (!parsed)
    return fail(err::database(fmt::format("meta active_generation '{}' is not a valid generation number", **stored)));
  return *parsed;
}

// The best-effort possessive-alias backfill, its inserts committed together: one commit per
// alias made the first open after an import write a log frame set for each one. A failed
// statement ends it as before, and what it inserted until then stays.
void backfill_possessive_aliases(Connection& conn) {
  auto together = SavepointGuard::begin(conn, "velmoradb_alias_backfill");
  (void)migrate_possessive_aliases(conn);  // best effort: the graph is built without the aliases
  // Best effort as well: a failed commit leaves the aliases to the next open's backfill.
  if (!together) return;
  if (Status released = together->release(); !released)
    diag::emit(diag::Level::Warn, kTarget, "possessive-alias backfill not committed; the next open retries",
               {diag::f("error", released.error().message)});
}

// The entity graph (after the alias backfill) and the active sessions.
Status load_graph_and_sessions(Connection& conn, VelmoraDB& engine) {
  backfill_possessive_aliases(conn);
  auto gi = build_graph_index(conn);
  if (!gi) return fail(gi.error());
  engine.graph_index.replace(std::move(*gi));
  auto sessions = load_active_sessions(conn);
  if (!sessions) return fail(sessions.error());
  engine.active_sessions.replace_all(*sessions);
  return {};
}

// One load of the open run beside the others: `body` on a read connection of its own, on a
// thread of its own (on this one when the platform refuses a thread). What it throws is kept
// for the caller to throw again after the join, as if the load had run on the caller's thread.
template <class Out>
class SideLoad {
 public:
  template <class Body>
  SideLoad(std::string name, const std::string& path, Body body) {
    auto run = [this, &path, body]() {
      try {
        auto reader = open_reader(path);
        if (!reader) {
          out_.emplace(fail(error_at_path(reader.error(), path)));
          return;
        }
        out_.emplace(body(*reader));
      } catch (...) {
        thrown_ = std::current_exception();
      }
    };
    try {
      thread_ = start_named_thread(std::move(name), run);
    } catch (const std::system_error&) {
      run();
    }
  }
  SideLoad(const SideLoad&) = delete;
  SideLoad& operator=(const SideLoad&) = delete;
  ~SideLoad() { join(); }
  // The load's result, once it ended.
  Out take() {
    join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    return std::move(*out_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Out> out_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

// The open's loads of the store's contents, which read separate tables: the record metadata
// cache (with every stored row known by rowid before the first full-text recall: the
// full-text readers name their matches by rowid and would otherwise read the rids of the rows
// they had not met yet during the first recalls after an open), the vector graph (the stored
// links image when it proves to be the graph of the stored vectors, else the graph built from
// them) and the entity graph with the active sessions. On a file in WAL mode the cache and
// the vector graph are each read on a read connection and thread of their own while the
// entity graph is built on the writer (its alias backfill writes); in memory, or where readers
// cannot read beside the writer, one after another on the writer. All are joined before this
// returns, and an error is the first one in the order cache, vectors, entity graph. A vector
// graph not taken whole from the image is then stored on the writer, so that an open after a
// kill finds an image to catch up from (a failed save costs only that), and an image proven
// current is stamped so (vec_image.hpp), so that the next open needs no comparison.
Result<HnswIndex> load_contents(OpenedWriter& opened, const std::string& path, std::size_t dim,
                                bool watch_in_place, VelmoraDB& engine) {
  Connection& conn = opened.conn;
  const FieldCipher* cipher = engine.cipher_ptr();
  const bool in_memory = is_memory_path(path);
  std::optional<Result<LoadedRecords>> records;
  std::optional<Result<LoadedVecIndex>> vectors;
  Status graph_loaded;
  if (in_memory || !opened.in_wal || opened.wal_index_in_memory) {
    records.emplace(load_record_rows(conn, cipher));
    if (*records) vectors.emplace(load_vec_index(conn, dim, cipher, watch_in_place));
    if (*records && *vectors) graph_loaded = load_graph_and_sessions(conn, engine);
  } else {
    SideLoad<Result<LoadedRecords>> cache_load("velmoradb-opmc", path,
                                               [cipher](Connection& c) { return load_record_rows(c, cipher); });
    SideLoad<Result<LoadedVecIndex>> vector_load("velmoradb-opvec", path, [cipher, dim, watch_in_place](Connection& c) {
      return load_vec_index(c, dim, cipher, watch_in_place);
    });
    graph_loaded = load_graph_and_sessions(conn, engine);
    records.emplace(cache_load.take());
    vectors.emplace(vector_load.take());
  }
  if (!*records) return fail(std::move(records->error()));
  if (!vectors) return fail(err::database("open: the vector graph was not loaded"));
  if (!*vectors) return fail(std::move(vectors->error()));
  if (!graph_loaded) return fail(std::move(graph_loaded.error()));
  engine.meta_cache.install_rows(std::move(**records));

  LoadedVecIndex& loaded = **vectors;
  if (!in_memory) {
    if (loaded.source != VecIndexSource::Image) {
      if (Status saved = save_vec_index_image(conn, loaded.graph, cipher, loaded.rows_changes); !saved)
        diag::emit(diag::Level::Warn, kTarget, "vec index image not saved", {diag::f("reason", saved.error().message)});
    } else if (!loaded.stamped) {
      if (Status stamped = stamp_vec_index_image(conn, loaded.rows_changes); !stamped)
        diag::emit(diag::Level::Warn, kTarget, "vec index image not stamped",
                   {diag::f("reason", stamped.error().message)});
    }
  }
  return std::move(loaded.graph);
}

// VELMORADB_READ_POOL read connections (none in memory, or with the log's index in memory).
Status open_read_pool(const std::string& path, bool wal_index_in_memory, VelmoraDB& engine) {
  const std::size_t pool_size = wal_index_in_memory ? 0 : read_pool_size_setting(path);
  for (std::size_t slot_idx = 0; slot_idx < pool_size; ++slot_idx) {
    auto reader = open_reader(path);
    if (!reader) return fail(error_at_path(reader.error(), path));
    auto slot = std::make_unique<ReadSlot>();
    slot->conn = std::move(*reader);
    engine.read_pool.push_back(std::move(slot));
  }
  if (pool_size > 0)
    diag::emit(diag::Level::Info, kTarget, "velmoradb-core: read connection pool initialized",
               {diag::f("pool_size", pool_size)});
  return {};
}

// The pending backlog, the status-read policy, the provenance gate and whether an embedder
// identity is recorded, as meta and the op-log hold them.
Status load_policies(Connection& conn, VelmoraDB& engine) {
  auto pending = count_pending_ops(conn);
  if (!pending) return fail(pending.error());
  engine.pending_ops.store(*pending);
  {
    auto stored = meta_get(conn, "status_read_policy");
    if (!stored) return fail(stored.error());
    engine.exclude_superseded.store(*stored && **stored == "exclude_superseded");
  }
  {
    auto stored = meta_get(conn, "provenance_gate_mode");
    if (!stored) return fail(stored.error());
    auto mode = parse_provenance_gate_mode(stored->value_or("warn"));
    if (!mode) return fail(mode.error());
    engine.provenance_gate.store(static_cast<std::uint8_t>(*mode));
  }
  auto digest = meta_get(conn, "embedder_digest");
  if (!digest) return fail(digest.error());
  engine.identity_recorded.store(digest->has_value());
  return {};
}

// The recorded embedder identity, kept only when its width matches this open.
Result<std::optional<EmbedderIdentity>> kept_embedder_identity(Connection& conn, std::size_t dim) {
  auto identity = read_embedder_identity(conn);
  if (!identity) return fail(identity.error());
  if (*identity && (*identity)->dim == dim) return std::optional<EmbedderIdentity>(**identity);
  return std::optional<EmbedderIdentity>();
}

// What the engine value's own code and the lower modules call in the modules above them.
void install_calls(VelmoraDB& engine) {
  engine.installed = VelmoraDB::InstalledCalls{
      .apply_closing_writes = apply_closing_writes,
      .save_image_at_drop = save_vec_index_at_close,
      .convert_pack_file = [](const std::string& src, const std::string& dest, const std::string& name) -> Status {
        auto converted = convert_pack(src, dest, name);
        if (!converted) return fail(std::move(converted.error()));
        return {};
      }};
}

// Hands the writer connection to the engine and attaches what runs on it: the full-text mirror
// (none on an encrypted store, which never runs the full-text lane) and, for a file in WAL
// mode, the background checkpoints.
void install_writer(VelmoraDB& engine, OpenedWriter& opened, const std::string& path) {
  auto w = engine.lock_writer();
  *w = std::move(opened.conn);
  // Each commit checks that the path still names the file the lock holds (see degraded.hpp,
  // StoreMoved).
  if (engine.store_lock)
    engine.degraded.watch_store_file(engine.store_lock->locked_file(), engine.store_lock->device(),
                                     engine.store_lock->inode());
  // From here on a write the storage fails leaves the engine degraded (see degraded.hpp).
  w->set_storage_watch(&engine.degraded);
  // Encrypted stores never run the full-text lane: no mirror there.
  engine.text_index.attach(*w, !engine.cipher.has_value());
  // The rows a commit added are known by rowid at once, as the open noted the stored ones.
  engine.text_index.set_rows_read(
      [cache = &engine.meta_cache](const std::vector<std::pair<std::int64_t, std::string>>& rids) {
        cache->note_rowids(rids);
      });
  if (opened.in_wal && !is_memory_path(path)) engine.attach_wal_checkpointer(w, opened.checkpoint_threshold);
}

}  // namespace

Result<std::unique_ptr<VelmoraDB>> open_inner(const std::string& path, std::size_t dim,
                                              std::optional<std::span<const std::uint8_t, 32>> master_key) {
  if (auto s = check_open_arguments(path, dim); !s) return fail(s.error());
  limit_heap_arenas();  // before the side loads below start the engine's first threads
  auto opened = open_writer(path);
  if (!opened) return fail(opened.error());
  Connection& conn = opened->conn;
  // Read before the base schema puts any missing trigger of the watch back and before a
  // migration rewrites rows: only then does a stamped vector image say what it says.
  const bool watch_in_place = vec_rows_watch_in_place(conn) && stored_version_is_current(conn);
  if (auto s = bring_schema_up(conn); !s) return fail(s.error());

  auto engine = std::make_unique<VelmoraDB>();
  install_calls(*engine);
  auto actor_id = load_actor_id(conn);
  if (!actor_id) return fail(actor_id.error());
  engine->actor_id = std::move(*actor_id);
  auto active_generation = load_active_generation(conn);
  if (!active_generation) return fail(active_generation.error());
  if (auto s = recover_reembed(conn, *active_generation); !s) return fail(s.error());
  auto node_id = load_node_id(conn);
  if (!node_id) return fail(node_id.error());

  auto cipher = setup_encryption(conn, master_key);
  if (!cipher) return fail(cipher.error());
  engine->cipher = std::move(*cipher);
  // The width the store was created at, against the width asked for: the index below would
  // leave out every vector of another width without a word.
  if (auto s = check_stored_width(conn, path, dim, engine->cipher_ptr()); !s) return fail(s.error());

  auto graph = load_contents(*opened, path, dim, watch_in_place, *engine);
  if (!graph) return fail(graph.error());
  // The loads' row buffers, statements and side threads' arenas are freed by now; what they
  // held at their peak goes back rather than staying with the process.
  return_free_heap();
  if (auto s = open_read_pool(path, opened->wal_index_in_memory, *engine); !s) return fail(s.error());

  // Delta index over the graph.
  const std::uint64_t delta_max = env_u64("VELMORADB_DELTA_MAX", 256);
  const std::uint64_t dirty_age = env_u64("VELMORADB_MAX_DIRTY_AGE_SECS", 60);
  auto delta = DeltaIndex::create(std::move(*graph), static_cast<std::size_t>(delta_max), dirty_age);
  if (!is_memory_path(path)) engine->vec_image_graph = delta->cold();

  if (auto s = load_policies(conn, *engine); !s) return fail(s.error());
  auto kept_identity = kept_embedder_identity(conn, dim);
  if (!kept_identity) return fail(kept_identity.error());

  // Assemble.
  engine->store_lock = std::move(opened->store_lock);
  engine->path = path;
  engine->dim = dim;
  engine->capture_inst = new_capture_instance();
  engine->diagnostics = read_diagnostic_switches([](const char* name) { return std::getenv(name); });
  read_process_diagnostic_switches();
  engine->hlc.reset_node(*node_id);
  engine->reembed_gate = std::make_shared<ReembedGate>();
  engine->search_state.store(std::make_shared<const SearchState>(
      initial_search_state(dim, std::move(*kept_identity), std::move(delta), *active_generation)));
  install_writer(*engine, *opened, path);
  return engine;
}

// The embedder a store of a given width gets without asking: the built-in model at 64, the
// catalog model "potion-base-8M" at 256, nothing otherwise. Any failure (no network, no cached
// model, an identity clash) leaves the engine without an engine-side embedder; the download
// reports its own progress and the attach has nothing to add.
void attach_default_embedder(VelmoraDB& engine) {
  if (engine.dim == kBuiltinDim) {
    (void)set_embedder(engine, std::make_unique<BuiltinEmbedder>());  // without it: no engine-side embedder
  } else if (engine.dim == 256) {
    (void)set_embedder_named(engine, "potion-base-8M");  // reports its own download; without it: none
  }
}

void finish_open(VelmoraDB& engine) {
  // Automatic embedder by width (failures leave the engine without one).
  attach_default_embedder(engine);

  // What installs killed part-way left in the pack directory (the open holds the store's
  // lock), then the installed packs; a pack that does not mount again is reported by its WARN
  // event only.
  (void)remove_stale_staging(engine);
  (void)remount_installed(engine);

  // Seal op-log payloads left in the clear.
  if (!engine.cipher) return;
  auto writer = engine.lock_writer();
  Connection& conn = writer.conn();
  auto fail_event = [](const EngineError& e) {
    diag::emit(diag::Level::Error, kTarget,
               "oplog payload encryption migration FAILED \u2014 pre-0.13.2 plaintext may remain on disk; see "
               "oplog_plaintext_rows()",
               {diag::f("error", e.message)});
  };
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = conn.prepare_uncached("SELECT op_id, payload FROM oplog WHERE payload NOT LIKE 'ENCv1:%'");
    if (!st) return fail_event(st.error());
    Status walked = for_each_row(*st, [&](const Stmt& row) { rows.emplace_back(row.text(0), row.text(1)); });
    if (!walked) return fail_event(walked.error());
  }
  if (rows.empty()) return;
  diag::emit(diag::Level::Warn, kTarget,
             "oplog payload encryption migration STARTING \u2014 sealing pre-0.13.2 plaintext rows, then rewriting "
             "the file to erase freed pages. The database is unavailable until this completes (measured ~8s per "
             "100k rows plus the VACUUM); this message exists so a long pause reads as progress rather than as a "
             "hang.",
             {diag::f("rows", rows.size())});
  const double started = now_secs();
  for (const auto& [op_id, payload] : rows) {
    auto sealed = seal_oplog_payload(engine.cipher_ptr(), payload);
    if (!sealed) return fail_event(sealed.error());
    // The payload read back in full through the view is sealed whole; a compact form ends here.
    auto st = conn.prepare("UPDATE oplog_rows SET payload = ?1, payload_form = 0 WHERE op_id = ?2");
    if (!st) return fail_event(st.error());
    st->bind(1, *sealed).bind(2, op_id);
    if (auto s = st->exec(); !s) return fail_event(s.error());
  }
  {
    // A truncating checkpoint is refused, not waited for, while the checkpoint thread runs a
    // pass; the vacuum's own commit may just have woken it.
    engine.wal_checkpointer.pause_passes();
    Status rewritten = conn.exec("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
    engine.wal_checkpointer.resume_passes();
    if (!rewritten) return fail_event(rewritten.error());
  }
  diag::emit(diag::Level::Warn, kTarget,
             "oplog payload encryption migration COMPLETE \u2014 rows sealed and freed pages erased",
             {diag::f("rows", rows.size()), diag::f("elapsed_s", now_secs() - started)});
}

Result<EngineRef> open_engine(const std::string& path, std::size_t dim) {
  return open_or_share(path, dim, std::nullopt);
}

Result<EngineRef> open_engine_encrypted(const std::string& path, std::size_t dim,
                                        std::span<const std::uint8_t, 32> master_key) {
  return open_or_share(path, dim, master_key);
}

namespace {

// A fold a batch left running beside later writes ends before a close or stop goes on.
void finish_carried_fold(const VelmoraDB& engine) {
  if (const auto snap = engine.current_search_state(); snap && snap->index) snap->index->finish_carried();
}

}  // namespace

void stop_engine_threads(VelmoraDB& engine) {
  finish_carried_fold(engine);
  engine.lane_workers.stop();
  engine.closing_writes.stop();
  engine.apply_closing_writes_now();
  engine.stop_wal_checkpointer();
}

Status close_engine(EngineRef& engine) {
  if (!engine) return std::unexpected(err::invalid_input("close_engine: no engine"));
  if (engine.use_count() != 1) return std::unexpected(err::invalid_input("close_engine: the engine is shared"));
  finish_carried_fold(*engine);
  engine->lane_workers.stop();
  engine->closing_writes.stop();
  engine->apply_closing_writes_now();
  save_vec_index_at_close(*engine);
  engine->stop_wal_checkpointer();
  Status closed = engine->lock_writer()->close();
  engine.reset();
  return closed;
}

}  // namespace velmoradb
