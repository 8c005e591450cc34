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

using payload::nonempty_text;
using payload::strings;
using payload::text;

// What the decoder of an op's type finds wrong with its payload, or nothing: the decoding the
// replay does, run for the whole batch before anything of it is applied.
template <class T>
std::optional<std::string> problem_of(const Decoded<T>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error();
}

// A received consolidation is held to the rules of the local write of its memory, as a record
// is by its decoder: sources to retire, a text that is a string, scalars that are finite
// numbers, texts where the row holds text. Defaults stand only for keys that are absent, never
// for a value of the wrong kind.
std::optional<std::string> check_consolidate(const OpLogEntry& op) {
  const nlohmann::json& p = op.payload;
  if (strings(p, "source_rids").empty())
    return std::string("payload key 'source_rids' must be an array holding at least one string");
  if (auto problem = problem_of(decode_consolidate(p))) return problem;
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

// A JSON text can hold no NaN or infinity, so no peer's op-log row carries one: a payload that
// does was built by hand, and its value would be stored as something else (null) than it came.
std::optional<std::string> non_finite_number(const nlohmann::json& payload) {
  struct Item {
    const nlohmann::json* value;
    std::string key;
  };
  std::vector<Item> todo = {{&payload, ""}};
  while (!todo.empty()) {
    Item item = std::move(todo.back());
    todo.pop_back();
    const nlohmann::json& v = *item.value;
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
      return fmt::format("payload key '{}' must be a finite number", item.key);
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) todo.push_back({&it.value(), it.key()});
    else if (v.is_array())
      for (const nlohmann::json& el : v) todo.push_back({&el, item.key});
  }
  return std::nullopt;
}

// --- records ---

Status replay_decoded_record(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, const RecordOp& record,
                             AfterCommit& later) {
  auto inserted = apply_record(e, w, received_origin(op), record, nullptr, ExistingRid::Keep, later);
  if (!inserted) return fail(inserted.error());
  return {};
}

Status replay_record(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later) {
  auto record = decode_record(op.op_type, op.payload);
  if (!record) return fail(err::invalid_input(std::move(record.error())));
  return replay_decoded_record(e, w, op, *record, later);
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
    // Derived and local: a check that fails after the commit leaves the relation unchecked until
    // think's conflict scan, which compares every relation again.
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

// --- the checks of each type's payload: the decoding its replay does ---

std::optional<std::string> check_record(const OpLogEntry& op) { return problem_of(decode_record(op.op_type, op.payload)); }
std::optional<std::string> check_forget(const OpLogEntry& op) { return problem_of(decode_forget(op.payload)); }
std::optional<std::string> check_correct(const OpLogEntry& op) {
  return problem_of(decode_correct(op.payload, op.timestamp));
}
std::optional<std::string> check_link(const OpLogEntry& op) { return problem_of(decode_link(op.payload, op)); }
std::optional<std::string> check_unlink(const OpLogEntry& op) { return problem_of(decode_unlink(op.payload)); }
std::optional<std::string> check_relate(const OpLogEntry& op) { return problem_of(decode_relate(op.payload)); }
std::optional<std::string> check_conflict_detect(const OpLogEntry& op) {
  return problem_of(decode_conflict_detect(op.payload));
}
std::optional<std::string> check_conflict_resolve(const OpLogEntry& op) {
  return problem_of(decode_conflict_resolve(op.payload));
}
std::optional<std::string> check_trigger_fire(const OpLogEntry& op) {
  return problem_of(decode_trigger_fire(op.payload, op.timestamp));
}
std::optional<std::string> check_trigger_move(const OpLogEntry& op) {
  return problem_of(decode_trigger_move(op.op_type, op.payload));
}
std::optional<std::string> check_pattern_upsert(const OpLogEntry& op) {
  return problem_of(decode_pattern_upsert(op.payload));
}
std::optional<std::string> check_episode_split(const OpLogEntry& op) {
  return problem_of(decode_episode_split(op.payload, op.timestamp));
}

// --- the op types ---

using CheckFn = std::optional<std::string> (*)(const OpLogEntry&);
using ReplayRowsFn = Status (*)(VelmoraDB&, WriterGuard&, const OpLogEntry&, AfterCommit&);
using ReplayAloneFn = Status (*)(VelmoraDB&, const OpLogEntry&);

// Everything about one op type. A replayed type has its check and exactly one replay: in the
// batch's transaction, under the caller's writer guard (`rows`), or alone between runs, taking
// its own locks (`alone`: forget and conflict settlement enter the reembed gate before the
// writer lock; a correction embeds before it takes the writer lock). A stored-only or local
// type has none of them.
//
// Columns of replicated tables that local maintenance passes change with no op, and that two
// stores may therefore hold differently while their ops agree: `memories.importance` (lowered by
// the importance recalibration from local access counts), `memories.updated_at` (stamped by the
// same-space embedding refresh and by the artifact repair), `memories.text` of a memory the
// artifact repair cleaned (each store cleans it alike when it runs the pass), and the vector
// columns (each store's own).
struct OpTypeRow {
  std::string_view op_type;  // for the LocalOnly row, a prefix
  OpKind kind;
  std::array<const char*, 3> required = {};  // non-empty strings the replay can't act without; nullptr-ended
  const char* target_key = nullptr;          // the payload key an op's target_rid names, when it has one
  CheckFn check = nullptr;
  ReplayRowsFn rows = nullptr;
  ReplayAloneFn alone = nullptr;
};

constexpr OpTypeRow replayed_in_run(std::string_view t, std::array<const char*, 3> required, const char* target_key,
                                    CheckFn check, ReplayRowsFn rows) {
  return {t, OpKind::Replayed, required, target_key, check, rows, nullptr};
}
constexpr OpTypeRow replayed_alone(std::string_view t, std::array<const char*, 3> required, const char* target_key,
                                   CheckFn check, ReplayAloneFn alone) {
  return {t, OpKind::Replayed, required, target_key, check, nullptr, alone};
}
constexpr OpTypeRow stored_only(std::string_view t) { return {t, OpKind::StoredOnly}; }

constexpr std::array kOpTypes = {
    replayed_in_run("record", {"rid"}, "rid", check_record, replay_record),
    replayed_in_run("record_with_rid", {"rid"}, "rid", check_record, replay_record),
    replayed_alone("forget", {"rid"}, "rid", check_forget, replay_forget),
    replayed_alone("correct", {"rid"}, "rid", check_correct, replay_correct),
    replayed_in_run("consolidate", {"consolidated_rid"}, "consolidated_rid", check_consolidate, replay_consolidate),
    replayed_in_run("link", {"source_rid", "target_rid", "link_type"}, "source_rid", check_link, replay_link),
    replayed_in_run("unlink", {"source_rid", "target_rid", "link_type"}, "source_rid", check_unlink, replay_unlink),
    // An entity may have an empty name (the local relate takes names as given): src and dst
    // must be strings, which the decoder checks.
    replayed_in_run("relate", {}, "edge_id", check_relate, replay_relate),
    replayed_in_run("conflict_detect", {"conflict_id"}, "conflict_id", check_conflict_detect, replay_conflict_detect),
    replayed_alone("conflict_resolve", {"conflict_id"}, "conflict_id", check_conflict_resolve,
                   replay_conflict_resolve),
    replayed_in_run("trigger_fire", {"trigger_id"}, "trigger_id", check_trigger_fire, replay_trigger_fire),
    replayed_in_run("trigger_deliver", {"trigger_id"}, "trigger_id", check_trigger_move, replay_trigger_move),
    replayed_in_run("trigger_ack", {"trigger_id"}, "trigger_id", check_trigger_move, replay_trigger_move),
    replayed_in_run("trigger_act", {"trigger_id"}, "trigger_id", check_trigger_move, replay_trigger_move),
    replayed_in_run("trigger_dismiss", {"trigger_id"}, "trigger_id", check_trigger_move, replay_trigger_move),
    replayed_in_run("pattern_upsert", {"pattern_id"}, "pattern_id", check_pattern_upsert, replay_pattern_upsert),
    replayed_in_run("episode_split", {"rid"}, "rid", check_episode_split, replay_episode_split),
    stored_only("reinforce"),
    stored_only("reinforce_procedural"),
    stored_only("archive"),
    stored_only("hydrate"),
    stored_only("rechunk"),
    stored_only("session_start"),
    stored_only("session_end"),
    stored_only("think"),
    stored_only("claim"),
    stored_only("conflict_reclassify"),
    stored_only("category_create"),
    stored_only("member_add"),
    stored_only("category_reset"),
    OpTypeRow{"materialize_", OpKind::LocalOnly},  // every "materialize_*" type
};

// A row added with a check but no replay (or the other way round) does not compile.
constexpr bool row_is_whole(const OpTypeRow& row) {
  const bool has_any = row.check != nullptr || row.rows != nullptr || row.alone != nullptr || row.target_key != nullptr;
  if (row.kind != OpKind::Replayed) return !has_any && row.required[0] == nullptr;
  return row.check != nullptr && row.target_key != nullptr && ((row.rows == nullptr) != (row.alone == nullptr));
}
static_assert(std::ranges::all_of(kOpTypes, row_is_whole), "an op type's row lacks its check or its replay");

const OpTypeRow* op_type_row(std::string_view op_type) {
  for (const OpTypeRow& row : kOpTypes) {
    if (row.kind == OpKind::LocalOnly ? op_type.starts_with(row.op_type) : op_type == row.op_type) return &row;
  }
  return nullptr;
}

}  // namespace

OpKind op_kind(std::string_view op_type) {
  const OpTypeRow* row = op_type_row(op_type);
  return row != nullptr ? row->kind : OpKind::StoredOnly;
}

std::vector<std::string_view> known_op_types() {
  std::vector<std::string_view> out;
  for (const OpTypeRow& row : kOpTypes) out.push_back(row.op_type);
  return out;
}

bool is_replayed_op_type(std::string_view op_type) { return op_kind(op_type) == OpKind::Replayed; }

std::optional<std::string> payload_problem(const OpLogEntry& op, std::optional<RecordOp>* record) {
  if (!op.payload.is_object()) return std::string("payload is not a JSON object");
  if (auto problem = non_finite_number(op.payload)) return problem;
  const OpTypeRow* row = op_type_row(op.op_type);
  if (row == nullptr || row->kind != OpKind::Replayed) return std::nullopt;
  for (const char* key : row->required) {
    if (key == nullptr) break;
    if (!nonempty_text(op.payload, key)) return fmt::format("payload key '{}' must be a non-empty string", key);
  }
  if (op.target_rid) {
    const std::optional<std::string> named = text(op.payload, row->target_key);
    if (named && *named != *op.target_rid)
      return fmt::format("target_rid '{}' differs from payload key '{}' ('{}')", *op.target_rid, row->target_key,
                         *named);
  }
  if (record != nullptr && row->rows == replay_record) {
    auto decoded = decode_record(op.op_type, op.payload);
    if (!decoded) return std::move(decoded.error());
    record->emplace(std::move(*decoded));
    return std::nullopt;
  }
  return row->check(op);
}

bool replays_in_transaction(std::string_view op_type) {
  const OpTypeRow* row = op_type_row(op_type);
  return row == nullptr || row->alone == nullptr;
}

Status apply_replicated_rows(VelmoraDB& e, WriterGuard& w, const OpLogEntry& op, AfterCommit& later,
                             const RecordOp* record) {
  const OpTypeRow* row = op_type_row(op.op_type);
  assert((row == nullptr || row->alone == nullptr) && "apply_replicated_rows: this op type takes its own locks");
  if (row == nullptr || row->rows == nullptr) return {};
  if (record != nullptr && row->rows == replay_record) return replay_decoded_record(e, w, op, *record, later);
  return row->rows(e, w, op, later);
}

Status apply_replicated_op(VelmoraDB& e, const OpLogEntry& op) {
  const OpTypeRow* row = op_type_row(op.op_type);
  if (row != nullptr && row->alone != nullptr) return row->alone(e, op);
  if (row == nullptr || row->rows == nullptr) return {};
  AfterCommit later;
  {
    auto w = e.lock_writer();
    auto txn = Transaction::begin(*w);
    if (!txn) return fail(txn.error());
    if (auto s = row->rows(e, w, op, later); !s) return s;
    if (auto s = txn->commit(); !s) return s;
  }
  return run_after_commit(e, later);
}

}  // namespace velmoradb
