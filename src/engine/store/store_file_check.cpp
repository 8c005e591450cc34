/*
 * Decides whether a file may be opened as a store before the open writes anything to it, and words
 * the refusal when it may not. One check reads the table names through an open connection and
 * compares them with the store's own; another looks at the file and its -wal and -shm neighbours
 * by name alone, together with the registry of locks this process holds. The expected names come
 * from running the base schema once in a private in-memory database, and the result is kept in
 * function-local statics for the life of the process. The remaining functions find out why a path
 * cannot be written and put the path into error texts.
 */
#include "engine/store/store_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/store/schema.hpp"
#include "engine/store/store_lock.hpp"

namespace velmoradb {
namespace {

// SQLite's internal tables, such as sqlite_sequence, are left out, so a file holding nothing else
// counts as empty. The sort keeps the list in the refusal message the same from run to run.
constexpr std::string_view kTables =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";

Result<std::vector<std::string>> table_names(Connection& conn) {
  auto st = conn.prepare_uncached(kTables);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(row.text(0));
  });
  if (!walked) return fail(walked.error());
  return out;
}

// The tables the base schema creates, plus the older shapes' tables that later migrations
// renamed away, added by hand.
Result<std::set<std::string>> our_tables() {
  // Built once, on the first call, and a failure is kept as well: later calls return the same
  // error without trying again. This name hides the query string declared above.
  static const Result<std::set<std::string>> kTables = []() -> Result<std::set<std::string>> {
    auto objects = store_schema_objects();
    if (!objects) return fail(objects.error());
    std::set<std::string> out = (*objects)->tables;
    out.insert("edges");  // the relation table before it became claims
    return out;
  }();
  return kTables;
}

// Extra columns are ignored, so a store that has gained columns still matches. The comparison is
// case-sensitive, and a missing table yields no rows and therefore false.
Result<bool> memories_has_our_shape(Connection& conn) {
  auto st = conn.prepare_uncached("SELECT name FROM pragma_table_info('memories')");
  if (!st) return fail(st.error());
  bool rid = false, text = false, embedding = false;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    const std::string name = row.text(0);
    rid = rid || name == "rid";
    text = text || name == "text";
    embedding = embedding || name == "embedding";
  });
  if (!walked) return fail(walked.error());
  return rid && text && embedding;
}

}  // namespace

// The pointer refers to a static object, so it stays valid for the rest of the process and the
// caller must not free it.
Result<const StoreSchemaObjects*> store_schema_objects() {
  static const Result<StoreSchemaObjects> kObjects = []() -> Result<StoreSchemaObjects> {
    auto mem = Connection::open_rw(":memory:");
    if (!mem) return fail(mem.error());
    if (auto s = mem->exec(base_schema()); !s) return fail(s.error());
    // The filter also drops the automatic indexes SQLite makes for UNIQUE and PRIMARY KEY
    // constraints, whose names begin with sqlite_autoindex_.
    auto st = mem->prepare_uncached("SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    if (!st) return fail(st.error());
    StoreSchemaObjects out;
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      const std::string name = row.text(1);
      if (row.text(0) == "table") out.tables.insert(name);
      out.all.insert(name);
    });
    if (!walked) return fail(walked.error());
    return out;
  }();
  if (!kObjects) return fail(kObjects.error());
  return &*kObjects;
}

// With path /a/s.db, "database error: file is not a database" becomes "database error: /a/s.db:
// file is not a database". A message of another kind, or without that prefix, gets the path in
// front of its whole text.
EngineError error_at_path(EngineError e, std::string_view path) {
  // A Database error's display text starts with the kind's own words; the path goes after them.
  constexpr std::string_view kPrefix = "database error: ";
  std::string_view detail = e.message;
  std::string_view prefix;
  if (e.kind == ErrorKind::Database && detail.starts_with(kPrefix)) {
    prefix = kPrefix;
    detail.remove_prefix(kPrefix.size());
  }
  // `detail` is a view into e.message; format builds the new string in full before the assignment
  // replaces the old one, so the view must not be used after this line.
  e.message = fmt::format("{}{}: {}", prefix, path, detail);
  return e;
}

Status check_store_file(Connection& conn, std::string_view path) {
  auto names = table_names(conn);
  if (!names) return fail(error_at_path(names.error(), path));
  if (names->empty()) return {};
  // A table called memories settles the matter by its columns alone, whatever other tables exist.
  // Without one, a single unknown table is enough for refusal.
  if (std::find(names->begin(), names->end(), "memories") != names->end()) {
    auto ours = memories_has_our_shape(conn);
    if (!ours) return fail(error_at_path(ours.error(), path));
    if (*ours) return {};
  } else {
    auto known = our_tables();
    // No path is added here: this failure concerns the in-memory schema, not the caller's file.
    if (!known) return fail(known.error());
    const bool all_ours =
        std::all_of(names->begin(), names->end(), [&](const std::string& n) { return known->contains(n); });
    if (all_ours) return {};
  }
  std::string shown;
  // At most five names are shown: seven tables give five names and ", ...", while exactly five
  // give no ellipsis.
  for (std::size_t idx = 0; idx < names->size() && idx < 5; ++idx) {
    if (idx > 0) shown += ", ";
    shown += (*names)[idx];
  }
  if (names->size() > 5) shown += ", ...";
  return fail(err::database(
      fmt::format("{} is not a VelmoraDB store: it is a SQLite database of another program (tables: {}); it was "
                  "left untouched. Open a new path, or a file this library created",
                  path, shown)));
}

namespace {

// Whether another process holds a lock on the index file's "dead man switch" byte, which every
// connection using the index keeps read-locked while it is open.
bool index_locked_elsewhere(const std::string& index_file) {
  const int fd = ::open(index_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  // A write lock is asked about because it conflicts with the read locks that users of the index
  // hold; a read lock would not.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;  // SQLite's index: 120 bytes of header, 8 lock bytes, then this one
  probe.l_len = 1;
  // F_GETLK takes no lock: it overwrites `probe` with a conflicting one, or sets l_type to F_UNLCK
  // when there is none. It never reports this process's own locks, which is why the caller
  // consults the lock registry first. A failed call counts as not held.
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

Status check_no_orphaned_log(const std::string& db_file, std::string_view path) {
  struct stat main_st {};
  struct stat log_st {};
  const std::string log_file = db_file + "-wal";
  const std::string index_file = db_file + "-shm";
  // A missing database file passes here too, as does one with any content.
  if (::stat(db_file.c_str(), &main_st) != 0 || main_st.st_size != 0) return {};
  auto held_index = [&](std::string_view by) {
    return fail(err::database(fmt::format(
        "{}: the database file is empty, yet the shared-memory index beside it ({}) is in use by {}: the store it "
        "belongs to was renamed, moved or deleted while it was open. Opening this name would reset that index under "
        "the open store; nothing was changed. Open the store where its file now is, or close it first",
        path, index_file, by)));
  };
  // Checked before anything of the index file is opened: closing a descriptor of it would drop
  // the locks this process's own connections hold on it.
  if (name_held_by_moved_store(db_file)) return held_index("a store this process still has open under another name");
  // A missing or zero-length log holds no commits to lose, so only a live index can still forbid
  // the open.
  if (::stat(log_file.c_str(), &log_st) != 0 || log_st.st_size == 0) {
    if (index_locked_elsewhere(index_file)) return held_index("another process");
    return {};
  }
  return fail(err::database(fmt::format(
      "{}: the database file is empty, yet a write-ahead log of {} bytes lies beside it ({}): the store that log "
      "belongs to was renamed, moved or deleted while it was open, or its file was replaced. Opening this name would "
      "delete the log and every commit it holds; nothing was changed. Open the store where its file now is, or move "
      "the -wal and -shm files away if the log is not needed",
      path, static_cast<long long>(log_st.st_size), log_file)));
}

std::optional<std::string> unwritable_reason(const std::string& file) {
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // "a/b/s.db" gives "a/b", while both "s.db" and "/s.db" give an empty string, which the next
  // line turns into "." and "/".
  std::string folder = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/'));
  if (folder.empty()) folder = file.starts_with('/') ? "/" : ".";
  struct statvfs fs {};
  // The folder stands in for a file that does not exist yet. If statvfs itself fails, the
  // permission checks below still run.
  if (::statvfs(exists ? file.c_str() : folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
    return std::string("it lies on a read-only file system");
  // Refused for want of permission, not for a folder that is not there (SQLite's own error
  // says that well enough, with the path).
  auto denied = [](const std::string& p) { return ::access(p.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS); };
  if (exists && denied(file)) return std::string("the file is not writable by this process");
  // The log and its index are made beside the file.
  if (denied(folder)) return fmt::format("its folder {} is not writable by this process", folder);
  return std::nullopt;
}

// `reason` is placed mid-sentence and followed by a full stop, so it should be a clause without
// one, as unwritable_reason returns.
EngineError unwritable_store(std::string_view path, std::string_view reason) {
  return err::database(fmt::format(
      "store {} cannot be opened: {}. A store writes at every open, a read too (its write-ahead log and that log's "
      "index beside the file, its schema and meta), so it is never opened read-only: copy it to a writable place to "
      "read it",
      path, reason));
}

}  // namespace velmoradb
