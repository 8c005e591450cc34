/*
 * Runs one recall, then derives from its ranked results a confidence figure, reasons in words,
 * hints and a coverage verdict. The recall comes first because the rest reads its results, and
 * hints are built only after the confidence is known, since a high one skips them. Counts and
 * domains come from the metadata cache, entity names from the graph index, and the threshold from
 * the learned weights. Choosing records to be graded is the one step here that writes directly,
 * under the writer lock and inside a savepoint. Refinement blends two vectors, goes through the
 * same path and drops already seen records at the end.
 */
#include "engine/recall/response.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/scoring.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/total_order.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/recall/impressions.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

namespace velmoradb {
namespace {

constexpr double kOldSecs = 2592000.0;  // 30 days
constexpr double kHintConfidence = 0.6;
constexpr std::size_t kMaxLabelRequests = 2;
constexpr std::size_t kMaxRelatedEntities = 5;
constexpr std::size_t kMaxOtherDomains = 5;

// Plain substring test without word boundaries: "approach" is also found in "approached". Case
// matters, so callers pass lowered text.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(hay, n); });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx > 0) out += sep;
    out += items[idx];
  }
  return out;
}

// Size of the set the query could have drawn from, by status and the four exact-match filters. The
// time window plays no part, so a query limited to a short period can report many candidates and
// still return nothing.
std::uint64_t count_cached_candidates(VelmoraDB& e, const ResponseQuery& q) {
  // An unset filter accepts any value; a set one needs an exact, case-sensitive match.
  auto matches = [](const std::optional<std::string>& filter, std::string_view value) {
    return !filter || *filter == value;
  };
  // The cache counts its records per distinct set of these fields, so this reads a few counts
  // instead of walking every record.
  return e.meta_cache.count_where([&](const RecordFilterFields& f) {
    // Active records count in any case, consolidated ones only on request, and a record with any
    // other status is left out.
    const bool status_ok = f.consolidation_status == "active" ||
                           (q.include_consolidated && f.consolidation_status == "consolidated");
    return status_ok && matches(q.memory_type, f.memory_type) && matches(q.namespace_, f.namespace_) &&
           matches(q.domain, f.domain) && matches(q.source, f.source);
  });
}

// Rounds before formatting, with halves going to the even number in the default rounding mode:
// 0.625 gives 62.5 and prints as "62".
std::string percent(double t) { return fmt::format("{:.0f}", std::nearbyint(100.0 * t)); }

// Here t is the top similarity, g the score gap behind the leader and fill the share of top_k that
// was returned, from 0 to 1. The blocks are independent and append in a fixed order, so one
// response can carry several reasons.
std::vector<std::string> certainty_reasons(const std::vector<RecallResult>& r, double t, double g,
                                           double fill, std::uint64_t top_k, std::uint64_t candidates,
                                           bool graph_used) {
  std::vector<std::string> out;
  const std::size_t n = r.size();
  // Exactly one of these four lines is written, and each lower bound belongs to the stronger
  // wording: 0.7 is strong, 0.4 moderate. With no results t is 0, which leads to the last branch.
  if (t >= 0.7) out.push_back(fmt::format("Strong semantic match (top similarity: {}%)", percent(t)));
  else if (t >= 0.4) out.push_back(fmt::format("Moderate semantic match (top similarity: {}%)", percent(t)));
  else if (t > 0.0)
    out.push_back(fmt::format(
        "Weak semantic match (top similarity: {}%) \u2014 query may be outside stored knowledge", percent(t)));
  else out.push_back("No matching memories found");
  if (n == 0) out.push_back(fmt::format("No results from {} candidates", candidates));
  else if (fill < 0.5) out.push_back(fmt::format("Sparse results: only {}/{} slots filled", n, top_k));
  // A gap from 0.05 to 0.3 is unremarkable and says nothing. A single result has g = 0, so the n
  // >= 2 test keeps it from being called ambiguous.
  if (g > 0.3) out.push_back("Clear winner: top result stands out from the rest");
  else if (g < 0.05 && n >= 2)
    out.push_back("Ambiguous: multiple results scored similarly \u2014 consider refining query");
  if (graph_used) out.push_back("Graph expansion contributed entity-linked memories");
  const double now = now_secs();
  const auto old = static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [&](const RecallResult& x) { return now - x.created_at > kOldSecs; }));
  // Integer division makes this a strict majority: 3 old results are needed out of 4 and also out
  // of 5. With no results it compares 0 > 0 and stays silent.
  if (old > n / 2)
    out.push_back(fmt::format(
        "Note: {}/{} results are older than 30 days \u2014 information may be outdated", old, n));
  const auto low = static_cast<std::size_t>(
      std::count_if(r.begin(), r.end(), [](const RecallResult& x) { return x.certainty < 0.5; }));
  if (low > 0)
    out.push_back(
        fmt::format("{}/{} results have low memory certainty (<50%) \u2014 treat with caution", low, n));
  return out;
}

// Expects lowered text. The first matching group wins, so "how many of the latest notes" gets the
// counting advice and not the recency one. "count " must open the query, which keeps "discount
// codes" from matching.
std::optional<std::string> structural_advice(const std::string& q) {
  if (contains(q, "how many") || q.starts_with("count ") || contains(q, "number of"))
    return "This looks like a count. recall returns a ranked sample, not a total \u2014 enumerate with "
           "list_records(...) and count.";
  if (contains_any(q, {"most recent", "latest", "last entry", "newest", "chain head"}))
    return "This looks like a recency question. recall ranks by similarity, not time \u2014 for the exact latest "
           "entry use chain_head(namespace) or list_records(order=\"desc\", limit=1).";
  if (contains_any(q, {"list all", "all records", "all memories", "enumerate", "every record"}))
    return "This looks like an enumeration. recall returns a ranked top-k, not the full set \u2014 use "
           "list_records(kind/namespace/..., order, since_rid) to page all matching records exactly.";
  return std::nullopt;
}

// Entities the query names whose memories are all missing from the results, at most five, in
// node order.
std::vector<std::string> unserved_entities(VelmoraDB& e, std::string_view query_text,
                                           const std::vector<RecallResult>& results) {
  const std::vector<std::string> tokens = tokenize_words(query_text);
  std::vector<std::string> names;
  // The reader stays alive until the return because g, the slots and the name table all belong to
  // the index it guards. Tokenising is done before this, so it adds nothing to the time the lock
  // is held.
  const SharedGraphIndex::Reader graph = e.graph_index.read();
  const GraphIndex& g = *graph;
  // The served memories' slots: a rid the graph never linked names no node's memory.
  std::unordered_set<std::uint32_t> served;
  // Results are turned into slot numbers once, so the test for each node below compares integers
  // instead of rid strings.
  for (const RecallResult& r : results)
    if (const std::uint32_t slot = g.memory_slot(r.rid); slot != TextSlots::kNone) served.insert(slot);
  for (std::uint32_t node : graph_index_mentioned_nodes(g, tokens)) {
    if (names.size() >= kMaxRelatedEntities) break;
    const std::span<const std::uint32_t> slots = g.node_memories.list(node);
    const bool any_served = std::any_of(slots.begin(), slots.end(), [&](std::uint32_t slot) { return served.contains(slot); });
    // The name is copied, as the returned list outlives the graph lock.
    if (!any_served) names.push_back(g.names[node]);
  }
  return names;
}

// Hints are appended in a fixed order, and several can apply at once. The text-based ones are
// skipped when the query has only a vector.
std::vector<RecallHint> hints_for(VelmoraDB& e, const ResponseQuery& q, const std::vector<RecallResult>& r,
                                  double top_similarity) {
  std::vector<RecallHint> out;
  const std::size_t n = r.size();
  std::string lowered;
  if (q.query_text) {
    lowered = text::to_lower(*q.query_text);
    if (auto advice = structural_advice(lowered)) out.push_back({"structural", *advice, {}});
    if (text::space_pieces(*q.query_text).size() <= 3)
      out.push_back({"specificity", "Try adding more context \u2014 who, when, or where?", {}});
    std::vector<std::string> names = unserved_entities(e, *q.query_text, r);
    if (!names.empty())
      out.push_back({"entity",
                     fmt::format("Related entities found but not in results: {}. Try mentioning them.", join(names, ", ")),
                     names});
  }
  if (n >= 2) {
    // The results are ranked by relevance, so the oldest and newest have to be searched for.
    // minmax_element needs a non-empty range, which n >= 2 guarantees.
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end(), [](const RecallResult& a, const RecallResult& b) {
      return a.created_at < b.created_at;
    });
    if ((hi->created_at - lo->created_at) / 86400.0 > 30.0)
      out.push_back({"time_range", "Results span a wide time range. Try specifying a time period.", {}});
  }
  // An empty result set gets this hint too, because its top similarity is 0.
  if (top_similarity < 0.25)
    out.push_back({"keyword",
                   "The query may use different words than the stored memories. Try rephrasing with synonyms or "
                   "related terms.",
                   {}});
  // Fewer than three results sharing a domain is too little to suggest a narrow search. The size
  // test must come first, since it also makes r.front() valid.
  if (n >= 3 && std::all_of(r.begin(), r.end(), [&](const RecallResult& x) { return x.domain == r.front().domain; })) {
    const std::string& d = r.front().domain;
    std::unordered_set<std::string> domains;
    // The names are copied into the set while the cache is locked, so the formatting below runs
    // after the lock is released.
    e.meta_cache.read([&](const RecordMetaView& map) {
      for (const auto& [rid, m] : map) domains.insert(m.domain);
    });
    std::vector<std::string> others;
    // The set has no defined order, so with more than five other domains, which five are named is
    // arbitrary. The skipped ones do not use up a place.
    for (const std::string& dom : domains) {
      if (dom == d || dom == "general") continue;
      if (others.size() == kMaxOtherDomains) break;
      others.push_back(dom);
    }
    if (!others.empty())
      out.push_back({"domain",
                     fmt::format("Results only from '{}' domain. Other domains available: {}. Consider cross-domain "
                                 "search if relevant.",
                                 d, join(others, ", ")),
                     {}});
  }
  // none_of is true for an empty list, so a how-to question without any results can also get this
  // hint.
  if (q.query_text &&
      (lowered.starts_with("how ") || contains_any(lowered, {"how do", "how to", "best way", "approach", "strategy"})) &&
      std::none_of(r.begin(), r.end(), [](const RecallResult& x) { return x.type == "procedural"; })) {
    // Counts over the whole cache, without applying the query's namespace, domain or source
    // filters.
    std::uint64_t procedural = 0;
    e.meta_cache.read([&](const RecordMetaView& map) {
      for (const auto& [rid, m] : map) procedural += m.memory_type == "procedural" ? 1 : 0;
    });
    if (procedural > 0)
      out.push_back({"memory_type",
                     fmt::format("{} procedural memories exist but weren't retrieved. Try filtering by "
                                 "memory_type='procedural'.",
                                 procedural),
                     {}});
  }
  return out;
}

// Chooses up to two served records nearest the similarity gate that were never proposed nor
// labelled for this query. All proposals of one call stand or fall together: a failure rolls
// back the whole step and proposes nothing, so no pair is recorded as asked that the caller
// was never shown.
Result<std::vector<std::string>> propose_label_requests(VelmoraDB& e, const std::vector<RecallResult>& results,
                                                        std::span<const float> query_embedding, double gate_tau) {
  // The hash stands for the query in both tables read below, so a request is remembered per query
  // vector and not per query text.
  const std::string h = query_hash(query_embedding);
  std::vector<std::pair<double, const std::string*>> by_distance;
  // Holds pointers to the rids inside results, so that vector must not change until the loop below
  // is done. With a gate of 0.5, similarities 0.48 and 0.9 give distances 0.02 and 0.4, and the
  // first is tried first.
  for (const RecallResult& r : results) by_distance.emplace_back(std::fabs(r.scores.similarity - gate_tau), &r.rid);
  // Equal distances fall back to the rid, so the choice does not depend on the order in which the
  // results were ranked.
  std::stable_sort(by_distance.begin(), by_distance.end(), [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.first), kb = total_order_key(b.first);
    if (ka != kb) return ka < kb;
    return *a.second < *b.second;
  });
  const double now = now_secs();
  // Declared before the savepoint guard and therefore destroyed after it: an early return ends the
  // savepoint while the writer lock is still held. The lock also keeps the checks and inserts
  // together.
  auto w = e.lock_writer();
  auto sp = SavepointGuard::begin(*w, "label_request");
  if (!sp) return std::unexpected(sp.error());
  // SELECT EXISTS yields one row holding 0 or 1, so the value decides and not the presence of a
  // row. The statement is gone when the lambda returns, before the insert runs.
  auto exists = [&](std::string_view sql, const std::string& rid) -> Result<bool> {
    auto st = w->prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, h).bind(2, rid);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->int64(0) != 0;
  };
  std::vector<std::string> chosen;
  for (const auto& [distance, rid] : by_distance) {
    if (chosen.size() >= kMaxLabelRequests) break;
    auto proposed = exists("SELECT EXISTS(SELECT 1 FROM label_requests WHERE query_hash = ?1 AND rid = ?2)", *rid);
    if (!proposed) return std::unexpected(proposed.error());
    if (*proposed) continue;
    // Labels carry an episode, not a query hash, so the join through the impressions finds out
    // whether the label was given for this same query.
    auto labelled = exists(
        "SELECT EXISTS(SELECT 1 FROM ranking_labels l JOIN recall_impressions i ON i.episode_id = l.episode_id AND "
        "i.rid = l.rid WHERE i.query_hash = ?1 AND l.rid = ?2)",
        *rid);
    if (!labelled) return std::unexpected(labelled.error());
    if (*labelled) continue;
    auto ins = w->prepare("INSERT OR IGNORE INTO label_requests (query_hash, rid, requested_at) VALUES (?1, ?2, ?3)");
    if (!ins) return std::unexpected(ins.error());
    ins->bind(1, h).bind(2, *rid).bind(3, now);
    if (Status st = ins->exec(); !st) return std::unexpected(st.error());
    chosen.push_back(*rid);
  }
  // The list is returned only once the savepoint is released; a failed release reports an error
  // instead of rids whose rows may not be kept.
  if (Status st = sp->release(); !st) return std::unexpected(st.error());
  return chosen;
}

}  // namespace

// The default branch covers NoMatchingRecord and any value outside the enum, so a text is returned
// in all cases.
std::string_view recall_outcome_text(RecallOutcome o) {
  switch (o) {
    case RecallOutcome::Matched: return "matched";
    case RecallOutcome::BelowThreshold: return "below_threshold";
    default: return "no_matching_record";
  }
}

Result<RecallResponse> recall_with_response(VelmoraDB& e, const ResponseQuery& q) {
  auto found = recall(e, q.recall_query());
  if (!found) return std::unexpected(found.error());

  RecallResponse resp;
  resp.results = std::move(*found);
  const std::vector<RecallResult>& r = resp.results;
  const std::size_t n = r.size();
  RetrievalSummary& sum = resp.retrieval_summary;
  // The list is worked out from the query and the store's encryption, not from what each lane
  // found. Its length feeds the confidence below.
  sum.sources_used = {"hnsw"};
  if (q.query_text && e.cipher_ptr() == nullptr) sum.sources_used.push_back("fts5");
  if (q.expand_entities) sum.sources_used.push_back("graph");
  if (q.query_text && std::fabs(text_valence_sign(*q.query_text)) > 0.01) sum.sources_used.push_back("valence");
  sum.candidate_count = count_cached_candidates(e, q);
  // This is the similarity of the best-scored result, which need not be the highest similarity
  // among the results.
  sum.top_similarity = n > 0 ? r[0].scores.similarity : 0.0;
  sum.score_spread = n >= 2 ? r[0].score - r[n - 1].score : 0.0;
  // With three or more results the leader is measured against the third, so scores 0.9, 0.85 and
  // 0.5 give about 0.4 although the first two are close. Two results use their own gap, and fewer
  // give 0.
  const double g = n > 2 ? r[0].score - r[2].score : (n == 2 ? r[0].score - r[1].score : 0.0);
  // The lower bound of 1 avoids a division by zero when top_k is 0. Three results for a top_k of
  // 10 give 0.3.
  const double fill =
      std::min(static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(q.top_k, 1)), 1.0);
  resp.certainty_reasons =
      certainty_reasons(r, sum.top_similarity, g, fill, q.top_k, sum.candidate_count, q.expand_entities);
  const double s = static_cast<double>(sum.sources_used.size());
  // The weights add up to 1, and the source count is scaled so that all four sources give a full
  // share. Similarity 0.8, gap 0.1, two sources and full slots give 0.28 + 0.025 + 0.1 + 0.2 =
  // 0.605, just enough to go without hints.
  resp.confidence = std::clamp(0.35 * sum.top_similarity + 0.25 * g + 0.2 * (0.25 * s) + 0.2 * fill, 0.0, 1.0);
  if (resp.confidence < kHintConfidence) resp.hints = hints_for(e, q, r, sum.top_similarity);

  auto weights = learned_weights(e);
  if (!weights) return std::unexpected(weights.error());
  RecallCoverage& cov = resp.coverage;
  cov.namespace_ = q.namespace_;
  cov.memory_type = q.memory_type;
  cov.candidate_count = sum.candidate_count;
  cov.threshold_tau = weights->gate_tau;
  cov.top_similarity = sum.top_similarity;
  // The empty candidate set is tested first, to tell "nothing stored fits the filters" from
  // "something fits but was not close enough". A similarity equal to the gate counts as matched.
  if (sum.candidate_count == 0) cov.outcome = RecallOutcome::NoMatchingRecord;
  else if (n == 0 || weights->gate_tau > sum.top_similarity) cov.outcome = RecallOutcome::BelowThreshold;
  else cov.outcome = RecallOutcome::Matched;
  if (n >= 1) {
    auto chosen = propose_label_requests(e, r, q.query_embedding, weights->gate_tau);
    if (chosen) cov.label_request = std::move(*chosen);  // a failed proposal asks for nothing
  }
  return resp;
}

std::vector<float> blend_refinement_embedding(std::span<const float> original, std::span<const float> refinement) {
  const std::size_t n = std::min(original.size(), refinement.size());
  std::vector<float> b(n);
  // For (1, 0) refined by (0, 1) this gives (0.4, 0.6), and dividing by the norm of about 0.721
  // gives roughly (0.555, 0.832). The refinement pulls harder than the original.
  for (std::size_t idx = 0; idx < n; ++idx) b[idx] = 0.4f * original[idx] + 0.6f * refinement[idx];
  float sq = 0.0f;
  for (float v : b) sq += v * v;
  const float norm = std::sqrt(sq);
  // A blend that cancels out to almost nothing is returned unscaled, which avoids dividing by
  // zero.
  if (norm > 1e-9)
    for (float& v : b) v /= norm;
  return b;
}

Result<RecallResponse> recall_refine(VelmoraDB& e, std::span<const float> original_embedding,
                                     std::span<const float> refinement_embedding,
                                     const std::vector<std::string>& original_rids, std::uint64_t top_k,
                                     const std::optional<std::string>& namespace_,
                                     const std::optional<std::string>& domain,
                                     const std::optional<std::string>& source) {
  ResponseQuery q;
  q.query_embedding = blend_refinement_embedding(original_embedding, refinement_embedding);
  q.top_k = top_k;
  q.skip_reinforce = true;
  q.namespace_ = namespace_;
  q.domain = domain;
  q.source = source;
  auto resp = recall_with_response(e, q);
  if (!resp) return std::unexpected(resp.error());
  const std::unordered_set<std::string> seen(original_rids.begin(), original_rids.end());
  // Nothing is fetched to replace the removed records, so the caller can get fewer than top_k
  // results, or none.
  std::erase_if(resp->results, [&](const RecallResult& r) { return seen.contains(r.rid); });
  return resp;
}

}  // namespace velmoradb
