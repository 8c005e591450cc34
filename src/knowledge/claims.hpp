// The rows of one claim: its proposition, the claim ledger row and both endpoint entities,
// with the proposition's warrant and contest state brought up to date. Everything here runs on
// the writer connection the caller holds; the engine-side ingestion (engine/graph/extraction.hpp)
// wraps these in one savepoint together with the claim's op-log row.
//
// Invariants the callers keep:
// - a claim's src and dst are stored resolved (alias lookup happens before these calls);
// - on the ledger's unique key (src, dst, rel_type, extractor, polarity, namespace) a second
//   ingest updates the stored row, which keeps its first claim_id: the id handed back is
//   always the stored row's, so it names a row that exists;
// - an entity's known type is never replaced; "unknown" takes the first known type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "knowledge/extraction.hpp"

namespace velmoradb::knowledge {

// The proposition of (src, rel_type, dst) in `namespace_`: the stored one, else a new row with
// `created_at`. A row another connection inserted between the lookup and the insert is found
// by the read-back. Database. Caller holds the writer lock.
[[nodiscard]] Result<std::string> upsert_proposition(Connection& writer, std::string_view src,
                                                     std::string_view rel_type, std::string_view dst,
                                                     std::string_view namespace_, double created_at);

// One more mention of `name` at `seen_at`: a new row starts at 1 with `entity_type`; an
// existing one gets last_seen, one more mention and, while it is "unknown", the given type.
// Database. Caller holds the writer lock.
[[nodiscard]] Status upsert_entity_mention(Connection& writer, std::string_view name, std::string_view entity_type,
                                           double seen_at);

// Gives the entity `name` the type `entity_type` while its own type is still "unknown"; an
// "unknown" `entity_type` changes nothing. The mention upserts leave entity_type out of their
// SET lists and call this after: an upsert that assigns the column rewrites the entity's entry
// in idx_entities_type even when the value stays the same, one more index page in the log for
// every mention of a known entity. Database. Caller holds the writer lock.
[[nodiscard]] Status promote_entity_type(Connection& writer, std::string_view name, std::string_view entity_type);

struct StoredClaim {
  std::string claim_id;        // the stored row's id: `new_claim_id` unless an earlier row took the key
  std::string proposition_id;
};

// Writes `claim` (names already resolved): proposition, claim upsert, both entity upserts,
// then the warrant and contest recomputes, whose failure is only a WARN (the state catches up
// on the proposition's next ingest). Database from the first three; nothing is undone here,
// so the caller runs this inside a savepoint. Caller holds the writer lock and no graph lock.
[[nodiscard]] Result<StoredClaim> store_claim(Connection& writer, const ClaimInput& claim,
                                              std::string_view new_claim_id,
                                              const std::pair<std::string, std::string>& endpoint_types,
                                              double now);

// The op-log payload of a "claim": fourteen keys; a non-finite number is null.
[[nodiscard]] nlohmann::json claim_payload(const ClaimInput& claim, std::string_view claim_id, double now);

// A JSON number, or null when `v` is not finite (JSON has no NaN or infinity).
[[nodiscard]] nlohmann::json finite_or_null(double v);
[[nodiscard]] nlohmann::json finite_or_null(const std::optional<double>& v);

// Entity names are user content: events of claim ingestion and relate carry ids, namespace and
// extractor only. An operator chasing an extraction problem may opt in to one TRACE event per
// claim with the names (environment variable VELMORADB_TRACE_ENTITY_NAMES=1, read once).
[[nodiscard]] bool entity_names_in_trace();
// Test hook: forces the opt-in on or off; nullopt goes back to the environment's answer.
void set_entity_names_in_trace_for_test(std::optional<bool> on);

}  // namespace velmoradb::knowledge
