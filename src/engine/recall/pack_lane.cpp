#include "engine/recall/pack_lane.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/packs/mount.hpp"
#include "engine/recall/admission.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

namespace {

// Recall's own admission (the same similarity, freshness and score parts as the host's
// candidates), scaled by the pack's trust tier.
RecallCandidate pack_candidate(const std::string& rid, const RecordMeta& m, double distance, double now,
                               double sentiment, const LearnedWeights& w, const MountedPack& pack) {
  RecallCandidate c = admit_candidate_deferred(rid, m, std::max(1.0 - distance, 0.0), now, sentiment, w);
  c.score *= tier_multiplier(pack.trust);
  // The pack's name (why_retrieved) is written only on the candidates the pack keeps
  // (name_pack); the admission texts go in front of it only for the candidates recall serves,
  // as the host's own lanes do.
  c.mark(RecallLane::Pack);
  return c;
}

void name_pack(RecallCandidate& c, const MountedPack& pack) { c.why_retrieved.push_back("pack:" + pack.manifest.name); }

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

// Texts and metadata of the candidates `rids`, in one IN query on the pack's connection, into
// their entries of `fields`. Takes the pack's connection mutex, and nothing else; any thread.
Status read_texts(MountedPack& pack, const std::vector<std::string>& rids,
                  std::unordered_map<std::string, RecallResult>& fields) {
  // A few fixed widths, so the statement is prepared once per pack and width; the slots past the
  // candidates stay NULL, which no rid equals.
  const std::string sql =
      "SELECT rid, text, metadata FROM memories WHERE rid IN (" + in_list_placeholders(in_list_width(rids.size())) + ")";
  std::unordered_map<std::string, std::pair<std::string, std::string>> rows;
  {
    std::lock_guard lock(pack.conn_mu);
    pack.connection.reset_budget();
    Connection& conn = pack.connection.conn();
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    for (std::size_t idx = 0; idx < rids.size(); ++idx) st->bind(static_cast<int>(idx + 1), rids[idx]);
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      if (row.column_type(0) != SQLITE_TEXT || row.column_type(1) != SQLITE_TEXT)
        return fail(err::database("pack memories.rid and memories.text must be text"));
      rows[row.text(0)] = {row.text(1), row.opt_text(2).value_or("{}")};
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  for (const std::string& rid : rids) {
    auto it = rows.find(rid);
    if (it == rows.end()) continue;
    RecallResult& f = fields[rid];
    f.text = it->second.first;
    try {
      f.metadata = nlohmann::json::parse(it->second.second);
    } catch (const nlohmann::json::exception&) {
      f.metadata = nlohmann::json::object();
    }
  }
  return {};
}

// Of the candidates at positions `eligible` (ascending), the `keep` that rank first (recall's
// own rank order, the earlier position on a tie), still ascending. That is all of a pack recall
// can serve: a pack's candidates come from no other lane and have no host vector for
// diversification to weigh, so recall takes them by rank alone, and the rest would only be
// read, scored and sorted to be dropped. Positions are ranked, not candidates, which are large
// and are moved once, by the caller, when kept.
void keep_best(const std::vector<RecallCandidate>& cands, std::vector<std::uint32_t>& eligible, std::uint64_t keep) {
  if (eligible.size() <= keep) return;
  const auto head = eligible.begin() + static_cast<std::ptrdiff_t>(keep);
  std::partial_sort(eligible.begin(), head, eligible.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (rank_before(cands[a], cands[b])) return true;
    if (rank_before(cands[b], cands[a])) return false;
    return a < b;
  });
  eligible.resize(static_cast<std::size_t>(keep));
  std::sort(eligible.begin(), eligible.end());
}

// One record a pack's search found: its entry in the pack's records map and the distance of
// its nearest vector.
struct PackHit {
  const RecordMetaMap::value_type* record;
  double distance;
};

// The pack's search for `n` vectors, folded to one hit per record as collapse_chunk_hits folds
// keys (each record's first hit, in search order), with the hits of records the map lacks
// dropped. The same hits as going through the keys, without building or hashing any: a search
// of a large pack is mostly spent there once the graph walk is done.
std::vector<PackHit> pack_hits(const MountedPack& pack, std::span<const float> query, std::size_t n) {
  thread_local std::vector<std::pair<std::uint32_t, double>> nodes;
  pack.index.search_nodes(query, n, nodes);
  std::vector<PackHit> hits;
  hits.reserve(nodes.size());
  for (const auto& [node, distance] : nodes)
    if (const RecordMetaMap::value_type* record = pack.record_of_node(node)) hits.push_back(PackHit{record, distance});
  // Only a record with window vectors can come twice; the later ones go.
  std::vector<std::uint32_t> order(hits.size());
  for (std::uint32_t pos = 0; pos < order.size(); ++pos) order[pos] = pos;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return hits[a].record != hits[b].record ? std::less<>()(hits[a].record, hits[b].record) : a < b;
  });
  std::vector<std::uint8_t> repeat(hits.size(), 0);
  for (std::size_t pos = 1; pos < order.size(); ++pos)
    if (hits[order[pos]].record == hits[order[pos - 1]].record) repeat[order[pos]] = 1;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < hits.size(); ++pos)
    if (repeat[pos] == 0) hits[kept++] = hits[pos];
  hits.resize(kept);
  // The entries lie all over a map as large as the pack: their loads are issued together
  // first, so that the misses overlap instead of following one another in the scoring.
  for (const PackHit& h : hits) {
    const char* bytes = reinterpret_cast<const char*>(h.record);
    for (std::size_t at = 0; at < sizeof(RecordMetaMap::value_type); at += 64) __builtin_prefetch(bytes + at);
  }
  for (const PackHit& h : hits) __builtin_prefetch(h.record->first.data());
  return hits;
}

}  // namespace

std::uint64_t pack_search_k(std::uint64_t top_k) {
  constexpr std::uint64_t kCap = 200;
  return top_k >= kCap / 8 ? kCap : top_k * 8;
}

// What every search of one attempt reads, and the slot each writes: the query is a copy, the
// packs a snapshot, so a search on a worker reads nothing of the caller's. Slot i is written
// by pack i's search alone, and read only after that search's task has been waited for.
struct PackSearches::Share {
  Share(const RecallQuery& query, double at, const LearnedWeights& weights, double query_sentiment,
        MountedPackList::Handles handles)
      : q(query), now(at), w(weights), sentiment(query_sentiment), packs(std::move(handles)), scored(packs.size()),
        kept_rids(packs.size()), kept_fields(packs.size()), read_status(packs.size()) {}

  const RecallQuery q;
  const double now;
  const LearnedWeights w;
  const double sentiment;
  const MountedPackList::Handles packs;
  std::vector<std::vector<RecallCandidate>> scored;
  // Filled by merge() once every search is in, before any read starts: the rids each pack keeps
  // (its one text query binds them) with their fields, which that pack's read alone then fills.
  std::vector<std::vector<std::string>> kept_rids;
  std::vector<std::unordered_map<std::string, RecallResult>> kept_fields;
  std::vector<Status> read_status;

  // A pack's hits that pass the filter, scored, in search order (one per record). Reads only
  // the pack's index and records map, which never change once mounted.
  void search(std::size_t pack_idx) {
    const MountedPack& pack = *packs[pack_idx];
    std::vector<RecallCandidate>& out = scored[pack_idx];
    const std::uint64_t n = pack_search_k(q.top_k);
    if (pack.index.live_count() == 0 || n == 0) return;
    // A query of another width than the pack's index is no match for any of its vectors.
    if (q.query_embedding.size() != pack.index.dim()) return;
    const std::vector<PackHit> hits = pack_hits(pack, q.query_embedding, static_cast<std::size_t>(n));
    out.reserve(hits.size());
    for (const PackHit& h : hits) {
      if (!recall_filter(h.record->second, q)) continue;
      out.push_back(pack_candidate(h.record->first, h.record->second, h.distance, now, sentiment, w, pack));
    }
  }

  // The packs' scored hits into `out`, in mount order: each pack keeps its top_k best of the
  // hits no earlier pack holds with a score as high, and a rid a later pack scores higher moves
  // to that pack. A rid several packs hold is one result: served twice it would fill two places
  // of one answer, and one pack's fields beside another's text describe no record at all.
  void merge(PackLaneHits& out) {
    std::unordered_map<std::string, std::size_t> kept;  // rid -> position in out.candidates
    for (std::size_t pack_idx = 0; pack_idx < packs.size(); ++pack_idx) {
      const MountedPack& pack = *packs[pack_idx];
      std::vector<RecallCandidate>& cands = scored[pack_idx];
      std::vector<std::uint32_t> eligible;
      eligible.reserve(cands.size());
      for (std::uint32_t pos = 0; pos < cands.size(); ++pos) {
        const RecallCandidate& c = cands[pos];
        if (const auto seen = kept.find(c.rid); seen != kept.end() && !(c.score > out.candidates[seen->second].score))
          continue;
        eligible.push_back(pos);
      }
      keep_best(cands, eligible, q.top_k);
      for (const std::uint32_t pos : eligible) {
        RecallCandidate& c = cands[pos];
        name_pack(c, pack);
        kept_rids[pack_idx].push_back(c.rid);
        kept_fields[pack_idx].emplace(c.rid, pack_fields(pack.records.at(c.rid)));
        if (const auto seen = kept.find(c.rid); seen != kept.end()) {
          out.candidates[seen->second] = std::move(c);
        } else {
          kept.emplace(c.rid, out.candidates.size());
          out.candidates.push_back(std::move(c));
        }
      }
    }
  }

  // A pack's texts and metadata, under its connection mutex.
  void read(std::size_t pack_idx) {
    read_status[pack_idx] = read_texts(*packs[pack_idx], kept_rids[pack_idx], kept_fields[pack_idx]);
  }

  // Each pack's fields into `out`, in mount order: a rid a later pack took over gets that pack's.
  void hand_fields(PackLaneHits& out) {
    for (std::size_t pack_idx = 0; pack_idx < packs.size(); ++pack_idx)
      for (const std::string& rid : kept_rids[pack_idx]) out.fields[rid] = std::move(kept_fields[pack_idx][rid]);
  }
};

PackSearches PackSearches::start(VelmoraDB& e, const RecallQuery& q, double now, const LearnedWeights& w,
                                 double query_sentiment, bool beside) {
  PackSearches out;
  auto packs = e.mounted_packs.snapshot();
  if (packs.empty()) return out;
  out.share_ = std::make_shared<Share>(q, now, w, query_sentiment, std::move(packs));
  out.tasks_.resize(out.share_->packs.size());
  out.workers_ = beside ? &e.lane_workers : nullptr;
  if (!beside) return out;
  for (std::size_t pack_idx = 0; pack_idx < out.tasks_.size(); ++pack_idx) {
    // Every pack goes beside while a worker is idle: the caller has the host's own search and
    // lanes to run meanwhile.
    out.tasks_[pack_idx] = e.lane_workers.try_start([share = out.share_, pack_idx] { share->search(pack_idx); });
    if (!out.tasks_[pack_idx]) break;  // no worker is idle: the rest are searched in finish()
  }
  return out;
}

bool PackSearches::empty() const { return !share_; }

std::size_t PackSearches::handed_out() const {
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
    return t.has_value();
  }));
}

Status PackSearches::search_all() {
  // First the searches no worker took, so that the caller works while the workers do; then
  // the waits, which find most of them done.
  for (std::size_t pack_idx = 0; pack_idx < tasks_.size(); ++pack_idx)
    if (!tasks_[pack_idx]) share_->search(pack_idx);
  for (auto& task : tasks_)
    if (task)
      if (Status waited = task->wait(); !waited) return waited;
  return {};
}

Status PackSearches::read_all() {
  Share& s = *share_;
  const std::size_t packs = s.packs.size();
  // One query per pack that kept a candidate, each on its own connection. The first such
  // pack's read is the caller's own; the others go to idle workers where the searches could,
  // else run here too.
  std::vector<std::optional<LaneTask>> reads(packs);
  bool own_taken = false;
  for (std::size_t pack_idx = 0; pack_idx < packs && workers_ != nullptr; ++pack_idx) {
    if (s.kept_rids[pack_idx].empty()) continue;
    if (!own_taken) {
      own_taken = true;
      continue;
    }
    reads[pack_idx] = workers_->try_start([share = share_, pack_idx] { share->read(pack_idx); });
    if (!reads[pack_idx]) break;
  }
  for (std::size_t pack_idx = 0; pack_idx < packs; ++pack_idx)
    if (!s.kept_rids[pack_idx].empty() && !reads[pack_idx]) s.read(pack_idx);
  // The first failure in mount order is the lane's.
  for (std::size_t pack_idx = 0; pack_idx < packs; ++pack_idx) {
    if (reads[pack_idx])
      if (Status waited = reads[pack_idx]->wait(); !waited) return waited;
    if (!s.read_status[pack_idx]) return s.read_status[pack_idx];
  }
  return {};
}

Result<PackLaneHits> PackSearches::finish() {
  PackLaneHits out;
  if (!share_) return out;
  if (Status st = search_all(); !st) return fail(st.error());
  share_->merge(out);
  // A failed read fails the lane: every pack's candidates go.
  if (Status st = read_all(); !st) return fail(st.error());
  share_->hand_fields(out);
  share_.reset();
  return out;
}

Result<PackLaneHits> recall_packs(VelmoraDB& e, const RecallQuery& q, double now, const LearnedWeights& w,
                                  double query_sentiment) {
  return PackSearches::start(e, q, now, w, query_sentiment, false).finish();
}

}  // namespace velmoradb
