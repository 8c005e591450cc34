/*
 * Converts link types, statuses and selection states to and from text, and settles which
 * 'supersedes' link is selected for a target record. Newer links are tried first, and a link that
 * would close a cycle of selected links is rejected. One routine settles a single target by
 * walking the stored links; the other loads a whole connected component, decides in memory and
 * writes back the changes, falling back to the first when the component is too large. The final
 * lookup reads the selected links. Settling can take several UPDATE statements and opens no
 * transaction here, so a failure midway can leave earlier updates in place unless the caller holds
 * one.
 */
#include "engine/memory_rows/link_rules.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <deque>
#include <map>
#include <unordered_set>

#include "engine/store/writer_guard.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kCustomPrefix = "custom:";

struct NamedKind {
  LinkKind kind;
  std::string_view name;
  double recall_weight;
};
// Parsing, naming and weighting all search this table, so a new named kind needs one row here. The
// name "supersedes" is also written out in the SQL of this file and must stay the same in both
// places.
constexpr std::array<NamedKind, 6> kNamedKinds = {{
    {LinkKind::Advances, "advances", 1.0},
    {LinkKind::Supersedes, "supersedes", 1.0},
    {LinkKind::Contradicts, "contradicts", 0.3},
    {LinkKind::Supports, "supports", 1.0},
    {LinkKind::Questions, "questions", 0.3},
    {LinkKind::DerivedFrom, "derived_from", 0.6},
}};
constexpr double kCustomRecallWeight = 0.5;

// Far below SQLite's limit of 32766 bound parameters per statement.
constexpr std::size_t kRidsPerStatement = 500;

// Reads only rows in state 'rejected_conflict', so the caller must first move the selected link to
// that state or it will be missed. Newest comes first, with link_id breaking ties. The rows are
// copied out, so the caller can update the table without an open cursor on it.
Result<std::vector<SupersedesCandidate>> read_candidates(Connection& conn, std::string_view target) {
  auto st = conn.prepare_uncached(
      "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND status = "
      "'active' AND selection_state = 'rejected_conflict' ORDER BY hlc DESC, link_id DESC");
  if (!st) return fail(st.error());
  st->bind(1, target);
  std::vector<SupersedesCandidate> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    auto id = link_row_text(row, 0, "record_links.link_id");
    if (!id) return fail(id.error());
    auto src = link_row_text(row, 1, "record_links.source_rid");
    if (!src) return fail(src.error());
    out.push_back({std::move(*id), std::move(*src)});
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

}  // namespace

// SQLite can hold any type in an ordinary column, so the stored type is checked before the text is
// read. A NULL or a blob becomes an error naming the column instead of passing as a string.
Result<std::string> link_row_text(const Stmt& st, int col, std::string_view what) {
  if (st.column_type(col) != SQLITE_TEXT)
    return fail(err::database(std::string(what) + ": expected TEXT"));
  return st.text(col);
}

// Never fails: text that is no known name becomes a custom type, with the prefix removed if
// present. "custom:blocks" and "blocks" both give the custom name "blocks", and link_type_name
// writes either back as "custom:blocks".
LinkType parse_link_type(std::string_view text) {
  for (const NamedKind& k : kNamedKinds)
    if (text == k.name) return LinkType::named(k.kind);
  if (text.starts_with(kCustomPrefix)) return LinkType::custom(std::string(text.substr(kCustomPrefix.size())));
  return LinkType::custom(std::string(text));
}

// The prefix keeps a custom type apart from a named kind spelled the same: a custom "supports" is
// written "custom:supports" and parses back as custom.
std::string link_type_name(const LinkType& type) {
  if (type.kind == LinkKind::Custom) return std::string(kCustomPrefix) + type.custom_name;
  for (const NamedKind& k : kNamedKinds)
    if (k.kind == type.kind) return std::string(k.name);
  assert(false && "link_type_name: unknown kind");
  return {};
}

double link_type_recall_weight(const LinkType& type) {
  for (const NamedKind& k : kNamedKinds)
    if (k.kind == type.kind) return k.recall_weight;
  // Custom has no row in the table, so custom types end up here.
  return kCustomRecallWeight;
}

std::string_view link_status_name(LinkStatus s) {
  switch (s) {
    case LinkStatus::Active: return "active";
    case LinkStatus::BrokenSourceForgotten: return "broken_source_forgotten";
    case LinkStatus::BrokenTargetForgotten: return "broken_target_forgotten";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "active";
}

std::optional<LinkStatus> parse_link_status(std::string_view text) {
  // Compares against link_status_name, so each spelling is kept in one place. A new status must be
  // added to this list too, or its text will parse as nothing.
  for (LinkStatus s : {LinkStatus::Active, LinkStatus::BrokenSourceForgotten, LinkStatus::BrokenTargetForgotten})
    if (text == link_status_name(s)) return s;
  return std::nullopt;
}

std::string_view selection_state_name(SelectionState s) {
  switch (s) {
    case SelectionState::Selected: return "selected";
    case SelectionState::RejectedConflict: return "rejected_conflict";
    case SelectionState::Retracted: return "retracted";
  }
  return "selected";
}

std::optional<SelectionState> parse_selection_state(std::string_view text) {
  // Works as parse_link_status does: a state missing from this list cannot be parsed, even if it
  // has a name.
  for (SelectionState s : {SelectionState::Selected, SelectionState::RejectedConflict, SelectionState::Retracted})
    if (text == selection_state_name(s)) return s;
  return std::nullopt;
}

// Searches breadth first from `start`, following selected, active links from source to target, one
// query for each expanded record. A row that cannot be read ends the search with an error, not
// with NoPath.
Result<WalkOutcome> supersedes_path_exists(WriterGuard& w, std::string_view start, std::string_view sought) {
  Connection& writer = *w;
  std::deque<std::string> queue{std::string(start)};
  std::unordered_set<std::string> expanded;
  while (!queue.empty()) {
    std::string rid = std::move(queue.front());
    queue.pop_front();
    // Checked before the seen-test, so a walk that has expanded 1001 rids stops at the next
    // queued rid even when that one was expanded already.
    if (expanded.size() > kSupersedesWalkLimit) return WalkOutcome::LimitReached;
    // A record reached by several routes is expanded once, which also ends the walk if the stored
    // links contain a cycle.
    if (!expanded.insert(rid).second) continue;
    auto st = writer.prepare_uncached(
        "SELECT target_rid FROM record_links WHERE source_rid = ?1 AND link_type = 'supersedes' AND "
        "selection_state = 'selected' AND status = 'active'");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    while (true) {
      auto has = st->step();
      if (!has) return fail(has.error());
      if (!*has) break;
      auto next = link_row_text(*st, 0, "record_links.target_rid");
      if (!next) return fail(next.error());
      // Tested when the link is read, not when the record leaves the queue, so a match is found
      // without expanding that record.
      if (*next == sought) return WalkOutcome::PathFound;
      queue.push_back(std::move(*next));
    }
  }
  return WalkOutcome::NoPath;
}

// Puts all of the target's open candidates back to 'rejected_conflict', then selects the newest
// one that closes no cycle. Retracted links and broken ones are not touched. If every candidate is
// turned down there is no winner, and the rows simply stay rejected.
Result<Reselection> reselect_supersedes_winner(WriterGuard& w, std::string_view target_rid) {
  Connection& writer = *w;
  auto reject = writer.prepare_uncached(
      "UPDATE record_links SET selection_state = 'rejected_conflict' WHERE target_rid = ?1 AND link_type = "
      "'supersedes' AND status = 'active' AND selection_state IN ('selected', 'rejected_conflict')");
  if (!reject) return fail(reject.error());
  reject->bind(1, target_rid);
  if (auto s = reject->exec(); !s) return fail(s.error());

  auto candidates = read_candidates(writer, target_rid);
  if (!candidates) return fail(candidates.error());
  Reselection out;
  for (SupersedesCandidate& cand : *candidates) {
    // Once there is a winner, older candidates need neither a walk nor a write, because the first
    // UPDATE already marked them rejected.
    if (out.winner) {
      out.rejected.push_back(std::move(cand));
      continue;
    }
    // Selecting source -> target closes a cycle if the target already leads to the source. With T
    // -> X and X -> S selected, the candidate S -> T is rejected and the next older one is tried.
    auto walk = supersedes_path_exists(w, target_rid, cand.source_rid);
    if (!walk) return fail(walk.error());
    // LimitReached counts as a path: a link that could not be proved free of cycles is not
    // selected.
    if (*walk != WalkOutcome::NoPath) {
      out.rejected.push_back(std::move(cand));
      continue;
    }
    auto select = writer.prepare_uncached("UPDATE record_links SET selection_state = 'selected' WHERE link_id = ?1");
    if (!select) return fail(select.error());
    select->bind(1, cand.link_id);
    if (auto s = select->exec(); !s) return fail(s.error());
    out.winner = std::move(cand);
  }
  return out;
}

namespace {

// One candidate row of a supersedes component.
struct ComponentLink {
  std::string link_id;
  std::string source_rid;
  std::string target_rid;
  // Vectors of bytes compare from the front as unsigned values, the way SQLite orders blobs, so
  // sorting in memory agrees with ORDER BY hlc.
  std::vector<std::uint8_t> hlc;
  double created_at = 0.0;
  bool selected = false;  // as stored
};

// The candidate rows that touch `rid`, as source or as target.
Status read_component_links(Connection& conn, const std::string& rid, std::vector<ComponentLink>& out) {
  // A link between two records of the component is read once from each end, and a link from a
  // record to itself twice in one call. The caller removes these repeats by link_id.
  for (const char* side : {"source_rid", "target_rid"}) {
    auto st = conn.prepare_uncached(
        std::string("SELECT link_id, source_rid, target_rid, hlc, created_at, selection_state FROM record_links WHERE ") +
        side +
        " = ?1 AND link_type = 'supersedes' AND status = 'active' AND selection_state IN ('selected', "
        "'rejected_conflict')");
    if (!st) return fail(st.error());
    st->bind(1, rid);
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      ComponentLink link;
      auto id = link_row_text(row, 0, "record_links.link_id");
      if (!id) return fail(id.error());
      auto src = link_row_text(row, 1, "record_links.source_rid");
      if (!src) return fail(src.error());
      auto dst = link_row_text(row, 2, "record_links.target_rid");
      if (!dst) return fail(dst.error());
      link.link_id = std::move(*id);
      link.source_rid = std::move(*src);
      link.target_rid = std::move(*dst);
      link.hlc = row.blob(3);
      // A NULL time becomes 0.0, which cannot raise the maximum that the caller builds from that
      // starting value.
      link.created_at = row.column_type(4) == SQLITE_NULL ? 0.0 : row.real(4);
      link.selected = row.text(5) == "selected";
      out.push_back(std::move(link));
      return {};
    });
    if (!walked) return walked;
  }
  return {};
}

}  // namespace

// Settles whole components, since selecting a link for one target can close a cycle through
// others. Unless a component is too large, the outcome depends on its links and not on what was
// selected before. The result has an entry for every record of a settled component, including
// records that were not asked for and records without candidates.
Result<std::vector<TargetSelection>> resettle_supersedes(WriterGuard& w, std::span<const std::string> rids) {
  Connection& writer = *w;
  std::vector<TargetSelection> out;
  std::unordered_set<std::string> seen;
  for (const std::string& start : rids) {
    // Skips repeated rids and those already settled as part of an earlier component.
    if (seen.contains(start)) continue;
    // The component: every record reached from `start` over candidate rows, either way.
    std::vector<std::string> nodes{start};
    std::unordered_set<std::string> in_component{start};
    std::map<std::string, ComponentLink> links;  // by link_id
    bool too_large = false;
    // The list grows while it is walked, so it is indexed: push_back may move the elements and
    // would invalidate iterators.
    for (std::size_t next = 0; next < nodes.size(); ++next) {
      std::vector<ComponentLink> touching;
      if (auto s = read_component_links(writer, nodes[next], touching); !s) return fail(s.error());
      for (ComponentLink& link : touching) {
        for (const std::string* end : {&link.source_rid, &link.target_rid})
          if (in_component.insert(*end).second) nodes.push_back(*end);
        links.try_emplace(link.link_id, std::move(link));
      }
      // Checked after a record's links are added, so a component of exactly the limit is still
      // settled as a whole.
      if (nodes.size() > kSupersedesComponentLimit) {
        too_large = true;
        break;
      }
    }
    if (too_large) {
      // Target by target, as a store without this rule did: right unless the component holds
      // concurrent links that close a cycle.
      seen.insert(start);
      // Only `start` has been marked as seen, so other requested records of this component get
      // their own turn. This route reads no creation times, which is why the entry carries 0.0.
      auto sel = reselect_supersedes_winner(w, start);
      if (!sel) return fail(sel.error());
      out.push_back(TargetSelection{start, std::move(*sel), 0.0});
      continue;
    }
    seen.insert(nodes.begin(), nodes.end());

    std::vector<const ComponentLink*> order;
    order.reserve(links.size());
    for (const auto& [id, link] : links) order.push_back(&link);
    // link_id is unique within the map, so the order is total and does not depend on the order in
    // which the rows were read. The pointers stay valid because the map is not changed after this
    // point.
    std::sort(order.begin(), order.end(), [](const ComponentLink* a, const ComponentLink* b) {
      return a->hlc != b->hlc ? a->hlc > b->hlc : a->link_id > b->link_id;
    });
    // successor[t] = the source of the link selected for target t.
    std::unordered_map<std::string, std::string> successor;
    std::unordered_map<std::string, TargetSelection> by_target;
    // Every record gets an entry up front, so one without candidates is reported with no winner
    // and nothing rejected.
    for (const std::string& node : nodes) by_target.try_emplace(node, TargetSelection{node, {}, 0.0});
    for (const ComponentLink* link : order) {
      TargetSelection& target = by_target[link->target_rid];
      // Rejected links count as well: this is the newest time among all the target's candidates.
      target.newest_created_at = std::max(target.newest_created_at, link->created_at);
      // Links arrive newest first, so a target that already has a successor keeps it and older
      // links are rejected without a walk.
      bool select = !successor.contains(link->target_rid);
      if (select) {
        // Selecting source -> target closes a cycle when the target already stands above the
        // source: walk up the source's successors.
        // The links selected so far form no cycle, so the walk ends.
        std::string up = link->source_rid;
        // Take A -> B, B -> C, C -> A from newest to oldest. The first two are selected, giving
        // successor[B] = A and successor[C] = B. For C -> A the walk goes C, B, A and meets the
        // target, so the oldest link is rejected. A link from a record to itself is rejected at
        // the first step.
        while (true) {
          if (up == link->target_rid) {
            select = false;
            break;
          }
          const auto it = successor.find(up);
          if (it == successor.end()) break;
          up = it->second;
        }
      }
      const SupersedesCandidate cand{link->link_id, link->source_rid};
      if (select) {
        successor.emplace(link->target_rid, link->source_rid);
        target.selection.winner = cand;
      } else {
        target.selection.rejected.push_back(cand);
      }
      // Only rows whose state changes are written, so settling an unchanged component again writes
      // nothing.
      if (select == link->selected) continue;
      auto st = writer.prepare_uncached("UPDATE record_links SET selection_state = ?1 WHERE link_id = ?2");
      if (!st) return fail(st.error());
      st->bind(1, select ? "selected" : "rejected_conflict").bind(2, link->link_id);
      if (auto s = st->exec(); !s) return fail(s.error());
    }
    // Each record is in `nodes` once, so no entry is moved from twice. Entries come out in the
    // order the records were found, `start` first.
    for (const std::string& node : nodes) out.push_back(std::move(by_target[node]));
  }
  return out;
}

Result<std::unordered_map<std::string, std::string>> superseded_by_map(Connection& conn,
                                                                       std::span<const std::string> rids) {
  std::unordered_map<std::string, std::string> out;
  // Splits the rids to stay within the parameter limit: 1200 rids make statements of 500, 500 and
  // 200. An empty list runs no statement and gives an empty map.
  for (std::size_t first = 0; first < rids.size(); first += kRidsPerStatement) {
    const std::size_t n = std::min(kRidsPerStatement, rids.size() - first);
    std::string sql =
        "SELECT target_rid, source_rid FROM record_links WHERE link_type = 'supersedes' AND status = 'active' AND "
        "selection_state = 'selected' AND target_rid IN (";
    for (std::size_t param_idx = 1; param_idx <= n; ++param_idx) {
      if (param_idx > 1) sql += ", ";
      sql += "?" + std::to_string(param_idx);
    }
    // Should the projection ever hold two rows for one target, the latest link is the answer.
    sql += ") ORDER BY hlc DESC, link_id DESC";
    auto st = conn.prepare_uncached(sql);
    if (!st) return fail(st.error());
    for (std::size_t param_idx = 0; param_idx < n; ++param_idx)
      st->bind(static_cast<int>(param_idx + 1), rids[first + param_idx]);
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      auto target = link_row_text(row, 0, "record_links.target_rid");
      if (!target) return fail(target.error());
      auto source = link_row_text(row, 1, "record_links.source_rid");
      if (!source) return fail(source.error());
      // Keeps the first row for a target, which the descending order makes the latest link. A rid
      // without a selected link has no entry in the map.
      out.try_emplace(std::move(*target), std::move(*source));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  return out;
}

}  // namespace velmoradb
