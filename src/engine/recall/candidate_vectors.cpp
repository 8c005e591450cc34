/*
 * Gathers the stored vectors of a set of rids into one flat float buffer, with an offset and a
 * length for each rid position. A load starts with every position absent, fills what the in-memory
 * index holds, then reads the positions still missing from the database. The index is passed over
 * while a re-embed is in flight, and that check can be remembered per thread for the length of a
 * scope. A separate path scores vectors inside the index without copying them.
 */
#include "engine/recall/candidate_vectors.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "base/scoring.hpp"
#include "engine/background/state/reembed_state.hpp"
#include "engine/engine.hpp"
#include "engine/index/indices.hpp"
#include "engine/index/search_state.hpp"
#include "vector/delta_index.hpp"

namespace velmoradb {
namespace {

// Whether load_candidate_vectors may answer from the vector index (set_index_vectors_for_test).
std::atomic<bool> g_index_vectors{true};

// This thread's ReembedReadOnce scopes: how deep they nest, and the one read they answer from
// (the engine it was made on; null while nothing was read in the outermost scope).
struct ReembedRead {
  int depth = 0;
  const VelmoraDB* engine = nullptr;
  bool in_flight = false;
};
thread_local ReembedRead t_reembed_read;

bool reembed_running(VelmoraDB& e) {
  ReembedRead& memo = t_reembed_read;
  // Outside a ReembedReadOnce scope nothing is remembered, and each call reads the database again.
  if (memo.depth == 0) return reembed_in_flight(*e.read_conn()).has_value();
  if (memo.engine == &e) return memo.in_flight;
  const bool in_flight = reembed_in_flight(*e.read_conn()).has_value();
  // The first engine read in the scope keeps the memo; another engine's answer is not kept.
  if (memo.engine == nullptr) {
    memo.engine = &e;
    memo.in_flight = in_flight;
  }
  return in_flight;
}

// The stored vectors of `rids` (strings or views), from the index where it holds them.
template <typename Key>
Result<CandidateVectors> load_vectors(VelmoraDB& e, std::span<const Key> rids) {
  CandidateVectors out = absent_vectors(rids.size());
  if (rids.empty()) return out;
  // Holding the shared pointer keeps this snapshot's index alive for the whole fill, even if the
  // engine moves on to a newer search state.
  const std::shared_ptr<const SearchState> snap = e.current_search_state();
  const std::vector<std::size_t> unread =
      index_vectors_usable(e, *snap) ? fill_from_index(*snap->index, rids, out) : every_position(rids.size());
  if (Status st = fill_from_database(e, rids, unread, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

// A rid that neither source fills keeps kAbsent as its offset. That differs from a stored blob too
// short for one float, which gets a real offset and length 0.
CandidateVectors absent_vectors(std::size_t n) {
  CandidateVectors out;
  out.offsets.assign(n, CandidateVectors::kAbsent);
  out.lengths.assign(n, 0);
  return out;
}

ReembedReadOnce::ReembedReadOnce() : outermost_(t_reembed_read.depth == 0) { ++t_reembed_read.depth; }

ReembedReadOnce::~ReembedReadOnce() {
  --t_reembed_read.depth;
  // Only the outermost scope clears the memo, so nested scopes share one answer and the next
  // outermost scope reads afresh. The state is thread-local, so a scope must end on the thread
  // that began it.
  if (outermost_) t_reembed_read = ReembedRead{};
}

bool index_vectors_usable(VelmoraDB& e, const SearchState& snap) {
  // The re-embed check comes last because it may cost a database read, which a missing index or a
  // cleared flag makes needless. Relaxed order is enough, as the flag publishes no other data.
  return snap.index && g_index_vectors.load(std::memory_order_relaxed) && !reembed_running(e);
}

template <typename Key>
std::vector<std::size_t> fill_from_index(const DeltaIndex& index, std::span<const Key> rids, CandidateVectors& out) {
  std::vector<std::size_t> offsets;
  index.copy_live_vectors(rids, out.values, offsets);
  std::vector<std::size_t> unread;
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    if (offsets[idx] == DeltaIndex::kNoVector) {
      // Positions, not rids, are returned: with three rids and only the middle one missing from
      // the index, the result is {1}, which fill_from_database takes as its work list.
      unread.push_back(idx);
    } else {
      out.offsets[idx] = offsets[idx];
      out.lengths[idx] = index.dim();
    }
  }
  return unread;
}
// The template's body lives in this source file, so both key types that callers in other files use
// are instantiated here; a new key type needs its own line.
template std::vector<std::size_t> fill_from_index(const DeltaIndex&, std::span<const std::string>, CandidateVectors&);
template std::vector<std::size_t> fill_from_index(const DeltaIndex&, std::span<const std::string_view>,
                                                  CandidateVectors&);

std::vector<double> similarities_in_index(const DeltaIndex& index, std::span<const std::string_view> keys,
                                          std::span<const float> query) {
  std::vector<double> sims;
  index.visit_live_vectors(keys, [&](std::span<const std::span<const float>> live) {
    // All or nothing: one missing vector leaves the result empty, and the callers take that as the
    // signal to read from the database. No keys also gives an empty result, so callers deal with
    // that case first.
    if (std::any_of(live.begin(), live.end(), [](std::span<const float> v) { return v.empty(); })) return;
    sims.resize(live.size());
    cosine_similarities(query.data(), query.size(), live, sims);
  });
  return sims;
}

std::vector<std::size_t> every_position(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

template <typename Key>
Status fill_from_database(VelmoraDB& e, std::span<const Key> rids, const std::vector<std::size_t>& unread,
                          CandidateVectors& out) {
  // Reads in chunks of at most kInChunk rids; a failed chunk ends the fill with its error, leaving
  // earlier chunks already written to out.
  for (std::size_t begin = 0; begin < unread.size(); begin += kInChunk) {
    const std::size_t n = std::min(kInChunk, unread.size() - begin);
    std::vector<std::string> part;
    part.reserve(n);
    for (std::size_t idx = begin; idx < begin + n; ++idx) part.emplace_back(rids[unread[idx]]);
    auto batch = load_embeddings_batch(e, part);
    if (!batch) return std::unexpected(batch.error());
    for (std::size_t idx = begin; idx < begin + n; ++idx) {
      auto it = batch->find(part[idx - begin]);
      // A rid without a stored embedding is no error; its position stays absent.
      if (it == batch->end()) continue;
      const Bytes& blob = it->second.first;
      const std::size_t count = blob.size() / 4;  // a remainder of fewer than 4 bytes is ignored
      // The offset is taken before the buffer grows. With 8 floats already held and a 16-byte
      // blob, the offset is 8, the length 4 and the buffer grows to 12. Offsets are kept rather
      // than pointers because growing may move the buffer.
      out.offsets[unread[idx]] = out.values.size();
      out.lengths[unread[idx]] = count;
      out.values.resize(out.values.size() + count);
      // Copied as bytes, since the blob need not be aligned for float; the count check avoids
      // handing memcpy a null pointer when there is nothing to copy.
      if (count > 0) std::memcpy(out.values.data() + out.offsets[unread[idx]], blob.data(), count * 4);
    }
  }
  return {};
}
template Status fill_from_database(VelmoraDB&, std::span<const std::string>, const std::vector<std::size_t>&,
                                   CandidateVectors&);
template Status fill_from_database(VelmoraDB&, std::span<const std::string_view>, const std::vector<std::size_t>&,
                                   CandidateVectors&);

Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, const std::vector<std::string>& rids) {
  return load_vectors(e, std::span<const std::string>(rids));
}

Result<CandidateVectors> load_candidate_vectors(VelmoraDB& e, std::span<const std::string_view> rids) {
  return load_vectors(e, rids);
}

// Each vector is copied out, so the map does not depend on the flat buffer. Rids without a vector
// get no entry, and a repeated rid ends as one.
Result<std::unordered_map<std::string, std::vector<float>>> load_candidate_embeddings(VelmoraDB& e,
                                                                                     const std::vector<std::string>& rids) {
  auto vectors = load_candidate_vectors(e, rids);
  if (!vectors) return std::unexpected(vectors.error());
  std::unordered_map<std::string, std::vector<float>> out;
  out.reserve(rids.size());
  for (std::size_t idx = 0; idx < rids.size(); ++idx) {
    if (!vectors->has(idx)) continue;
    const std::span<const float> v = vectors->at(idx);
    out.insert_or_assign(rids[idx], std::vector<float>(v.begin(), v.end()));
  }
  return out;
}

// The switch is process-wide: it affects every engine and thread, and stays as set until the next
// call.
void set_index_vectors_for_test(bool use_index) { g_index_vectors.store(use_index); }

}  // namespace velmoradb
