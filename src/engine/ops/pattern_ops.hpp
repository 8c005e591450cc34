// The pattern op ("pattern_upsert"): a pattern as it stands after its finding or its
// re-confirmation, with its payload form and the one function that applies it, for the local
// call and the replay alike.
//
// Applying merges rather than overwrites, so that every order of the same upserts leaves one
// row: confidence, last confirmation and occurrence count never go down, the status follows
// the newest confirmation, and the first upsert's clock value and origin stay the row's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct PatternUpsertOp {
  std::string pattern_id;
  std::string pattern_type;
  std::string status = "active";
  std::optional<double> confidence;  // none for a value that is not finite
  std::string description;
  std::vector<std::string> evidence_rids;
  std::vector<std::string> entity_names;
  nlohmann::json context = nlohmann::json::object();
  double first_seen = 0.0;
  double last_confirmed = 0.0;
  std::int64_t occurrence_count = 1;
};

[[nodiscard]] nlohmann::json pattern_upsert_payload(const PatternUpsertOp& op);
// A received payload as the value; absent keys take their defaults (confidence 0.0). What is
// wrong, naming the key, for a missing pattern id or a value of the wrong kind.
[[nodiscard]] Decoded<PatternUpsertOp> decode_pattern_upsert(const nlohmann::json& payload);

// Merges the pattern into its row (inserted when new, with the origin's clock value and actor)
// and its evidence and entity rows, then the op-log row of a local origin. Writer guard held,
// inside the caller's transaction. Serialization, Encryption, Database.
[[nodiscard]] Status apply_pattern_upsert(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin,
                                          const PatternUpsertOp& op);

}  // namespace velmoradb
