// Impressions (what each recall served, with the factor values at serving time, under one
// episode id) and reinforcement of the served records.
#include "engine/recall/impressions.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fnv.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/recall/closing_writes.hpp"
#include "engine/write_rows/oplog.hpp"

namespace velmoradb {
namespace {

// The full-text lane's keyword boost, or the keyword reserve's lift.
bool keyword_boosted(const RecallResult& r) {
  return r.found_by(RecallLane::FullText) || r.found_by(RecallLane::KeywordReserve);
}

}  // namespace

Result<std::string> reinforce_payload_text(double half_life, double last_access, const std::string& rid) {
  // Keys in byte order and the compact separators of dump(); each value goes through the same
  // serializer as inside an object, so the text is byte for byte what the object would give.
  try {
    std::string out;
    out.reserve(96 + rid.size());
    out += "{\"half_life\":";
    out += nlohmann::json(half_life).dump();
    out += ",\"last_access\":";
    out += nlohmann::json(last_access).dump();
    out += ",\"local_only\":true,\"rid\":";
    out += nlohmann::json(rid).dump();
    out += '}';
    return out;
  } catch (const std::exception& ex) {
    return std::unexpected(err::serialization(ex.what()));
  }
}

std::string query_hash(std::span<const float> embedding) {
  std::uint64_t h = kFnv64Offset;
  for (float f : embedding) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    const char bytes[4] = {static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                           static_cast<char>((bits >> 16) & 0xFF), static_cast<char>((bits >> 24) & 0xFF)};
    h = fnv1a64_update(h, std::string_view(bytes, 4));
  }
  return fmt::format("{:016x}", h);
}

ImpressionBatch build_impressions(const std::vector<RecallResult>& results, std::span<const float> query_embedding,
                                  const std::optional<std::string>& ns, std::int64_t generation) {
  ImpressionBatch b;
  b.episode_id = new_uuid_v7();
  if (results.empty()) return b;
  b.weight_generation = generation;
  b.ns = ns;
  b.query_hash = query_hash(query_embedding);
  b.created_at = now_secs();
  b.rows.reserve(results.size());
  for (std::size_t rank = 0; rank < results.size(); ++rank) {
    const RecallResult& r = results[rank];
    b.rows.push_back(ImpressionRow{r.rid, static_cast<std::int64_t>(rank), r.scores.similarity, r.scores.decay,
                                   r.scores.recency, r.scores.importance, r.valence, keyword_boosted(r), r.score});
  }
  return b;
}

Status insert_impressions(WriterGuard& w, const ImpressionBatch& b) {
  if (b.rows.empty()) return {};
  auto stmt = w->prepare(
      "INSERT OR IGNORE INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
      "f_importance, f_valence, keyword_boosted, score, weight_generation, namespace, query_hash, created_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!stmt) return std::unexpected(stmt.error());
  Status failed;
  for (const ImpressionRow& r : b.rows) {
    stmt->reset();
    stmt->bind(1, b.episode_id)
        .bind(2, r.rid)
        .bind(3, r.rank)
        .bind(4, r.f_similarity)
        .bind(5, r.f_decay)
        .bind(6, r.f_recency)
        .bind(7, r.f_importance)
        .bind(8, r.f_valence)
        .bind(9, static_cast<std::int64_t>(r.keyword_boosted ? 1 : 0))
        .bind(10, r.score)
        .bind(11, b.weight_generation)
        .bind(12, b.ns)
        .bind(13, b.query_hash)
        .bind(14, b.created_at);
    if (Status st = stmt->exec(); !st) {
      failed = std::move(st);
      break;
    }
  }
  stmt->reset();
  return failed;
}

Result<std::string> log_recall_impressions(VelmoraDB& e, const std::vector<RecallResult>& results,
                                           std::span<const float> query_embedding, const std::optional<std::string>& ns,
                                           std::int64_t generation) {
  ImpressionBatch b = build_impressions(results, query_embedding, ns, generation);
  if (b.rows.empty()) return std::move(b.episode_id);
  auto w = e.lock_writer();
  // One transaction for all rows: one commit per recall instead of one per row. Rows inserted
  // before a failing one are still committed, as they would be without the transaction.
  auto txn = Transaction::begin(*w);
  if (!txn) return std::unexpected(txn.error());
  Status inserted = insert_impressions(w, b);
  if (Status st = txn->commit(); !st) return std::unexpected(st.error());
  if (!inserted) return std::unexpected(inserted.error());
  return std::move(b.episode_id);
}

Status reinforce_recalled(VelmoraDB& e, const std::string& rid) {
  std::vector<Status> out = reinforce_recalled_all(e, std::span<const std::string>(&rid, 1));
  return std::move(out.front());
}

Status reinforce_row(VelmoraDB& e, WriterGuard& w, const std::string& rid, double half_life, double now,
                     std::int64_t generation, bool& updated) {
  updated = false;
  // From the writer's statement cache: prepared once, rebound for every record.
  auto stmt = w->prepare(
      "UPDATE memories SET last_access = ?1, half_life = ?2, access_count = access_count + 1 WHERE rid = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, now).bind(2, half_life).bind(3, rid);
  Status st;
  {
    // Three columns other than `text`: no full-text trigger fires, so the mirror has
    // nothing to read again for these rows.
    TextUnchangedScope unchanged(e.text_index);
    st = stmt->exec();
  }
  stmt->reset();
  if (!st) return st;
  updated = true;
  auto payload = reinforce_payload_text(half_life, now, rid);
  if (!payload) return std::unexpected(payload.error());
  auto op = log_op_canonical(e, w, "reinforce", rid, *payload, generation);
  if (!op) return std::unexpected(op.error());
  return {};
}

std::vector<Status> reinforce_recalled_all(VelmoraDB& e, std::span<const std::string> rids) {
  std::vector<Status> outcome(rids.size());
  if (rids.empty()) return outcome;
  const double now = now_secs();
  const std::vector<double> half_lives = reinforced_half_lives(e.meta_cache, rids);
  std::vector<bool> updated(rids.size(), false);
  {
    // One writer hold and one transaction for every served record: each record's update and
    // its op-log row still stand or fail on their own (a failed statement undoes only itself),
    // but the recall pays one commit instead of two per result.
    auto w = e.lock_writer();
    auto txn = Transaction::begin(*w);
    if (!txn) {
      for (Status& st : outcome) st = std::unexpected(txn.error());
      return outcome;
    }
    const std::int64_t generation = static_cast<std::int64_t>(e.current_search_state()->generation);
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      bool row_updated = false;
      outcome[idx] = reinforce_row(e, w, rids[idx], half_lives[idx], now, generation, row_updated);
      updated[idx] = row_updated;
      if (!w->in_transaction()) break;  // SQLite gave the whole transaction up; the commit fails below
    }
    if (Status st = txn->commit(); !st) {
      // Nothing of the batch reached the disk, so the cache is left as it was.
      for (Status& s : outcome) s = std::unexpected(st.error());
      return outcome;
    }
  }
  for (std::size_t idx = 0; idx < rids.size(); ++idx)
    if (updated[idx]) e.meta_cache.reinforce(rids[idx], now, half_lives[idx]);
  return outcome;
}

}  // namespace velmoradb
