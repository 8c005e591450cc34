#include "vector/delta_index.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <system_error>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/decimal.hpp"
#include "base/threads.hpp"
#include "base/diag.hpp"
#include "base/scratch.hpp"
#include "vector/kernels.hpp"

// Per-thread state, on each thread that searches the index or reads its vectors (a recall's
// thread, a lane worker), kept from one call to the next so that a warm call allocates little:
// search's graph hits and merged hit list, copy_live_vectors' key views, and visit_live_vectors'
// span list with its in-use flag (a visit started from inside another on this thread gets a list
// of its own; the flag drops when the visit ends, also on a throw). Each list is given back by
// trim_scratch at its next use once one large call grew it past kScratchKeep elements, so until
// then the thread holds what that call needed; freed at thread exit. The views and spans are dead
// once their call returns and are never read again.
namespace velmoradb {
namespace {

constexpr std::string_view kDeltaTarget = "velmoradb::vector::delta_index";
constexpr std::string_view kWorkerTarget = "velmoradb::engine::materializer";

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Indexes of the entries whose publish has completed, in list order.
std::vector<std::size_t> published_entries(const std::vector<DeltaEntry>& entries) {
  std::vector<std::size_t> published;
  published.reserve(entries.size());
  for (std::size_t idx = 0; idx < entries.size(); ++idx) {
    if (entries[idx].published) published.push_back(idx);
  }
  return published;
}

// Index of the winning entry per key among `candidates` (indexes into `entries`, in list
// order): the largest seq, the earlier entry on equal seq. Winners come back in the list
// order of their first appearance.
std::vector<std::size_t> resolve_winners(const std::vector<DeltaEntry>& entries, const std::vector<std::size_t>& candidates) {
  std::unordered_map<std::string_view, std::size_t> slot_of;
  slot_of.reserve(candidates.size());
  std::vector<std::size_t> winners;
  winners.reserve(candidates.size());
  for (const std::size_t idx : candidates) {
    const DeltaEntry& e = entries[idx];
    const auto [it, inserted] = slot_of.try_emplace(e.rid, winners.size());
    if (inserted) {
      winners.push_back(idx);
    } else if (e.seq > entries[winners[it->second]].seq) {
      winners[it->second] = idx;
    }
  }
  return winners;
}

// A search hit whose key is still a view (see DeltaIndex::search), with the order key of its
// distance.
struct KeyHit {
  std::string_view key;
  std::int64_t order;
  double distance;
};

// collapse_chunk_hits over views: only the records answered get a string. Keys in the list
// are distinct, so a record can repeat only through a chunk key: while none is met, each hit is
// a record of its own and no set of the records seen is needed.
std::vector<VectorHit> collapse_key_hits(const std::vector<KeyHit>& hits, std::size_t limit) {
  std::vector<VectorHit> out;
  const std::size_t wanted = std::min(limit, hits.size());
  out.reserve(wanted);
  std::size_t plain = 0;
  while (plain < wanted && split_chunk_key(hits[plain].key).rid.size() == hits[plain].key.size()) ++plain;
  for (std::size_t idx = 0; idx < plain; ++idx) out.push_back(VectorHit{std::string(hits[idx].key), hits[idx].distance, 0});
  if (plain == wanted) return out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(wanted);
  for (std::size_t idx = 0; idx < plain; ++idx) seen.insert(hits[idx].key);
  for (std::size_t idx = plain; idx < hits.size() && out.size() < limit; ++idx) {
    const ChunkKeyParts parts = split_chunk_key(hits[idx].key);
    if (!seen.insert(parts.rid).second) continue;
    out.push_back(VectorHit{std::string(parts.rid), hits[idx].distance, parts.chunk_idx});
  }
  return out;
}

}  // namespace

std::uint64_t parse_unsigned_setting(const char* value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  return parse_unsigned(value, std::numeric_limits<std::uint64_t>::max(), PlusSign::Allow).value_or(fallback);
}

DeltaIndex::DeltaIndex(HnswIndex graph, std::size_t max_entries, std::uint64_t max_dirty_age_secs)
    : dim_(graph.dim()),
      delta_max_(max_entries),
      max_dirty_age_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(max_dirty_age_secs, std::numeric_limits<std::int64_t>::max() / 1000000000))),
      cold_(std::make_shared<const HnswIndex>(std::move(graph))) {
  entries_.reserve(std::min<std::size_t>(max_entries, 4096));
}

DeltaIndex::~DeltaIndex() {
  // The fold's thread drops its own reference last: when that was the index's last one, the
  // index ends on that thread, which cannot join itself and is about to end anyway (its result
  // is set by then, so it is still logged when it failed).
  if (carried_thread_.joinable() && carried_thread_.get_id() == std::this_thread::get_id()) carried_thread_.detach();
  join_carried(true);
}

void DeltaIndex::finish_carried() {
  std::lock_guard<std::mutex> lk(carried_mutex_);
  join_carried(true);
}

std::shared_ptr<DeltaIndex> DeltaIndex::create(HnswIndex graph, std::size_t max_entries,
                                               std::uint64_t max_dirty_age_secs) {
  return std::shared_ptr<DeltaIndex>(new DeltaIndex(std::move(graph), max_entries, max_dirty_age_secs));
}

void DeltaIndex::signal_if_waiting() {
  std::lock_guard<std::mutex> lk(signal_mutex_);
  if (waiters_ > 0) {
    signalled_ = true;
    signal_cv_.notify_all();
  }
}

void DeltaIndex::signal_refusal() {
  std::lock_guard<std::mutex> lk(signal_mutex_);
  signalled_ = true;
  signal_cv_.notify_all();
}

void DeltaIndex::note_append(bool was_empty, std::size_t count_after) {
  if (was_empty) {
    std::lock_guard<std::mutex> lk(dirty_mutex_);
    dirty_since_ = now();
  }
  if (count_after >= delta_max_ * 80 / 100) signal_if_waiting();
}

Result<bool> DeltaIndex::upsert(std::string_view key, std::span<const float> vector, std::uint64_t seq,
                                bool published) {
  if (vector.size() != dim_) {
    return fail(err::invalid_input(
        fmt::format("embedding dimension mismatch: expected {}, got {}", dim_, vector.size())));
  }
  DeltaEntry entry{std::string(key), std::vector<float>(vector.begin(), vector.end()), kernels::norm_f32(vector), seq,
                   false, published};
  bool was_empty = false;
  std::size_t count_after = 0;
  std::optional<EngineError> refused;
  {
    std::unique_lock lk(entries_mutex_);
    for (const DeltaEntry& e : entries_) {
      if (e.seq == seq && e.rid == key) return false;
    }
    const std::uint64_t held = in_flight_.load(std::memory_order_acquire);
    const std::uint64_t undrained = entries_.size() > held ? entries_.size() - held : 0;
    if (undrained >= delta_max_) {
      refused = err::backpressure(static_cast<std::int64_t>(undrained), static_cast<std::int64_t>(delta_max_),
                                  kBackpressureRetryMs);
    } else {
      was_empty = entries_.empty();
      entries_.push_back(std::move(entry));
      count_after = entries_.size();
    }
  }
  if (refused) {
    signal_refusal();
    return fail(std::move(*refused));
  }
  note_append(was_empty, count_after);
  return true;
}

namespace {

// Entries not held by a running compaction.
std::size_t undrained_of(std::size_t entries, std::uint64_t in_flight) {
  return entries > in_flight ? entries - static_cast<std::size_t>(in_flight) : 0;
}

bool admits(std::size_t undrained, std::size_t count, std::size_t delta_max) {
  if (delta_max == 0) return false;
  return undrained == 0 || (undrained <= delta_max && count <= delta_max - undrained);
}

// A batch's admission: as admits, or beside a running fold (in_flight > 0) up to the backlog
// the next fold takes at once, so that a write does not wait for a fold slower than itself.
bool admits_batch(std::size_t undrained, std::size_t count, std::size_t delta_max, std::uint64_t in_flight) {
  if (admits(undrained, count, delta_max)) return true;
  if (delta_max == 0 || in_flight == 0) return false;
  return undrained + count <= DeltaIndex::kWritesBesideFold * std::max(delta_max, count);
}

}  // namespace

bool DeltaIndex::has_room(std::size_t count) const {
  std::shared_lock lk(entries_mutex_);
  const std::uint64_t in_flight = in_flight_.load(std::memory_order_acquire);
  return admits_batch(undrained_of(entries_.size(), in_flight), count, delta_max_, in_flight);
}

Result<std::optional<std::size_t>> DeltaIndex::reserve_all(std::span<const Reservation> items) {
  for (const Reservation& item : items) {
    if (item.vector.size() != dim_) {
      return fail(err::invalid_input(
          fmt::format("embedding dimension mismatch: expected {}, got {}", dim_, item.vector.size())));
    }
  }
  if (items.empty()) return std::optional<std::size_t>{};
  std::vector<DeltaEntry> fresh;
  fresh.reserve(items.size());
  for (const Reservation& item : items) {
    fresh.push_back(DeltaEntry{std::string(item.key), std::vector<float>(item.vector.begin(), item.vector.end()),
                               kernels::norm_f32(item.vector), item.seq, false, false});
  }
  bool was_empty = false;
  std::size_t count_after = 0;
  std::optional<EngineError> refused;
  {
    std::unique_lock lk(entries_mutex_);
    std::set<std::pair<std::string_view, std::uint64_t>> present;
    for (const DeltaEntry& e : entries_) present.emplace(e.rid, e.seq);
    for (std::size_t idx = 0; idx < items.size(); ++idx) {
      if (!present.emplace(items[idx].key, items[idx].seq).second) return std::optional<std::size_t>{idx};
    }
    const std::uint64_t in_flight = in_flight_.load(std::memory_order_acquire);
    const std::size_t undrained = undrained_of(entries_.size(), in_flight);
    if (!admits_batch(undrained, items.size(), delta_max_, in_flight)) {
      refused = err::backpressure(static_cast<std::int64_t>(undrained), static_cast<std::int64_t>(delta_max_),
                                  kBackpressureRetryMs);
    } else {
      was_empty = entries_.empty();
      for (DeltaEntry& e : fresh) entries_.push_back(std::move(e));
      count_after = entries_.size();
    }
  }
  if (refused) {
    signal_refusal();
    return fail(std::move(*refused));
  }
  note_append(was_empty, count_after);
  return std::optional<std::size_t>{};
}

Status DeltaIndex::make_room(std::size_t count, BackgroundFold& fold) {
  assert(!fold.started() && "delta make_room: the fold of an earlier call is still running");
  {
    std::lock_guard<std::mutex> lk(carried_mutex_);
    join_carried(false);
  }
  while (!has_room(count)) {
    if (!fold.started()) {
      fold.start(shared_from_this());
      fold.wait_until_holding();
      continue;
    }
    // The fold holds its snapshot and still there is no room: wait for it to end, then fold
    // what has been published since.
    auto folded = fold.join();
    if (!folded) return fail(std::move(folded.error()));
    // Nothing published to fold (only reservations of writes still running): more compactions
    // cannot make room now.
    if (*folded == 0) break;
  }
  return {};
}

void DeltaIndex::carry_on(BackgroundFold& fold) {
  if (!fold.started()) return;
  std::lock_guard<std::mutex> lk(carried_mutex_);
  join_carried(true);
  carried_state_ = std::move(fold.state_);
  carried_thread_ = std::move(fold.thread_);
  join_carried(false);
}

void DeltaIndex::join_carried(bool wait) {
  if (!carried_state_) return;
  {
    std::lock_guard<std::mutex> lk(carried_state_->mutex);
    if (!wait && !carried_state_->done) return;
  }
  if (carried_thread_.joinable()) carried_thread_.join();
  const std::shared_ptr<BackgroundFold::State> state = std::move(carried_state_);
  std::lock_guard<std::mutex> lk(state->mutex);
  if (!state->result) {
    diag::emit(diag::Level::Warn, kDeltaTarget, "compaction beside a write failed; the next one retries",
               {diag::f("error", state->result.error().message)});
  }
}

void BackgroundFold::start(std::shared_ptr<DeltaIndex> index) {
  state_ = std::make_shared<State>();
  const auto fold = [state = state_, index] {
    const auto hold = [&state] {
      std::lock_guard<std::mutex> lk(state->mutex);
      state->holding = true;
      state->changed.notify_all();
    };
    Result<std::uint64_t> result = index->compact(hold);
    std::lock_guard<std::mutex> lk(state->mutex);
    state->result = std::move(result);
    state->holding = true;
    state->done = true;
    state->changed.notify_all();
  };
  try {
    thread_ = start_named_thread("velmoradb-fold", fold);
  } catch (const std::system_error&) {
    // No thread to be had: the fold runs here, and the write waits for it as it used to.
    fold();
  }
}

void BackgroundFold::wait_until_holding() {
  std::unique_lock<std::mutex> lk(state_->mutex);
  state_->changed.wait(lk, [this] { return state_->holding; });
}

Result<std::uint64_t> BackgroundFold::join() {
  if (!state_) return std::uint64_t{0};
  if (thread_.joinable()) thread_.join();
  const std::shared_ptr<State> state = std::move(state_);
  std::lock_guard<std::mutex> lk(state->mutex);
  return std::move(state->result);
}

bool DeltaIndex::publish_pending(std::string_view key, std::uint64_t seq) {
  if (publish_fault_ && publish_fault_(key)) {
    withdraw_pending(key, seq);
    return false;
  }
  {
    std::unique_lock lk(entries_mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) {
      return !e.published && e.seq == seq && e.rid == key;
    });
    if (it == entries_.end()) return false;
    it->published = true;
  }
  std::lock_guard<std::mutex> lk(dirty_mutex_);
  if (!dirty_since_) dirty_since_ = now();
  return true;
}

bool DeltaIndex::publish_pending_all(std::span<const std::pair<std::string, std::uint64_t>> pairs) {
  bool all = true;
  // (key, seq) names one entry: reserve_all and upsert refuse a pair the list holds already.
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::uint64_t>& p) const {
      return std::hash<std::string_view>{}(p.first) ^ (std::hash<std::uint64_t>{}(p.second) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::uint64_t>, PairHash> wanted;
  wanted.reserve(pairs.size());
  for (const auto& [key, seq] : pairs) {
    if (publish_fault_ && publish_fault_(key)) {
      withdraw_pending(key, seq);
      all = false;
      continue;
    }
    wanted.emplace(key, seq);
  }
  if (wanted.empty()) return all;
  std::size_t published = 0;
  {
    std::unique_lock lk(entries_mutex_);
    for (DeltaEntry& e : entries_) {
      if (e.published) continue;
      if (wanted.erase({std::string_view(e.rid), e.seq}) == 0) continue;
      e.published = true;
      ++published;
      if (wanted.empty()) break;
    }
  }
  if (!wanted.empty()) all = false;
  if (published > 0) {
    std::lock_guard<std::mutex> lk(dirty_mutex_);
    if (!dirty_since_) dirty_since_ = now();
  }
  return all;
}

bool DeltaIndex::withdraw_pending(std::string_view key, std::uint64_t seq) {
  std::unique_lock lk(entries_mutex_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) { return e.seq == seq && e.rid == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool DeltaIndex::tombstone(std::string_view key, std::uint64_t seq) {
  bool was_empty = false;
  std::size_t count_after = 0;
  {
    std::unique_lock lk(entries_mutex_);
    for (DeltaEntry& e : entries_) {
      if (e.published && !e.tombstone && e.seq <= seq && e.rid == key) {
        e.tombstone = true;
        e.seq = seq;
        return true;
      }
    }
    was_empty = entries_.empty();
    entries_.push_back(DeltaEntry{std::string(key), {}, 0.0, seq, true, true});
    count_after = entries_.size();
  }
  note_append(was_empty, count_after);
  return false;
}

Result<std::vector<VectorHit>> DeltaIndex::search(std::span<const float> query, std::size_t k) const {
  if (query.size() != dim_) {
    return fail(err::invalid_input(fmt::format("query dimension mismatch: expected {}, got {}", dim_, query.size())));
  }
  std::vector<VectorHit> out;
  if (k == 0) return out;
  const double query_norm = kernels::norm_f32(query);

  std::shared_lock lk(entries_mutex_);
  const std::shared_ptr<const HnswIndex> cold = this->cold();

  // Keys are views until the hits are answered: into the list's entries (read lock held) and
  // into the cold graph (held by `cold`).
  const std::vector<std::size_t> published = published_entries(entries_);
  std::unordered_set<std::string_view> shadowed;  // dead and live keys alike hide the cold graph's vector
  std::vector<KeyHit> delta_hits;
  for (const std::size_t idx : resolve_winners(entries_, published)) {
    const DeltaEntry& e = entries_[idx];
    shadowed.insert(e.rid);
    if (e.tombstone) continue;
    const double d = kernels::cosine_distance(query, query_norm, e.vector, e.norm);
    delta_hits.push_back({e.rid, kernels::distance_order_key(d), d});
  }
  // The merged list is sorted stably by distance: the cold hits come sorted, so sorting the
  // delta hits stably on their own and merging them in after every cold hit of equal distance
  // gives the same list.
  std::stable_sort(delta_hits.begin(), delta_hits.end(), [](const KeyHit& a, const KeyHit& b) { return a.order < b.order; });

  std::size_t fetch = saturating_mul(k, 2);
  const std::size_t cap = saturating_mul(fetch, 17);
  // The graph's hits and the merged list are scratch of this thread, kept between searches.
  // Their views are dead once this search returns, and a search never runs inside another.
  thread_local std::vector<std::pair<std::uint32_t, double>> cold_nodes;
  thread_local std::vector<KeyHit> merged;
  trim_scratch(cold_nodes);
  trim_scratch(merged);
  for (;;) {
    cold->search_nodes(query, fetch, cold_nodes);
    const std::size_t cold_count = cold_nodes.size();
    merged.clear();
    merged.reserve(cold_count + delta_hits.size());
    std::size_t next_delta = 0;
    for (const auto& [node, d] : cold_nodes) {
      const std::string_view key = cold->key_of(node);
      if (!shadowed.empty() && shadowed.contains(key)) continue;
      const std::int64_t order = kernels::distance_order_key(d);
      while (next_delta < delta_hits.size() && delta_hits[next_delta].order < order) merged.push_back(delta_hits[next_delta++]);
      merged.push_back({key, order, d});
    }
    merged.insert(merged.end(), delta_hits.begin() + static_cast<std::ptrdiff_t>(next_delta), delta_hits.end());
    // Only the first k records of the fold are answered: the rest is not built.
    out = collapse_key_hits(merged, k);
    if (cold_count >= fetch && out.size() < k && fetch < cap) {
      fetch = std::min(saturating_mul(fetch, 4), cap);
      continue;
    }
    break;
  }
  if (out.size() > k) out.resize(k);
  return out;
}

std::size_t DeltaIndex::copy_live_vectors(std::span<const std::string> keys, std::vector<float>& values,
                                          std::vector<std::size_t>& offsets) const {
  // The views are scratch of this thread; copy_live_vectors never runs inside itself.
  thread_local std::vector<std::string_view> views;
  trim_scratch(views);
  views.assign(keys.begin(), keys.end());
  return copy_live_vectors(std::span<const std::string_view>(views), values, offsets);
}

std::size_t DeltaIndex::copy_live_vectors(std::span<const std::string_view> keys, std::vector<float>& values,
                                          std::vector<std::size_t>& offsets) const {
  // One pointer captured, so the visitor fits in the std::function without a heap block.
  struct Sink {
    std::vector<float>& values;
    std::vector<std::size_t>& offsets;
    std::size_t dim;
    std::size_t found = 0;
  } sink{values, offsets, dim_};
  visit_live_vectors(keys, [&sink](std::span<const std::span<const float>> live) {
    sink.values.reserve(sink.values.size() + live.size() * sink.dim);
    sink.offsets.reserve(sink.offsets.size() + live.size());
    for (const std::span<const float> v : live) {
      if (v.empty()) {
        sink.offsets.push_back(kNoVector);
        continue;
      }
      sink.offsets.push_back(sink.values.size());
      sink.values.insert(sink.values.end(), v.begin(), v.end());
      ++sink.found;
    }
  });
  return sink.found;
}

void DeltaIndex::visit_live_vectors(std::span<const std::string_view> keys,
                                    const std::function<void(std::span<const std::span<const float>>)>& fn) const {
  std::shared_lock lk(entries_mutex_);
  const std::shared_ptr<const HnswIndex> cold = this->cold();
  const std::vector<std::size_t> published = published_entries(entries_);
  std::unordered_map<std::string_view, std::size_t> winner_of;  // key -> entry index
  winner_of.reserve(published.size());
  for (const std::size_t idx : resolve_winners(entries_, published)) winner_of.emplace(entries_[idx].rid, idx);
  // Every key is resolved first, in a loop of lookups alone, so that the cache misses of the
  // key table overlap; the caller then reads the vectors in key order. The spans go into a
  // buffer of this thread; a visit started from inside `fn` (on another index) gets its own.
  thread_local std::vector<std::span<const float>> kept;
  thread_local bool kept_in_use = false;
  std::vector<std::span<const float>> own;
  const bool use_kept = !kept_in_use;
  if (use_kept) trim_scratch(kept);
  std::vector<std::span<const float>>& live = use_kept ? kept : own;
  live.assign(keys.size(), std::span<const float>());
  for (std::size_t idx = 0; idx < keys.size(); ++idx) {
    if (!winner_of.empty()) {
      if (const auto it = winner_of.find(keys[idx]); it != winner_of.end()) {
        const DeltaEntry& e = entries_[it->second];
        if (!e.tombstone) live[idx] = std::span<const float>(e.vector);
        continue;
      }
    }
    if (const std::uint32_t node = cold->node_of(keys[idx]); node != HnswIndex::kNoNode && !cold->is_deleted(node))
      live[idx] = cold->vector_of(node);
  }
  if (!use_kept) {
    fn(live);
    return;
  }
  struct InUse {  // released even when fn throws
    bool& flag;
    explicit InUse(bool& f) : flag(f) { flag = true; }
    ~InUse() { flag = false; }
  } in_use(kept_in_use);
  fn(live);
}

std::size_t DeltaIndex::len() const {
  std::shared_lock lk(entries_mutex_);
  return entries_.size();
}

std::uint64_t DeltaIndex::index_size() const { return cold()->live_count() + len(); }

bool DeltaIndex::compaction_due() const {
  const std::size_t count = len();
  if (count >= delta_max_ / 2) return true;
  std::optional<Clock::time_point> since;
  {
    std::lock_guard<std::mutex> lk(dirty_mutex_);
    since = dirty_since_;
  }
  if (!since || count == 0) return false;
  return now() - *since >= max_dirty_age_;
}

Result<std::uint64_t> DeltaIndex::compact() { return compact({}); }

Result<std::uint64_t> DeltaIndex::compact(const std::function<void()>& on_snapshot) {
  std::unique_lock install(install_mutex_);
  std::vector<DeltaEntry> snapshot;
  {
    std::shared_lock lk(entries_mutex_);
    for (const DeltaEntry& e : entries_) {
      if (e.published) snapshot.push_back(e);
    }
    in_flight_.store(snapshot.size(), std::memory_order_release);
  }
  if (on_snapshot) on_snapshot();
  if (snapshot.empty()) return std::uint64_t{0};
  if (compaction_hook_) compaction_hook_();

  // The copy shares vector pages with the published graph; only the pages it writes are
  // cloned, so the copy follows the pages the delta touches, not the size of the graph. Its
  // links and keys go over the spare's storage when no search holds the spare any more: a
  // count of one is this index's own reference, and none can be taken from it but here. The
  // fence orders the last holder's reads (its release of the count) before the copy's writes.
  const std::shared_ptr<const HnswIndex> current = cold();
  std::shared_ptr<HnswIndex> next;
  if (spare_ != nullptr && spare_ != current && spare_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // A new object over the spare's storage (the move keeps its buffers, so the copy below
    // reuses them): a weak reference to the graph the spare was, such as the one naming the
    // graph a stored image holds, must expire rather than find the new graph under its identity.
    next = std::make_shared<HnswIndex>(std::move(*std::const_pointer_cast<HnswIndex>(spare_)));
    spare_.reset();
    *next = *current;
  } else {
    spare_.reset();
    next = std::make_shared<HnswIndex>(*current);
  }

  std::vector<std::size_t> all(snapshot.size());
  for (std::size_t idx = 0; idx < all.size(); ++idx) all[idx] = idx;
  std::vector<std::size_t> winners = resolve_winners(snapshot, all);
  std::stable_sort(winners.begin(), winners.end(),
                   [&](std::size_t a, std::size_t b) { return snapshot[a].seq < snapshot[b].seq; });
  // Deletions first, then the live winners in one batched insert that relinks a key already in
  // the graph for its new vector (a remove, then an insert, per key). Only which free slot a
  // new key takes depends on this order, and only one winner per key exists.
  std::vector<HnswIndex::BatchItem> live;
  live.reserve(winners.size());
  for (const std::size_t idx : winners) {
    const DeltaEntry& e = snapshot[idx];
    if (e.tombstone) {
      next->remove(e.rid);
    } else {
      live.push_back({e.rid, e.vector});
    }
  }
  if (Status st = next->insert_batch(live, HnswIndex::insert_threads(), /*relink_live=*/true); !st) {
    in_flight_.store(0, std::memory_order_release);
    return fail(std::move(st.error()));
  }
  if (const std::uint64_t rescued = next->repair_connectivity(); rescued > 0) {
    diag::emit(diag::Level::Warn, kDeltaTarget, "delta compaction reconnected unreachable nodes",
               {diag::f("rescued", rescued)});
  }
  spare_ = cold_.exchange(std::move(next));  // kept for the next compaction's copy

  // Folded entries are matched by key, seq and kind: a live entry turned into a tombstone at
  // the same seq after the snapshot was taken is a change the new graph has not seen, and
  // must stay for the next compaction instead of being dropped with the entry it replaced.
  std::set<std::tuple<std::string_view, std::uint64_t, bool>> folded;
  for (const DeltaEntry& e : snapshot) folded.emplace(e.rid, e.seq, e.tombstone);
  {
    std::unique_lock lk(entries_mutex_);
    std::erase_if(entries_, [&](const DeltaEntry& e) {
      return e.published && folded.contains({std::string_view(e.rid), e.seq, e.tombstone});
    });
    in_flight_.store(0, std::memory_order_release);
    const bool any_published = std::any_of(entries_.begin(), entries_.end(), [](const DeltaEntry& e) { return e.published; });
    std::lock_guard<std::mutex> dl(dirty_mutex_);
    if (any_published) {
      dirty_since_ = now();
    } else {
      dirty_since_.reset();
    }
  }
  return static_cast<std::uint64_t>(winners.size());
}

bool DeltaIndex::wait_for_work(std::chrono::milliseconds timeout) {
  std::unique_lock lk(signal_mutex_);
  ++waiters_;
  const bool woken = signal_cv_.wait_for(lk, timeout, [this] { return signalled_; });
  signalled_ = false;
  --waiters_;
  return woken;
}

void DeltaIndex::release_spare() {
  std::shared_ptr<const HnswIndex> released;  // freed after the lock is given up
  std::unique_lock install(install_mutex_, std::try_to_lock);
  if (!install.owns_lock()) return;
  released = std::move(spare_);
}

void DeltaIndex::swap_cold(HnswIndex graph) {
  std::unique_lock install(install_mutex_);
  swap_cold_holding_install(std::move(graph), install);
}

void DeltaIndex::swap_cold_holding_install(HnswIndex graph, const std::unique_lock<std::mutex>& install_lock) {
  (void)install_lock;
  cold_.store(std::make_shared<const HnswIndex>(std::move(graph)));
}

std::shared_ptr<const HnswIndex> DeltaIndex::cold() const { return cold_.load(); }

std::vector<DeltaEntry> DeltaIndex::entries_snapshot() const {
  std::shared_lock lk(entries_mutex_);
  return entries_;
}

std::optional<DeltaIndex::Clock::time_point> DeltaIndex::dirty_since() const {
  std::lock_guard<std::mutex> lk(dirty_mutex_);
  return dirty_since_;
}

Result<std::vector<std::pair<std::string, double>>> search_vectors(const DeltaIndex& index,
                                                                   std::span<const float> query, std::size_t k) {
  auto hits = index.search(query, k);
  if (!hits) return fail(std::move(hits.error()));
  std::vector<std::pair<std::string, double>> out;
  out.reserve(hits->size());
  for (VectorHit& hit : *hits) out.emplace_back(std::move(hit.rid), hit.distance);
  return out;
}

// ---- PendingVectorGuard ----

PendingVectorGuard PendingVectorGuard::create(std::shared_ptr<DeltaIndex> index, std::string rid, std::uint64_t seq,
                                              std::atomic<std::uint64_t>* counter) {
  PendingVectorGuard guard(std::move(index), false);
  guard.rid_ = std::move(rid);
  guard.seq_ = seq;
  guard.counter_ = counter;
  return guard;
}

PendingVectorGuard PendingVectorGuard::create_batch(std::shared_ptr<DeltaIndex> index, std::size_t capacity) {
  PendingVectorGuard guard(std::move(index), true);
  guard.pairs_.reserve(capacity);
  return guard;
}

PendingVectorGuard::PendingVectorGuard(PendingVectorGuard&& o) noexcept
    : index_(std::move(o.index_)),
      batch_(o.batch_),
      state_(o.state_),
      rid_(std::move(o.rid_)),
      chunk_keys_(std::move(o.chunk_keys_)),
      seq_(o.seq_),
      counter_(o.counter_),
      pairs_(std::move(o.pairs_)) {
  o.state_ = GuardState::Published;  // the moved-from guard owns nothing
}

PendingVectorGuard::~PendingVectorGuard() {
  if (!index_) return;
  switch (state_) {
    case GuardState::Reserved: withdraw_all(); break;
    case GuardState::Committed: publish(); break;
    case GuardState::Published: break;
  }
}

void PendingVectorGuard::add_chunk_key(std::string key) { chunk_keys_.push_back(std::move(key)); }

Status PendingVectorGuard::reserve(std::string key, std::span<const float> vector, std::uint64_t seq) {
  auto added = index_->upsert(key, vector, seq, false);
  if (!added) return fail(std::move(added.error()));
  if (!*added) {
    return fail(err::invalid_input(fmt::format(
        "freshly minted rid {} already present in the delta at seq {} \u2014 engine invariant violation", key, seq)));
  }
  pairs_.emplace_back(std::move(key), seq);
  return {};
}

Status PendingVectorGuard::reserve_all(std::span<const DeltaIndex::Reservation> items) {
  auto added = index_->reserve_all(items);
  if (!added) return fail(std::move(added.error()));
  if (*added) {
    const DeltaIndex::Reservation& dup = items[**added];
    return fail(err::invalid_input(fmt::format(
        "freshly minted rid {} already present in the delta at seq {} \u2014 engine invariant violation", dup.key,
        dup.seq)));
  }
  pairs_.reserve(pairs_.size() + items.size());
  for (const DeltaIndex::Reservation& item : items) pairs_.emplace_back(std::string(item.key), item.seq);
  return {};
}

bool PendingVectorGuard::publish() {
  if (state_ == GuardState::Published || !index_) return true;
  bool result = true;
  if (batch_) {
    result = index_->publish_pending_all(pairs_);
  } else {
    result = index_->publish_pending(rid_, seq_);
    // A chunk vector that missed the index leaves the record as out of step as its own vector.
    for (const std::string& key : chunk_keys_) result = index_->publish_pending(key, seq_) && result;
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  state_ = GuardState::Published;
  return result;
}

void PendingVectorGuard::withdraw_all() {
  if (batch_) {
    for (const auto& [key, seq] : pairs_) index_->withdraw_pending(key, seq);
  } else {
    index_->withdraw_pending(rid_, seq_);
    for (const std::string& key : chunk_keys_) index_->withdraw_pending(key, seq_);
  }
  state_ = GuardState::Published;
}

// ---- Compactor ----

Compactor::Compactor(IndexSource source, std::chrono::milliseconds wait) : source_(std::move(source)), wait_(wait) {}

void Compactor::start() {
  if (thread_.joinable()) return;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  thread_ = start_named_thread("velmoradb-compactor", [source = source_, stop = stop_, wait = wait_] {
    Compactor::run(source, stop, wait);
  });
}

void Compactor::stop() {
  if (!thread_.joinable()) return;
  stop_->store(true, std::memory_order_release);
  thread_.join();
}

void Compactor::run(IndexSource source, std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds wait) {
  diag::emit(diag::Level::Debug, kWorkerTarget, "compactor started");
  while (!stop->load(std::memory_order_acquire)) {
    std::shared_ptr<DeltaIndex> index = source();
    if (!index) {
      diag::emit(diag::Level::Debug, kWorkerTarget, "engine dropped \u2014 compactor exiting");
      break;
    }
    compactor_turn(*index, wait);
  }
  diag::emit(diag::Level::Debug, kWorkerTarget, "compactor exited");
}

void compactor_turn(DeltaIndex& index, std::chrono::milliseconds wait) {
  if (!index.compaction_due()) {
    index.release_spare();
  } else {
    auto applied = index.compact();
    if (!applied) {
      diag::emit(diag::Level::Warn, kWorkerTarget, "compaction failed; retrying next tick",
                 {diag::f("error", applied.error().message)});
    } else if (*applied > 0) {
      diag::emit(diag::Level::Debug, kWorkerTarget, "compaction drained delta into cold", {diag::f("applied", *applied)});
    }
  }
  (void)index.wait_for_work(wait);
}

}  // namespace velmoradb
