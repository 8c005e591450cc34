// Reclassification: the caller corrects a conflict's type (the priority follows), and the
// correction teaches the substitution categories. From the words by which the two memories
// differ it confirms members both sides already name, adds a single new word to a category the
// other side's word belongs to, or, when the same pair of words was seen in an earlier
// reclassification, creates a provisional category from the pair.
//
// No transaction spans the call; each statement takes the writer lock itself, so the caller
// holds no engine lock. What was learned before a failure stays learned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct LearnedMember {
  std::string token;
  std::string category_name;
  bool is_new = false;  // a new member row; false when an existing row was promoted or overwritten
};

struct ReclassifyOutcome {
  std::string conflict_id;
  std::string old_type;
  std::string new_type;  // exactly as passed
  std::vector<LearnedMember> learned_members;
  std::optional<std::string> category_created;
};

// Any status is accepted; new_type is stored as given with the priority of the type it names
// (low for a text that names none). NotFound "conflict: <id>" with nothing written; Database,
// Encryption (reading the memories) and the op-log writer's errors.
[[nodiscard]] Result<ReclassifyOutcome> reclassify_conflict(VelmoraDB& e, std::string_view conflict_id,
                                                            std::string_view new_type);

// The earlier "conflict_reclassify" ops whose differences hold both words, each word matched
// exactly against the words of diff_a and diff_b. Payloads are read after unsealing. Never
// fails: a failure counts 0.
[[nodiscard]] std::uint64_t count_reclassify_ops_for_pair(VelmoraDB& e, std::string_view a, std::string_view b);

}  // namespace velmoradb
