// The learned ranking weights in force (table `learned_weights`, one row with id 1) and their
// JSON form, in which every fitted generation is kept in `learned_weights_history`; explicit
// feedback on recalled memories (`recall_feedback`) and rejections of served results, which
// become ranking labels bound to the recall impression that served the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"

namespace velmoradb {

struct VelmoraDB;

// Loads row 1 in one statement on a read connection (VelmoraDB::read_conn, whose rules apply:
// the writer on a store without a read pool), so that it reads one committed state of the row
// and, inside a recall, does not wait for a writer; the caller holds no engine lock. A missing
// row gives the defaults with generation 0; a non-finite weight its default, a finite one
// clamped into its bounds; the generation as stored. Database on a failed read or a column of
// the wrong storage type.
[[nodiscard]] Result<LearnedWeights> learned_weights(VelmoraDB& e);

// Compact JSON object with the seven fields in declaration order (shortest round-trip numbers;
// a non-finite weight as null).
[[nodiscard]] std::string learned_weights_to_json(const LearnedWeights& w);
// An object holding each of the seven keys exactly once (other keys skipped), or an array of
// exactly seven values in field order. Serialization with the reason otherwise.
[[nodiscard]] Result<LearnedWeights> learned_weights_from_json(std::string_view text);

// The caller's verdict on one recalled memory. Only "relevant" and "irrelevant" (exact bytes)
// are accepted; any other text is InvalidInput and nothing is written, so a typo can never
// count as a positive label. Writes one `recall_feedback` row (on an encrypted store the query
// text and vector are sealed like memory text and vectors), adds 1 to `feedback_count`, then
// binds an "explicit" label of weight 1.0 (polarity -1 for "irrelevant", else 1) to the rid's
// newest impression of the last 7 days; the label's outcome is ignored. Database when the
// insert or the count fails (an inserted row stays when only the count fails), Encryption.
// Caller holds no engine lock.
struct FeedbackInput {
  std::string rid;
  std::string feedback;
  std::optional<std::string> query_text;
  std::optional<std::vector<float>> query_embedding;
  std::optional<double> score_at_retrieval;
  std::optional<std::int32_t> rank_at_retrieval;
};
[[nodiscard]] Status recall_feedback(VelmoraDB& e, const FeedbackInput& in);

// A "rejected_refine" label (polarity -1, weight 0.5) on each rid's newest impression of the
// last 7 days, in list order; the number of labels written. Rids never served (or only longer
// ago) and rids already rejected for that impression do not count. The first Database error
// ends the loop; labels written before it stay. Caller holds no engine lock.
[[nodiscard]] Result<std::uint64_t> reject_recalled(VelmoraDB& e, const std::vector<std::string>& rids);

}  // namespace velmoradb
