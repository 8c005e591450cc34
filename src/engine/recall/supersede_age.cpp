#include "engine/recall/supersede_age.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"

namespace velmoradb {
namespace {

std::function<void()> g_between_age_reads;  // set_between_age_reads_for_test; tests set it alone

// The age reads of each of `rids`, by position, on `conn` (no row: undated). Database when a
// statement cannot be prepared or a read fails: a result whose row could not be read must not
// be served as if it had no age.
Result<std::vector<AgeRow>> read_age_rows(Connection& conn, std::span<const std::string> rids) {
  auto age = conn.prepare("SELECT created_at, updated_at, access_count FROM memories WHERE rid = ?1");
  if (!age) return std::unexpected(age.error());
  std::vector<AgeRow> out(rids.size());
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    // The rid stays as it is while bound: the statement is reset before its next bind and at
    // its end.
    age->reset();
    age->bind_view(1, rids[idx]);
    auto row = age->step();
    if (!row) {
      age->reset();
      return std::unexpected(row.error());
    }
    if (*row) out[idx] = age_row_at(*age, 0);
  }
  age->reset();
  return out;
}

// A link table of at most this many rows is read whole instead of probed once per rid.
constexpr std::size_t kFewLinks = 256;

// The active, selected supersedes links of record_links whose target is a text (made by
// `linked_by`, when given), in rowid order, from one read of the whole table when it holds at
// most kFewLinks rows: the rows the per-rid probes meet, under the same comparisons. `source` is
// the link's source when that is a text. nullopt: more rows than that.
struct FewLink {
  std::string target;
  std::optional<std::string> source;
};

std::string few_links_sql(bool linked_by) {
  return "SELECT target_rid, source_rid, typeof(target_rid) = 'text' AND link_type = 'supersedes' AND status = "
         "'active' AND selection_state = 'selected'" +
         std::string(linked_by ? " AND created_at <= ?1" : "") + " FROM record_links ORDER BY rowid LIMIT " +
         std::to_string(kFewLinks + 1);
}

Result<std::optional<std::vector<FewLink>>> few_supersedes_links(Connection& conn, std::optional<double> linked_by) {
  static const std::string kSql[2] = {few_links_sql(false), few_links_sql(true)};  // every recall reads it
  auto stmt = conn.prepare(kSql[linked_by ? 1 : 0]);
  if (!stmt) return std::unexpected(stmt.error());
  if (linked_by) stmt->bind(1, *linked_by);
  std::vector<FewLink> links;
  std::size_t rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (++rows > kFewLinks) return std::optional<std::vector<FewLink>>();
    if (stmt->int64(2) != 1) continue;
    std::optional<std::string> source;
    if (stmt->column_type(1) == SQLITE_TEXT) source = stmt->text(1);
    links.push_back({stmt->text(0), std::move(source)});
  }
  return std::optional(std::move(links));
}

// What read_superseded_by answers, from few_supersedes_links: each target's first link in rowid
// order (the row the per-rid probe meets first), with its source. nullopt: more rows than that.
Result<std::optional<std::unordered_map<std::string, std::optional<std::string>>>> few_superseding_sources(
    Connection& conn) {
  using Sources = std::unordered_map<std::string, std::optional<std::string>>;
  auto links = few_supersedes_links(conn, std::nullopt);
  if (!links) return std::unexpected(links.error());
  if (!*links) return std::optional<Sources>();
  Sources sources;
  for (FewLink& link : **links) sources.try_emplace(std::move(link.target), std::move(link.source));
  return std::optional(std::move(sources));
}

// The source of the active, selected supersedes link onto each of `rids`, by position, on
// `conn` (none: no such link; of several, the first in rowid order). Database when a statement
// cannot be prepared or a read fails: a superseded record must never be served without its
// warning.
Result<std::vector<std::optional<std::string>>> read_superseded_by(Connection& conn,
                                                                    std::span<const std::string> rids) {
  std::vector<std::optional<std::string>> out(rids.size());
  // A store that links few records (most never link any) answers from one short read of the
  // whole table instead of one index descent per result.
  auto few = few_superseding_sources(conn);
  if (!few) return std::unexpected(few.error());
  if (*few) {
    if ((*few)->empty()) return out;
    for (std::size_t idx = 0; idx < rids.size(); ++idx)
      if (auto it = (*few)->find(rids[idx]); it != (*few)->end()) out[idx] = it->second;
    return out;
  }
  auto sup = conn.prepare(
      "SELECT source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND status = 'active' "
      "AND selection_state = 'selected' ORDER BY rowid LIMIT 1");
  if (!sup) return std::unexpected(sup.error());
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    sup->reset();
    sup->bind_view(1, rids[idx]);
    auto row = sup->step();
    if (!row) {
      sup->reset();
      return std::unexpected(row.error());
    }
    if (*row && sup->column_type(0) == SQLITE_TEXT) out[idx] = sup->text(0);
  }
  sup->reset();
  return out;
}

}  // namespace

AgeRow age_row_at(const Stmt& stmt, int first) {
  AgeRow out;
  if (stmt.column_type(first) == SQLITE_NULL) return out;
  out.dated = true;
  out.created = stmt.real(first);
  out.updated = stmt.real(first + 1);
  out.access_count = stmt.int64(first + 2);
  return out;
}

Status annotate_supersede_and_age(VelmoraDB& e, std::vector<RecallResult>& results, std::span<const std::string> rids,
                                  std::vector<AgeRow> ages, std::uint64_t ages_seq) {
  assert(rids.size() == results.size() && ages.size() == results.size() && "a rid and an age per result");
  if (results.empty()) return {};
  const double now = now_secs();
  // The stored access_count lags by the reinforcements still queued (this recall's own among
  // them). Hydration's counts and the queue agree when no closing-writes pass committed since
  // hydration read; otherwise both are read again under the writer lock, where they cannot
  // pass each other.
  if (g_between_age_reads) g_between_age_reads();
  std::vector<std::int64_t> queued = e.closing_writes.pending_increments(rids);
  Result<std::vector<std::optional<std::string>>> superseded_by = std::vector<std::optional<std::string>>{};
  std::atomic_thread_fence(std::memory_order_acquire);
  if (ages_seq % 2 == 0 && e.closing_writes.commit_seq() == ages_seq) {
    auto conn = e.read_conn();
    superseded_by = read_superseded_by(*conn, rids);
  } else {
    auto w = e.lock_writer();
    queued = e.closing_writes.pending_increments(rids);
    auto again = read_age_rows(*w, rids);
    if (!again) return std::unexpected(again.error());
    ages = std::move(*again);
    superseded_by = read_superseded_by(*w, rids);
  }
  if (!superseded_by) return std::unexpected(superseded_by.error());
  for (std::size_t idx = 0; idx < results.size(); ++idx) {
    RecallResult& r = results[idx];
    if (const AgeRow& age = ages[idx]; age.dated) {
      const std::int64_t count = age.access_count + queued[idx];
      const double days = std::max(now - age.created, 0.0) / 86400.0;
      if (count < 2 && days > 90.0) {
        r.aged_last_verified = age.updated;
        r.why_retrieved.push_back(
            fmt::format("\u26a0 {:.0f}d old, rarely confirmed \u2014 verify it is still current", days));
      }
    }
    if (std::optional<std::string>& by = (*superseded_by)[idx]) {
      r.superseded = true;
      r.superseded_by = std::move(*by);
      r.why_retrieved.emplace_back("\u26a0 superseded by a newer record \u2014 likely outdated");
      e.superseded_served_since_boot.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return {};
}

Result<std::unordered_set<std::string>> superseded_targets(VelmoraDB& e, const std::vector<std::string>& rids,
                                                           std::optional<double> linked_by) {
  const std::vector<std::string_view> views(rids.begin(), rids.end());
  return superseded_targets(e, views, linked_by);
}

namespace {

// The targets of few_supersedes_links. nullopt: more rows than that.
Result<std::optional<std::unordered_set<std::string>>> few_superseded_targets(VelmoraDB& e,
                                                                               std::optional<double> linked_by) {
  auto conn = e.read_conn();
  auto links = few_supersedes_links(*conn, linked_by);
  if (!links) return std::unexpected(links.error());
  if (!*links) return std::optional<std::unordered_set<std::string>>();
  std::unordered_set<std::string> targets;
  for (FewLink& link : **links) targets.insert(std::move(link.target));
  return std::optional(std::move(targets));
}

}  // namespace

Result<std::unordered_set<std::string>> superseded_targets(VelmoraDB& e, std::span<const std::string_view> rids,
                                                           std::optional<double> linked_by) {
  std::unordered_set<std::string> out;
  if (rids.empty()) return out;
  // A store that links few records (most never link any) answers from one short read of the
  // whole table; the probe below costs one index descent per rid.
  auto few = few_superseded_targets(e, linked_by);
  if (!few) return std::unexpected(few.error());
  if (*few) {
    if ((*few)->empty()) return out;
    for (std::string_view rid : rids)
      if (auto it = (*few)->find(std::string(rid)); it != (*few)->end()) out.insert(*it);
    return out;
  }
  for (std::size_t begin = 0; begin < rids.size(); begin += kInListMaxWidth) {
    const std::size_t n = std::min(kInListMaxWidth, rids.size() - begin);
    const std::size_t width = in_list_width(n);
    // The rids as a row list driving one index probe each: an IN-list would first copy every
    // value into a temporary b-tree, which costs more than the probes on a pool of a thousand.
    const std::string sql =
        "SELECT DISTINCT l.target_rid FROM (VALUES " + values_row_placeholders(width) +
        ") AS t CROSS JOIN record_links AS l ON l.target_rid = t.column1 WHERE l.link_type = 'supersedes' AND "
        "l.status = 'active' AND l.selection_state = 'selected'" +
        (linked_by ? " AND l.created_at <= ?" + std::to_string(width + 1) : std::string());
    auto conn = e.read_conn();
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // The caller's rids outlive the statement, which is reset before this chunk's turn ends.
    for (std::size_t idx = 0; idx < n; ++idx) stmt->bind_view(static_cast<int>(idx + 1), rids[begin + idx]);
    if (linked_by) stmt->bind(static_cast<int>(width + 1), *linked_by);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.insert(stmt->text(0));
    }
  }
  return out;
}

void set_between_age_reads_for_test(std::function<void()> hook) { g_between_age_reads = std::move(hook); }

}  // namespace velmoradb
