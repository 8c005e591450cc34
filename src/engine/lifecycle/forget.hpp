// Forget: one memory leaves service at once, as a tombstone.
//
// The row stays in `memories` with consolidation_status 'tombstoned' (its text, metadata,
// embedding and revisions stay too; nothing reverses a tombstone). In the same call its vector
// and chunk vectors are tombstoned in the index, its chunk rows and entity links (table and
// graph) are deleted, its cache entry goes, its active record links become
// broken_source_forgotten / broken_target_forgotten, and one `forget` op tells peers.
//
// The row changes (tombstone, entity mentions, record links) and the op-log row commit together,
// through the forget op's apply function that a peer's replay runs too; the index, cache and
// graph changes follow the commit. A tombstone an older version's forget left without its op
// (tombstone_reason NULL, no `forget` op) is finished by the next forget, which logs the op, so
// peers tombstone the record too.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// True when this call turned a record that was not yet tombstoned into a tombstone, or finished
// the cleanup of a forget an older version left half done; false for an unknown rid or a finished
// tombstone. ForgetDeferredDuringReembed while a reembed cutover holds the gate (nothing
// changed); Database; the errors of the chunk deletion and the op-log writer. Caller holds no
// engine lock.
[[nodiscard]] Result<bool> forget(VelmoraDB& e, std::string_view rid);

// forget with the time stamp given (microseconds since the epoch); no span.
[[nodiscard]] Result<bool> forget_core(VelmoraDB& e, std::string_view rid, std::int64_t updated_at_unix_micros);

}  // namespace velmoradb
