/*
 * Mines the store for three kinds of pattern: entities with many outgoing edges, entities spread
 * over several domains, and memories close in vector space but filed under different domains. The
 * first two rest on SQL counts, while the third samples stored embeddings and searches the vector
 * index with them. Each pass runs on its own, reads without writing, and returns findings with a
 * dedup key and a confidence of at most 1. Strongest findings come first, and the list is cut to a
 * cap after ordering.
 */
#include "cognition/pattern_miners.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/compression.hpp"
#include "base/sqlite.hpp"
#include "base/total_order.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/store/sealing.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {

namespace {

// The hub query carries the same number as a literal LIMIT, so raising this constant alone would
// not return more hubs.
constexpr std::size_t kMaxHubs = 10;
constexpr std::size_t kMaxBridges = 10;
constexpr std::size_t kCrossDomainNeighbours = 10;

// SQLite integers are signed 64-bit. Without the clamp a huge value would turn negative, and a
// negative LIMIT means no limit at all.
std::int64_t sql_count(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

// JSON has no NaN or infinity, so these are written as null.
nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// Most confident first; equal confidences keep their order.
void sort_by_confidence(std::vector<PatternFinding>& findings) {
  // Sorting needs a consistent order, which a plain comparison of doubles loses once a NaN
  // appears; hence the keys.
  std::stable_sort(findings.begin(), findings.end(), [](const PatternFinding& a, const PatternFinding& b) {
    return total_order_key(a.confidence) > total_order_key(b.confidence);
  });
}

Result<std::int64_t> count_of(Connection& conn, std::string_view sql, std::optional<std::string_view> arg = {}) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (arg) st->bind(1, *arg);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  // A COUNT query gives a row even when nothing matches, so this case concerns lookups by name. It
  // lets the caller tell a missing entity from a stored zero.
  if (!*row) return fail(err::database(fmt::format("no row from {}", sql)));
  return st->int64(0);
}

}  // namespace

Result<std::vector<PatternFinding>> mine_entity_hubs(VelmoraDB& e, std::uint64_t min_degree) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto conn = e.read_conn();
    // Degree counts live edges by their src only; an entity that appears just as the target of
    // edges is not listed.
    auto st = conn->prepare(
        "SELECT src, COUNT(*) as degree FROM edges WHERE tombstoned = 0 GROUP BY src HAVING degree >= ?1 ORDER BY "
        "degree DESC LIMIT 10");
    if (!st) return fail(st.error());
    st->bind(1, sql_count(min_degree));
    Status walked = for_each_row(*st, [&](const Stmt& row) { rows.emplace_back(row.text(0), row.int64(1)); });
    if (!walked) return fail(walked.error());
  }
  std::vector<PatternFinding> out;
  // Rows arrive by falling degree, so the first holds the maximum. Degrees 40 and 10 give
  // confidences 1.0 and 0.25.
  const double max_degree = rows.empty() ? 1.0 : static_cast<double>(rows.front().second);
  for (const auto& [name, degree] : rows) {
    if (out.size() == kMaxHubs) break;
    PatternFinding f;
    f.pattern_type = "entity_hub";
    f.description = fmt::format("'{}' is a central entity with {} connections", name, degree);
    f.entity_names = {name};
    f.dedup_key = "entity_hub:" + name;
    f.context["entity"] = name;
    f.context["degree"] = degree;
    f.confidence = static_cast<double>(degree) / max_degree;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<PatternFinding>> mine_entity_domain_patterns(VelmoraDB& e, std::uint64_t min_domains,
                                                                std::uint64_t min_mentions) {
  // By name, so that bridges of equal confidence come out in the same order on every pass.
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> by_entity;
  std::vector<PatternFinding> out;
  auto conn = e.read_conn();
  {
    // The mention threshold applies to each entity and domain pair before domains are counted. An
    // entity seen in three domains, one of them below min_mentions, goes on with two.
    auto st = conn->prepare(
        "SELECT me.entity_name, m.domain, COUNT(*) as cnt FROM memory_entities me JOIN memories m ON m.rid = "
        "me.memory_rid WHERE m.consolidation_status = 'active' AND m.domain != 'general' GROUP BY me.entity_name, "
        "m.domain HAVING cnt >= ?1");
    if (!st) return fail(st.error());
    st->bind(1, sql_count(min_mentions));
    Status walked =
        for_each_row(*st, [&](const Stmt& row) { by_entity[row.text(0)].emplace_back(row.text(1), row.int64(2)); });
    if (!walked) return fail(walked.error());
  }
  auto total = count_of(*conn, "SELECT COUNT(*) FROM entities");
  if (!total) return fail(std::move(total.error()));
  const auto entity_count = static_cast<double>(*total);
  for (const auto& [name, domains] : by_entity) {
    const std::size_t n = domains.size();
    if (n < min_domains) continue;
    std::int64_t mentions = 0;
    for (const auto& d : domains) mentions += d.second;
    // Entropy, in natural logarithms, rewards an even spread: mentions of 2 and 2 give about 0.69,
    // while 3 and 1 give about 0.56.
    double entropy = 0.0;
    for (const auto& d : domains) {
      const double p = static_cast<double>(d.second) / static_cast<double>(mentions);
      if (p > 0.0) entropy -= p * std::log(p);
    }
    // A name linked to memories but missing from the entities table still bridges; it is
    // scored as if it had been mentioned once.
    double denominator = 2.0;
    if (auto m = count_of(*conn, "SELECT mention_count FROM entities WHERE name = ?1", name))
      denominator = static_cast<double>(*m) + 1.0;
    // Rarer entities weigh more: among 100 entities, a mention_count of 9 gives ln(100/10), about
    // 2.30. The floor of 0.1 keeps a very common name from scoring zero or below, and also covers
    // an empty entities table, where the logarithm is minus infinity.
    const double idf = std::max(std::log(entity_count / denominator), 0.1);
    // With two evenly used domains and an idf of 2.30, this is 0.69 * 0.69 * 2.30, about 1.11,
    // which gives a confidence near 0.22. A single domain scores 0, as ln(1) is 0.
    const double score = std::log(static_cast<double>(n)) * entropy * idf;
    PatternFinding f;
    f.pattern_type = "entity_bridge";
    f.description = fmt::format("'{}' bridges {} domains ({} total mentions)", name, n, mentions);
    f.entity_names = {name};
    f.dedup_key = "entity_bridge:" + name;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [domain, count] : domains) list.push_back({{"count", count}, {"domain", domain}});
    f.context["domains"] = std::move(list);
    f.context["bridge_score"] = number_or_null(score);
    f.context["entropy"] = number_or_null(entropy);
    f.context["idf"] = number_or_null(idf);
    f.confidence = std::min(score / 5.0, 1.0);
    out.push_back(std::move(f));
  }
  sort_by_confidence(out);
  // Cutting after the sort keeps the strongest bridges.
  if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  return out;
}

// Samples memories from each named domain, searches the index for neighbours of each sample, and
// keeps the close ones that belong to another domain. The score combines similarity, how small the
// two domains are within the store, and the entities both memories share.
Result<std::vector<PatternFinding>> discover_cross_domain(VelmoraDB& e, const PatternMiningConfig& config) {
  std::vector<PatternFinding> out;
  auto conn = e.read_conn();
  std::vector<std::string> domains;
  {
    auto st = conn->prepare(
        "SELECT DISTINCT domain FROM memories WHERE consolidation_status = 'active' AND domain != 'general'");
    if (!st) return fail(st.error());
    Status walked = for_each_row(*st, [&](const Stmt& row) { domains.push_back(row.text(0)); });
    if (!walked) return fail(walked.error());
  }
  if (domains.size() < 2) return out;
  auto all = count_of(*conn, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'");
  if (!all) return fail(std::move(all.error()));
  const auto total = static_cast<double>(*all);
  std::unordered_map<std::string, double> sizes;
  for (const std::string& d : domains) {
    auto n = count_of(*conn, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND domain = ?1", d);
    if (!n) return fail(std::move(n.error()));
    sizes[d] = static_cast<double>(*n);
  }

  const std::uint64_t m = config.cross_domain_samples;
  // Samples are split about 50/30/20 between important, recent and random memories: 20 gives 10, 6
  // and 4. Each share is at least 1, so a setting of 0 still takes up to one row per query. The
  // comparison for k3 prevents an unsigned subtraction from wrapping.
  const std::uint64_t k1 = std::max<std::uint64_t>(1, m * 50 / 100);
  const std::uint64_t k2 = std::max<std::uint64_t>(1, m * 30 / 100);
  const std::uint64_t k3 = std::max<std::uint64_t>(1, m > k1 + k2 ? m - k1 - k2 : 0);
  // Cold memories keep their vectors compressed and out of the index: they are not sampled.
  static constexpr const char* kSampleQueries[] = {
      "SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND embedding IS NOT "
      "NULL AND storage_tier = 'hot' ORDER BY importance DESC LIMIT ?2",
      "SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND embedding IS NOT "
      "NULL AND storage_tier = 'hot' ORDER BY created_at DESC LIMIT ?2",
      "SELECT rid, embedding FROM memories WHERE consolidation_status = 'active' AND domain = ?1 AND embedding IS NOT "
      "NULL AND storage_tier = 'hot' ORDER BY RANDOM() LIMIT ?2"};
  const std::uint64_t sizes_by_query[] = {k1, k2, k3};
  struct Sample {
    std::string rid;
    std::string domain;
    std::vector<float> vector;
  };
  std::vector<Sample> samples;
  std::unordered_set<std::string> sampled;
  const FieldCipher* cipher = e.cipher_ptr();
  for (const std::string& d : domains) {
    for (std::size_t q = 0; q < 3; ++q) {
      auto st = conn->prepare(kSampleQueries[q]);
      if (!st) return fail(st.error());
      st->bind(1, d).bind(2, sql_count(sizes_by_query[q]));
      Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
        std::string rid = row.text(0);
        // A blob that cannot be decrypted ends the whole discovery, unlike a failed search further
        // down, which costs one sample.
        auto blob = decrypt_blob_field(cipher, row.blob_view(1));
        if (!blob) return fail(std::move(blob.error()));
        // The three queries can pick the same memory. It is kept once, so a domain may end up with
        // fewer samples than asked for.
        if (!sampled.insert(rid).second) return {};
        samples.push_back(Sample{std::move(rid), d, embedding_from_blob(*blob)});
        return {};
      });
      if (!walked) return fail(walked.error());
    }
  }
  // Saves a query for hits that were sampled themselves; the domain of other hits is read from the
  // database.
  std::unordered_map<std::string, std::string> domain_of;
  for (const Sample& s : samples) domain_of.emplace(s.rid, s.domain);

  // Holding this pointer keeps one search state alive for the whole loop, so every sample searches
  // the same one.
  const std::shared_ptr<const SearchState> snapshot = e.current_search_state();
  std::map<std::pair<std::string, std::string>, std::uint64_t> per_pair;
  const double n_squared = total * total;
  for (const Sample& s : samples) {
    auto hits = search_vectors(*snapshot->index, s.vector, kCrossDomainNeighbours);
    if (!hits) continue;  // e.g. a stored vector of another width: this sample only
    for (const auto& [rid, distance] : *hits) {
      if (rid == s.rid) continue;
      const double similarity = 1.0 - distance;
      // Written as a negated comparison so that a NaN similarity is skipped too.
      if (!(similarity >= config.cross_domain_min_similarity)) continue;
      std::string other;
      if (auto it = domain_of.find(rid); it != domain_of.end()) {
        other = it->second;
      } else {
        auto st = conn->prepare("SELECT domain FROM memories WHERE rid = ?1");
        if (!st) continue;
        st->bind(1, rid);
        auto row = st->step();
        if (!row || !*row) continue;
        other = st->text(0);
      }
      if (other == s.domain || other == "general") continue;
      // The names are put in order so that both directions share one counter: a hit from "work" to
      // "health" and one from "health" to "work" both count under ("health", "work").
      auto pair = s.domain < other ? std::make_pair(s.domain, other) : std::make_pair(other, s.domain);
      std::uint64_t& made = per_pair[pair];
      // The cap works in visiting order, before findings are sorted. The counter rises only once a
      // hit has passed every skip, so rejected hits use up none of it.
      if (made >= config.cross_domain_max_per_pair) continue;
      const auto size_of = [&](const std::string& d) {
        const auto it = sizes.find(d);
        // The domain lookup by rid does not filter on status, so a hit can name a domain that has
        // no active memories and therefore no size; it counts as 1.
        return it == sizes.end() ? 1.0 : it->second;
      };
      // Small domains surprise more: sizes 50 and 20 in a store of 100 give 1 - 1000/10000 = 0.9.
      const double surprise = 1.0 - std::min(size_of(s.domain) * size_of(other) / n_squared, 1.0);
      double support = 1.0;
      {
        // A failed count only drops the support to 1.
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM memory_entities me1 JOIN memory_entities me2 ON me1.entity_name = me2.entity_name "
            "WHERE me1.memory_rid = ?1 AND me2.memory_rid = ?2");
        if (st) {
          st->bind(1, s.rid).bind(2, rid);
          auto row = st->step();
          // Each matching pair of entity links adds a half, so two shared entities give a support
          // of 2.0.
          if (row && *row) support = 1.0 + 0.5 * static_cast<double>(st->int64(0));
        }
      }
      ++made;
      // Similarity 0.8, surprise 0.9 and support 2.0 make 1.44. The context keeps that figure,
      // while the confidence is capped at 1.0.
      const double score = similarity * surprise * support;
      PatternFinding f;
      f.pattern_type = "cross_domain";
      f.description = fmt::format("Cross-domain connection between {} and {} (sim={:.2f}, surprise={:.2f})", s.domain,
                                  other, similarity, surprise);
      f.evidence_rids = {s.rid, rid};
      // The smaller rid goes first, so two memories get the same key whichever of them was the
      // sample.
      f.dedup_key = s.rid < rid ? fmt::format("cross_domain:{}:{}", s.rid, rid)
                                : fmt::format("cross_domain:{}:{}", rid, s.rid);
      f.context["domain_a"] = s.domain;
      f.context["domain_b"] = other;
      f.context["similarity"] = number_or_null(similarity);
      f.context["domain_surprise"] = number_or_null(surprise);
      f.context["entity_support"] = number_or_null(support);
      f.context["score"] = number_or_null(score);
      f.confidence = std::min(score, 1.0);
      out.push_back(std::move(f));
    }
  }
  sort_by_confidence(out);
  // Taking the smaller number means the resize can only shrink the sorted list, not pad it with
  // empty findings.
  const std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(config.max_findings, out.size()));
  out.resize(cap);
  return out;
}

}  // namespace velmoradb
