// The memory ops that go through this layer: a memory forgotten ("forget") and an episode
// retired by its split ("episode_split"; its children reach peers as records of their own), each
// with its payload form and the one function that applies it, for the local call and the
// replay alike.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct ForgetOp {
  std::string rid;
  std::int64_t updated_at_unix_micros = 0;  // the tombstone's time
};

struct EpisodeSplitOp {
  std::string rid;
  double updated_at = 0.0;  // when the origin retired it
};

[[nodiscard]] nlohmann::json forget_payload(const ForgetOp& op);
// A received payload as the value: the time from "updated_at" (seconds) or
// "updated_at_unix_micros", else 0. What is wrong, naming the key, for a missing rid or a time
// that is not a finite number.
[[nodiscard]] Decoded<ForgetOp> decode_forget(const nlohmann::json& payload);

// Tombstones the memory (consolidated or active) at the op's time; two stores that forget one
// memory concurrently keep the earlier time in every order, and a later forget of a tombstone
// changes nothing. The memory no longer mentions its entities (so the graph built at the next
// open doesn't link the tombstone again) and its active links break on its side (the supersedes
// selection around it is recomputed, as where the links arrived broken). The forget of a source
// a consolidation retired keeps its membership and importance cut. True when the
// row changed, or when a local origin finds a tombstone an older version's forget left without
// its op (that forget is finished now); then the op-log row of a local origin. After the commit,
// through `later`: the cache entry goes, the vectors and chunk vectors leave the index, the
// graph index unlinks it (also for a tombstone already held). The caller holds the writer guard
// inside its transaction and has entered the reembed gate. Database, Serialization,
// Encryption; the chunk deletion's errors after the commit.
[[nodiscard]] Result<bool> apply_forget(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const ForgetOp& op,
                                        AfterCommit& later);

// Test hook: fails the statement group numbered `step` of the next forget applied (1 entity
// links, 2 record links, 3 the op row) once with Database. 0 clears it.
void fail_forget_step_for_test(int step);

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
