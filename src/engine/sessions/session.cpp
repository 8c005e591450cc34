/*
 * Carries a session from start to end or abandonment, keeping its table row, the engine's map of
 * active sessions and the op-log in step. A start or an end seals its free text before taking the
 * writer lock, writes the row under it, and touches the map and the op-log only after releasing
 * it. Lookups read the table and not the map, and turn rows into sessions through one checked,
 * decrypting reader. The stale sweep changes many rows in one statement and then rebuilds the map
 * from the table.
 */
#include "engine/sessions/session.hpp"

#include <cmath>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/background/drain.hpp"
#include "engine/engine.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write_rows/importance.hpp"

namespace velmoradb {
namespace {

// The column order here, the SessionCol positions and kColumnNames must agree. A column added or
// moved in one has to change in all three, and in kWants, or values are read from the wrong place.
constexpr const char* kSessionColumns =
    "SELECT session_id, namespace, client_id, status, started_at, ended_at, summary, avg_valence, memory_count, "
    "topics, metadata FROM sessions ";

enum SessionCol : int {
  kSessionId = 0, kNamespace, kClientId, kStatus, kStartedAt, kEndedAt, kSummary, kAvgValence, kMemoryCount,
  kTopics, kMetadata,
};

constexpr const char* kColumnNames[] = {"session_id", "namespace",   "client_id",    "status", "started_at", "ended_at",
                                        "summary",    "avg_valence", "memory_count", "topics", "metadata"};

// What a column may hold: text, a number (REAL columns also read an INTEGER), an integer; and
// whether NULL is allowed.
enum class ColType : std::uint8_t { Text, Real, Integer };

// SQLite types each value rather than each column, and its accessors convert silently, so a text
// in a number column would read as 0. Checking the storage class first turns such a row into an
// error that names the column.
Status check_column(const Stmt& row, int col, ColType want, bool nullable) {
  const int got = row.column_type(col);
  bool ok = false;
  switch (want) {
    case ColType::Text: ok = got == SQLITE_TEXT; break;
    case ColType::Real: ok = got == SQLITE_FLOAT || got == SQLITE_INTEGER; break;
    case ColType::Integer: ok = got == SQLITE_INTEGER; break;
  }
  if (ok || (nullable && got == SQLITE_NULL)) return {};
  // Indexed by SQLite's type codes, INTEGER 1 to NULL 5; slot 0 serves a code outside that range.
  constexpr const char* kTypeNames[] = {"?", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  return fail(err::database(fmt::format("invalid column type {} at index {} ({}) of a sessions row",
                                        kTypeNames[got >= 1 && got <= 5 ? got : 0], col, kColumnNames[col])));
}

std::vector<std::string> topics_of(std::string_view text) {
  std::vector<std::string> out;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so ends as an empty list.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const nlohmann::json& item : parsed) {
    // One item of another type drops the whole list: ["a", 3] yields nothing, not just "a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<Session>> sessions_of(Stmt& st, const FieldCipher* cipher, std::uint64_t limit) {
  std::vector<Session> out;
  // The limit is tested before stepping, so a limit of 0 reads no row and a limit of 1 never steps
  // to a second. A row that cannot be read fails the whole call, and the sessions gathered so far
  // are dropped.
  while (out.size() < limit) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto s = session_from_row(st, cipher);
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

Result<Session> session_from_row(const Stmt& row, const FieldCipher* cipher) {
  struct Want {
    int col;
    ColType type;
    bool nullable;
  };
  constexpr Want kWants[] = {
      {kSessionId, ColType::Text, false}, {kNamespace, ColType::Text, false},    {kClientId, ColType::Text, false},
      {kStatus, ColType::Text, false},    {kStartedAt, ColType::Real, false},    {kEndedAt, ColType::Real, true},
      {kSummary, ColType::Text, true},    {kAvgValence, ColType::Real, true},    {kMemoryCount, ColType::Integer, false},
      {kTopics, ColType::Text, false},    {kMetadata, ColType::Text, false},
  };
  // All columns are checked before one is read, so the plain accessors below meet only the types
  // they expect, and NULL only where an optional accessor reads it.
  for (const Want& w : kWants)
    if (auto s = check_column(row, w.col, w.type, w.nullable); !s) return fail(s.error());

  Session out;
  out.session_id = row.text(kSessionId);
  out.namespace_ = row.text(kNamespace);
  out.client_id = row.text(kClientId);
  out.status = row.text(kStatus);
  out.started_at = row.real(kStartedAt);
  out.ended_at = row.opt_real(kEndedAt);
  // A NULL summary skips decryption and stays absent, which keeps it distinct from an empty one.
  if (auto stored = row.opt_text(kSummary)) {
    auto summary = decrypt_text_field(cipher, *stored);
    if (!summary) return fail(std::move(summary.error()));
    out.summary = std::move(*summary);
  }
  out.avg_valence = row.opt_real(kAvgValence);
  out.memory_count = row.int64(kMemoryCount);
  out.topics = topics_of(row.text_view(kTopics));
  auto metadata = decrypt_text_field(cipher, row.text_view(kMetadata));
  if (!metadata) return fail(std::move(metadata.error()));
  nlohmann::json parsed = nlohmann::json::parse(*metadata, nullptr, false);
  // Only unparsable text is replaced. Valid JSON of another shape, such as an array or a number,
  // is handed out as it is, so callers cannot count on an object.
  out.metadata = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
  return out;
}

// Works on the connection it is given and takes no lock itself.
Result<double> session_started_at(Connection& conn, std::string_view session_id) {
  auto st = conn.prepare("SELECT started_at FROM sessions WHERE session_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, session_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(err::not_found(fmt::format("session {} does not exist", session_id)));
  return st->real(0);
}

Result<std::string> session_start(VelmoraDB& e, std::string_view requested_namespace, std::string_view client_id,
                                  const nlohmann::json& metadata) {
  // The records a session counts go to the blank namespace's default, so the session must too.
  const std::string namespace_ = default_namespace(requested_namespace);
  const std::string session_id = new_uuid_v7();
  const double started_at = now_secs();
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  // Serializing and sealing come before the lock and the insert, so a failure in either leaves no
  // row behind, and the lock is held for the insert alone.
  auto metadata_text = canonical_json(metadata);
  if (!metadata_text) return fail(std::move(metadata_text.error()));
  auto stored_metadata = encrypt_text_field(e.cipher_ptr(), *metadata_text);
  if (!stored_metadata) return fail(std::move(stored_metadata.error()));
  {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "INSERT INTO sessions (session_id, namespace, client_id, status, started_at, metadata, hlc, origin_actor) "
        "VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?6, ?7)");
    if (!st) return fail(st.error());
    st->bind(1, session_id).bind(2, namespace_).bind(3, client_id).bind(4, started_at).bind(5, *stored_metadata);
    st->bind_blob(6, hlc).bind(7, e.actor_id);
    // The error code belongs to the connection and the next call on it may overwrite it, so it is
    // examined while the lock is still held.
    if (auto s = st->exec(); !s) {
      // Only the one-active index is a unique constraint a fresh session id can meet.
      if (sqlite3_extended_errcode(w->raw()) == SQLITE_CONSTRAINT_UNIQUE)
        return fail(err::session_conflict(fmt::format("active session already exists for namespace={}, client_id={}",
                                                      namespace_, client_id)));
      return fail(s.error());
    }
  }
  // Reached only once the insert has succeeded, so a refused start leaves the map alone. If the
  // logging below fails, the session stays active, and starting again for the same client meets
  // SessionConflict.
  e.active_sessions.insert(namespace_, client_id, session_id);
  nlohmann::json payload = nlohmann::json::object();
  payload["client_id"] = client_id;
  payload["namespace"] = namespace_;
  payload["session_id"] = session_id;
  payload["started_at"] = started_at;
  if (auto op = log_op(e, "session_start", session_id, payload); !op) return fail(std::move(op.error()));
  return session_id;
}

Result<SessionSummary> session_end(VelmoraDB& e, std::string_view session_id, const std::optional<std::string>& summary) {
  // The topics are the entities of the session's memories: a memory whose extraction is still
  // queued gets it now, so that the last records before the end count too.
  if (auto drained = drain_session_posts(e, session_id); !drained) return fail(std::move(drained.error()));
  // One clock reading serves ended_at, the duration and the log entry, so they agree: a start at
  // 1000.0 and an end at 1090.5 give 90.5 seconds.
  const double now = now_secs();
  std::optional<std::string> stored_summary;
  if (summary) {
    auto sealed = encrypt_text_field(e.cipher_ptr(), *summary);
    if (!sealed) return fail(std::move(sealed.error()));
    stored_summary = std::move(*sealed);
  }
  SessionSummary out;
  out.session_id = std::string(session_id);
  {
    // Held from the status check to the update, so no other holder of the writer lock can end the
    // session or add memories between the counting and the freezing. An early return on the way
    // leaves the row active.
    auto w = e.lock_writer();
    std::string namespace_;
    double started_at = 0.0;
    {
      auto st = w->prepare("SELECT namespace, status, started_at FROM sessions WHERE session_id = ?1");
      if (!st) return fail(st.error());
      st->bind(1, session_id);
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row)
        return fail(err::not_found(fmt::format("session_end: session {} does not exist", session_id)));
      if (st->text_view(1) != "active")
        return fail(err::invalid_input(
            fmt::format("session_end: session {} is already {}; only an active session can be ended", session_id,
                        st->text_view(1))));
      // Copied out because the statement, and the row text it owns, is gone at the end of this
      // block, while the queries below still need the namespace.
      namespace_ = st->text(0);
      started_at = st->real(2);
    }
    {
      auto st = w->prepare(kSessionMemoryStatsSql);
      if (!st) return fail(st.error());
      st->bind(1, session_id).bind(2, namespace_);
      // An aggregate without GROUP BY gives exactly one row, so only a step error is checked. A
      // session without memories reads as count 0 and average 0.0.
      auto row = st->step();
      if (!row) return fail(row.error());
      out.memory_count = st->int64(0);
      out.avg_valence = st->real(1);
    }
    {
      auto st = w->prepare(kSessionTopicsSql);
      if (!st) return fail(st.error());
      // The query has a limit but no ordering, so with more than 20 distinct names, which 20 are
      // kept is not defined.
      st->bind(1, session_id).bind(2, namespace_).bind(3, kMaxSessionTopics);
      Status walked = for_each_row(*st, [&](const Stmt& row) {
        out.topics.push_back(row.text(0));
      });
      if (!walked) return fail(walked.error());
    }
    // An empty list is written as an empty JSON array and not as null, the form topics_of expects.
    auto topics_text = canonical_json(nlohmann::json(out.topics));
    if (!topics_text) return fail(std::move(topics_text.error()));
    auto st = w->prepare(
        "UPDATE sessions SET status = 'ended', ended_at = ?1, avg_valence = ?2, memory_count = ?3, topics = ?4, "
        "summary = ?5 WHERE session_id = ?6 AND status = 'active'");
    if (!st) return fail(st.error());
    st->bind(1, now).bind(2, out.avg_valence).bind(3, out.memory_count).bind(4, *topics_text);
    st->bind(5, stored_summary).bind(6, session_id);
    if (auto s = st->exec(); !s) return fail(s.error());
    out.duration_secs = now - started_at;
  }
  // Done after the writer lock is released, and by id alone, since the map entry's namespace and
  // client are not at hand here.
  e.active_sessions.remove_session(session_id);
  // The log entry carries the numbers only; summary and topics stay in the row.
  nlohmann::json payload = nlohmann::json::object();
  payload["avg_valence"] = out.avg_valence;
  payload["duration_secs"] = out.duration_secs;
  payload["ended_at"] = now;
  payload["memory_count"] = out.memory_count;
  payload["session_id"] = session_id;
  if (auto op = log_op(e, "session_end", std::string(session_id), payload); !op) return fail(std::move(op.error()));
  return out;
}

Result<std::optional<Session>> active_session(VelmoraDB& e, std::string_view requested_namespace,
                                              std::string_view client_id) {
  const std::string namespace_ = default_namespace(requested_namespace);
  auto w = e.lock_writer();
  auto st = w->prepare(std::string(kSessionColumns) + "WHERE namespace = ?1 AND client_id = ?2 AND status = 'active'");
  if (!st) return fail(st.error());
  st->bind(1, namespace_).bind(2, client_id);
  // One row is enough, as the unique index allows a single active session per namespace and
  // client. Decryption happens here too, with the writer lock held.
  auto found = sessions_of(*st, e.cipher_ptr(), 1);
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return std::optional<Session>();
  return std::optional<Session>(std::move(found->front()));
}

Result<std::vector<Session>> session_history(VelmoraDB& e, std::string_view requested_namespace,
                                             std::string_view client_id, std::uint64_t limit) {
  const std::string namespace_ = default_namespace(requested_namespace);
  auto w = e.lock_writer();
  auto st = w->prepare(std::string(kSessionColumns) +
                       "WHERE namespace = ?1 AND client_id = ?2 ORDER BY started_at DESC LIMIT ?3");
  if (!st) return fail(st.error());
  // Bound as u64: past the i64 range it arrives negative, which LIMIT reads as no bound.
  st->bind(1, namespace_).bind(2, client_id).bind(3, limit);
  // The limit is applied again while reading, and there as an unsigned number, so it still holds
  // when the bound value has turned negative.
  return sessions_of(*st, e.cipher_ptr(), limit);
}

Result<std::uint64_t> session_abandon_stale(VelmoraDB& e, double max_age_hours) {
  // A negative or NaN age would abandon every session, the one started a moment ago too.
  if (!(max_age_hours >= 0.0 && std::isfinite(max_age_hours)))
    return fail(err::invalid_input(fmt::format(
        "session_abandon_stale: max_age_hours must be a finite number >= 0, not {}", max_age_hours)));
  const double now = now_secs();
  // Hours to seconds: at now = 1000000 an age of 2 gives a cutoff of 992800, and a session started
  // exactly then stays active. An age of 0 takes in each active session started before this clock
  // reading.
  const double cutoff = now - max_age_hours * 3600.0;
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE sessions SET status = 'abandoned', ended_at = ?1 WHERE status = 'active' AND started_at < ?2");
  if (!st) return fail(st.error());
  st->bind(1, now).bind(2, cutoff);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Read under the same lock as the update, because another write on this connection would replace
  // the count.
  const auto changed = static_cast<std::uint64_t>(w->changes());
  // With no row changed, the set of active sessions is the same as before, so the reload is
  // skipped.
  if (changed > 0) {
    // Under the writer lock, so no start or end commits between the read and the swap. One
    // that committed before and updates the map after leaves the same content: an insert
    // replaces the entry of its client, a removal of an id the reload left out does nothing.
    auto sessions = load_active_sessions(*w);
    if (!sessions) return fail(std::move(sessions.error()));
    e.active_sessions.replace_all(*sessions);
  }
  return changed;
}

}  // namespace velmoradb
