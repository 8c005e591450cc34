// Conflict detection over relations and claims.
//
//  - The edge-level scan (scan_conflicts_bounded): a subject with several live objects for a
//    single-valued or preference relation; the records behind two objects are the target rids
//    of their newest "relate" ops. Also two consolidations that consumed one source memory.
//  - The claim-level scan (scan_claim_conflicts): two live positive asserted/reported claims
//    of one subject, relation and namespace with different objects, weighed against the
//    relation's policy and the validity windows; then claims held both positively and
//    negatively.
//  - check_relate_conflicts: the edge rule for one received relation.
//
// The scans keep no state between runs. Collection holds the writer lock only while its
// queries run; every later step (settled test, exists test, insert) takes it by itself, so the
// caller holds no engine lock. Relate payloads are read after unsealing, so an encrypted store
// finds the same records as a clear one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/conflicts/conflict.hpp"

namespace velmoradb {

struct VelmoraDB;
class Connection;
class FieldCipher;
class WriterGuard;

// identity_fact for age, email, phone, spouse, birthday, lives_in, works_at, hometown,
// full_name; preference for likes, prefers, favorite, dislikes; Minor (not scanned) otherwise.
[[nodiscard]] ConflictType relation_cardinality(std::string_view relation);

// The target rid of the newest (by hlc) "relate" op whose payload has this src, dst and
// rel_type; nothing when there is none. Payloads are unsealed with `cipher` when given; a row
// whose payload cannot be opened or parsed counts as not matching. Runs on the connection the
// caller holds under the writer lock; Database when the query fails.
[[nodiscard]] Result<std::optional<std::string>> latest_relate_source(Connection& conn, const FieldCipher* cipher,
                                                                      std::string_view subject,
                                                                      std::string_view object,
                                                                      std::string_view relation);

// True when the pair must not be flagged: the keys are equal, a selected active supersedes link
// joins them either way, or either key names a memory that is not active. Keys naming no memory
// never settle a pair by themselves. Database (a status that is not text too).
[[nodiscard]] Result<bool> pair_already_settled(VelmoraDB& e, std::string_view key_a, std::string_view key_b);
[[nodiscard]] Result<bool> pair_already_settled(WriterGuard& w, std::string_view key_a, std::string_view key_b);

// The edge-level scan: at most `limit` relation conflicts (consolidation conflicts are not
// bounded), edge conflicts first. Database; the errors of insert_conflict (conflicts inserted
// before stay).
[[nodiscard]] Result<std::vector<Conflict>> scan_conflicts_bounded(VelmoraDB& e, std::uint64_t limit);
// scan_conflicts_bounded with the limit 50.
[[nodiscard]] Result<std::vector<Conflict>> scan_conflicts(VelmoraDB& e);

// The 29 relations the claim scan treats as single-valued.
[[nodiscard]] const std::vector<std::string_view>& exclusive_claim_relations();

// The claim-level scan: at most `limit` conflicts, each of type identity_fact with the priority
// the scan decided (the op for peers carries the default). Closes the open validity window of
// an older claim that a newer one has succeeded. Database; the errors of insert_conflict.
[[nodiscard]] Result<std::vector<Conflict>> scan_claim_conflicts(VelmoraDB& e, std::uint64_t limit);

// Conflicts between the record behind a received relation (`source`, else its newest relate
// op) and the record behind every other live object of the subject and relation. Database; the
// errors of insert_conflict.
[[nodiscard]] Result<std::vector<Conflict>> check_relate_conflicts(VelmoraDB& e, std::string_view subject,
                                                                   std::string_view object, std::string_view relation,
                                                                   const std::optional<std::string>& source);

}  // namespace velmoradb
