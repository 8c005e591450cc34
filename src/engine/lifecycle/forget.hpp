// Forget: one memory leaves service at once, as a tombstone.
//
// The row stays in `memories` with consolidation_status 'tombstoned' (its text, metadata,
// embedding and revisions stay too; nothing reverses a tombstone). In the same call its vector
// and chunk vectors are tombstoned in the index, its chunk rows and entity links (table and
// graph) are deleted, its cache entry goes, its active record links become
// broken_source_forgotten / broken_target_forgotten, and one `forget` op tells peers.
//
// Every statement commits by itself, so a failure part-way leaves the tombstone in place with
// the later work undone. A retry finishes it: a tombstone written by forget (tombstone_reason
// NULL) that has no `forget` op yet is treated as unfinished, and the retry runs the cleanup and
// logs the op, so peers tombstone the record too.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

// True when this call turned a record that was not yet tombstoned into a tombstone, or finished
// the cleanup of a forget that failed part-way; false for an unknown rid or a finished
// tombstone. ForgetDeferredDuringReembed while a reembed cutover holds the gate (nothing
// changed); Database; the errors of the chunk deletion and the op-log writer. Caller holds no
// engine lock.
[[nodiscard]] Result<bool> forget(VelmoraDB& e, std::string_view rid);

// forget with the time stamp given (microseconds since the epoch); no span.
[[nodiscard]] Result<bool> forget_core(VelmoraDB& e, std::string_view rid, std::int64_t updated_at_unix_micros);

// Test hook: fails the statement group numbered `step` (1 entity links, 2 record links, 3 the
// op) once with Database, to leave a forget half done. 0 clears it.
void fail_forget_step_for_test(int step);

}  // namespace velmoradb
