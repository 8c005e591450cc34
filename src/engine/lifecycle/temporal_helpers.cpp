/*
 * Answers time-window questions about memories and sums up what is stored about one entity. The
 * two listings build their SQL text and hand it, with a binding callback, to one helper that
 * gathers raw rows under the writer lock and decodes them after releasing it. The two entity
 * reports hold that lock from the entity lookup until they return, so their statements run within
 * one hold. Placeholder numbers, binds and column positions are matched by hand: a change to a
 * select list or an optional namespace clause has to reach the matching binds and indexes.
 */
#include "engine/lifecycle/temporal_helpers.hpp"

#include <algorithm>
#include <cmath>

#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// Runs `sql` (select list kMemoryColumns) with `bind` applied, collecting raw rows under the
// writer lock; decoding happens after the lock is released.
template <class Bind>
Result<std::vector<Memory>> collect_then_decode(VelmoraDB& e, const std::string& sql, Bind&& bind) {
  std::vector<MemoryRow> rows;
  {
    // The statement is declared after the guard, so leaving this block destroys the statement
    // first and gives up the lock second.
    auto w = e.lock_writer();
    auto st = w->prepare_uncached(sql);
    if (!st) return fail(st.error());
    bind(*st);
    Status walked = for_each_row(*st, [&](const Stmt& stored) -> Status {
      auto row = memory_from_row(stored);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  std::vector<Memory> out;
  out.reserve(rows.size());
  // One record that fails to decode fails the whole listing; no partial list is returned.
  for (MemoryRow& row : rows) {
    auto mem = decode_memory_row(e.cipher_ptr(), std::move(row));
    if (!mem) return fail(mem.error());
    out.push_back(std::move(*mem));
  }
  return out;
}

}  // namespace

Result<MemoryRow> memory_from_row(const Stmt& row) { return read_memory_row_by_position(row, /*metadata_first=*/true); }

Result<std::vector<Memory>> stale(VelmoraDB& e, double days, std::uint64_t limit,
                                  const std::optional<std::string>& namespace_) {
  const double now = now_secs();
  // A window of 7 days puts the cutoff at now - 604800. A record with a NULL last_access is not
  // listed, because the comparison yields NULL.
  const double cutoff = now + days * -86400.0;
  std::string sql = std::string("SELECT ") + kMemoryColumns +
                    " FROM memories WHERE consolidation_status = 'active' AND last_access < ?1 AND importance >= 0.3";
  // The limit moves from ?2 to ?3 when the namespace filter is present, so this choice and the one
  // in the binding callback must test the same condition. A namespace that is present but empty
  // still filters.
  sql += namespace_ ? " AND namespace = ?2 ORDER BY importance DESC LIMIT ?3" : " ORDER BY importance DESC LIMIT ?2";
  return collect_then_decode(e, sql, [&](Stmt& st) {
    st.bind(1, cutoff);
    if (namespace_) st.bind(2, *namespace_).bind(3, limit);
    else st.bind(2, limit);
  });
}

Result<std::vector<Memory>> upcoming(VelmoraDB& e, double days, std::uint64_t limit,
                                     const std::optional<std::string>& namespace_) {
  const double now = now_secs();
  // Records already overdue lie before ?1 and are not listed. A negative number of days puts the
  // end before now, and BETWEEN then matches nothing.
  const double end = now + days * 86400.0;
  std::string sql = std::string("SELECT ") + kMemoryColumns +
                    " FROM memories WHERE consolidation_status = 'active' AND due_at IS NOT NULL AND due_at BETWEEN ?1 "
                    "AND ?2";
  sql += namespace_ ? " AND namespace = ?3 ORDER BY due_at ASC LIMIT ?4" : " ORDER BY due_at ASC LIMIT ?3";
  return collect_then_decode(e, sql, [&](Stmt& st) {
    st.bind(1, now).bind(2, end);
    if (namespace_) st.bind(3, *namespace_).bind(4, limit);
    else st.bind(3, limit);
  });
}

}  // namespace velmoradb

namespace velmoradb {
namespace {

struct EntityRow {
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
};

// The entity row; nothing when absent (the callers report that differently).
Result<std::optional<EntityRow>> entity_row(Connection& w, std::string_view entity) {
  auto st = w.prepare_uncached("SELECT entity_type, first_seen, last_seen FROM entities WHERE name = ?1");
  if (!st) return fail(st.error());
  st->bind(1, entity);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<EntityRow>{};
  return std::optional<EntityRow>(EntityRow{st->text(0), st->real(1), st->real(2)});
}

// Runs a query that yields one count. The SQL must name ?2 exactly when `ns` is set, because the
// namespace is bound there on that condition alone. COUNT gives a row even when nothing matches,
// so an absent row is an error.
Result<std::int64_t> count_of(Connection& w, const std::string& sql, std::string_view entity,
                              const std::optional<std::string>& ns) {
  auto st = w.prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, entity);
  if (ns) st->bind(2, *ns);
  auto has = st->step();
  if (!has) return fail(has.error());
  if (!*has) return fail(err::database("Query returned no rows"));
  return st->int64(0);
}

// Collects column 0 of the rows in the order the statement yields them. The DISTINCT queries
// passed in below have no ORDER BY, so their order is not fixed.
Result<std::vector<std::string>> texts_of(Connection& w, const std::string& sql, std::string_view entity) {
  auto st = w.prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, entity);
  std::vector<std::string> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) { out.push_back(row.text(0)); });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

Result<EntityProfile> entity_profile(VelmoraDB& e, std::string_view entity, double days,
                                     const std::optional<std::string>& namespace_) {
  const double cutoff = now_secs() - days * 86400.0;
  auto w = e.lock_writer();
  auto row = entity_row(*w, entity);
  if (!row) return fail(row.error());
  if (!*row) return fail(err::database("Query returned no rows"));
  std::string sql =
      "SELECT m.valence, m.created_at, m.domain, m.emotional_state, m.session_id FROM memories m JOIN memory_entities "
      "me ON me.memory_rid = m.rid WHERE me.entity_name = ?1 AND m.created_at >= ?2 AND m.consolidation_status = "
      "'active'";
  if (namespace_) sql += " AND m.namespace = ?3";
  // The trend depends on this order: it takes the first half of the collected valences as the
  // earlier one.
  sql += " ORDER BY m.created_at";
  auto st = w->prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, entity).bind(2, cutoff);
  if (namespace_) st->bind(3, *namespace_);
  std::vector<double> valences;
  std::vector<std::string> sessions;
  std::vector<std::pair<std::string, std::uint64_t>> domains;
  std::vector<std::pair<std::string, std::uint64_t>> emotions;
  // Counts by linear search and appends new keys at the end, so the list stays in order of first
  // appearance. That order settles ties for both domains and emotions below.
  auto bump = [](std::vector<std::pair<std::string, std::uint64_t>>& counts, const std::string& key) {
    for (auto& [k, n] : counts)
      if (k == key) {
        ++n;
        return;
      }
    counts.emplace_back(key, 1);
  };
  const FieldCipher* cipher = e.cipher_ptr();
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    valences.push_back(row.real(0));
    bump(domains, row.text(2));
    // A NULL emotion adds to no count, though its row still counts as a mention. The field is
    // opened first so that equal emotions are grouped by their opened text.
    if (auto emotion = row.opt_text(3)) {
      auto opened = open_note_field(cipher, *emotion);
      if (!opened) return fail(opened.error());
      bump(emotions, *opened);
    }
    if (auto session = row.opt_text(4))
      if (std::find(sessions.begin(), sessions.end(), *session) == sessions.end()) sessions.push_back(*session);
    return {};
  });
  if (!walked) return fail(walked.error());
  EntityProfile p;
  p.entity = std::string(entity);
  p.entity_type = (*row)->entity_type;
  const std::size_t n = valences.size();
  p.mention_count = n;
  p.session_count = sessions.size();
  // The stable sort leaves domains with equal counts in order of first appearance, the one with
  // the oldest mention first.
  std::stable_sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  p.domains = std::move(domains);
  double sum = 0.0;
  for (double v : valences) sum += v;
  p.avg_valence = n == 0 ? 0.0 : sum / static_cast<double>(n);
  // With an odd count the middle mention goes to the later half. Valences 0.2, 0.4, 0.5, 0.6, 0.7
  // give h = 2, an earlier mean of 0.3, a later mean of 0.6 and a trend of 0.3.
  if (n >= 4) {
    const std::size_t h = n / 2;
    double early = 0.0, late = 0.0;
    for (std::size_t idx = 0; idx < h; ++idx) early += valences[idx];
    for (std::size_t idx = h; idx < n; ++idx) late += valences[idx];
    p.valence_trend = late / static_cast<double>(n - h) - early / static_cast<double>(h);
  }
  // The strict comparison keeps the emotion seen first when counts tie. Without any emotion the
  // pointer stays null and the field stays empty.
  const std::pair<std::string, std::uint64_t>* top = nullptr;
  for (const auto& em : emotions)
    if (top == nullptr || em.second > top->second) top = &em;
  if (top != nullptr) p.dominant_emotion = top->first;
  p.interaction_frequency = days > 0.0 ? static_cast<double>(n) / days : 0.0;
  // Both times come from the entity row, so they can lie outside the window and ignore the
  // namespace.
  p.last_mentioned_at = (*row)->last_seen;
  p.first_seen = (*row)->first_seen;
  p.window_days = days;
  return p;
}

// The weights add up to 1. The divisors are ln 20, ln 4 and ln 10, so those terms reach full
// weight at 19 memories, 3 sessions and 9 connections. They are not capped one by one: 399
// memories give 0.5 instead of 0.25, and only the final clamp bounds the sum. Domains and relation
// types stop growing at 3 and 4. For m = 4, s = 1, d = 1, c = 0, r = 1 the terms are about 0.134,
// 0.125, 0.067, 0 and 0.0375, together 0.364.
double depth_score_of(double m, double s, double d, double c, double r) {
  const double memories = 0.25 * std::log(m + 1.0) / 2.995732273553991;
  const double sessions = 0.25 * std::log(s + 1.0) / 1.3862943611198906;
  const double domains = 0.2 * std::min(d / 3.0, 1.0);
  const double connections = 0.15 * std::log(c + 1.0) / 2.302585092994046;
  const double types = 0.15 * std::min(r * 0.25, 1.0);
  const double sum = (((memories + sessions) + domains) + connections) + types;
  return std::min(1.0, std::max(0.0, sum));
}

Result<RelationshipDepth> relationship_depth(VelmoraDB& e, std::string_view entity,
                                             const std::optional<std::string>& namespace_) {
  auto w = e.lock_writer();
  auto row = entity_row(*w, entity);
  if (!row) return fail(row.error());
  if (!*row) return fail(err::not_found("entity: " + std::string(entity)));
  // Uses ?2 because count_of binds the namespace there; the queries that leave this term out must
  // not be given a namespace.
  const std::string ns_term = namespace_ ? " AND m.namespace = ?2" : "";
  auto m = count_of(*w,
                    "SELECT COUNT(*) FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE "
                    "me.entity_name = ?1 AND m.consolidation_status = 'active'" + ns_term,
                    entity, namespace_);
  if (!m) return fail(m.error());
  auto s = count_of(*w,
                    "SELECT COUNT(DISTINCT m.session_id) FROM memory_entities me JOIN memories m ON m.rid = "
                    "me.memory_rid WHERE me.entity_name = ?1 AND m.session_id IS NOT NULL AND "
                    "m.consolidation_status = 'active'" + ns_term,
                    entity, namespace_);
  if (!s) return fail(s.error());
  RelationshipDepth out;
  {
    // AVG over no rows is NULL, which COALESCE turns into 0.0, so an entity without live memories
    // reads as neutral.
    auto st = w->prepare_uncached(
        "SELECT COALESCE(AVG(m.valence), 0.0) FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid "
        "WHERE me.entity_name = ?1 AND m.consolidation_status = 'active'");
    if (!st) return fail(st.error());
    st->bind(1, entity);
    auto has = st->step();
    if (!has) return fail(has.error());
    out.avg_valence = *has ? st->real(0) : 0.0;
  }
  // Leaving out 'general' keeps it from raising the domain term of the score. A NULL domain drops
  // out too, since its comparison yields NULL.
  auto domains = texts_of(*w,
                          "SELECT DISTINCT m.domain FROM memory_entities me JOIN memories m ON m.rid = me.memory_rid "
                          "WHERE me.entity_name = ?1 AND m.consolidation_status = 'active' AND m.domain != 'general'",
                          entity);
  if (!domains) return fail(domains.error());
  auto types = texts_of(*w, "SELECT DISTINCT rel_type FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0",
                        entity);
  if (!types) return fail(types.error());
  // The CASE picks the end of the edge that is not the entity, so A -> B and B -> A count B once.
  // An edge from the entity to itself counts the entity as one connection.
  auto c = count_of(*w,
                    "SELECT COUNT(DISTINCT CASE WHEN src = ?1 THEN dst ELSE src END) FROM edges WHERE (src = ?1 OR "
                    "dst = ?1) AND tombstoned = 0",
                    entity, std::nullopt);
  if (!c) return fail(c.error());
  const double now = now_secs();
  // The floor of one day keeps a new entity's rate from being inflated: 3 memories about an entity
  // first seen 6 hours ago give 3 per day, not 12.
  const double days_known = std::max((now - (*row)->first_seen) / 86400.0, 1.0);
  out.entity = std::string(entity);
  out.entity_type = (*row)->entity_type;
  out.sessions_together = *s;
  out.memories_mentioning = *m;
  out.domains_spanning = std::move(*domains);
  out.relationship_types = std::move(*types);
  out.connection_count = *c;
  out.depth_score = depth_score_of(static_cast<double>(*m), static_cast<double>(*s),
                                   static_cast<double>(out.domains_spanning.size()), static_cast<double>(*c),
                                   static_cast<double>(out.relationship_types.size()));
  out.first_seen = (*row)->first_seen;
  out.last_seen = (*row)->last_seen;
  out.interaction_frequency = static_cast<double>(*m) / days_known;
  return out;
}

}  // namespace velmoradb
