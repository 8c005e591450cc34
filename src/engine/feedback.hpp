// The learned ranking weights in force (table `learned_weights`, one row with id 1) and their
// JSON form, in which every fitted generation is kept in `learned_weights_history`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/scoring.hpp"

namespace velmoradb {

struct VelmoraDB;

// Loads row 1 under the writer lock (taken here: the caller holds no engine lock). A missing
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

}  // namespace velmoradb
