// Impressions (what each recall served, with the factor values at serving time, under one
// episode id) and reinforcement of the served records.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fnv.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/engine.hpp"
#include "engine/oplog.hpp"
#include "engine/recall_internal.hpp"
#include "engine/search_state.hpp"

namespace velmoradb {
namespace {

constexpr double kHalfLifeGrowth = 1.2;
constexpr double kHalfLifeCeiling = 31536000.0;  // 365 days
constexpr double kHalfLifeUncached = 604800.0;

bool keyword_boosted(const RecallResult& r) {
  return std::any_of(r.why_retrieved.begin(), r.why_retrieved.end(),
                     [](const std::string& w) { return w == "keyword_reserved" || w == "keyword_match"; });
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

Result<std::string> log_recall_impressions(VelmoraDB& e, const std::vector<RecallResult>& results,
                                           std::span<const float> query_embedding, const std::optional<std::string>& ns,
                                           std::int64_t generation) {
  std::string episode = new_uuid_v7();
  if (results.empty()) return episode;
  const double now = now_secs();
  const std::string hash = query_hash(query_embedding);
  auto w = e.lock_writer();
  // One transaction for all rows: one commit per recall instead of one per row. Rows inserted
  // before a failing one are still committed, as they would be without the transaction.
  auto txn = Transaction::begin(*w);
  if (!txn) return std::unexpected(txn.error());
  auto stmt = w->prepare(
      "INSERT OR IGNORE INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, "
      "f_importance, f_valence, keyword_boosted, score, weight_generation, namespace, query_hash, created_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!stmt) return std::unexpected(stmt.error());
  Status failed;
  for (std::size_t rank = 0; rank < results.size(); ++rank) {
    const RecallResult& r = results[rank];
    stmt->reset();
    stmt->bind(1, episode)
        .bind(2, r.rid)
        .bind(3, static_cast<std::int64_t>(rank))
        .bind(4, r.scores.similarity)
        .bind(5, r.scores.decay)
        .bind(6, r.scores.recency)
        .bind(7, r.scores.importance)
        .bind(8, r.valence)
        .bind(9, static_cast<std::int64_t>(keyword_boosted(r) ? 1 : 0))
        .bind(10, r.score)
        .bind(11, generation)
        .bind(12, ns)
        .bind(13, hash)
        .bind(14, now);
    if (Status st = stmt->exec(); !st) {
      failed = std::move(st);
      break;
    }
  }
  stmt->reset();
  if (Status st = txn->commit(); !st) return std::unexpected(st.error());
  if (!failed) return std::unexpected(failed.error());
  return episode;
}

Status reinforce_recalled(VelmoraDB& e, const std::string& rid) {
  std::vector<Status> out = reinforce_recalled_all(e, std::span<const std::string>(&rid, 1));
  return std::move(out.front());
}

std::vector<Status> reinforce_recalled_all(VelmoraDB& e, std::span<const std::string> rids) {
  std::vector<Status> outcome(rids.size());
  if (rids.empty()) return outcome;
  const double now = now_secs();
  std::vector<double> half_lives(rids.size(), kHalfLifeUncached);
  e.meta_cache.read([&](const RecordMetaMap& map) {
    for (std::size_t idx = 0; idx < rids.size(); ++idx)
      if (auto it = map.find(rids[idx]); it != map.end())
        half_lives[idx] = std::min(it->second.half_life * kHalfLifeGrowth, kHalfLifeCeiling);
  });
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
    // One prepared UPDATE, rebound for every record.
    auto stmt = w->prepare(
        "UPDATE memories SET last_access = ?1, half_life = ?2, access_count = access_count + 1 WHERE rid = ?3");
    if (!stmt) {
      for (Status& st : outcome) st = std::unexpected(stmt.error());
      return outcome;
    }
    for (std::size_t idx = 0; idx < rids.size(); ++idx) {
      const std::string& rid = rids[idx];
      stmt->bind(1, now).bind(2, half_lives[idx]).bind(3, rid);
      Status st;
      {
        // Three columns other than `text`: no full-text trigger fires, so the mirror has
        // nothing to read again for these rows.
        TextUnchangedScope unchanged(e.text_index);
        st = stmt->exec();
      }
      stmt->reset();
      if (!st) {
        outcome[idx] = std::move(st);
        if (!w->in_transaction()) break;
        continue;
      }
      updated[idx] = true;
      auto payload = reinforce_payload_text(half_lives[idx], now, rid);
      if (!payload) {
        outcome[idx] = std::unexpected(payload.error());
        continue;
      }
      auto op = log_op_canonical(e, w, "reinforce", rid, *payload, generation);
      if (!op) outcome[idx] = std::unexpected(op.error());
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
