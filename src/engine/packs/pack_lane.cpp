#include "engine/packs/pack_lane.hpp"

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

}  // namespace

std::uint64_t pack_search_k(std::uint64_t top_k) {
  constexpr std::uint64_t kCap = 200;
  return top_k >= kCap / 8 ? kCap : top_k * 8;
}

Result<PackLaneHits> recall_packs(VelmoraDB& e, const RecallQuery& q, double now, const LearnedWeights& w,
                                  double query_sentiment) {
  PackLaneHits out;
  const auto packs = snapshot_mounted_packs(e);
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
