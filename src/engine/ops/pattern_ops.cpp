/*
 * Converts a pattern upsert to and from JSON and merges it into the patterns table and its
 * evidence and entity link rows. A received payload is decoded and checked first, without touching
 * the database, so a malformed one is refused before a row changes. The merge then writes the
 * pattern row, the link rows and last the op-log row. Nothing here opens or rolls back a
 * transaction: after an error, earlier statements may have run, and the caller has to undo them.
 * Encoder and decoder share the same key names, so the two must change together.
 */
#include "engine/ops/pattern_ops.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/ops/payload_keys.hpp"

namespace velmoradb {
namespace {

using payload::bad_key;

// A missing key gives an empty list, but a present null is refused like every other non-array. One
// element that is not a string refuses the whole list, so no partial list is returned.
Decoded<std::vector<std::string>> string_array(const nlohmann::json& p, const char* key) {
  std::vector<std::string> out;
  const auto it = p.find(key);
  if (it == p.end()) return out;
  if (!it->is_array()) return bad_key(key, "an array of strings");
  for (const nlohmann::json& el : *it) {
    if (!el.is_string()) return bad_key(key, "an array of strings");
    out.push_back(el.get<std::string>());
  }
  return out;
}

}  // namespace

nlohmann::json pattern_upsert_payload(const PatternUpsertOp& op) {
  nlohmann::json payload = nlohmann::json::object();
  // An absent confidence is written as an explicit null, which the decoder reads back as 0.0, so
  // that one value does not survive the round trip unchanged.
  payload["confidence"] = op.confidence ? nlohmann::json(*op.confidence) : nlohmann::json();
  payload["context"] = op.context;
  payload["description"] = op.description;
  payload["entity_names"] = op.entity_names;
  payload["evidence_rids"] = op.evidence_rids;
  payload["first_seen"] = op.first_seen;
  payload["last_confirmed"] = op.last_confirmed;
  payload["occurrence_count"] = op.occurrence_count;
  payload["pattern_id"] = op.pattern_id;
  payload["pattern_type"] = op.pattern_type;
  payload["status"] = op.status;
  return payload;
}

Decoded<PatternUpsertOp> decode_pattern_upsert(const nlohmann::json& p) {
  PatternUpsertOp op;
  auto id = payload::nonempty_text(p, "pattern_id");
  if (!id) return bad_key("pattern_id", "a non-empty string");
  op.pattern_id = std::move(*id);
  // Each pair ties a key to the field it fills through a pointer; an absent key leaves the
  // struct's default, such as "active" for the status.
  for (auto [key, field] : {std::pair{"pattern_type", &op.pattern_type}, std::pair{"status", &op.status},
                            std::pair{"description", &op.description}}) {
    const auto it = p.find(key);
    if (it == p.end()) continue;
    if (!it->is_string()) return bad_key(key, "a string");
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"first_seen", &op.first_seen}, std::pair{"last_confirmed", &op.last_confirmed}}) {
    // Two layers: the outer result fails on a bad value, the inner optional is empty when there is
    // no number to take, and the field then keeps 0.0.
    auto v = payload::finite_number(p, key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) *field = **v;
  }
  // A pattern row always holds a confidence: a payload without one (or with null) merges as 0.0,
  // which never lowers the stored one.
  auto confidence = payload::finite_number(p, "confidence", true);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  op.confidence = confidence->value_or(0.0);
  if (const auto it = p.find("occurrence_count"); it != p.end()) {
    if (it->is_number_integer()) op.occurrence_count = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      op.occurrence_count = static_cast<std::int64_t>(it->get<std::uint64_t>());
    else return bad_key("occurrence_count", "an integer");
  }
  auto evidence = string_array(p, "evidence_rids");
  if (!evidence) return std::unexpected(evidence.error());
  op.evidence_rids = std::move(*evidence);
  auto entities = string_array(p, "entity_names");
  if (!entities) return std::unexpected(entities.error());
  op.entity_names = std::move(*entities);
  // Taken as it comes, whatever its JSON kind; without the key the context stays an empty object.
  if (const auto it = p.find("context"); it != p.end()) op.context = *it;
  return op;
}

Status apply_pattern_upsert(VelmoraDB& e, WriterGuard& w, const OpOrigin& origin, const PatternUpsertOp& op) {
  // The three JSON texts are made before the first statement, so a serialization failure leaves
  // the tables untouched.
  auto evidence = canonical_json(nlohmann::json(op.evidence_rids));
  if (!evidence) return fail(std::move(evidence.error()));
  auto entities = canonical_json(nlohmann::json(op.entity_names));
  if (!entities) return fail(std::move(entities.error()));
  auto context = canonical_json(op.context);
  if (!context) return fail(std::move(context.error()));
  // In the update, bare column names mean the stored row before any assignment, so the status test
  // still sees the old last_confirmed. With 100 stored, an upsert at 120 brings its status and
  // moves the time to 120; one at 90 changes neither, though it can still raise the confidence or
  // the count. Columns outside the SET list, such as description and evidence_rids, keep what the
  // first insert wrote.
  auto st = w->prepare(
      "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, evidence_rids, entity_names, "
      "context, first_seen, last_confirmed, occurrence_count, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(pattern_id) DO UPDATE SET confidence = MAX(confidence, "
      "excluded.confidence), last_confirmed = MAX(last_confirmed, excluded.last_confirmed), occurrence_count = "
      "MAX(occurrence_count, excluded.occurrence_count), status = CASE WHEN excluded.last_confirmed > last_confirmed "
      "THEN excluded.status ELSE status END");
  if (!st) return fail(st.error());
  st->bind(1, op.pattern_id).bind(2, op.pattern_type).bind(3, op.status).bind(4, op.confidence);
  st->bind(5, op.description).bind(6, *evidence).bind(7, *entities).bind(8, *context).bind(9, op.first_seen);
  st->bind(10, op.last_confirmed).bind(11, op.occurrence_count).bind_blob(12, origin.hlc).bind(13, origin.origin_actor);
  if (auto s = st->exec(); !s) return fail(s.error());
  // Links are only added: a row inserted with evidence a, b and later merged with b, c gains a
  // link for c, while its evidence_rids column still lists a, b.
  const std::pair<const char*, const std::vector<std::string>*> joins[] = {
      {"INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)", &op.evidence_rids},
      {"INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)", &op.entity_names}};
  for (const auto& [sql, values] : joins) {
    auto join = w->prepare(sql);
    if (!join) return fail(join.error());
    for (const std::string& v : *values) {
      // One prepared statement serves the whole list; SQLite accepts new bindings only after a
      // reset.
      join->reset();
      join->bind(1, op.pattern_id).bind(2, v);
      if (auto s = join->exec(); !s) return fail(s.error());
    }
  }
  // Logs the upsert as it was given, not the merged row, so a peer merges the same values into its
  // own row.
  return append_op_row(e, w, origin, "pattern_upsert", op.pattern_id, pattern_upsert_payload(op));
}

}  // namespace velmoradb
