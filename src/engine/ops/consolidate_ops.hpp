// The consolidate op: a memory that stands for its sources ("consolidate"; a summary written
// beside live sources says so with "keep_sources"), with its payload form and the one function
// that applies it, for the local call and the replay alike. The new memory's own row reaches
// peers through its record op; this op carries its text too, for a peer that never got that op.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct ConsolidateOp {
  std::string consolidated_rid;
  std::vector<std::string> source_rids;  // at least one
  // The new memory's text; empty when the payload carries none (its row comes with its record op).
  std::string text;
  // The new memory's values; none where the writer had no finite number (written as null).
  std::optional<double> importance;
  std::optional<double> valence;
  std::optional<double> half_life;
  // Carries "consolidation_time", the time the sources are retired at.
  nlohmann::json metadata = nlohmann::json::object();
  // Given by the payload, else the stored memory's (else "default").
  std::optional<std::string> namespace_;
  bool keep_sources = false;
  // For a reader of the op log only: the cluster's size and the text's first bytes.
  std::uint64_t cluster_size = 0;
  std::string summary_preview;
};

[[nodiscard]] nlohmann::json consolidate_payload(const ConsolidateOp& op);
// A received payload as the value; absent keys take their defaults (the cluster size is the
// number of sources, a value of another kind its default). What is wrong, naming the key, for
// a missing rid or no source rid.
[[nodiscard]] Decoded<ConsolidateOp> decode_consolidate(const nlohmann::json& payload);

// What applying one consolidate left.
struct ConsolidateApplied {
  // Sources the op was to retire that were no longer active (already retired, forgotten or
  // gone). A received op leaves them as they are; the local call refuses to retire them.
  std::vector<std::string> not_retired;
};

// Within one namespace (InvalidInput naming the source and both namespaces otherwise): the new
// memory's row when the op carries a text and the store has none yet (created now, without a
// vector, embedded after the commit); a membership row per source with the op's clock value
// and actor; unless keep_sources, each active source retired into the memory (importance times
// 0.3) at the metadata's "consolidation_time" (else the op's time); a source retired
// otherwise and into no consolidation (forgotten, or split) keeps its status and takes the
// consolidation and the importance cut all the same, so a forget and a consolidation of one
// memory end alike in either order; and a source that two consolidations took goes to the one
// with the newer membership clock value, in every order of arrival. A local origin appends the op-log row with `embedding_hash` first and its
// membership rows take that row's clock value. After the commit, through `later`: the cache
// entry of an inserted row, the retired sources' cached status. Writer guard held, inside the
// caller's transaction. InvalidInput, Database, Serialization, Encryption.
[[nodiscard]] Result<ConsolidateApplied> apply_consolidate(VelmoraDB& e, WriterGuard& w, OpOrigin origin,
                                                           const ConsolidateOp& op,
                                                           const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                                                           AfterCommit& later);

}  // namespace velmoradb
