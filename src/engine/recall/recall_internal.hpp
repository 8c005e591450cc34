// What every room of recall shares, and only that: the context every lane of an attempt reads
// (AttemptContext), the explained recall's recorder that every lane reports into (LaneRecorder,
// report_gate, defined in recall_explain.cpp), and the attempt loop that recall and its
// variants run (run_recall, recall.cpp). Each room's own declarations are in its header, with
// what it reads, what it may touch and which thread runs it (src/README.md lists the rooms).
// Included only inside src/engine/recall.
//
// Included by: admission, lexical, recall, recall_explain, recall_graph and recall_valence.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/recall/recall.hpp"
#include "engine/recall/recall_explain.hpp"

namespace velmoradb {

class LaneRecorder;
struct VelmoraDB;

// What every lane of one attempt reads.
struct AttemptContext {
  VelmoraDB& e;
  const RecallQuery& q;
  double now = 0.0;
  LearnedWeights weights;
  double sentiment = 0.0;
  const RecallTuning& tuning;
  // Present only for an explained recall; every lane reports into it (recall_explain.cpp).
  LaneRecorder* trace = nullptr;
};

// --- the explained recall's recorder (recall_explain.cpp) ---

// Where a lane's candidate count comes from when the trace is built after fusion.
enum class LaneCount : std::uint8_t {
  Given,     // the count the lane passed to ran()
  AddedRids, // the distinct rids the lane recorded with added()
  PoolRows,  // the fused pool's rows whose lanes_admitted names the lane
};

// What the lanes of one explained attempt report: each lane says, where its gate is decided,
// whether it ran (and how its candidates are counted) or why it did not; the lanes whose
// candidates are known only by rid record those rids. Only an explained recall creates one, so
// a plain recall does none of this work. Lives on the caller's thread for one attempt.
class LaneRecorder {
 public:
  void ran(std::string_view lane, LaneCount how, std::uint64_t given = 0);
  void never_ran(std::string_view lane, std::string reason);
  void added(std::string_view lane, const std::string& rid);
  [[nodiscard]] bool was_added(std::string_view lane, const std::string& rid) const;

  struct Report {
    bool ran = false;
    LaneCount how = LaneCount::Given;
    std::uint64_t given = 0;
    std::optional<std::string> reason;
  };
  [[nodiscard]] const std::map<std::string, Report, std::less<>>& reports() const { return reports_; }
  [[nodiscard]] std::size_t added_count(std::string_view lane) const;

 private:
  std::map<std::string, Report, std::less<>> reports_;
  std::map<std::string, std::unordered_set<std::string>, std::less<>> added_;
};

// Reports a lane that runs exactly when `runs`: ran (counted from the pool) or never ran with
// `reason`. For the lanes whose count is the pool's rows (claims, graph).
void report_gate(LaneRecorder* rec, std::string_view lane, bool runs, std::string_view reason);

// The attempt loop of `recall` under the span `span_name`. With a slot, each attempt records its
// lanes, and the slot (emptied first) holds the trace of the attempt whose results come back.
[[nodiscard]] Result<std::vector<RecallResult>> run_recall(VelmoraDB& e, const RecallQuery& q,
                                                           std::string_view span_name,
                                                           std::optional<RecallExplain>* slot);

}  // namespace velmoradb
