// Admission into the pool: which records a lane may pool (the request filter), the candidate
// each becomes (its score parts from the cached metadata and the lane's similarity), and the
// two lanes that are admission alone, the vector hits and the importance fallback. Private to
// engine/recall.
//
// This file defines recall_filter, fallback_floors, admit_candidate, admit_candidate_deferred,
// append_admitted, admission_texts and write_deferred_signals (recall.hpp), drop_pool_tail,
// visit_admissible and visit_admissible_rowids (recall_internal.hpp), and the lanes below.
//
// Reads the metadata cache under its read lock (never while SQL runs), the vector index under
// its own, and, for vectors the index does not hold, read connections with the cache's lock
// given back; writes only the pool it is handed. Runs on the recall's thread, or, for the
// pool-free admissions of the full-text and claims lanes, on a lane worker.
//
// Per-thread state: the rid buffers of candidates this thread's recalls dropped
// (drop_pool_tail), which its next admissions take instead of allocating a rid each; at most
// kSpareRidsMax of them, kept for the thread's life (freed when it exits) and never handed to
// another thread. Only a recall's own thread fills its list: a lane worker drops no candidates,
// so it keeps none and its admissions allocate their own.
#pragma once

#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

class PoolSlots;
struct AttemptContext;

// The vector hits whose records the cache holds and the request filter passes, appended to the
// pool in hit order, with similarity 1 - distance (NaN and negatives as 0) and the vector lane's
// bit. Takes the cache's read lock.
void admit_vector_hits(const AttemptContext& ctx, const std::vector<VectorHit>& hits,
                       std::vector<RecallCandidate>& pool);

// The importance-fallback lane: the first kFallbackCap records of the cache's importance walk
// (importance descending, rid ascending, above the lane's importance floor) that pass the
// request filter and are not pooled, admitted through `slots` where their similarity reaches
// the lane's floor, with the fallback bit; reported to the trace. When the index holds every
// collected vector they are scored under the walk's own lock; otherwise the lock is given back
// for the database read and the records are looked up again. Database, Encryption,
// Serialization from that read.
[[nodiscard]] Status admit_fallback(const AttemptContext& ctx, PoolSlots& slots);

}  // namespace velmoradb
