/*
 * Stores candidate triggers in the trigger_log table, moves them through their states, reads them
 * back and bounds the pending ones. A candidate gets a cooldown key, is dropped when a pending or
 * delivered row of recent date holds that key, and is otherwise written as an op that carries its
 * id and times. The delivery moves share one routine that checks the current status before it
 * applies an op, while expiry and pruning update the table directly. Readers select one fixed
 * column list and decode it by position.
 */
#include "cognition/trigger_log.hpp"

#include "cognition/triggers_internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/time.hpp"
#include "base/total_order.hpp"
#include "base/uuid.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/engine.hpp"
#include "engine/ops/trigger_ops.hpp"
#include "engine/write_rows/oplog.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb::cognition {
namespace {

struct TypeRow {
  std::string_view name;
  double cooldown;
  double expiry;
};

// Indexed by the numeric value of TriggerType, so the rows must stay in the enum's order;
// trigger_type_from_str likewise casts a matching index straight to the enum. Both times are in
// seconds: decay_review pauses for 259200 / 86400 = 3 days and expires after 604800 / 86400 = 7
// days.
constexpr std::array<TypeRow, 9> kTypes = {{
    {"decay_review", 259200.0, 604800.0},
    {"consolidation_ready", 86400.0, 259200.0},
    {"conflict_escalation", 172800.0, 1209600.0},
    {"temporal_drift", 1209600.0, 604800.0},
    {"redundancy", 86400.0, 604800.0},
    {"relationship_insight", 604800.0, 604800.0},
    {"valence_trend", 604800.0, 604800.0},
    {"entity_anomaly", 604800.0, 604800.0},
    {"pattern_discovered", 604800.0, 604800.0},
}};

// The column order is shared by three places: this list, the Col positions and kColumnNames. Rows
// are read by position, so a column added or moved in one must change the same way in the other
// two.
constexpr std::string_view kRecordColumns =
    "trigger_id, trigger_type, urgency, status, reason, suggested_action, source_rids, context, created_at, "
    "delivered_at, acknowledged_at, acted_at, expires_at";

enum Col : int {
  kId = 0,
  kType,
  kUrgency,
  kStatus,
  kReason,
  kAction,
  kRids,
  kContext,
  kCreated,
  kDelivered,
  kAcknowledged,
  kActed,
  kExpires,
  kColumnCount
};

constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "trigger_id", "trigger_type", "urgency",      "status",         "reason",   "suggested_action", "source_rids",
    "context",    "created_at",   "delivered_at", "acknowledged_at", "acted_at", "expires_at"};

// The statuses from which the local call makes each move; a move from any other is refused
// with nothing written. The op it writes is then a merge (engine/ops/trigger_ops.hpp), which
// from these statuses gives the guarded step's row.
struct Move {
  TriggerMove move;
  std::array<std::string_view, 3> from;  // empty entries unused
};
// No move lists its own resulting status, so repeating a move that succeeded returns false. Acting
// needs no prior acknowledgement, and a dismissal is accepted in each state that is not final.
constexpr Move kDeliver{TriggerMove::Deliver, {"pending", "", ""}};
constexpr Move kAcknowledge{TriggerMove::Acknowledge, {"delivered", "", ""}};
constexpr Move kAct{TriggerMove::Act, {"delivered", "acknowledged", ""}};
constexpr Move kDismiss{TriggerMove::Dismiss, {"pending", "delivered", "acknowledged"}};

// Checks the status and applies the op under one hold of the writer lock and inside one savepoint,
// so no other holder of that lock can change the row between the check and the update. An unknown
// id and an unfitting status both return false before an op is built.
Result<bool> move_trigger(VelmoraDB& e, std::string_view trigger_id, const Move& m) {
  // Read before the lock: a move that waited for the writer carries the time it was asked for.
  const double now = now_secs();
  auto w = e.lock_writer();
  auto sp = SavepointGuard::begin(*w, trigger_move_op_type(m.move));
  if (!sp) return fail(std::move(sp.error()));
  {
    auto st = w->prepare("SELECT status FROM trigger_log WHERE trigger_id = ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, trigger_id);
    auto has = st->step();
    if (!has) return fail(std::move(has.error()));
    if (!*has) return false;
    const std::string status = st->text(0);
    if (std::find(m.from.begin(), m.from.end(), status) == m.from.end()) return false;
  }
  const OpOrigin origin = local_origin(e, w, now);
  if (auto s = apply_trigger_move(e, w, origin, TriggerMoveOp{m.move, std::string(trigger_id), now}); !s)
    return fail(std::move(s.error()));
  if (auto s = sp->release(); !s) return fail(std::move(s.error()));
  return true;
}

// SQLite converts silently on read: text such as "abc" fetched as a number becomes 0.0. Testing
// the stored type first turns such a row into an error. An integer passes as a number because a
// whole value may be stored as one.
Status check_type(const Stmt& row, int col, bool number, bool nullable) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) {
    if (nullable) return {};
    return fail(err::database(fmt::format("trigger_log.{}: unexpected NULL", kColumnNames[col])));
  }
  const bool fits = number ? (type == SQLITE_INTEGER || type == SQLITE_FLOAT) : type == SQLITE_TEXT;
  if (!fits)
    return fail(err::database(fmt::format("trigger_log.{}: invalid column type", kColumnNames[col])));
  return {};
}

Result<std::vector<TriggerRecord>> read_records(VelmoraDB& e, std::string_view sql,
                                                const std::optional<std::string>& type, std::uint64_t limit) {
  // SQLite takes a signed LIMIT and reads a negative one as no limit, so a large unsigned value
  // must be brought into range before it is bound.
  const std::int64_t bound = clamp_limit(limit);
  auto w = e.lock_writer();
  auto st = w->prepare(sql);
  if (!st) return fail(std::move(st.error()));
  // With a type the statement has two parameters, type then limit; without one the limit is ?1.
  // The running index serves both forms.
  int idx = 1;
  if (type) st->bind(idx++, *type);
  st->bind(idx, bound);
  std::vector<TriggerRecord> out;
  auto walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    auto rec = trigger_record_from_row(row, e.cipher_ptr());
    if (!rec) return fail(std::move(rec.error()));
    out.push_back(std::move(*rec));
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

}  // namespace

std::string gossip_pause_key(std::string_view category_key) { return fmt::format("gossip_{}", category_key); }

// Returns a view into one of its arguments, so the text behind it must outlive the result. Id
// "seed_food" with name "food" gives "food", id "c17" with the same name gives "c17", and an empty
// id falls back to the name.
std::string_view gossip_category_key(std::string_view category_id, std::string_view category_name) {
  return category_id.empty() || category_id.starts_with("seed_") ? category_name : category_id;
}

TriggerType trigger_type_from_str(std::string_view text) {
  for (std::size_t idx = 0; idx < kTypes.size(); ++idx)
    if (kTypes[idx].name == text) return static_cast<TriggerType>(idx);
  return TriggerType::DecayReview;
}

double trigger_cooldown_secs(TriggerType t) { return kTypes[static_cast<std::size_t>(t)].cooldown; }
double trigger_expiry_secs(TriggerType t) { return kTypes[static_cast<std::size_t>(t)].expiry; }

std::string trigger_cooldown_key(const Trigger& t) {
  // A gossip candidate is keyed by category only when it has no source rids and a text
  // category_name; otherwise it falls through to the general rule below.
  if (t.trigger_type == kGossipTriggerType && t.source_rids.empty() && t.context.is_object()) {
    auto name = t.context.find("category_name");
    if (name != t.context.end() && name->is_string()) {
      auto id = t.context.find("category_id");
      const std::string category_id = id != t.context.end() && id->is_string() ? id->get<std::string>() : std::string();
      return gossip_pause_key(gossip_category_key(category_id, name->get_ref<const std::string&>()));
    }
  }
  if (t.source_rids.empty()) return t.trigger_type;
  std::vector<std::string> sorted = t.source_rids;
  // Sorting makes the key independent of the order in which the memories were listed: rids b, a of
  // type redundancy give "redundancy:a,b", just as a, b do.
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("{}:{}", t.trigger_type, fmt::join(sorted, ","));
}

nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::string fixed_decimal(double v, int digits) {
  // The first call only measures. For 3.14159 with 2 digits n is 4; the buffer gets 5 bytes
  // because snprintf also writes a terminating zero, which the final resize cuts off.
  const int n = std::snprintf(nullptr, 0, "%.*f", digits, v);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", digits, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void sort_by_urgency(std::vector<Trigger>& candidates, std::uint64_t limit) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Trigger& a, const Trigger& b) {
    // Comparing total-order keys rather than the doubles keeps the order consistent when an
    // urgency is NaN; a plain > would break the ordering std::stable_sort requires.
    return total_order_key(a.urgency) > total_order_key(b.urgency);
  });
  if (candidates.size() > limit) candidates.resize(static_cast<std::size_t>(limit));
}

Result<std::optional<std::string>> fire_trigger(VelmoraDB& e, const Trigger& t, double now) {
  // The kind only selects the two times; the op keeps the candidate's own type text. A
  // gossip_expand_category candidate is not in the table, so it takes the decay_review times.
  const TriggerType kind = trigger_type_from_str(t.trigger_type);
  const std::string key = trigger_cooldown_key(t);
  {
    auto w = e.lock_writer();
    // Only pending and delivered rows suppress; once a row is acknowledged, acted on, dismissed or
    // expired, it no longer blocks its key. The time bound is strict: with a cooldown of 86400
    // seconds, a row exactly that old does not block.
    auto st = w->prepare(
        "SELECT COUNT(*) > 0 FROM trigger_log WHERE cooldown_key = ?1 AND status IN ('pending', 'delivered') AND "
        "created_at > ?2");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, key).bind(2, now - trigger_cooldown_secs(kind));
    auto suppressed = detail::single_int(*st);
    if (!suppressed) return fail(std::move(suppressed.error()));
    if (*suppressed) return std::optional<std::string>();
  }

  TriggerFireOp op;
  op.trigger_id = new_uuid_v7();
  op.trigger_type = t.trigger_type;
  op.urgency = t.urgency;
  op.reason = t.reason;
  op.suggested_action = t.suggested_action;
  op.source_rids = t.source_rids;
  if (t.context.is_object()) op.context = t.context;
  op.cooldown_key = key;
  op.created_at = now;
  op.expires_at = now + trigger_expiry_secs(kind);
  {
    auto w = e.lock_writer();
    // The row and its op share one clock value and time, and commit together: a peer's copy,
    // made from the op, is then the same row.
    auto sp = SavepointGuard::begin(*w, "trigger_fire");
    if (!sp) return fail(std::move(sp.error()));
    const OpOrigin origin = local_origin(e, w, now);
    if (auto s = apply_trigger_fire(e, w, origin, op); !s) return fail(std::move(s.error()));
    if (auto s = sp->release(); !s) return fail(std::move(s.error()));
  }
  return std::optional<std::string>(op.trigger_id);
}

Result<std::vector<Trigger>> fire_triggers(VelmoraDB& e, std::vector<Trigger> candidates, double now) {
  std::vector<Trigger> stored;
  for (Trigger& t : candidates) {
    // Each candidate is checked against the rows stored before it in the same call. Of two with
    // equal keys and one type the second is suppressed, because the first is pending with
    // created_at = now, which is later than now minus the cooldown.
    auto id = fire_trigger(e, t, now);
    if (!id) return fail(std::move(id.error()));
    if (*id) stored.push_back(std::move(t));
  }
  return stored;
}

Result<std::uint64_t> expire_overdue_triggers(VelmoraDB& e, double now) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at < "
      "?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, now);
  if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  // Read under the same lock hold, before another statement on this connection can replace the
  // count.
  const std::int64_t changed = w->changes();
  return changed < 0 ? 0 : static_cast<std::uint64_t>(changed);
}

Result<bool> deliver_trigger(VelmoraDB& e, std::string_view trigger_id) { return move_trigger(e, trigger_id, kDeliver); }
Result<bool> acknowledge_trigger(VelmoraDB& e, std::string_view trigger_id) {
  return move_trigger(e, trigger_id, kAcknowledge);
}
Result<bool> act_on_trigger(VelmoraDB& e, std::string_view trigger_id) { return move_trigger(e, trigger_id, kAct); }
Result<bool> dismiss_trigger(VelmoraDB& e, std::string_view trigger_id) { return move_trigger(e, trigger_id, kDismiss); }

Result<TriggerRecord> trigger_record_from_row(const Stmt& row, const FieldCipher* cipher) {
  if (row.column_count() < kColumnCount) return fail(err::database("trigger_log: missing columns"));
  struct Want {
    int col;
    bool number;
    bool nullable;
  };
  constexpr Want kWants[] = {{kId, false, false},     {kType, false, false},    {kUrgency, true, false},
                             {kStatus, false, false}, {kReason, false, false},  {kAction, false, false},
                             {kRids, false, false},   {kContext, false, false}, {kCreated, true, false},
                             {kDelivered, true, true}, {kAcknowledged, true, true}, {kActed, true, true},
                             {kExpires, true, true}};
  // Types are checked for the whole row before a value is read. Only the three move times and the
  // expiry may be NULL, since a row can exist without them; the other nine columns must hold a
  // value.
  for (const Want& w : kWants)
    if (auto s = check_type(row, w.col, w.number, w.nullable); !s) return fail(std::move(s.error()));

  TriggerRecord r;
  r.trigger_id = row.text(kId);
  r.trigger_type = row.text(kType);
  r.urgency = row.real(kUrgency);
  r.status = row.text(kStatus);
  auto reason = decrypt_text_field(cipher, row.text_view(kReason));
  if (!reason) return fail(std::move(reason.error()));
  r.reason = std::move(*reason);
  auto action = open_note_field(cipher, row.text_view(kAction));
  if (!action) return fail(std::move(action.error()));
  r.suggested_action = std::move(*action);
  r.source_rids = detail::json_string_array(row.text_view(kRids));
  auto context = decrypt_text_field(cipher, row.text_view(kContext));
  if (!context) return fail(std::move(context.error()));
  // With exceptions switched off, bad text parses to a discarded value, which becomes an empty
  // object. Valid JSON of another kind, such as an array, is kept as it is.
  nlohmann::json parsed = nlohmann::json::parse(*context, nullptr, false);
  r.context = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
  r.created_at = row.real(kCreated);
  r.delivered_at = row.opt_real(kDelivered);
  r.acknowledged_at = row.opt_real(kAcknowledged);
  r.acted_at = row.opt_real(kActed);
  r.expires_at = row.opt_real(kExpires);
  return r;
}

Result<std::vector<TriggerRecord>> get_pending_triggers(VelmoraDB& e, std::uint64_t limit) {
  static const std::string sql =
      fmt::format("SELECT {} FROM trigger_log WHERE status = 'pending' ORDER BY urgency DESC LIMIT ?1", kRecordColumns);
  return read_records(e, sql, std::nullopt, limit);
}

Result<std::vector<TriggerRecord>> get_trigger_history(VelmoraDB& e, const std::optional<std::string>& trigger_type,
                                                       std::uint64_t limit) {
  static const std::string by_type = fmt::format(
      "SELECT {} FROM trigger_log WHERE trigger_type = ?1 ORDER BY created_at DESC LIMIT ?2", kRecordColumns);
  static const std::string all =
      fmt::format("SELECT {} FROM trigger_log ORDER BY created_at DESC LIMIT ?1", kRecordColumns);
  return read_records(e, trigger_type ? by_type : all, trigger_type, limit);
}

std::string trigger_prune_report_to_json(const TriggerPruneReport& r) {
  return fmt::format(
      "{{\"dry_run\":{},\"pending_before\":{},\"expired_overdue\":{},\"expired_over_cap\":{},\"pending_after\":{}}}",
      r.dry_run ? "true" : "false", r.pending_before, r.expired_overdue, r.expired_over_cap, r.pending_after);
}

// Takes the connection rather than the engine so that prune_triggers can count twice within its
// single lock hold.
Result<std::uint64_t> count_pending_triggers(Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  if (!st) return fail(std::move(st.error()));
  return detail::single_count(*st);
}

Result<TriggerPruneReport> prune_triggers(VelmoraDB& e, bool dry_run, std::uint64_t max_pending) {
  const double now = now_secs();
  auto w = e.lock_writer();
  TriggerPruneReport r;
  r.dry_run = dry_run;
  auto before = count_pending_triggers(*w);
  if (!before) return fail(std::move(before.error()));
  r.pending_before = *before;
  {
    auto st = w->prepare(
        "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at < ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, now);
    auto overdue = detail::single_count(*st);
    if (!overdue) return fail(std::move(overdue.error()));
    r.expired_overdue = *overdue;
  }
  // Unsigned differences stop at 0: a row that turned overdue between the counts can never
  // make them wrap.
  const std::uint64_t remaining = r.pending_before > r.expired_overdue ? r.pending_before - r.expired_overdue : 0;
  // With 120 pending, 15 overdue and a cap of 100, 105 remain, 5 of them are over the cap, and 100
  // are left in the end. A cap of 0 expires them all.
  r.expired_over_cap = remaining > max_pending ? remaining - max_pending : 0;
  if (dry_run) {
    r.pending_after = remaining - r.expired_over_cap;
    return r;
  }
  {
    // Overdue rows must go first. If the cap step ran before this one, its 5 rows in the example
    // could include overdue ones, and more than the cap would stay pending.
    auto st = w->prepare(
        "UPDATE trigger_log SET status = 'expired' WHERE status = 'pending' AND expires_at IS NOT NULL AND expires_at "
        "< ?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, now);
    if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  }
  if (remaining > max_pending) {
    // The subquery picks the ids because a plain SQLite build accepts no ORDER BY or LIMIT on an
    // UPDATE itself. Lowest urgency goes first and, among equals, the oldest, so the newest and
    // most urgent suggestions survive.
    auto st = w->prepare(
        "UPDATE trigger_log SET status = 'expired' WHERE trigger_id IN (SELECT trigger_id FROM trigger_log WHERE "
        "status = 'pending' ORDER BY urgency ASC, created_at ASC LIMIT ?1)");
    if (!st) return fail(std::move(st.error()));
    const std::uint64_t cap = r.expired_over_cap;
    st->bind(1, clamp_limit(cap));
    if (auto s = st->exec(); !s) return fail(std::move(s.error()));
  }
  auto after = count_pending_triggers(*w);
  if (!after) return fail(std::move(after.error()));
  r.pending_after = *after;
  return r;
}

}  // namespace velmoradb::cognition
