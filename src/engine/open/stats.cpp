/*
 * Gathers one set of figures about an open engine and renders it as JSON. Table counts are read
 * through SQL on the writer connection first; then, with the writer lock released, sizes and
 * counters come from the engine's in-memory state. A table count that fails does not end the call:
 * its name goes into the list of unknown fields, and the JSON step later writes null for it. A few
 * counts are read leniently instead and show 0 on failure.
 */
#include "engine/open/stats.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/index/embedder_window.hpp"
#include "engine/engine.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

// Runs a query that yields a single integer. When `bind_ns` is set, the SQL must contain `?1`;
// without it nothing is bound.
Result<std::int64_t> count_one(Connection& conn, std::string_view sql, const std::optional<std::string>& bind_ns) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (bind_ns) st->bind(1, *bind_ns);
  auto row = st->step();
  if (!row) return fail(row.error());
  // A plain COUNT always yields one row, even over an empty table, so a missing row is an error
  // and not a zero.
  if (!*row) return fail(err::database(fmt::format("count returned no row: {}", sql)));
  return st->int64(0);
}

// A count that must never fail the call: 0 on any failure, negative values clamped.
std::uint64_t count_lenient(Connection& conn, std::string_view sql) {
  auto v = count_one(conn, sql, std::nullopt);
  if (!v || *v < 0) return 0;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

nlohmann::ordered_json engine_stats_to_json(const EngineStats& s) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  nlohmann::ordered_json j;
  // A count that could not be read is null; keys keep their place.
  auto count_or_null = [&](std::string_view field, std::int64_t v) -> nlohmann::ordered_json {
    // `field` has to be spelled exactly as `stats` passes it to `read`; a mismatch would print a
    // failed count as a number.
    if (!s.known(field)) return nullptr;
    return v;
  };
  j["active_memories"] = count_or_null("active_memories", s.active_memories);
  j["consolidated_memories"] = count_or_null("consolidated_memories", s.consolidated_memories);
  j["tombstoned_memories"] = count_or_null("tombstoned_memories", s.tombstoned_memories);
  j["archived_memories"] = count_or_null("archived_memories", s.archived_memories);
  j["edges"] = count_or_null("edges", s.edges);
  j["entities"] = count_or_null("entities", s.entities);
  j["operations"] = count_or_null("operations", s.operations);
  j["open_conflicts"] = count_or_null("open_conflicts", s.open_conflicts);
  j["resolved_conflicts"] = count_or_null("resolved_conflicts", s.resolved_conflicts);
  j["pending_triggers"] = count_or_null("pending_triggers", s.pending_triggers);
  j["active_patterns"] = count_or_null("active_patterns", s.active_patterns);
  j["scoring_cache_entries"] = s.scoring_cache_entries;
  j["vec_index_entries"] = s.vec_index_entries;
  j["graph_index_entities"] = s.graph_index_entities;
  j["graph_index_edges"] = s.graph_index_edges;
  j["status_read_policy"] = s.status_read_policy;
  j["superseded_records"] = count_or_null("superseded_records", s.superseded_records);
  j["superseded_served_since_boot"] = s.superseded_served_since_boot;
  j["provenance_gate_mode"] = s.provenance_gate_mode;
  j["provenance_flagged_since_boot"] = s.provenance_flagged_since_boot;
  if (s.embedder_window_chars) j["embedder_window_chars"] = *s.embedder_window_chars;
  else j["embedder_window_chars"] = nullptr;
  j["embedder_truncated_writes"] = s.embedder_truncated_writes;
  j["embedder_chunked_writes"] = s.embedder_chunked_writes;
  j["chunk_vectors"] = s.chunk_vectors;
  j["apostrophe_entities"] = s.apostrophe_entities;
  j["possessive_aliases"] = s.possessive_aliases;
  if (s.degraded) j["degraded"] = *s.degraded;
  else j["degraded"] = nullptr;
  return j;
}

// `ns` narrows only the four memory counts; every other figure covers the whole engine. Count
// failures are reported inside the returned value, not as a failed Result.
Result<EngineStats> stats(VelmoraDB& e, const std::optional<std::string>& ns) {
  EngineStats s;
  {
    // One hold of the writer lock: the counts describe one state of the database.
    auto w = e.lock_writer();
    // A count that cannot be read is unknown; the first failure is kept, and one that met a
    // damaged page marks the store corrupt (see degraded.hpp).
    auto read = [&](std::string_view field, Result<std::int64_t> got, std::int64_t& out) {
      if (got) {
        out = *got;
        return;
      }
      s.unknown.emplace_back(field);
      // Later failures still add their field name above, but only the first error is kept.
      if (!s.read_error) s.read_error = std::move(got.error());
    };
    // The status stays at `?2` in both forms, so the same bind call serves with or without a
    // namespace.
    const char* by_status = ns ? "SELECT COUNT(*) FROM memories WHERE consolidation_status = ?2 AND namespace = ?1"
                               : "SELECT COUNT(*) FROM memories WHERE consolidation_status = ?2";
    auto status_count = [&](const char* status) -> Result<std::int64_t> {
      auto st = w->prepare(by_status);
      if (!st) return fail(st.error());
      if (ns) st->bind(1, *ns);
      st->bind(2, status);
      auto row = st->step();
      if (!row) return fail(row.error());
      return *row ? st->int64(0) : 0;
    };
    read("active_memories", status_count("active"), s.active_memories);
    read("consolidated_memories", status_count("consolidated"), s.consolidated_memories);
    read("tombstoned_memories", status_count("tombstoned"), s.tombstoned_memories);
    // Archived is decided by storage tier, not by consolidation status, so a cold memory whose
    // status is 'active' is counted in both figures.
    read("archived_memories",
         count_one(*w,
                   ns ? "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold' AND namespace = ?1"
                      : "SELECT COUNT(*) FROM memories WHERE storage_tier = 'cold'",
                   ns),
         s.archived_memories);

    // `out` points into the local `s`, so an entry is only usable while `s` is alive.
    struct Count {
      std::string_view field;
      const char* sql;
      std::int64_t* out;
    };
    auto count = [&](const Count& c) { read(c.field, count_one(*w, c.sql, std::nullopt), *c.out); };
    count({"edges", "SELECT COUNT(*) FROM edges WHERE tombstoned = 0", &s.edges});
    count({"entities", "SELECT COUNT(*) FROM entities", &s.entities});
    // A failure here leaves 0 and is not listed as unknown, so this figure cannot tell an empty
    // table from an unreadable one.
    s.chunk_vectors = count_lenient(*w, "SELECT COUNT(*) FROM memory_chunks");
    // DISTINCT in the last query makes a record superseded by two links count once.
    const Count rest[] = {
        {"operations", "SELECT COUNT(*) FROM oplog", &s.operations},
        {"open_conflicts", "SELECT COUNT(*) FROM conflicts WHERE status = 'open'", &s.open_conflicts},
        {"resolved_conflicts", "SELECT COUNT(*) FROM conflicts WHERE status IN ('resolved', 'dismissed')",
         &s.resolved_conflicts},
        {"pending_triggers", "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'", &s.pending_triggers},
        {"active_patterns", "SELECT COUNT(*) FROM patterns WHERE status = 'active'", &s.active_patterns},
        {"superseded_records",
         "SELECT COUNT(DISTINCT target_rid) FROM record_links WHERE link_type = 'supersedes' AND status = 'active' "
         "AND selection_state = 'selected'",
         &s.superseded_records},
    };
    for (const Count& c : rest) count(c);
    // The doubled quote is SQL's escape for one apostrophe, so the pattern matches names with an
    // apostrophe anywhere, such as O'Brien.
    s.apostrophe_entities = count_lenient(*w, "SELECT COUNT(*) FROM entities WHERE name LIKE '%''%'");
    s.possessive_aliases =
        count_lenient(*w, "SELECT COUNT(*) FROM entity_aliases WHERE source = 'possessive_migration_v1'");
  }
  // Has to run before `reason()` is read below, so that damage found by these counts can already
  // show in this result.
  if (s.read_error) e.degraded.read_found_corrupt("the store's counts (stats)", *s.read_error);

  // The writer lock is gone from here on, so these figures may reflect a slightly later moment
  // than the table counts.
  s.scoring_cache_entries = e.meta_cache.size();
  // With no search state or no index, the field keeps its initial value.
  if (auto snap = e.current_search_state(); snap && snap->index) s.vec_index_entries = snap->index->index_size();
  {
    // One reader serves both figures, and the block ends it before the remaining state is read.
    const SharedGraphIndex::Reader graph = e.graph_index.read();
    s.graph_index_entities = graph->node_count();
    s.graph_index_edges = graph->relation_count();
  }
  s.status_read_policy = e.exclude_superseded.load() ? "exclude_superseded" : "legacy";
  s.superseded_served_since_boot = e.superseded_served_since_boot.load();
  s.provenance_gate_mode = std::string(provenance_gate_text(provenance_gate_mode(e)));
  s.provenance_flagged_since_boot = e.provenance_flagged_since_boot.load();
  const std::size_t window = e.embedder_window_chars.load();
  // Both sentinel values leave the field unset, which the JSON shows as null instead of a
  // meaningless number.
  if (window != kWindowUnknown && window != kWindowUnbounded) s.embedder_window_chars = window;
  s.embedder_truncated_writes = e.over_window_writes.load();
  s.embedder_chunked_writes = e.embedder_chunked_writes.load();
  s.degraded = e.degraded.reason();
  // `read` sets the error whenever it adds a name, so a non-empty list guarantees `read_error` has
  // a value. If edges and operations both fail, the note reads "stats: edges, operations unknown,
  // unreadable (...)" with the message of the edges failure, as that was read first.
  if (!s.unknown.empty()) {
    std::string fields;
    for (const std::string& f : s.unknown) fields += (fields.empty() ? "" : ", ") + f;
    std::string note = fmt::format("stats: {} unknown, unreadable ({})", fields, s.read_error->message);
    // An existing reason is kept in front and the note joined after "; ", so neither hides the
    // other.
    s.degraded = s.degraded ? *s.degraded + "; " + note : note;
  }
  return s;
}

}  // namespace velmoradb
