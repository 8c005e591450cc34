/*
 * Reads the scoring columns of the memories table into a map, then serves and edits that map in
 * memory. load_record_cache builds a plain map without using the cache's lock, and install swaps
 * it in whole, so a change made to the cache between the two calls is lost. Readers share mu_ and
 * can run side by side, while writers take it alone. The methods that edit fields of a record skip
 * an absent rid instead of creating it; upsert is the one that adds a single record.
 */
#include "engine/cache.hpp"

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
    // Columns 0 to 12 are checked before their values are read, so a NULL ends the load with the
    // column's name instead of passing as an empty text or a zero.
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

void RecordMetaCache::install(RecordMetaMap map) {
  std::unique_lock lock(mu_);
  map_ = std::move(map);
}

void RecordMetaCache::upsert(const std::string& rid, RecordMeta meta) {
  std::unique_lock lock(mu_);
  map_.insert_or_assign(rid, std::move(meta));
}

void RecordMetaCache::remove(const std::string& rid) {
  std::unique_lock lock(mu_);
  map_.erase(rid);
}

// The factor applies to the current importance, so calls compound: 0.8 with factor 0.5 becomes
// 0.4, and a second such call makes it 0.2.
void RecordMetaCache::mark_consolidated(const std::string& rid, double factor) {
  std::unique_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
}

std::optional<RecordMeta> RecordMetaCache::get(const std::string& rid) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return std::nullopt;
  // A copy, so the caller can go on using it after the lock is released and the map has changed.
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
  // Presence decides, not the value: a given 0.0 is stored, while an empty optional keeps the old
  // number.
  if (importance) it->second.importance = *importance;
  if (valence) it->second.valence = *valence;
  if (last_access) it->second.last_access = *last_access;
}

}  // namespace velmoradb
