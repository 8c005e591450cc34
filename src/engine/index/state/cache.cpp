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
// The fields of a cached record from a row holding, from column `at` on, created_at, importance,
// half_life, last_access, valence, consolidation_status, type, namespace, access_count,
// certainty, domain, source and emotional_state (the one column that may be NULL; the caller has
// checked the others). Encryption when the state does not open.
Status read_record_fields(const Stmt& row, int at, const FieldCipher* cipher, RecordMeta& m) {
  m.created_at = row.real(at);
  m.importance = row.real(at + 1);
  m.half_life = row.real(at + 2);
  m.last_access = row.real(at + 3);
  m.valence = row.real(at + 4);
  m.consolidation_status = row.text_view(at + 5);
  m.memory_type = row.text_view(at + 6);
  m.namespace_ = row.text_view(at + 7);
  m.access_count = row.int64(at + 8);
  m.certainty = row.real(at + 9);
  m.domain = row.text_view(at + 10);
  m.source = row.text_view(at + 11);
  if (auto state = row.opt_text(at + 12)) {
    auto opened = open_note_field(cipher, *state);
    if (!opened) return fail(opened.error());
    m.emotional_state = std::move(*opened);
  }
  return {};
}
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
    if (Status read = read_record_fields(row, 1, cipher, m); !read) return read;
    out.insert_or_assign(row.text(0), std::move(m));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

namespace {
// The open's load: every row, tombstoned or not, with the test that decides whether it is
// cached computed by SQLite itself (so a NULL or odd status is judged as kLoadSql's WHERE judges
// it). Column names are those of kLoadSql, for the same error messages.
constexpr const char* kRowsSql =
    "SELECT rowid, rid, consolidation_status != 'tombstoned', created_at, importance, half_life, last_access, "
    "valence, consolidation_status, type, namespace, access_count, certainty, domain, source, emotional_state "
    "FROM memories";
constexpr int kRowsKeepCol = 2;
constexpr int kRowsEmotionalStateCol = 15;
}  // namespace

Result<LoadedRecords> load_record_rows(Connection& conn, const FieldCipher* cipher) {
  LoadedRecords out;
  {
    // Sized once: grown by doubling, the entries (a few hundred bytes each) would be moved about
    // twice over and held twice at the last growth, a third of the cache's size at its peak.
    auto rows = conn.prepare_uncached("SELECT count(*) FROM memories");
    if (!rows) return fail(rows.error());
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (*row && rows->int64(0) > 0) {
      const auto n = static_cast<std::size_t>(rows->int64(0));
      out.entries.reserve(n);
      out.rowids.reserve(n);
      out.flags.reserve(n);
    }
  }
  auto st = conn.prepare_uncached(kRowsSql);
  if (!st) return fail(st.error());
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    const bool noted = row.column_type(1) == SQLITE_TEXT;
    const bool keep = !row.is_null(kRowsKeepCol) && row.int64(kRowsKeepCol) != 0;
    if (!keep && !noted) return {};  // neither cached nor noted
    if (keep) {
      for (int col = 1; col < kRowsEmotionalStateCol; ++col) {
        if (col != kRowsKeepCol && row.is_null(col))
          return fail(err::database(std::string("memories row has NULL in column ") +
                                    sqlite3_column_name(row.raw(), col)));
      }
    }
    RecordMetaEntry& entry = out.entries.emplace_back();
    out.rowids.push_back(row.int64(0));
    out.flags.push_back(static_cast<std::uint8_t>((keep ? LoadedRecords::kLoadedCached : 0) |
                                                  (noted ? LoadedRecords::kLoadedNoted : 0)));
    entry.first = row.text(1);
    if (!keep) return {};
    return read_record_fields(row, 3, cipher, entry.second);
  });
  if (!walked) return fail(walked.error());
  return out;
}

// ---- the rid table ----

namespace {
std::uint64_t rid_hash(std::string_view rid) { return std::hash<std::string_view>{}(rid); }
}  // namespace

void RecordMetaCache::RidTable::clear() {
  cells_.clear();
  cells_.shrink_to_fit();
  count_ = 0;
}

void RecordMetaCache::RidTable::place(std::uint32_t slot, std::uint64_t hash) {
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    if (cells_[at].slot == kNoSlot) {
      cells_[at] = Cell{slot, static_cast<std::uint32_t>(hash >> 32)};
      return;
    }
  }
}

void RecordMetaCache::RidTable::reserve(std::size_t n, const std::vector<Entry>& entries) {
  std::size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (want <= cells_.size()) return;
  std::vector<Cell> old = std::exchange(cells_, std::vector<Cell>(want));
  for (const Cell& cell : old)
    if (cell.slot != kNoSlot) place(cell.slot, rid_hash(entries[cell.slot].first));
}

std::uint32_t RecordMetaCache::RidTable::find(std::string_view rid, const std::vector<Entry>& entries) const {
  if (cells_.empty()) return kNoSlot;
  const std::uint64_t hash = rid_hash(rid);
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Cell& cell = cells_[at];
    if (cell.slot == kNoSlot) return kNoSlot;
    if (cell.tag == tag && entries[cell.slot].first == rid) return cell.slot;
  }
}

void RecordMetaCache::RidTable::insert(std::uint32_t slot, const std::vector<Entry>& entries) {
  if (2 * (count_ + 1) > cells_.size()) reserve(std::max<std::size_t>(count_ + 1, 2 * count_), entries);
  place(slot, rid_hash(entries[slot].first));
  ++count_;
}

void RecordMetaCache::RidTable::prefetch(std::string_view rid) const {
  if (cells_.empty()) return;
  __builtin_prefetch(&cells_[rid_hash(rid) & (cells_.size() - 1)]);
}

// ---- the view ----

const std::vector<RecordMetaView::Entry>& RecordMetaView::cache_entries() const { return cache_.entries_; }
const std::vector<std::uint8_t>& RecordMetaView::cache_cached() const { return cache_.flags_; }

RecordMetaView::const_iterator RecordMetaView::begin() const {
  const_iterator it(&cache_.entries_, &cache_.flags_, 0);
  it.skip();
  return it;
}

RecordMetaView::const_iterator RecordMetaView::find(std::string_view rid) const {
  const std::uint32_t slot = cache_.cached_slot(rid);
  return slot == RecordMetaCache::kNoSlot ? end() : const_iterator(&cache_.entries_, &cache_.flags_, slot);
}

std::size_t RecordMetaView::size() const { return cache_.cached_count_; }

void RecordMetaView::prefetch(std::string_view rid) const { cache_.rid_table_.prefetch(rid); }

// ---- the orders ----

bool RecordMetaCache::ImportanceOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  const bool nan_a = std::isnan(a.first);
  const bool nan_b = std::isnan(b.first);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && a.first != b.first) return a.first > b.first;
  return (*entries)[a.second].first < (*entries)[b.second].first;
}

bool RecordMetaCache::ValenceOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  if (a.first != b.first) return a.first > b.first;
  return (*entries)[a.second].first < (*entries)[b.second].first;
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
  const ImportanceOrder order = by_importance_.key_comp();
  const bool full = prefix_.size() == kImportancePrefix;
  if (full && order(*prefix_last_, *it)) return;  // past the prefix
  const auto pos = std::lower_bound(prefix_.begin(), prefix_.end(), *it, order);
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
  const ImportanceOrder order = by_importance_.key_comp();
  const bool full = prefix_.size() == kImportancePrefix;
  if (full && order(*prefix_last_, *it)) return;  // past the prefix
  const auto pos = std::lower_bound(prefix_.begin(), prefix_.end(), *it, order);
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

void RecordMetaCache::index_entry(std::uint32_t slot) {
  const RecordMeta& m = entries_[slot].second;
  if (orders_built_) {
    if (auto [it, added] = by_importance_.emplace(m.importance, slot); added) prefix_entered(it);
    double key = 0.0;
    if (ValenceIndex* v = valence_index_of(m, key)) v->emplace(key, slot);
  }
  add_importance(m.importance, +1);
  count_fields(m, +1);
}

void RecordMetaCache::unindex_entry(std::uint32_t slot) {
  const RecordMeta& m = entries_[slot].second;
  if (orders_built_) {
    if (auto it = by_importance_.find({m.importance, slot}); it != by_importance_.end()) {
      prefix_leaving(it);
      by_importance_.erase(it);
    }
    double key = 0.0;
    if (ValenceIndex* v = valence_index_of(m, key)) v->erase({key, slot});
  }
  add_importance(m.importance, -1);
  count_fields(m, -1);
}

void RecordMetaCache::rebuild_aggregates() {
  importance_sum_ = 0.0;
  importance_compensation_ = 0.0;
  pos_inf_count_ = neg_inf_count_ = nan_count_ = 0;
  filter_counts_.clear();
  // Runs of records share their filter fields (a store is mostly a few kinds and namespaces):
  // a record like the one before it adds to that one's count without a search of the map.
  std::map<FilterKey, std::uint64_t, FilterKeyOrder>::iterator last = filter_counts_.end();
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if ((flags_[slot] & kCached) == 0) continue;
    const RecordMeta& m = entries_[slot].second;
    add_importance(m.importance, +1);
    if (last != filter_counts_.end() && FilterKeyOrder::tie(last->first) == FilterKeyOrder::tie(m)) {
      ++last->second;
      continue;
    }
    last = filter_counts_.find(m);
    if (last == filter_counts_.end())
      last = filter_counts_.emplace(FilterKey{m.consolidation_status, m.memory_type, m.namespace_, m.domain, m.source}, 0)
                 .first;
    ++last->second;
  }
  // The orders are built again by the next walk that reads them.
  orders_built_ = false;
  prefix_.clear();
  by_importance_.clear();
  positive_valence_.clear();
  negative_valence_.clear();
}

void RecordMetaCache::build_orders() {
  // Kept key by key, the prefix would shift its array for most of the entries: it is built
  // once at the end instead. The orders are sorted as arrays and then filled from their ends,
  // each insert at the end hint in constant time (a tree insert per entry costs a descent over
  // scattered nodes, its key comparisons reading rids through more of them).
  prefix_frozen_ = true;
  prefix_.clear();
  by_importance_.clear();
  positive_valence_.clear();
  negative_valence_.clear();
  std::vector<IndexKey> by_importance;
  std::vector<IndexKey> positive;
  std::vector<IndexKey> negative;
  by_importance.reserve(cached_count_);
  for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
    if ((flags_[slot] & kCached) == 0) continue;
    const RecordMeta& m = entries_[slot].second;
    const auto at = static_cast<std::uint32_t>(slot);
    by_importance.emplace_back(m.importance, at);
    double key = 0.0;
    if (ValenceIndex* v = valence_index_of(m, key)) (v == &positive_valence_ ? positive : negative).emplace_back(key, at);
  }
  // Slots are mostly in rid order already (a store's rids are time-ordered and rows are loaded by
  // rowid). Then keys gathered by slot are in rid order within each level, and a stable sort on
  // the level alone gives the full order without reading a rid per comparison.
  bool slots_by_rid = true;
  const std::string* previous = nullptr;
  for (std::size_t slot = 0; slot < entries_.size() && slots_by_rid; ++slot) {
    if ((flags_[slot] & kCached) == 0) continue;
    if (previous != nullptr && !(*previous < entries_[slot].first)) slots_by_rid = false;
    previous = &entries_[slot].first;
  }
  auto fill = [slots_by_rid](auto& index, std::vector<IndexKey>& keys, auto level_before) {
    if (slots_by_rid) {
      std::stable_sort(keys.begin(), keys.end(), level_before);
    } else {
      std::sort(keys.begin(), keys.end(), index.key_comp());
    }
    for (const IndexKey& key : keys) index.insert(index.end(), key);
  };
  // The orders' comparisons without their rid tie-break.
  auto importance_before = [](const IndexKey& a, const IndexKey& b) {
    const bool nan_a = std::isnan(a.first);
    const bool nan_b = std::isnan(b.first);
    if (nan_a != nan_b) return nan_b;
    return !nan_a && a.first > b.first;
  };
  auto valence_before = [](const IndexKey& a, const IndexKey& b) { return a.first > b.first; };
  fill(by_importance_, by_importance, importance_before);
  fill(positive_valence_, positive, valence_before);
  fill(negative_valence_, negative, valence_before);
  prefix_frozen_ = false;
  rebuild_prefix();
  orders_built_ = true;
}

std::shared_lock<std::shared_mutex> RecordMetaCache::lock_with_orders() const {
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (orders_built_) return lock;
    }
    std::unique_lock lock(mu_);
    // The object itself is never const (the engine owns it); the orders are a derived view of
    // the entries that readers build on demand.
    if (!orders_built_) const_cast<RecordMetaCache*>(this)->build_orders();
  }
}

// ---- slots ----

std::uint32_t RecordMetaCache::cached_slot(std::string_view rid) const {
  const std::uint32_t slot = rid_table_.find(rid, entries_);
  return slot != kNoSlot && (flags_[slot] & kCached) != 0 ? slot : kNoSlot;
}

std::uint32_t RecordMetaCache::slot_for_rid(const std::string& rid) {
  if (const std::uint32_t slot = rid_table_.find(rid, entries_); slot != kNoSlot) return slot;
  assert(entries_.size() < kNoSlot && "more records than a cache can hold");
  const auto slot = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(rid, RecordMeta{});
  flags_.push_back(0);
  slot_rowid_.push_back(0);
  rid_table_.insert(slot, entries_);
  return slot;
}

void RecordMetaCache::reset_storage(std::size_t expected) {
  entries_.clear();
  flags_.clear();
  slot_rowid_.clear();
  entries_.reserve(expected);
  flags_.reserve(expected);
  slot_rowid_.reserve(expected);
  rid_table_.clear();
  rid_table_.reserve(expected, entries_);
  cached_count_ = 0;
  dense_rowids_.clear();
  sparse_rowids_.clear();
  noted_count_ = 0;
}

void RecordMetaCache::install(const RecordMetaMap& map) {
  std::unique_lock lock(mu_);
  reset_storage(map.size());
  for (const auto& [rid, meta] : map) {
    const std::uint32_t slot = slot_for_rid(rid);
    entries_[slot].second = meta;
    flags_[slot] |= kCached;
    ++cached_count_;
  }
  rebuild_aggregates();
}

void RecordMetaCache::install_rows(LoadedRecords rows) {
  assert(rows.entries.size() == rows.rowids.size() && rows.entries.size() == rows.flags.size());
  std::unique_lock lock(mu_);
  reset_storage(0);
  entries_ = std::move(rows.entries);
  flags_ = std::move(rows.flags);
  slot_rowid_ = std::move(rows.rowids);
  assert(entries_.size() < kNoSlot && "more records than a cache can hold");
  rid_table_.reserve(entries_.size(), entries_);
  for (std::size_t row = 0; row < entries_.size(); ++row) {
    const auto slot = static_cast<std::uint32_t>(row);
    const std::uint32_t earlier = rid_table_.find(entries_[slot].first, entries_);
    if (earlier == kNoSlot) {
      rid_table_.insert(slot, entries_);
      if ((flags_[slot] & kCached) != 0) ++cached_count_;
      if ((flags_[slot] & kNoted) != 0) note_rowid(slot_rowid_[slot], slot);
      continue;
    }
    // A rid met twice (the table's key forbids it; a damaged file might not): the later row's
    // record replaces the earlier one, as a map load would, and its rowid is noted for the rid
    // too. This row's own slot stays empty.
    if ((flags_[slot] & kCached) != 0) {
      if ((flags_[earlier] & kCached) == 0) ++cached_count_;
      entries_[earlier].second = std::move(entries_[slot].second);
      flags_[earlier] |= kCached;
    }
    const bool noted = (flags_[slot] & kNoted) != 0;
    flags_[slot] = 0;
    entries_[slot] = Entry{};
    if (noted) note_rowid(slot_rowid_[slot], earlier);
  }
  rebuild_aggregates();
  for (std::size_t slot = 0; slot < entries_.size(); ++slot)
    if ((flags_[slot] & kNoted) != 0) sync_rowid(static_cast<std::uint32_t>(slot));
}

void RecordMetaCache::upsert(const std::string& rid, RecordMeta meta) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = slot_for_rid(rid);
  if ((flags_[slot] & kCached) != 0) {
    unindex_entry(slot);
  } else {
    flags_[slot] |= kCached;
    ++cached_count_;
  }
  entries_[slot].second = std::move(meta);
  index_entry(slot);
  sync_rowid(slot);
}

void RecordMetaCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return;
  unindex_entry(slot);
  flags_[slot] &= static_cast<std::uint8_t>(~kCached);
  --cached_count_;
  entries_[slot].second = RecordMeta{};
  sync_rowid(slot);
  if (cached_count_ == 0) rebuild_aggregates();  // drops the rounding residue of the sums
}

void RecordMetaCache::mark_consolidated(const std::string& rid, double factor) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return;
  unindex_entry(slot);
  entries_[slot].second.consolidation_status = "consolidated";
  entries_[slot].second.importance *= factor;
  index_entry(slot);
  sync_rowid(slot);
}

std::optional<RecordMeta> RecordMetaCache::get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return std::nullopt;
  return entries_[slot].second;
}

std::size_t RecordMetaCache::size() const {
  std::shared_lock lock(mu_);
  return cached_count_;
}

void RecordMetaCache::read(const std::function<void(const RecordMetaView&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(RecordMetaView(*this));
}

void RecordMetaCache::walk_by_importance(
    double floor, const std::function<bool(const std::string&, const RecordMeta&)>& fn) const {
  walk_by_importance(floor, fn, [] {});
}

void RecordMetaCache::walk_by_importance(double floor,
                                         const std::function<bool(const std::string&, const RecordMeta&)>& fn,
                                         const std::function<void()>& after) const {
  const std::shared_lock lock = lock_with_orders();
  const std::span<const IndexKey> prefix = prefix_;
  // Short of its size the prefix holds the whole order.
  auto rest = prefix_.size() < kImportancePrefix ? by_importance_.end() : std::next(prefix_last_);
  // descending, NaN last: nothing after the first entry below the floor passes either
  auto walk = [&](const IndexKey& key) {
    return key.first >= floor && fn(entries_[key.second].first, entries_[key.second].second);
  };
  if (std::all_of(prefix.begin(), prefix.end(), walk))
    while (rest != by_importance_.end() && walk(*rest)) ++rest;
  after();
}

namespace {
// The lines of an entry a walk's filter reads first: the rid and the status and type a few
// dozen bytes on, in the next line.
void fetch_ahead(const RecordMetaCache::Entry* entry) {
  __builtin_prefetch(entry);
  __builtin_prefetch(&entry->second.consolidation_status);
  __builtin_prefetch(&entry->second.memory_type);
}
}  // namespace

void RecordMetaCache::walk_by_importance_batched(double floor,
                                                 const std::function<bool(std::span<const Entry* const>)>& fn,
                                                 const std::function<void()>& after) const {
  const std::shared_lock lock = lock_with_orders();
  std::array<const Entry*, kWalkBatch> batch{};
  const std::span<const IndexKey> prefix = prefix_;
  // Short of its size the prefix holds the whole order.
  auto rest = prefix_.size() < kImportancePrefix ? by_importance_.end() : std::next(prefix_last_);
  std::size_t at = 0;  // the next key of the prefix; past it, `rest`
  for (;;) {
    std::size_t count = 0;
    // descending, NaN last: nothing after the first entry below the floor passes either
    for (; count < kWalkBatch && at < prefix.size() && prefix[at].first >= floor; ++at) {
      const Entry* entry = &entries_[prefix[at].second];
      fetch_ahead(entry);
      batch[count++] = entry;
    }
    if (at == prefix.size()) {
      for (; count < kWalkBatch && rest != by_importance_.end() && rest->first >= floor; ++rest) {
        const Entry* entry = &entries_[rest->second];
        fetch_ahead(entry);
        batch[count++] = entry;
      }
    }
    if (count == 0 || !fn(std::span<const Entry* const>(batch.data(), count)) || count < kWalkBatch) break;
  }
  after();
}

void RecordMetaCache::walk_by_valence(double sign,
                                      const std::function<bool(const std::string&, const RecordMeta&)>& fn) const {
  if (!(sign > 0.0) && !(sign < 0.0)) return;
  const std::shared_lock lock = lock_with_orders();
  const ValenceIndex& index = sign > 0.0 ? positive_valence_ : negative_valence_;
  for (const auto& [key, slot] : index)
    if (!fn(entries_[slot].first, entries_[slot].second)) break;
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
  if (cached_count_ == 0) return std::nullopt;
  double sum = importance_sum_ + importance_compensation_;
  if (nan_count_ > 0 || (pos_inf_count_ > 0 && neg_inf_count_ > 0)) {
    sum = std::numeric_limits<double>::quiet_NaN();
  } else if (pos_inf_count_ > 0) {
    sum = std::numeric_limits<double>::infinity();
  } else if (neg_inf_count_ > 0) {
    sum = -std::numeric_limits<double>::infinity();
  }
  return sum / static_cast<double>(cached_count_);
}

// ---- rowids ----

const RecordMetaCache::RowidSlot* RecordMetaCache::rowid_slot_of(std::int64_t rowid) const {
  static_assert(sizeof(RowidSlot) == 16, "the rowid slots are read in bulk: keep them small");
  if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_rowids_.size()) {
    const RowidSlot& slot = dense_rowids_[static_cast<std::size_t>(rowid)];
    return slot.noted ? &slot : nullptr;
  }
  auto it = sparse_rowids_.find(rowid);
  return it == sparse_rowids_.end() ? nullptr : &it->second;
}

RecordMetaCache::RowidSlot& RecordMetaCache::rowid_slot_for(std::int64_t rowid) {
  if (rowid >= 0) {
    const auto idx = static_cast<std::uint64_t>(rowid);
    // The array grows only as far as the rowids in use warrant, so one odd large rowid cannot
    // make it huge; such rowids live in the map.
    const std::uint64_t reach = 2 * static_cast<std::uint64_t>(std::max(noted_count_, entries_.size())) + 65536;
    if (idx >= dense_rowids_.size() && idx < reach) {
      const std::size_t grown = static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(idx + 1, 2 * static_cast<std::uint64_t>(dense_rowids_.size())), reach));
      dense_rowids_.resize(grown);
      for (auto it = sparse_rowids_.begin(); it != sparse_rowids_.end();) {
        if (it->first >= 0 && static_cast<std::uint64_t>(it->first) < grown) {
          dense_rowids_[static_cast<std::size_t>(it->first)] = it->second;
          it = sparse_rowids_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (idx < dense_rowids_.size()) return dense_rowids_[static_cast<std::size_t>(idx)];
  }
  return sparse_rowids_[rowid];
}

void RecordMetaCache::sync_rowid(std::uint32_t slot) {
  if ((flags_[slot] & kNoted) == 0) return;
  RowidSlot& rs = rowid_slot_for(slot_rowid_[slot]);
  const bool cached = (flags_[slot] & kCached) != 0;
  rs.importance = cached ? entries_[slot].second.importance : 0.0;
  rs.active = cached && entries_[slot].second.consolidation_status == "active";
}

void RecordMetaCache::note_rowid(std::int64_t rowid, std::uint32_t slot) {
  RowidSlot& rs = rowid_slot_for(rowid);
  if (!rs.noted) {
    ++noted_count_;
  } else if (rs.slot != slot && slot_rowid_[rs.slot] == rowid) {
    flags_[rs.slot] &= static_cast<std::uint8_t>(~kNoted);  // the rowid named another rid before
  }
  rs.slot = slot;
  rs.noted = true;
  flags_[slot] |= kNoted;
  slot_rowid_[slot] = rowid;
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
  const RowidSlot* dense = dense_rowids_.data();
  const auto dense_size = static_cast<std::uint64_t>(dense_rowids_.size());
  for (std::size_t pos = 0; pos < rowids.size(); ++pos) {
    if (pos + kAhead < rowids.size()) {
      const std::int64_t ahead = rowids[pos + kAhead];
      if (ahead >= 0 && static_cast<std::uint64_t>(ahead) < dense_size) __builtin_prefetch(&dense[ahead]);
    }
    const std::int64_t rowid = rowids[pos];
    const RowidSlot* slot = nullptr;
    if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dense_size) {
      if (dense[rowid].noted) slot = &dense[rowid];
    } else {
      slot = rowid_slot_of(rowid);
    }
    if (slot == nullptr) continue;
    bool in = slot->active;
    if (in && type) in = entries_[slot->slot].second.memory_type == *type;
    if (in && ns) in = entries_[slot->slot].second.namespace_ == *ns;
    classes[pos] = in ? RowidClass::In : RowidClass::Out;
    if (in) importance[pos] = slot->importance;
  }
}

std::vector<std::string> RecordMetaCache::rids_of_rowids(std::span<const std::int64_t> rowids) const {
  std::vector<std::string> out(rowids.size());
  std::shared_lock lock(mu_);
  // Each rid is dependent loads, each a miss on a large store (the rowid slot, the entry's
  // string, its bytes): the slots are resolved first, and each later load is fetched a few rows
  // ahead, so that the misses of neighbouring rows overlap instead of queueing.
  std::vector<const std::string*> rids(rowids.size(), nullptr);
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (const RowidSlot* slot = rowid_slot_of(rowids[pos])) {
      rids[pos] = &entries_[slot->slot].first;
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
  // The entries are fetched as they are found, so that `fn`'s first reads of them do not miss
  // one after another.
  for (std::size_t pos = 0; pos < rowids.size(); ++pos)
    if (const RowidSlot* slot = rowid_slot_of(rowids[pos]); slot != nullptr && (flags_[slot->slot] & kCached) != 0) {
      entries[pos] = &entries_[slot->slot];
      __builtin_prefetch(entries[pos]);
    }
  fn(entries);
}

void RecordMetaCache::note_rowids(const std::vector<std::pair<std::int64_t, std::string>>& pairs) {
  std::unique_lock lock(mu_);
  for (const auto& [rowid, rid] : pairs) {
    const std::uint32_t slot = slot_for_rid(rid);
    note_rowid(rowid, slot);
    sync_rowid(slot);
  }
}

void RecordMetaCache::reinforce(const std::string& rid, double last_access, double half_life) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return;
  RecordMeta& m = entries_[slot].second;
  m.last_access = last_access;
  m.half_life = half_life;
  m.access_count += 1;
}

void RecordMetaCache::apply_procedural_reinforcement(const std::string& rid, double score, double last_access) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return;
  // Leaves the importance-keyed indexes under the old value and comes back under the new one,
  // as a correction does.
  unindex_entry(slot);
  RecordMeta& m = entries_[slot].second;
  m.importance = score;
  m.certainty = score;
  m.last_access = last_access;
  index_entry(slot);
  sync_rowid(slot);
}

void RecordMetaCache::apply_correction(const std::string& rid, std::optional<double> importance,
                                       std::optional<double> valence, std::optional<double> last_access) {
  std::unique_lock lock(mu_);
  const std::uint32_t slot = cached_slot(rid);
  if (slot == kNoSlot) return;
  // The indexes are keyed by importance and valence: the entry leaves them under its old
  // values and comes back under the new ones, or a later removal would miss it and leave a
  // stale key behind.
  unindex_entry(slot);
  RecordMeta& m = entries_[slot].second;
  if (importance) m.importance = *importance;
  if (valence) m.valence = *valence;
  if (last_access) m.last_access = *last_access;
  index_entry(slot);
  sync_rowid(slot);
}

namespace {

constexpr double kHalfLifeGrowth = 1.2;
constexpr double kHalfLifeCeiling = 31536000.0;  // 365 days
constexpr double kHalfLifeUncached = 604800.0;

}  // namespace

std::vector<double> reinforced_half_lives(const RecordMetaCache& cache, std::span<const std::string> rids) {
  std::vector<double> half_lives(rids.size(), kHalfLifeUncached);
  cache.read([&](const RecordMetaView& map) {
    for (std::size_t idx = 0; idx < rids.size(); ++idx)
      if (auto it = map.find(rids[idx]); it != map.end())
        half_lives[idx] = std::min(it->second.half_life * kHalfLifeGrowth, kHalfLifeCeiling);
  });
  return half_lives;
}

}  // namespace velmoradb
