/*
 * Gathers short read-only summaries of a store and turns them into JSON. A session digest is built
 * step by step from the narrative head, the important records, open conflicts, pending triggers
 * and the last maintenance entry, and the first step that fails ends it. The change listing
 * instead reads new records and supersessions in pages, and hands the caller a text cursor that
 * carries the position of both lists. In both, record rows are copied out under the writer lock
 * and their texts are opened and cut to snippets after it is released.
 */
#include "engine/sessions/digest.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "engine/background/maintenance_ledger.hpp"
#include "engine/conflicts/conflict.hpp"
#include "engine/engine.hpp"
#include "engine/lifecycle/listing.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
namespace {

// Appended to a query that reads from memories without an alias and already has a WHERE clause.
// Only a link that is both active and selected hides its target; a supersession in another state
// leaves the record visible.
constexpr const char* kNotSuperseded =
    " AND NOT EXISTS (SELECT 1 FROM record_links l WHERE l.target_rid = memories.rid AND l.link_type = "
    "'supersedes' AND l.status = 'active' AND l.selection_state = 'selected')";

// A text that cannot be unsealed is shown from its stored form: the digest is a reminder, and
// one damaged row must not hide the rest.
std::string plain_or_stored(const FieldCipher* cipher, std::string stored) {
  if (cipher == nullptr) return stored;
  auto opened = decrypt_text(*cipher, stored);
  return opened ? std::move(*opened) : stored;
}

// A record as copied out under the lock, its text still in stored form. superseded_by and disputed
// keep their defaults unless read_decisions fills them, so the records of what_changed_since carry
// neither mark.
struct RecordRow {
  std::string rid;
  std::string stored_text;
  double importance = 0.0;
  double created_at = 0.0;
  std::string namespace_;
  std::optional<std::string> superseded_by;
  bool disputed = false;
};

// Relies on the column order rid, text, importance, created_at, namespace; the SELECTs of
// read_decisions and what_changed_since must both keep it.
RecordRow record_row(const Stmt& row) {
  return RecordRow{row.text(0), row.text(1), row.real(2), row.real(3), row.text(4), std::nullopt, false};
}

// The text is opened first and cut afterwards: a sealed text cut short could not be opened, and
// the length is meant in characters of the plain text.
DigestRecord digest_record(const FieldCipher* cipher, RecordRow r, std::uint64_t snippet_chars) {
  const std::string plain = plain_or_stored(cipher, std::move(r.stored_text));
  return DigestRecord{std::move(r.rid), snippet_of(plain, snippet_chars), r.importance, r.created_at,
                      std::move(r.namespace_), std::move(r.superseded_by), r.disputed};
}

// Reads the decisions in one holding of the lock, then looks up dispute and successor row by row.
// The 0.7 in the SQL is the value of kDecisionImportance and has to change with it; a record at
// exactly 0.7 is included.
Result<std::vector<RecordRow>> read_decisions(VelmoraDB& e, const DigestOptions& o, bool filter_superseded) {
  std::string sql =
      "SELECT rid, text, importance, created_at, namespace FROM memories WHERE consolidation_status = 'active' AND "
      "importance >= 0.7";
  // Numbered parameters let the namespace clause come and go without shifting the limit in ?1. ?2
  // exists only when this clause was added, hence the same condition at the bind below.
  if (o.namespace_) sql += " AND namespace = ?2";
  if (filter_superseded) sql += kNotSuperseded;
  sql += " ORDER BY importance DESC, created_at DESC LIMIT ?1";
  auto w = e.lock_writer();
  auto st = w->prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, o.max_decisions);
  if (o.namespace_) st->bind(2, *o.namespace_);
  std::vector<RecordRow> rows;
  Status walked = for_each_row(*st, [&](const Stmt& row) { rows.push_back(record_row(row)); });
  if (!walked) return fail(walked.error());
  if (rows.empty()) return rows;

  // A record is disputed when it stands on either side of an open conflict. EXISTS yields one row
  // holding 0 or 1, so the value has to be looked at, not just the presence of a row.
  auto disputed = w->prepare(
      "SELECT EXISTS(SELECT 1 FROM conflicts WHERE status = 'open' AND (memory_a = ?1 OR memory_b = ?1))");
  if (!disputed) return fail(disputed.error());
  // Needed only when superseded records were let through; with the filter on, the main query has
  // already excluded every record this lookup would match.
  std::optional<Stmt> successor;
  if (!filter_superseded) {
    auto s = w->prepare(
        "SELECT source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND status = "
        "'active' AND selection_state = 'selected' LIMIT 1");
    if (!s) return fail(s.error());
    successor = std::move(*s);
  }
  for (RecordRow& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
    // previous record left this one standing on its row.
    disputed->reset();
    disputed->bind(1, r.rid);
    auto has = disputed->step();
    if (!has) return fail(has.error());
    r.disputed = *has && disputed->int64(0) != 0;
    if (successor) {
      successor->reset();
      successor->bind(1, r.rid);
      auto found = successor->step();
      if (!found) return fail(found.error());
      // Without a matching link the field stays empty, which record_json prints as status
      // "active".
      if (*found) r.superseded_by = successor->text(0);
    }
  }
  disputed->reset();
  if (successor) successor->reset();
  return rows;
}

// Expects a bound statement whose first column is a count. A missing row or a negative number
// gives 0, so the cast to unsigned cannot wrap.
Result<std::uint64_t> read_count(Stmt& st) {
  auto row = st.step();
  if (!row) return fail(row.error());
  const std::int64_t n = *row ? st.int64(0) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Fills both the capped list and the full count: with 12 open conflicts and max_conflicts 5, the
// list has 5 entries and the count says 12. In a scoped digest a conflict belongs to the namespace
// of its memory_a; one that touches the namespace only through memory_b is left out.
Status read_open_conflicts(VelmoraDB& e, const DigestOptions& o, SessionDigest& d) {
  if (o.namespace_) {
    auto w = e.lock_writer();
    auto st = w->prepare(
        "SELECT c.conflict_id, c.conflict_type, c.priority, c.memory_a, c.memory_b FROM conflicts c WHERE c.status = "
        "'open' AND EXISTS (SELECT 1 FROM memories m WHERE m.rid = c.memory_a AND m.namespace = ?1) "
        "ORDER BY c.detected_at DESC LIMIT ?2");
    if (!st) return fail(st.error());
    st->bind(1, *o.namespace_).bind(2, o.max_conflicts);
    Status walked = for_each_row(*st, [&](const Stmt& row) {
      d.open_conflicts.push_back(DigestConflict{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)});
    });
    if (!walked) return walked;
    // Repeats the condition of the list without its limit; the two must change together or the
    // count would describe another scope. One lock covers both reads here.
    auto count = w->prepare(
        "SELECT COUNT(*) FROM conflicts c WHERE c.status = 'open' AND EXISTS (SELECT 1 FROM memories m WHERE "
        "m.rid = c.memory_a AND m.namespace = ?1)");
    if (!count) return fail(count.error());
    count->bind(1, *o.namespace_);
    auto n = read_count(*count);
    if (!n) return fail(n.error());
    d.open_conflict_count = *n;
    return {};
  }
  ConflictFilter filter;
  filter.status = "open";
  filter.limit = o.max_conflicts;
  auto listed = get_conflicts(e, filter);
  if (!listed) return fail(std::move(listed.error()));
  for (Conflict& c : *listed)
    d.open_conflicts.push_back(DigestConflict{std::move(c.conflict_id), std::move(c.conflict_type),
                                              std::move(c.priority), std::move(c.memory_a), std::move(c.memory_b)});
  // The lock is taken only after get_conflicts has returned, so a conflict opened or closed in
  // between can make the count differ from the list.
  auto w = e.lock_writer();
  auto count = w->prepare("SELECT COUNT(*) FROM conflicts WHERE status = 'open'");
  if (!count) return fail(count.error());
  auto n = read_count(*count);
  if (!n) return fail(n.error());
  d.open_conflict_count = *n;
  return {};
}

// The pending triggers, highest urgency first, as the trigger log's own listing orders them.
Status read_pending_triggers(VelmoraDB& e, std::uint64_t limit, SessionDigest& d) {
  auto w = e.lock_writer();
  auto st = w->prepare(
      "SELECT trigger_id, trigger_type, urgency, reason FROM trigger_log WHERE status = 'pending' "
      "ORDER BY urgency DESC LIMIT ?1");
  if (!st) return fail(st.error());
  st->bind(1, limit);
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    d.pending_triggers.push_back(DigestTrigger{row.text(0), row.text(1), row.real(2), row.text(3)});
  });
  if (!walked) return walked;
  // Read under the same lock as the list, so both describe the same set of pending triggers.
  auto count = w->prepare("SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'");
  if (!count) return fail(count.error());
  auto n = read_count(*count);
  if (!n) return fail(n.error());
  d.pending_trigger_count = *n;
  return {};
}

// JSON has no NaN or infinity, so such a value becomes null.
nlohmann::ordered_json number(double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); }

// ordered_json keeps keys in the order they are assigned, so moving a line changes the output. The
// status is derived from superseded_by, which keeps the two fields from contradicting each other.
nlohmann::ordered_json record_json(const DigestRecord& r) {
  nlohmann::ordered_json j;
  j["rid"] = r.rid;
  j["snippet"] = r.snippet;
  j["importance"] = number(r.importance);
  j["created_at"] = number(r.created_at);
  j["namespace"] = r.namespace_;
  j["current_status"] = r.superseded_by ? "superseded" : "active";
  j["superseded_by"] = r.superseded_by ? nlohmann::ordered_json(*r.superseded_by) : nlohmann::ordered_json();
  j["disputed"] = r.disputed;
  return j;
}

Result<std::string> dump(const nlohmann::ordered_json& j) {
  // The library throws on strings that are not valid UTF-8, and a snippet cut from a stored form
  // that did not open may be one. The exception ends here as a Serialization error.
  try {
    return j.dump();
  } catch (const std::exception& ex) {
    return fail(err::serialization(ex.what()));
  }
}

}  // namespace

std::string snippet_of(std::string_view text, std::uint64_t chars) { return std::string(text::first_chars(text, chars)); }

Result<SessionDigest> session_digest(VelmoraDB& e, const DigestOptions& o) {
  SessionDigest d;
  const FieldCipher* cipher = e.cipher_ptr();
  if (o.narrative_namespace) {
    auto head = chain_head(e, *o.narrative_namespace);
    if (!head) return fail(std::move(head.error()));
    if (*head) {
      Memory& m = **head;
      // The head's text is used as chain_head returns it, with no unsealing here. Successor and
      // dispute are not looked up for it, so it prints as active and undisputed.
      d.narrative_head = DigestRecord{m.rid, snippet_of(m.text, o.snippet_chars), m.importance, m.created_at,
                                      m.namespace_, std::nullopt, false};
    }
  }
  // Superseded records are hidden only when the store's read policy asks for it and the caller did
  // not ask to see them. In the other cases they stay in the list, marked with their successor.
  const bool filter_superseded = status_read_policy(e) && !o.include_superseded;
  auto decisions = read_decisions(e, o, filter_superseded);
  if (!decisions) return fail(std::move(decisions.error()));
  for (RecordRow& r : *decisions) d.top_decisions.push_back(digest_record(cipher, std::move(r), o.snippet_chars));
  if (auto s = read_open_conflicts(e, o, d); !s) return fail(s.error());
  if (auto s = read_pending_triggers(e, o.max_triggers, d); !s) return fail(s.error());
  auto last = last_maintenance_cycle(e);
  if (!last) return fail(std::move(last.error()));
  d.last_maintenance = std::move(*last);
  return d;
}

namespace {

// A cursor's text: the tag, the `since` and namespace of the call it was made for, then the
// position of each list. A cursor without the call's scope is refused as one no call returned.
constexpr std::string_view kCursorTag = "wcs2";

// A double as the hex of its bits, so that a position round-trips exactly.
std::string bits_hex(double v) {
  // Copying the bytes reads the bits without breaking aliasing rules. Zero padding gives a fixed
  // 16 digits, which double_of_hex requires: 1.0 becomes 3ff0000000000000.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return fmt::format("{:016x}", bits);
}

std::optional<double> double_of_hex(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t bits = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so the end position
  // is checked as well to refuse a partly valid text.
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  double v = 0.0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Hex keeps a '.' inside a namespace or key from being taken for the cursor's separator.
std::string text_hex(std::string_view text) { return hex_encode(as_bytes(text)); }

// A list's position into ?1 (created_at) and ?4 (the key). Without one the list starts strictly
// after `since`: no key is greater than NULL.
void bind_position(Stmt& st, const std::optional<ChangePosition>& p, double since) {
  st.bind(1, p ? p->at : since);
  if (p) st.bind(4, p->key);
  else st.bind(4, nullptr);
}

}  // namespace

std::string what_changed_cursor_text(const WhatChangedCursor& c) {
  // An absent position still writes two fields, so that a cursor has seven parts in every case.
  const auto part = [](const std::optional<ChangePosition>& p) {
    return p ? bits_hex(p->at) + "." + text_hex(p->key) : std::string("-.-");
  };
  const CursorScope scope = c.made_for.value_or(CursorScope{});
  // "n" before the namespace's hex keeps an empty namespace apart from none.
  const std::string ns = scope.namespace_ ? "n" + text_hex(*scope.namespace_) : std::string("-");
  return fmt::format("{}.{}.{}.{}.{}", kCursorTag, bits_hex(scope.since), ns, part(c.records), part(c.links));
}

Result<WhatChangedCursor> parse_what_changed_cursor(std::string_view text) {
  const auto bad = [&] {
    return fail(err::invalid_input(
        "what_changed_since: cursor is not one this call returned (pass the `next_cursor` of the previous page)"));
  };
  // Empty pieces are kept, so a doubled or trailing dot changes the number of parts or leaves a
  // part that fails to decode.
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = text.find('.', from);
    parts.push_back(text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Seven parts: the tag, since, the namespace, then a time and a key for each of the two lists.
  if (parts.size() != 7 || parts[0] != kCursorTag) return bad();
  WhatChangedCursor c;
  CursorScope scope;
  const std::optional<double> since = double_of_hex(parts[1]);
  if (!since) return bad();
  scope.since = *since;
  // "-" means no namespace, while a bare "n" decodes to an empty one; the two are different
  // scopes.
  if (parts[2] != "-") {
    if (!parts[2].starts_with('n')) return bad();
    auto ns = hex_decode(parts[2].substr(1));
    if (!ns) return bad();
    scope.namespace_ = std::string(ns->begin(), ns->end());
  }
  c.made_for = std::move(scope);
  // List 0 takes parts 3 and 4 for the records, list 1 takes parts 5 and 6 for the links.
  for (int list = 0; list < 2; ++list) {
    const std::string_view at = parts[3 + 2 * list];
    const std::string_view key = parts[4 + 2 * list];
    // Only a pair of dashes means no position. A dash in the time field alone falls through and is
    // refused, because it is not 16 hex digits.
    if (at == "-" && key == "-") continue;
    const std::optional<double> v = double_of_hex(at);
    auto k = hex_decode(key);
    if (!v || !k || k->empty()) return bad();
    ChangePosition p{*v, std::string(k->begin(), k->end())};
    (list == 0 ? c.records : c.links) = std::move(p);
  }
  return c;
}

// Reads one page of both lists under a single lock, then builds the next cursor from where each
// ended. With 1000 records and 3 links a cursor is returned, and the next page goes on after the
// 1000th record and the 3rd link; with 999 and 3 there is none. A list of exactly 1000 also gives
// a cursor, whose page may turn out empty.
Result<WhatChanged> what_changed_since(VelmoraDB& e, double since, const std::optional<std::string>& namespace_,
                                       std::uint64_t snippet_chars, const WhatChangedCursor& cursor) {
  // Comparing bits lets a NaN match itself, which == would deny, and tells 0.0 from -0.0. A cursor
  // without made_for skips the check.
  if (cursor.made_for &&
      (bits_hex(cursor.made_for->since) != bits_hex(since) || cursor.made_for->namespace_ != namespace_))
    return fail(err::invalid_input(
        "what_changed_since: cursor was made for another call (pass the `next_cursor` of the previous page with the "
        "same since and namespace)"));
  WhatChanged out;
  out.since = since;
  std::vector<RecordRow> rows;
  // Starting from the given cursor keeps the old position of a list that returns nothing this
  // time; otherwise it would start over at since and repeat entries already delivered.
  WhatChangedCursor next = cursor;
  next.made_for = CursorScope{since, namespace_};
  {
    auto w = e.lock_writer();
    // Pages follow (created_at, rid) and (created_at, link_id): unique keys, so that a page
    // ending among entries that share one created_at goes on with the next of them.
    auto records = w->prepare(
        namespace_ ? "SELECT rid, text, importance, created_at, namespace FROM memories WHERE (created_at > ?1 OR "
                     "(created_at = ?1 AND rid > ?4)) AND consolidation_status = 'active' AND namespace = ?2 ORDER BY "
                     "created_at ASC, rid ASC LIMIT ?3"
                   : "SELECT rid, text, importance, created_at, namespace FROM memories WHERE (created_at > ?1 OR "
                     "(created_at = ?1 AND rid > ?4)) AND consolidation_status = 'active' ORDER BY created_at ASC, "
                     "rid ASC LIMIT ?3");
    if (!records) return fail(records.error());
    // Both variants of each query number their parameters alike: ?1 and ?4 the position, ?2 the
    // namespace, ?3 the cap. ?2 is bound only when the scoped text was chosen.
    records->bind(3, kWhatChangedCap);
    bind_position(*records, cursor.records, since);
    if (namespace_) records->bind(2, *namespace_);
    Status walked = for_each_row(*records, [&](const Stmt& row) { rows.push_back(record_row(row)); });
    if (!walked) return fail(walked.error());

    // A link row has no namespace in this query, so the scoped variant joins the superseded record
    // to get one.
    auto links = w->prepare(
        namespace_ ? "SELECT l.target_rid, l.source_rid, l.created_at, l.link_id FROM record_links l JOIN memories m "
                     "ON m.rid = l.target_rid WHERE l.link_type = 'supersedes' AND l.status = 'active' AND "
                     "l.selection_state = 'selected' AND (l.created_at > ?1 OR (l.created_at = ?1 AND l.link_id > "
                     "?4)) AND m.namespace = ?2 ORDER BY l.created_at ASC, l.link_id ASC LIMIT ?3"
                   : "SELECT l.target_rid, l.source_rid, l.created_at, l.link_id FROM record_links l WHERE "
                     "l.link_type = 'supersedes' AND l.status = 'active' AND l.selection_state = 'selected' AND "
                     "(l.created_at > ?1 OR (l.created_at = ?1 AND l.link_id > ?4)) ORDER BY l.created_at ASC, "
                     "l.link_id ASC LIMIT ?3");
    if (!links) return fail(links.error());
    links->bind(3, kWhatChangedCap);
    bind_position(*links, cursor.links, since);
    if (namespace_) links->bind(2, *namespace_);
    // StatusTransition does not keep the link_id, so the position of the last link is remembered
    // here; records carry their rid and need no such copy.
    std::optional<ChangePosition> last_link;
    walked = for_each_row(*links, [&](const Stmt& row) {
      out.status_transitions.push_back(StatusTransition{row.text(0), row.text(1), row.real(2)});
      last_link = ChangePosition{row.real(2), row.text(3)};
    });
    if (!walked) return fail(walked.error());
    // Copied from the last row now, because the rows are moved out when the snippets are built.
    if (!rows.empty()) next.records = ChangePosition{rows.back().created_at, rows.back().rid};
    if (last_link) next.links = std::move(last_link);
  }
  // A full list may have more behind it; only then is there a next page to ask for.
  if (rows.size() == kWhatChangedCap || out.status_transitions.size() == kWhatChangedCap) {
    // A list that has not started yet starts at `since` on the next page, as on this one.
    out.next_cursor = what_changed_cursor_text(next);
  }
  // Runs after the lock's block has ended, so opening up to 1000 texts does not hold up writers.
  const FieldCipher* cipher = e.cipher_ptr();
  for (RecordRow& r : rows) out.new_records.push_back(digest_record(cipher, std::move(r), snippet_chars));
  return out;
}

Result<std::string> session_digest_json(const SessionDigest& d) {
  nlohmann::ordered_json j;
  j["narrative_head"] = d.narrative_head ? record_json(*d.narrative_head) : nlohmann::ordered_json();
  // Set to an array up front, since a key that is only pushed to would be missing for an empty
  // list; this way it prints as [].
  j["top_decisions"] = nlohmann::ordered_json::array();
  for (const DigestRecord& r : d.top_decisions) j["top_decisions"].push_back(record_json(r));
  j["open_conflicts"] = nlohmann::ordered_json::array();
  for (const DigestConflict& c : d.open_conflicts) {
    nlohmann::ordered_json cj;
    cj["conflict_id"] = c.conflict_id;
    cj["conflict_type"] = c.conflict_type;
    cj["priority"] = c.priority;
    cj["memory_a"] = c.memory_a;
    cj["memory_b"] = c.memory_b;
    j["open_conflicts"].push_back(std::move(cj));
  }
  j["open_conflict_count"] = d.open_conflict_count;
  j["pending_triggers"] = nlohmann::ordered_json::array();
  for (const DigestTrigger& t : d.pending_triggers) {
    nlohmann::ordered_json tj;
    tj["trigger_id"] = t.trigger_id;
    tj["trigger_type"] = t.trigger_type;
    tj["urgency"] = number(t.urgency);
    tj["reason"] = t.reason;
    j["pending_triggers"].push_back(std::move(tj));
  }
  j["pending_trigger_count"] = d.pending_trigger_count;
  // The stored JSON goes in as a string value, so a reader has to parse that field a second time.
  // Null means no cycle was returned.
  j["last_maintenance"] = d.last_maintenance ? nlohmann::ordered_json(*d.last_maintenance) : nlohmann::ordered_json();
  return dump(j);
}

Result<std::string> what_changed_json(const WhatChanged& w) {
  nlohmann::ordered_json j;
  j["since"] = number(w.since);
  j["new_records"] = nlohmann::ordered_json::array();
  for (const DigestRecord& r : w.new_records) j["new_records"].push_back(record_json(r));
  j["status_transitions"] = nlohmann::ordered_json::array();
  for (const StatusTransition& t : w.status_transitions) {
    nlohmann::ordered_json tj;
    tj["rid"] = t.rid;
    // Both states are constants because the query selects nothing but active, selected supersedes
    // links.
    tj["from"] = "active";
    tj["to"] = "superseded";
    tj["by_rid"] = t.by_rid;
    tj["at"] = number(t.at);
    j["status_transitions"].push_back(std::move(tj));
  }
  // Null tells the host that neither list was full and paging can stop.
  j["next_cursor"] = w.next_cursor ? nlohmann::ordered_json(*w.next_cursor) : nlohmann::ordered_json();
  return dump(j);
}

}  // namespace velmoradb
