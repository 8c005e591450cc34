/*
 * Keeps the active sessions of each namespace in start order and answers which one stamps new
 * records: the last entry of the namespace's vector. load_active_sessions reads the rows in the
 * order replace_all expects, so the two together rebuild the map, while insert and remove_session
 * keep it current. Readers share the lock and copy the ids out, so nothing they return points into
 * the map.
 */
#include "engine/sessions/state/active_sessions.hpp"

#include <algorithm>
#include <mutex>

namespace velmoradb {

void ActiveSessionMap::insert(std::string_view namespace_, std::string_view client_id, std::string_view session_id) {
  std::unique_lock lock(mu_);
  std::vector<Entry>& entries = by_namespace_[std::string(namespace_)];
  // A client that starts again moves to the back: with [a:s1, b:s2], inserting a:s3 gives [b:s2,
  // a:s3], so s3 stamps and s2 is the fallback.
  std::erase_if(entries, [&](const Entry& en) { return en.client_id == client_id; });
  entries.push_back(Entry{std::string(client_id), std::string(session_id)});
}

void ActiveSessionMap::remove_session(std::string_view session_id) {
  std::unique_lock lock(mu_);
  for (auto it = by_namespace_.begin(); it != by_namespace_.end();) {
    std::erase_if(it->second, [&](const Entry& en) { return en.session_id == session_id; });
    // A namespace without sessions must go from the map, because the readers call back() on its
    // vector without checking that it is filled.
    it = it->second.empty() ? by_namespace_.erase(it) : std::next(it);
  }
}

std::optional<std::string> ActiveSessionMap::get(std::string_view namespace_) const {
  std::shared_lock lock(mu_);
  auto it = by_namespace_.find(std::string(namespace_));
  if (it == by_namespace_.end()) return std::nullopt;
  return it->second.back().session_id;
}

SessionStamps ActiveSessionMap::snapshot() const {
  std::shared_lock lock(mu_);
  SessionStamps out;
  out.reserve(by_namespace_.size());
  for (const auto& [ns, entries] : by_namespace_) out.emplace(ns, entries.back().session_id);
  return out;
}

std::vector<std::string> ActiveSessionMap::session_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(by_namespace_.size());
  for (const auto& [ns, entries] : by_namespace_) out.push_back(entries.back().session_id);
  return out;
}

void ActiveSessionMap::replace_all(const std::vector<ActiveSession>& sessions) {
  std::unordered_map<std::string, std::vector<Entry>> next;
  for (const ActiveSession& s : sessions) {
    std::vector<Entry>& entries = next[s.namespace_];
    std::erase_if(entries, [&](const Entry& en) { return en.client_id == s.client_id; });
    entries.push_back(Entry{s.client_id, s.session_id});
  }
  // The new content is built before the lock is taken, so readers wait only for the move.
  std::unique_lock lock(mu_);
  by_namespace_ = std::move(next);
}

Result<std::vector<ActiveSession>> load_active_sessions(Connection& conn) {
  auto st = conn.prepare(
      "SELECT namespace, client_id, session_id FROM sessions WHERE status = 'active' ORDER BY started_at, session_id");
  if (!st) return fail(st.error());
  std::vector<ActiveSession> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(ActiveSession{row.text(0), row.text(1), row.text(2)});
  });
  if (!walked) return fail(walked.error());
  return out;
}

Status count_session_memories(WriterGuard& w, std::string_view session_id, std::uint64_t n) {
  // An unknown session id matches no row and still returns success.
  auto st = w->prepare("UPDATE sessions SET memory_count = memory_count + ?2 WHERE session_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, session_id).bind(2, n);
  return st->exec();
}

}  // namespace velmoradb
