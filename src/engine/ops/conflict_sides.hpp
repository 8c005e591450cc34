// The sides of a conflict as a settlement retires them: what one side names (a memory, a
// relation, a claim key, or nothing stored), and the tombstoning of a relation side's claims.
// The local resolution and the apply function of a received settlement both settle sides
// through these, so every store retires the same claims at the same settlement time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;
class FieldCipher;
class WriterGuard;

// What one side of a conflict names, decided before anything is written.
enum class ConflictSideKind : std::uint8_t {
  Memory,      // a memories row: forgotten
  Triple,      // a relation (a relate op's target, or a claim id): its live claims tombstoned
  ClaimKey,    // "claim:<s>:<r>:<o>": the live claims of that triple tombstoned
  Absent,      // names nothing stored: nothing left to contradict
};

struct ConflictSide {
  ConflictSideKind kind = ConflictSideKind::Absent;
  std::string key;
  std::string src, dst, rel;  // Triple only
};

// What `key` names here, read under the caller's writer guard. InvalidInput when it names a
// relate op whose payload cannot be read (naming `conflict_id`); Database.
[[nodiscard]] Result<ConflictSide> classify_conflict_side(WriterGuard& w, const FieldCipher* cipher,
                                                        std::string_view conflict_id, const std::string& key);

// Tombstones the claims of a relation side at `settled_at`; nothing for another kind. A relate
// relation (extractor 'manual', which peers replicate) is a last-writer-wins register on its
// created_at: it is tombstoned only when it is not newer than the settlement, and takes the
// settlement's time, so a relate of the triple made elsewhere meanwhile stands or falls by time
// in every order of delivery (a tie goes to the tombstone). An extracted claim, which each store
// derives at its own time, is tombstoned when live. Writer guard held.
[[nodiscard]] Status settle_side_claims(WriterGuard& w, const ConflictSide& side, double settled_at);

// The relation half of settling one side on a peer that replays a settlement: when `key` names
// a relation (a claim id, a relate op's target, or "claim:<s>:<r>:<o>"), its live claims are
// tombstoned as the resolving store tombstoned them, and true; false, with nothing changed, for
// a memory rid (its forget op travels by itself) or a key that names nothing here. Database, and
// InvalidInput for a relate op whose payload cannot be read. A relate relation newer than
// `settled_at` (related again since) stays live, in every order of delivery. Under the
// caller's writer guard.
[[nodiscard]] Result<bool> settle_relation_side(VelmoraDB& e, WriterGuard& w, std::string_view conflict_id,
                                                const std::string& key, double settled_at);

}  // namespace velmoradb
