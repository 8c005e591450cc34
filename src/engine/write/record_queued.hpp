// The queued write route: while a reembed cutover holds the ReembedGate a record cannot be
// committed against a stable embedding generation, so a single write stores only one pending
// op-log row `record` carrying the whole record (plus its idempotency claim, its share of the
// namespace importance average and of writes_since_think, all in one transaction) and returns
// the rid at once. The drain writes the memory later under that rid, with a vector from the
// embedder attached at drain time; the caller's vector is never kept.
//
// A queued row is only ever written when an engine-side embedder is attached: without one the
// drain could never re-encode it, and the rid handed back would never become readable.
#pragma once

#include <string>

#include "base/error.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {

struct VelmoraDB;

// Stores `rec` (embedding and chunks unused) as a pending `record` row. Returns the new rid,
// or for a keyed write already committed, that write's rid (nothing written).
// InvalidInput when no engine-side embedder is attached; Backpressure at 10000 pending ops
// (an unkeyed write is refused before the writer lock, a keyed one after its key is
// resolved); IdempotencyConflict; Database; Serialization; Encryption. Holds no gate
// admission. Caller holds no engine lock.
[[nodiscard]] Result<std::string> record_queued(VelmoraDB& e, const PreparedRecord& rec);

}  // namespace velmoradb
