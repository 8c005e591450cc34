#include "engine/index/state/cache.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>

namespace velmoradb {

namespace {
constexpr const char* kLoadSql =
    "SELECT rid, created_at, importance, half_life, last_access, valence, consolidation_status, type, namespace, "
    "access_count, certainty, domain, source, emotional_state FROM memories WHERE consolidation_status != "
    "'tombstoned'";
// The one column of kLoadSql that may be NULL. It comes last: every column before it must
// hold a value.
constexpr int kEmotionalStateCol = 13;
}  // namespace

Result<RecordMetaMap> load_record_cache(Connection& conn, const FieldCipher* cipher) {
  auto st = conn.prepare_uncached(kLoadSql);
  if (!st) return fail(st.error());
  RecordMetaMap out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    for (int col = 0; col < kEmotionalStateCol; ++col) {
      if (row.is_null(col))
        return fail(err::database(std::string("memories row has NULL in column ") +
                                  sqlite3_column_name(row.raw(), col)));
    }
    RecordMeta m;
    m.created_at = row.real(1);
    m.importance = row.real(2);
    m.half_life = row.real(3);
    m.last_access = row.real(4);
    m.valence = row.real(5);
    m.consolidation_status = row.text(6);
    m.memory_type = row.text(7);
    m.namespace_ = row.text(8);
    m.access_count = row.int64(9);
    m.certainty = row.real(10);
    m.domain = row.text(11);
    m.source = row.text(12);
    if (auto state = row.opt_text(kEmotionalStateCol)) {
      auto opened = open_note_field(cipher, *state);
      if (!opened) return fail(opened.error());
      m.emotional_state = std::move(*opened);
    }
    out.insert_or_assign(row.text(0), std::move(m));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

Status note_every_rowid(Connection& conn, RecordMetaCache& cache) {
  auto st = conn.prepare_uncached("SELECT rowid, rid FROM memories");
  if (!st) return std::unexpected(st.error());
  constexpr std::size_t kChunk = 4096;  // pairs per write-lock holding
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  pairs.reserve(kChunk);
  Status walked = for_each_row(*st, [&](const Stmt& row) {
    if (row.column_type(1) != SQLITE_TEXT) return;  // as the full-text readers' own read
    pairs.emplace_back(row.int64(0), row.text(1));
    if (pairs.size() == kChunk) {
      cache.note_rowids(pairs);
      pairs.clear();
    }
  });
  if (!walked) return fail(walked.error());
  if (!pairs.empty()) cache.note_rowids(pairs);
  return {};
}

bool RecordMetaCache::ImportanceOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  const bool nan_a = std::isnan(a.first);
  const bool nan_b = std::isnan(b.first);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && a.first != b.first) return a.first > b.first;
  return a.second->first < b.second->first;
}

bool RecordMetaCache::ValenceOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  if (a.first != b.first) return a.first > b.first;
  return a.second->first < b.second->first;
}

RecordMetaCache::ValenceIndex* RecordMetaCache::valence_index_of(const RecordMeta& m, double& key) {
  // Both tests fail for NaN, so a key is never NaN.
  if (!(std::abs(m.valence) >= kValentFloor) || !(m.importance >= kValentImportanceFloor)) return nullptr;
  key = std::round(std::abs(m.valence) * m.importance * 1e6);
  return m.valence > 0.0 ? &positive_valence_ : &negative_valence_;
}

void RecordMetaCache::add_importance(double v, int sign) {
  std::size_t* count = std::isnan(v) ? &nan_count_ : v == std::numeric_limits<double>::infinity() ? &pos_inf_count_
                       : v == -std::numeric_limits<double>::infinity() ? &neg_inf_count_ : nullptr;
  if (count != nullptr) {
    if (sign > 0) {
      ++*count;
    } else {
      --*count;
    }
    return;
  }
  const double x = sign > 0 ? v : -v;
  const double t = importance_sum_ + x;
  if (std::fabs(importance_sum_) >= std::fabs(x)) {
    importance_compensation_ += (importance_sum_ - t) + x;
  } else {
    importance_compensation_ += (x - t) + importance_sum_;
  }
  importance_sum_ = t;
}

void RecordMetaCache::prefix_entered(ImportanceIndex::const_iterator it) {
  if (prefix_frozen_) return;
  const bool full = prefix_.size() == kImportancePrefix;
  if (full && ImportanceOrder{}(*prefix_last_, *it)) return;  // past the prefix
  const auto pos = std::lower_bound(prefix_.begin(), prefix_.end(), *it, ImportanceOrder{});
  const bool at_end = pos == prefix_.end();
  prefix_.insert(pos, *it);
  if (full) {
    // The old last key leaves the prefix; the key before it in the tree is the new last.
    prefix_.pop_back();
    prefix_last_ = std::prev(prefix_last_);
  } else if (at_end) {
    prefix_last_ = it;
  }
}

void RecordMetaCache::prefix_leaving(ImportanceIndex::const_iterator it) {
  if (prefix_frozen_ || prefix_.empty()) return;
  const bool full = prefix_.size() == kImportancePrefix;
  if (full && ImportanceOrder{}(*prefix_last_, *it)) return;  // past the prefix
  const auto pos = std::lower_bound(prefix_.begin(), prefix_.end(), *it, ImportanceOrder{});
  assert(pos != prefix_.end() && pos->second == it->second && "a key of the prefix is missing from it");
  const bool was_last = it == prefix_last_;
  // A full prefix takes in the first key past it; short of its size, it held the whole order.
  const auto after = std::next(prefix_last_);
  prefix_.erase(pos);
  if (full && after != by_importance_.end()) {
    prefix_.push_back(*after);
    prefix_last_ = after;
  } else if (was_last && !prefix_.empty()) {
    prefix_last_ = std::prev(prefix_last_);
  }
}

void RecordMetaCache::rebuild_prefix() {
  prefix_.clear();
  for (auto it = by_importance_.begin(); it != by_importance_.end() && prefix_.size() < kImportancePrefix; ++it) {
    prefix_.push_back(*it);
    prefix_last_ = it;
  }
}

void RecordMetaCache::count_fields(const RecordMeta& m, int sign) {
  auto it = filter_counts_.find(m);
  if (sign > 0) {
    if (it == filter_counts_.end())
      it = filter_counts_.emplace(FilterKey{m.consolidation_status, m.memory_type, m.namespace_, m.domain, m.source}, 0)
               .first;
    ++it->second;
    return;
  }
  assert(it != filter_counts_.end() && it->second > 0);
  if (it != filter_counts_.end() && --it->second == 0) filter_counts_.erase(it);
}

void RecordMetaCache::index_entry(const RecordMetaMap::value_type& entry) {
  if (auto [it, added] = by_importance_.emplace(entry.second.importance, &entry); added) prefix_entered(it);
  add_importance(entry.second.importance, +1);
  count_fields(entry.second, +1);
  double key = 0.0;
  if (ValenceIndex* v = valence_index_of(entry.second, key)) v->emplace(key, &entry);
}

void RecordMetaCache::unindex_entry(const RecordMetaMap::value_type& entry) {
  if (auto it = by_importance_.find({entry.second.importance, &entry}); it != by_importance_.end()) {
    prefix_leaving(it);
    by_importance_.erase(it);
  }
  add_importance(entry.second.importance, -1);
  count_fields(entry.second, -1);
  double key = 0.0;
  if (ValenceIndex* v = valence_index_of(entry.second, key)) v->erase({key, &entry});
}

void RecordMetaCache::rebuild_aggregates() {
  // Kept key by key, the prefix would shift its array for most of the entries: it is built
  // once at the end instead.
  prefix_frozen_ = true;
  prefix_.clear();
  by_importance_.clear();
  positive_valence_.clear();
  negative_valence_.clear();
  importance_sum_ = 0.0;
  importance_compensation_ = 0.0;
  pos_inf_count_ = neg_inf_count_ = nan_count_ = 0;
  filter_counts_.clear();
  // The same aggregates index_entry keeps, gathered in one pass: the three orders are sorted
  // as arrays and then filled from their ends, each insert at the end hint in constant time
  // (a tree insert per entry costs a descent over scattered nodes, its key comparisons reading
  // rids through more of them).
  std::vector<IndexKey> by_importance;
  std::vector<IndexKey> positive;
  std::vector<IndexKey> negative;
  by_importance.reserve(map_.size());
  for (const auto& entry : map_) {
    by_importance.emplace_back(entry.second.importance, &entry);
    add_importance(entry.second.importance, +1);
    count_fields(entry.second, +1);
    double key = 0.0;
    if (ValenceIndex* v = valence_index_of(entry.second, key))
      (v == &positive_valence_ ? positive : negative).emplace_back(key, &entry);
  }
  auto fill = [](auto& index, std::vector<IndexKey>& keys, auto order) {
    std::sort(keys.begin(), keys.end(), order);
    for (const IndexKey& key : keys) index.insert(index.end(), key);
  };
  fill(by_importance_, by_importance, ImportanceOrder{});
  fill(positive_valence_, positive, ValenceOrder{});
  fill(negative_valence_, negative, ValenceOrder{});
  prefix_frozen_ = false;
  rebuild_prefix();
}

void RecordMetaCache::install(RecordMetaMap map) {
  std::unique_lock lock(mu_);
  map_ = std::move(map);
  dense_slots_.clear();
  sparse_slots_.clear();
  rowid_of_rid_.clear();
  slot_rids_.clear();
  rebuild_aggregates();
}

void RecordMetaCache::upsert(const std::string& rid, RecordMeta meta) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) {
    it = map_.emplace(rid, std::move(meta)).first;
  } else {
    unindex_entry(*it);
    it->second = std::move(meta);
  }
  index_entry(*it);
  sync_slot(rid, &*it);
}

void RecordMetaCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  unindex_entry(*it);
  sync_slot(rid, nullptr);
  map_.erase(it);
  if (map_.empty()) rebuild_aggregates();  // drops the rounding residue of the sums
}

void RecordMetaCache::mark_consolidated(const std::string& rid, double factor) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  unindex_entry(*it);
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
  index_entry(*it);
  sync_slot(rid, &*it);
}

std::optional<RecordMeta> RecordMetaCache::get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::size_t RecordMetaCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

void RecordMetaCache::read(const std::function<void(const RecordMetaMap&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(map_);
}

void RecordMetaCache::walk_by_importance(
    double floor, const std::function<bool(const std::string&, const RecordMeta&)>& fn) const {
  walk_by_importance(floor, fn, [] {});
}

void RecordMetaCache::walk_by_importance(double floor,
                                         const std::function<bool(const std::string&, const RecordMeta&)>& fn,
                                         const std::function<void()>& after) const {
  std::shared_lock lock(mu_);
  const std::span<const IndexKey> prefix = prefix_;
  // Short of its size the prefix holds the whole order.
  auto rest = prefix_.size() < kImportancePrefix ? by_importance_.end() : std::next(prefix_last_);
  // descending, NaN last: nothing after the first entry below the floor passes either
  auto walk = [&](const IndexKey& key) { return key.first >= floor && fn(key.second->first, key.second->second); };
  if (std::all_of(prefix.begin(), prefix.end(), walk))
    while (rest != by_importance_.end() && walk(*rest)) ++rest;
  after();
}

namespace {
// The lines of an entry a walk's filter reads first: the key's header and the status and type
// a few dozen bytes on, in the next line.
void fetch_ahead(const RecordMetaCache::Entry* entry) {
  __builtin_prefetch(entry);
  __builtin_prefetch(&entry->second.consolidation_status);
  __builtin_prefetch(&entry->second.memory_type);
}
}  // namespace

void RecordMetaCache::walk_by_importance_batched(double floor,
                                                 const std::function<bool(std::span<const Entry* const>)>& fn,
                                                 const std::function<void()>& after) const {
  std::shared_lock lock(mu_);
  std::array<const Entry*, kWalkBatch> batch{};
  const std::span<const IndexKey> prefix = prefix_;
  // Short of its size the prefix holds the whole order.
  auto rest = prefix_.size() < kImportancePrefix ? by_importance_.end() : std::next(prefix_last_);
  std::size_t at = 0;  // the next key of the prefix; past it, `rest`
  for (;;) {
    std::size_t count = 0;
    // descending, NaN last: nothing after the first entry below the floor passes either
    for (; count < kWalkBatch && at < prefix.size() && prefix[at].first >= floor; ++at) {
      fetch_ahead(prefix[at].second);
      batch[count++] = prefix[at].second;
    }
    if (at == prefix.size()) {
      for (; count < kWalkBatch && rest != by_importance_.end() && rest->first >= floor; ++rest) {
        fetch_ahead(rest->second);
        batch[count++] = rest->second;
      }
    }
    if (count == 0 || !fn(std::span<const Entry* const>(batch.data(), count)) || count < kWalkBatch) break;
  }
  after();
}

void RecordMetaCache::walk_by_valence(double sign,
                                      const std::function<bool(const std::string&, const RecordMeta&)>& fn) const {
  std::shared_lock lock(mu_);
  const ValenceIndex* index = sign > 0.0 ? &positive_valence_ : sign < 0.0 ? &negative_valence_ : nullptr;
  if (index == nullptr) return;
  for (const auto& [key, entry] : *index)
    if (!fn(entry->first, entry->second)) break;
}

std::uint64_t RecordMetaCache::count_where(const std::function<bool(const RecordFilterFields&)>& accept) const {
  std::shared_lock lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [k, count] : filter_counts_)
    if (accept(RecordFilterFields{k.consolidation_status, k.memory_type, k.namespace_, k.domain, k.source})) n += count;
  return n;
}

std::optional<double> RecordMetaCache::mean_importance() const {
  std::shared_lock lock(mu_);
  if (map_.empty()) return std::nullopt;
  double sum = importance_sum_ + importance_compensation_;
  if (nan_count_ > 0 || (pos_inf_count_ > 0 && neg_inf_count_ > 0)) {
    sum = std::numeric_limits<double>::quiet_NaN();
  } else if (pos_inf_count_ > 0) {
    sum = std::numeric_limits<double>::infinity();
  } else if (neg_inf_count_ > 0) {
    sum = -std::numeric_limits<double>::infinity();
  }
  return sum / static_cast<double>(map_.size());
}

const RecordMetaCache::RowidSlot* RecordMetaCache::slot_of(std::int64_t rowid) const {
  static_assert(sizeof(RowidSlot) == 24, "the rowid slots are read in bulk: keep them small");
  if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_slots_.size()) {
    const RowidSlot& slot = dense_slots_[static_cast<std::size_t>(rowid)];
    return slot.noted ? &slot : nullptr;
  }
  auto it = sparse_slots_.find(rowid);
  return it == sparse_slots_.end() ? nullptr : &it->second;
}

RecordMetaCache::RowidSlot& RecordMetaCache::slot_for(std::int64_t rowid) {
  if (rowid >= 0) {
    const auto idx = static_cast<std::uint64_t>(rowid);
    // The array grows only as far as the rowids in use warrant, so one odd large rowid cannot
    // make it huge; such rowids live in the map.
    const std::uint64_t reach = 2 * static_cast<std::uint64_t>(rowid_of_rid_.size()) + 65536;
    if (idx >= dense_slots_.size() && idx < reach) {
      const std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(idx + 1, 2 * static_cast<std::uint64_t>(dense_slots_.size())), reach));
      dense_slots_.resize(grown);
      for (auto it = sparse_slots_.begin(); it != sparse_slots_.end();) {
        if (it->first >= 0 && static_cast<std::uint64_t>(it->first) < grown) {
          dense_slots_[static_cast<std::size_t>(it->first)] = std::move(it->second);
          it = sparse_slots_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (idx < dense_slots_.size()) return dense_slots_[static_cast<std::size_t>(idx)];
  }
  return sparse_slots_[rowid];
}

void RecordMetaCache::sync_slot(const std::string& rid, const RecordMetaMap::value_type* entry) {
  auto r = rowid_of_rid_.find(rid);
  if (r == rowid_of_rid_.end()) return;
  RowidSlot& slot = slot_for(r->second);
  slot.entry = entry;
  slot.importance = entry != nullptr ? entry->second.importance : 0.0;
  slot.active = entry != nullptr && entry->second.consolidation_status == "active";
}

void RecordMetaCache::classify_active_rowids(std::span<const std::int64_t> rowids,
                                             const std::optional<std::string>& type,
                                             const std::optional<std::string>& ns, std::vector<RowidClass>& classes,
                                             std::vector<double>& importance) const {
  classes.assign(rowids.size(), RowidClass::Unknown);
  importance.assign(rowids.size(), 0.0);
  std::shared_lock lock(mu_);
  // A broad full-text match classifies tens of thousands of rowids, ascending but with gaps: the
  // slots they name are fetched a few rows ahead, and the array's own rowids are read inline.
  constexpr std::size_t kAhead = 8;
  const RowidSlot* dense = dense_slots_.data();
  const auto dense_size = static_cast<std::uint64_t>(dense_slots_.size());
  for (std::size_t pos = 0; pos < rowids.size(); ++pos) {
    if (pos + kAhead < rowids.size()) {
      const std::int64_t ahead = rowids[pos + kAhead];
      if (ahead >= 0 && static_cast<std::uint64_t>(ahead) < dense_size) __builtin_prefetch(&dense[ahead].entry);
    }
    const std::int64_t rowid = rowids[pos];
    const RowidSlot* slot = nullptr;
    if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_size) {
      if (dense[rowid].noted) slot = &dense[rowid];
    } else {
      slot = slot_of(rowid);
    }
    if (slot == nullptr) continue;
    bool in = slot->active;
    if (in && type) in = slot->entry->second.memory_type == *type;
    if (in && ns) in = slot->entry->second.namespace_ == *ns;
    classes[pos] = in ? RowidClass::In : RowidClass::Out;
    if (in) importance[pos] = slot->importance;
  }
}

std::vector<std::string> RecordMetaCache::rids_of_rowids(std::span<const std::int64_t> rowids) const {
  std::vector<std::string> out(rowids.size());
  std::shared_lock lock(mu_);
  // Each rid is three dependent loads, each a miss on a large store (the slot, the string in
  // slot_rids_, its bytes): the slots are resolved first, and each later load is fetched a few
  // rows ahead, so that the misses of neighbouring rows overlap instead of queueing.
  std::vector<const std::string*> rids(rowids.size(), nullptr);
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (const RowidSlot* slot = slot_of(rowids[pos])) {
      rids[pos] = &slot_rids_[slot->rid_idx];
      __builtin_prefetch(rids[pos]);
    }
  constexpr std::size_t kAhead = 4;
  for (std::size_t pos = 0; pos < kAhead && pos < rids.size(); ++pos)
    if (rids[pos] != nullptr) __builtin_prefetch(rids[pos]->data());
  for (std::size_t pos = 0; pos < rowids.size(); ++pos) {
    if (pos + kAhead < rids.size() && rids[pos + kAhead] != nullptr) __builtin_prefetch(rids[pos + kAhead]->data());
    if (rids[pos] != nullptr) out[pos] = *rids[pos];
  }
  return out;
}

void RecordMetaCache::visit_rowid_entries(std::span<const std::int64_t> rowids,
                                          const std::function<void(std::span<const Entry* const>)>& fn) const {
  std::vector<const Entry*> entries(rowids.size(), nullptr);
  std::shared_lock lock(mu_);
  // The entries' nodes are fetched as they are found, so that `fn`'s first reads of them do
  // not miss one after another.
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (const RowidSlot* slot = slot_of(rowids[pos]); slot != nullptr && slot->entry != nullptr) {
      entries[pos] = slot->entry;
      __builtin_prefetch(slot->entry);
    }
  fn(entries);
}

void RecordMetaCache::note_rowids(const std::vector<std::pair<std::int64_t, std::string>>& pairs) {
  std::unique_lock lock(mu_);
  for (const auto& [rowid, rid] : pairs) {
    RowidSlot& slot = slot_for(rowid);
    if (!slot.noted) {
      assert(slot_rids_.size() < std::numeric_limits<std::uint32_t>::max() && "more rowids than a cache can hold");
      slot.rid_idx = static_cast<std::uint32_t>(slot_rids_.size());
      slot_rids_.emplace_back();
    }
    std::string& slot_rid = slot_rids_[slot.rid_idx];
    if (slot.noted && slot_rid != rid) rowid_of_rid_.erase(slot_rid);
    slot_rid = rid;
    slot.noted = true;
    rowid_of_rid_.insert_or_assign(rid, rowid);
    auto it = map_.find(rid);
    sync_slot(rid, it == map_.end() ? nullptr : &*it);
  }
}

void RecordMetaCache::reinforce(const std::string& rid, double last_access, double half_life) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  it->second.last_access = last_access;
  it->second.half_life = half_life;
  it->second.access_count += 1;
}

void RecordMetaCache::apply_procedural_reinforcement(const std::string& rid, double score, double last_access) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  // Leaves the importance-keyed indexes under the old value and comes back under the new one,
  // as a correction does.
  unindex_entry(*it);
  it->second.importance = score;
  it->second.certainty = score;
  it->second.last_access = last_access;
  index_entry(*it);
  sync_slot(rid, &*it);
}

void RecordMetaCache::apply_correction(const std::string& rid, std::optional<double> importance,
                                       std::optional<double> valence, std::optional<double> last_access) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  // The indexes are keyed by importance and valence: the entry leaves them under its old
  // values and comes back under the new ones, or a later removal would miss it and leave a
  // dangling entry behind.
  unindex_entry(*it);
  if (importance) it->second.importance = *importance;
  if (valence) it->second.valence = *valence;
  if (last_access) it->second.last_access = *last_access;
  index_entry(*it);
  sync_slot(rid, &*it);
}

namespace {

constexpr double kHalfLifeGrowth = 1.2;
constexpr double kHalfLifeCeiling = 31536000.0;  // 365 days
constexpr double kHalfLifeUncached = 604800.0;

}  // namespace

std::vector<double> reinforced_half_lives(const RecordMetaCache& cache, std::span<const std::string> rids) {
  std::vector<double> half_lives(rids.size(), kHalfLifeUncached);
  cache.read([&](const RecordMetaMap& map) {
    for (std::size_t idx = 0; idx < rids.size(); ++idx)
      if (auto it = map.find(rids[idx]); it != map.end())
        half_lives[idx] = std::min(it->second.half_life * kHalfLifeGrowth, kHalfLifeCeiling);
  });
  return half_lives;
}

}  // namespace velmoradb
