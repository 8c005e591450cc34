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
// A reopen starts a new engine, whose state is clear.
//
// Thread safety: every member takes the state's own mutex; safe from any thread, including
// under the writer lock (the mutex is a leaf: nothing is called while it is held).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoradb {

enum class DegradedCause : std::uint8_t { VectorIndex, BackgroundWorker, ClosingWrites };
inline constexpr std::size_t kDegradedCauseCount = 3;

class DegradedState {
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

 private:
  struct Entry {
    DegradedCause cause;
    std::string reason;
  };
  mutable std::mutex mu_;  // guards entries_ and epochs_
  std::vector<Entry> entries_;
  std::array<std::uint64_t, kDegradedCauseCount> epochs_{};  // by cause
};

}  // namespace velmoradb
