// Serving: the candidates diversification kept become results, in final order, with the
// record's own fields, its why_retrieved texts, and then, hydrated, its text, metadata and best
// span. Private to engine/recall.
//
// This file defines why_texts and serve_candidate (recall.hpp) and what is declared below.
//
// Reads the metadata cache under its read lock (serve_pool, no SQL inside it) and read
// connections (hydration; the caller holds no engine lock); writes only the results it is
// handed. Runs on the recall's thread, after diversification and before the coherence check,
// so nothing here persists.
//
// Per-thread state: the hydration read's SQL text for the IN-list width this thread used last
// (one string, replaced when the width changes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/supersede_age.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

struct VelmoraDB;

// The served results and which of them take the record's own fields from the stored row.
struct ServedResults {
  std::vector<RecallResult> results;  // in the pool's order
  // fields_from_row[pos]: the record left the cache since its admission (a forget), so
  // hydration takes its type, namespace, domain, source and emotional state from its row
  std::vector<bool> fields_from_row;
};
// Every candidate of the pool served (serve_candidate), with the record's own fields from its
// cache entry, or, for a mounted pack's record, its fields, text and metadata from what the
// pack lane read (`pack_fields`, by rid). Leaves the pool empty. Never fails.
[[nodiscard]] ServedResults serve_pool(VelmoraDB& e, std::vector<RecallCandidate>& pool,
                                       const std::unordered_map<std::string, RecallResult>& pack_fields);

// What hydration leaves for the age notes: the served results' rids in order, what it read of
// their ages, and the closing-writes commit count just before that read.
struct HydratedAges {
  std::vector<std::string> rids;
  std::vector<AgeRow> ages;
  std::uint64_t ages_seq = 0;
};
// The served results' texts and metadata (a record without a row keeps what it has) and the
// record's own fields where fields_from_row says so; what the age notes need goes to `out`.
// Database, Encryption from the reads.
[[nodiscard]] Status hydrate_served(VelmoraDB& e, std::vector<RecallResult>& results,
                                    const std::vector<bool>& fields_from_row, HydratedAges& out);
// The best span of each hydrated result (`rids` holds their rids, in order): for a chunked
// record, the window around the chunk through which a vector hit found it. Database from the
// read of which records are chunked.
[[nodiscard]] Status compute_best_spans(VelmoraDB& e, std::vector<RecallResult>& results,
                                        const std::vector<std::string>& rids, const std::vector<VectorHit>& hits,
                                        const std::optional<std::string>& query_text);

// One served result's stored row as hydration reads it.
struct HydratedRow {
  std::string text;
  std::string metadata;
  AgeRow age;
};
// The stored text and metadata text of each of `rids`, by position (nullopt: no row has that
// rid), decrypted on an encrypted store. A rid given twice gets the same row at both places.
// Read connections, IN-lists of at most kInListMaxWidth rids. Database, Encryption.
[[nodiscard]] Result<std::vector<std::optional<HydratedRow>>> hydrate_rows(VelmoraDB& e,
                                                                           const std::vector<std::string>& rids);

}  // namespace velmoradb
