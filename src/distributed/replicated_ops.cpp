#include "distributed/replicated_ops.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cassert>
#include <cmath>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/codec.hpp"
#include "base/compression.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/ops/payload_keys.hpp"
#include "distributed/replicated_correction.hpp"
#include "engine/conflicts/conflict_resolve.hpp"
#include "engine/conflicts/conflict_scan.hpp"
#include "engine/engine.hpp"
#include "engine/index/chunking.hpp"
#include "engine/index/search_state.hpp"
#include "engine/lifecycle/links.hpp"
#include "engine/ops/conflict_ops.hpp"
#include "engine/ops/consolidate_ops.hpp"
#include "engine/ops/correct_ops.hpp"
#include "engine/ops/link_ops.hpp"
#include "engine/ops/memory_ops.hpp"
#include "engine/ops/pattern_ops.hpp"
#include "engine/ops/record_ops.hpp"
#include "engine/ops/relate_ops.hpp"
#include "engine/ops/trigger_ops.hpp"
#include "engine/store/sealing.hpp"
#include "engine/write/record.hpp"
#include "knowledge/entity_rules.hpp"
#include "knowledge/graph_index.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

using payload::json_text;
using payload::nonempty_text;
using payload::number;
using payload::strings;
using payload::text;

// Every op type the engine writes, with what a receiver does with it and, for a replayed type,
// the payload keys its handler cannot act without (each a non-empty string).
//
// Columns of replicated tables that local maintenance passes change with no op, and that two
// stores may therefore hold differently while their ops agree: `memories.importance` (lowered by
// the importance recalibration from local access counts), `memories.updated_at` (stamped by the
// same-space embedding refresh and by the artifact repair), `memories.text` of a memory the
// artifact repair cleaned (each store cleans it alike when it runs the pass), and the vector
// columns (each store's own).
struct OpTypeRow {
  std::string_view op_type;
  OpKind kind;
  std::array<const char*, 3> required;  // nullptr-terminated when shorter
};
constexpr std::array<OpTypeRow, 31> kOpTypes = {{
    {"record", OpKind::Replayed, {"rid", nullptr, nullptr}},
    {"record_with_rid", OpKind::Replayed, {"rid", nullptr, nullptr}},
    {"forget", OpKind::Replayed, {"rid", nullptr, nullptr}},
    {"correct", OpKind::Replayed, {"rid", nullptr, nullptr}},
    {"consolidate", OpKind::Replayed, {"consolidated_rid", nullptr, nullptr}},
    {"link", OpKind::Replayed, {"source_rid", "target_rid", "link_type"}},
    {"unlink", OpKind::Replayed, {"source_rid", "target_rid", "link_type"}},
    {"relate", OpKind::Replayed, {"src", "dst", nullptr}},
    {"conflict_detect", OpKind::Replayed, {"conflict_id", nullptr, nullptr}},
    {"conflict_resolve", OpKind::Replayed, {"conflict_id", nullptr, nullptr}},
    {"trigger_fire", OpKind::Replayed, {"trigger_id", nullptr, nullptr}},
    {"trigger_deliver", OpKind::Replayed, {"trigger_id", nullptr, nullptr}},
    {"trigger_ack", OpKind::Replayed, {"trigger_id", nullptr, nullptr}},
    {"trigger_act", OpKind::Replayed, {"trigger_id", nullptr, nullptr}},
    {"trigger_dismiss", OpKind::Replayed, {"trigger_id", nullptr, nullptr}},
    {"pattern_upsert", OpKind::Replayed, {"pattern_id", nullptr, nullptr}},
    {"episode_split", OpKind::Replayed, {"rid", nullptr, nullptr}},
    {"reinforce", OpKind::StoredOnly, {}},
    {"reinforce_procedural", OpKind::StoredOnly, {}},
    {"archive", OpKind::StoredOnly, {}},
    {"hydrate", OpKind::StoredOnly, {}},
    {"rechunk", OpKind::StoredOnly, {}},
    {"session_start", OpKind::StoredOnly, {}},
    {"session_end", OpKind::StoredOnly, {}},
    {"think", OpKind::StoredOnly, {}},
    {"claim", OpKind::StoredOnly, {}},
    {"conflict_reclassify", OpKind::StoredOnly, {}},
    {"category_create", OpKind::StoredOnly, {}},
    {"member_add", OpKind::StoredOnly, {}},
    {"category_reset", OpKind::StoredOnly, {}},
    {"materialize_", OpKind::LocalOnly, {}},  // a prefix: every "materialize_*" type
}};

const OpTypeRow* op_type_row(std::string_view op_type) {
  for (const OpTypeRow& row : kOpTypes) {
    if (row.kind == OpKind::LocalOnly ? op_type.starts_with(row.op_type) : op_type == row.op_type) return &row;
  }
  return nullptr;
}

// A received consolidation is held to the rules of the local write of its memory, as a record
// is by its decoder: a text that is a string, scalars that are finite numbers, texts where the
// row holds text. Defaults stand only for keys that are absent, never for a value of the wrong
// kind.
std::optional<std::string> consolidate_payload_problem(const OpLogEntry& op) {
  if (op.op_type != "consolidate") return std::nullopt;
  const nlohmann::json& p = op.payload;
  const auto text_it = p.find("text");
  if (text_it != p.end() && !text_it->is_string()) return std::string("payload key 'text' must be a string");
  for (const char* key : {"importance", "valence", "certainty", "half_life", "created_at", "created_at_unix_micros",
                          "updated_at", "updated_at_unix_micros"}) {
    const auto it = p.find(key);
    if (it == p.end()) continue;
    // The consolidation writer stores a value it could not write as null.
    if (it->is_null()) continue;
    if (!it->is_number()) return fmt::format("payload key '{}' must be a number, got {}", key, it->type_name());
    if (!std::isfinite(it->get<double>())) return fmt::format("payload key '{}' must be finite", key);
  }
  for (const char* key : {"type", "namespace", "domain", "source"}) {
    const auto it = p.find(key);
    if (it != p.end() && !it->is_string())
      return fmt::format("payload key '{}' must be a string, got {}", key, it->type_name());
  }
  return std::nullopt;
}

template <class T>
std::optional<std::string> problem_of(const Decoded<T>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error();
}

// What the decoder of the op's type finds wrong with its payload, or nothing: the same decoding
// the replay does, run before anything of the batch is applied.
std::optional<std::string> decode_problem(const OpLogEntry& op) {
  const std::string_view t = op.op_type;
  if (t == "record" || t == "record_with_rid") return problem_of(decode_record(t, op.payload));
  if (t == "correct") return problem_of(decode_correct(op.payload, op.timestamp));
  if (t == "trigger_fire") return problem_of(decode_trigger_fire(op.payload, op.timestamp));
  if (trigger_move_of(t)) return problem_of(decode_trigger_move(t, op.payload));
  if (t == "pattern_upsert") return problem_of(decode_pattern_upsert(op.payload));
  if (t == "conflict_detect") return problem_of(decode_conflict_detect(op.payload));
  if (t == "link") return problem_of(decode_link(op.payload, op));
  if (t == "relate") return problem_of(decode_relate(op.payload));
  if (t == "episode_split") return problem_of(decode_episode_split(op.payload, op.timestamp));
  if (t == "forget") return problem_of(decode_forget(op.payload));
  if (t == "unlink") return problem_of(decode_unlink(op.payload));
  if (t == "conflict_resolve") return problem_of(decode_conflict_resolve(op.payload));
  if (t == "consolidate") return problem_of(decode_consolidate(op.payload));
  return std::nullopt;
}


// --- records ---

Status replay_record(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  auto record = decode_record(op.op_type, op.payload);
  if (!record) return fail(err::invalid_input(std::move(record.error())));
  auto inserted = apply_record(e, w, received_origin(op), *record, nullptr, ExistingRid::Keep, later);
  if (!inserted) return fail(inserted.error());
  return {};
}

// Runs alone: forget enters the reembed gate before the writer lock.
Status replay_forget(VelmoraDB& e, const OpLogEntry& op) {
  auto forget = decode_forget(op.payload);
  if (!forget) return fail(err::invalid_input(std::move(forget.error())));
  std::optional<ReembedAdmission> admission = reembed_gate_enter(*e.reembed_gate);
  if (!admission) return fail(err::forget_deferred_during_reembed(forget->rid));
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "forget");
    if (!sp) return fail(sp.error());
    auto applied = apply_forget(e, w, received_origin(op), *forget, later);
    if (!applied) return fail(applied.error());
    if (auto s = sp->release(); !s) return s;
  }
  return run_after_commit(e, later);
}

Status replay_correct(VelmoraDB& e, const OpLogEntry& op) {
  ReplicatedCorrectOp c;
  c.payload = op.payload;
  c.embedding = op.embedding;
  c.embedding_hash = op.embedding_hash;
  c.origin_actor = op.origin_actor;
  c.timestamp = op.timestamp;
  std::copy_n(op.hlc.begin(), std::min(op.hlc.size(), c.hlc.size()), c.hlc.begin());
  return apply_replicated_correct(e, c);
}

Status replay_consolidate(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  auto consolidate = decode_consolidate(op.payload);
  if (!consolidate) return fail(err::invalid_input(std::move(consolidate.error())));
  // Sources no longer active stay as they are: a peer's op is never refused for them.
  auto applied = apply_consolidate(e, w, received_origin(op), *consolidate, std::nullopt, later);
  if (!applied) return fail(applied.error());
  if (!consolidate->text.empty()) note_received_op(w, consolidate->consolidated_rid, "consolidate", op.origin_actor);
  return {};
}

// --- links ---

Status replay_link(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto link = decode_link(op.payload, op);
  if (!link) return fail(err::invalid_input(std::move(link.error())));
  if (auto s = apply_link(e, w, received_origin(op), *link); !s) return s;
  note_received_op(w, link->source_rid, "link", op.origin_actor);
  return {};
}

Status replay_unlink(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto unlink = decode_unlink(op.payload);
  if (!unlink) return fail(err::invalid_input(std::move(unlink.error())));
  auto changed = apply_unlink(e, w, received_origin(op), *unlink);
  if (!changed) return fail(changed.error());
  return {};
}

// --- relations ---

Status replay_relate(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  auto relate = decode_relate(op.payload);
  if (!relate) return fail(err::invalid_input(std::move(relate.error())));
  if (auto s = apply_relate(e, w, received_origin(op), *relate, later); !s) return s;
  // A received relation is checked against this store's relations as its origin's scan checks
  // its own; the check takes the writer lock itself, so it runs once the rows are committed.
  later.then([&e, r = std::move(*relate), target = op.target_rid] {
    (void)check_relate_conflicts(e, r.src, r.dst, r.rel_type, target);
  });
  return {};
}

// --- conflicts ---

Status replay_conflict_detect(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto detect = decode_conflict_detect(op.payload);
  if (!detect) return fail(err::invalid_input(std::move(detect.error())));
  return apply_conflict_detect(e, w, received_origin(op), *detect);
}

// Runs alone: a settlement that retires a loser enters the reembed gate before the writer lock.
Status replay_conflict_resolve(VelmoraDB& e, const OpLogEntry& op) {
  auto settle = decode_conflict_resolve(op.payload);
  if (!settle) return fail(err::invalid_input(std::move(settle.error())));
  std::optional<ReembedAdmission> admission;
  if (settle->retires_loser()) {
    admission = reembed_gate_enter(*e.reembed_gate);
    if (!admission) return fail(err::forget_deferred_during_reembed(*settle->loser_rid));
  }
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto sp = SavepointGuard::begin(*w, "conflict_resolve");
    if (!sp) return fail(sp.error());
    if (auto s = apply_conflict_resolve(e, w, received_origin(op), *settle, later); !s) return s;
    if (auto s = sp->release(); !s) return s;
  }
  return run_after_commit(e, later);
}

// --- triggers ---

Status replay_trigger_fire(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto fire = decode_trigger_fire(op.payload, op.timestamp);
  if (!fire) return fail(err::invalid_input(std::move(fire.error())));
  return apply_trigger_fire(e, w, received_origin(op), *fire);
}

Status replay_trigger_move(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto move = decode_trigger_move(op.op_type, op.payload);
  if (!move) return fail(err::invalid_input(std::move(move.error())));
  return apply_trigger_move(e, w, received_origin(op), *move);
}

// --- patterns ---

Status replay_pattern_upsert(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& /*later*/) {
  auto upsert = decode_pattern_upsert(op.payload);
  if (!upsert) return fail(err::invalid_input(std::move(upsert.error())));
  return apply_pattern_upsert(e, w, received_origin(op), *upsert);
}

// --- maintenance ---

Status replay_episode_split(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  auto split = decode_episode_split(op.payload, op.timestamp);
  if (!split) return fail(err::invalid_input(std::move(split.error())));
  auto changed = apply_episode_split(e, w, received_origin(op), *split, later);
  if (!changed) return fail(changed.error());
  return {};
}

}  // namespace

OpKind op_kind(std::string_view op_type) {
  const OpTypeRow* row = op_type_row(op_type);
  return row != nullptr ? row->kind : OpKind::StoredOnly;
}

bool is_replayed_op_type(std::string_view op_type) { return op_kind(op_type) == OpKind::Replayed; }

std::optional<std::string> payload_problem(const OpLogEntry& op) {
  if (!op.payload.is_object()) return std::string("payload is not a JSON object");
  if (const OpTypeRow* row = op_type_row(op.op_type)) {
    for (const char* key : row->required) {
      if (key == nullptr) break;
      if (!nonempty_text(op.payload, key)) return fmt::format("payload key '{}' must be a non-empty string", key);
    }
  }
  if (op.op_type == "consolidate" && strings(op.payload, "source_rids").empty())
    return std::string("payload key 'source_rids' must be an array holding at least one string");
  if (auto problem = decode_problem(op)) return problem;
  return consolidate_payload_problem(op);
}

bool replays_in_transaction(std::string_view op_type) {
  return op_type != "forget" && op_type != "correct" && op_type != "conflict_resolve";
}

Status apply_replicated_rows(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  const std::string_view t = op.op_type;
  assert(replays_in_transaction(t) && "apply_replicated_rows: this op type takes its own locks");
  if (t == "record" || t == "record_with_rid") return replay_record(e, w, op, later);
  if (t == "consolidate") return replay_consolidate(e, w, op, later);
  if (t == "link") return replay_link(e, w, op, later);
  if (t == "unlink") return replay_unlink(e, w, op, later);
  if (t == "relate") return replay_relate(e, w, op, later);
  if (t == "conflict_detect") return replay_conflict_detect(e, w, op, later);
  if (t == "trigger_fire") return replay_trigger_fire(e, w, op, later);
  if (trigger_move_of(t)) return replay_trigger_move(e, w, op, later);
  if (t == "pattern_upsert") return replay_pattern_upsert(e, w, op, later);
  if (t == "episode_split") return replay_episode_split(e, w, op, later);
  return {};
}

Status apply_replicated_op(VelmoraDB& e, const OpLogEntry& op) {
  const std::string_view t = op.op_type;
  if (t == "forget") return replay_forget(e, op);
  if (t == "correct") return replay_correct(e, op);
  if (t == "conflict_resolve") return replay_conflict_resolve(e, op);
  AfterCommit later;
  {
    auto w = e.lock_writer();
    if (auto s = apply_replicated_rows(e, w, op, later); !s) return s;
  }
  return run_after_commit(e, later);
}


}  // namespace velmoradb
