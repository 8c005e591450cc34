#include "engine/sessions/session.hpp"

#include <mutex>
#include <shared_mutex>

#include "engine/engine.hpp"

namespace velmoradb {

std::optional<std::string> active_session_for(const VelmoraDB& e, std::string_view namespace_) {
  std::shared_lock lock(e.sessions_mu);
  auto it = e.active_sessions.find(std::string(namespace_));
  if (it == e.active_sessions.end()) return std::nullopt;
  return it->second;
}

Status link_memory_to_session(WriterGuard& w, std::string_view rid, std::string_view session_id) {
  Connection& conn = *w;
  {
    auto st = conn.prepare("UPDATE memories SET session_id = ?1 WHERE rid = ?2");
    if (!st) return fail(st.error());
    st->bind(1, session_id).bind(2, rid);
    if (auto s = st->exec(); !s) return s;
  }
  auto st = conn.prepare("UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, session_id);
  return st->exec();
}

}  // namespace velmoradb
