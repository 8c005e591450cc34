// The oversized-episode split: a hot, active episodic record whose text is at least `min_chars`
// characters long is cut into sentence-sized pieces, each recorded as a semantic memory (an atomic
// fact) through the normal text write path and linked back to its episode with `derived_from`;
// once every piece is recorded the episode becomes consolidated.
//
// What must stay true: a pass run again after a partly failed one never duplicates a child.
// Each child is written under an idempotency key made of the parent's rid, the piece's position
// and a digest of the piece, so a retry returns the child already written and its link is found
// already there. The parent's status change requires the parent to be still active, so a parent
// that was forgotten or consolidated meanwhile is left as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

inline constexpr std::size_t kSplitPieceBytes = 280;
inline constexpr std::size_t kSplitMaxPieces = 40;
inline constexpr double kSplitChildImportanceCap = 0.7;
inline constexpr double kSplitChildCertainty = 0.8;
// A child write refused with Backpressure is tried again after each wait, at most this many times.
inline constexpr int kSplitBackpressureRetries = 200;
inline constexpr std::chrono::milliseconds kSplitBackpressureWait{50};

struct SplitReport {
  bool dry_run = true;
  std::uint64_t episodes_scanned = 0;      // long enough and cut into two or more pieces
  std::uint64_t episodes_split = 0;        // parents marked consolidated (0 in a dry run)
  std::uint64_t atomic_facts_created = 0;  // dry run: the pieces that would be written
  std::vector<std::string> sample_parent_rids;  // the first 50 qualifying, rid order
  std::vector<std::string> errors;              // in the order met, no cap
};

// The idempotency key of one child: "split:<parent rid>:<piece index>:<16 hex digits of the
// piece's FNV-1a>".
[[nodiscard]] std::string split_child_key(std::string_view parent_rid, std::size_t piece_idx, std::string_view piece);

// One pass. A child write refused with Backpressure is waited out (kSplitBackpressureRetries x
// kSplitBackpressureWait at most) before it counts as failed. Per-record failures ("{rid}: decrypt failed: {}", "{rid}: child record failed: {}",
// "{child}: link to {rid} failed: {}") go into `errors`, and an episode with a failed child stays
// active. Database when the selection or a parent's update fails (what was written stays).
// Emits the INFO "mega-blob split pass complete" after every pass. Caller holds no engine lock.
[[nodiscard]] Result<SplitReport> split_oversized_episodes(VelmoraDB& e, bool dry_run, std::uint64_t min_chars);

// The report as JSON, keys in declaration order.
[[nodiscard]] nlohmann::ordered_json split_report_json(const SplitReport& r);

}  // namespace velmoradb
