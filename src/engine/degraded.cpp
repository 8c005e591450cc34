#include "engine/degraded.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/diag.hpp"

namespace velmoradb {

namespace {

std::string_view cause_name(DegradedCause cause) {
  switch (cause) {
    case DegradedCause::VectorIndex:
      return "vector_index";
    case DegradedCause::BackgroundWorker:
      return "background_worker";
    case DegradedCause::ClosingWrites:
      return "closing_writes";
    case DegradedCause::StorageFull:
      return "storage_full";
    case DegradedCause::StorageIo:
      return "storage_io";
    case DegradedCause::StorageCorrupt:
      return "storage_corrupt";
    case DegradedCause::EntityLinks:
      return "entity_links";
    case DegradedCause::StoreMoved:
      return "store_moved";
  }
  return "unknown";
}

std::uint8_t site_bit(WriteSite site) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(site)); }

std::string_view site_text(WriteSite site) {
  return site == WriteSite::Checkpoint ? "a checkpoint of the write-ahead log" : "a write";
}

// SQLite's own words inside a Database error: its display text less the kind's prefix.
std::string_view sqlite_words(const EngineError& e) {
  constexpr std::string_view kPrefix = "database error: ";
  std::string_view text = e.message;
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

std::string storage_reason(DegradedCause cause, WriteSite site, const EngineError& e) {
  switch (cause) {
    case DegradedCause::StorageFull:
      if (site == WriteSite::Checkpoint)
        return fmt::format("storage full: {} failed ({}); the log grows until a checkpoint succeeds", site_text(site),
                           sqlite_words(e));
      return fmt::format("storage full: {} failed ({}); it was not stored, and writes go through again once there is "
                         "room",
                         site_text(site), sqlite_words(e));
    case DegradedCause::StorageIo:
      return fmt::format("storage I/O error: {} failed ({}); what reached the file is uncertain until the store is "
                         "reopened",
                         site_text(site), sqlite_words(e));
    default:
      return fmt::format("store file corrupt: {} met a damaged page ({}); writes are refused until the store is reopened",
                         site_text(site), sqlite_words(e));
  }
}

}  // namespace

bool DegradedState::add_locked(DegradedCause cause, std::string_view reason) {
  ++epochs_[static_cast<std::size_t>(cause)];
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cause == cause; });
  if (it != entries_.end()) return false;
  entries_.push_back({cause, std::string(reason)});
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.cause < b.cause; });
  return true;
}

void DegradedState::emit_marked(DegradedCause cause, std::string_view reason) {
  diag::emit(diag::Level::Error, "velmoradb::engine", "engine degraded",
             {diag::f("cause", cause_name(cause)), diag::f("reason", reason)});
}

void DegradedState::mark(DegradedCause cause, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    (void)add_locked(cause, reason);
  }
  emit_marked(cause, reason);
}

void DegradedState::clear(DegradedCause cause) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.cause == cause; });
}

std::uint64_t DegradedState::epoch(DegradedCause cause) const {
  std::lock_guard lock(mu_);
  return epochs_[static_cast<std::size_t>(cause)];
}

void DegradedState::clear_unless_marked_since(DegradedCause cause, std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epochs_[static_cast<std::size_t>(cause)] != epoch) return;
  std::erase_if(entries_, [&](const Entry& e) { return e.cause == cause; });
}

std::optional<std::string> DegradedState::reason() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += "; ";
    out += e.reason;
  }
  return out;
}

bool DegradedState::refuses_writes() const noexcept {
  return corrupt_.load(std::memory_order_acquire) || moved_.load(std::memory_order_acquire);
}

EngineError DegradedState::refusal() const {
  if (!corrupt_.load(std::memory_order_acquire) && moved_.load(std::memory_order_acquire))
    return err::database(fmt::format(
        "the store file {} was renamed, moved, deleted or replaced while the store was open; writes are refused "
        "until it is closed and opened again where it now is",
        file_path_));
  std::string first;
  {
    std::lock_guard lock(mu_);
    first = corrupt_error_;
  }
  return err::from_sqlite(SQLITE_CORRUPT,
                          fmt::format("the store file is corrupt ({}); writes are refused until the store is reopened",
                                      first.empty() ? std::string_view("a damaged page") : std::string_view(first)));
}

void DegradedState::write_failed(WriteSite site, const EngineError& e) noexcept {
  DegradedCause cause{};
  switch (e.storage_fault()) {
    case StorageFault::Full: cause = DegradedCause::StorageFull; break;
    case StorageFault::Io: cause = DegradedCause::StorageIo; break;
    case StorageFault::Corrupt: cause = DegradedCause::StorageCorrupt; break;
    case StorageFault::Busy:
    case StorageFault::None: return;
  }
  try {
    const std::string reason = storage_reason(cause, site, e);
    {
      // The site's bit and the entry change together, so a success of another site between
      // them cannot leave the cause set with no site left to clear it.
      std::lock_guard lock(mu_);
      if (cause == DegradedCause::StorageFull) {
        full_sites_ |= site_bit(site);
        any_full_.store(true, std::memory_order_release);
      }
      if (cause == DegradedCause::StorageCorrupt && !corrupt_.load(std::memory_order_relaxed)) {
        corrupt_error_ = std::string(sqlite_words(e));
        corrupt_.store(true, std::memory_order_release);
      }
      (void)add_locked(cause, reason);
    }
    emit_marked(cause, reason);
  } catch (...) {
    // Out of memory while building the reason: a corrupt file still refuses the next write.
    if (cause == DegradedCause::StorageCorrupt) corrupt_.store(true, std::memory_order_release);
  }
}

void DegradedState::watch_store_file(std::string path, std::uint64_t device, std::uint64_t inode) {
  file_path_ = std::move(path);
  file_device_ = device;
  file_inode_ = inode;
}

bool DegradedState::commit_allowed() noexcept {
  if (file_path_.empty()) return true;
  if (moved_.load(std::memory_order_acquire)) return false;
  struct stat now {};
  if (::stat(file_path_.c_str(), &now) == 0) {
    if (static_cast<std::uint64_t>(now.st_dev) == file_device_ && static_cast<std::uint64_t>(now.st_ino) == file_inode_)
      return true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    // The path could not be looked up (no permission on a folder, an I/O error): nothing says
    // the file moved, and refusing on a guess would stop a store that is fine.
    return true;
  }
  try {
    const std::string reason = fmt::format(
        "store file moved: {} no longer names the file this store opened (it was renamed, moved, deleted or "
        "replaced while open); writes are refused, since the store's write-ahead log stays under the old name where "
        "another open of it would discard the log. Close the store and open it where the file now is",
        file_path_);
    {
      std::lock_guard lock(mu_);
      moved_.store(true, std::memory_order_release);
      (void)add_locked(DegradedCause::StoreMoved, reason);
    }
    emit_marked(DegradedCause::StoreMoved, reason);
  } catch (...) {
    // Out of memory while building the reason: the refusal stands all the same.
    moved_.store(true, std::memory_order_release);
  }
  return false;
}

void DegradedState::keep_log_of_moved_file(sqlite3* writer) noexcept {
  if (writer == nullptr || file_path_.empty()) return;
  if (!moved_.load(std::memory_order_acquire) && commit_allowed()) return;
  int log_frames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(writer, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc == SQLITE_OK) return;
  try {
    diag::emit(diag::Level::Error, "velmoradb::engine",
               "the log of a moved store file could not be copied into it; its last commits are only in the log "
               "under the old name",
               {diag::f("path", file_path_), diag::f("error", sqlite3_errmsg(writer))});
  } catch (...) {
    // Out of memory while reporting: nothing more to do.
  }
}

void DegradedState::read_found_corrupt(std::string_view what, const EngineError& e) noexcept {
  if (e.storage_fault() != StorageFault::Corrupt) return;
  try {
    const std::string reason = fmt::format(
        "store file corrupt: a read of {} met a damaged page ({}); writes are refused until the store is reopened",
        what, sqlite_words(e));
    {
      std::lock_guard lock(mu_);
      if (!corrupt_.load(std::memory_order_relaxed)) {
        corrupt_error_ = std::string(sqlite_words(e));
        corrupt_.store(true, std::memory_order_release);
      }
      (void)add_locked(DegradedCause::StorageCorrupt, reason);
    }
    emit_marked(DegradedCause::StorageCorrupt, reason);
  } catch (...) {
    corrupt_.store(true, std::memory_order_release);
  }
}

void DegradedState::write_succeeded(WriteSite site) noexcept {
  if (!any_full_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  full_sites_ = static_cast<std::uint8_t>(full_sites_ & ~site_bit(site));
  if (full_sites_ != 0) return;
  any_full_.store(false, std::memory_order_release);
  std::erase_if(entries_, [](const Entry& e) { return e.cause == DegradedCause::StorageFull; });
}

}  // namespace velmoradb
