#include "engine/degraded.hpp"

#include <algorithm>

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
  }
  return "unknown";
}

}  // namespace

void DegradedState::mark(DegradedCause cause, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    ++epochs_[static_cast<std::size_t>(cause)];
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cause == cause; });
    if (it == entries_.end()) {
      entries_.push_back({cause, std::string(reason)});
      std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.cause < b.cause; });
    }
  }
  diag::emit(diag::Level::Error, "velmoradb::engine", "engine degraded",
             {diag::f("cause", cause_name(cause)), diag::f("reason", reason)});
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

}  // namespace velmoradb
