// The memory record as the engine hands it out, and the reads of one record by its rid.
//
// `MemoryRow` is the 21 stored values exactly as they sit in `memories` (sealed text and
// metadata on an encrypted store); `Memory` is the same record with text unsealed and
// metadata parsed. A `MemoryRow` lives only between reading a row and decoding it.
//
// The reads of this module run on the writer connection under the writer lock, never on a
// read slot, and prepare their statements anew on every call. None filters on status or
// tier: a consolidated, tombstoned or cold record is returned like a live one. None changes
// `memories`; only `get` writes, and only a ranking label.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace velmoradb {

struct VelmoraDB;
class FieldCipher;
class WriterGuard;

// The fields a record has in both of its forms below, in column order but for metadata,
// whose form differs. Only `text` changes meaning between the two: sealed on an encrypted
// store while the record is a MemoryRow, in the clear once it is a Memory.
struct MemoryFields {
  std::string rid;
  std::string type;
  std::string text;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  std::int64_t access_count = 0;
  std::string consolidation_status;
  std::string storage_tier;
  std::optional<std::string> consolidated_into;
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
  std::optional<double> due_at;
  std::optional<std::string> temporal_kind;
  bool operator==(const MemoryFields&) const = default;
};

// The 21 selected columns of one record, as stored: text and metadata sealed on an
// encrypted store.
struct MemoryRow : MemoryFields {
  std::string metadata;  // still text
};

// The record handed out: the same fields, text in the clear and metadata parsed. The readers
// apply no defaults of their own. A plain value; nothing in the engine keeps a reference.
struct Memory : MemoryFields {
  nlohmann::json metadata = nlohmann::json::object();
  bool operator==(const Memory&) const = default;
};

// The select list of the positional readers (get_memory, memory_from_row), in field order.
inline constexpr const char* kMemoryColumns =
    "rid, type, text, created_at, importance, valence, half_life, last_access, access_count, "
    "consolidation_status, storage_tier, consolidated_into, metadata, namespace, certainty, domain, source, "
    "emotional_state, session_id, due_at, temporal_kind";

// Reads the current row of `row`, whose select list is kMemoryColumns, by position. Columns
// are read in field order, except that `metadata_first` reads metadata before all others
// (which decides whose error is reported when several are unreadable). Reading rules: text
// fields need TEXT that is valid UTF-8; optional fields read NULL as absent; floats take REAL
// or INTEGER; access_count takes INTEGER only. Database naming the first unreadable column.
[[nodiscard]] Result<MemoryRow> read_memory_row_by_position(const Stmt& row, bool metadata_first);

// The parse of a stored metadata text: one JSON value with optional surrounding white space
// (space, tab, line feed, carriage return). Any other trailing text, a syntax error, or
// arrays and objects nested 128 or more deep give an empty object; never fails.
[[nodiscard]] nlohmann::json parse_metadata_text(std::string_view text);
// The same parse with its failure kept apart: nothing where parse_metadata_text gives the
// empty object for a text that does not parse.
[[nodiscard]] std::optional<nlohmann::json> parse_stored_json(std::string_view text);

// Decodes a row: text unsealed, then metadata unsealed (both only with a cipher), then the
// metadata parsed. Encryption (text first) with nothing handed out; never Database.
[[nodiscard]] Result<Memory> decode_memory_row(const FieldCipher* cipher, MemoryRow row);

// The explicit 21-column read. Takes the writer lock for the statement and its row only, and
// decodes after releasing it. Nothing when no record has the rid; Database, Encryption.
// Caller holds no engine lock.
[[nodiscard]] Result<std::optional<Memory>> get_memory(VelmoraDB& e, std::string_view rid);

// The all-columns read that other operations build on: the 21 fields looked up by column name
// (ASCII case ignored), so the physical column order of a migrated table does not matter. The
// writer lock is held through decoding. Nothing when absent; Database, Encryption. Caller holds
// no engine lock.
[[nodiscard]] Result<std::optional<Memory>> fetch_record_row(VelmoraDB& e, std::string_view rid);
// The same under the writer guard the caller already holds (the cipher from `e`).
[[nodiscard]] Result<std::optional<Memory>> fetch_record_row(VelmoraDB& e, WriterGuard& w, std::string_view rid);

// fetch_record_row inside the span "get", but on a read connection (the writer when the store
// has no read pool), then, when the record exists, the caller_used label; the label's outcome
// is ignored. Same errors as fetch_record_row. Caller holds no engine lock (the label looks for
// its episode on a read connection and takes the writer lock only to insert).
[[nodiscard]] Result<std::optional<Memory>> get(VelmoraDB& e, std::string_view rid);

// --- ranking labels of a caller's use (the feedback module will own these) ---

// Window in which a recall episode can still earn a label: 7 days.
inline constexpr double kLabelEpisodeWindowSecs = 604800.0;

// Attaches a label to the newest recall episode that served `rid` within the last 7 days:
// true when a row was inserted, false when there is no such episode or the episode already
// holds a label of this source for this rid. Database. Looks the episode up on a read
// connection, then takes the writer lock for the insert, so the caller must hold no engine lock.
[[nodiscard]] Result<bool> label_recent_episode(VelmoraDB& e, std::string_view rid, std::string_view source,
                                                std::int32_t polarity, double weight);
// label_recent_episode with source "caller_used", polarity 1, weight 0.3; every failure is
// swallowed. Caller holds no engine lock.
void label_caller_used(VelmoraDB& e, std::string_view rid);

}  // namespace velmoradb
