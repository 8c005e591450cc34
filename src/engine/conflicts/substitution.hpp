// Substitution categories: named sets of mutually exclusive terms (PostgreSQL vs MySQL). Two
// memories that differ only by naming different members of one category state incompatible
// facts. The built-in set is seeded at every open (conflict_seed.hpp); callers add members and
// strip a category back to its built-in members; reclassification promotes and learns members.
//
// Member provenance ranks 'seed' 3 > 'user_confirmed' (and any other stored text) 2 >
// 'llm_suggested' 1. An upsert overwrites a stored member only with a strictly higher rank, so a
// built-in member is never overwritten and never removed by a reset. 'seed' is the store's own
// source: callers may teach only as 'llm_suggested' (enters pending) or 'user_confirmed'.
//
// No operation spans a transaction: each statement (the upsert's and ensure's two together)
// takes the writer lock by itself, so the caller holds no engine lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/store/hlc.hpp"

namespace velmoradb {

struct VelmoraDB;

struct SubstitutionCategory {
  std::string id;
  std::string name;
  std::string conflict_mode;
  std::string status;
  std::int64_t member_count = 0;  // members whose status is 'active'
};

struct SubstitutionMember {
  std::string id;
  std::string category_name;
  std::string token_normalized;
  std::string token_display;
  double confidence = 0.0;
  std::string source;
  std::string status;
};

// The words of a memory text: split at white space, non-alphanumeric characters trimmed from
// both ends of each piece (inner ones stay), lower-cased; empty pieces dropped; each word once,
// in ascending byte order.
[[nodiscard]] std::vector<std::string> word_set(std::string_view text);

// 3 for "seed", 1 for "llm_suggested", 2 for every other text.
[[nodiscard]] int source_rank(std::string_view source);

// Inserts the member, or overwrites the stored one when `source` ranks strictly higher. True
// exactly when a new row was inserted. Database on a failing insert.
[[nodiscard]] Result<bool> upsert_substitution_member(VelmoraDB& e, std::string_view category_id,
                                                      std::string_view token_normalized,
                                                      std::string_view token_display, double confidence,
                                                      std::string_view source, double now, const HlcBytes& hlc,
                                                      std::string_view origin_actor);

// The id of the category of this name, creating it (with `status`) when missing; is_new tells
// which. An existing category keeps its id, status and times. Database.
[[nodiscard]] Result<std::pair<std::string, bool>> ensure_substitution_category(VelmoraDB& e, std::string_view name,
                                                                                std::string_view status, double now,
                                                                                const HlcBytes& hlc,
                                                                                std::string_view origin_actor);

// (category id, category name) of some category in which `token` is an active member; the
// category's own status is not consulted. Failures read as nothing.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> find_token_category(VelmoraDB& e,
                                                                                     std::string_view token);

// The members of the named category (every status), highest confidence first, then by
// token; empty for an unknown name. Database.
[[nodiscard]] Result<std::vector<SubstitutionMember>> substitution_members(VelmoraDB& e,
                                                                           std::string_view category_name);
// Every category, by name, with its active member count. Database.
[[nodiscard]] Result<std::vector<SubstitutionCategory>> substitution_categories(VelmoraDB& e);

struct LearnedTerm {
  std::string term;
  double confidence = 0.0;
};
// Creates the category when missing ("category_create" op), upserts each term (lower-cased
// lookup form, display as given), appends one "member_add" op, and returns how many members
// were new. InvalidInput, with nothing written, for a source other than "llm_suggested" and
// "user_confirmed" or a confidence outside [0, 1]; Database and the op-log writer's errors
// (what was written before stays).
[[nodiscard]] Result<std::uint64_t> learn_category_members(VelmoraDB& e, std::string_view category_name,
                                                           const std::vector<LearnedTerm>& members,
                                                           std::string_view source);

// Deletes the category's members that did not come from the seed, appends "category_reset",
// and returns how many went. NotFound ("category: <name>") for an unknown name, with no op;
// Database; the op-log writer's errors.
[[nodiscard]] Result<std::uint64_t> reset_category_to_seed(VelmoraDB& e, std::string_view category_name);

}  // namespace velmoradb
