// The link ops: a record-to-record link made ("link") or removed ("unlink"), each a value with
// its payload form and the one function that applies it, for the local call and the replay.
//
// A supersedes link is a candidate for its target's one selected successor: applying it (or
// removing one, or a forget that breaks one) recomputes the selection of its component from the
// candidates by clock value, so every store that holds the same candidates selects the same
// ones, whatever order they arrived in; of two concurrent links that would close a cycle the
// newer stands. Two or more candidates are recorded as a structural conflict whose id every
// store derives from the candidate set. A link that arrives after one of its endpoints was forgotten is born broken,
// as the origin's copy became when that forget reached it (forget breaks only the links it
// finds). The local call checks its own stricter rules (live endpoints, no cycle, no selected
// successor) before it applies the op.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct LinkOp {
  std::string source_rid;
  std::string target_rid;
  std::string link_type;  // the stored text: a named type or "custom:<name>"
  double created_at = 0.0;
  std::string edge_id;  // the link row's id; a re-made link keeps its row's
  HlcBytes edge_hlc{};  // the row's clock value
};

struct UnlinkOp {
  std::string source_rid;
  std::string target_rid;
  std::string link_type;
};

[[nodiscard]] nlohmann::json link_payload(const LinkOp& op);
[[nodiscard]] nlohmann::json unlink_payload(const UnlinkOp& op);
// A received payload as the value. A link without an edge id is the op's own row (its op id);
// without a creation time it was made when the op was written; without a row clock it has the
// op's. What is wrong, naming the key, for a missing endpoint or type or a value of the wrong
// kind.
[[nodiscard]] Decoded<LinkOp> decode_link(const nlohmann::json& payload, const OpLogEntry& op);
[[nodiscard]] Decoded<UnlinkOp> decode_unlink(const nlohmann::json& payload);

// Writes the link row; a row of the same memories and type held already is one link made on
// two stores (the smaller link id names it) or made again: it takes the op's time and clock
// value when they are newer than its own (a retracted supersedes row becomes a candidate
// again), else stays. Recomputes a supersedes component's selection, then the op-log row of a
// local origin. InvalidInput for a link to itself; InvalidLinkEndpoints for a supersedes link
// from a record this store doesn't hold or across namespaces (its record op comes before the
// link in every log that holds both); Database. Writer guard held, inside the caller's
// transaction.
[[nodiscard]] Status apply_link(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const LinkOp& op);
// Retracts a supersedes row whose newest link is older than the unlink, giving it the unlink's
// clock value (and recomputes its component's selection), or deletes a row of another type;
// true when a row changed, and then the op-log row of a local origin. Database. Writer
// guard held, inside the caller's transaction.
[[nodiscard]] Result<bool> apply_unlink(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const UnlinkOp& op);

// Recomputes the supersedes selection of the components that hold `rids` from their candidate
// rows (resettle_supersedes: newest first, the newer of two links that would close a cycle
// stands) and each target's structural conflict (none below two candidates; one of an earlier
// candidate set goes). For every change of a supersedes row's candidacy: a link made, unlinked,
// or broken by a forget of an endpoint. Database. Writer guard held, inside the caller's
// transaction.
[[nodiscard]] Status settle_supersedes(VelmoraDB& e, WriterGuard& w, const std::vector<std::string>& rids);

// The namespace of a stored memory, nothing when this store holds no such row. Database.
[[nodiscard]] Result<std::optional<std::string>> stored_memory_namespace(WriterGuard& w, std::string_view rid);

}  // namespace velmoradb
