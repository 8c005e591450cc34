#include "engine/cache.hpp"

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

Result<RecordMetaMap> load_record_cache(Connection& conn) {
  auto st = conn.prepare_uncached(kLoadSql);
  if (!st) return fail(st.error());
  RecordMetaMap out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (int col = 0; col < kEmotionalStateCol; ++col) {
      if (st->is_null(col))
        return fail(err::database(std::string("memories row has NULL in column ") +
                                  sqlite3_column_name(st->raw(), col)));
    }
    RecordMeta m;
    m.created_at = st->real(1);
    m.importance = st->real(2);
    m.half_life = st->real(3);
    m.last_access = st->real(4);
    m.valence = st->real(5);
    m.consolidation_status = st->text(6);
    m.memory_type = st->text(7);
    m.namespace_ = st->text(8);
    m.access_count = st->int64(9);
    m.certainty = st->real(10);
    m.domain = st->text(11);
    m.source = st->text(12);
    m.emotional_state = st->opt_text(kEmotionalStateCol);
    out.insert_or_assign(st->text(0), std::move(m));
  }
  return out;
}

bool RecordMetaCache::ImportanceOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  const bool nan_a = std::isnan(a.first);
  const bool nan_b = std::isnan(b.first);
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && a.first != b.first) return a.first > b.first;
  return a.second->first < b.second->first;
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

void RecordMetaCache::index_entry(const RecordMetaMap::value_type& entry) {
  by_importance_.emplace(entry.second.importance, &entry);
  add_importance(entry.second.importance, +1);
}

void RecordMetaCache::unindex_entry(const RecordMetaMap::value_type& entry) {
  by_importance_.erase({entry.second.importance, &entry});
  add_importance(entry.second.importance, -1);
}

void RecordMetaCache::rebuild_aggregates() {
  by_importance_.clear();
  importance_sum_ = 0.0;
  importance_compensation_ = 0.0;
  pos_inf_count_ = neg_inf_count_ = nan_count_ = 0;
  for (const auto& entry : map_) index_entry(entry);
}

void RecordMetaCache::install(RecordMetaMap map) {
  std::unique_lock lock(mu_);
  map_ = std::move(map);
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
}

void RecordMetaCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  unindex_entry(*it);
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
  std::shared_lock lock(mu_);
  for (const auto& [imp, entry] : by_importance_) {
    if (!(imp >= floor)) break;  // descending, NaN last: nothing after this passes either
    if (!fn(entry->first, entry->second)) break;
  }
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

void RecordMetaCache::reinforce(const std::string& rid, double last_access, double half_life) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  it->second.last_access = last_access;
  it->second.half_life = half_life;
  it->second.access_count += 1;
}

void RecordMetaCache::apply_correction(const std::string& rid, std::optional<double> importance,
                                       std::optional<double> valence, std::optional<double> last_access) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  if (importance) it->second.importance = *importance;
  if (valence) it->second.valence = *valence;
  if (last_access) it->second.last_access = *last_access;
}

}  // namespace velmoradb
