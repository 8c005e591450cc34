/*
 * Encodes conflict detections and settlements as JSON payloads, decodes them back, and applies
 * them to the store. Encoder and decoder share their keys, and the decoder fills in what an
 * encoder left out. Each apply function merges into the conflicts row through conditions in its
 * SQL, so the stored row and the incoming op decide the outcome, not the order of arrival. A
 * settlement then goes on to the losing memory and the relation claims. The op row comes last, and
 * the first failure returns at once, leaving the undoing of earlier writes to the caller's
 * transaction.
 */
#include "engine/ops/conflict_ops.hpp"

#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/ops/conflict_sides.hpp"
#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

nlohmann::json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Reads the listed text members: absent keeps the field's value, a string sets it, anything
// else is refused. Optional fields take null as absent too.
template <class Field>
std::optional<std::string> read_texts(const nlohmann::json& p, std::initializer_list<std::pair<const char*, Field*>> keys) {
  for (auto [key, field] : keys) {
    const auto it = p.find(key);
    if (it == p.end()) continue;
    // Only optional fields skip a null: "entity": null leaves the field empty, while "priority":
    // null falls through to the string check and is refused.
    if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
      if (it->is_null()) continue;
    }
    if (!it->is_string()) return fmt::format("payload key '{}' must be a string", key);
    *field = it->template get<std::string>();
  }
  return std::nullopt;
}

// An absent time becomes 0.0, the default of both structs. The merges below let the earlier time
// stand, so 0.0 wins over any positive time.
Decoded<double> time_key(const nlohmann::json& p, const char* key) {
  auto v = payload::finite_number(p, key, true);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0.0);
}

// The two sides of a conflict this store holds, or nothing when it holds no such conflict.
Result<std::optional<std::pair<std::string, std::string>>> held_sides(WriterGuard& w, std::string_view id) {
  auto st = w->prepare("SELECT memory_a, memory_b FROM conflicts WHERE conflict_id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto has = st->step();
  if (!has) return fail(has.error());
  // An unknown conflict is a success holding an empty optional, so the settlement can carry on to
  // its op row; a failed Result is left for database errors.
  if (!*has) return std::optional<std::pair<std::string, std::string>>{};
  return std::optional<std::pair<std::string, std::string>>(std::pair{st->text(0), st->text(1)});
}

}  // namespace

nlohmann::json conflict_detect_payload(const ConflictDetectOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["conflict_id"] = op.conflict_id;
  payload["conflict_type"] = op.conflict_type;
  payload["priority"] = op.priority;
  payload["memory_a"] = op.memory_a;
  payload["memory_b"] = op.memory_b;
  payload["entity"] = opt_json(op.entity);
  payload["rel_type"] = opt_json(op.rel_type);
  payload["detected_at"] = op.detected_at;
  payload["detected_by"] = op.detected_by;
  payload["detection_reason"] = op.detection_reason;
  return payload;
}

nlohmann::json conflict_resolve_payload(const ConflictResolveOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["conflict_id"] = op.conflict_id;
  payload["strategy"] = op.strategy;
  // The key is written only when true, and the decoder reads its absence as false. A dismissal
  // omits the three keys below, which decode to empty optionals.
  if (op.dismissed) {
    payload["dismissed"] = true;
  } else {
    payload["winner_rid"] = opt_json(op.winner_rid);
    payload["loser_rid"] = opt_json(op.loser_rid);
    // Travels in the payload alone: apply_conflict_resolve binds it to no column.
    payload["new_text"] = opt_json(op.new_text);
  }
  payload["resolution_note"] = opt_json(op.resolution_note);
  payload["resolved_at"] = op.resolved_at;
  payload["resolved_by"] = op.resolved_by;
  return payload;
}

// Only conflict_id is required. {"conflict_id": "c1"} decodes to type "minor", priority "medium",
// empty sides and detected_at 0.0.
Decoded<ConflictDetectOp> decode_conflict_detect(const nlohmann::json& p) {
  ConflictDetectOp op;
  auto id = payload::nonempty_text(p, "conflict_id");
  if (!id) return bad_key("conflict_id", "a non-empty string");
  op.conflict_id = std::move(*id);
  // The type argument must be spelled out, as Field cannot be deduced from a nested braced list.
  if (auto problem = read_texts<std::string>(
          p, {{"conflict_type", &op.conflict_type}, {"priority", &op.priority}, {"memory_a", &op.memory_a},
              {"memory_b", &op.memory_b}, {"detected_by", &op.detected_by}, {"detection_reason", &op.detection_reason}}))
    return std::unexpected(std::move(*problem));
  if (auto problem = read_texts<std::optional<std::string>>(p, {{"entity", &op.entity}, {"rel_type", &op.rel_type}}))
    return std::unexpected(std::move(*problem));
  auto at = time_key(p, "detected_at");
  if (!at) return std::unexpected(at.error());
  op.detected_at = *at;
  return op;
}

Decoded<ConflictResolveOp> decode_conflict_resolve(const nlohmann::json& p) {
  ConflictResolveOp op;
  auto id = payload::nonempty_text(p, "conflict_id");
  if (!id) return bad_key("conflict_id", "a non-empty string");
  op.conflict_id = std::move(*id);
  if (const auto it = p.find("dismissed"); it != p.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad_key("dismissed", "a boolean");
    op.dismissed = it->get<bool>();
  }
  if (auto problem =
          read_texts<std::string>(p, {{"strategy", &op.strategy}, {"resolved_by", &op.resolved_by}}))
    return std::unexpected(std::move(*problem));
  if (auto problem = read_texts<std::optional<std::string>>(
          p, {{"winner_rid", &op.winner_rid}, {"loser_rid", &op.loser_rid}, {"new_text", &op.new_text},
              {"resolution_note", &op.resolution_note}}))
    return std::unexpected(std::move(*problem));
  auto at = time_key(p, "resolved_at");
  if (!at) return std::unexpected(at.error());
  op.resolved_at = *at;
  return op;
}

Status apply_conflict_detect(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const ConflictDetectOp& op) {
  // Status and the settlement columns are missing from the SET list, which is how a settled
  // conflict stays settled when it is detected again. With a held row detected at 100 by "b", an
  // op at 90, or at 100 by "a", replaces the columns; one at 110, or the same op replayed, changes
  // nothing.
  auto st = w->prepare(
      "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, "
      "rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, ?2, ?3, 'open', ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT(conflict_id) DO UPDATE SET conflict_type = excluded.conflict_type, "
      "priority = excluded.priority, memory_a = excluded.memory_a, memory_b = excluded.memory_b, entity = "
      "excluded.entity, rel_type = excluded.rel_type, detected_at = excluded.detected_at, detected_by = "
      "excluded.detected_by, detection_reason = excluded.detection_reason, hlc = excluded.hlc, origin_actor = "
      "excluded.origin_actor WHERE excluded.detected_at < conflicts.detected_at OR (excluded.detected_at = "
      "conflicts.detected_at AND excluded.detected_by < conflicts.detected_by)");
  if (!st) return fail(st.error());
  st->bind(1, op.conflict_id).bind(2, op.conflict_type).bind(3, op.priority).bind(4, op.memory_a);
  st->bind(5, op.memory_b).bind(6, op.entity).bind(7, op.rel_type).bind(8, op.detected_at);
  st->bind(9, op.detected_by).bind(10, op.detection_reason).bind_blob(11, origin.hlc).bind(12, origin.origin_actor);
  if (auto s = st->exec(); !s) return fail(s.error());
  return append_op_row(e, w, origin, "conflict_detect", op.conflict_id, conflict_detect_payload(op));
}

Status apply_conflict_resolve(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const ConflictResolveOp& op,
                              AfterCommit& later) {
  // Sealed before the first write, so a cipher failure returns with nothing changed.
  auto stored_note = seal_optional_note_field(e.cipher_ptr(), op.resolution_note);
  if (!stored_note) return fail(stored_note.error());
  auto sides = held_sides(w, op.conflict_id);
  if (!sides) return fail(sides.error());
  // With a row resolved at 200 by "b", a resolution at 150, or at 200 by "a", replaces it; one at
  // 210, or a dismissal of any time, matches no row. A held row without a resolved_by counts as
  // '', so it stands in a tie.
  auto st = w->prepare(
      "UPDATE conflicts SET status = ?1, resolved_at = ?2, resolved_by = ?3, strategy = ?4, winner_rid = ?5, "
      "resolution_note = ?6 WHERE conflict_id = ?7 AND (status = 'open' OR (status = 'dismissed' AND ?1 = "
      "'resolved') OR (status = ?1 AND (resolved_at IS NULL OR resolved_at > ?2 OR (resolved_at = ?2 AND "
      "COALESCE(resolved_by, '') > ?3))))");
  if (!st) return fail(st.error());
  st->bind(1, op.dismissed ? "dismissed" : "resolved").bind(2, op.resolved_at).bind(3, op.resolved_by);
  st->bind(4, op.strategy).bind(5, op.winner_rid).bind(6, *stored_note).bind(7, op.conflict_id);
  if (auto s = st->exec(); !s) return fail(s.error());
  std::vector<std::string> relation_sides;
  // Checked against the stored sides, not against whether the UPDATE took effect: keep_b at 100
  // retiring m1 and keep_a at 120 retiring m2 leave both retired, in either order.
  const bool is_side = *sides && (op.loser_rid == (*sides)->first || op.loser_rid == (*sides)->second);
  if (op.retires_loser() && is_side) {
    // Retired as a forget retires it, so that a settlement and a concurrent forget or
    // consolidation of the loser end alike in every order: a consolidated loser is tombstoned
    // too (keeping its consolidation), and of two retirement times the earlier stands.
    auto tomb = w->prepare(
        "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1 WHERE rid = ?2 AND "
        "(consolidation_status IN ('active', 'consolidated') OR (consolidation_status = 'tombstoned' AND updated_at "
        "> ?1))");
    if (!tomb) return fail(tomb.error());
    tomb->bind(1, op.resolved_at).bind(2, *op.loser_rid);
    if (auto s = tomb->exec(); !s) return fail(s.error());
    // Also true when an existing tombstone only moved to an earlier time.
    if (w->changes() > 0) {
      // Deferred because a rollback would otherwise leave a live memory missing from the cache and
      // index. The rid is copied, as op may be gone by then; e is held by reference and must
      // outlive the effect.
      later.effects.push_back([&e, loser = *op.loser_rid]() -> Status {
        e.meta_cache.remove(loser);
        return withdraw_record_vectors(e, loser);
      });
    }
    // Added whether or not a memory row changed, since the loser may be a relation. For a memory
    // rid settle_relation_side changes nothing.
    relation_sides.push_back(*op.loser_rid);
  }
  // A merge settled both sides at its origin; the merged record and the memory sides' forgets
  // come as ops of their own.
  if (*sides && op.strategy == "merge" && !op.dismissed) {
    relation_sides.push_back((*sides)->first);
    relation_sides.push_back((*sides)->second);
  }
  // A relation side's claims are tombstoned as the resolver tombstoned them; no op of its own
  // carries that.
  for (const std::string& key : relation_sides)
    if (auto settled = settle_relation_side(e, w, op.conflict_id, key, op.resolved_at); !settled) return fail(settled.error());
  // Reached for a conflict this store does not hold too: the UPDATE matched no row and no side was
  // settled.
  return append_op_row(e, w, origin, "conflict_resolve", op.conflict_id, conflict_resolve_payload(op));
}

}  // namespace velmoradb
