// The relate op: a relation between two entities made or made again ("relate"), with its payload
// form and the one function that applies it, for the local call and the replay alike.
//
// A relation is one claim row per triple, a last-writer-wins register on its created_at: a
// relate sets weight, id and liveness only when it is newer than the row, and a resolution
// that settles the triple tombstones it only when the row is not newer than the resolution
// (stamping the row with the resolution's time). So a relation resolved on one store while
// another relates it again ends the same everywhere: the later of the two stands, a tie goes to
// the tombstone.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct RelateOp {
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 1.0;
  double created_at = 0.0;
  std::string edge_id;  // the claim's id
};

[[nodiscard]] nlohmann::json relate_payload(const RelateOp& op);
// A received payload as the value; absent keys take their defaults. What is wrong, naming the
// key, for a missing endpoint (an empty name is a name), a value of the wrong kind or a weight
// or time that is not a finite number.
[[nodiscard]] Decoded<RelateOp> decode_relate(const nlohmann::json& payload);

// Writes the claim (newer than the row, or new), types and counts both endpoint entities, then
// the op-log row of a local origin; the graph index takes the relation after the commit,
// through `later`. Writer guard held, inside the caller's transaction. Database,
// Serialization, Encryption.
[[nodiscard]] Status apply_relate(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const RelateOp& op,
                                  AfterCommit& later);

}  // namespace velmoradb
