#include "engine/write_rows/oplog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/store/schema.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

namespace {

struct RowInput {
  std::string op_id;
  std::string_view op_type;
  const std::optional<std::string>* target_rid;
  std::string sealed_payload;
  bool applied;
  const std::optional<std::vector<std::uint8_t>>* embedding_hash;
  const std::optional<std::vector<std::uint8_t>>* embedding;
  std::optional<std::int64_t> applied_generation;
  const HlcBytes* fixed_hlc = nullptr;  // the caller's clock value and time instead of a fresh tick
  std::optional<double> fixed_ts{};
  // The object sealed_payload was dumped from, when the caller has it: a record payload is then
  // made compact from it instead of from a parse of its text. With sealed_payload left empty,
  // the row's writer dumps and seals it only when the compact form does not do.
  const nlohmann::json* source = nullptr;
};

constexpr const char* kInsertSql =
    "INSERT INTO oplog_rows (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
    "origin_actor, applied, embedding, embedding_model, applied_generation, payload_form) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?6, ?9, ?10, NULL, ?11, ?12)";

// Ticks the clock (unless the caller fixed it) and inserts. Under the caller's writer guard, so
// the tick order is the commit order.
Status insert_row(VelmoraDB& e, WriterGuard& w, const RowInput& in) {
  Connection& conn = *w;
  auto stored = in.source == nullptr ? stored_oplog_payload(conn, in.op_type, *in.target_rid, in.sealed_payload)
                : in.sealed_payload.empty()
                    ? stored_oplog_payload(conn, e.cipher_ptr(), in.op_type, *in.target_rid, *in.source)
                    : stored_oplog_payload(conn, in.op_type, *in.target_rid, in.sealed_payload, *in.source);
  if (!stored) return fail(stored.error());
  const HlcBytes hlc = in.fixed_hlc != nullptr ? *in.fixed_hlc : hlc_encode(e.hlc.tick());
  const double ts = in.fixed_ts ? *in.fixed_ts : now_secs();
  auto st = conn.prepare(kInsertSql);
  if (!st) return fail(st.error());
  st->bind(1, in.op_id).bind(2, in.op_type).bind(3, ts).bind(4, *in.target_rid).bind(5, stored->text);
  st->bind(6, e.actor_id).bind_blob(7, hlc);
  if (*in.embedding_hash) st->bind_blob(8, **in.embedding_hash);
  else st->bind(8, nullptr);
  st->bind(9, in.applied ? 1 : 0);
  if (*in.embedding) st->bind_blob(10, **in.embedding);
  else st->bind(10, nullptr);
  st->bind(11, in.applied_generation);
  st->bind(12, stored->form);
  return st->exec();
}

const nlohmann::json& record_defaults() {
  static const nlohmann::json defaults = nlohmann::json::parse(record_payload_defaults());
  return defaults;
}

Result<std::string> seal_payload(const VelmoraDB& e, const nlohmann::json& payload) {
  auto text = canonical_json(payload);
  if (!text) return fail(text.error());
  return seal_oplog_payload(e.cipher_ptr(), *text);
}

const std::optional<std::vector<std::uint8_t>> kNoBytes{};

}  // namespace

namespace {

// A member the view puts back by itself: the default's value, of the type a parse of the text
// would give it (a parse reads an integer that is not negative as unsigned).
bool is_default_member(const nlohmann::json& value, const nlohmann::json& dflt) {
  using T = nlohmann::json::value_t;
  T type = value.type();
  if (type == T::number_integer && value.get<std::int64_t>() >= 0) type = T::number_unsigned;
  return value == dflt && type == dflt.type();
}

// A text that the view's SQL and the object's dump write alike: printable ASCII and UTF-8, no
// quote or backslash (the two escape nothing then, and copy the bytes as they are).
bool is_plain_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '"' && c != '\\';
  });
}

// A value the view's merge copies back as the compact text wrote it: texts and keys plain,
// reals written without an exponent or a sign on zero, integers in the signed range, and no
// null anywhere (a merge drops the members that are null).
bool merges_back_as_written(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
    case T::number_integer:
      return true;
    case T::number_unsigned:
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case T::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v) || (v == 0 && std::signbit(v))) return false;
      return value.dump().find_first_of("eE") == std::string::npos;
    }
    case T::string:
      return is_plain_text(value.get_ref<const std::string&>());
    case T::array:
      return std::ranges::all_of(value, merges_back_as_written);
    case T::object:
      for (const auto& [key, member] : value.items())
        if (!is_plain_text(key) || !merges_back_as_written(member)) return false;
      return true;
    default:
      return false;
  }
}

// Whether the view is sure to give back `source`'s dump from the compact payload made of it,
// worked out without asking it, for the payloads the local writers and peers send: every
// record key present and no other, the rid plain and not empty, every value kept merged back
// as written, and the members left out (at their default) written as the default is. False
// means "ask the view".
bool view_surely_restores(const nlohmann::json& source, const std::optional<std::string>& target_rid) {
  const nlohmann::json& defaults = record_defaults();
  // The members left out come back as the defaults' text: it must be what their dump writes.
  static const bool defaults_dump_as_written = defaults.dump() == record_payload_defaults();
  if (!defaults_dump_as_written || source.size() != defaults.size()) return false;
  if (target_rid && !is_plain_text(*target_rid)) return false;
  auto d = defaults.begin();
  for (auto it = source.begin(); it != source.end(); ++it, ++d) {
    if (it.key() != d.key()) return false;  // both in byte order: the same keys, or not
    const nlohmann::json& value = it.value();
    if (it.key() == "rid") {
      // Left out when it is the target (the view puts the target back), kept otherwise; an
      // empty rid is left out as the default and would come back as the target.
      if (!value.is_string()) return false;
      const std::string& rid = value.get_ref<const std::string&>();
      if (rid.empty()) return false;
      if ((target_rid && rid == *target_rid) || is_plain_text(rid)) continue;
      return false;
    }
    if (is_default_member(value, d.value())) {
      // Left out: the view writes the default's text, the dump the value's. Only a real can be
      // equal to the default and written otherwise (a negative zero).
      if (value.is_number_float() && std::signbit(value.get<double>())) return false;
      continue;
    }
    if (!merges_back_as_written(value)) return false;
  }
  return true;
}

// The compact payload is kept only when the view gives back the very text the payload was: a
// value the merge cannot restore (a null where the default is a value, a key of no record
// payload, a number written another way) leaves the payload stored in full.
// The whole payload the `oplog` view's own expression gives for a compact one; nothing when it
// gives none. Database.
Result<std::optional<std::string>> view_rebuilt_payload(Connection& conn, const std::optional<std::string>& target_rid,
                                                        std::string_view compact) {
  static const std::string kRebuild =
      "SELECT " + oplog_payload_sql() + " FROM (SELECT 1 AS payload_form, ?1 AS target_rid, ?2 AS payload)";
  auto st = conn.prepare(kRebuild);
  if (!st) return fail(st.error());
  st->bind(1, target_rid).bind_view(2, compact);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<StoredPayload> keep_if_view_restores(Connection& conn, const std::optional<std::string>& target_rid,
                                            std::string_view payload, std::string compact) {
  auto whole = view_rebuilt_payload(conn, target_rid, compact);
  if (!whole) return fail(whole.error());
  if (!*whole || **whole != payload) return StoredPayload{std::string(payload), 0};
  return StoredPayload{std::move(compact), 1};
}

}  // namespace

namespace {

// The members of a record payload that the view does not put back by itself, written as the
// object's dump writes them (keys in byte order, no spaces), without a copy of the object.
Result<std::string> compact_record_payload(const nlohmann::json& source, const std::optional<std::string>& target_rid,
                                           std::size_t size_hint) {
  const nlohmann::json& defaults = record_defaults();
  std::string compact;
  compact.reserve(size_hint);
  compact.push_back('{');
  try {
    for (const auto& [key, value] : source.items()) {
      if (const auto d = defaults.find(key); d != defaults.end() && is_default_member(value, *d)) continue;
      if (key == "rid" && target_rid && value.is_string() && value.get_ref<const std::string&>() == *target_rid)
        continue;
      if (compact.size() > 1) compact.push_back(',');
      if (is_plain_text(key)) {
        compact.push_back('"');
        compact += key;
        compact.push_back('"');
      } else {
        compact += nlohmann::json(key).dump();
      }
      compact.push_back(':');
      compact += value.dump();
    }
  } catch (const std::exception& ex) {
    return fail(err::serialization(ex.what()));
  }
  compact.push_back('}');
  return compact;
}

}  // namespace

Result<StoredPayload> stored_oplog_payload(Connection& conn, std::string_view op_type,
                                           const std::optional<std::string>& target_rid, std::string_view payload,
                                           const nlohmann::json& source) {
  if (op_type != "record" || is_sealed_oplog_payload(payload) || !source.is_object())
    return StoredPayload{std::string(payload), 0};
  auto compact = compact_record_payload(source, target_rid, payload.size());
  if (!compact) return fail(compact.error());
  if (view_surely_restores(source, target_rid)) return StoredPayload{std::move(*compact), 1};
  return keep_if_view_restores(conn, target_rid, payload, std::move(*compact));
}

Result<StoredPayload> stored_oplog_payload(Connection& conn, std::string_view op_type,
                                           const std::optional<std::string>& target_rid, std::string_view payload) {
  if (op_type != "record" || is_sealed_oplog_payload(payload)) return StoredPayload{std::string(payload), 0};
  const nlohmann::json source = nlohmann::json::parse(payload, nullptr, false);
  if (!source.is_object()) return StoredPayload{std::string(payload), 0};
  // A text from outside may be written otherwise than its object's dump (escapes, spaces, an
  // exponent), so the view is always asked here.
  auto compact = compact_record_payload(source, target_rid, payload.size());
  if (!compact) return fail(compact.error());
  return keep_if_view_restores(conn, target_rid, payload, std::move(*compact));
}

Result<StoredPayload> stored_oplog_payload(Connection& conn, const FieldCipher* cipher, std::string_view op_type,
                                           const std::optional<std::string>& target_rid,
                                           const nlohmann::json& source) {
  // The common case needs no text of the whole payload: no key to seal it with, and a record
  // payload the view surely rebuilds.
  if (cipher == nullptr && op_type == "record" && source.is_object() && view_surely_restores(source, target_rid)) {
    auto compact = compact_record_payload(source, target_rid, 256);
    if (!compact) return fail(compact.error());
    return StoredPayload{std::move(*compact), 1};
  }
  auto text = canonical_json(source);
  if (!text) return fail(text.error());
  auto sealed = seal_oplog_payload(cipher, *text);
  if (!sealed) return fail(sealed.error());
  return stored_oplog_payload(conn, op_type, target_rid, *sealed, source);
}

namespace {

std::optional<nlohmann::json> rebuilt_record_payload(std::string_view compact,
                                                    const std::optional<std::string>& target_rid) {
  if (target_rid && !is_plain_text(*target_rid)) return std::nullopt;
  nlohmann::json stored = nlohmann::json::parse(compact, nullptr, false);
  if (!stored.is_object()) return std::nullopt;
  for (const auto& [key, value] : stored.items())
    if (!is_plain_text(key) || !merges_back_as_written(value)) return std::nullopt;
  nlohmann::json whole = record_defaults();
  whole["rid"] = target_rid ? nlohmann::json(*target_rid) : nlohmann::json();
  whole.merge_patch(stored);
  return whole;
}

}  // namespace

Result<nlohmann::json> whole_record_payload(Connection& conn, std::string_view compact,
                                            const std::optional<std::string>& target_rid) {
  if (auto whole = rebuilt_record_payload(compact, target_rid)) return std::move(*whole);
  auto text = view_rebuilt_payload(conn, target_rid, compact);
  if (!text) return fail(text.error());
  if (!*text) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(**text, nullptr, false);
}

Result<std::string> canonical_json(const nlohmann::json& value) {
  try {
    // nlohmann::json keeps object keys in a std::map, so dump() lists them in byte order.
    return value.dump();
  } catch (const std::exception& ex) {
    return fail(err::serialization(ex.what()));
  }
}

Status check_pending_admission(const VelmoraDB& e) {
  // A store that refuses every write (found corrupt, or its file moved) says so first: a caller
  // told to retry later would retry it for good.
  if (e.degraded.refuses_writes()) return fail(e.degraded.refusal());
  const std::uint64_t pending = e.pending_ops.load();
  if (pending >= kMaxPendingOps)
    return fail(err::backpressure(static_cast<std::int64_t>(pending), static_cast<std::int64_t>(kMaxPendingOps),
                                  kPendingRetryMs));
  return {};
}

Result<std::string> log_op(VelmoraDB& e, std::string_view op_type, const std::optional<std::string>& target_rid,
                           const nlohmann::json& payload, const std::optional<std::vector<std::uint8_t>>& embedding_hash) {
  std::string op_id = new_uuid_v7();
  auto sealed = seal_payload(e, payload);
  if (!sealed) return fail(sealed.error());
  const std::int64_t generation = static_cast<std::int64_t>(e.current_search_state()->generation);
  auto w = e.lock_writer();
  RowInput in{op_id, op_type, &target_rid, std::move(*sealed), true, &embedding_hash, &kNoBytes, generation};
  in.source = &payload;
  if (auto s = insert_row(e, w, in); !s) return fail(s.error());
  return op_id;
}

Result<std::string> log_op_with_embedding(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                                          const std::optional<std::string>& target_rid,
                                          const nlohmann::json& payload,
                                          const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                                          const std::optional<std::vector<std::uint8_t>>& embedding,
                                          std::int64_t generation, const std::optional<std::string>& op_id) {
  std::string id = op_id ? *op_id : new_uuid_v7();
  RowInput in{id, op_type, &target_rid, std::string(), true, &embedding_hash, &embedding, generation};
  in.source = &payload;
  if (auto s = insert_row(e, w, in); !s) return fail(s.error());
  return id;
}

Result<std::string> log_op_canonical(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                                     const std::optional<std::string>& target_rid, std::string_view canonical_payload,
                                     std::int64_t generation) {
  std::string id = new_uuid_v7();
  auto sealed = seal_oplog_payload(e.cipher_ptr(), canonical_payload);
  if (!sealed) return fail(sealed.error());
  RowInput in{id, op_type, &target_rid, std::move(*sealed), true, &kNoBytes, &kNoBytes, generation};
  if (auto s = insert_row(e, w, in); !s) return fail(s.error());
  return id;
}

Status log_op_at(VelmoraDB& e, WriterGuard& w, std::string_view op_type, const std::optional<std::string>& target_rid,
                 const nlohmann::json& payload, std::string_view op_id, double timestamp, const HlcBytes& hlc,
                 std::int64_t generation, const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                 const std::optional<std::vector<std::uint8_t>>& embedding) {
  RowInput in{std::string(op_id), op_type,   &target_rid, std::string(), true, &embedding_hash,
              &embedding,         generation, &hlc,        timestamp};
  in.source = &payload;
  return insert_row(e, w, in);
}

Result<std::string> log_pending_op(VelmoraDB& e, WriterGuard& w, std::string_view op_type,
                                   const std::optional<std::string>& target_rid, const nlohmann::json& payload) {
  std::string id = new_uuid_v7();
  auto sealed = seal_payload(e, payload);
  if (!sealed) return fail(sealed.error());
  RowInput in{id, op_type, &target_rid, std::move(*sealed), false, &kNoBytes, &kNoBytes, std::nullopt};
  in.source = &payload;  // sealed_payload is its dump, or sealed
  if (auto s = insert_row(e, w, in); !s) return fail(s.error());
  return id;
}

Result<std::string> enqueue_pending_op(VelmoraDB& e, std::string_view op_type,
                                       const std::optional<std::string>& target_rid, const nlohmann::json& payload,
                                       const std::optional<std::vector<std::uint8_t>>& embedding_hash,
                                       const std::optional<std::vector<std::uint8_t>>& embedding, bool admission) {
  if (admission) {
    if (auto s = check_pending_admission(e); !s) return fail(s.error());
  }
  std::string id = new_uuid_v7();
  auto sealed = seal_payload(e, payload);
  if (!sealed) return fail(sealed.error());
  auto w = e.lock_writer();
  if (admission) {
    if (auto s = check_pending_admission(e); !s) return fail(s.error());
  }
  RowInput in{id, op_type, &target_rid, std::move(*sealed), false, &embedding_hash, &embedding, std::nullopt};
  in.source = &payload;  // sealed_payload is its dump, or sealed
  if (auto s = insert_row(e, w, in); !s) return fail(s.error());
  e.pending_ops.fetch_add(1);
  return id;
}

Result<bool> retire_pending_op(VelmoraDB& e, std::string_view op_id, int final_state) {
  auto w = e.lock_writer();
  auto st = w->prepare("UPDATE oplog_rows SET applied = ?2 WHERE op_id = ?1 AND applied = 0");
  if (!st) return fail(st.error());
  st->bind(1, op_id).bind(2, final_state);
  if (auto s = st->exec(); !s) return fail(s.error());
  if (w->changes() != 1) return false;
  lower_pending_ops(e, 1);
  return true;
}

void lower_pending_ops(VelmoraDB& e, std::uint64_t retired) {
  std::uint64_t cur = e.pending_ops.load();
  while (cur > 0 && !e.pending_ops.compare_exchange_weak(cur, cur - std::min(cur, retired))) {
  }
}

Result<bool> mark_op_applied(VelmoraDB& e, std::string_view op_id) { return retire_pending_op(e, op_id, 1); }

Status recount_pending_ops_for_test(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto pending = count_pending_ops(*w);
  if (!pending) return fail(pending.error());
  e.pending_ops.store(*pending);
  return {};
}

void set_pending_ops_for_test(VelmoraDB& e, std::uint64_t pending) {
  auto w = e.lock_writer();
  e.pending_ops.store(pending);
}

Result<PendingOp> pending_op_from_row(const Stmt& row) {
  auto want_text = [&](int col) { return row.column_type(col) == SQLITE_TEXT; };
  if (!want_text(0) || !want_text(1) || !want_text(2) || !(row.is_null(3) || want_text(3)))
    return fail(err::database("pending oplog row has a column of the wrong type"));
  return PendingOp{row.text(0), row.text(1), row.text(2), row.opt_text(3)};
}

void note_rid_delta_seq(VelmoraDB& e, std::string_view key, std::uint64_t seq) {
  bool blank = true;
  for (char c : key)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) blank = false;
  e.delta_seq_by_rid.note(blank ? std::string("default") : std::string(key), seq);
}

}  // namespace velmoradb
