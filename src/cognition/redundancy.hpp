// The redundancy and potential-conflict detector: the 30 newest active memories with a
// plain (hot-tier) vector are compared pair by pair. A pair above 0.85 is redundant, or a
// potential conflict when the two share entities (below 0.98) or differ by two members of one
// exclusive substitution category; a pair in (0.65, 0.85] only counts in the substitution
// form. At most 5 candidates come back, pass one before pass two.
//
// The one detector that writes: each substitution pair is recorded as a conflict (with its
// "conflict_detect" op) unless the pair has a conflict of any status already; conflicts of
// pairs whose candidates were cut stay recorded. No state is kept between calls and no
// cooldown is consulted.
//
// Cold-tier memories hold compressed bytes in the embedding column; read as floats they
// would give arbitrary similarities and record false conflicts, so they take no part.
//
// Locking: the writer lock is taken for the candidate read, per pair for its entity queries
// and per pair for the category lookup, never twice at once; conflict_exists and
// insert_conflict lock by themselves. The caller holds no engine lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cognition/trigger_log.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {
class Connection;
}

namespace velmoradb::cognition {

// Database (the candidate or an entity query failed) or Encryption (a text or vector did not
// open); candidates built so far are dropped, conflicts recorded so far stay. A failed
// conflict check or insert is ignored and the candidate still produced.
[[nodiscard]] Result<std::vector<Trigger>> check_redundancy_triggers(VelmoraDB& e);

struct SubstitutionMatch {
  std::string category;
  std::string token_a;
  std::string token_b;
  bool operator==(const SubstitutionMatch&) const = default;
};

// The first (word only in a, word only in b) pair whose words are active members (confidence
// >= 0.6) of one active exclusive category. Runs on a connection the caller holds under the
// writer lock; a failed lookup counts as no match, so it never fails. `cipher` is the store's
// (learned members and names are sealed lookup values on an encrypted store; nullptr: none).
[[nodiscard]] std::optional<SubstitutionMatch> find_shared_substitution_category(Connection& conn,
                                                                               std::string_view text_a,
                                                                               std::string_view text_b,
                                                                               const FieldCipher* cipher = nullptr);

// The text up to 120 Unicode scalar values, else its first 120 and "…".
[[nodiscard]] std::string trigger_snippet(std::string_view text);

}  // namespace velmoradb::cognition
