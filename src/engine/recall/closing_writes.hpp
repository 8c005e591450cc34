// The closing writes' applier: the pass that writes what recalls queued in ClosingWrites
// (state/closing_writes_queue.hpp, which the engine value holds) to the store, under the writer lock.
#pragma once

#include "engine/recall/state/closing_writes_queue.hpp"

namespace velmoradb {

struct VelmoraDB;
class WriterGuard;

// Applies everything queued, with the writer held: one transaction for the lot, each batch's
// impressions, then its reinforcements, then its demand. Failures follow the recall's rules:
// impressions and demand errors are dropped, each failed reinforcement is the WARN event
// "reinforce failed; recall unaffected"; a transaction SQLite gave up fails what it held.
// The cache took every queued reinforcement already, so one that does not reach the database
// (a failed begin or commit loses them all; a record's failed UPDATE loses its own) leaves the
// cache ahead of the file: the pass then emits the ERROR event "closing writes lost; cache
// ahead of the database until reopen" (fields batches, reinforcements, and sqlite_code when
// SQLite reported the failure) and marks the engine degraded (DegradedCause::ClosingWrites).
// An exception (out of memory) is reported the same way and goes on to the caller.
void apply_closing_writes(VelmoraDB& e, WriterGuard& w);

}  // namespace velmoradb
