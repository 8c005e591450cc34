// The session link of a memory write: a write whose namespace has an active session carries
// that session's id and counts in its memory_count. This is the least the write routes need
// of the sessions subsystem; the maintenance/sessions work extends this (starting, ending and
// abandoning sessions, which keep VelmoraDB::active_sessions in step).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// The active session of the namespace (exact byte match), copied under the map's read lock.
// Takes only that lock; callable with or without the writer lock held.
[[nodiscard]] std::optional<std::string> active_session_for(const VelmoraDB& e, std::string_view namespace_);

// Sets the memory's session_id and adds one to the session's memory_count, inside the
// caller's transaction or savepoint, under its writer guard. Database on failure.
[[nodiscard]] Status link_memory_to_session(WriterGuard& w, std::string_view rid, std::string_view session_id);

}  // namespace velmoradb
