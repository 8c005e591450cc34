#include "engine/degraded.hpp"

#include <algorithm>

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

bool DegradedState::refuses_writes() const noexcept { return corrupt_.load(std::memory_order_acquire); }

EngineError DegradedState::refusal() const {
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

void DegradedState::write_succeeded(WriteSite site) noexcept {
  if (!any_full_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  full_sites_ = static_cast<std::uint8_t>(full_sites_ & ~site_bit(site));
  if (full_sites_ != 0) return;
  any_full_.store(false, std::memory_order_release);
  std::erase_if(entries_, [](const Entry& e) { return e.cause == DegradedCause::StorageFull; });
}

}  // namespace velmoradb
