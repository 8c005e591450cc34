#include "engine/lifecycle/links.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/ops/link_ops.hpp"
#include "engine/packs/mount.hpp"
#include "engine/store/hlc.hpp"
#include "engine/memory_rows/memory.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

Result<std::optional<std::string>> existing_link_id(Connection& conn, std::string_view source, std::string_view target,
                                                    std::string_view type_text) {
  auto st = conn.prepare_uncached(
      "SELECT link_id FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 AND link_type = ?3");
  if (!st) return fail(st.error());
  st->bind(1, source).bind(2, target).bind(3, type_text);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<std::string>{};
  auto id = link_row_text(*st, 0, "record_links.link_id");
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

struct Endpoint {
  std::string namespace_;
  std::string consolidation_status;
};

// The record of `rid` in the mounted packs, in mount order. The list is read under its read
// lock, taken inside the writer lock (the documented order).
std::optional<Endpoint> pack_endpoint(VelmoraDB& e, std::string_view rid) {
  auto found = find_pack_record(e.mounted_packs, rid);
  if (!found) return std::nullopt;
  return Endpoint{std::move(found->namespace_), std::move(found->consolidation_status)};
}

Result<std::optional<Endpoint>> store_endpoint(Connection& conn, std::string_view rid) {
  auto st = conn.prepare_uncached("SELECT namespace, consolidation_status FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<Endpoint>{};
  auto ns = link_row_text(*st, 0, "memories.namespace");
  if (!ns) return fail(ns.error());
  auto status = link_row_text(*st, 1, "memories.consolidation_status");
  if (!status) return fail(status.error());
  return std::optional<Endpoint>(Endpoint{std::move(*ns), std::move(*status)});
}

Result<std::optional<SupersedesCandidate>> selected_successor(Connection& conn, std::string_view target) {
  auto st = conn.prepare_uncached(
      "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND "
      "selection_state = 'selected' AND status = 'active' LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, target);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<SupersedesCandidate>{};
  auto id = link_row_text(*st, 0, "record_links.link_id");
  if (!id) return fail(id.error());
  auto src = link_row_text(*st, 1, "record_links.source_rid");
  if (!src) return fail(src.error());
  return std::optional<SupersedesCandidate>(SupersedesCandidate{std::move(*id), std::move(*src)});
}

// The endpoint rules of a new supersedes link, in their order. Writer lock held.
Status check_supersedes(VelmoraDB& e, WriterGuard& w, std::string_view source, std::string_view target) {
  Connection& conn = *w;
  std::optional<Endpoint> target_ep = pack_endpoint(e, target);
  auto source_ep = store_endpoint(conn, source);
  if (!source_ep) return fail(source_ep.error());
  if (!*source_ep)
    return fail(err::invalid_link_endpoints("supersedes source " + std::string(source) + " not found"));
  auto stored_target = store_endpoint(conn, target);
  if (!stored_target) return fail(stored_target.error());
  if (*stored_target) target_ep = std::move(*stored_target);  // the store wins over a pack record
  if (!target_ep)
    return fail(err::invalid_link_endpoints("supersedes target " + std::string(target) + " not found"));
  const Endpoint& src = **source_ep;
  const Endpoint& dst = *target_ep;
  if (src.consolidation_status == "tombstoned" || dst.consolidation_status == "tombstoned")
    return fail(err::invalid_link_endpoints("supersedes endpoints must be live (source " + src.consolidation_status +
                                            ", target " + dst.consolidation_status + ")"));
  if (src.namespace_ != dst.namespace_)
    return fail(err::invalid_link_endpoints("supersedes endpoints must share a namespace (" + src.namespace_ +
                                            " vs " + dst.namespace_ + ")"));
  auto successor = selected_successor(conn, target);
  if (!successor) return fail(successor.error());
  if (*successor)
    return fail(err::supersede_conflict(std::string(target), (*successor)->source_rid, (*successor)->link_id));
  auto walk = supersedes_path_exists(w, target, source);
  if (!walk) return fail(walk.error());
  if (*walk == WalkOutcome::PathFound) return fail(err::supersede_cycle(std::string(source), std::string(target)));
  if (*walk == WalkOutcome::LimitReached) return fail(err::chain_limit_exceeded(kSupersedesWalkLimit, std::string(target)));
  return {};
}

// The `link` op of this store: the new row and its op share id, time and clock value; a
// re-selected row keeps its id and takes the op's time and clock value. Inside the caller's
// savepoint under the writer lock.
Status apply_local_link(VelmoraDB& e, WriterGuard& w, LinkOp op, std::string op_id, const HlcBytes& hlc) {
  OpOrigin origin;
  origin.op_id = std::move(op_id);
  origin.timestamp = op.created_at;
  origin.hlc = hlc;
  origin.origin_actor = e.actor_id;
  origin.local = true;
  op.edge_hlc = hlc;
  return apply_link(e, w, origin, op);
}

Result<bool> is_retracted(Connection& conn, std::string_view link_id) {
  auto st = conn.prepare_uncached(
      "SELECT 1 FROM record_links WHERE link_id = ?1 AND status = 'active' AND selection_state = 'retracted'");
  if (!st) return fail(st.error());
  st->bind(1, link_id);
  auto has = st->step();
  if (!has) return fail(has.error());
  return *has;
}

}  // namespace

Result<LinkCoreResult> link_core(VelmoraDB& e, std::string_view source_rid, const LinkSpec& spec) {
  const std::string& target_rid = spec.target_rid;
  if (source_rid.empty()) return fail(err::invalid_input("link: source_rid must be non-empty"));
  if (target_rid.empty()) return fail(err::invalid_input("link: target_rid must be non-empty"));
  if (target_rid == source_rid) return fail(err::invalid_input("link: a record cannot link to itself"));

  // Taken before the writer lock: the clock mutex and the snapshot cell are never read inside it.
  const std::string type_text = link_type_name(spec.link_type);
  const double created_at = now_secs();
  const std::string link_id = new_uuid_v7();
  const HlcBytes hlc = hlc_encode(e.hlc.tick());
  const LinkOp op{std::string(source_rid), target_rid, type_text, created_at, link_id, hlc};

  auto w = e.lock_writer();
  Connection& conn = *w;
  auto existing = existing_link_id(conn, source_rid, target_rid, type_text);
  if (!existing) return fail(existing.error());
  if (*existing) {
    if (spec.link_type.kind != LinkKind::Supersedes) return LinkCoreResult{std::move(**existing), false};
    auto retracted = is_retracted(conn, **existing);
    if (!retracted) return fail(retracted.error());
    if (!*retracted) return LinkCoreResult{std::move(**existing), false};
    // Linking again after an unlink must give a live link, not the retracted row's id: the row
    // is re-selected under the same rules as a new supersedes link, with its own `link` op.
    if (auto s = check_supersedes(e, w, source_rid, target_rid); !s) return fail(s.error());
    auto sp = SavepointGuard::begin(conn, "link_core_txn");
    if (!sp) return fail(sp.error());
    LinkOp again = op;
    again.edge_id = **existing;
    if (auto s = apply_local_link(e, w, std::move(again), link_id, hlc); !s) return fail(s.error());
    if (auto s = sp->release(); !s) return fail(s.error());
    return LinkCoreResult{std::move(**existing), true};
  }

  if (spec.link_type.kind == LinkKind::Supersedes) {
    if (auto s = check_supersedes(e, w, source_rid, target_rid); !s) return fail(s.error());
  }

  auto sp = SavepointGuard::begin(conn, "link_core_txn");
  if (!sp) return fail(sp.error());
  // A failed insert returns through the guard, which rolls back to the savepoint, so a link
  // row never stays without its op-log row.
  if (auto s = apply_local_link(e, w, op, link_id, hlc); !s) return fail(s.error());
  if (auto s = sp->release(); !s) return fail(s.error());
  return LinkCoreResult{link_id, true};
}

Result<std::string> link(VelmoraDB& e, std::string_view source_rid, const LinkSpec& spec) {
  auto made = link_core(e, source_rid, spec);
  if (!made) return fail(made.error());
  if (made->inserted) {
    label_caller_used(e, source_rid);
    label_caller_used(e, spec.target_rid);
  }
  return std::move(made->link_id);
}

Result<bool> unlink(VelmoraDB& e, std::string_view source_rid, std::string_view target_rid,
                    const LinkType& link_type) {
  const UnlinkOp op{std::string(source_rid), std::string(target_rid), link_type_name(link_type)};
  const double now = now_secs();
  auto w = e.lock_writer();
  // The change, the reselection and the op-log row commit together: a retraction kept without
  // its row would never reach a peer, and a reselection stopped part-way would leave the target
  // without a successor although a candidate exists.
  auto sp = SavepointGuard::begin(*w, "unlink_txn");
  if (!sp) return fail(sp.error());
  auto changed = apply_unlink(e, w, local_origin(e, w, now), op);
  if (!changed) return fail(changed.error());
  if (auto s = sp->release(); !s) return fail(s.error());
  return *changed;
}

Result<std::uint64_t> reify_supersedes_links(VelmoraDB& e) {
  std::vector<std::pair<std::string, std::string>> rows;  // rid, stored metadata
  {
    auto w = e.lock_writer();
    auto st = w->prepare_uncached("SELECT rid, metadata FROM memories WHERE consolidation_status = 'active'");
    if (!st) return fail(st.error());
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      auto rid = link_row_text(row, 0, "memories.rid");
      if (!rid) return fail(rid.error());
      auto metadata = link_row_text(row, 1, "memories.metadata");
      if (!metadata) return fail(metadata.error());
      rows.emplace_back(std::move(*rid), std::move(*metadata));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  std::uint64_t linked = 0;
  for (const auto& [rid, stored] : rows) {
    auto plain = decrypt_text_field(e.cipher_ptr(), stored);
    if (!plain) return fail(plain.error());
    const nlohmann::json meta = parse_metadata_text(*plain);  // not JSON: an empty object, skipped below
    if (!meta.is_object()) continue;
    auto member = meta.find("supersedes");
    if (member == meta.end() || !member->is_string()) continue;
    const auto& target = member->get_ref<const std::string&>();
    if (target.empty() || target == rid) continue;
    auto made = link_core(e, rid, LinkSpec{target, LinkType::named(LinkKind::Supersedes)});
    if (!made) return fail(made.error());
    ++linked;
  }
  return linked;
}

}  // namespace velmoradb
