// The engine's degraded state: set when a failure that cannot be undone in place left the
// engine short of what it promises (a committed record whose vector never reached the index,
// a background thread that ended on an exception), reported by stats() until what mends it
// ran or the store is reopened.
//
// Causes and what clears each:
// - VectorIndex: a committed row is durable but not searchable. Cleared by a successful
//   rebuild of the vector index from SQL.
// - BackgroundWorker: a materializer or the compactor ended; its work no longer gets done.
//   Cleared when a new set of background workers is started.
// - ClosingWrites: a recall's reinforcement, already in the metadata cache, never reached the
//   database: recalls score from access counts and half-lives the file does not hold. Nothing
//   but a reopen clears it (the new engine loads its cache from the file).
// - StorageFull: a write on the writer connection, or a checkpoint of its log, failed for want
//   of room (SQLITE_FULL). SQLite refused that write whole, so nothing is out of step, and a
//   disk that filled up and was then freed should not need a restart: the cause clears once
//   the site that failed succeeds again (the next commit that writes, the next checkpoint
//   pass), and stays while either still fails.
// - StorageIo: a write or a checkpoint failed with an I/O error (SQLITE_IOERR). Unlike a full
//   disk this says nothing reliable about what reached the file: a failed write-back may be
//   reported once and then forgotten by the operating system, so a later success proves
//   nothing about the earlier pages. Stays until reopen, which reads the file afresh.
// - StorageCorrupt: a write met a corrupt file (SQLITE_CORRUPT, SQLITE_NOTADB). From then on
//   every write on the writer connection is refused before it reaches SQLite (refusal()), so
//   that nothing is built on a damaged b-tree; reads go on where SQLite can serve them. Stays
//   until reopen.
// - EntityLinks: the mention links a received batch's records and names call for were not
//   made (a text that cannot be opened, a failed read or write). The ops themselves are applied
//   and stored, and the pass keeps its notes, so the next pass tries again. Cleared by a mention
//   pass that succeeds from a point after the failure (backfill_memory_entities, or the next
//   received batch's pass).
// - StoreMoved: the store's path no longer names the file the engine has open (the file was
//   renamed, moved, deleted or replaced while open). Its write-ahead log and shared-memory
//   index stay under the old name, where another open of that name would take them for its
//   own and discard them; so every commit first checks the path against the open file's
//   device and inode, and from the first that finds them apart on, every write is refused
//   (refusal()). What was committed before is copied from the log into the file the engine
//   has open, wherever it now is, at once and again at close (keep_log_of_moved_file): SQLite's
//   own close skips that copy for a file that moved, and the log left under the old name
//   would hold the only copy of those commits. Stays until reopen.
// Reads never mark a storage cause (a read that fails fails that read alone), except a read of
// stats() that meets a damaged page, which marks StorageCorrupt as a write would.
// A reopen starts a new engine, whose state is clear.
//
// Thread safety: every member takes the state's own mutex; safe from any thread, including
// under the writer lock and inside SQLite's callbacks on it (the mutex is a leaf: nothing is
// called while it is held).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"

namespace velmoradb {

enum class DegradedCause : std::uint8_t {
  VectorIndex,
  BackgroundWorker,
  ClosingWrites,
  StorageFull,
  StorageIo,
  StorageCorrupt,
  EntityLinks,
  StoreMoved,
};
inline constexpr std::size_t kDegradedCauseCount = 8;

// The watch of the writer connection and of the log checkpoints (see StorageWatch) is this
// state itself: their storage failures mark the storage causes above.
class DegradedState final : public StorageWatch {
 public:
  // Records `reason` under `cause` and emits the ERROR event "engine degraded" (target
  // "velmoradb::engine", fields cause and reason). The first reason of each cause is kept;
  // later ones of the same cause only emit their event.
  void mark(DegradedCause cause, std::string_view reason);
  void clear(DegradedCause cause);
  // A count of the marks of `cause` so far. What mends a cause reads it at the point its repair starts
  // from (a rebuild: under the writer lock, with the rows it reads) and clears only when
  // nothing was marked since, so a failure after that point stays visible.
  [[nodiscard]] std::uint64_t epoch(DegradedCause cause) const;
  void clear_unless_marked_since(DegradedCause cause, std::uint64_t epoch);
  // The reasons of every cause that is set, joined with "; " in cause order; nullopt when
  // the engine is not degraded.
  [[nodiscard]] std::optional<std::string> reason() const;

  // The store file the writer has open: `path` (its full name, as SQLite names it) and the
  // device and inode it had when the store was opened. Called once, before the writer's
  // connection is watched; from then on each commit checks the path (see StoreMoved).
  void watch_store_file(std::string path, std::uint64_t device, std::uint64_t inode);
  // A read met a damaged page (SQLITE_CORRUPT, SQLITE_NOTADB in `e`): marks StorageCorrupt as a
  // write's failure would, `what` naming what was read. Other errors mark nothing.
  void read_found_corrupt(std::string_view what, const EngineError& e) noexcept;

  // StorageWatch. write_failed marks the storage cause of the error's fault (busy and other
  // failures mark nothing); write_succeeded clears StorageFull once no site is left failing.
  // refusal() is Database with SQLITE_CORRUPT as its code, naming the first corrupt failure,
  // on a corrupt store; on a moved one, Database saying the file was moved. commit_allowed()
  // is false once the store's path no longer names its file.
  [[nodiscard]] bool refuses_writes() const noexcept override;
  [[nodiscard]] EngineError refusal() const override;
  void write_failed(WriteSite site, const EngineError& e) noexcept override;
  void write_succeeded(WriteSite site) noexcept override;
  [[nodiscard]] bool commit_allowed() noexcept override;
  void commit_refused(sqlite3* db) noexcept override { keep_log_of_moved_file(db); }

  // When the store's path no longer names its file (looked up here as a commit would, and
  // marked), copies every frame of the writer's log into the file `writer` has open and
  // empties the log (a truncating checkpoint); nothing otherwise. For the engine's close, with
  // the writer lock held (or the engine owned alone) and no statement stepping on `writer`.
  // A checkpoint that fails is reported by an ERROR event: the log then still holds those
  // commits under the old name.
  void keep_log_of_moved_file(sqlite3* writer) noexcept;

 private:
  struct Entry {
    DegradedCause cause;
    std::string reason;
  };
  // Counts the mark and adds `reason` unless the cause is set already (false then); mu_ held.
  bool add_locked(DegradedCause cause, std::string_view reason);
  static void emit_marked(DegradedCause cause, std::string_view reason);
  mutable std::mutex mu_;  // guards entries_ and epochs_
  std::vector<Entry> entries_;
  std::array<std::uint64_t, kDegradedCauseCount> epochs_{};  // by cause
  std::uint8_t full_sites_ = 0;  // bit per WriteSite whose last write failed full (guarded by mu_)
  std::string corrupt_error_;    // the first corrupt failure's message (guarded by mu_)
  // Set once a write met a corrupt file; never cleared. Written under mu_, read by every write.
  std::atomic<bool> corrupt_{false};
  // A site is failing full; lets write_succeeded skip the mutex on the common path. Written
  // under mu_, read by every commit.
  std::atomic<bool> any_full_{false};
  // The store file, fixed by watch_store_file before the first commit asks (empty: none).
  std::string file_path_;
  std::uint64_t file_device_ = 0;
  std::uint64_t file_inode_ = 0;
  // Set once a commit found the path naming another file, or none; never cleared.
  std::atomic<bool> moved_{false};
};

}  // namespace velmoradb
