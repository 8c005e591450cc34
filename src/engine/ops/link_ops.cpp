#include "engine/ops/link_ops.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "engine/engine.hpp"
#include "engine/lifecycle/core/link_rules.hpp"
#include "engine/ops/payload_keys.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

// Two or more active candidates for one predecessor: the selection is recorded as a structural
// conflict whose id every store derives from the same candidate set. It is derived state (each
// store records it from the links it holds), so it carries no op. Failure ignored.
void note_supersede_merge(VelmoraDB& e, WriterGuard& w, std::string_view target, const Reselection& sel,
                          double detected_at) {
  if (!sel.winner || sel.rejected.empty()) return;
  std::vector<std::string> edges{sel.winner->link_id};
  for (const SupersedesCandidate& c : sel.rejected) edges.push_back(c.link_id);
  std::sort(edges.begin(), edges.end());
  std::string joined;
  for (const std::string& id : edges) joined += (joined.empty() ? "" : "+") + id;
  const std::string conflict_id = fmt::format("supersede_merge:{}:{}", target, joined);
  // Keys in this order: the reason text is compared byte for byte across stores.
  nlohmann::ordered_json reason;
  reason["edges"] = edges;
  reason["kind"] = "supersede_merge";
  reason["predecessor"] = std::string(target);
  reason["selected_edge"] = sel.winner->link_id;
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  auto st = w->prepare(
      "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
      "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'supersede_merge', 'high', 'open', "
      "?2, ?3, ?4, 'structural', ?5, ?6, ?7)");
  if (!st) return;
  st->bind(1, conflict_id).bind(2, sel.winner->source_rid).bind(3, sel.rejected.front().source_rid);
  st->bind(4, detected_at).bind(5, reason.dump()).bind_blob(6, hlc).bind(7, e.actor_id);
  (void)st->exec();
}

// The status a new link takes: broken when an endpoint is already a tombstone here.
Result<std::string> endpoint_link_status(WriterGuard& w, std::string_view source, std::string_view target) {
  auto st = w->prepare(
      "SELECT COALESCE((SELECT 1 FROM memories WHERE rid = ?1 AND consolidation_status = 'tombstoned'), 0), "
      "COALESCE((SELECT 1 FROM memories WHERE rid = ?2 AND consolidation_status = 'tombstoned'), 0)");
  if (!st) return fail(st.error());
  st->bind(1, source).bind(2, target);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (st->int64(0) != 0) return std::string("broken_source_forgotten");
  if (st->int64(1) != 0) return std::string("broken_target_forgotten");
  return std::string("active");
}

// The endpoint rules every order of delivery keeps: no link to itself; a supersedes link from
// a memory this store holds, within one namespace.
Status check_endpoints(WriterGuard& w, const LinkOp& op) {
  if (op.source_rid == op.target_rid) return fail(err::invalid_input("link: a record cannot link to itself"));
  if (op.link_type != "supersedes") return {};
  auto source_ns = stored_memory_namespace(w, op.source_rid);
  if (!source_ns) return fail(source_ns.error());
  if (!*source_ns) return fail(err::invalid_link_endpoints("supersedes source " + op.source_rid + " not found"));
  auto target_ns = stored_memory_namespace(w, op.target_rid);
  if (!target_ns) return fail(target_ns.error());
  if (*target_ns && **target_ns != **source_ns)
    return fail(err::invalid_link_endpoints("supersedes endpoints must share a namespace (" + **source_ns + " vs " +
                                            **target_ns + ")"));
  return {};
}

Decoded<std::string> required_text(const nlohmann::json& p, const char* key) {
  auto v = payload::nonempty_text(p, key);
  if (!v) return bad_key(key, "a non-empty string");
  return std::move(*v);
}

}  // namespace

Result<std::optional<std::string>> stored_memory_namespace(WriterGuard& w, std::string_view rid) {
  auto st = w->prepare("SELECT namespace FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>{};
  return std::optional<std::string>(st->text(0));
}

nlohmann::json link_payload(const LinkOp& op) {
  return nlohmann::json{
      {"source_rid", op.source_rid}, {"target_rid", op.target_rid}, {"link_type", op.link_type},
      {"created_at", op.created_at}, {"edge_id", op.edge_id},       {"edge_hlc_hex", hex_encode(op.edge_hlc)},
      {"selection_state", "selected"},
  };
}

nlohmann::json unlink_payload(const UnlinkOp& op) {
  return nlohmann::json{{"link_type", op.link_type}, {"source_rid", op.source_rid}, {"target_rid", op.target_rid}};
}

Decoded<LinkOp> decode_link(const nlohmann::json& p, const OpLogEntry& entry) {
  LinkOp op;
  for (auto [key, field] : {std::pair{"source_rid", &op.source_rid}, std::pair{"target_rid", &op.target_rid},
                            std::pair{"link_type", &op.link_type}}) {
    auto v = required_text(p, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto created_at = payload::finite_number(p, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  op.created_at = created_at->value_or(entry.timestamp);
  op.edge_id = entry.op_id;
  if (const auto it = p.find("edge_id"); it != p.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) return bad_key("edge_id", "a non-empty string");
    op.edge_id = it->get<std::string>();
  }
  std::copy_n(entry.hlc.begin(), std::min(entry.hlc.size(), op.edge_hlc.size()), op.edge_hlc.begin());
  if (const auto it = p.find("edge_hlc_hex"); it != p.end()) {
    std::optional<Bytes> decoded;
    if (it->is_string())
      if (auto bytes = hex_decode(it->get<std::string>()); bytes && bytes->size() == op.edge_hlc.size())
        decoded = std::move(*bytes);
    if (!decoded) return bad_key("edge_hlc_hex", "a clock value of 32 hex digits");
    std::copy(decoded->begin(), decoded->end(), op.edge_hlc.begin());
  }
  return op;
}

Decoded<UnlinkOp> decode_unlink(const nlohmann::json& p) {
  UnlinkOp op;
  for (auto [key, field] : {std::pair{"source_rid", &op.source_rid}, std::pair{"target_rid", &op.target_rid},
                            std::pair{"link_type", &op.link_type}}) {
    auto v = required_text(p, key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return op;
}

Status apply_link(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const LinkOp& op) {
  if (auto s = check_endpoints(w, op); !s) return s;
  const bool supersedes = op.link_type == "supersedes";
  auto status = endpoint_link_status(w, op.source_rid, op.target_rid);
  if (!status) return fail(status.error());
  auto st = w->prepare(
      "INSERT OR IGNORE INTO record_links (link_id, source_rid, target_rid, link_type, status, selection_state, "
      "created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return fail(st.error());
  st->bind(1, op.edge_id).bind(2, op.source_rid).bind(3, op.target_rid).bind(4, op.link_type).bind(5, *status);
  st->bind(6, supersedes ? "rejected_conflict" : "selected").bind(7, op.created_at).bind_blob(8, op.edge_hlc);
  st->bind(9, origin.origin_actor);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (supersedes && w->changes() == 0) {
    // Linking again after an unlink re-selects the retracted row at its origin (same row id,
    // a newer clock value): here it becomes a candidate again, unless the row already carries
    // a newer clock value.
    auto again = w->prepare(
        "UPDATE record_links SET selection_state = 'rejected_conflict', created_at = ?1, hlc = ?2 WHERE source_rid = "
        "?3 AND target_rid = ?4 AND link_type = 'supersedes' AND selection_state = 'retracted' AND hlc < ?2");
    if (!again) return fail(again.error());
    again->bind(1, op.created_at).bind_blob(2, op.edge_hlc).bind(3, op.source_rid).bind(4, op.target_rid);
    if (auto s = again->exec(); !s) return fail(s.error());
  }
  if (supersedes) {
    auto sel = reselect_supersedes_winner(w, op.target_rid);
    if (!sel) return fail(sel.error());
    note_supersede_merge(e, w, op.target_rid, *sel, op.created_at);
  }
  return append_op_row(e, w, origin, "link", op.source_rid, link_payload(op));
}

Result<bool> apply_unlink(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const UnlinkOp& op) {
  const bool supersedes = op.link_type == "supersedes";
  auto st = w->prepare(supersedes ? "UPDATE record_links SET selection_state = 'retracted' WHERE source_rid = ?1 AND "
                                    "target_rid = ?2 AND link_type = ?3 AND selection_state != 'retracted'"
                                  : "DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = ?3");
  if (!st) return fail(st.error());
  st->bind(1, op.source_rid).bind(2, op.target_rid).bind(3, op.link_type);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (w->changes() == 0) return false;
  if (supersedes) {
    auto sel = reselect_supersedes_winner(w, op.target_rid);
    if (!sel) return fail(sel.error());
  }
  if (auto s = append_op_row(e, w, origin, "unlink", op.source_rid, unlink_payload(op)); !s) return fail(s.error());
  return true;
}

}  // namespace velmoradb
