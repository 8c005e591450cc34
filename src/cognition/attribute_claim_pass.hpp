// The attribute-claim pass: a second harvest of "X is Y" statements from the 500 newest active
// memories, handed to claim ingestion so the claim-level conflict scan sees them. Only the
// think pass runs it, and only on a store whose texts are in the clear (it reads them as
// stored).
//
// Locking: the writer lock only for the memory read; ingest_claim locks per claim, so other
// writes can land between claims. The caller holds no engine lock.
#pragma once

#include <cstdint>

#include "base/error.hpp"

namespace velmoradb {
struct VelmoraDB;
}

namespace velmoradb::cognition {

// How many claims were ingested. Database when the memory read fails (nothing ingested); a
// claim that ingestion refuses is skipped with the WARN event "ingest_attribute_claims:
// skipped a claim" (fields rid, error) and not counted.
[[nodiscard]] Result<std::uint64_t> ingest_attribute_claims(VelmoraDB& e);

}  // namespace velmoradb::cognition
