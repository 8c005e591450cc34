// The memory ops that go through this layer: an episode retired by its split ("episode_split";
// its children reach peers as records of their own), with its payload form and the one function
// that applies it, for the local pass and the replay alike.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct EpisodeSplitOp {
  std::string rid;
  double updated_at = 0.0;  // when the origin retired it
};

[[nodiscard]] nlohmann::json episode_split_payload(const EpisodeSplitOp& op);
// A received payload as the value; without a time the op's own. What is wrong, naming the key,
// for a missing rid or a time that is not a finite number.
[[nodiscard]] Decoded<EpisodeSplitOp> decode_episode_split(const nlohmann::json& payload, double op_timestamp);

// Retires the episode (consolidated: its children hold its text now) while it is active; true
// when it changed, and then the op-log row of a local origin and, after the commit, the cached
// status. Writer guard held, inside the caller's transaction. Database, Serialization,
// Encryption.
[[nodiscard]] Result<bool> apply_episode_split(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin,
                                               const EpisodeSplitOp& op, AfterCommit& later);

}  // namespace velmoradb
