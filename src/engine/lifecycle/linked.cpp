/*
 * Reads a record's links and puts them to use in recall and when a memory is written.
 * recall_with_links runs recall, halves the score of results that have a successor, then follows
 * outbound links from the results and merges the records found, marked by annotate_linked, into
 * one ranking. linked_records takes the writer lock itself, so it is called with that lock
 * released. Of the two record functions, one checks the links before it writes and stops at the
 * first failure; the other writes first and turns link failures into outcomes.
 */
#include "engine/lifecycle/linked.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "engine/recall/conflict_notes.hpp"
#include "engine/engine.hpp"
#include "engine/packs/mount.hpp"
#include "engine/write_rows/importance.hpp"
#include "engine/memory_rows/memory.hpp"

namespace velmoradb {
namespace {

// Recall is asked for this many rows past top_k, since halving superseded scores and adding linked
// records can reorder the list around the cut; a top_k of 10 fetches 60.
constexpr std::size_t kLinkedFetchExtra = 50;
constexpr std::size_t kLinkedBudget = 50;

// The statement must return the other end's rid, the link type and created_at, in that order. Rows
// are appended, so the order of the calls decides the order of the groups in `out`.
Status append_rows(Connection& w, const std::string& sql, std::string_view rid,
                   const std::optional<std::string>& type_text, std::string_view direction,
                   std::vector<LinkedRecord>& out) {
  auto st = w.prepare_uncached(sql);
  if (!st) return fail(st.error());
  st->bind(1, rid).bind(2, type_text);
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    out.push_back(LinkedRecord{row.text(0), row.text(1), row.real(2), std::string(direction)});
  });
  if (!walked) return fail(walked.error());
  return {};
}

// Completes a WHERE clause that already tests ?1, hence the leading AND. With no type asked for,
// ?2 is NULL and the type test is switched off.
constexpr const char* kLinkFilter =
    " AND status = 'active' AND selection_state = 'selected' AND (?2 IS NULL OR link_type = ?2) ORDER BY created_at "
    "ASC";

// The checks of one requested link that do not need the new rid. The supersedes rules mirror link_core's
// for a source that does not exist yet (it has no links, so no cycle can close through it), the
// target found as link_core finds it: a stored record, else a record of a mounted pack.
Status precheck_spec(VelmoraDB& e, Connection& w, const std::string& ns, const LinkSpec& spec) {
  if (spec.target_rid.empty()) return fail(err::invalid_input("link: target_rid must be non-empty"));
  if (spec.link_type.kind != LinkKind::Supersedes) return {};
  auto st = w.prepare_uncached("SELECT namespace, consolidation_status FROM memories WHERE rid = ?1");
  if (!st) return fail(st.error());
  st->bind(1, spec.target_rid);
  auto has = st->step();
  if (!has) return fail(has.error());
  std::string target_ns;
  std::string status;
  if (*has) {
    target_ns = st->text(0);
    status = st->text(1);
  } else if (auto packed = find_pack_record(e.mounted_packs, spec.target_rid)) {
    target_ns = std::move(packed->namespace_);
    status = std::move(packed->consolidation_status);
  } else {
    return fail(err::invalid_link_endpoints("supersedes target " + spec.target_rid + " not found"));
  }
  if (status == "tombstoned")
    return fail(err::invalid_link_endpoints("supersedes endpoints must be live (source active, target " + status + ")"));
  if (target_ns != ns)
    return fail(err::invalid_link_endpoints("supersedes endpoints must share a namespace (" + ns + " vs " + target_ns +
                                            ")"));
  // One live successor is enough to refuse the link, so a single row is read; the error names the
  // target, the existing successor and the link between them.
  auto succ = w.prepare_uncached(
      "SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND "
      "selection_state = 'selected' AND status = 'active' LIMIT 1");
  if (!succ) return fail(succ.error());
  succ->bind(1, spec.target_rid);
  auto found = succ->step();
  if (!found) return fail(found.error());
  if (*found) return fail(err::supersede_conflict(spec.target_rid, succ->text(1), succ->text(0)));
  return {};
}

// The link score is also written as graph_proximity and as its contribution, so the breakdown
// accounts for the whole score; a valence multiplier of 1.0 leaves it unchanged.
RecallResult linked_result(const Memory& m, double score, const std::string& link_type, const std::string& parent) {
  RecallResult r;
  r.rid = m.rid;
  r.type = m.type;
  r.text = m.text;
  r.created_at = m.created_at;
  r.importance = m.importance;
  r.valence = m.valence;
  r.namespace_ = m.namespace_;
  r.domain = m.domain;
  r.source = m.source;
  r.emotional_state = m.emotional_state;
  r.metadata = m.metadata;
  r.certainty = m.certainty;
  r.score = score;
  r.scores.graph_proximity = score;
  r.scores.contributions.graph_proximity = score;
  r.scores.importance = m.importance;
  r.scores.valence_multiplier = 1.0;
  r.why_retrieved.push_back("linked via " + link_type + " from " + parent);
  return r;
}

// A linked record is served beside recall's own results, so it carries the same truth about
// itself: the record a supersedes link points at is reached through exactly that link, and
// labelling it current would tell the caller an outdated fact is live. The notes are recall's.
Status annotate_linked(VelmoraDB& e, std::vector<RecallResult>& added) {
  if (added.empty()) return {};
  std::vector<std::string> rids;
  rids.reserve(added.size());
  for (const RecallResult& r : added) rids.push_back(r.rid);
  Result<std::unordered_map<std::string, std::string>> by;
  {
    // The lock covers this lookup alone and is released before open_conflict_notes, which is
    // handed the engine rather than this connection.
    auto w = e.lock_writer();
    by = superseded_by_map(*w, rids);
  }
  if (!by) return fail(by.error());
  for (RecallResult& r : added) {
    auto it = by->find(r.rid);
    if (it == by->end()) continue;
    r.superseded = true;
    r.superseded_by = it->second;
    r.why_retrieved.emplace_back("\u26a0 superseded by a newer record \u2014 likely outdated");
    e.superseded_served_since_boot.fetch_add(1, std::memory_order_relaxed);
  }
  return open_conflict_notes(e, added);
}

}  // namespace

Result<std::vector<LinkedRecord>> linked_records(VelmoraDB& e, std::string_view rid, LinkDirection direction,
                                                 const std::optional<LinkType>& link_type) {
  std::optional<std::string> type_text;
  if (link_type) type_text = link_type_name(*link_type);
  std::vector<LinkedRecord> out;
  auto w = e.lock_writer();
  if (direction != LinkDirection::Inbound) {
    if (auto s = append_rows(*w, std::string("SELECT target_rid, link_type, created_at FROM record_links WHERE source_rid = ?1") + kLinkFilter,
                             rid, type_text, "outbound", out);
        !s)
      return fail(s.error());
  }
  if (direction != LinkDirection::Outbound) {
    if (auto s = append_rows(*w, std::string("SELECT source_rid, link_type, created_at FROM record_links WHERE target_rid = ?1") + kLinkFilter,
                             rid, type_text, "inbound", out);
        !s)
      return fail(s.error());
  }
  const bool contradicts_asked = !link_type || link_type->kind == LinkKind::Contradicts;
  // A contradiction counts from both ends, whichever record is its source. If B is stored as
  // contradicting A, an outbound listing of A finds B here through the target column and labels it
  // inbound. Both is left out because its two queries already cover either end, and a third would
  // list such links twice.
  if (direction != LinkDirection::Both && contradicts_asked) {
    const bool outbound = direction == LinkDirection::Outbound;
    const std::string sql = std::string("SELECT ") + (outbound ? "source_rid" : "target_rid") +
                            ", link_type, created_at FROM record_links WHERE " +
                            (outbound ? "target_rid" : "source_rid") +
                            " = ?1 AND status = 'active' AND selection_state = 'selected' AND link_type = "
                            "'contradicts' AND (?2 IS NULL OR link_type = ?2) ORDER BY created_at ASC";
    if (auto s = append_rows(*w, sql, rid, type_text, outbound ? "inbound" : "outbound", out); !s)
      return fail(s.error());
  }
  return out;
}

Result<std::vector<RecallResult>> recall_with_links(VelmoraDB& e, const RecallQuery& q, std::uint64_t expand_links) {
  RecallQuery fetch = q;
  fetch.include_superseded = false;
  // The sum saturates instead of wrapping: with a top_k within 50 of the maximum, unsigned
  // overflow would ask recall for only a few rows.
  if (expand_links != 0)
    fetch.top_k = q.top_k > std::numeric_limits<std::uint64_t>::max() - kLinkedFetchExtra
                      ? std::numeric_limits<std::uint64_t>::max()
                      : q.top_k + kLinkedFetchExtra;
  auto fetched = recall(e, fetch);
  if (!fetched) return fail(fetched.error());
  std::vector<RecallResult> results = std::move(*fetched);
  if (expand_links == 0) {
    if (results.size() > q.top_k) results.resize(static_cast<std::size_t>(q.top_k));
    return results;
  }
  // Seeded with every fetched record, including those past top_k, so that a link to one of them
  // does not add it a second time.
  std::unordered_set<std::string> seen;
  for (const RecallResult& r : results) seen.insert(r.rid);
  // Demotion comes before the link walk because the parent's score feeds the linked score: a
  // superseded parent at 0.8 drops to 0.4 and passes the lower value on. The list is not sorted
  // again yet, so parents are still visited in recall's order.
  const std::optional<LinkType> supersedes = LinkType::named(LinkKind::Supersedes);
  for (RecallResult& r : results) {
    auto succ = linked_records(e, r.rid, LinkDirection::Inbound, supersedes);
    if (!succ) return fail(succ.error());
    if (succ->empty()) continue;
    r.score *= 0.5;
    r.why_retrieved.push_back("demoted: superseded by a newer record");
  }
  std::vector<RecallResult> added;
  std::size_t budget = kLinkedBudget;
  // Linked records collect in `added`, not in `results`, so they never become parents and the walk
  // stays one link deep.
  const std::size_t parents = results.size();
  for (std::size_t idx = 0; idx < parents && budget > 0; ++idx) {
    const std::string parent_rid = results[idx].rid;
    const double parent_score = results[idx].score;
    auto links = linked_records(e, parent_rid, LinkDirection::Outbound, std::nullopt);
    if (!links) return fail(links.error());
    for (const LinkedRecord& l : *links) {
      if (budget == 0) break;
      if (seen.contains(l.rid)) continue;
      const double weight = link_type_recall_weight(parse_link_type(l.link_type));
      auto m = fetch_record_row(e, l.rid);
      if (!m) return fail(m.error());
      // A record that is missing, not active or outside the query's namespace is skipped before it
      // enters `seen` or costs any budget.
      if (!*m) continue;
      if ((*m)->consolidation_status != "active") continue;
      if (q.namespace_ && (*m)->namespace_ != *q.namespace_) continue;
      // The first parent to reach a record fixes its score, and links from later parents are
      // skipped by the `seen` test. With a weight of 0.5 and a parent at 0.8, the record scores
      // 0.5 x 0.8 x 0.25 = 0.1.
      seen.insert(l.rid);
      added.push_back(linked_result(**m, (weight * parent_score) * 0.25, l.link_type, parent_rid));
      --budget;
    }
  }
  if (auto s = annotate_linked(e, added); !s) return fail(s.error());
  for (RecallResult& r : added) results.push_back(std::move(r));
  // strong_order is total even over NaN, where a plain comparison would break the ordering the
  // sort requires. Stability keeps recall's own results ahead of linked ones with an equal score.
  std::stable_sort(results.begin(), results.end(), [](const RecallResult& a, const RecallResult& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (results.size() > q.top_k) results.resize(static_cast<std::size_t>(q.top_k));
  return results;
}

Result<std::string> record_with_links(VelmoraDB& e, const RecordInput& in, const std::vector<LinkSpec>& links) {
  {
    const std::string ns = default_namespace(in.namespace_);
    // One lock spans all the checks, so every link is judged against the same state; the block
    // ends, and the lock with it, before record is called.
    auto w = e.lock_writer();
    for (const LinkSpec& spec : links)
      if (auto s = precheck_spec(e, *w, ns, spec); !s) return fail(s.error());
  }
  auto rid = record(e, in);
  if (!rid) return fail(rid.error());
  for (const LinkSpec& spec : links) {
    auto made = link(e, *rid, spec);
    if (!made) return fail(made.error());
  }
  return rid;
}

Result<std::pair<std::string, std::vector<LinkOutcome>>> record_with_links_partial(VelmoraDB& e,
                                                                                    const RecordInput& in,
                                                                                    const std::vector<LinkSpec>& links) {
  auto rid = record(e, in);
  if (!rid) return fail(rid.error());
  std::vector<LinkOutcome> outcomes;
  for (const LinkSpec& spec : links) {
    LinkOutcome o;
    o.target_rid = spec.target_rid;
    o.link_type = link_type_name(spec.link_type);
    // A failure here becomes an outcome instead of ending the loop: if the second of three links
    // fails, the third is still tried and three outcomes come back.
    auto made = link_core(e, *rid, spec);
    if (!made) {
      o.result = LinkResult::Failed;
      o.error = made.error().message;
    } else {
      o.result = made->inserted ? LinkResult::Inserted : LinkResult::AlreadyExists;
    }
    outcomes.push_back(std::move(o));
  }
  return std::make_pair(std::move(*rid), std::move(outcomes));
}

}  // namespace velmoradb
