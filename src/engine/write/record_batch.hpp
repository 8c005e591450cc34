// Batch recording: many records whose embeddings are known, written in one savepoint.
//
// Stages: (1) check every input, prepare its text and metadata, and settle idempotency keys
// against each other and against earlier writes, writing nothing; (2) under the ReembedGate and
// the writer lock, reserve every vector, then write claims, rows, op-log rows, session links,
// entities and the namespace statistics inside the savepoint "batch_record", publish the
// vectors and update the metadata cache; (3) with the writer lock released, update the graph
// index, log the extraction audits and ingest rule-based relation claims.
//
// What must stay true: the database sees the batch as one unit (a failure before the savepoint
// is released leaves no row of it and withdraws every reserved vector), and the whole batch
// must fit into the vector delta at once, so a batch with more new records than the delta's
// limit is refused up front instead of failing with a retry that could never succeed.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "engine/write/record.hpp"

namespace velmoradb {

struct VelmoraDB;

// One rid per input, in input order. InvalidEmbedding, InvalidScalar, ProvenanceInconsistent
// (detail prefixed "inputs[i]: "), InvalidIdempotencyKey, IdempotencyConflict,
// BatchDeferredDuringReembed (unless every position repeats an earlier keyed write),
// InvalidInput (more new records than VELMORADB_DELTA_MAX), Backpressure (the delta has no room
// now), Serialization, Encryption, Database. Caller holds no engine lock.
[[nodiscard]] Result<std::vector<std::string>> record_batch(VelmoraDB& e, std::span<const RecordInput> inputs);

}  // namespace velmoradb
