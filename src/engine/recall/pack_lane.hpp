// The pack lane of recall: the memories of every mounted pack, searched with the query vector,
// filtered by the request's filter, scored by recall's own scoring function and scaled by the
// pack's trust-tier multiplier. Each pack hands recall only its top_k candidates by recall's
// rank order (the only ones recall could serve from it), in search order; recall ranks them
// with the host's. Each pack's search runs on a lane worker beside the caller's own lanes
// where one is idle, else on the caller's thread; the merge runs on the caller's, and the text
// reads after it again on idle workers (all but the first pack's) or on the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/state/lane_workers.hpp"

namespace velmoradb {

struct VelmoraDB;

// Neighbours searched per pack: min(8 x top_k, 200).
[[nodiscard]] std::uint64_t pack_search_k(std::uint64_t top_k);

// What the lane found: its candidates for the pool, and for each of them (by rid) the pack
// record's own fields, text and metadata, which recall serves from here since the host's cache
// and rows don't hold pack records (type, text, metadata, namespace, domain, source, emotional
// state are set; the rest is left at its default).
struct PackLaneHits {
  std::vector<RecallCandidate> candidates;
  std::unordered_map<std::string, RecallResult> fields;
};

// The candidates of every mounted pack, at most top_k per pack (those first by rank_before),
// packs in mount order, each pack's in search order, one per rid (a rid several packs hold keeps
// the highest-scoring candidate, the earlier pack on a tie, and the fields and text of that
// candidate's pack), with
// their texts and metadata read from the pack (one IN query per pack, under that pack's own
// connection mutex). Every candidate carries the Pack lane bit, its why_retrieved holds "pack:"
// and the pack's manifest name, and its admission texts (explain_signals) are deferred
// (signals_deferred): recall writes them in front for the candidates it serves. Database when a
// pack's text read fails (every pack's candidates are then dropped). Works on a snapshot of the
// list; takes no engine lock. All on the caller's thread: PackSearches below is the same lane
// with the searches handed to lane workers.
[[nodiscard]] Result<PackLaneHits> recall_packs(VelmoraDB& e, const RecallQuery& q, double now,
                                                const LearnedWeights& w, double query_sentiment);

// The pack lane of one recall attempt in two steps: start() takes the snapshot of the mounted
// packs and, when asked to, hands each pack's search (the index search, the filter and the
// scoring, which read only the pack's immutable index and records map, with no lock and no SQL)
// to an idle lane worker; finish() searches the packs no worker took on the caller's thread,
// then merges in mount order as recall_packs does, and reads each pack's texts (one query per
// pack, on its own connection) with all but the first pack's handed to idle workers likewise.
// Where a search or a read ran never changes what finish() returns: it equals recall_packs over
// the same snapshot.
//
// What must stay true: every input a search reads is a copy owned by a share that its task
// holds, so the caller's frame may go first; the destructor (through each LaneTask) waits for
// every search and read handed out. The caller of finish() holds no lock (the searches take
// none and a read takes only its pack's connection mutex, but either may run inside finish()).
class PackSearches {
 public:
  // `beside`: whether handing work to lane workers is allowed at all (the caller holds no
  // writer lock and the machine has a core to spare). Never fails.
  [[nodiscard]] static PackSearches start(VelmoraDB& e, const RecallQuery& q, double now, const LearnedWeights& w,
                                          double query_sentiment, bool beside);
  PackSearches(PackSearches&&) noexcept = default;
  PackSearches& operator=(PackSearches&&) noexcept = default;
  PackSearches(const PackSearches&) = delete;
  PackSearches& operator=(const PackSearches&) = delete;
  ~PackSearches() = default;

  // Whether no pack was mounted when the attempt started.
  [[nodiscard]] bool empty() const;
  // How many searches went to lane workers so far (for tests).
  [[nodiscard]] std::size_t handed_out() const;
  // The lane's result, as recall_packs gives it. Once per value; Database from a text read or
  // from a search that failed on its worker.
  [[nodiscard]] Result<PackLaneHits> finish();

  struct Share;

 private:
  PackSearches() = default;
  // finish()'s steps: every pack's search in (those no worker took run here), then after the
  // merge every pack's text read (the first on this thread, the others handed out where a
  // worker is idle). Each gives the first failure in mount order.
  [[nodiscard]] Status search_all();
  [[nodiscard]] Status read_all();

  std::shared_ptr<Share> share_;
  std::vector<std::optional<LaneTask>> tasks_;  // one per pack of the snapshot
  LaneWorkers* workers_ = nullptr;              // the engine's, when work may be handed out
};

}  // namespace velmoradb
