// The recall lanes that read the knowledge graph: the query anchors of the full-text lane, the
// claims lane and the graph lane.
//
// What must stay true:
// - The lock order is engine/engine.hpp's: the graph lock (shared) first, then a read
//   connection (the writer itself on a store without a read pool) or the metadata-cache read
//   lock. The claims lane gives both the graph lock and its connection back before it reads the
//   metadata cache; the graph lane keeps the graph lock to its end.
// - Nothing here writes: the lanes only add candidates to the pool or change pooled
//   candidates' scores and signals.
// - Later stages know which lanes found a candidate by its lane bits (RecallLane), never by
//   its signal texts. The texts "claims_match: ..." and "graph-connected via ..." are for the
//   served results' why texts; they carry entity names, so the debug capture of an encrypted
//   store writes only their prefixes (capture_signal).
//
// Per-thread state: collective_noun's lower-cased query text and the query's token lists of
// anchor_fts_keywords, collect_claims and graph_lane_anchors, on each thread that runs these
// steps (a recall's thread; the full-text and claims collections also on lane workers). Each is
// overwritten by the next query, reusing its strings so that a recall tokenizes without fresh
// allocations, and never trimmed: it keeps the size of the longest query text the thread has
// seen, and nothing bounds a query's length. Freed when the thread exits.
#include "engine/recall/recall_graph.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/scoring.hpp"
#include "base/total_order.hpp"
#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/recall/admission.hpp"
#include "engine/recall/keywords.hpp"
#include "engine/recall/pool_slots.hpp"
#include "engine/recall/recall_internal.hpp"
#include "knowledge/extraction.hpp"
#include "knowledge/graph_index.hpp"
#include "knowledge/words.hpp"

namespace velmoradb {
namespace {

constexpr std::string_view kTarget = "velmoradb::engine::recall";

constexpr std::string_view kClaimsPrefix = "claims_match";
constexpr std::string_view kGraphPrefix = "graph-connected";

constexpr std::string_view kCollectiveNouns[] = {"team",    "group",   "colleagues", "coworkers", "friends",
                                                 "family",  "staff",   "members",    "people"};
constexpr std::size_t kMaxWidenedPersons = 15;
constexpr std::size_t kMaxGraphAnchors = 8;
// The graph factor's share of a new graph candidate's contributions: the importance prior's
// base weight times the graph prior weight.
constexpr double kGraphContribution = 0.03410735438077395;

// The first collective noun that the lower-cased query contains as a substring ("steam"
// contains "team"), if any.
std::optional<std::string_view> collective_noun(std::string_view query_text) {
  thread_local std::string lower;  // kept from one recall to the next
  text::to_lower_into(query_text, lower);
  for (std::string_view noun : kCollectiveNouns)
    if (lower.find(noun) != std::string::npos) return noun;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    const auto ca = static_cast<unsigned char>(a[idx]);
    const auto cb = static_cast<unsigned char>(b[idx]);
    if (std::tolower(ca) != std::tolower(cb)) return false;
  }
  return true;
}

std::vector<std::string> mention_names(const std::vector<GraphMention>& mentions) {
  std::vector<std::string> names;
  names.reserve(mentions.size());
  for (const GraphMention& m : mentions) names.push_back(m.name);
  return names;
}


}  // namespace

// --- query anchors ---

std::vector<GraphMention> keep_person_entities(const std::vector<GraphMention>& mentions) {
  std::vector<GraphMention> out;
  for (const GraphMention& m : mentions)
    if (m.entity_type == "person") out.push_back(m);
  return out;
}

bool anchor_is_person(const std::vector<GraphMention>& mentions) {
  return std::any_of(mentions.begin(), mentions.end(), [](const GraphMention& m) { return m.entity_type == "person"; });
}

std::unordered_map<std::string, double> entity_term_weights(const std::vector<GraphMention>& mentions) {
  std::unordered_map<std::string, double> out;
  for (const GraphMention& m : mentions) {
    const double n = std::max<double>(m.mention_count, 1.0);
    out.insert_or_assign(text::to_lower(m.name), 1.0 / (std::log(n) + 1.0));
  }
  return out;
}

std::vector<std::string> anchor_fts_keywords(VelmoraDB& e, std::vector<std::string> keywords,
                                             std::string_view query_text) {
  // The query's tokens, in this thread's list (kept from one recall to the next).
  thread_local std::vector<std::string> tokens;
  tokenize_words(query_text, tokens);
  // One shared hold for both steps, so both see the same graph and the mentions are looked
  // up once.
  const SharedGraphIndex::Reader graph = e.graph_index.read();
  const GraphIndex& g = *graph;
  const std::vector<GraphMention> mentions = graph_index_find_mentions(g, tokens);
  const std::vector<GraphMention> persons = keep_person_entities(mentions);
  if (!persons.empty()) {
    // Words that name a person of the query are poor full-text terms: every memory about that
    // person matches them, whatever the query asks about the person.
    std::unordered_set<std::string> person_terms;
    for (const GraphMention& p : persons) {
      person_terms.insert(text::to_lower(p.name));
      for (std::string_view word : text::space_pieces(p.name)) person_terms.insert(text::to_lower(word));
    }
    std::vector<std::string> kept;
    for (const std::string& k : keywords)
      if (person_terms.count(text::to_lower(k)) == 0) kept.push_back(k);
    if (!kept.empty()) keywords = std::move(kept);
  }
  if (mentions.empty() || !collective_noun(query_text)) return keywords;

  const GraphExpansion expansion = graph_index_expand(g, mention_names(mentions), 2, 30);
  std::size_t persons_added = 0;
  for (const GraphExpansionEntry& entry : expansion) {
    if (persons_added == kMaxWidenedPersons) break;
    if (entry.hops == 0 || graph_index_entity_type(g, entry.name) != "person") continue;
    ++persons_added;
    for (std::string_view word : text::space_pieces(entry.name)) {
      if (word.size() < 2) continue;
      const bool known =
          std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return ascii_iequal(k, word); });
      if (!known) keywords.emplace_back(word);
    }
  }
  return keywords;
}

// --- claims lane ---

std::string claim_signal_text(std::string_view src, std::string_view rel_type, std::string_view dst,
                              std::int64_t polarity, std::string_view anchor) {
  return fmt::format("claims_match: {} -{}{}-> {} (anchor {})", src, polarity < 0 ? "NOT " : "", rel_type, dst, anchor);
}

std::vector<ClaimHit> claims_lane_query(Connection& conn, const GraphIndex& g, std::span<const std::string> tokens,
                                        const std::optional<std::string>& namespace_) {
  std::vector<ClaimHit> hits;
  std::vector<GraphMention> anchors = graph_index_find_mentions(g, tokens);
  if (anchors.empty()) return hits;
  std::stable_sort(anchors.begin(), anchors.end(), [](const GraphMention& a, const GraphMention& b) {
    if (a.mention_count != b.mention_count) return a.mention_count > b.mention_count;
    return a.name < b.name;
  });
  if (anchors.size() > kMaxClaimAnchors) anchors.resize(kMaxClaimAnchors);

  const std::string sql = fmt::format(
      "SELECT src, rel_type, dst, source_memory_rid, polarity, extractor FROM claims WHERE (src = ?1 OR dst = ?1) "
      "AND tombstoned = 0 AND source_memory_rid IS NOT NULL {} ORDER BY created_at DESC LIMIT {}",
      namespace_ ? "AND namespace = ?2" : "", kClaimRowsPerAnchor);
  std::unordered_set<std::string> taken;
  for (const GraphMention& anchor : anchors) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return hits;
    stmt->bind(1, anchor.name);
    if (namespace_) stmt->bind(2, *namespace_);
    // One anchor's rows count only when its whole query read: a failing step drops them.
    std::vector<ClaimHit> found;
    std::unordered_set<std::string> found_rids;
    bool failed = false;
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        failed = true;
        break;
      }
      if (!*row) break;
      const bool mapped = stmt->column_type(0) == SQLITE_TEXT && stmt->column_type(1) == SQLITE_TEXT &&
                          stmt->column_type(2) == SQLITE_TEXT && stmt->column_type(3) == SQLITE_TEXT &&
                          stmt->column_type(4) == SQLITE_INTEGER;
      if (!mapped) continue;
      std::string src = stmt->text(0);
      std::string dst = stmt->text(2);
      // A noise endpoint does not use up its memory: a later claim of it may still be taken.
      if (knowledge::is_noise_entity_name(src) || knowledge::is_noise_entity_name(dst)) continue;
      std::string rid = stmt->text(3);
      if (taken.count(rid) > 0 || found_rids.count(rid) > 0) continue;
      found_rids.insert(rid);
      found.push_back(ClaimHit{std::move(rid), claim_signal_text(src, stmt->text(1), dst, stmt->int64(4), anchor.name)});
    }
    if (failed) continue;
    taken.insert(found_rids.begin(), found_rids.end());
    for (ClaimHit& h : found) hits.push_back(std::move(h));
  }
  return hits;
}

ClaimsCollection collect_claims(VelmoraDB& e, const RecallQuery& q) {
  ClaimsCollection found;
  if (!q.query_text) return found;
  const SharedGraphIndex::Reader graph = e.graph_index.read();
  thread_local std::vector<std::string> tokens;  // the query's, kept from one recall to the next
  tokenize_words(*q.query_text, tokens);
  auto conn = e.read_conn();
  found.hits = claims_lane_query(*conn, *graph, tokens, q.namespace_);
  return found;
}

namespace {

// Visits the hits at `positions` (ascending) that pass the admission, each as the candidate the
// lane admits (no similarity floor), with its position.
Status admit_claim_hits(const AttemptContext& ctx, const std::vector<ClaimHit>& hits,
                        const std::vector<std::uint32_t>& positions,
                        const std::function<void(std::uint32_t, RecallCandidate)>& admitted) {
  std::vector<std::string> rids;
  rids.reserve(positions.size());
  for (std::uint32_t pos : positions) rids.push_back(hits[pos].rid);
  return visit_admissible(ctx.e, ctx.q, rids, [&](std::size_t idx, const RecordMeta& m, double s) {
    RecallCandidate c = admit_candidate_deferred(rids[idx], m, s, ctx.now, ctx.sentiment, ctx.weights);
    c.mark(RecallLane::Claims);
    c.note_claim(hits[positions[idx]].signal);
    admitted(positions[idx], std::move(c));
  });
}

}  // namespace

void admit_claims(const AttemptContext& ctx, ClaimsCollection& found) {
  EarlyAdmission& early = found.early;
  early = EarlyAdmission{};
  std::vector<std::uint32_t> every(found.hits.size());
  for (std::size_t pos = 0; pos < every.size(); ++pos) every[pos] = static_cast<std::uint32_t>(pos);
  const Status st = admit_claim_hits(ctx, found.hits, every, [&](std::uint32_t pos, RecallCandidate c) {
    early.at.push_back(pos);
    early.candidates.push_back(std::move(c));
  });
  if (!st) early = EarlyAdmission{};
  early.complete = st.has_value();
}

Status apply_claims(const AttemptContext& ctx, ClaimsCollection found, PoolSlots& slots) {
  if (found.hits.empty()) return {};
  std::vector<RecallCandidate>& pool = slots.pool();
  // The hits name each memory once, and the pool holds each rid once: a pooled memory gains
  // its hit's signal unless the claims lane marked it already.
  std::vector<std::uint8_t> pooled(found.hits.size(), 0);
  std::vector<std::uint32_t> fresh;
  for (std::size_t pos = 0; pos < found.hits.size(); ++pos) {
    const std::optional<std::size_t> slot = slots.slot_of(found.hits[pos].rid);
    if (!slot) {
      fresh.push_back(static_cast<std::uint32_t>(pos));
      continue;
    }
    pooled[pos] = 1;
    RecallCandidate& c = pool[*slot];
    if (c.found_by(RecallLane::Claims)) continue;
    c.mark(RecallLane::Claims);
    c.note_claim(std::move(found.hits[pos].signal));
  }
  if (fresh.empty()) return {};

  if (found.early.complete) {
    std::size_t kept = 0;
    for (std::uint32_t pos : found.early.at) kept += pooled[pos] ? 0 : 1;
    slots.make_room(kept);
    for (std::size_t idx = 0; idx < found.early.at.size(); ++idx)
      if (!pooled[found.early.at[idx]]) slots.append(std::move(found.early.candidates[idx]));
    return {};
  }
  slots.make_room(fresh.size());
  return admit_claim_hits(ctx, found.hits, fresh, [&](std::uint32_t, RecallCandidate c) { slots.append(std::move(c)); });
}

Status claims_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool) {
  PoolSlots slots(pool);
  return apply_claims(ctx, collect_claims(ctx.e, ctx.q), slots);
}

// --- graph lane ---

GraphAnchors graph_lane_anchors(const GraphIndex& g, const std::optional<std::string>& query_text,
                                const std::vector<RecallCandidate>& pool) {
  GraphAnchors out;
  if (query_text) {
    thread_local std::vector<std::string> tokens;  // the query's, kept from one recall to the next
    tokenize_words(*query_text, tokens);
    const std::vector<GraphMention> mentions = graph_index_find_mentions(g, tokens);
    if (!mentions.empty()) {
      out.weight = anchor_is_person(mentions) ? 0.2 : mentions.size() == 1 ? 0.12 : 0.15;
      out.term_weights = entity_term_weights(mentions);
      out.anchors = mention_names(mentions);
    }
    if (collective_noun(*query_text)) {
      auto listed = [&](const std::string& name) {
        return std::find(out.anchors.begin(), out.anchors.end(), name) != out.anchors.end();
      };
      if (!out.anchors.empty()) {
        for (const GraphExpansionEntry& entry : graph_index_expand(g, out.anchors, 2, 50)) {
          if (entry.hops >= 1 && graph_index_entity_type(g, entry.name) == "person" && !listed(entry.name))
            out.anchors.push_back(entry.name);
        }
      } else {
        std::vector<std::string> persons = graph_index_entities_by_type(g, "person");
        if (persons.size() > kMaxWidenedPersons) persons.resize(kMaxWidenedPersons);
        for (std::string& p : persons)
          if (!listed(p)) out.anchors.push_back(std::move(p));
      }
      out.weight = std::max(out.weight, 0.2);
    }
  } else {
    std::vector<RecallCandidate> ranked(pool.begin(), pool.end());
    sort_by_rank(ranked);
    std::vector<std::string> best;
    for (std::size_t idx = 0; idx < std::min<std::size_t>(3, ranked.size()); ++idx) best.push_back(ranked[idx].rid);
    out.anchors = graph_index_entities_of_memories(g, best);
    out.weight = 0.05;
  }
  if (out.anchors.size() > kMaxGraphAnchors) out.anchors.resize(kMaxGraphAnchors);
  return out;
}

Status graph_lane(const AttemptContext& ctx, std::vector<RecallCandidate>& pool) {
  VelmoraDB& e = ctx.e;
  const RecallQuery& q = ctx.q;
  const RecallTuning& t = ctx.tuning;
  const double scaled_pw_graph = t.pw_graph * t.prior_weight_scale();
  diag::Span span(kTarget, "graph_expansion");
  const SharedGraphIndex::Reader graph = e.graph_index.read();
  const GraphIndex& g = *graph;

  const GraphAnchors anchors = graph_lane_anchors(g, q.query_text, pool);
  if (anchors.anchors.empty() || anchors.weight == 0.0) return {};
  const GraphExpansion expansion = graph_index_expand(g, anchors.anchors, 2, 30);
  const GraphExpansionMap expanded = graph_expansion_map(expansion);
  const double lift_weight = 4.0 * anchors.weight;

  // The first linked entity in the expansion, replaced only by one of strictly greater term
  // weight; none when no linked entity was reached.
  // The memory is given by its slot (TextSlots::kNone for a memory the graph never linked).
  auto best_entity = [&](std::uint32_t slot, bool weighted) -> std::optional<std::pair<std::string, double>> {
    if (slot == TextSlots::kNone) return std::nullopt;
    const std::string* best_name = nullptr;
    double best_weight = 0.0;
    for (std::uint32_t node : g.nodes_of_slot(slot)) {
      const std::string& name = g.names[node];
      if (expanded.count(name) == 0) continue;
      double w = 1.0;
      if (weighted && !anchors.term_weights.empty()) {
        auto it = anchors.term_weights.find(text::to_lower(name));
        if (it != anchors.term_weights.end()) w = it->second;
      }
      if (best_name == nullptr || w > best_weight) {
        best_name = &name;
        best_weight = w;
      }
      if (!weighted) break;
    }
    if (best_name == nullptr) return std::nullopt;
    return std::make_pair(*best_name, best_weight);
  };

  for (RecallCandidate& c : pool) {
    const std::uint32_t slot = g.memory_slot(c.rid);
    const double p = graph_index_slot_proximity(g, slot, expanded);
    if (!(p > 0.0)) continue;
    auto best = best_entity(slot, true);
    const double w = best ? best->second : 1.0;
    const std::optional<RecordMeta> meta = e.meta_cache.get(c.rid);
    const double status = meta && meta->consolidation_status == "consolidated" ? 0.5 : 1.0;
    const double x = std::clamp(p * lift_weight * w * status, 0.0, 1.0);
    c.scores.graph_proximity = p;
    c.score *= graph_mult(x, t.budget, scaled_pw_graph);
    c.mark(RecallLane::Graph);
    if (best) c.note_graph(std::move(best->first));
  }

  std::vector<std::string> names;
  names.reserve(expansion.size());
  for (const GraphExpansionEntry& entry : expansion) names.push_back(entry.name);
  std::unordered_set<std::string> pooled;
  for (const RecallCandidate& c : pool) pooled.insert(c.rid);
  const std::vector<std::string> linked = drop_pooled_rids(graph_index_memories_of_entities(g, names), pooled);
  if (linked.empty()) return {};

  struct Keyed {
    std::string rid;
    double key;
  };
  std::vector<Keyed> keyed;
  e.meta_cache.read([&](const RecordMetaView& map) {
    for (const std::string& rid : linked) {
      auto m = map.find(rid);
      if (m == map.end() || !recall_filter(m->second, q)) continue;
      keyed.push_back(Keyed{rid, (0.7 * graph_index_proximity(g, rid, expanded) + 0.3) * m->second.importance});
    }
  });
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const std::int64_t ka = total_order_key(std::round(a.key * 1e6));
    const std::int64_t kb = total_order_key(std::round(b.key * 1e6));
    if (ka != kb) return ka > kb;
    return a.rid < b.rid;
  });
  const std::uint64_t cap = 5 * std::max<std::uint64_t>(std::min<std::uint64_t>(q.top_k, UINT64_MAX / 5), 1);
  if (keyed.size() > cap) keyed.resize(static_cast<std::size_t>(cap));
  std::vector<std::string> rids;
  rids.reserve(keyed.size());
  for (const Keyed& k : keyed) rids.push_back(k.rid);
  auto vectors = load_candidate_embeddings(e, rids);
  if (!vectors) return std::unexpected(vectors.error());

  e.meta_cache.read([&](const RecordMetaView& map) {
    for (const std::string& rid : rids) {
      auto m = map.find(rid);
      auto v = vectors->find(rid);
      if (m == map.end() || v == vectors->end()) continue;
      const double s =
          cosine_similarity(q.query_embedding.data(), q.query_embedding.size(), v->second.data(), v->second.size());
      const std::uint32_t slot = g.memory_slot(rid);
      const double p = graph_index_slot_proximity(g, slot, expanded);
      const double unit_p = std::clamp(p, 0.0, 1.0);
      RecallCandidate c = admit_candidate_deferred(rid, m->second, s, ctx.now, ctx.sentiment, ctx.weights);
      c.score *= graph_mult(unit_p, t.budget, scaled_pw_graph);
      c.scores.graph_proximity = p;
      c.scores.contributions.graph_proximity = kGraphContribution * unit_p;
      const auto best = best_entity(slot, false);
      // A memory of a linked entity that is neither near the anchors nor names an entity the
      // expansion reached is the graph lane's only by admission, as it always counted.
      if (p > 0.0 || best) c.mark(RecallLane::Graph);
      if (best) c.note_graph(best->first);
      pool.push_back(std::move(c));
    }
  });
  return {};
}

// --- debug capture ---

std::string capture_signal(std::string_view why, bool sealed_store) {
  if (sealed_store) {
    // The texts of these two lanes name entities taken from sealed memories.
    if (why.starts_with(kClaimsPrefix)) return std::string(kClaimsPrefix);
    if (why.starts_with(kGraphPrefix)) return std::string(kGraphPrefix);
  }
  return std::string(why);
}

}  // namespace velmoradb
