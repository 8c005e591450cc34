// The active-session map: which session the write path stamps a new record of a namespace with.
//
// What must stay true:
//  - The map holds exactly the sessions rows it has been told are active (loaded at open, added
//    by a start, dropped by an end, reloaded after a sweep), each under its (namespace,
//    client_id), in the order they became known.
//  - A namespace stamps with the session of its latest start (after a load: the latest
//    started_at). When that session ends while another client's session in the namespace is
//    still active, the namespace falls back to that one, so its records keep being stamped; a
//    map keyed by namespace alone would lose the entry and leave the namespace unstamped until
//    the next start, sweep or open.
//  - One client per namespace sees a plain namespace -> session map.
//
// Locking: one reader-writer lock, held only for the duration of each call. The lock is taken
// after the writer lock or without it, never before it; the write routes copy from the map
// before they take the writer lock.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/store/writer_guard.hpp"

namespace velmoradb {

// One active session as the map knows it.
struct ActiveSession {
  std::string namespace_;
  std::string client_id;
  std::string session_id;
  bool operator==(const ActiveSession&) const = default;
};

// Namespace -> the session id its records are stamped with.
using SessionStamps = std::unordered_map<std::string, std::string>;

class ActiveSessionMap {
 public:
  // Adds the session as the namespace's latest; an entry of the same (namespace, client_id) is
  // replaced.
  void insert(std::string_view namespace_, std::string_view client_id, std::string_view session_id);
  // Drops the session wherever it is; its namespace falls back to its latest other session.
  void remove_session(std::string_view session_id);
  // The session a record of the namespace is stamped with (exact byte match), or none.
  [[nodiscard]] std::optional<std::string> get(std::string_view namespace_) const;
  // get() for every namespace at once: what the batch write reads once per batch.
  [[nodiscard]] SessionStamps snapshot() const;
  // The stamping session of every namespace (one id per namespace), in no fixed order.
  [[nodiscard]] std::vector<std::string> session_ids() const;
  // Replaces the whole content by `sessions`, taken in order (a later start after an earlier).
  void replace_all(const std::vector<ActiveSession>& sessions);

 private:
  struct Entry {
    std::string client_id;
    std::string session_id;
  };
  mutable std::shared_mutex mu_;  // guards by_namespace_
  // The active sessions of each namespace, oldest start first; the last one stamps. No vector
  // is ever left empty.
  std::unordered_map<std::string, std::vector<Entry>> by_namespace_;
};

// Every active sessions row as (namespace, client_id, session_id), oldest started_at first (ties
// by session id, whose UUIDv7 text sorts by time), so that replace_all makes the latest start of
// each namespace its stamping session. Database on a failed read.
[[nodiscard]] Result<std::vector<ActiveSession>> load_active_sessions(Connection& conn);

// Adds `n` to the session's memory_count (its status is not checked), inside the caller's
// transaction or savepoint, under its writer guard: the write path stamps a new row with the
// session the map gives its namespace and counts it here. Database on failure.
[[nodiscard]] Status count_session_memories(WriterGuard& w, std::string_view session_id, std::uint64_t n);

}  // namespace velmoradb
