// Weight generations: the history of fitted `LearnedWeights` in `learned_weights_history`
// beside the live row of `learned_weights` that recall reads.
//
// Statuses: "active" (the generation the live row holds; at most one row, since every swap
// first marks the active rows "superseded"), "superseded", "rolled_back" (found worse after its
// swap) and "rejected" (never accepted). A challenger always carries the live generation + 1
// and only a swap moves the live number forward, so "superseded" and "rolled_back" rows are
// final while repeated rejections keep replacing the same row. Nothing deletes rows.
//
// Each writer takes the writer lock itself (caller holds none); the three reads run under the
// guard the caller holds. Every failure is Database.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/scoring.hpp"
#include "engine/learning/learning.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// Supersedes the active row, inserts the challenger's row as "active" with the swap reason
// "held-out improvement", and installs its weights and generation in the live row, all inside
// the savepoint "weight_swap": all or nothing. A failed release is rolled back before the error
// is returned, so the writer connection is never left inside the savepoint.
[[nodiscard]] Status weight_swap(VelmoraDB& e, const LearnedWeights& challenger, const LearningReport& report,
                                 double evidence_watermark);
// Inserts or replaces the challenger's row with status "rejected" and the report's detail as
// its reason; the live row and every other row are untouched.
[[nodiscard]] Status record_weight_generation(VelmoraDB& e, const LearnedWeights& challenger,
                                              const LearningReport& report, double evidence_watermark);
// Overwrites the live row's six weights, updated_at and generation.
[[nodiscard]] Status store_learned_weights(VelmoraDB& e, const LearnedWeights& w);
// The last good weight values under the unchanged live generation, then row `generation`
// marked "rolled_back" (two statements; a failed status update leaves the restored live row).
[[nodiscard]] Status roll_back_generation(VelmoraDB& e, std::int64_t generation, const LearnedWeights& last_good);

// (weights_json, fitted_at) of the "active" row of `generation`, or none.
[[nodiscard]] Result<std::optional<std::pair<std::string, double>>> active_generation_row(WriterGuard& w,
                                                                                         std::int64_t generation);
// weights_json of the newest "active" or "superseded" row below `generation`, or none.
[[nodiscard]] Result<std::optional<std::string>> last_good_weights_row(WriterGuard& w, std::int64_t generation);
// The largest evidence watermark of any row, whatever its status; 0 on an empty history.
[[nodiscard]] Result<double> max_evidence_watermark(WriterGuard& w);

}  // namespace velmoradb
