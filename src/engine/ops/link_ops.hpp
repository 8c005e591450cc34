// The link ops: a record-to-record link made ("link") or removed ("unlink"), each a value with
// its payload form and the one function that applies it, for the local call and the replay.
//
// A supersedes link is a candidate for its target's one selected successor: applying it (or
// removing one) recomputes the selection from the candidates by clock value, so every store
// that holds the same candidates selects the same one, whatever order they arrived in; two or
// more candidates are recorded as a structural conflict whose id every store derives from the
// candidate set. A link that arrives after one of its endpoints was forgotten is born broken,
// as the origin's copy became when that forget reached it (forget breaks only the links it
// finds). The local call checks its own stricter rules (live endpoints, no cycle, no selected
// successor) before it applies the op.
#pragma once

#include <optional>
#include <string>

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

// Writes the link row (or makes a retracted supersedes row a candidate again, unless it holds a
// newer clock value), recomputes a supersedes target's selection, then the op-log row of a
// local origin. InvalidInput for a link to itself; InvalidLinkEndpoints for a supersedes link
// from a record this store doesn't hold or across namespaces (its record op comes before the
// link in every log that holds both); Database. Writer guard held, inside the caller's
// transaction.
[[nodiscard]] Status apply_link(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const LinkOp& op);
// Retracts a supersedes row (and recomputes its target's selection) or deletes a row of another
// type; true when a row changed, and then the op-log row of a local origin. Database. Writer
// guard held, inside the caller's transaction.
[[nodiscard]] Result<bool> apply_unlink(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const UnlinkOp& op);

// The namespace of a stored memory, nothing when this store holds no such row. Database.
[[nodiscard]] Result<std::optional<std::string>> stored_memory_namespace(WriterGuard& w, std::string_view rid);

}  // namespace velmoradb
