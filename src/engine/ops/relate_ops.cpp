/*
 * Converts a relation between two entities to and from its JSON payload and stores it.
 * apply_relate first merges the claim row, then updates both endpoint entities, then passes the op
 * to the op log, all under the caller's writer guard. The graph index is changed by a callback
 * left in `later`, so a transaction that fails does not touch it.
 */
#include "engine/ops/relate_ops.hpp"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"
#include "knowledge/claims.hpp"
#include "knowledge/entity_rules.hpp"
#include "knowledge/graph_index.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

}  // namespace

// A weight or time that is not finite goes out as null, which decode_relate reads as a missing
// key: the weight becomes 1.0 and the time 0.0.
nlohmann::json relate_payload(const RelateOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["created_at"] = knowledge::finite_or_null(op.created_at);
  payload["dst"] = op.dst;
  payload["edge_id"] = op.edge_id;
  payload["rel_type"] = op.rel_type;
  payload["src"] = op.src;
  payload["weight"] = knowledge::finite_or_null(op.weight);
  return payload;
}

Decoded<RelateOp> decode_relate(const nlohmann::json& p) {
  RelateOp op;
  // Names are taken as given, the empty one too, as the local relate takes them.
  for (auto [key, field] : {std::pair{"src", &op.src}, std::pair{"dst", &op.dst}}) {
    // payload::text also yields nothing when the payload is not an object, so the direct lookups
    // further down run only on objects.
    auto v = payload::text(p, key);
    if (!v) return bad_key(key, "a string");
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"rel_type", &op.rel_type}, std::pair{"edge_id", &op.edge_id}}) {
    const auto it = p.find(key);
    // A missing key leaves the field empty, while a null is present and therefore refused.
    if (it == p.end()) continue;
    if (!it->is_string()) return bad_key(key, "a string");
    *field = it->get<std::string>();
  }
  // An older relate wrote an infinite weight as null; the row holds 1.0 then, as before.
  for (auto [key, field] : {std::pair{"weight", &op.weight}, std::pair{"created_at", &op.created_at}}) {
    auto v = payload::finite_number(p, key, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) *field = **v;
  }
  return op;
}

Status apply_relate(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const RelateOp& op, AfterCommit& later) {
  // A strictly later created_at wins. Against a row at time 100, a relate at 90 or 100 changes
  // nothing, while one at 110 sets the weight, time and id and clears the tombstone. SQLite
  // evaluates every right-hand side against the old row, so assigning created_at does not disturb
  // the other comparisons.
  auto claim = w->prepare(
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON "
      "CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET weight = CASE WHEN ?6 > created_at "
      "THEN ?5 ELSE weight END, tombstoned = CASE WHEN ?6 > created_at THEN 0 ELSE tombstoned END, created_at = "
      "CASE WHEN ?6 > created_at THEN ?6 ELSE created_at END, claim_id = CASE WHEN ?6 > created_at THEN ?1 ELSE "
      "claim_id END");
  if (!claim) return fail(claim.error());
  claim->bind(1, op.edge_id).bind(2, op.src).bind(3, op.dst).bind(4, op.rel_type).bind(5, op.weight);
  claim->bind(6, op.created_at);
  if (auto s = claim->exec(); !s) return fail(s.error());
  // The endpoints are typed from the names and the relation, so every store types them alike.
  const auto [src_type, dst_type] = knowledge::infer_endpoint_types(op.src, op.dst, op.rel_type);
  // Each endpoint is counted on every apply, even when the claim kept its older values. An op that
  // arrives late cannot move last_seen back, and a type is replaced only while it is 'unknown'. A
  // relation from a name to itself updates the same row twice.
  for (const auto& [name, type] : {std::pair{&op.src, &src_type}, std::pair{&op.dst, &dst_type}}) {
    auto ent = w->prepare(
        "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?4, ?2, ?3) ON CONFLICT(name) "
        "DO UPDATE SET last_seen = MAX(last_seen, ?3), mention_count = mention_count + 1, entity_type = CASE WHEN "
        "entities.entity_type = 'unknown' THEN ?4 ELSE entities.entity_type END");
    if (!ent) return fail(ent.error());
    ent->bind(1, *name).bind(2, op.created_at).bind(3, op.created_at).bind(4, *type);
    if (auto s = ent->exec(); !s) return fail(s.error());
  }
  // An error here returns before the callback is registered.
  if (auto s = append_op_row(e, w, origin, "relate", op.edge_id, relate_payload(op)); !s) return s;
  // The values are copied because `op` may be gone when this runs. Both entities are added before
  // the edge that joins them.
  later.then([&e, src = op.src, dst = op.dst, src_type, dst_type, weight = op.weight] {
    const SharedGraphIndex::Writer graph = e.graph_index.write();
    graph_index_add_entity(*graph, src, src_type);
    graph_index_add_entity(*graph, dst, dst_type);
    graph_index_add_edge(*graph, src, dst, static_cast<float>(weight));
  });
  return {};
}

}  // namespace velmoradb
