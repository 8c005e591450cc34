#include "engine/recall/pack_lane.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/packs/mount.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

namespace {

// Recall's own admission (the same similarity, freshness and score parts as the host's
// candidates), scaled by the pack's trust tier.
RecallCandidate pack_candidate(const std::string& rid, const RecordMeta& m, double distance, double now,
                               double sentiment, const LearnedWeights& w, const MountedPack& pack) {
  RecallCandidate c = admit_candidate_deferred(rid, m, std::max(1.0 - distance, 0.0), now, sentiment, w);
  c.score *= tier_multiplier(pack.trust);
  // The admission texts are put in front of the pack's name only for the candidates recall
  // serves, as the host's own lanes do.
  c.why_retrieved.push_back("pack:" + pack.manifest.name);
  c.mark(RecallLane::Pack);
  return c;
}

RecallResult pack_fields(const RecordMeta& m) {
  RecallResult r;
  r.type = m.memory_type;
  r.namespace_ = m.namespace_;
  r.domain = m.domain;
  r.source = m.source;
  r.emotional_state = m.emotional_state;
  r.metadata = nlohmann::json::object();
  return r;
}

// Texts and metadata of the candidates, in one IN query on the pack's connection.
Status read_texts(MountedPack& pack, const std::vector<RecallCandidate>& cands,
                  std::unordered_map<std::string, RecallResult>& fields) {
  // A few fixed widths, so the statement is prepared once per pack and width; the slots past the
  // candidates stay NULL, which no rid equals.
  const std::string sql =
      "SELECT rid, text, metadata FROM memories WHERE rid IN (" + in_list_placeholders(in_list_width(cands.size())) + ")";
  std::unordered_map<std::string, std::pair<std::string, std::string>> rows;
  {
    std::lock_guard lock(pack.conn_mu);
    pack.connection.reset_budget();
    Connection& conn = pack.connection.conn();
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    for (std::size_t idx = 0; idx < cands.size(); ++idx) st->bind(static_cast<int>(idx + 1), cands[idx].rid);
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      if (row.column_type(0) != SQLITE_TEXT || row.column_type(1) != SQLITE_TEXT)
        return fail(err::database("pack memories.rid and memories.text must be text"));
      rows[row.text(0)] = {row.text(1), row.opt_text(2).value_or("{}")};
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  for (const RecallCandidate& c : cands) {
    auto it = rows.find(c.rid);
    if (it == rows.end()) continue;
    RecallResult& f = fields[c.rid];
    f.text = it->second.first;
    try {
      f.metadata = nlohmann::json::parse(it->second.second);
    } catch (const nlohmann::json::exception&) {
      f.metadata = nlohmann::json::object();
    }
  }
  return {};
}

// Keeps the `keep` candidates that rank first (recall's own rank order), in the order they
// came. That is all of a pack recall can serve: a pack's candidates come from no other lane
// and have no host vector for diversification to weigh, so recall takes them by rank alone,
// and the rest would only be read, scored and sorted to be dropped.
void keep_best(std::vector<RecallCandidate>& cands, std::uint64_t keep) {
  if (cands.size() <= keep) return;
  std::vector<std::uint32_t> order(cands.size());
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) order[pos] = pos;
  const auto head = order.begin() + static_cast<std::ptrdiff_t>(keep);
  std::partial_sort(order.begin(), head, order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (rank_before(cands[a], cands[b])) return true;
    if (rank_before(cands[b], cands[a])) return false;
    return a < b;
  });
  std::vector<std::uint8_t> kept(cands.size(), 0);
  for (auto it = order.begin(); it != head; ++it) kept[*it] = 1;
  std::vector<RecallCandidate> out;
  out.reserve(static_cast<std::size_t>(keep));
  for (std::size_t pos = 0; pos < cands.size(); ++pos)
    if (kept[pos] != 0) out.push_back(std::move(cands[pos]));
  cands = std::move(out);
}

}  // namespace

std::uint64_t pack_search_k(std::uint64_t top_k) {
  constexpr std::uint64_t kCap = 200;
  return top_k >= kCap / 8 ? kCap : top_k * 8;
}

Result<PackLaneHits> recall_packs(VelmoraDB& e, const RecallQuery& q, double now, const LearnedWeights& w,
                                  double query_sentiment) {
  PackLaneHits out;
  const auto packs = e.mounted_packs.snapshot();
  if (packs.empty()) return out;
  const std::uint64_t n = pack_search_k(q.top_k);
  // A rid that several packs hold is one result: the candidate that scores highest, served
  // with its own pack's record. Served twice it would fill two places of one answer, and one
  // pack's fields beside another's text describe no record at all.
  std::unordered_map<std::string, std::size_t> kept;  // rid -> position in out.candidates
  for (const auto& pack : packs) {
    if (pack->index.live_count() == 0 || n == 0) continue;
    // A query of another width than the pack's index is no match for any of its vectors.
    if (q.query_embedding.size() != pack->index.dim()) continue;
    const auto hits = collapse_chunk_hits(pack->index.search(q.query_embedding, static_cast<std::size_t>(n)));
    std::vector<RecallCandidate> cands;
    std::unordered_map<std::string, RecallResult> fields;
    for (const VectorHit& h : hits) {
      auto it = pack->records.find(h.rid);
      if (it == pack->records.end()) continue;
      if (!recall_filter(it->second, q)) continue;
      RecallCandidate c = pack_candidate(h.rid, it->second, h.distance, now, query_sentiment, w, *pack);
      if (const auto seen = kept.find(h.rid); seen != kept.end() && !(c.score > out.candidates[seen->second].score))
        continue;
      cands.push_back(std::move(c));
      fields.emplace(h.rid, pack_fields(it->second));
    }
    keep_best(cands, q.top_k);
    if (cands.empty()) continue;
    if (auto st = read_texts(*pack, cands, fields); !st) return fail(st.error());
    for (RecallCandidate& c : cands) {
      out.fields[c.rid] = std::move(fields[c.rid]);
      if (const auto seen = kept.find(c.rid); seen != kept.end()) {
        out.candidates[seen->second] = std::move(c);
      } else {
        kept.emplace(c.rid, out.candidates.size());
        out.candidates.push_back(std::move(c));
      }
    }
  }
  return out;
}

}  // namespace velmoradb
