// The trigger ops: a trigger stored ("trigger_fire") and its moves ("trigger_deliver",
// "trigger_ack", "trigger_act", "trigger_dismiss"), each a value with its payload form and the
// one function that applies it, for the local call and the replay alike.
//
// Moves made on two stores concurrently (one delivers and acts, the other dismisses) must end in
// one state whatever order they arrive in, so applying a move is a merge, not a guarded step:
//  - states rank pending < delivered < acknowledged < dismissed < acted, and a move sets its
//    state only over a lower one (acting on a trigger is the stronger news: it wins over a
//    dismissal made elsewhere);
//  - each move's time column takes the earliest time any store made that move (acted_at holds
//    the time of the terminal state that stands).
// The local call decides whether its move is allowed from the row's status before it applies
// the op; from an allowed status the merge gives the guarded step's row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/ops/op_apply.hpp"

namespace velmoradb {

struct TriggerFireOp {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string reason;  // plain: sealed where the row is written
  std::string suggested_action;
  std::vector<std::string> source_rids;
  nlohmann::json context = nlohmann::json::object();  // an object
  std::string cooldown_key;
  double created_at = 0.0;
  std::optional<double> expires_at;
};

enum class TriggerMove : std::uint8_t { Deliver, Acknowledge, Act, Dismiss };

struct TriggerMoveOp {
  TriggerMove move = TriggerMove::Deliver;
  std::string trigger_id;
  double at = 0.0;  // when the move was made
};

// The op type of a move, and the payload key of its time.
[[nodiscard]] std::string_view trigger_move_op_type(TriggerMove move);
[[nodiscard]] std::string_view trigger_move_time_key(TriggerMove move);
// The move an op type names, nothing for another type.
[[nodiscard]] std::optional<TriggerMove> trigger_move_of(std::string_view op_type);

[[nodiscard]] nlohmann::json trigger_fire_payload(const TriggerFireOp& op);
[[nodiscard]] nlohmann::json trigger_move_payload(const TriggerMoveOp& op);

// A received payload as the value; keys older peers may not write take their defaults (the
// creation time the op's own time). What is wrong, naming the key, for a missing trigger id or a
// value of the wrong kind (a move without its finite time).
[[nodiscard]] Decoded<TriggerFireOp> decode_trigger_fire(const nlohmann::json& payload, double op_timestamp);
[[nodiscard]] Decoded<TriggerMoveOp> decode_trigger_move(std::string_view op_type, const nlohmann::json& payload);

// Writes the trigger's row (kept when it exists: a re-delivery) and its source rows, sealing the
// reason and the context (which quote memory texts) on an encrypted store, then the op-log row
// of a local origin. The row carries the origin's clock value and actor. Writer guard held,
// inside the caller's transaction. Serialization, Encryption, Database.
[[nodiscard]] Status apply_trigger_fire(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const TriggerFireOp& op);
// Merges the move into the row (nothing for an unknown id), then the op-log row of a local
// origin. Writer guard held, inside the caller's transaction. Serialization, Encryption,
// Database.
[[nodiscard]] Status apply_trigger_move(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const TriggerMoveOp& op);

}  // namespace velmoradb
