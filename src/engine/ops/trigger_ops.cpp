/*
 * Converts the two kinds of trigger op to and from JSON and applies them to `trigger_log`: a fire
 * creates the row, a move changes its status. The kMoves table holds what differs between the
 * moves, so decoding, encoding and applying one share the same code. The conditions in its SQL let
 * moves that arrive in another order, or twice, settle on the same status. Both apply functions
 * run under the caller's writer guard and end by handing the op to append_op_row.
 */
#include "engine/ops/trigger_ops.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"
#include "engine/store/sealing.hpp"
#include "knowledge/claims.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

// One row ties a move to its op type, to the payload key of its time and to its statement. All the
// statements take the same two parameters in the same order, so apply_trigger_move can bind them
// without knowing the move.
struct MoveRow {
  TriggerMove move;
  std::string_view op_type;
  std::string_view time_key;
  const char* merge_sql;  // ?1 the move's time, ?2 the trigger id
};
// A status only moves forward: pending, delivered, acknowledged, dismissed, acted. A late delivery
// or acknowledgement still records its time, and when a move repeats, the earliest time stands.
// Acting overrides a dismissal, but not the reverse: dismissed at 50 and acted at 40 ends as acted
// with acted_at 40 in either order. A dismissal keeps its time in the acted_at column too, though
// its payload key is dismissed_at.
constexpr std::array<MoveRow, 4> kMoves = {{
    {TriggerMove::Deliver, "trigger_deliver", "delivered_at",
     "UPDATE trigger_log SET status = CASE WHEN status = 'pending' THEN 'delivered' ELSE status END, delivered_at = "
     "CASE WHEN delivered_at IS NULL OR delivered_at > ?1 THEN ?1 ELSE delivered_at END WHERE trigger_id = ?2"},
    {TriggerMove::Acknowledge, "trigger_ack", "acknowledged_at",
     "UPDATE trigger_log SET status = CASE WHEN status IN ('pending', 'delivered') THEN 'acknowledged' ELSE status "
     "END, acknowledged_at = CASE WHEN acknowledged_at IS NULL OR acknowledged_at > ?1 THEN ?1 ELSE acknowledged_at "
     "END WHERE trigger_id = ?2"},
    {TriggerMove::Act, "trigger_act", "acted_at",
     "UPDATE trigger_log SET status = 'acted', acted_at = ?1 WHERE trigger_id = ?2 AND (status IN ('pending', "
     "'delivered', 'acknowledged', 'dismissed') OR (status = 'acted' AND (acted_at IS NULL OR acted_at > ?1)))"},
    {TriggerMove::Dismiss, "trigger_dismiss", "dismissed_at",
     "UPDATE trigger_log SET status = 'dismissed', acted_at = ?1 WHERE trigger_id = ?2 AND (status IN ('pending', "
     "'delivered', 'acknowledged') OR (status = 'dismissed' AND (acted_at IS NULL OR acted_at > ?1)))"},
}};

// The enumerator's value is the index, so the table must keep the order of the enum. The index is
// not range-checked.
const MoveRow& move_row(TriggerMove move) { return kMoves[static_cast<std::size_t>(move)]; }

// The member `key` when present: absent is `fallback`, any value of another kind an error.
Decoded<std::string> text_key(const nlohmann::json& p, const char* key, std::string fallback) {
  const auto it = p.find(key);
  if (it == p.end()) return fallback;
  // A null is present and no string, so it is refused instead of taking the fallback.
  if (!it->is_string()) return bad_key(key, "a string");
  return it->get<std::string>();
}

// As text_key for a number; null reads as absent (a non-finite value is written as null).
Decoded<std::optional<double>> number_key(const nlohmann::json& p, const char* key) {
  // The result has three outcomes: an error for a wrong kind, an empty optional for a missing or
  // null member, and the number itself. Each caller picks its own default for the empty one.
  const auto it = p.find(key);
  if (it == p.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return bad_key(key, "a number");
  return std::optional<double>(it->get<double>());
}

}  // namespace

std::string_view trigger_move_op_type(TriggerMove move) { return move_row(move).op_type; }
std::string_view trigger_move_time_key(TriggerMove move) { return move_row(move).time_key; }

// An empty result means the op type is not a move, which decode_trigger_move turns into an error.
std::optional<TriggerMove> trigger_move_of(std::string_view op_type) {
  for (const MoveRow& row : kMoves)
    if (row.op_type == op_type) return row.move;
  return std::nullopt;
}

// The texts go out as the op holds them; only the row's copies are sealed, in apply_trigger_fire.
// An urgency that is not finite becomes null and is decoded as 0.0.
nlohmann::json trigger_fire_payload(const TriggerFireOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["trigger_id"] = op.trigger_id;
  payload["trigger_type"] = op.trigger_type;
  payload["urgency"] = knowledge::finite_or_null(op.urgency);
  payload["reason"] = op.reason;
  payload["suggested_action"] = op.suggested_action;
  payload["source_rids"] = op.source_rids;
  payload["context"] = op.context;
  payload["cooldown_key"] = op.cooldown_key;
  // No created_at: it is the op row's own timestamp, which the receiver reads (decode keeps
  // reading the key, which ops written before carry).
  payload["expires_at"] = op.expires_at ? knowledge::finite_or_null(*op.expires_at) : nlohmann::json(nullptr);
  return payload;
}

// The payload does not name the move itself. The receiver learns it from the op type, which also
// tells it which time key to read.
nlohmann::json trigger_move_payload(const TriggerMoveOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  payload["trigger_id"] = op.trigger_id;
  payload[std::string(trigger_move_time_key(op.move))] = op.at;
  return payload;
}

Decoded<TriggerFireOp> decode_trigger_fire(const nlohmann::json& p, double op_timestamp) {
  TriggerFireOp op;
  // This also refuses a payload that is not an object, so the lookups below can rely on one.
  auto id = payload::nonempty_text(p, "trigger_id");
  if (!id) return bad_key("trigger_id", "a non-empty string");
  op.trigger_id = std::move(*id);
  for (auto [key, field] : {std::pair{"trigger_type", &op.trigger_type}, std::pair{"reason", &op.reason},
                            std::pair{"suggested_action", &op.suggested_action},
                            std::pair{"cooldown_key", &op.cooldown_key}}) {
    // Missing texts become empty strings, so only the trigger id is required.
    auto v = text_key(p, key, "");
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto urgency = number_key(p, "urgency");
  if (!urgency) return std::unexpected(urgency.error());
  op.urgency = urgency->value_or(0.0);
  // An op without a creation time was created at its origin when the op was written.
  auto created = number_key(p, "created_at");
  if (!created) return std::unexpected(created.error());
  // A null creation time falls back to the op's timestamp as well.
  op.created_at = created->value_or(op_timestamp);
  auto expires = number_key(p, "expires_at");
  if (!expires) return std::unexpected(expires.error());
  // Missing and null both mean that the trigger has no expiry.
  op.expires_at = *expires;
  if (const auto it = p.find("source_rids"); it != p.end()) {
    if (!it->is_array()) return bad_key("source_rids", "an array of strings");
    // One element of another kind refuses the whole op, where payload::strings would skip it.
    for (const nlohmann::json& rid : *it) {
      if (!rid.is_string()) return bad_key("source_rids", "an array of strings");
      op.source_rids.push_back(rid.get<std::string>());
    }
  }
  if (const auto it = p.find("context"); it != p.end()) {
    if (!it->is_object()) return bad_key("context", "an object");
    op.context = *it;
  }
  return op;
}

Decoded<TriggerMoveOp> decode_trigger_move(std::string_view op_type, const nlohmann::json& p) {
  const std::optional<TriggerMove> move = trigger_move_of(op_type);
  if (!move) return std::unexpected(fmt::format("{} is no trigger move", op_type));
  TriggerMoveOp op;
  op.move = *move;
  auto id = payload::nonempty_text(p, "trigger_id");
  if (!id) return bad_key("trigger_id", "a non-empty string");
  op.trigger_id = std::move(*id);
  const std::string key(trigger_move_time_key(*move));
  // The key follows from the move: a "trigger_ack" must carry acknowledged_at. The time has no
  // default, because the merge statements compare it with the stored one.
  const std::optional<double> at = payload::number(p, key.c_str());
  if (!at || !std::isfinite(*at)) return bad_key(key.c_str(), "a finite number");
  op.at = *at;
  return op;
}

Status apply_trigger_fire(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const TriggerFireOp& op) {
  // Everything is serialized and sealed before the first statement, so a failure there leaves no
  // row behind. The source rids are stored as plain JSON text, unlike the context.
  auto rids_text = canonical_json(nlohmann::json(op.source_rids));
  if (!rids_text) return fail(std::move(rids_text.error()));
  auto context_text = canonical_json(op.context);
  if (!context_text) return fail(std::move(context_text.error()));
  // The reason and the context quote memory texts, so they are sealed where memory text is.
  auto reason = encrypt_text_field(e.cipher_ptr(), op.reason);
  if (!reason) return fail(std::move(reason.error()));
  auto context = encrypt_text_field(e.cipher_ptr(), *context_text);
  if (!context) return fail(std::move(context.error()));
  // The suggested action may name what the memories say (a learned category's name): sealed like
  // a note, so that rows stored in the clear before still read.
  auto action = seal_note_field(e.cipher_ptr(), op.suggested_action);
  if (!action) return fail(std::move(action.error()));
  // A fire that arrives again leaves the stored row alone, including a status that moves have
  // advanced since. A new row starts as 'pending'.
  auto st = w->prepare(
      "INSERT OR IGNORE INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, suggested_action, "
      "source_rids, context, created_at, expires_at, cooldown_key, hlc, origin_actor) VALUES (?1, ?2, ?3, 'pending', "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, op.trigger_id).bind(2, op.trigger_type).bind(3, op.urgency).bind(4, *reason);
  st->bind(5, *action).bind(6, *rids_text).bind(7, *context).bind(8, op.created_at);
  // The clock value and the actor come from the op's origin, not from its payload.
  st->bind(9, op.expires_at).bind(10, op.cooldown_key).bind_blob(11, origin.hlc).bind(12, origin.origin_actor);
  if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  // The rids are also stored one per row beside the JSON list. OR IGNORE lets a pair that is
  // already there pass without an error.
  auto join = w->prepare("INSERT OR IGNORE INTO trigger_source_rids (trigger_id, rid) VALUES (?1, ?2)");
  if (!join) return fail(std::move(join.error()));
  for (const std::string& rid : op.source_rids) {
    // One statement serves all the rids, and SQLite refuses new bindings on a statement that has
    // run until it is reset.
    join->reset();
    join->bind(1, op.trigger_id).bind(2, rid);
    if (auto s = join->exec(); !s) return fail(std::move(s.error()));
  }
  // Reached whether or not the insert added a row.
  return append_op_row(e, w, origin, "trigger_fire", op.trigger_id, trigger_fire_payload(op));
}

Status apply_trigger_move(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const TriggerMoveOp& op) {
  const MoveRow& row = move_row(op.move);
  auto st = w->prepare(row.merge_sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, op.at).bind(2, op.trigger_id);
  // An update that matches no row still succeeds, be it an unknown trigger id or a status the move
  // may not change. The op goes on to append_op_row in that case too.
  if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  return append_op_row(e, w, origin, row.op_type, op.trigger_id, trigger_move_payload(op));
}

}  // namespace velmoradb
