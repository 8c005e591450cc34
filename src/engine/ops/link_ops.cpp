#include "engine/ops/link_ops.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "engine/engine.hpp"
#include "engine/memory_rows/link_rules.hpp"
#include "engine/ops/payload_keys.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

// Two or more active candidates for one predecessor: the selection is recorded as a structural
// conflict whose id every store derives from the same candidate set. It is derived state (each
// store records it from the links it holds), so it carries no op, and it follows the candidate
// rows: a conflict of a candidate set that no longer stands (a candidate retracted, forgotten, or
// joined by another) goes, so a store that met the candidates in another order (or never held two
// of them at once) ends with the same rows. A dismissal of the standing set's conflict is kept,
// and a set whose conflict was dismissed (its "conflict_resolve" op is in the log) comes back
// dismissed. A failure fails the link op, so that no store keeps rows another would not.
Status note_supersede_merge(VelmoraDB& e, WriterGuard& w, const TargetSelection& t) {
  const std::string& target = t.target_rid;
  const Reselection& sel = t.selection;
  std::string conflict_id;
  std::vector<std::string> edges;
  if (sel.winner && !sel.rejected.empty()) {
    edges.push_back(sel.winner->link_id);
    for (const SupersedesCandidate& c : sel.rejected) edges.push_back(c.link_id);
    std::sort(edges.begin(), edges.end());
    std::string joined;
    for (const std::string& id : edges) joined += (joined.empty() ? "" : "+") + id;
    conflict_id = fmt::format("supersede_merge:{}:{}", target, joined);
  }
  // The ids of this predecessor's conflicts share the prefix; the reason names it exactly (a rid
  // may itself hold a ':').
  auto stale = w->prepare(
      "DELETE FROM conflicts WHERE conflict_id >= ?1 AND conflict_id < ?2 AND conflict_id != ?3 AND conflict_type = "
      "'supersede_merge' AND CASE WHEN json_valid(detection_reason) THEN json_extract(detection_reason, "
      "'$.predecessor') = ?4 ELSE 0 END");
  if (!stale) return fail(stale.error());
  stale->bind(1, fmt::format("supersede_merge:{}:", target)).bind(2, fmt::format("supersede_merge:{};", target));
  stale->bind(3, conflict_id).bind(4, target);
  if (auto done = stale->exec(); !done) return fail(done.error());
  if (conflict_id.empty()) return {};
  // Keys in this order: the reason text is compared byte for byte across stores.
  nlohmann::ordered_json reason;
  reason["edges"] = edges;
  reason["kind"] = "supersede_merge";
  reason["predecessor"] = target;
  reason["selected_edge"] = sel.winner->link_id;
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  auto st = w->prepare(
      "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
      "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'supersede_merge', 'high', CASE "
      "WHEN EXISTS (SELECT 1 FROM oplog WHERE target_rid = ?1 AND op_type = 'conflict_resolve') THEN 'dismissed' "
      "ELSE 'open' END, ?2, ?3, ?4, 'structural', ?5, ?6, ?7)");
  if (!st) return fail(st.error());
  st->bind(1, conflict_id).bind(2, sel.winner->source_rid).bind(3, sel.rejected.front().source_rid);
  st->bind(4, t.newest_created_at).bind(5, reason.dump()).bind_blob(6, hlc).bind(7, e.actor_id);
  if (auto done = st->exec(); !done) return fail(done.error());
  return {};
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

Status settle_supersedes(VelmoraDB& e, WriterGuard& w, const std::vector<std::string>& rids) {
  auto settled = resettle_supersedes(w, rids);
  if (!settled) return fail(settled.error());
  for (const TargetSelection& t : *settled)
    if (auto s = note_supersede_merge(e, w, t); !s) return s;
  return {};
}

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
  if (w->changes() == 0) {
    // The row is there already. Made on two stores at once, one row stands for both links on
    // every store: the smaller link id names it (with its origin).
    auto rename = w->prepare(
        "UPDATE OR IGNORE record_links SET link_id = ?1, origin_actor = ?2 WHERE source_rid = ?3 AND target_rid = ?4 "
        "AND link_type = ?5 AND link_id > ?1");
    if (!rename) return fail(rename.error());
    rename->bind(1, op.edge_id).bind(2, origin.origin_actor).bind(3, op.source_rid).bind(4, op.target_rid);
    rename->bind(5, op.link_type);
    if (auto s = rename->exec(); !s) return fail(s.error());
    // The row's clock value is its newest op's (link or unlink), in every order: a newer link
    // makes a retracted supersedes row a candidate again (linking again after an unlink, at its
    // origin the same row) and gives it its time; an older one, or one older than the unlink
    // that retracted the row, changes nothing.
    auto again = w->prepare(
        "UPDATE record_links SET selection_state = CASE WHEN link_type = 'supersedes' THEN 'rejected_conflict' ELSE "
        "selection_state END, created_at = ?1, hlc = ?2 WHERE source_rid = ?3 AND target_rid = ?4 AND link_type = ?5 "
        "AND hlc < ?2");
    if (!again) return fail(again.error());
    again->bind(1, op.created_at).bind_blob(2, op.edge_hlc).bind(3, op.source_rid).bind(4, op.target_rid);
    again->bind(5, op.link_type);
    if (auto s = again->exec(); !s) return fail(s.error());
  }
  if (supersedes)
    if (auto s = settle_supersedes(e, w, {op.source_rid, op.target_rid}); !s) return s;
  return append_op_row(e, w, origin, "link", op.source_rid, link_payload(op));
}

Result<bool> apply_unlink(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const UnlinkOp& op) {
  const bool supersedes = op.link_type == "supersedes";
  // A supersedes row is retracted by an unlink newer than its newest link, and keeps the unlink's
  // clock value, so a concurrent link older than the unlink leaves it retracted in every order
  // (a received unlink of a retracted row still raises its clock value; a local one changes
  // nothing).
  auto st = w->prepare(supersedes ? "UPDATE record_links SET selection_state = 'retracted', hlc = ?4 WHERE source_rid "
                                    "= ?1 AND target_rid = ?2 AND link_type = ?3 AND hlc < ?4 AND (selection_state != "
                                    "'retracted' OR ?5 = 0)"
                                  : "DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = ?3");
  if (!st) return fail(st.error());
  st->bind(1, op.source_rid).bind(2, op.target_rid).bind(3, op.link_type);
  if (supersedes) st->bind_blob(4, origin.hlc).bind(5, origin.local ? 1 : 0);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (w->changes() == 0) return false;
  if (supersedes)
    if (auto s = settle_supersedes(e, w, {op.source_rid, op.target_rid}); !s) return fail(s.error());
  if (auto s = append_op_row(e, w, origin, "unlink", op.source_rid, unlink_payload(op)); !s) return fail(s.error());
  return true;
}

}  // namespace velmoradb
