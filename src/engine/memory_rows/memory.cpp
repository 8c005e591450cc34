/*
 * Loads a single record from `memories` by its rid, checks the storage class of every field and
 * turns the stored row into a decoded record. Two routes lead there: one selects named columns and
 * reads them by position, the other selects all columns and finds each field by name. Both build a
 * column map, pass through the same per-field reader, and finish in the same decoding step, which
 * opens sealed fields and parses the metadata. A point read by a caller also tries to attach a
 * ranking label to a recent recall episode. That attempt starts only after the read connection has
 * been released, because it takes a read connection and then the writer lock itself.
 */
#include "engine/memory_rows/memory.hpp"

#include <sqlite3.h>

#include <array>
#include <cassert>
#include <string>

#include "base/codec.hpp"
#include "base/diag.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::lifecycle";

// The fields of MemoryRow in column order; the index is the field's position in
// kMemoryColumns too.
enum Field : int {
  // These values index kFieldNames and ColumnMap and are also the positions in kMemoryColumns;
  // kMetadata, for example, is 12 in all of them. A new field therefore needs the same position in
  // the enum, the names and the select list, plus a case in read_field. kFieldCount must stay
  // last, since the loops and array sizes depend on it.
  kRid, kType, kText, kCreatedAt, kImportance, kValence, kHalfLife, kLastAccess, kAccessCount,
  kConsolidationStatus, kStorageTier, kConsolidatedInto, kMetadata, kNamespace, kCertainty, kDomain,
  kSource, kEmotionalState, kSessionId, kDueAt, kTemporalKind, kFieldCount
};

// Too many names fail to compile, but too few leave empty views at the end without any diagnostic.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "rid",         "type",     "text",      "created_at",      "importance", "valence",
    "half_life",   "last_access", "access_count", "consolidation_status", "storage_tier",
    "consolidated_into", "metadata", "namespace", "certainty", "domain", "source",
    "emotional_state", "session_id", "due_at", "temporal_kind"};

using ColumnMap = std::array<int, kFieldCount>;  // field -> column of the statement

// The default covers SQLITE_NULL, so a NULL value is reported as "NULL" in error messages.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

EngineError column_error(std::string_view field, std::string_view what) {
  return err::database("memories." + std::string(field) + ": " + std::string(what));
}

EngineError wrong_class(std::string_view field, std::string_view want, int got) {
  return column_error(field, "expected " + std::string(want) + ", found " + std::string(storage_class_name(got)));
}

// The outer Result carries a failure and the inner optional carries NULL. With `optional` false a
// NULL becomes an error, so a successful result then always holds a value.
Result<std::optional<std::string>> read_text(const Stmt& row, int col, std::string_view field, bool optional) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) {
    if (optional) return std::optional<std::string>{};
    return fail(column_error(field, "NULL in a required column"));
  }
  if (type != SQLITE_TEXT) return fail(wrong_class(field, "TEXT", type));
  std::string value = row.text(col);
  if (auto bad = utf8_error(value)) return fail(column_error(field, "invalid UTF-8: " + *bad));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<double>> read_real(const Stmt& row, int col, std::string_view field, bool optional) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) {
    if (optional) return std::optional<double>{};
    return fail(column_error(field, "NULL in a required column"));
  }
  if (type == SQLITE_FLOAT) return std::optional<double>(row.real(col));
  // SQLite may hand back a whole number as INTEGER, so that class is accepted too. Integers beyond
  // 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
  if (type == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(row.int64(col)));
  return fail(wrong_class(field, "REAL", type));
}

// Stores one field into `out`, leaving that field untouched when its column cannot be read. The
// lambdas bind the field's name and column once, so each case only picks the destination and
// whether NULL is allowed.
Status read_field(const Stmt& row, int col, int field, MemoryRow& out) {
  const std::string_view name = kFieldNames[static_cast<std::size_t>(field)];
  auto text_into = [&](std::string& dst) -> Status {
    auto v = read_text(row, col, name, false);
    if (!v) return fail(v.error());
    // The double dereference needs no check: a required read turns NULL into an error, so the
    // inner optional is engaged here.
    dst = std::move(**v);
    return {};
  };
  auto opt_text_into = [&](std::optional<std::string>& dst) -> Status {
    auto v = read_text(row, col, name, true);
    if (!v) return fail(v.error());
    dst = std::move(*v);
    return {};
  };
  auto real_into = [&](double& dst) -> Status {
    auto v = read_real(row, col, name, false);
    if (!v) return fail(v.error());
    dst = **v;
    return {};
  };
  switch (field) {
    case kRid: return text_into(out.rid);
    case kType: return text_into(out.type);
    case kText: return text_into(out.text);
    case kCreatedAt: return real_into(out.created_at);
    case kImportance: return real_into(out.importance);
    case kValence: return real_into(out.valence);
    case kHalfLife: return real_into(out.half_life);
    case kLastAccess: return real_into(out.last_access);
    case kAccessCount: {
      const int type = row.column_type(col);
      if (type == SQLITE_NULL) return fail(column_error(name, "NULL in a required column"));
      // Unlike the floating-point fields there is no conversion: a count stored as REAL 3.0 is an
      // error.
      if (type != SQLITE_INTEGER) return fail(wrong_class(name, "INTEGER", type));
      out.access_count = row.int64(col);
      return {};
    }
    case kConsolidationStatus: return text_into(out.consolidation_status);
    case kStorageTier: return text_into(out.storage_tier);
    case kConsolidatedInto: return opt_text_into(out.consolidated_into);
    case kMetadata: return text_into(out.metadata);
    case kNamespace: return text_into(out.namespace_);
    case kCertainty: return real_into(out.certainty);
    case kDomain: return text_into(out.domain);
    case kSource: return text_into(out.source);
    case kEmotionalState: return opt_text_into(out.emotional_state);
    case kSessionId: return opt_text_into(out.session_id);
    case kDueAt: {
      auto v = read_real(row, col, name, true);
      if (!v) return fail(v.error());
      // The whole optional is assigned, so NULL leaves due_at absent instead of 0.
      out.due_at = *v;
      return {};
    }
    case kTemporalKind: return opt_text_into(out.temporal_kind);
    default: break;
  }
  // read_mapped passes only 0 to kFieldCount - 1, each of which has a case. With asserts compiled
  // out, an unhandled field would count as success and keep its default value.
  assert(false && "read_field: unknown field");
  return {};
}

Result<MemoryRow> read_mapped(const Stmt& row, const ColumnMap& cols, bool metadata_first) {
  MemoryRow out;
  // The order decides which error surfaces. If both `type` and `metadata` are unreadable, the
  // metadata error is returned with this flag set and the type error without it. The loop below
  // skips metadata in that case so it is read once.
  if (metadata_first) {
    if (auto s = read_field(row, cols[kMetadata], kMetadata, out); !s) return fail(s.error());
  }
  for (int field = 0; field < kFieldCount; ++field) {
    if (metadata_first && field == kMetadata) continue;
    if (auto s = read_field(row, cols[static_cast<std::size_t>(field)], field, out); !s) return fail(s.error());
  }
  return out;
}

// The columns of a "SELECT *" row that carry the 21 fields. A table without one of them
// cannot hold a record, so that is a Database error rather than a default.
Result<ColumnMap> map_columns_by_name(const Stmt& row) {
  ColumnMap cols;
  cols.fill(-1);
  for (int col = 0; col < row.column_count(); ++col) {
    const char* name = sqlite3_column_name(row.raw(), col);
    // SQLite returns a null name when it runs out of memory. The column is then skipped, and a
    // field that depended on it is reported as missing below.
    if (name == nullptr) continue;
    for (int field = 0; field < kFieldCount; ++field) {
      auto& slot = cols[static_cast<std::size_t>(field)];
      // The first matching column wins, since a filled slot is not overwritten. Columns that match
      // no field are ignored, so extra columns in the table do no harm.
      if (slot < 0 && text::ascii_iequal(name, kFieldNames[static_cast<std::size_t>(field)])) slot = col;
    }
  }
  for (int field = 0; field < kFieldCount; ++field)
    if (cols[static_cast<std::size_t>(field)] < 0)
      return fail(column_error(kFieldNames[static_cast<std::size_t>(field)], "column missing from the row"));
  return cols;
}

// The maximum nesting the metadata parse accepts is 127 levels; deeper arrays or objects fail
// the parse, so a hostile value cannot drive the parser's own stack without bound.
bool nesting_within_limit(std::string_view text) {
  // Checked before the increment is accepted: the 127th open bracket passes and the 128th returns
  // false.
  constexpr int kMaxDepth = 128;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped character cannot end the string. In "a\"[" the inner quote is skipped, so the
      // bracket after it is still string content and does not count as nesting.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth >= kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      // Bracket kinds are not matched and depth may fall below zero on a stray closer. Such text
      // passes this check but is a syntax error to the JSON parser that runs next.
      --depth;
    }
  }
  return true;
}

// Works on whichever connection it is given, the writer or a read connection. Decoding happens
// while the statement is still open, so the caller must keep the connection held until this
// returns.
Result<std::optional<Memory>> fetch_on(const FieldCipher* cipher, Connection& writer, std::string_view rid) {
  auto st = writer.prepare_uncached("SELECT * FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<Memory>{};
  auto cols = map_columns_by_name(*st);
  if (!cols) return fail(cols.error());
  auto row = read_mapped(*st, *cols, false);
  if (!row) return fail(row.error());
  auto mem = decode_memory_row(cipher, std::move(*row));
  if (!mem) return fail(mem.error());
  return std::optional<Memory>(std::move(*mem));
}

}  // namespace

Result<MemoryRow> read_memory_row_by_position(const Stmt& row, bool metadata_first) {
  ColumnMap cols;
  // Position and field coincide here, so the map is the identity. The count check that follows
  // keeps reads within the row; columns past the 21st are ignored.
  for (int field = 0; field < kFieldCount; ++field) cols[static_cast<std::size_t>(field)] = field;
  if (row.column_count() < kFieldCount)
    return fail(err::database("memories row has " + std::to_string(row.column_count()) + " columns, expected " +
                              std::to_string(kFieldCount)));
  return read_mapped(row, cols, metadata_first);
}

// Empty text does not parse and gives nothing, while the text "null" parses and gives an engaged
// JSON null. parse_metadata_text therefore returns null for "null", not an empty object.
std::optional<nlohmann::json> parse_stored_json(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

nlohmann::json parse_metadata_text(std::string_view text) {
  return parse_stored_json(text).value_or(nlohmann::json::object());
}

Result<Memory> decode_memory_row(const FieldCipher* cipher, MemoryRow row) {
  auto text = decrypt_text_field(cipher, row.text);
  if (!text) return fail(text.error());
  auto metadata = decrypt_text_field(cipher, row.metadata);
  if (!metadata) return fail(metadata.error());
  if (row.emotional_state) {
    auto state = open_note_field(cipher, *row.emotional_state);
    if (!state) return fail(state.error());
    // Replaced inside the row so that the move into the result below carries the opened value.
    row.emotional_state = std::move(*state);
  }
  Memory m;
  // Moves only the shared MemoryFields part, which still includes the sealed text. The assignment
  // of the decrypted text must come after it, or the sealed form would overwrite it.
  static_cast<MemoryFields&>(m) = std::move(row);
  m.text = std::move(*text);
  m.metadata = parse_metadata_text(*metadata);
  return m;
}

Result<std::optional<Memory>> get_memory(VelmoraDB& e, std::string_view rid) {
  // Every path that leaves the locked block without returning has filled this, so it can be
  // dereferenced below without a check.
  std::optional<MemoryRow> found;
  {
    auto w = e.lock_writer();
    // The statement is declared after the guard, so it is finalized before the lock goes.
    auto st = w->prepare_uncached(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE rid = ?1");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return std::optional<Memory>{};
    auto row = read_memory_row_by_position(*st, false);
    if (!row) return fail(row.error());
    found = std::move(*row);
  }
  auto mem = decode_memory_row(e.cipher_ptr(), std::move(*found));
  if (!mem) return fail(mem.error());
  return std::optional<Memory>(std::move(*mem));
}

Result<std::optional<Memory>> fetch_record_row(VelmoraDB& e, std::string_view rid) {
  auto w = e.lock_writer();
  return fetch_record_row(e, w, rid);
}

Result<std::optional<Memory>> fetch_record_row(VelmoraDB& e, WriterGuard& w, std::string_view rid) {
  return fetch_on(e.cipher_ptr(), *w, rid);
}

Result<std::optional<Memory>> get(VelmoraDB& e, std::string_view rid) {
  diag::Span span(kTarget, "get", {diag::f("rid", rid)});
  // A read connection (the writer only when the store has no pool): a caller's point read must
  // not queue behind a batch write that holds the writer lock. It sees every committed write.
  Result<std::optional<Memory>> found = [&] {
    auto r = e.read_conn();
    return fetch_on(e.cipher_ptr(), *r, rid);
  }();
  if (!found) return fail(found.error());
  if (*found) label_caller_used(e, rid);
  return found;
}

Result<bool> label_recent_episode(VelmoraDB& e, std::string_view rid, std::string_view source, std::int32_t polarity,
                                  double weight) {
  // The bound is inclusive. With the clock at 1,000,000 the cut-off is 395,200, and an impression
  // created exactly then still qualifies.
  const double since = now_secs() - kLabelEpisodeWindowSecs;
  std::string episode_id;
  {
    // The lookup only reads: a read connection, so that a get does not wait for the writer
    // unless there is a label to write.
    auto w = e.read_conn();
    auto st = w->prepare_uncached(
        "SELECT episode_id FROM recall_impressions WHERE rid = ?1 AND created_at >= ?2 ORDER BY created_at DESC "
        "LIMIT 1");
    if (!st) return fail(st.error());
    st->bind(1, rid).bind(2, since);
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) return false;
    // A NULL episode_id fails here as well, reported as "found NULL".
    if (st->column_type(0) != SQLITE_TEXT)
      return fail(err::database("recall_impressions.episode_id: expected TEXT, found " +
                                std::string(storage_class_name(st->column_type(0)))));
    episode_id = st->text(0);
  }
  const std::string label_id = new_uuid_v7();
  const double created_at = now_secs();
  // The read connection is already released, so another thread may insert the same label in
  // between. OR IGNORE settles that race: a row rejected by a uniqueness constraint is dropped
  // without an error.
  auto w = e.lock_writer();
  auto st = w->prepare_uncached(
      "INSERT OR IGNORE INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return fail(st.error());
  st->bind(1, label_id).bind(2, episode_id).bind(3, rid).bind(4, source);
  st->bind(5, static_cast<std::int64_t>(polarity)).bind(6, weight).bind(7, created_at);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Zero changes means the insert was ignored. The count belongs to the connection's latest
  // insert, so it must be read while the writer guard is still held.
  return w->changes() > 0;
}

void label_caller_used(VelmoraDB& e, std::string_view rid) {
  // A label is a hint for the ranking fit; a read or link must never fail because of it.
  (void)label_recent_episode(e, rid, "caller_used", 1, 0.3);
}

}  // namespace velmoradb
