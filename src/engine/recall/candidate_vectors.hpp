// Loading the stored vectors of candidates: from the vector index where it holds them live,
// from the database otherwise. Private to engine/recall.
//
// This file defines load_candidate_vectors, load_candidate_embeddings and
// set_index_vectors_for_test (recall.hpp) and what is declared below: the view overload of
// load_candidate_vectors and the pieces a lane uses to score vectors in place or to load only
// part of a collection itself (the importance-fallback lane, admission.cpp).
//
// Reads only: the current search snapshot's index under its own read lock, and read
// connections for the database reads (the caller holds no engine lock). Runs on whatever
// thread calls it, a lane worker included; keeps no state but the test switch and, while a
// ReembedReadOnce lives on the thread, that thread's one read of the reembed state.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "engine/recall/recall.hpp"

namespace velmoradb {

class DeltaIndex;
struct SearchState;
struct VelmoraDB;

// SQLite refuses more than 32766 bound parameters in one statement; IN-lists are read in
// chunks well below that so that no store size can fail a recall, each through a cached
// statement of a fixed width (in_list_width).
inline constexpr std::size_t kInChunk = kInListMaxWidth;

// `n` positions, none with a vector yet.
[[nodiscard]] CandidateVectors absent_vectors(std::size_t n);

// Whether the snapshot's index may answer for the stored vectors: it has one, the test switch
// allows it, and no reembed is in flight (the rows may then hold vectors of the new space that
// the index does not).
[[nodiscard]] bool index_vectors_usable(VelmoraDB& e, const SearchState& snap);

// While one lives on a thread, index_vectors_usable reads an engine's stored reembed state at
// most once and answers that thread's later calls for the same engine from that read. One
// recall attempt (and the lane work it hands a worker) loads candidates' vectors several
// times, and each read of the state is a read transaction of its own. A reembed that starts
// meanwhile is seen by the next attempt, as it would be had it started just after a single
// read. Scopes nest: an inner one answers from the outermost one's read. Not movable; the
// thread that made it ends it.
class ReembedReadOnce {
 public:
  ReembedReadOnce();
  ~ReembedReadOnce();
  ReembedReadOnce(const ReembedReadOnce&) = delete;
  ReembedReadOnce& operator=(const ReembedReadOnce&) = delete;

 private:
  bool outermost_;
};

// Copies the vectors the index holds live into `out` (whose positions match `rids`); returns
// the positions it could not answer. Key: std::string or std::string_view.
template <typename Key>
[[nodiscard]] std::vector<std::size_t> fill_from_index(const DeltaIndex& index, std::span<const Key> rids,
                                                       CandidateVectors& out);

// The query's cosine with each key's vector, scored where the index holds the vectors (under
// its read lock, no copy); empty when a key has no live vector there.
[[nodiscard]] std::vector<double> similarities_in_index(const DeltaIndex& index, std::span<const std::string_view> keys,
                                                        std::span<const float> query);

// 0, 1, ..., n - 1: every position of a candidate list, for a read that goes to the database.
[[nodiscard]] std::vector<std::size_t> every_position(std::size_t n);

// Reads the stored vectors of the positions `unread` of `rids` from the database into `out`,
// in chunks of at most kInChunk rids. Database, Encryption, Serialization. Key: std::string or
// std::string_view.
template <typename Key>
[[nodiscard]] Status fill_from_database(VelmoraDB& e, std::span<const Key> rids, const std::vector<std::size_t>& unread,
                                        CandidateVectors& out);

// load_candidate_vectors for rids the caller keeps alive (views), with the same answers.
[[nodiscard]] Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, std::span<const std::string_view> rids);

}  // namespace velmoradb
