/*
 * Stores and reads rows of the conflicts table, each joining two record keys. A new conflict gets
 * an id hashed from its keys, so insert_conflict can look for an earlier row by id before it hands
 * the new one to apply_conflict_detect inside a savepoint. Reading goes through conflict_from_row,
 * which finds columns by name, checks their types and opens the resolution note. The functions
 * that take a VelmoraDB lock the writer themselves, so one may call another only once its own lock
 * is gone, as insert_conflict does before get_conflict.
 */
#include "engine/conflicts/conflict.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/blake3.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/ops/conflict_ops.hpp"
#include "engine/store/hlc.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {
namespace {

struct TypeRow {
  ConflictType type;
  std::string_view name;
  std::string_view priority;
};
// The rows stay in the order of the enum's values, because conflict_type_name and
// conflict_type_priority use the value as an index: Temporal is 2 and so must be the third row. A
// row out of place would give a type the name and priority of another.
constexpr TypeRow kTypes[] = {
    {ConflictType::IdentityFact, "identity_fact", "critical"}, {ConflictType::Preference, "preference", "high"},
    {ConflictType::Temporal, "temporal", "high"},               {ConflictType::Consolidation, "consolidation", "medium"},
    {ConflictType::Minor, "minor", "low"},
};

// Column positions of one result set, looked up by name once per row read.
int column_named(const Stmt& row, std::string_view name) {
  for (int col = 0; col < row.column_count(); ++col) {
    const char* n = sqlite3_column_name(row.raw(), col);
    if (n != nullptr && name == n) return col;
  }
  // Absence needs a negative value, since 0 is a real column.
  return -1;
}

Result<std::string> text_col(const Stmt& row, std::string_view name) {
  const int col = column_named(row, name);
  if (col < 0) return fail(err::database(fmt::format("conflicts: no column {}", name)));
  // The type is tested before text() reads the value, since SQLite would turn a number into text
  // without an error. NULL has a type of its own and fails here too.
  if (row.column_type(col) != SQLITE_TEXT)
    return fail(err::database(fmt::format("conflicts: column {} is not text", name)));
  return row.text(col);
}

Result<std::optional<std::string>> opt_text_col(const Stmt& row, std::string_view name) {
  const int col = column_named(row, name);
  if (col < 0) return fail(err::database(fmt::format("conflicts: no column {}", name)));
  // NULL becomes an empty optional, which keeps it apart from a stored empty text.
  if (row.is_null(col)) return std::optional<std::string>{};
  if (row.column_type(col) != SQLITE_TEXT)
    return fail(err::database(fmt::format("conflicts: column {} is not text", name)));
  return std::optional<std::string>(row.text(col));
}

Result<std::optional<double>> opt_real_col(const Stmt& row, std::string_view name) {
  const int col = column_named(row, name);
  if (col < 0) return fail(err::database(fmt::format("conflicts: no column {}", name)));
  if (row.is_null(col)) return std::optional<double>{};
  const int type = row.column_type(col);
  // Whole numbers are accepted as well, so a time held as the integer 1700000000 reads as
  // 1700000000.0. Text is refused, because SQLite would read non-numeric text as 0.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return fail(err::database(fmt::format("conflicts: column {} is not a number", name)));
  return std::optional<double>(row.real(col));
}

}  // namespace

// The value indexes kTypes unchecked, so t must be one of the five enumerators.
std::string_view conflict_type_name(ConflictType t) { return kTypes[static_cast<std::size_t>(t)].name; }
std::string_view conflict_type_priority(ConflictType t) { return kTypes[static_cast<std::size_t>(t)].priority; }

// The comparison is exact, case included: "preference" gives Preference, but "Preference" falls
// through to Minor.
ConflictType parse_conflict_type(std::string_view name) {
  for (const TypeRow& row : kTypes)
    if (row.name == name) return row.type;
  return ConflictType::Minor;
}

std::int64_t clamp_limit(std::uint64_t limit) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The minimum is taken before the cast, because a larger value would turn negative: 2^64 - 1
  // would become -1, and SQLite reads a negative LIMIT as no limit. A limit of 0 stays 0 and
  // selects nothing.
  return static_cast<std::int64_t>(std::min(limit, kMax));
}

Result<Conflict> conflict_from_row(const Stmt& row, const FieldCipher* cipher) {
  Conflict c;
  // The two helpers write straight into a field of c and pass any error on, so the first column
  // that does not fit ends the mapping and no half-filled conflict is returned.
  auto text = [&](std::string_view name, std::string& out) -> Status {
    auto v = text_col(row, name);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto opt_text = [&](std::string_view name, std::optional<std::string>& out) -> Status {
    auto v = opt_text_col(row, name);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto s = text("conflict_id", c.conflict_id); !s) return fail(s.error());
  if (auto s = text("conflict_type", c.conflict_type); !s) return fail(s.error());
  if (auto s = text("priority", c.priority); !s) return fail(s.error());
  if (auto s = text("status", c.status); !s) return fail(s.error());
  if (auto s = text("memory_a", c.memory_a); !s) return fail(s.error());
  if (auto s = text("memory_b", c.memory_b); !s) return fail(s.error());
  if (auto s = opt_text("entity", c.entity); !s) return fail(s.error());
  if (auto s = opt_text("rel_type", c.rel_type); !s) return fail(s.error());
  auto detected = opt_real_col(row, "detected_at");
  if (!detected) return fail(detected.error());
  // opt_real_col lets NULL through, but a conflict must have a detection time, so NULL is refused
  // here. resolved_at below may stay empty.
  if (!*detected) return fail(err::database("conflicts: column detected_at is NULL"));
  c.detected_at = **detected;
  if (auto s = text("detected_by", c.detected_by); !s) return fail(s.error());
  if (auto s = text("detection_reason", c.detection_reason); !s) return fail(s.error());
  auto resolved = opt_real_col(row, "resolved_at");
  if (!resolved) return fail(resolved.error());
  c.resolved_at = *resolved;
  if (auto s = opt_text("resolved_by", c.resolved_by); !s) return fail(s.error());
  if (auto s = opt_text("strategy", c.strategy); !s) return fail(s.error());
  if (auto s = opt_text("winner_rid", c.winner_rid); !s) return fail(s.error());
  if (auto s = opt_text("resolution_note", c.resolution_note); !s) return fail(s.error());
  if (c.resolution_note) {
    auto opened = open_note_field(cipher, *c.resolution_note);
    if (!opened) return fail(opened.error());
    c.resolution_note = std::move(*opened);
  }
  return c;
}

namespace {

// The pair's two keys in byte order, NUL between them: the same text in either order.
std::string pair_key(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string keyed;
  keyed.reserve(a.size() + b.size() + 1);
  // Without the NUL, the pairs ("ab", "c") and ("a", "bc") would both become "abc" and share one
  // id.
  keyed.append(a).push_back('\0');
  keyed.append(b);
  return keyed;
}

}  // namespace

std::string pair_conflict_id(std::string_view a, std::string_view b) {
  // A UUID version 8 (the custom layout) whose 122 free bits are the first bits of the pair's
  // hash, so the id has the shape of every other conflict id.
  const Blake3Digest digest = blake3(std::string_view(pair_key(a, b)));
  Uuid id;
  // Takes as many bytes from the front of the digest as a Uuid holds. The next two steps overwrite
  // fixed bits and keep the rest: a byte 6 of 0x5A becomes 0x8A, and a byte 8 of 0xFF becomes
  // 0xBF.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x80);  // version 8
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 0b10
  return uuid_to_string(id);
}

// Hashes the same ordered key as pair_conflict_id, so the order of a and b does not matter here
// either. The form must not change, or insert_conflict would miss a row stored under it and write
// a second one for the pair.
std::string legacy_pair_conflict_id(std::string_view a, std::string_view b) {
  return "pair-" + blake3_hex(std::string_view(pair_key(a, b))).substr(0, 32);
}

// The id comes from the keys alone, so detecting a pair again with another type or entity returns
// the earlier row with its own type and status, even when that row is already resolved or
// dismissed.
Result<Conflict> insert_conflict(VelmoraDB& e, ConflictType type, std::string_view memory_a, std::string_view memory_b,
                                 const std::optional<std::string>& entity, const std::optional<std::string>& rel_type,
                                 std::string_view detection_reason) {
  if (memory_a == memory_b)
    return fail(err::invalid_input(
        fmt::format("conflict: memory_a == memory_b ({}) \u2014 a record cannot conflict with itself", memory_a)));
  Conflict c;
  c.conflict_id = pair_conflict_id(memory_a, memory_b);
  c.conflict_type = std::string(conflict_type_name(type));
  c.priority = std::string(conflict_type_priority(type));
  c.status = "open";
  c.memory_a = std::string(memory_a);
  c.memory_b = std::string(memory_b);
  c.entity = entity;
  c.rel_type = rel_type;
  c.detected_at = now_secs();
  c.detected_by = e.actor_id;
  c.detection_reason = std::string(detection_reason);
  // Filled by position, so the order of the values must match the fields of ConflictDetectOp. It
  // holds the id made above; the id may be replaced further down, but then op is not used.
  const ConflictDetectOp op{c.conflict_id, c.conflict_type, c.priority,  c.memory_a,    c.memory_b,
                            c.entity,      c.rel_type,      c.detected_at, c.detected_by, c.detection_reason};
  bool inserted = false;
  {
    auto w = e.lock_writer();
    // The pair holds its conflict already (under the id of today's form, or the one stores
    // wrote before it): nothing new to tell peers.
    auto held = w->prepare(
        "SELECT conflict_id FROM conflicts WHERE conflict_id IN (?1, ?2) ORDER BY conflict_id = ?1 DESC LIMIT 1");
    if (!held) return fail(held.error());
    // If both ids are stored, conflict_id = ?1 is 1 for today's form and 0 for the legacy one, so
    // the descending order picks today's row.
    held->bind(1, c.conflict_id).bind(2, legacy_pair_conflict_id(memory_a, memory_b));
    auto has = held->step();
    if (!has) return fail(has.error());
    inserted = !*has;
    if (*has) c.conflict_id = held->text(0);
    if (inserted) {
      // The row and its op share one clock value and commit together, so that a peer's copy of
      // the row, made from the op, holds what this one holds.
      auto sp = SavepointGuard::begin(*w, "conflict_detect");
      if (!sp) return fail(sp.error());
      const OpOrigin origin = local_origin(e, w, c.detected_at);
      if (auto s = apply_conflict_detect(e, w, origin, op); !s) return fail(s.error());
      if (auto s = sp->release(); !s) return fail(s.error());
    }
  }
  // This waits until the block above has given back the writer lock, because get_conflict takes it
  // again.
  if (!inserted) {
    auto held = get_conflict(e, c.conflict_id);
    if (!held) return fail(held.error());
    if (*held) return std::move(**held);
  }
  return c;
}

// Searches the two memory columns instead of the id, so a row counts whatever form its id has.
Result<bool> conflict_exists(VelmoraDB& e, std::string_view memory_a, std::string_view memory_b) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT COUNT(*) > 0 FROM conflicts WHERE (memory_a = ?1 AND memory_b = ?2) OR (memory_a = ?2 AND memory_b = ?1)");
  if (!st) return fail(st.error());
  st->bind(1, memory_a).bind(2, memory_b);
  auto row = st->step();
  if (!row) return fail(row.error());
  // An aggregate query gives one row even over an empty table, so a missing row is an error here
  // and not a "no".
  if (!*row) return fail(err::database("conflict_exists: no row"));
  return st->int64(0) != 0;
}

Result<std::optional<Conflict>> get_conflict(VelmoraDB& e, std::string_view conflict_id) {
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT * FROM conflicts WHERE conflict_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, conflict_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // Not found is a success with an empty optional, so callers can tell it from a failed read.
  if (!*row) return std::optional<Conflict>{};
  auto c = conflict_from_row(*st, e.cipher_ptr());
  if (!c) return fail(c.error());
  return std::optional<Conflict>(std::move(*c));
}

Result<std::vector<Conflict>> get_conflicts(VelmoraDB& e, const ConflictFilter& filter) {
  std::string sql = "SELECT c.* FROM conflicts c WHERE 1=1";
  std::vector<const std::string*> binds;
  // The parameter number is the count of values held so far, so skipped filters leave no gap: with
  // just status and entity given, status becomes ?1 and entity ?2. The tail closes a bracket that
  // the fragment opened.
  auto add = [&](const std::optional<std::string>& value, std::string_view fragment, std::string_view tail) {
    if (!value) return;
    binds.push_back(&*value);
    sql += fmt::format("{}{}{}", fragment, binds.size(), tail);
  };
  add(filter.status, " AND c.status = ?", "");
  add(filter.conflict_type, " AND c.conflict_type = ?", "");
  add(filter.entity, " AND c.entity = ?", "");
  add(filter.priority, " AND c.priority = ?", "");
  add(filter.namespace_,
      " AND EXISTS (SELECT 1 FROM memories m WHERE (m.rid = c.memory_a OR m.rid = c.memory_b) AND m.namespace = ?", ")");
  // A priority that matches no branch makes CASE give NULL, which SQLite sorts ahead of 0. The
  // limit is a clamped number, so it can stand in the SQL text without a parameter.
  sql += fmt::format(
      " ORDER BY CASE c.priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 END, "
      "c.detected_at DESC LIMIT {}",
      clamp_limit(filter.limit));
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(sql);
  if (!st) return fail(st.error());
  // SQLite counts parameters from 1, hence idx + 1. The pointers lead into filter, which must stay
  // unchanged until the values are bound.
  for (std::size_t idx = 0; idx < binds.size(); ++idx) st->bind(static_cast<int>(idx + 1), *binds[idx]);
  std::vector<Conflict> out;
  // A row that cannot be mapped fails the whole query: the error comes back through walked, and
  // the conflicts gathered so far are dropped.
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    auto c = conflict_from_row(row, e.cipher_ptr());
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace velmoradb
