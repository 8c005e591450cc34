// Admission into the pool: which records a lane may pool (the request filter), the candidate
// each becomes (its score parts from the cached metadata and the lane's similarity), and the
// two lanes that are admission alone, the vector hits and the importance fallback. Private to
// engine/recall.
//
// This file defines recall_filter, fallback_floors, admit_candidate, admit_candidate_deferred,
// append_admitted, admission_texts and write_deferred_signals (recall.hpp), and what is declared
// below: the lanes, the early admission the lanes beside the search build, the admissible
// visits and drop_pool_tail.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/recall/recall.hpp"
#include "vector/chunk.hpp"

namespace velmoradb {

class PoolSlots;
struct AttemptContext;
struct RecordMeta;
struct VelmoraDB;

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

// The candidates a lane admitted from what it collected before it met the pool (beside the
// vector search, where the pool is not known yet): one for each collected record the lane
// would admit if no other lane had pooled it, in collection order. The lane's pool part keeps
// those whose rid is not pooled. Not complete when it was not built or its vector read failed:
// the pool part then admits the records not pooled itself, as it would have, failing as it
// would have (the early read covered pooled records too, whose vectors the lane never needs).
struct EarlyAdmission {
  bool complete = false;
  std::vector<std::uint32_t> at;  // positions in the collection, ascending
  std::vector<RecallCandidate> candidates;
};

// Calls `visit(idx, entry, similarity)`, in order, for each of `rids` whose record the metadata
// cache holds, passes the request filter and has a stored vector; `similarity` is that vector's
// cosine with the query. The entries are looked up first, in a loop of lookups alone, so that
// the cache misses of a large map overlap. `visit` runs under the cache's read lock. Errors of
// the vector read (load_candidate_vectors), before any visit. Takes a read connection, then
// the cache's read lock; the caller holds neither.
[[nodiscard]] Status visit_admissible(VelmoraDB& e, const RecallQuery& q, const std::vector<std::string>& rids,
                                      const std::function<void(std::size_t, const RecordMeta&, double)>& visit);
// The same visit, in the same order with the same similarities, for records known by their
// rowids too (rowids[idx] names rids[idx]; `visit` is given the cache's own rid): the entries
// are found through the cache's rowid slots and, when the vector index holds every vector
// they need, each vector is scored where the index holds it, without a copy and without a
// lookup of the rid in the cache's map; otherwise as visit_admissible. `visit` runs under the
// cache's read lock. Same errors and locks as visit_admissible.
[[nodiscard]] Status visit_admissible_rowids(
    VelmoraDB& e, const RecallQuery& q, std::span<const std::int64_t> rowids, const std::vector<std::string>& rids,
    const std::function<void(std::size_t, std::string_view, const RecordMeta&, double)>& visit);

// Keeps the first `keep` candidates of the pool; the rid buffers of the others go to this
// thread's spares, for the candidates its next admissions build.
void drop_pool_tail(std::vector<RecallCandidate>& pool, std::size_t keep);

}  // namespace velmoradb
