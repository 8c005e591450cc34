// The storage tiers of a memory. A hot record holds its embedding and its chunk embeddings as
// plain blobs (sealed on an encrypted store) and its vectors are live in the index; a cold
// record holds each as one zstd frame (sealed likewise) and its vectors are tombstoned. Text,
// metadata and scoring fields never change here.
//
// Transitions: hot -> cold only by archive (directly or through evict) while the record is
// active; cold -> hot only by hydrate. Every statement commits by itself; each transition logs
// one op ("archive" / "hydrate") with {"rid", "updated_at"}. Neither enters the reembed gate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct EvictionCandidate {
  std::string rid;
  double score = 0.0;
};

// The retention score at `now`: usage + (age + recency) with recency = importance x
// 2^(-max(0, now - last_access) / half_life) x 0.6 (0 for a half-life that is not positive),
// age = exp(max(0, now - created_at) / -604800) x 0.4, usage = min(1, ln(1 + n) / ln 21) x 0.5
// with n the access count (negative read as 0). Higher means more worth keeping hot.
[[nodiscard]] double retention_score(double now, double importance, double half_life, double last_access,
                                     double created_at, std::int64_t access_count);

// Archives the lowest-scored active hot records until at most `max_active` remain, returning
// the rids archived in order. A hot record without an embedding cannot be archived: it is
// skipped with a WARN and the next candidate takes its place. A candidate that stopped being
// active and hot before its turn spends its place. Database; the first archive error ends the
// call (records archived before it stay cold). Caller holds no engine lock.
[[nodiscard]] Result<std::vector<std::string>> evict(VelmoraDB& e, std::uint64_t max_active);

// Moves one active hot record to the cold tier and tombstones its vectors at one seq. False
// (nothing written) when no record with the rid is both active and hot. Database (a NULL
// embedding too), Encryption, Serialization, and the op-log writer's errors. Caller holds no
// engine lock.
[[nodiscard]] Result<bool> archive(VelmoraDB& e, std::string_view rid);

// Moves one cold record back to the hot tier. Its vectors are reserved in the index before the
// row changes, so a full index (Backpressure) or a wrong dimension (InvalidInput) leaves the
// record cold and the call retryable; they are published after the rows are written. A
// tombstoned record is made hot but its vectors stay out of the index. False when no record
// with the rid is cold. Database, Encryption, Serialization. Caller holds no engine lock.
[[nodiscard]] Result<bool> hydrate(VelmoraDB& e, std::string_view rid);

}  // namespace velmoradb
